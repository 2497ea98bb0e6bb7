// Converters from the daemon's JSON of the local control link to the
// library's outward JSON (results, events, queries) and back for the proxy
// settings. Each is a pure function of its input: a member missing from the
// input, or one of the wrong type, is missing from the output; none fails.
#pragma once

#include <vector>

#include <json/value.h>

namespace nexalis::control {

// A daemon node description ("notify_list_devs", the "get_local_list_dev"
// answer) as the outward "comp_info" object.
Json::Value OldFormatNodeInfo(const Json::Value& node);
// A daemon "connection_status" message as the outward connection status.
Json::Value OldFormatConnectionStatus(const Json::Value& message);
// A daemon answer as the outward command result.
Json::Value OldFormatResponse(const Json::Value& answer);
// Daemon proxy settings ("settings", "auth") as outward ("proxy_settings",
// "proxy_auth").
Json::Value OldFormatProxySettings(const Json::Value& settings);
// Outward proxy settings as the daemon's.
Json::Value NewFormatProxySettings(const Json::Value& settings);

// The connection entries of an outward device's "connect_info" for its
// readers: one object counts as a list of one, the objects of an array are
// taken in order (other elements skipped), anything else is no entry.
std::vector<Json::Value> ConnectInfoEntries(const Json::Value& device);

}  // namespace nexalis::control
