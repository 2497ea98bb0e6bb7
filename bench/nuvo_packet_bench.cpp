// Request packets and parcel body compression of the USB redirection library.
//
// SerializeParse/N: one request packet with N data bytes serialized into its
// parcel and read back by the receive rules, per iteration; the counter
// allocs_per_packet counts global operator new calls in the timed loop (the
// buffer cache and the packet pools should make it 0 once warm).
// Compress/Expand: zlib and LZ4 on a 64 KiB bulk payload shaped like a
// mass-storage read (directory records, text, tables and zero padding).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <string>

#include "bench/support/StorageRecords.h"
#include "usb/nuvo/Compression.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"

namespace {
std::atomic<uint64_t> g_allocations{0};
}  // namespace

// Kept out of line so the compiler does not pair the inlined malloc and free
// of these replacements with the new-expressions that call them.
__attribute__((noinline)) void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size != 0 ? size : 1)) return p;
  throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t size) { return operator new(size); }
__attribute__((noinline)) void operator delete(void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept { std::free(p); }
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept { std::free(p); }

namespace {

nuvo::WUNP_in::Ptr bulkRequest(size_t dataBytes) {
  nuvo::WUNP_in::Ptr p = nuvo::WUNP_in::make();
  p->is64 = true;
  p->Irp = 4711;
  p->MajorFunction = nuvo::kIrpMjInternalDeviceControl;
  p->setIoControlCode(0x220003);
  p->data = nuvo::buffer::create(dataBytes);
  for (size_t i = 0; i < dataBytes; ++i) p->data[i] = static_cast<uint8_t>(i * 31);
  if (dataBytes >= 128) nuvo::le::store16(p->data.data(), 128);
  return p;
}

void SerializeParse(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  nuvo::WUNP_in::Ptr request = bulkRequest(n);
  auto once = [&] {
    size_t out = 0;
    nuvo::buffer parcel = nuvo::serializeWunp(*request, nuvo::kCompressNone, nuvo::kDirectionClient, out);
    nuvo::WUNP_in::Ptr received =
        nuvo::receiveWunp(parcel.data() + nuvo::kParcelPrefixBytes, parcel.size() - nuvo::kParcelPrefixBytes);
    benchmark::DoNotOptimize(received->data.data());
  };
  for (int i = 0; i < 64; ++i) once();  // warm the cache and the pools
  const uint64_t before = g_allocations.load();
  for (auto _ : state) once();
  const uint64_t allocations = g_allocations.load() - before;
  state.counters["allocs_per_packet"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(n + nuvo::kWunpParcelHeaderBytes));
}
BENCHMARK(SerializeParse)->Arg(0)->Arg(64)->Arg(512)->Arg(4096)->Arg(65536);

// 64 KiB as a mass-storage read might carry.
const std::vector<uint8_t>& bulkPayload() {
  static const std::vector<uint8_t> payload = bench::StorageRecords(65536);
  return payload;
}

void Compress(benchmark::State& state) {
  const int algorithm = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& payload = bulkPayload();
  const uint32_t type = 0;
  size_t compressed = 0;
  for (auto _ : state) {
    nuvo::buffer parcel = nuvo::compress(algorithm, &type, payload.data(), payload.size());
    compressed = parcel.size();
    benchmark::DoNotOptimize(parcel.data());
  }
  state.SetLabel(algorithm == nuvo::kCompressZlib ? "zlib" : "lz4");
  state.counters["ratio"] = static_cast<double>(payload.size()) / static_cast<double>(compressed);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(Compress)->Arg(nuvo::kCompressZlib)->Arg(nuvo::kCompressLz4);

void Expand(benchmark::State& state) {
  const int algorithm = static_cast<int>(state.range(0));
  const std::vector<uint8_t>& payload = bulkPayload();
  const uint32_t type = 0;
  nuvo::buffer parcel = nuvo::compress(algorithm, &type, payload.data(), payload.size());
  if (!parcel) {
    state.SkipWithError("payload did not compress");
    return;
  }
  nuvo::buffer body = nuvo::buffer::fromBytes(parcel.data() + nuvo::kParcelPrefixBytes,
                                              parcel.size() - nuvo::kParcelPrefixBytes);
  uint64_t resizes = 0;
  for (auto _ : state) {
    // The transport passes the largest body seen as the hint.
    nuvo::buffer plain = nuvo::uncompress(algorithm, body, payload.size(), &resizes);
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetLabel(algorithm == nuvo::kCompressZlib ? "zlib" : "lz4");
  state.counters["resizes"] = static_cast<double>(resizes);
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payload.size()));
}
BENCHMARK(Expand)->Arg(nuvo::kCompressZlib)->Arg(nuvo::kCompressLz4);

}  // namespace
