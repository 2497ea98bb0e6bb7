// The proxy configuration a control client sends:
//   {"settings": {"enabled", "type", "host", "port", "dns"},
//    "auth": {"enabled", "user", "passwd"}}
// The session services and the daemon check it with IsValid and store the two
// members' compact texts in "proxy_settings" and "proxy_auth".
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

namespace nexalis {

class ProxySettings {
 public:
  using Ptr = std::shared_ptr<ProxySettings>;

  explicit ProxySettings(const Json::Value& value);

  bool IsValid() const;

  bool enabled = false;
  std::string type = "none";
  std::string host;
  std::string port;
  bool dns = true;
  bool authEnabled = false;
  std::string user;
  std::string passwd;

 private:
  // A member of the wrong JSON type (an "enabled" text, an object for "host")
  // makes the record invalid instead of throwing.
  bool malformed_ = false;
};

}  // namespace nexalis
