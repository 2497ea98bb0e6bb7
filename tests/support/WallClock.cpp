#include "tests/support/WallClock.h"

#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <ctime>

namespace {

// Nanoseconds added to every wall-clock reading of this process.
std::atomic<int64_t> g_offset_ns{0};

constexpr int64_t kNsPerSecond = 1000000000;

int ReadClock(clockid_t clock, struct timespec* ts) {
  return static_cast<int>(syscall(SYS_clock_gettime, clock, ts));
}

void Shift(struct timespec* ts, int64_t ns) {
  int64_t total = static_cast<int64_t>(ts->tv_nsec) + ns % kNsPerSecond;
  int64_t seconds = static_cast<int64_t>(ts->tv_sec) + ns / kNsPerSecond;
  if (total < 0) {
    total += kNsPerSecond;
    --seconds;
  } else if (total >= kNsPerSecond) {
    total -= kNsPerSecond;
    ++seconds;
  }
  ts->tv_sec = static_cast<time_t>(seconds);
  ts->tv_nsec = static_cast<long>(total);
}

}  // namespace

// These definitions in the program take the place of the C library's for
// every caller in the process (the C++ library's system_clock included).
extern "C" int clock_gettime(clockid_t clock, struct timespec* ts) noexcept {
  const int result = ReadClock(clock, ts);
  if (result == 0 && (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE)) {
    Shift(ts, g_offset_ns.load(std::memory_order_relaxed));
  }
  return result;
}

extern "C" int gettimeofday(struct timeval* tv, void*) noexcept {
  struct timespec ts {};
  const int result = clock_gettime(CLOCK_REALTIME, &ts);
  if (result == 0) {  // the C library declares tv never null
    tv->tv_sec = ts.tv_sec;
    tv->tv_usec = static_cast<suseconds_t>(ts.tv_nsec / 1000);
  }
  return result;
}

extern "C" time_t time(time_t* out) noexcept {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (out != nullptr) *out = ts.tv_sec;
  return ts.tv_sec;
}

namespace nexalis::Testing {

ScopedWallClockStep::ScopedWallClockStep(int64_t offset_ms) : offset_ms_(offset_ms) {
  g_offset_ns += offset_ms_ * 1000000;
}

ScopedWallClockStep::~ScopedWallClockStep() { g_offset_ns -= offset_ms_ * 1000000; }

}  // namespace nexalis::Testing
