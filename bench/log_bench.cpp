// The cost of a log call whose level is off (the common case on every hot
// path) and, for comparison, of one that is on with a writer that drops the
// line. Reports nanoseconds per call and heap allocations per call.
#include <benchmark/benchmark.h>

#include "bench/support/AllocCounter.h"
#include "common/core/Logging.h"

namespace {

using namespace nexalis::Core;

constexpr int kChannel = 7;  // a channel nothing else in this program uses

class NullWriter : public Logging::Writer {
 public:
  void VLog(int, const char*, const char*, va_list) override {}
};

// Stands for a method on a hot path: it makes its logger and logs once.
__attribute__((noinline)) void HotPathCall(int value) {
  NX_LOGGER(kChannel);
  logger.Debug("Transfer %d done", value);
}

void BM_DisabledLogCall(benchmark::State& state) {
  Logging::SetLevel(Logging::kError, kChannel);
  int i = 0;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) HotPathCall(++i);
  state.counters["allocs_per_call"] =
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_DisabledLogCall);

void BM_EnabledLogCallNullWriter(benchmark::State& state) {
  static NullWriter writer;
  static bool added = false;
  if (!added) {
    Logging::AddWriter(&writer, kChannel + 1);
    added = true;
  }
  Logging::SetLevel(Logging::kVerbose, kChannel + 1);
  int i = 0;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) {
    NX_LOGGER(kChannel + 1);
    logger.Debug("Transfer %d done", ++i);
  }
  state.counters["allocs_per_call"] =
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations());
  Logging::SetLevel(0, kChannel + 1);
}
BENCHMARK(BM_EnabledLogCallNullWriter);

}  // namespace
