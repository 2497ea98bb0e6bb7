// Links to the account site (log-in, registration) and the product site
// (guides, contacts, downloads, token list). Every link is "https" on the
// site's host; the hosts are deployment configuration (the settings
// "account_site_host" and "product_site_host"), by default the loopback
// address so that nothing built from this tree points at a real site.
// Pages open the links through the installed Workspace.
#pragma once

#include <optional>
#include <string>

namespace nexalis::gui {

struct SiteHosts {
  static constexpr const char* kAccountSiteKey = "account_site_host";
  static constexpr const char* kProductSiteKey = "product_site_host";
  static constexpr const char* kDefaultHost = "127.0.0.1";

  // A host name or address, optionally with ":port" ("[::1]:8443").
  std::string accountSite = kDefaultHost;
  std::string productSite = kDefaultHost;
};

// Whether the text can stand as a site's host: a name of letters, digits,
// "-" and "." (or a bracketed IPv6 address), optionally ":" and a port from
// 1 to 65535. Nothing else, so a setting cannot add a path, a user or a query.
bool isValidSiteHost(const std::string& host);

class NexalisSite {
 public:
  NexalisSite() = delete;

  static std::string loginUserURL();
  static std::string registerUserURL();
  static std::string tokenGuideURL();
  static void contactSupport();
  static void openHelp();
  static void downloadApp();
  static void openTokensList();

  // "email=" and the address percent-encoded, when the text is an e-mail
  // address; nothing otherwise.
  static std::optional<std::string> queryFromEmail(const std::string& text);
  static void openURL(const std::string& url);
  static void openURL(const std::string& url, const std::string& email);
  // The address and the query joined with "?" (no query: the address as it
  // is), opened in the default browser.
  static void openUrl(const std::string& url, const std::optional<std::string>& query);

  // The installed hosts.
  static const SiteHosts& hosts();
  // Installs hosts read from the settings. A host that is not valid is
  // refused with a log line naming the setting, and that site keeps its
  // host; answers whether both were taken.
  static bool configure(const SiteHosts& hosts);
};

// Installs hosts for its lifetime (tests), then puts back the ones before.
class ScopedSiteHosts {
 public:
  explicit ScopedSiteHosts(SiteHosts hosts);
  ~ScopedSiteHosts();
  ScopedSiteHosts(const ScopedSiteHosts&) = delete;
  ScopedSiteHosts& operator=(const ScopedSiteHosts&) = delete;

 private:
  SiteHosts previous_;
};

}  // namespace nexalis::gui
