/*
 * Looks up the parsed object for a device id text and creates it on a miss, so repeated requests
 * share one object until the map is emptied.
 */
#include "common/devid/FQIDCache.h"

#include "common/core/Logging.h"

namespace nexalis {

FQIDCache::Ptr FQIDCache::Create(uint64_t maximum) { return std::make_shared<FQIDCache>(maximum); }

UniFQID::Ptr FQIDCache::GetFQID(const std::string& id) {
  auto found = entries_.find(id);
  if (found != entries_.end()) return found->second;

  // Tested after the lookup, so a hit never empties a full map, and before the insertion, so the
  // size never exceeds the maximum.
  if (maximum_ != kUnbounded && entries_.size() >= maximum_) {
    NX_LOGGER(0);
    logger.Debug("#cache reset");
    entries_.clear();
  }
  UniFQID::Ptr fqid = UniFQID::Create(id);
  entries_.emplace(id, fqid);
  return fqid;
}

}  // namespace nexalis
