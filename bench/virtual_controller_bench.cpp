// The whole road of a redirected device's transfers, from the using
// computer's operating system to the shared device and back: the simulated
// host stack queues transfer messages on the user-space controller's
// endpoints and rings doorbells; the controller hands them one at a time
// per endpoint to the driver bridge, the client hub and translator, the
// parcel transport over loopback TCP (plain or TLS), the sharing side's
// transport, hub, translator and proxies, to the simulated device.
//
// The device is usbsim::BulkSinkSource: its bulk OUT endpoint is a sink and
// its bulk IN endpoint a source, neither of which copies or keeps the data,
// so the device adds no cost of its own and the figures are the chain's
// (each benchmark's label says so).
//
// Baselines of the same run: a plain blocking TCP ping-pong of 512 bytes,
// and a plain blocking TCP echo stream in writes of each transfer size.
//
// Benchmarks (links plain and TLS; transfers of 512 B, 16 KiB and 64 KiB):
//   BM_TcpPingPong    p50/p99 of one 512-byte round trip
//   BM_TcpStream      MB/s each way of an echo stream (one thread writes,
//                     the peer echoes, another thread reads it back)
//   BM_Bulk           OUT transfers back to back (four queued on the
//                     endpoint's ring) while a reader takes IN transfers
//                     from the device's source the same way: MB/s
//                     delivered each way, as a ratio to the TCP stream of
//                     the same size, and with TLS to the plain link's
//   BM_RoundTrip      one OUT transfer at a time (request with its data over
//                     the link, completion back) and one IN transfer at a
//                     time: p50/p99 of each, each p50 as a ratio to the
//                     ping-pong's, and with TLS as a ratio to the plain
//                     link's of the same size (tls_vs_plain)
//
// BM_Bulk and BM_RoundTrip also print the thread hand-offs and copies of the
// transfer data per transfer (OUT and IN transfers together) and direction:
// handoffs_out / copies_out on the way to the device (requests, OUT data),
// handoffs_in / copies_in on the way back (completions, IN data). A
// doorbell runs on the ringing thread when the controller is idle (no
// hand-off); on the way back the device layer's completion thread takes the
// answer up (as a real device layer's callback thread does) and the
// application's waiting thread is woken.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/PathCounts.h"
#include "common/io/TCPSocket.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"
#include "testbed/usbsim/BulkSinkSource.h"
#include "tests/support/TestPKI.h"
#include "tests/support/UsbChain.h"

namespace {

using namespace nexalis;
using Clock = std::chrono::steady_clock;
using USB::testing::ChainOptions;
using USB::testing::UsbChain;

constexpr size_t kQueued = 4;               // transfers queued on an endpoint's ring
constexpr size_t kPingBytes = 512;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
size_t Rounds(size_t size) { return size >= 65536 ? 3000 : size >= 16384 ? 5000 : 10000; }

std::atomic<double> pingPongP50{0};
std::mutex baselineMutex;
std::map<size_t, double> streamMBps;  // by write size
// Figures of the plain link, by transfer size, for the TLS runs' ratios.
std::map<size_t, double> plainBulkMBps;
std::map<size_t, std::pair<double, double>> plainRoundTripP50;  // (OUT, IN)

// A connected pair of blocking TCP descriptors on 127.0.0.1.
std::pair<int, int> TcpPair() {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  listen(listener, 1);
  getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  const int client = socket(AF_INET, SOCK_STREAM, 0);
  connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  const int server = accept(listener, nullptr, nullptr);
  close(listener);
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {client, server};
}

bool Exact(int fd, void* buffer, size_t n, bool reading) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (n > 0) {
    const ssize_t done = reading ? read(fd, p, n) : write(fd, p, n);
    if (done <= 0) return false;
    p += done;
    n -= static_cast<size_t>(done);
  }
  return true;
}

void BM_TcpPingPong(benchmark::State& state) {
  auto [client, server] = TcpPair();
  std::thread echo([fd = server] {
    std::vector<uint8_t> buffer(kPingBytes);
    while (Exact(fd, buffer.data(), buffer.size(), true) && Exact(fd, buffer.data(), buffer.size(), false)) {
    }
  });
  std::vector<uint8_t> buffer(kPingBytes, 0x5A);
  std::vector<double> us;
  for (auto _ : state) {
    us.clear();
    for (int i = 0; i < 20000; ++i) {
      const auto start = Clock::now();
      Exact(client, buffer.data(), buffer.size(), false);
      Exact(client, buffer.data(), buffer.size(), true);
      us.push_back(Micros(Clock::now() - start));
    }
  }
  shutdown(client, SHUT_RDWR);
  echo.join();
  close(client);
  close(server);
  pingPongP50 = Percentile(us, 0.5);
  state.counters["p50_us"] = Percentile(us, 0.5);
  state.counters["p99_us"] = Percentile(us, 0.99);
}
BENCHMARK(BM_TcpPingPong)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TcpStream(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const size_t bytes = size * Rounds(size) * (size >= 65536 ? 4 : 1);
  auto [client, server] = TcpPair();
  std::thread echo([fd = server, size] {
    std::vector<uint8_t> buffer(size);
    while (Exact(fd, buffer.data(), buffer.size(), true) && Exact(fd, buffer.data(), buffer.size(), false)) {
    }
  });
  double seconds = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::thread reader([fd = client, size, bytes] {
      std::vector<uint8_t> buffer(size);
      for (size_t moved = 0; moved < bytes; moved += size) Exact(fd, buffer.data(), buffer.size(), true);
    });
    std::vector<uint8_t> data(size, 0xA5);
    for (size_t moved = 0; moved < bytes; moved += size) Exact(client, data.data(), size, false);
    reader.join();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
  }
  shutdown(client, SHUT_RDWR);
  echo.join();
  close(client);
  close(server);
  const double mbps = static_cast<double>(bytes) / seconds / 1e6;
  {
    std::lock_guard<std::mutex> lock(baselineMutex);
    streamMBps[size] = mbps;
  }
  state.counters["MB_per_s"] = mbps;
}
BENCHMARK(BM_TcpStream)->Arg(512)->Arg(16384)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond);

// The link: loopback TCP, or TLS with node certificates over it as peer
// connections run.
std::pair<IO::Transport::Ptr, IO::Transport::Ptr> TlsStreams() {
  static std::once_flag once;
  static Testing::TestCA* ca = nullptr;
  std::call_once(once, [] {
    SSL::Initialize();
    ca = new Testing::TestCA();
    SSL::SetRootCA(ca->pem);
  });
  Testing::CertSpec serverSpec, clientSpec;
  serverSpec.commonName = "1";
  serverSpec.serial = 1;
  clientSpec.commonName = "node 2";
  clientSpec.serial = 2;
  const SSL::Context serverContext = SSL::CreateContext(ca->Identity(serverSpec), "", true);
  const SSL::Context clientContext = SSL::CreateContext(ca->Identity(clientSpec), "", true);
  auto [client, server] = TcpPair();
  auto serverSide = std::async(std::launch::async, [fd = server, serverContext] {
    return IO::CreateSSLTransport("bench:server", fd, serverContext, true);
  });
  IO::Transport::Ptr clientTransport = IO::CreateSSLTransport("bench:client", client, clientContext, false);
  return {clientTransport, serverSide.get()};
}

struct Chain {
  explicit Chain(bool tls) {
    ChainOptions options;
    options.host.eventLimit = 0;
    options.host.ringSlots = 64;
    if (tls) options.streams = TlsStreams;
    chain = std::make_unique<UsbChain>(options);
    device = chain->Share(usbsim::BulkSinkSource::Create());
  }
  std::unique_ptr<UsbChain> chain;
  hoststack::HostDevice::Ptr device;
};

// Names the link and the device in the output.
const char* Label(bool tls) { return tls ? "tls, sink/source device" : "plain, sink/source device"; }

// Keeps kQueued transfers on one endpoint's ring until `bytes` moved; false
// on a failure.
bool Stream(const hoststack::HostDevice::Ptr& device, bool in, size_t size, size_t bytes) {
  const std::vector<uint8_t> data(size, 0xA5);
  std::deque<hoststack::HostTransfer::Ptr> queued;
  size_t moved = 0;
  while (moved < bytes) {
    while (queued.size() < kQueued && moved + (queued.size() + 1) * size <= bytes) {
      auto transfer = in ? device->SubmitRead(1, static_cast<uint32_t>(size)) : device->SubmitWrite(1, data);
      if (!transfer) return false;
      queued.push_back(transfer);
    }
    if (queued.empty()) return false;
    hoststack::Result result = device->Finish(queued.front());
    queued.pop_front();
    if (!result.ok()) return false;
    moved += in ? result.length : size;
  }
  return true;
}

void BM_Bulk(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const size_t size = static_cast<size_t>(state.range(1));
  Chain link(tls);
  if (!link.device) {
    state.SkipWithError("the device was not enumerated");
    return;
  }
  const size_t bytes = size * Rounds(size) * (size >= 65536 ? 4 : 1);
  double seconds = 0;
  bench::BeginPathCounts();
  for (auto _ : state) {
    const auto start = Clock::now();
    auto reader = std::async(std::launch::async, [&] { return Stream(link.device, true, size, bytes); });
    const bool written = Stream(link.device, false, size, bytes);
    const bool read = reader.get();
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!written || !read) state.SkipWithError("a transfer failed");
  }
  bench::ReportPathCounts(state, 2 * (bytes / size));
  const double mbps = static_cast<double>(bytes) / seconds / 1e6;
  state.counters["MB_per_s"] = mbps;
  {
    std::lock_guard<std::mutex> lock(baselineMutex);
    if (streamMBps[size] > 0) state.counters["vs_tcp_stream"] = mbps / streamMBps[size];
    if (!tls) plainBulkMBps[size] = mbps;
    if (tls && plainBulkMBps[size] > 0) state.counters["tls_vs_plain"] = mbps / plainBulkMBps[size];
  }
  state.SetLabel(Label(tls));
}
BENCHMARK(BM_Bulk)
    ->ArgsProduct({{0, 1}, {512, 16384, 65536}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

void BM_RoundTrip(benchmark::State& state) {
  const bool tls = state.range(0) != 0;
  const size_t size = static_cast<size_t>(state.range(1));
  Chain link(tls);
  if (!link.device) {
    state.SkipWithError("the device was not enumerated");
    return;
  }
  const std::vector<uint8_t> data(size, 0x3C);
  std::vector<double> out, in;
  bench::BeginPathCounts();
  for (auto _ : state) {
    const size_t rounds = Rounds(size);
    for (size_t i = 0; i < rounds; ++i) {
      auto start = Clock::now();
      if (!link.device->Write(1, data).ok()) {
        state.SkipWithError("OUT failed");
        return;
      }
      out.push_back(Micros(Clock::now() - start));
      start = Clock::now();
      hoststack::Result back = link.device->Read(1, static_cast<uint32_t>(size));
      if (!back.ok() || back.length != size) {
        state.SkipWithError("IN failed");
        return;
      }
      in.push_back(Micros(Clock::now() - start));
    }
  }
  bench::ReportPathCounts(state, out.size() + in.size());
  state.counters["out_p50_us"] = Percentile(out, 0.5);
  state.counters["out_p99_us"] = Percentile(out, 0.99);
  state.counters["in_p50_us"] = Percentile(in, 0.5);
  state.counters["in_p99_us"] = Percentile(in, 0.99);
  if (pingPongP50 > 0) {
    state.counters["out_p50_vs_pingpong"] = Percentile(out, 0.5) / pingPongP50;
    state.counters["in_p50_vs_pingpong"] = Percentile(in, 0.5) / pingPongP50;
  }
  {
    std::lock_guard<std::mutex> lock(baselineMutex);
    const std::pair<double, double> p50{Percentile(out, 0.5), Percentile(in, 0.5)};
    if (!tls) plainRoundTripP50[size] = p50;
    const std::pair<double, double> plain = plainRoundTripP50[size];
    if (tls && plain.first > 0 && plain.second > 0) {
      state.counters["out_tls_vs_plain"] = p50.first / plain.first;
      state.counters["in_tls_vs_plain"] = p50.second / plain.second;
    }
  }
  state.SetLabel(Label(tls));
}
BENCHMARK(BM_RoundTrip)
    ->ArgsProduct({{0, 1}, {512, 16384, 65536}})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace
