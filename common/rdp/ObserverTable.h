// The observers of one RDP connection: one per IRP channel, plus the JSON
// observers, all held weakly (an observer that is destroyed is never called
// again). It routes received frames to them and knows no transport, so the
// reader's routing is tested and fuzzed on bytes alone.
//
// The table's mutex is never held while an observer is called.
#pragma once

#include "common/rdp/DataObserver.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace nexalis::RDP {

class ObserverTable {
 public:
  // Adding for a channel that has an observer replaces it.
  void Add(uint32_t channel, std::weak_ptr<DataObserver> observer);
  void Remove(uint32_t channel);
  bool Has(uint32_t channel);
  void AddJson(std::weak_ptr<DataObserver> observer);
  void RemoveJson(const DataObserver* observer);
  bool HasJson(const DataObserver* observer);

  // Delivers a received frame of type 2 (a channel's bytes, or its close by
  // the peer), 3 (JSON text) or 4 (close notice) and returns true; false for
  // any other type, which is a command for the connection's owner. A
  // channel's observer may take the payload's buffer.
  bool Route(uint8_t type, std::vector<uint8_t>& payload);
  // Takes the channel observers out one at a time, then the JSON observers,
  // and calls each one's OnClose(error).
  void CloseAll(int error);

 private:
  std::shared_ptr<DataObserver> FindChannel(uint32_t channel);

  std::mutex mutex_;
  std::map<uint32_t, std::weak_ptr<DataObserver>> channels_;
  std::map<const DataObserver*, std::weak_ptr<DataObserver>> json_;
};

}  // namespace nexalis::RDP
