/*
 * Turns a client's JSON proxy record into typed fields and judges whether they can be used. The
 * constructor reads "settings" and then "auth" through helpers that check each member's type. The
 * first wrong type stops the reading and marks the record malformed, which IsValid refuses before
 * it looks at any field.
 */
#include "common/net/ProxySettings.h"

#include "common/core/Logging.h"

namespace nexalis {

namespace {

// A missing member arrives as null and reads as false. Numbers pass too, so 1 gives true, but the
// text "true" is refused.
bool ReadBool(const Json::Value& value, bool& out) {
  if (value.isNull()) {
    out = false;
    return true;
  }
  if (!value.isBool() && !value.isNumeric()) return false;
  out = value.asBool();
  return true;
}

bool ReadText(const Json::Value& value, std::string& out) {
  if (value.isNull()) {
    out.clear();
    return true;
  }
  if (!value.isString() && !value.isNumeric() && !value.isBool()) return false;
  out = value.asString();
  return true;
}

}  // namespace

ProxySettings::ProxySettings(const Json::Value& value) {
  NX_LOGGER(0);
  bool ok = true;
  if (value.isObject() && value.isMember("settings")) {
    const Json::Value& s = value["settings"];
    if (!s.isObject()) {
      ok = false;
    } else {
      // Without "dns" the value is true, while an explicit null goes through ReadBool and gives
      // false. A missing "type" clears the default "none".
      ok = ReadBool(s["enabled"], enabled) && ReadText(s["type"], type) && ReadText(s["host"], host) &&
           ReadText(s["port"], port) && ReadBool(s.isMember("dns") ? s["dns"] : Json::Value(true), dns);
    }
  }
  if (ok && value.isObject() && value.isMember("auth")) {
    const Json::Value& a = value["auth"];
    ok = a.isObject() && ReadBool(a["enabled"], authEnabled) && ReadText(a["user"], user) &&
         ReadText(a["passwd"], passwd);
  }
  if (!ok) {
    logger.Error("Malformed proxy settings: a member has the wrong type");
    malformed_ = true;
    enabled = false;
    authEnabled = false;
  }
}

bool ProxySettings::IsValid() const {
  if (malformed_) return false;
  if (enabled) {
    if (type != "http" && type != "socks4" && type != "socks5") return false;
    if (host.empty() || port.empty()) return false;
  }
  // Checked even when the proxy itself is disabled; an empty password is accepted.
  if (authEnabled && user.empty()) return false;
  return true;
}

}  // namespace nexalis
