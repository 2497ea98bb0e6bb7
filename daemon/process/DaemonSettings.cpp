// Reading, checking and storing the client-visible daemon settings.
#include "daemon/process/DaemonSettings.h"

#include <array>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/core/Logging.h"
#include "common/net/ProxySettings.h"
#include "common/settings/Global.h"
#include "common/settings/JsonText.h"
#include "platform/prefs/Preferences.h"

namespace nexalis::Settings::Daemon {

namespace {

constexpr int kLogChannel = 0;
constexpr bool kAnyUser = true;  // the daemon's settings are machine-wide

constexpr const char* kProxySettingsKey = "proxy_settings";
constexpr const char* kProxyAuthKey = "proxy_auth";
constexpr const char* kConnectLinkKey = "connect_link";

// Members of the object exchanged with clients.
constexpr const char* kProxy = "proxy";
constexpr const char* kSettings = "settings";
constexpr const char* kAuth = "auth";
constexpr const char* kConnectDev = "connect_dev";
constexpr const char* kLink = "link";
constexpr const char* kEnabled = "enabled";
constexpr const char* kType = "type";
constexpr const char* kHost = "host";
constexpr const char* kPort = "port";
constexpr const char* kUser = "user";
constexpr const char* kPasswd = "passwd";

// Bounds of what a client may store: nothing a caller could mean passes them.
constexpr size_t kMaxHostBytes = 253;          // a DNS name's length
constexpr size_t kMaxUserBytes = 256;          // proxy user name
constexpr size_t kMaxPasswdBytes = 1024;       // proxy password
constexpr size_t kMaxTypeBytes = 16;           // proxy type word
constexpr size_t kMaxSettingTextBytes = 4096;  // each stored JSON text, whole
constexpr size_t kMaxLinkWords = 16;           // six path words, some repeated
constexpr size_t kMaxLinkWordBytes = 32;
constexpr int kMaxPort = 65535;

constexpr std::array<const char*, 3> kProxyTypes = {"http", "socks4", "socks5"};
// In the order the session tries them.
constexpr std::array<const char*, 6> kPathWords = {"direct", "direct1", "direct2", "rdp", "udp", "redirector"};

std::string Stored(const char* key) { return Global::Get(key, std::string(), kAnyUser); }

// Stores the texts in one replacement of the store file, so a change is
// stored whole or not at all. When the store cannot be written the cached
// values go back to what they were and the caller refuses the change.
bool StoreAll(const std::vector<std::pair<const char*, std::string>>& texts) {
  using nxplatform::Preferences;
  constexpr Preferences::Scope kScope = Preferences::Scope::kAnyUser;
  const std::string& domain = Global::GetDomain();
  std::vector<std::optional<Json::Value>> previous;
  for (const auto& [key, text] : texts) {
    previous.push_back(Preferences::CopyValue(key, domain, kScope));
    Preferences::SetValue(key, Json::Value(text), domain, kScope);
  }
  if (Preferences::Synchronize(domain, kScope)) return true;
  for (size_t i = 0; i < texts.size(); ++i) {
    Preferences::SetValue(texts[i].first, previous[i] ? *previous[i] : Json::Value(), domain, kScope);
  }
  NX_LOGGER(kLogChannel);
  logger.Error("Cannot store the daemon settings: the settings store cannot be written.");
  return false;
}

// A stored text parsed; false for an empty or unparsable one.
bool ParseStored(const char* key, Json::Value& value) {
  const std::string text = Stored(key);
  return !text.empty() && JsonText::Parse(text, value);
}

// ParseStored for a setting that may be absent: one never set is no fault
// (every control client asks for the proxy settings at its start) and is
// said at debug level; one that is set but does not parse is warned of.
bool ParseOptional(nexalis::Core::Logging::Logger& logger, const char* key, Json::Value& value) {
  const std::string text = Stored(key);
  if (!text.empty() && JsonText::Parse(text, value)) return true;
  logger.Log(text.empty() ? nexalis::Core::Logging::kDebug : nexalis::Core::Logging::kWarning, "No '%s' in Settings.",
             key);
  return false;
}

// Hides the password of a credentials object in place; an empty one says
// there is none and stays.
void MaskPassword(Json::Value& auth) {
  if (!auth.isObject() || !auth.isMember(kPasswd)) return;
  const Json::Value& passwd = auth[kPasswd];
  if (passwd.isString() && passwd.asString().empty()) return;
  auth[kPasswd] = kMaskedPassword;
}

// Gives a masked password sent back by a client the stored one (none when
// nothing is stored), so a client can change other members without knowing
// the password.
void UnmaskPassword(Json::Value& auth) {
  if (!auth.isObject() || !auth.isMember(kPasswd)) return;
  const Json::Value& passwd = auth[kPasswd];
  if (!passwd.isString() || passwd.asString() != kMaskedPassword) return;
  Json::Value stored;
  const Json::Value& storedPasswd =
      ParseStored(kProxyAuthKey, stored) ? JsonText::Member(stored, kPasswd) : Json::Value::nullSingleton();
  if (storedPasswd.isNull()) {
    auth.removeMember(kPasswd);
  } else {
    auth[kPasswd] = storedPasswd;
  }
}

// A flag member: a boolean or a number; false for other types (a text
// "true" is not a flag).
bool ReadFlag(const Json::Value& value, bool& flag) {
  if (value.isBool() || value.isNumeric()) {
    flag = value.asBool();
    return true;
  }
  return false;
}

// Text of a member that should be a string (a number gives its digits);
// empty for anything else.
std::string TextOf(const Json::Value& value) {
  std::string text;
  if (value.isObject() || value.isArray() || !JsonText::ScalarText(value, text)) return std::string();
  return text;
}

// A proxy port: the decimal text (or number) of 1 to 65535; an empty text
// counts as none.
bool IsPortOrEmpty(const Json::Value& value) {
  if (value.isNull()) return true;
  if (value.isIntegral()) return value.isInt64() && value.asInt64() >= 1 && value.asInt64() <= kMaxPort;
  if (!value.isString()) return false;
  const std::string text = value.asString();
  if (text.empty()) return true;
  if (text.size() > 5) return false;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  return port >= 1 && port <= kMaxPort;
}

// An optional text member: absent, or a string of at most maxBytes bytes
// with no control character (a line break would split a request line).
bool IsBoundedText(const Json::Value& value, size_t maxBytes, bool controlsAllowed = false) {
  if (value.isNull()) return true;
  if (!value.isString()) return false;
  const std::string text = value.asString();
  if (text.size() > maxBytes) return false;
  if (controlsAllowed) return true;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

bool IsOneOf(const std::string& word, const char* const* begin, const char* const* end) {
  for (const char* const* it = begin; it != end; ++it) {
    if (word == *it) return true;
  }
  return false;
}

// The "settings" member of a client's proxy object.
bool ProxySettingsPass(const Json::Value& settings, std::string& reason) {
  if (!settings.isObject() || !settings.isMember(kEnabled)) {
    reason = "proxy settings without 'enabled'";
    return false;
  }
  bool enabled = false;
  if (!ReadFlag(settings[kEnabled], enabled)) {
    reason = "proxy 'enabled' is not a flag";
    return false;
  }
  // Bounded whether or not the proxy is enabled: a disabled one is stored
  // too.
  if (!IsBoundedText(settings[kHost], kMaxHostBytes) || !IsPortOrEmpty(settings[kPort]) ||
      !IsBoundedText(settings[kType], kMaxTypeBytes) ||
      JsonText::Compact(settings).size() > kMaxSettingTextBytes) {
    reason = "proxy host, port or type out of bounds";
    return false;
  }
  if (!enabled) return true;
  const Json::Value& type = settings[kType];
  if (TextOf(settings[kHost]).empty() || TextOf(settings[kPort]).empty() || !type.isString() ||
      !IsOneOf(type.asString(), kProxyTypes.begin(), kProxyTypes.end())) {
    reason = "enabled proxy without host, port or a known type";
    return false;
  }
  return true;
}

// The "auth" member of a client's proxy object.
bool ProxyAuthPasses(const Json::Value& auth, std::string& reason) {
  if (!auth.isObject()) {
    reason = "proxy auth is not an object";
    return false;
  }
  bool enabled = false;
  if (auth.isMember(kEnabled) && !ReadFlag(auth[kEnabled], enabled)) {
    reason = "proxy auth 'enabled' is not a flag";
    return false;
  }
  if (!IsBoundedText(auth[kUser], kMaxUserBytes) || !IsBoundedText(auth[kPasswd], kMaxPasswdBytes, true) ||
      JsonText::Compact(auth).size() > kMaxSettingTextBytes) {
    reason = "proxy user or password out of bounds";
    return false;
  }
  if (enabled && TextOf(auth[kUser]).empty()) {
    reason = "enabled proxy auth without a user";
    return false;
  }
  return true;
}

bool RefusedUnchecked(Client client, const char* command) {
  if (client == Client::kChecked) return false;
  NX_LOGGER(kLogChannel);
  logger.Warning("Refused '%s' from a client whose user is not identified.", command);
  return true;
}

}  // namespace

Json::Value PrepareSettingsForGui(int flags) {
  NX_LOGGER(kLogChannel);
  Json::Value result(Json::objectValue);
  if ((flags & kProxyFlag) != 0) {
    const std::string settingsText = Stored(kProxySettingsKey);
    const std::string authText = Stored(kProxyAuthKey);
    Json::Value settings;
    if (settingsText.empty()) {
      // nothing stored, nothing sent
    } else if (!JsonText::Parse(settingsText, settings)) {
      logger.Info("Ignore bad global proxy server settings.");
    } else {
      Json::Value auth(Json::objectValue);
      if (!authText.empty() && !JsonText::Parse(authText, auth)) {
        logger.Info("Ignore bad global proxy auth settings.");
        auth = Json::Value(Json::objectValue);
      }
      MaskPassword(auth);
      Json::Value& proxy = result[kProxy];
      proxy[kSettings] = settings;
      proxy[kAuth] = auth;
    }
  }
  if ((flags & kConnectDevFlag) != 0) {
    const std::string linkText = Stored(kConnectLinkKey);
    Json::Value link;
    if (!linkText.empty() && !JsonText::Parse(linkText, link)) {
      logger.Info("Ignore bad connect link value.");
      link = Json::Value();
    }
    if (link.isArray() && !link.empty()) result[kConnectDev][kLink] = link;
  }
  return result;
}

bool ApplySettingsFromGui(const Json::Value& object, Client client) {
  NX_LOGGER(kLogChannel);
  if (RefusedUnchecked(client, "set_all_settings")) return false;
  bool ok = true;
  std::string reason;

  bool storeProxy = false;
  Json::Value settings(Json::objectValue);
  Json::Value auth;
  const Json::Value& proxy = JsonText::Member(object, kProxy);
  if (proxy.isObject()) {
    if (proxy.isMember(kSettings)) {
      settings = proxy[kSettings];
      ok = ProxySettingsPass(settings, reason);
    }
    if (ok && proxy.isMember(kAuth)) {
      auth = proxy[kAuth];
      ok = ProxyAuthPasses(auth, reason);
    }
    storeProxy = ok;
  }

  bool storeLink = false;
  const Json::Value& connectDev = JsonText::Member(object, kConnectDev);
  const Json::Value& link = JsonText::Member(connectDev, kLink);
  if (connectDev.isObject() && connectDev.isMember(kLink)) {
    if (!link.isArray() || link.empty()) {
      logger.Info("Refused daemon settings: the connect link is not a non-empty array.");
      return false;
    }
    if (link.size() > kMaxLinkWords) {
      ok = false;
      reason = "the connect link has too many elements";
    }
    for (const Json::Value& word : link) {
      if (!word.isString()) {
        ok = false;
        reason = "a connect link element is not a text";
      } else if (!IsBoundedText(word, kMaxLinkWordBytes)) {
        ok = false;
        reason = "a connect link element is out of bounds";
      }
    }
    storeLink = ok;
  }

  if (!ok) {
    logger.Info("Refused daemon settings: %s.", reason.c_str());
    return false;
  }
  std::vector<std::pair<const char*, std::string>> texts;
  if (storeProxy) {
    texts.emplace_back(kProxySettingsKey, JsonText::Compact(settings));
    if (auth.isObject() && !auth.empty()) {
      UnmaskPassword(auth);
      texts.emplace_back(kProxyAuthKey, JsonText::Compact(auth));
    }
  }
  if (storeLink) texts.emplace_back(kConnectLinkKey, JsonText::Compact(link));
  return texts.empty() || StoreAll(texts);
}

Json::Value ProxySettingsForGui() {
  NX_LOGGER(kLogChannel);
  Json::Value result(Json::objectValue);
  result[kSettings] = Json::Value();
  result[kAuth] = Json::Value();
  Json::Value settings, auth;
  if (!ParseOptional(logger, kProxySettingsKey, settings)) return result;
  result[kSettings] = settings;
  if (!ParseOptional(logger, kProxyAuthKey, auth)) return result;
  MaskPassword(auth);
  result[kAuth] = auth;
  logger.Debug("Returned Control Proxy Settings and Auth");
  return result;
}

bool ApplyProxySettingsFromGui(const Json::Value& command, Client client) {
  NX_LOGGER(kLogChannel);
  if (RefusedUnchecked(client, "set_proxy_settings")) return false;
  if (!ProxySettings(command).IsValid()) {
    logger.Info("Refused proxy settings: not valid.");
    return false;
  }
  const Json::Value& settings = JsonText::Member(command, kSettings);
  Json::Value auth = JsonText::Member(command, kAuth);
  std::string reason;
  if ((!settings.isNull() && !ProxySettingsPass(settings, reason)) ||
      (!auth.isNull() && !ProxyAuthPasses(auth, reason))) {
    logger.Info("Refused proxy settings: %s.", reason.c_str());
    return false;
  }
  UnmaskPassword(auth);
  return StoreAll({{kProxySettingsKey, settings.isNull() ? std::string() : JsonText::Compact(settings)},
                   {kProxyAuthKey, auth.isNull() ? std::string() : JsonText::Compact(auth)}});
}

Json::Value GetConnectLink() {
  Json::Value stored;
  if (!ParseStored(kConnectLinkKey, stored) || !stored.isArray() || stored.empty()) return Json::Value();
  Json::Value result(Json::arrayValue);
  for (const Json::Value& word : stored) {
    if (word.isString() && IsOneOf(word.asString(), kPathWords.begin(), kPathWords.end())) result.append(word);
  }
  return result;
}

}  // namespace nexalis::Settings::Daemon
