/*
 * Converts proxy settings between the outward JSON form and the ProxySettings object. Both
 * directions use the same two sections, one for the proxy and one for its authentication, and
 * flags travel as the words kTrue and kFalse rather than as JSON booleans.
 */
#include "control/ProxySettings.h"

#include "control/ControlProtocolWords.h"
#include "control/Mapper.h"

namespace nexalis::control {

namespace outward = control_protocol;

ProxySettings::Ptr ProxySettings::Create() { return std::make_shared<ProxySettings>(); }

// Each section is read on its own; when one is absent, its fields keep the defaults of a new
// object.
ProxySettings::Ptr ProxySettings::JsonToProxySettings(const Json::Value& json) {
  Ptr settings = Create();
  if (HasMember(json, outward::kProxySettings)) {
    const Json::Value& proxy = MemberOf(json, outward::kProxySettings);
    settings->enabled = ValueText(MemberOf(proxy, outward::kEnabled)) == outward::kTrue;
    settings->type = ValueText(MemberOf(proxy, outward::kProxyType));
    settings->host = ValueText(MemberOf(proxy, outward::kProxyHost));
    settings->port = ValueText(MemberOf(proxy, outward::kProxyPort));
    // A proxy section without the DNS member counts as kTrue, whereas one that is present is taken
    // over as text.
    settings->dns =
        HasMember(proxy, outward::kProxyDns) ? ValueText(MemberOf(proxy, outward::kProxyDns)) : outward::kTrue;
  }
  if (HasMember(json, outward::kProxyAuth)) {
    const Json::Value& auth = MemberOf(json, outward::kProxyAuth);
    settings->authentication_enabled = ValueText(MemberOf(auth, outward::kEnabled)) == outward::kTrue;
    settings->user = ValueText(MemberOf(auth, outward::kProxyUser));
    settings->password = ValueText(MemberOf(auth, outward::kProxyPasswd));
  }
  return settings;
}

Json::Value ProxySettings::ProxySettingsToJson(const Ptr& settings) {
  // A null pointer is written as default settings, so both sections are always present. The
  // reference keeps the temporary alive until the function returns.
  const ProxySettings& from = settings ? *settings : ProxySettings();
  Json::Value json(Json::objectValue);
  Json::Value& proxy = json[outward::kProxySettings];
  proxy[outward::kEnabled] = from.enabled ? outward::kTrue : outward::kFalse;
  proxy[outward::kProxyType] = from.type;
  proxy[outward::kProxyHost] = from.host;
  proxy[outward::kProxyPort] = from.port;
  proxy[outward::kProxyDns] = from.dns;
  Json::Value& auth = json[outward::kProxyAuth];
  auth[outward::kEnabled] = from.authentication_enabled ? outward::kTrue : outward::kFalse;
  auth[outward::kProxyUser] = from.user;
  auth[outward::kProxyPasswd] = from.password;
  return json;
}

}  // namespace nexalis::control
