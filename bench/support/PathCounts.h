// Prints the thread hand-offs and copies of the transfer data that a
// benchmark's transfers cost, per transfer and direction, as counters of the
// benchmark: call Begin() before the measured loop and Report() after it with
// the number of transfers that ran.
//   handoffs_out  hand-offs per transfer on the way to the device
//   handoffs_in   hand-offs per transfer on the way back
//   copies_out    copies of the data per transfer on the way to the device
//   copies_in     copies of the data per transfer on the way back
#pragma once

#include <benchmark/benchmark.h>

#include <cstdint>

#include "common/core/PathCounters.h"

namespace bench {

inline void BeginPathCounts() { nexalis::PathCounters::Reset(); }

inline void ReportPathCounts(benchmark::State& state, uint64_t transfers) {
  using nexalis::PathCounters::Counter;
  using nexalis::PathCounters::Direction;
  using nexalis::PathCounters::Read;
  if (transfers == 0) return;
  const double n = static_cast<double>(transfers);
  state.counters["handoffs_out"] = static_cast<double>(Read(Direction::kOut, Counter::kHandOff)) / n;
  state.counters["handoffs_in"] = static_cast<double>(Read(Direction::kIn, Counter::kHandOff)) / n;
  state.counters["copies_out"] = static_cast<double>(Read(Direction::kOut, Counter::kCopy)) / n;
  state.counters["copies_in"] = static_cast<double>(Read(Direction::kIn, Counter::kCopy)) / n;
}

}  // namespace bench
