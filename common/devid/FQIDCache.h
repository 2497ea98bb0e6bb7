// A bounded map from device id text to its parsed UniFQID. When full it is
// emptied whole before the next insertion (single entries are never evicted),
// which keeps it cheap and bounded for the few devices a computer sees.
// Not thread-safe: its owner uses it on one work loop.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/devid/UniFQID.h"

namespace nexalis {

class FQIDCache {
 public:
  using Ptr = std::shared_ptr<FQIDCache>;

  static constexpr uint64_t kUnbounded = 0;  // entries

  // `maximum` entries (kUnbounded: no limit); callers pass 256.
  static Ptr Create(uint64_t maximum);

  explicit FQIDCache(uint64_t maximum) : maximum_(maximum) {}
  FQIDCache(const FQIDCache&) = delete;
  FQIDCache& operator=(const FQIDCache&) = delete;

  // The cached object for the text, made and inserted when absent.
  UniFQID::Ptr GetFQID(const std::string& id);

  size_t Size() const { return entries_.size(); }
  uint64_t GetMaximum() const { return maximum_; }

 private:
  const uint64_t maximum_;
  std::map<std::string, UniFQID::Ptr> entries_;
};

}  // namespace nexalis
