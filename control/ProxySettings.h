// The proxy settings the library exchanges with the daemon, and their
// outward JSON ({"proxy_settings": {...}, "proxy_auth": {...}}, flags as the
// texts "true" and "false"). The controller keeps the last settings the
// daemon reported; "set_proxy_settings" sends them in the daemon's form
// (NewFormatProxySettings).
#pragma once

#include <memory>
#include <string>

#include <json/value.h>

namespace nexalis::control {

struct ProxySettings {
  using Ptr = std::shared_ptr<ProxySettings>;

  bool enabled = false;
  std::string type = "none";
  std::string host;
  std::string port;
  std::string dns = "true";
  bool authentication_enabled = false;
  std::string user;
  std::string password;

  // The defaults above.
  static Ptr Create();
  // Reads outward JSON; missing members keep their defaults, except that a
  // present "proxy_settings" takes its type, host and port as given (empty
  // when missing). Members of any type are read as text; never throws.
  static Ptr JsonToProxySettings(const Json::Value& json);
  // The outward JSON of the settings; JsonToProxySettings reads it back to
  // the same record.
  static Json::Value ProxySettingsToJson(const Ptr& settings);

  bool operator==(const ProxySettings& other) const = default;
};

}  // namespace nexalis::control
