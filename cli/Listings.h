// The listings of nxcli (show-local, show-remote, show-invite) and the
// device aliases their device lines begin with: "<node id>-<IDx>", IDx a
// prefix of the MD5 of the device id, one length for all devices of a
// computer and long enough to tell them apart. ResolveDeviceAlias turns
// such an ID_DEVICE back into a node id and a device id.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <json/value.h>

namespace nexalis::cli {

int ShowLocalComputer(bool devices, bool verbose, bool invites);
int ShowRemoteComputers(bool devices, bool verbose, bool invites, bool online, bool offline);
int ShowInviteComputers(bool devices, bool verbose, bool online, bool offline);

// 0, or 1 after printing why.
int PrintRemoteComputer(const std::string& node, bool devices, bool verbose, bool invites);
int PrintInviteComputer(const std::string& node, bool devices, bool verbose);
int PrintDevices(const std::string& node, int expected, bool verbose, bool local, bool invites);
int PrintInviteDevices(const std::string& node, int expected, bool verbose);

// A JSON array of texts; false for anything else.
bool ParseIdList(const std::string& text, std::vector<std::string>* ids);
// The 32 lower-case hex digits of the MD5 of the id (the id itself when the
// digest cannot be made).
std::string HashDeviceId(const std::string& device_id);
std::map<std::string, std::string> HashDeviceIds(const std::vector<std::string>& device_ids);
// Device id -> IDx.
std::map<std::string, std::string> ShortenDeviceHashes(const std::map<std::string, std::string>& hashes);

// Prints why and gives false when the ID_DEVICE names no single device.
bool ResolveDeviceAlias(const std::string& id_device, std::string* node, std::string* device);

// "connect_info" (one object or an array) has an entry that is sharing,
// done or reconnecting.
bool IsDeviceConnected(const Json::Value& device);
bool IsDeviceConnectedById(const std::string& node, const std::string& device);

}  // namespace nexalis::cli
