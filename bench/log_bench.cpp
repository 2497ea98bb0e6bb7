// The cost of a log call whose level is off (the common case on every hot
// path) and, for comparison, of one that is on with a writer that drops the
// line, and of one written to a log file: a plain one and a rotating one
// (the daemon's, the library's and the application's writer). Reports
// nanoseconds per call and heap allocations per call.
#include <benchmark/benchmark.h>

#include <stdlib.h>

#include <cstdarg>
#include <filesystem>
#include <memory>
#include <string>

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

// A log file under a new temporary folder, removed with it.
class TempLogFolder {
 public:
  TempLogFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "log_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempLogFolder() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// One call through the writer, as a logger makes it.
void WriteThrough(Logging::Writer& writer, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writer.VLog(Logging::kDebug, "Bench::Transfer", format, args);
  va_end(args);
}

void WriteLines(benchmark::State& state, Logging::Writer& writer) {
  int i = 0;
  const uint64_t before = bench::Allocations();
  for (auto _ : state) WriteThrough(writer, "Transfer %d done", ++i);
  state.counters["allocs_per_call"] =
      static_cast<double>(bench::Allocations() - before) / static_cast<double>(state.iterations());
}

void BM_FileWriterLine(benchmark::State& state) {
  TempLogFolder folder;
  Logging::FileWriter writer;
  writer.SetFilename(folder.path() / "plain.log");
  WriteLines(state, writer);
}
BENCHMARK(BM_FileWriterLine);

// Large enough that the run never rotates: the cost of a line itself.
void BM_RotatingFileWriterLine(benchmark::State& state) {
  TempLogFolder folder;
  std::unique_ptr<Logging::RotatingFileWriter> writer(
      Logging::CreateRotatingFileWriter(folder.path() / "rotating.log", 1 << 30, 3));
  WriteLines(state, *writer);
}
BENCHMARK(BM_RotatingFileWriterLine);

// A small maximum: a rotation every few hundred lines.
void BM_RotatingFileWriterLineSmallFile(benchmark::State& state) {
  TempLogFolder folder;
  std::unique_ptr<Logging::RotatingFileWriter> writer(
      Logging::CreateRotatingFileWriter(folder.path() / "small.log", 64 << 10, 3));
  WriteLines(state, *writer);
}
BENCHMARK(BM_RotatingFileWriterLineSmallFile);

}  // namespace
