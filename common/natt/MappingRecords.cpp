/*
 * Turns saved port mappings from JSON text into records, and a record back into JSON. Restoring
 * judges each array element on its own: a bad, expired or unsuitable one is logged and skipped
 * while the rest go on. What remains has at most one record for each pair of local address and
 * gateway, in the order of the text.
 */
#include "common/natt/MappingRecords.h"

#include <limits>
#include <set>
#include <utility>

#include "common/core/Logging.h"
#include "common/natt/Gateway.h"
#include "common/settings/JsonText.h"

namespace nexalis::Net::NATT {

namespace {

constexpr size_t kMinRecordsText = 3;  // shorter texts ("", "[]") hold nothing

// Accepts whole numbers from low to high, both included; JsonCpp also counts a real such as 5.0 as
// integral. Values above the int64_t maximum are refused before asInt64, which would throw on
// them. On a false result out may already hold the value that was out of range.
bool ReadInt(const Json::Value& object, const char* key, int64_t low, int64_t high, int64_t& out) {
  const Json::Value& value = Settings::JsonText::Member(object, key);
  if (!value.isIntegral()) return false;
  if (value.isUInt64() && value.asUInt64() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return false;
  out = value.asInt64();
  return out >= low && out <= high;
}

bool ReadAddress(const Json::Value& object, const char* key, uint32_t& out) {
  const Json::Value& value = Settings::JsonText::Member(object, key);
  return value.isString() && ParseDottedIPv4(value.asString(), out);
}

}  // namespace

std::vector<MappingRecord> RestoreMappingRecords(const std::string& text, unsigned short port, time_t now) {
  NX_LOGGER(0);
  std::vector<MappingRecord> restored;
  if (text.size() < kMinRecordsText) return restored;
  Json::Value array;
  // The parser never throws; text it refuses (malformed, or past its depth
  // and size limits) is dropped whole.
  if (!Settings::JsonText::Parse(text, array)) {
    logger.Warning("#upnp Skipped port mappings that cannot be read");
    return restored;
  }
  if (!array.isArray()) return restored;
  std::set<std::pair<uint32_t, uint32_t>> gateways;
  for (const Json::Value& element : array) {
    const std::string shown = Settings::JsonText::Compact(element);
    int64_t expire = 0, localPort = 0, externalPort = 0;
    MappingRecord record;
    if (!element.isObject() ||
        !ReadInt(element, "expire_at", std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(),
                 expire) ||
        !ReadInt(element, "local_port", 0, 65535, localPort) || !ReadInt(element, "ext_port", 0, 65535, externalPort)) {
      logger.Warning("#upnp Skipped malformed port mapping: %s", shown.c_str());
      continue;
    }
    // Zero marks a mapping without an expiry. With now at 1000, an expire_at of 999 is dropped and
    // 1000 is still kept.
    if (expire != 0 && expire < now) {
      logger.Warning("#upnp Skipped expired port mapping: %s", shown.c_str());
      continue;
    }
    if (localPort != port) {
      logger.Warning("#upnp Skipped mapping because we're listening on another port %d: %s", port, shown.c_str());
      continue;
    }
    if (!ReadAddress(element, "local_ip", record.local_ip) || !ReadAddress(element, "gw_ip", record.gw_ip) ||
        !ReadAddress(element, "ext_ip", record.ext_ip)) {
      logger.Warning("#upnp Skipped malformed port mapping: %s", shown.c_str());
      continue;
    }
    // This check comes last so that an element refused above does not claim the gateway: if the
    // first of two mappings for a pair has expired, the second is restored. If both are valid, the
    // first wins.
    if (!gateways.insert({record.local_ip, record.gw_ip}).second) {
      logger.Warning("#upnp Skipped mapping because we're already have mapping on that gateway: %s", shown.c_str());
      continue;
    }
    // The ranges given to ReadInt make these narrowing casts lossless.
    record.local_port = static_cast<uint16_t>(localPort);
    record.ext_port = static_cast<uint16_t>(externalPort);
    record.expire_at = static_cast<int32_t>(expire);
    logger.Debug("#upnp Restored external endpoint '%s:%d'", DottedIPv4(record.ext_ip).c_str(), record.ext_port);
    restored.push_back(record);
  }
  return restored;
}

// The keys and value kinds must match what RestoreMappingRecords reads, with addresses as dotted
// text and the rest as integers; a key renamed only here would make each saved mapping count as
// malformed.
Json::Value MappingRecordJson(const MappingRecord& record) {
  Json::Value value(Json::objectValue);
  value["local_ip"] = DottedIPv4(record.local_ip);
  value["local_port"] = record.local_port;
  value["gw_ip"] = DottedIPv4(record.gw_ip);
  value["ext_ip"] = DottedIPv4(record.ext_ip);
  value["ext_port"] = record.ext_port;
  value["expire_at"] = record.expire_at;
  return value;
}

}  // namespace nexalis::Net::NATT
