// The waits and sleeps of the kernel extensions, in one settable place so
// tests can shorten them: the root's and the proxy's wait for each other at
// init and start, the pause after each detach request sent to a daemon, the
// reset's waits for a busy USB device and its short service look-ups.
// Defaults are the production values.
#pragma once

#include <cstdint>

namespace nuvolink {

struct Timings {
  uint64_t matchWaitNs = 1000000000;  // ns: wait for the partner service at init / start
  uint32_t detachSleepMs = 100;       // ms: after each detach request (service message 8)
  uint32_t busyWaitMs = 1000;         // ms: one wait for a busy USB device to become quiet
  uint32_t busyRetries = 100;         // waits for a busy USB device at most
  uint64_t lookupWaitNs = 10000;      // ns: look-up of a USB device by location for a reset
  uint64_t quietWaitNs = 10000;       // ns: wait for quiet after the root's termination
};

// The values in force (read by every wait above).
Timings CurrentTimings();
void SetTimings(const Timings& timings);

// Sets timings for a scope and restores the previous ones after it.
class ScopedTimings {
 public:
  explicit ScopedTimings(const Timings& timings) : saved_(CurrentTimings()) { SetTimings(timings); }
  ~ScopedTimings() { SetTimings(saved_); }
  ScopedTimings(const ScopedTimings&) = delete;
  ScopedTimings& operator=(const ScopedTimings&) = delete;

 private:
  Timings saved_;
};

}  // namespace nuvolink
