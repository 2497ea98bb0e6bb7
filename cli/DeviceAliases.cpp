// Device aliases: the hash of a device id, the shortest common prefix
// length that tells a computer's devices apart, and the resolution of an
// ID_DEVICE ("<node id>-<IDx>") back to one device.
#include <openssl/evp.h>

#include <algorithm>
#include <set>

#include "cli/Executor.h"
#include "cli/Library.h"
#include "cli/Listings.h"
#include "cli/Output.h"
#include "cli/ReplyMembers.h"

namespace nexalis::cli {

namespace {

constexpr size_t kFirstPrefixChars = 2;
// The length of a whole MD5 hash in hexadecimal digits: the shortening stops
// there, since two ids that still share their prefix then never part.
constexpr size_t kMaxPrefixChars = 32;

}  // namespace

bool ParseIdList(const std::string& text, std::vector<std::string>* ids) {
  Json::Value list;
  if (!ParseJsonText(text.c_str(), &list) || !list.isArray()) return false;
  std::vector<std::string> parsed;
  parsed.reserve(list.size());
  for (const Json::Value& id : list) {
    if (!id.isString()) return false;
    parsed.push_back(id.asString());
  }
  ids->swap(parsed);
  return true;
}

std::string HashDeviceId(const std::string& device_id) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_Digest(device_id.data(), device_id.size(), digest, &size, EVP_md5(), nullptr) != 1) return device_id;
  static const char kHex[] = "0123456789abcdef";
  std::string hash;
  hash.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    hash.push_back(kHex[digest[i] >> 4]);
    hash.push_back(kHex[digest[i] & 0x0f]);
  }
  return hash;
}

std::map<std::string, std::string> HashDeviceIds(const std::vector<std::string>& device_ids) {
  std::map<std::string, std::string> hashes;
  for (const std::string& id : device_ids) hashes.emplace(id, HashDeviceId(id));
  return hashes;
}

std::map<std::string, std::string> ShortenDeviceHashes(const std::map<std::string, std::string>& hashes) {
  std::map<std::string, std::string> shorts;
  if (hashes.empty()) return shorts;
  size_t length = kFirstPrefixChars;
  for (;;) {
    // The map walks its device ids in ascending byte order.
    std::set<std::string> seen;
    size_t duplicates = 0;
    for (const auto& [id, hash] : hashes) {
      std::string prefix = hash.substr(0, length);
      if (!seen.insert(prefix).second) ++duplicates;
      shorts[id] = std::move(prefix);
    }
    // At the cap equal prefixes stay equal: resolution then calls such an
    // IDx ambiguous and the full device id still names the device.
    if (duplicates == 0 || length >= kMaxPrefixChars) break;
    length = std::min(length + duplicates, kMaxPrefixChars);
  }
  return shorts;
}

bool ResolveDeviceAlias(const std::string& id_device, std::string* node, std::string* device) {
  const size_t dash = id_device.find('-');
  if (dash == std::string::npos || dash == 0 || dash + 1 == id_device.size()) {
    Print("ERROR: wrong id device alias;\n");
    Print("       see \"help --id-device\" for explanations.\n");
    return false;
  }
  const std::string node_id = id_device.substr(0, dash);
  const std::string idx = id_device.substr(dash + 1);

  std::string text;
  if (Lib().GetComputerDevices(node_id, &text) < 1) {
    Print("ERROR: device not found\n");
    return false;
  }
  std::vector<std::string> ids;
  if (!ParseIdList(text, &ids)) {
    Print("ERROR: failed to parse json as list of devices ids\n");
    return false;
  }

  // The full device id names its device even when it also begins another
  // device's hash.
  const std::map<std::string, std::string> hashes = HashDeviceIds(ids);
  if (hashes.count(idx) != 0) {
    *node = node_id;
    *device = idx;
    return true;
  }
  std::vector<std::string> matches;
  for (const auto& [id, hash] : hashes) {
    if (hash.size() >= idx.size() && hash.compare(0, idx.size(), idx) == 0) matches.push_back(id);
  }
  if (matches.empty()) {
    Print("ERROR: device not found\n");
    return false;
  }
  if (matches.size() > 1) {
    Print(
        "ERROR: found more than one device with such id alias. Use longer id "
        "alias.\n");
    return false;
  }
  *node = node_id;
  *device = matches.front();
  return true;
}

bool IsDeviceConnected(const Json::Value& device) { return FindActiveConnection(device) != nullptr; }

bool IsDeviceConnectedById(const std::string& node, const std::string& device) {
  std::string text;
  if (!Lib().GetDeviceInfo(node, device, &text)) return false;
  Json::Value info;
  if (!ParseJsonText(text.c_str(), &info)) return false;
  return IsDeviceConnected(info);
}

}  // namespace nexalis::cli
