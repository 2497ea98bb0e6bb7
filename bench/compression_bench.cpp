// Parcel body compression and the demo's bulk road with the parameters a
// user gets by default.
//
// BM_ParcelCompress/ALG/SIZE/DATA: the send path of a parcel body
//   (parcel::PreparePacket: compression as the transport does it, no key)
//   against the plain library call on the same bytes in the same iteration
//   (LZ4_compress_default or zlib's compress into a ready buffer of two
//   thirds of the body, the room the parcel path gives). Counters:
//   parcel_MBps, library_MBps, vs_library (parcel / library throughput),
//   allocs_per_parcel (operator new calls of the parcel path), ratio
//   (body / compressed size; 1 when the body went uncompressed).
// BM_ParcelExpand/ALG/SIZE/DATA: the receive path (parcel::DecodeBody with
//   the largest body seen as the size hint) against LZ4_decompress_safe or
//   zlib's uncompress into a ready buffer; the same counters.
//   DATA: 0 telemetry text (what the demo moves), 1 mass-storage-like
//   records, 2 random bytes (never compressed, so no expand case).
// BM_ChainRoundTrip1MiB/DATA: the whole chain (tests/support/UsbChain.h:
//   host stack, virtual controller, driver bridge, both hubs and
//   translators, both parcel transports over loopback TCP, the simulated
//   loopback device) with the default connection parameters: LZ4 ("lz4",
//   the control library's default "bestspeed"), RC4 with a master-server
//   key, numbered parcels. One 1 MiB OUT transfer, then one 1 MiB IN
//   transfer, one at a time. Counters: out_MBps and in_MBps (1 MiB / time
//   of that transfer), each_way_MBps (1 MiB / time of both), and each as a
//   ratio to the 40 MB/s target (a USB 2.0 device's practical bulk speed):
//   out_vs_target, in_vs_target, each_way_vs_target; the hand-offs and
//   copies per transfer and direction; page_faults per transfer (glibc
//   gives freed blocks back to the system and the chain takes them again:
//   run with MALLOC_MMAP_THRESHOLD_=33554432 MALLOC_TRIM_THRESHOLD_=268435456,
//   as the demo sets them, to see the chain without that cost).
// BM_ChainStream1MiB/N: the demo's bulk step on that chain, N OUT
//   transfers in flight and the IN transfers behind them: each_way_MBps
//   and vs_target.
// BM_Rc4/SIZE: the parcel cipher against the byte-at-a-time form.
#include <benchmark/benchmark.h>

#include <lz4.h>
#include <sys/resource.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/support/AllocCounter.h"
#include "bench/support/PathCounts.h"
#include "bench/support/StorageRecords.h"
#include "daemon/usb/link/Parcel.h"
#include "daemon/usb/link/Rc4.h"
#include "testbed/simhw/Telemetry.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "tests/support/Rc4Reference.h"
#include "tests/support/UsbChain.h"
#include "usb/nuvo/LittleEndian.h"

namespace {

using namespace nexalis;
namespace parcel = nexalis::USB::parcel;
using Clock = std::chrono::steady_clock;

constexpr double kTargetMBps = 40.0;  // a real USB 2.0 device's practical bulk speed
constexpr size_t kChainBytes = 1 << 20;
constexpr size_t kChainRounds = 40;  // round trips per repetition

enum Data : int { kTelemetry = 0, kRecords = 1, kRandom = 2 };

const char* DataName(int data) {
  switch (data) {
    case kTelemetry: return "telemetry";
    case kRecords: return "records";
    default: return "random";
  }
}

std::vector<uint8_t> RandomBytes(size_t bytes) {
  std::vector<uint8_t> out(bytes);
  std::mt19937_64 random(7);
  for (auto& b : out) b = static_cast<uint8_t>(random());
  return out;
}

std::vector<uint8_t> Body(int data, size_t bytes) {
  switch (data) {
    case kTelemetry: return testbed::simhw::Telemetry(3, bytes);
    case kRecords: return bench::StorageRecords(bytes);
    default: return RandomBytes(bytes);
  }
}

// A response packet's built as the request packet writer leaves it: 16
// free bytes, type word (kind 1), body length, body.
void FillParcel(nuvo::buffer& built, const std::vector<uint8_t>& body) {
  built.resize(parcel::kFreeBytes + parcel::kHeaderBytes + body.size());
  std::memset(built.data(), 0, parcel::kFreeBytes);
  nuvo::le::store32(built.data() + parcel::kFreeBytes, 1);
  nuvo::le::store32(built.data() + parcel::kFreeBytes + 4, static_cast<uint32_t>(body.size()));
  std::memcpy(built.data() + parcel::kFreeBytes + parcel::kHeaderBytes, body.data(), body.size());
}

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Page faults of the process so far: memory the allocator took fresh from
// the system (or gave back and takes again) costs one per page touched.
uint64_t PageFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<uint64_t>(usage.ru_minflt) + static_cast<uint64_t>(usage.ru_majflt);
}

// The plain library compressor into `room` bytes: the compressed size, 0 when it did not fit.
size_t LibraryCompress(int algorithm, const std::vector<uint8_t>& in, std::vector<uint8_t>& out, size_t room) {
  if (algorithm == nuvo::kCompressLz4) {
    const int rc = LZ4_compress_default(reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                                        static_cast<int>(in.size()), static_cast<int>(room));
    return rc > 0 ? static_cast<size_t>(rc) : 0;
  }
  uLongf produced = room;
  return compress(out.data(), &produced, in.data(), in.size()) == Z_OK ? produced : 0;
}

void SetCompressionLabel(benchmark::State& state, int algorithm, int data) {
  state.SetLabel(std::string(algorithm == nuvo::kCompressLz4 ? "lz4 " : "zlib ") + DataName(data));
}

void BM_ParcelCompress(benchmark::State& state) {
  const int algorithm = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const int data = static_cast<int>(state.range(2));
  const std::vector<uint8_t> body = Body(data, size);
  std::vector<uint8_t> out(size);
  nuvo::buffer built = nuvo::buffer::create();
  const size_t room = 2 * size / 3;
  double parcelSeconds = 0, librarySeconds = 0;
  uint64_t allocations = 0;
  size_t sent = 0;
  for (int i = 0; i < 4; ++i) {  // warm the caches
    FillParcel(built, body);
    parcel::PreparePacket(built, algorithm, {});
  }
  for (auto _ : state) {
    FillParcel(built, body);
    const uint64_t before = bench::Allocations();
    auto start = Clock::now();
    parcel::PreparePacket(built, algorithm, {});
    const double took = Seconds(Clock::now() - start);
    allocations += bench::Allocations() - before;
    parcelSeconds += took;
    sent = built.size() - parcel::kFreeBytes - parcel::kHeaderBytes;
    benchmark::DoNotOptimize(built.data());
    start = Clock::now();
    benchmark::DoNotOptimize(LibraryCompress(algorithm, body, out, room));
    librarySeconds += Seconds(Clock::now() - start);
    state.SetIterationTime(took);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["parcel_MBps"] = n * static_cast<double>(size) / parcelSeconds / 1e6;
  state.counters["library_MBps"] = n * static_cast<double>(size) / librarySeconds / 1e6;
  state.counters["vs_library"] = librarySeconds / parcelSeconds;
  state.counters["allocs_per_parcel"] = static_cast<double>(allocations) / n;
  state.counters["ratio"] = static_cast<double>(size) / static_cast<double>(sent);
  SetCompressionLabel(state, algorithm, data);
}
BENCHMARK(BM_ParcelCompress)
    ->ArgsProduct({{nuvo::kCompressLz4, nuvo::kCompressZlib}, {4096, 65536, 1 << 20}, {kTelemetry, kRecords, kRandom}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_ParcelExpand(benchmark::State& state) {
  const int algorithm = static_cast<int>(state.range(0));
  const size_t size = static_cast<size_t>(state.range(1));
  const int data = static_cast<int>(state.range(2));
  const std::vector<uint8_t> body = Body(data, size);
  nuvo::buffer built = nuvo::buffer::create();
  FillParcel(built, body);
  parcel::PreparePacket(built, algorithm, {});
  const uint32_t type = nuvo::le::load32(built.data() + parcel::kFreeBytes);
  if ((type & parcel::kFlagCompressed) == 0) {
    state.SkipWithError("the body did not compress");
    return;
  }
  const std::vector<uint8_t> compressed(built.data() + parcel::kFreeBytes + parcel::kHeaderBytes,
                                        built.data() + built.size());
  std::vector<uint8_t> out(size);
  // The transport's hint: the largest body seen on the connection.
  const size_t hint = size;
  double parcelSeconds = 0, librarySeconds = 0;
  uint64_t allocations = 0, regrowths = 0;
  bool same = true;
  for (auto _ : state) {
    nuvo::buffer received = nuvo::buffer::fromBytes(compressed.data(), compressed.size());
    const uint64_t before = bench::Allocations();
    auto start = Clock::now();
    nuvo::buffer plain = parcel::DecodeBody(type, received, {}, hint, &regrowths);
    const double took = Seconds(Clock::now() - start);
    allocations += bench::Allocations() - before;
    parcelSeconds += took;
    same = same && plain.size() == size;
    benchmark::DoNotOptimize(plain.data());
    start = Clock::now();
    if (algorithm == nuvo::kCompressLz4) {
      benchmark::DoNotOptimize(LZ4_decompress_safe(reinterpret_cast<const char*>(compressed.data()),
                                                   reinterpret_cast<char*>(out.data()),
                                                   static_cast<int>(compressed.size()), static_cast<int>(out.size())));
    } else {
      uLongf produced = out.size();
      benchmark::DoNotOptimize(uncompress(out.data(), &produced, compressed.data(), compressed.size()));
    }
    librarySeconds += Seconds(Clock::now() - start);
    state.SetIterationTime(took);
  }
  if (!same) state.SkipWithError("a body expanded to the wrong size");
  const double n = static_cast<double>(state.iterations());
  state.counters["parcel_MBps"] = n * static_cast<double>(size) / parcelSeconds / 1e6;
  state.counters["library_MBps"] = n * static_cast<double>(size) / librarySeconds / 1e6;
  state.counters["vs_library"] = librarySeconds / parcelSeconds;
  state.counters["allocs_per_parcel"] = static_cast<double>(allocations) / n;
  state.counters["regrowths"] = static_cast<double>(regrowths);
  SetCompressionLabel(state, algorithm, data);
}
BENCHMARK(BM_ParcelExpand)
    ->ArgsProduct({{nuvo::kCompressLz4, nuvo::kCompressZlib}, {4096, 65536, 1 << 20}, {kTelemetry, kRecords}})
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// BM_Rc4/SIZE: the parcel body cipher (USB::Rc4Crypt) against the
// published byte-at-a-time form on the same body in the same iteration;
// rc4_MBps, bytewise_MBps, vs_bytewise.
void BM_Rc4(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> body = RandomBytes(size);
  const std::string key(24, '\x5A');
  double rc4Seconds = 0, byteSeconds = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    USB::Rc4Crypt(key, body.data(), body.size());
    const double took = Seconds(Clock::now() - start);
    rc4Seconds += took;
    start = Clock::now();
    Testing::ReferenceRc4(key, body.data(), body.size());
    byteSeconds += Seconds(Clock::now() - start);
    benchmark::DoNotOptimize(body.data());
    state.SetIterationTime(took);
  }
  const double n = static_cast<double>(state.iterations()) * static_cast<double>(size) / 1e6;
  state.counters["rc4_MBps"] = n / rc4Seconds;
  state.counters["bytewise_MBps"] = n / byteSeconds;
  state.counters["vs_bytewise"] = byteSeconds / rc4Seconds;
}
BENCHMARK(BM_Rc4)->Arg(4096)->Arg(65536)->Arg(1 << 20)->UseManualTime()->Unit(benchmark::kMicrosecond);

// The connection parameters a user gets by default: "lz4", a symmetric key
// from the master server (24 bytes once decoded), numbered parcels.
USB::testing::ChainOptions DefaultParameters() {
  USB::testing::ChainOptions options;
  options.compression = USB::Transport::kCompressionLz4;
  const std::vector<uint8_t> key = RandomBytes(24);
  options.key.assign(key.begin(), key.end());
  options.keepDevice = true;
  options.host.eventLimit = 0;
  return options;
}

void BM_ChainRoundTrip1MiB(benchmark::State& state) {
  const int data = static_cast<int>(state.range(0));
  USB::testing::UsbChain chain(DefaultParameters());
  usbsim::BulkLoopback::Options loopback;
  loopback.capacity = 4 * kChainBytes;
  const hoststack::HostDevice::Ptr device = chain.Share(usbsim::BulkLoopback::Create(loopback));
  if (!device) {
    state.SkipWithError("the device was not enumerated");
    return;
  }
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t i = 0; i < 8; ++i) chunks.push_back(data == kRandom ? RandomBytes(kChainBytes) : testbed::simhw::Telemetry(i, kChainBytes));
  double outSeconds = 0, inSeconds = 0;
  uint64_t rounds = 0;
  auto once = [&](const std::vector<uint8_t>& chunk, bool timed) {
    auto start = Clock::now();
    if (!device->Write(1, chunk).ok()) return false;
    const auto wrote = Clock::now();
    hoststack::Result back = device->Read(1, static_cast<uint32_t>(kChainBytes));
    const auto read = Clock::now();
    if (!back.ok() || back.data != chunk) return false;
    if (timed) outSeconds += Seconds(wrote - start), inSeconds += Seconds(read - wrote);
    return true;
  };
  for (int i = 0; i < 4; ++i) {
    if (!once(chunks[i % chunks.size()], false)) {
      state.SkipWithError("a warm-up round trip failed");
      return;
    }
  }
  uint64_t received0 = 0, sent0 = 0, received1 = 0, sent1 = 0;
  chain.client->GetStatistics(received0, sent0);
  const uint64_t faults = PageFaults();
  bench::BeginPathCounts();
  for (auto _ : state) {
    for (size_t i = 0; i < kChainRounds; ++i, ++rounds) {
      if (!once(chunks[i % chunks.size()], true)) {
        state.SkipWithError("a round trip failed or the data came back changed");
        return;
      }
    }
  }
  bench::ReportPathCounts(state, rounds);
  state.counters["page_faults"] = static_cast<double>(PageFaults() - faults) / static_cast<double>(rounds);
  chain.client->GetStatistics(received1, sent1);
  // Bytes on the link per byte of payload, parcel headers and acknowledgements included.
  state.counters["wire_out"] = static_cast<double>(sent1 - sent0) / static_cast<double>(rounds * kChainBytes);
  state.counters["wire_in"] = static_cast<double>(received1 - received0) / static_cast<double>(rounds * kChainBytes);
  const double mb = static_cast<double>(rounds) * static_cast<double>(kChainBytes) / 1e6;
  state.counters["out_MBps"] = mb / outSeconds;
  state.counters["in_MBps"] = mb / inSeconds;
  state.counters["each_way_MBps"] = mb / (outSeconds + inSeconds);
  state.counters["out_vs_target"] = mb / outSeconds / kTargetMBps;
  state.counters["in_vs_target"] = mb / inSeconds / kTargetMBps;
  state.counters["each_way_vs_target"] = mb / (outSeconds + inSeconds) / kTargetMBps;
  state.SetLabel(std::string("lz4+rc4+numbered ") + DataName(data));
}
BENCHMARK(BM_ChainRoundTrip1MiB)->Arg(kTelemetry)->Arg(kRandom)->Iterations(1)->Unit(benchmark::kMillisecond);

// The demo's bulk step on the same chain: `inFlight` OUT transfers of 1 MiB
// queued, the IN transfers reading behind them. MB/s each way (both ways
// move at once), and as a ratio to the target.
void BM_ChainStream1MiB(benchmark::State& state) {
  const size_t inFlight = static_cast<size_t>(state.range(0));
  USB::testing::UsbChain chain(DefaultParameters());
  usbsim::BulkLoopback::Options loopback;
  loopback.capacity = 8 * kChainBytes;
  const hoststack::HostDevice::Ptr device = chain.Share(usbsim::BulkLoopback::Create(loopback));
  if (!device) {
    state.SkipWithError("the device was not enumerated");
    return;
  }
  std::vector<std::vector<uint8_t>> chunks;
  for (size_t i = 0; i < 8; ++i) chunks.push_back(testbed::simhw::Telemetry(i, kChainBytes));
  double seconds = 0;
  uint64_t moved = 0;
  const uint64_t faults = PageFaults();
  bench::BeginPathCounts();
  for (auto _ : state) {
    const auto start = Clock::now();
    std::deque<std::pair<const std::vector<uint8_t>*, hoststack::HostTransfer::Ptr>> writes;
    size_t next = 0;
    for (size_t chunk = 0; chunk < kChainRounds; ++chunk) {
      while (next < kChainRounds && next < chunk + inFlight) {
        const std::vector<uint8_t>& data = chunks[next++ % chunks.size()];
        writes.emplace_back(&data, device->SubmitWrite(1, data));
      }
      const std::vector<uint8_t>& data = *writes.front().first;
      hoststack::Result back = device->Read(1, static_cast<uint32_t>(kChainBytes));
      if (!back.ok() || back.data != data || !device->Finish(writes.front().second).ok()) {
        state.SkipWithError("a transfer failed or the data came back changed");
        return;
      }
      writes.pop_front();
      ++moved;
    }
    seconds += Seconds(Clock::now() - start);
  }
  bench::ReportPathCounts(state, moved);
  state.counters["page_faults"] = static_cast<double>(PageFaults() - faults) / static_cast<double>(moved);
  const double mbps = static_cast<double>(moved * kChainBytes) / 1e6 / seconds;
  state.counters["each_way_MBps"] = mbps;
  state.counters["vs_target"] = mbps / kTargetMBps;
  state.SetLabel("lz4+rc4+numbered telemetry");
}
BENCHMARK(BM_ChainStream1MiB)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
