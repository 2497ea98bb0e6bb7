// The set of received parcel numbers of a USB transport.
//
// InOrder: numbers 1..N as a healthy peer sends them (one range), the
// baseline. Sparse: every other number of the window in random order, as a
// peer that tries to make the set as large as it can (N/2 ranges at the end).
// Both report the time per Add; their ratio shows that a sparse add costs
// O(log ranges), not O(ranges).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "usb/nuvo/ReceivedParcels.h"

namespace {

using nexalis::USB::ReceivedParcels;

void InOrder(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  for (auto _ : state) {
    ReceivedParcels received;
    for (uint64_t number = 1; number <= n; ++number) benchmark::DoNotOptimize(received.Add(number));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}

void Sparse(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  std::vector<uint64_t> numbers;
  for (uint64_t number = 2; number <= n; number += 2) numbers.push_back(number);
  std::shuffle(numbers.begin(), numbers.end(), std::mt19937_64(7));
  for (auto _ : state) {
    ReceivedParcels received;
    for (uint64_t number : numbers) benchmark::DoNotOptimize(received.Add(number));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(numbers.size()));
}

constexpr int64_t kWindow = static_cast<int64_t>(ReceivedParcels::kMaxNumbersAhead);

}  // namespace

BENCHMARK(InOrder)->Arg(1024)->Arg(kWindow)->Unit(benchmark::kMicrosecond);
BENCHMARK(Sparse)->Arg(1024)->Arg(kWindow)->Unit(benchmark::kMicrosecond);
