/*
 * Builds the web addresses of the account and product sites and opens pages through the current
 * workspace. Each address is put together when asked for, from one process-wide pair of hosts, so
 * a changed host applies from the next call. Settings enter through configure, which takes only a
 * plain host with an optional port, while ScopedSiteHosts replaces the pair directly for its
 * lifetime.
 */
#include "gui/app/NexalisSite.h"

#include <cctype>

#include "common/core/Logging.h"
#include "gui/app/Workspace.h"
#include "gui/base/StringHelpers.h"

namespace nexalis::gui {
namespace {

constexpr int kLogChannel = 0;
constexpr const char* kSupportQuery = "utm_source=tarvelonbuildmac&utm_medium=software&utm_campaign=softwaretracking";

// Created on first use, so it does not depend on the order of static initialisation. The reference
// is writable, and configure and the scoped guard both change this one object.
SiteHosts& installedHosts() {
  static SiteHosts hosts;
  return hosts;
}

std::string siteURL(const std::string& host, const std::string& path) { return "https://" + host + path; }

// The limit of five digits keeps the value at 99999 or less, so the sum cannot overflow. The range
// check then refuses 0 and 65536.
bool isValidPort(const std::string& port) {
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535;
}

bool isValidHostName(const std::string& name) {
  if (name.empty() || name.size() > 253 || name.front() == '.' || name.front() == '-') return false;
  for (char c : name) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.') return false;
  }
  return name.find("..") == std::string::npos;
}

// Filters characters and asks for a colon; it does not parse the address groups.
bool isValidIPv6(const std::string& address) {
  if (address.empty() || address.find(':') == std::string::npos) return false;
  for (char c : address) {
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
  }
  return true;
}

}  // namespace

// For "[::1]:8080" the bracket closes at index 4, the rest ":8080" gives the port and "::1" is
// checked as the address. hasPort remembers that a colon was seen, so "host:" with an empty port
// is refused and "host" is accepted.
bool isValidSiteHost(const std::string& host) {
  std::string name = host;
  std::string port;
  bool hasPort = false;
  if (!name.empty() && name.front() == '[') {
    const std::size_t close = name.find(']');
    if (close == std::string::npos) return false;
    const std::string rest = name.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      hasPort = true;
    }
    if (!isValidIPv6(name.substr(1, close - 1))) return false;
  } else {
    const std::size_t colon = name.find(':');
    if (colon != std::string::npos) {
      port = name.substr(colon + 1);
      name.resize(colon);
      hasPort = true;
    }
    if (!isValidHostName(name)) return false;
  }
  return !hasPort || isValidPort(port);
}

std::string NexalisSite::loginUserURL() { return siteURL(hosts().accountSite, "/"); }
std::string NexalisSite::registerUserURL() { return siteURL(hosts().accountSite, "/user/registration/"); }
std::string NexalisSite::tokenGuideURL() { return siteURL(hosts().productSite, "/wiki/log-in-via-token.html"); }

void NexalisSite::contactSupport() { openUrl(siteURL(hosts().productSite, "/contacts/"), kSupportQuery); }
void NexalisSite::openHelp() { openUrl(siteURL(hosts().productSite, "/wiki"), std::nullopt); }
void NexalisSite::downloadApp() { openUrl(siteURL(hosts().productSite, "/download"), std::nullopt); }
void NexalisSite::openTokensList() { openUrl(siteURL(hosts().productSite, "/account/tokens"), std::nullopt); }

// The text is encoded so that characters such as "&" cannot end the value or add another
// parameter.
std::optional<std::string> NexalisSite::queryFromEmail(const std::string& text) {
  if (!isValidEmailAddress(text)) return std::nullopt;
  return "email=" + urlEncoded(text);
}

void NexalisSite::openURL(const std::string& url) { openUrl(url, std::nullopt); }

// Text that is not a valid email address gives no query, and the page opens as in the form without
// one.
void NexalisSite::openURL(const std::string& url, const std::string& email) { openUrl(url, queryFromEmail(email)); }

void NexalisSite::openUrl(const std::string& url, const std::optional<std::string>& query) {
  CurrentWorkspace().openURL(join(url, query, "?").value_or(std::string()));
}

const SiteHosts& NexalisSite::hosts() { return installedHosts(); }

// The two sites are judged separately: a refused value keeps its previous host, while the other is
// still taken. The result is true only when both were accepted.
bool NexalisSite::configure(const SiteHosts& hosts) {
  NX_LOGGER(kLogChannel);
  bool taken = true;
  const struct {
    const char* key;
    const std::string& value;
    std::string& target;
  } sites[] = {{SiteHosts::kAccountSiteKey, hosts.accountSite, installedHosts().accountSite},
               {SiteHosts::kProductSiteKey, hosts.productSite, installedHosts().productSite}};
  for (const auto& site : sites) {
    if (isValidSiteHost(site.value)) {
      site.target = site.value;
    } else {
      logger.Error("Setting %s: '%s' is not a host name; keeping '%s'", site.key, site.value.c_str(),
                   site.target.c_str());
      taken = false;
    }
  }
  return taken;
}

// The current pair is copied before the body overwrites it. Nested guards must end in reverse
// order, or an older pair comes back.
ScopedSiteHosts::ScopedSiteHosts(SiteHosts hosts) : previous_(installedHosts()) {
  installedHosts() = std::move(hosts);
}

ScopedSiteHosts::~ScopedSiteHosts() { installedHosts() = previous_; }

}  // namespace nexalis::gui
