/*
 * Turns a filled-in spec into files and settings under the current system root, for a daemon's
 * computer or for a client program's settings domain. Both entry points check the spec before they
 * write, put the authority's certificate in place through WriteFile and store that file's path in
 * the root CA setting. From there ProvisionRoot goes on to the global settings and the user
 * record, and ProvisionClient to the preferences of one domain. Paths are resolved through
 * SystemPath as the work proceeds, so the caller has to select the root beforehand.
 */
#include "testbed/provision/Provision.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>

#include <json/writer.h>

#include "common/natt/Gateway.h"
#include "common/natt/Tools.h"
#include "common/natt/UDPHolePuncher.h"
#include "common/settings/Global.h"
#include "common/settings/UserDb.h"
#include "common/ssl/SSL.h"
#include "platform/facts/Facts.h"
#include "platform/paths/SystemRoot.h"
#include "platform/prefs/Preferences.h"
#include "testbed/provision/KernelExtensions.h"

namespace nexalis::testbed {
namespace {

constexpr const char* kLoopbackHost = "127.0.0.1";
constexpr const char* kDecoyHost = "127.0.0.3";  // a loopback address nobody answers on
constexpr const char* kNoGatewaySearch = "0";    // "upnp_flags": neither UPnP nor NAT-PMP
constexpr mode_t kFolderMode = 0755;
constexpr mode_t kPublicFileMode = 0644;

// Writes the whole file with `mode` (its folders made); false with the reason.
bool WriteFile(const std::filesystem::path& path, const std::string& text, mode_t mode, std::string& error) {
  std::error_code code;
  std::filesystem::create_directories(path.parent_path(), code);
  if (code) {
    error = "cannot make " + path.parent_path().string() + ": " + code.message();
    return false;
  }
  // The trusted files must not be writable by others, nor their folder.
  chmod(path.parent_path().c_str(), kFolderMode);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  // The stream is closed by now, so good() covers the final flush too. The mode is set after
  // writing and also applies to a file that was already there with another one.
  if (!out.good() || chmod(path.c_str(), mode) != 0) {
    error = "cannot write " + path.string();
    return false;
  }
  return true;
}

}  // namespace

bool ProvisionRoot(const ComputerSpec& spec, std::string* error) {
  std::string reason;
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  // The last test is true when identity and withIdentity disagree. With withIdentity true and an
  // empty identity it reads true != false, and with withIdentity false and a filled identity false
  // != true; both are refused, so a half-described login never reaches the store.
  if (spec.email.empty() || spec.consoleUser.empty() || spec.identity.empty() != !spec.withIdentity) {
    return fail(spec.withIdentity ? "an e-mail, an identity and a console user are needed"
                                  : "an e-mail and a console user are needed, and no identity");
  }

  Json::Value facts;
  facts["host_name"] = spec.hostName;
  facts["hardware_uuid"] = spec.hardwareUuid;
  facts["console_user"] = spec.consoleUser;
  // The flag wins over the spec's own version: with the default 13.4.0 and kernelExtensions set,
  // the facts say 11.7.10.
  facts["system_version"] = spec.kernelExtensions ? kKernelExtensionsVersion : spec.systemVersion;
  Json::StreamWriterBuilder builder;
  if (!WriteFile(nxplatform::SystemPath(kFactsPath), Json::writeString(builder, facts) + "\n", kPublicFileMode,
                 reason)) {
    return fail(reason);
  }
  // The path with the root already in front. The same string goes into the root CA setting below,
  // so the setting and the file written here cannot drift apart.
  const std::string authority = nxplatform::SystemPath(kAuthorityPath);
  if (!WriteFile(authority, spec.authorityPem, kPublicFileMode, reason)) return fail(reason);
  if (spec.kernelExtensions && !ProvisionKernelExtensions(&reason)) return fail(reason);

  using Settings::Global;
  Global::Set("server_host", spec.masterHost, true);
  Global::Set("server_port", std::to_string(spec.masterPort), true);
  Global::Set("server_port_alt", std::to_string(spec.masterPortAlt), true);
  Global::Set(SSL::kRootCAFileSetting, authority, true);
  Global::Set("gui_host", kLoopbackHost, true);
  Global::Set("gui_port", std::to_string(spec.guiPort), true);
  Global::Set("rdp_port", std::to_string(spec.rdpPort), true);
  Global::Set(Net::NATT::kProbeHostSetting, kLoopbackHost, true);
  Global::Set(Net::NATT::kDecoySetting, kDecoyHost, true);
  Global::Set(Net::NATT::kUpnpFlagsSetting, kNoGatewaySearch, true);
  Global::Set("wait_device_timeout", std::to_string(spec.waitDeviceSeconds), true);
  // Zero leaves the key untouched, so the daemon's default applies on a fresh root.
  if (spec.reconnectBackoffMs > 0) {
    Global::Set("auto_reconnect_backoff_ms", std::to_string(spec.reconnectBackoffMs), true);
  }
  // The results of the Set calls are not looked at; reading the master port back is what tells
  // that the settings store took the values.
  if (Global::Get("server_port", std::string(), true) != std::to_string(spec.masterPort)) {
    return fail("the settings of " + nxplatform::SystemRoot() + " could not be written");
  }

  Settings::User::Ptr user = Settings::UserDb::GetUser(spec.consoleUser, spec.email);
  if (!user) return fail("no user record for " + spec.consoleUser);
  user->SetEmail(spec.email);
  if (spec.withIdentity) user->SetIdent(spec.identity);
  user->SetHid(spec.hardwareUuid);
  user->SetLocalNodeName(spec.hostName);
  // The record holds 16 bits, so the port has to be at most 65535; 65537 would be stored as 1.
  user->SetP2pPort(static_cast<uint16_t>(spec.p2pPort));
  // Comes after all the setters so that the saved record holds every field set above.
  user->Save();
  return true;
}

bool ProvisionClient(const ClientSpec& spec, std::string* error) {
  using nxplatform::Preferences;
  std::string reason;
  auto fail = [&](const std::string& why) {
    if (error != nullptr) *error = why;
    return false;
  };
  // An empty store path marks a name that cannot be a settings domain. Testing it first keeps a
  // bad domain from leaving an authority file behind.
  if (Preferences::StorePath(spec.domain, Preferences::Scope::kAnyUser).empty()) {
    return fail("\"" + spec.domain + "\" is not a settings domain");
  }
  if (spec.guiPort <= 0 || spec.webPort <= 0 || spec.webHost.empty() || spec.authorityPem.empty()) {
    return fail("the daemon's port, the web service's host and port and the authority are needed");
  }
  const std::string authority = nxplatform::SystemPath(kAuthorityPath);
  if (!WriteFile(authority, spec.authorityPem, kPublicFileMode, reason)) return fail(reason);
  // All values are text, the ports too: 8443 is stored as "8443", and the comparison after the
  // writes expects a string as well.
  const std::map<std::string, std::string> settings = {
      {"gui_host", kLoopbackHost},         {"gui_port", std::to_string(spec.guiPort)},
      {"server_host", spec.webHost},       {"https_port", std::to_string(spec.webPort)},
      {SSL::kRootCAFileSetting, authority},
  };
  const Preferences::Scope scope = Preferences::Scope::kAnyUser;
  bool written = true;
  for (const auto& [key, value] : settings) {
    // The call stands left of && so that it runs even after an earlier key failed; the other way
    // round, the first failure would skip the remaining writes.
    written = Preferences::SetValue(key, Json::Value(value), spec.domain, scope) && written;
  }
  written = Preferences::Synchronize(spec.domain, scope) && written;
  for (const auto& [key, value] : settings) {
    const std::optional<Json::Value> stored = Preferences::CopyValue(key, spec.domain, scope);
    // A missing key and a different value both count as not written. The test of stored has to
    // precede the dereference.
    written = written && stored && *stored == Json::Value(value);
  }
  if (!written) {
    return fail("the settings of " + spec.domain + " in " + nxplatform::SystemRoot() + " could not be written");
  }
  return true;
}

}  // namespace nexalis::testbed
