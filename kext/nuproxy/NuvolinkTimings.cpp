#include "kext/nuproxy/NuvolinkTimings.h"

#include <mutex>

namespace nuvolink {

namespace {
std::mutex& TimingsLock() {
  static std::mutex lock;
  return lock;
}
Timings& Stored() {
  static Timings timings;
  return timings;
}
}  // namespace

Timings CurrentTimings() {
  std::lock_guard<std::mutex> lock(TimingsLock());
  return Stored();
}

void SetTimings(const Timings& timings) {
  std::lock_guard<std::mutex> lock(TimingsLock());
  Stored() = timings;
}

}  // namespace nuvolink
