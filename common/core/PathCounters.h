// Counters of the work a transfer's data costs on its way between a socket
// and a device: how often it changes threads (a hand-off: queued by one
// thread, taken up by another) and how often its bytes are copied. The
// benchmarks reset them, run a number of transfers and print the counts per
// transfer and direction, so a change that adds a hop or a copy shows.
//
// Each count is one relaxed atomic add on a counter of its own cache line:
// cheap enough to stay in every build.
#pragma once

#include <cstddef>
#include <cstdint>

namespace nexalis::PathCounters {

// Out: from the using computer towards the device (requests, OUT data).
// In: from the device back to the using computer (answers, IN data).
enum class Direction : int { kOut = 0, kIn = 1 };

enum class Counter : int {
  kHandOff = 0,  // the data moved to another thread
  kCopy = 1,     // the data's bytes were copied
  kCopiedBytes = 2,
};

inline constexpr int kDirections = 2;
inline constexpr int kCounters = 3;

void Add(Direction direction, Counter counter, uint64_t amount = 1);
inline void HandOff(Direction direction) { Add(direction, Counter::kHandOff); }
inline void Copy(Direction direction, size_t bytes) {
  Add(direction, Counter::kCopy);
  Add(direction, Counter::kCopiedBytes, bytes);
}

uint64_t Read(Direction direction, Counter counter);
void Reset();

}  // namespace nexalis::PathCounters
