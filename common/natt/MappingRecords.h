// The port mappings a client keeps between runs: a JSON array with one
// object per valid mapping, stored by the session and handed back when it
// registers again.
//
//   "local_ip"    string   local IPv4 of the gateway pair, dotted
//   "local_port"  integer  the client's local port
//   "gw_ip"       string   the gateway's IPv4, dotted
//   "ext_ip"      string   the gateway's external IPv4, dotted
//   "ext_port"    integer  the mapped external port
//   "expire_at"   integer  end of the lease, seconds since the epoch (low 32
//                          bits, signed); 0 for a permanent mapping
//
// The text comes from the settings store, so it is read defensively: any
// element that is not such an object is skipped with a warning. Independent
// of the port mapper, so it can be fuzzed.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace nexalis::Net::NATT {

struct MappingRecord {
  uint32_t local_ip = 0;  // network byte order
  uint16_t local_port = 0;
  uint32_t gw_ip = 0;   // network byte order
  uint32_t ext_ip = 0;  // network byte order
  uint16_t ext_port = 0;
  int32_t expire_at = 0;
};

// The records worth restoring for a client listening on port: expired ones,
// ones for another port and a second one for the same gateway pair are
// skipped, each with its warning. A text of 2 characters or fewer, or one
// that is not a JSON array, restores nothing.
std::vector<MappingRecord> RestoreMappingRecords(const std::string& text, unsigned short port, time_t now);

// One element of the stored array.
Json::Value MappingRecordJson(const MappingRecord& record);

}  // namespace nexalis::Net::NATT
