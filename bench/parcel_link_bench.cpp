// One redirected USB device over a real link: the host double's bulk
// transfers go through the client translator and hub, the client's USB
// transport, loopback TCP, the server's USB transport and hub, the server
// translator and the proxy adapters to a simulated device that costs nothing
// of its own (an OUT sink and an IN source that neither move nor keep the
// data), and back. Measured beside baselines of the same run: usbredir's
// protocol layer moving the same transfers over loopback TCP
// (support/UsbredirBaseline.h), a plain blocking TCP ping-pong of the same
// size, and the same transfers in one process without transports (the hubs
// of the redirection tests joined directly).
//
// Benchmarks (sizes 512 B, 16 KiB, 64 KiB; modes plain, LZ4, RC4):
//   BM_Pipelined     OUT transfers with 16 in flight, in turns with usbredir
//                    and with one at a time on the same link: MB/s of each,
//                    "x usbredir" and "x 1by1" (the link's pipelined figure
//                    over each), hand-offs and copies per transfer, the
//                    bytes on the wire per transfer of each and "x usbredir
//                    wire" (the ratio of wire bytes moved per second)
//   BM_PipelinedIn   the same with IN transfers (no mode but plain: the
//                    source's data is all zeros)
//   BM_RoundTrip     512 B IN transfers one at a time, in turns with usbredir,
//                    usbredir answering from a device thread, and a TCP
//                    ping-pong: p50/p99 of each, "p50 x usbredir", "p50 x
//                    usbredir+hop", "p50 x tcp", hand-offs and copies per
//                    transfer
//   BM_OneAtATime    OUT then IN, one transfer outstanding at a time (as the
//                    host controller issues them): MB/s of each, p50/p99 of
//                    the OUT transfer
//   BM_TcpPingPong   the blocking TCP ping-pong: p50/p99 of one round trip
//   BM_InProcess     OUT transfers one at a time without transports: p50/p99
//   BM_TransportOnly parcels from one transport to another, no translators:
//                    MB/s and allocations per parcel in the steady state
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true:
// the ratios' medians are the figures.
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <memory>
#include <new>
#include <numeric>
#include <thread>
#include <vector>

#include "bench/support/PathCounts.h"
#include "bench/support/UsbredirBaseline.h"
#include "common/io/TCPSocket.h"
#include "common/io/Transport.h"
#include "daemon/usb/driver/DriverDevices.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/Descriptors.h"
#include "testbed/usbsim/proxy/SharedDevice.h"
#include "tests/support/NuvoLoopback.h"
#include "usb/nuvo/Client.h"
#include "usb/nuvo/HubRegistry.h"
#include "usb/nuvo/MacServer.h"
#include "usb/nuvo/WUNP.h"

// Every allocation of the process is counted, so a phase can be divided by
// the parcels it moved.
static std::atomic<uint64_t> g_allocations{0};
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

using Clock = std::chrono::steady_clock;
using nexalis::USB::NuvoLinkTransport;
using nuvo::testing::Completed;
using nuvo::testing::HostController;

constexpr size_t kWindow = 16;              // pipelined transfers in flight
constexpr int kTurns = 3;                   // the link and its baselines take turns this often
constexpr uint8_t kOut = 0x01;
constexpr uint8_t kIn = 0x81;

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}
size_t Rounds(size_t size) { return size >= 65536 ? 3000 : size >= 16384 ? 6000 : 10000; }

class NullDelegate : public nexalis::USB::Transport::Delegate {
 public:
  void UTLaunched(uint32_t, bool server, int) override {
    if (!server) launched = true;
  }
  void UTUpdated(uint32_t, const Json::Value&) override {}
  void UTClosed(uint32_t, int) override {}
  void UTTerminated(uint32_t, bool, int) override { ++terminated; }
  bool UTReconnect(uint32_t) override { return false; }
  void UTDisconnect(uint32_t) override {}
  std::atomic<bool> launched{false};
  std::atomic<int> terminated{0};
};

class InstantDriver : public nexalis::USB::DriverDevices {
 public:
  bool CreateVirtualDevice(uint32_t, int, Completion c) override {
    if (c) c(0);
    return true;
  }
  bool RemoveVirtualDevice(uint32_t, Completion c) override {
    if (c) c(0);
    return true;
  }
  bool ClaimPhysicalDevice(const std::string&) override { return true; }
  bool ReleasePhysicalDevice(const std::string&) override { return true; }
  bool IsPhysicalDeviceClaimed(const std::string&) override { return true; }
};

// The device of the linked benchmarks: a bulk OUT sink and a bulk IN source
// on the loopback's endpoints that neither move nor keep the data (an IN
// transfer ends full with what its buffer holds), so what is measured is the
// chain's cost, not the simulated device's.
class SinkSource : public usbsim::Device {
 public:
  static std::shared_ptr<SinkSource> Create() {
    return std::shared_ptr<SinkSource>(new SinkSource(usbsim::MakeDescriptorSet(usbsim::Speed::kHigh, Build)));
  }

 protected:
  InReply OnInLocked(const usbsim::EndpointSpec&, std::span<uint8_t> room) override {
    InReply reply;
    reply.bytes = static_cast<uint32_t>(room.size());
    reply.ended = true;
    return reply;
  }
  OutReply OnOutLocked(const usbsim::EndpointSpec&, std::span<const uint8_t> data) override {
    OutReply reply;
    reply.accepted = static_cast<uint32_t>(data.size());
    return reply;
  }

 private:
  explicit SinkSource(usbsim::DescriptorSet set) : Device("bench-sink-source", std::move(set)) {}
  static usbsim::DeviceSpec Build(usbsim::Speed speed) {
    usbsim::BulkLoopback::Options options;
    options.product = "bench sink and source";
    usbsim::DeviceSpec device = usbsim::IdentifiedDeviceSpec(options, speed);
    usbsim::ConfigurationSpec configuration;
    configuration.value = 1;
    configuration.attributes = 0x80;
    configuration.maxPowerMilliAmps = 100;
    usbsim::InterfaceSpec interface;
    usbsim::AlternateSpec alternate;
    alternate.interfaceClass = 0xFF;
    for (uint8_t address : {usbsim::BulkLoopback::kBulkOut, usbsim::BulkLoopback::kBulkIn}) {
      alternate.endpoints.push_back(usbsim::BulkEndpoint(address, speed));
    }
    interface.alternates.push_back(alternate);
    configuration.interfaces.push_back(interface);
    device.configurations.push_back(configuration);
    return device;
  }
};

struct Mode {
  int compression;
  const char* key;
};
constexpr Mode kModes[] = {{0, ""}, {2, ""}, {0, "an RC4 key of the connection...."}};

// The whole chain over loopback TCP.
struct Link {
  explicit Link(const Mode& mode) {
    nexalis::USB::DriverDevices::Install(std::make_shared<InstantDriver>());
    owner = nexalis::Core::WorkLoop::Create("owner");
    owner->Launch(1);
    bus = usbsim::Bus::Create();
    device = SinkSource::Create();
    bus->Plug(1, device);
    record = usbsim::SharedDevice::Create(bus, 1);
    nexalis::IO::TCPSocket::Ptr c, s;
    if (!nexalis::IO::TCPSocket::CreateLoopbackPair(c, s)) return;
    server = NuvoLinkTransport::Create(kId, mode.compression, false, nexalis::IO::Transport::Create(s), serverDelegate,
                                       owner);
    client = NuvoLinkTransport::Create(kId, mode.compression, false, nexalis::IO::Transport::Create(c), clientDelegate,
                                       owner);
    if (*mode.key != 0) {
      server->SetEncryptionKey(mode.key);
      client->SetEncryptionKey(mode.key);
    }
    server->LaunchUSBServer(record, 0, 0);
    client->LaunchUSBClient(0);
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (!clientDelegate.launched && Clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::shared_ptr<Net> hub = nuvo::findHub(kId);
    if (hub == nullptr) return;
    host = std::make_unique<HostController>(*hub, kId);
    const uint8_t getConfiguration[8] = {0x80, 6, 0, 2, 0, 0, 0xFF, 0};
    const uint8_t setConfiguration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    ready = host->control(getConfiguration)->status == 0 && host->control(setConfiguration)->status == 0;
  }
  ~Link() {
    host.reset();
    if (client) client->Terminate();
    if (server) {
      server->Terminate();
      server->Terminate();
    }
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while ((clientDelegate.terminated == 0 || serverDelegate.terminated == 0) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::weak_ptr<NuvoLinkTransport> wc = client, ws = server;
    client.reset();
    server.reset();
    while ((!wc.expired() || !ws.expired()) && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    owner->Terminate(false);
    nexalis::USB::DriverDevices::Install(nullptr);
  }
  static constexpr uint32_t kId = 4242;
  nexalis::Core::WorkLoop::Ptr owner;
  usbsim::Bus::Ptr bus;
  std::shared_ptr<SinkSource> device;
  usbsim::SharedDevice::Ptr record;
  NullDelegate clientDelegate, serverDelegate;
  NuvoLinkTransport::Ptr client, server;
  std::unique_ptr<HostController> host;
  bool ready = false;
};

std::vector<double> TcpPingPong(size_t size, size_t rounds);

// Pipelined bulk transfers through the link, measured in turns with
// usbredir's protocol layer moving the same transfers (same size, same
// window) and with the same link moving them one at a time, so each ratio
// comes from the same moment of a busy machine. The bytes both ends wrote
// per transfer are printed for both: an OUT transfer's answer carries its
// data back on the parcel link (the translators' packets fix that), so
// "x usbredir wire" (the ratio of wire bytes moved per second) shows how
// much of "x usbredir" that bound explains.
void Pipelined(benchmark::State& state, uint8_t endpoint) {
  const bool out = (endpoint & 0x80) == 0;
  const size_t size = static_cast<size_t>(state.range(0));
  const Mode& mode = kModes[state.range(1)];
  Link link(mode);
  if (!link.ready) return state.SkipWithError("link not up");
  bench::UsbredirPair usbredir;
  if (!usbredir.Ready()) return state.SkipWithError("usbredir pair not up");
  const std::vector<uint8_t> data(size, 0x5A);  // compresses: LZ4 shows its gain
  const uint32_t pipe = nuvo::pipeWord(nuvo::kTransferBulk, endpoint, !out);
  const size_t rounds = Rounds(size) * 2 / kTurns;
  uint64_t allocations = 0, transfers = 0, wire = 0, usbredirWire = 0;
  double seconds = 0, usbredirSeconds = 0, oneSeconds = 0;
  size_t oneTransfers = 0;
  bench::BeginPathCounts();
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      const uint64_t usbredirBefore = usbredir.WireBytes();
      const double baseline =
          out ? usbredir.PipelinedOut(size, rounds, kWindow) : usbredir.PipelinedIn(size, rounds, kWindow);
      if (baseline < 0) return state.SkipWithError("usbredir transfer lost");
      usbredirSeconds += baseline;
      usbredirWire += usbredir.WireBytes() - usbredirBefore;
      std::deque<HostController::TransferPtr> flight;
      size_t submitted = 0, done = 0;
      uint64_t received = 0, sent = 0;
      link.client->GetStatistics(received, sent);
      const uint64_t wireBefore = received + sent;
      const uint64_t before = g_allocations.load();
      const Clock::time_point start = Clock::now();
      while (done < rounds) {
        while (flight.size() < kWindow && submitted < rounds) {
          const uint64_t context = link.host->nextContext();
          flight.push_back(link.host->submit(
              out ? nuvo::makeDataMessage(context, Link::kId, pipe, static_cast<uint32_t>(size), data)
                  : nuvo::makeDataMessage(context, Link::kId, pipe, static_cast<uint32_t>(size))));
          ++submitted;
        }
        if (!flight.front()->wait()) return state.SkipWithError("transfer lost");
        if (!out && Completed(flight.front()->message(), false, true)->data.size() != size) {
          return state.SkipWithError("short IN transfer");
        }
        flight.pop_front();
        ++done;
      }
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      allocations += g_allocations.load() - before;
      link.client->GetStatistics(received, sent);
      wire += received + sent - wireBefore;
      transfers += rounds;
    }
  }
  bench::ReportPathCounts(state, transfers);
  // One at a time on the same link (after the counts: those are the pipelined ones').
  for (int turn = 0; turn < kTurns; ++turn) {
    const size_t n = rounds / 4;
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < n; ++i) {
      const Completed one = out ? link.host->bulkOut(endpoint, data) : link.host->bulkIn(endpoint, static_cast<uint32_t>(size));
      if (!one.arrived) return state.SkipWithError("transfer failed");
    }
    oneSeconds += std::chrono::duration<double>(Clock::now() - start).count();
    oneTransfers += n;
  }
  const double mbs = static_cast<double>(size * transfers) / seconds / 1e6;
  const double usbredirMbs = static_cast<double>(size * transfers) / usbredirSeconds / 1e6;
  const double oneMbs = static_cast<double>(size * oneTransfers) / oneSeconds / 1e6;
  const double wirePerTransfer = static_cast<double>(wire) / static_cast<double>(transfers);
  const double usbredirWirePerTransfer = static_cast<double>(usbredirWire) / static_cast<double>(transfers);
  state.counters["MB/s"] = mbs;
  state.counters["usbredir MB/s"] = usbredirMbs;
  state.counters["x usbredir"] = mbs / usbredirMbs;
  state.counters["1by1 MB/s"] = oneMbs;
  state.counters["x 1by1"] = mbs / oneMbs;
  state.counters["allocs/transfer"] = static_cast<double>(allocations) / static_cast<double>(transfers);
  // Both directions, as written by the two ends.
  state.counters["wire B/transfer"] = wirePerTransfer;
  state.counters["usbredir wire B/transfer"] = usbredirWirePerTransfer;
  state.counters["wire x usbredir"] = wirePerTransfer / usbredirWirePerTransfer;
  state.counters["x usbredir wire"] = mbs / usbredirMbs * wirePerTransfer / usbredirWirePerTransfer;
}

void BM_Pipelined(benchmark::State& state) { Pipelined(state, kOut); }
void BM_PipelinedIn(benchmark::State& state) { Pipelined(state, kIn); }

// A 512 B bulk IN round trip through the link, in turns with usbredir's,
// usbredir's answered from a device thread (the hand-off the link's device
// layer makes: its completions come on a thread of their own) and a raw TCP
// ping-pong of the same size.
void BM_RoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Link link(kModes[0]);
  if (!link.ready) return state.SkipWithError("link not up");
  bench::UsbredirPair usbredir;
  bench::UsbredirPair usbredirHop(true);
  if (!usbredir.Ready() || !usbredirHop.Ready()) return state.SkipWithError("usbredir pair not up");
  const size_t rounds = 3000;
  std::vector<double> us, usbredirUs, hopUs, tcpUs;
  uint64_t transfers = 0;
  bench::BeginPathCounts();
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      std::vector<double> baseline = usbredir.RoundTrips(size, rounds);
      std::vector<double> hop = usbredirHop.RoundTrips(size, rounds);
      if (baseline.empty() || hop.empty()) return state.SkipWithError("usbredir transfer lost");
      usbredirUs.insert(usbredirUs.end(), baseline.begin(), baseline.end());
      hopUs.insert(hopUs.end(), hop.begin(), hop.end());
      std::vector<double> ping = TcpPingPong(size, rounds);
      tcpUs.insert(tcpUs.end(), ping.begin(), ping.end());
      for (size_t i = 0; i < rounds; ++i) {
        const Clock::time_point t = Clock::now();
        Completed in = link.host->bulkIn(kIn, static_cast<uint32_t>(size));
        us.push_back(Micros(Clock::now() - t));
        if (!in.arrived || in->data.size() != size) return state.SkipWithError("transfer failed");
      }
      transfers += rounds;
    }
  }
  bench::ReportPathCounts(state, transfers);
  const double p50 = Percentile(us, 0.5), usbredirP50 = Percentile(usbredirUs, 0.5);
  state.counters["p50 us"] = p50;
  state.counters["p99 us"] = Percentile(us, 0.99);
  state.counters["usbredir p50 us"] = usbredirP50;
  state.counters["usbredir p99 us"] = Percentile(usbredirUs, 0.99);
  state.counters["usbredir+hop p50 us"] = Percentile(hopUs, 0.5);
  state.counters["tcp p50 us"] = Percentile(tcpUs, 0.5);
  state.counters["p50 x usbredir"] = p50 / usbredirP50;
  state.counters["p50 x usbredir+hop"] = p50 / Percentile(hopUs, 0.5);
  state.counters["p50 x tcp"] = p50 / Percentile(tcpUs, 0.5);
}

void BM_OneAtATime(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Mode& mode = kModes[state.range(1)];
  Link link(mode);
  if (!link.ready) return state.SkipWithError("link not up");
  const std::vector<uint8_t> data(size, 0x5A);
  const size_t rounds = Rounds(size) / 2;
  std::vector<double> outUs, inUs;
  for (auto _ : state) {
    for (size_t i = 0; i < rounds; ++i) {
      Clock::time_point t = Clock::now();
      Completed out = link.host->bulkOut(kOut, data);
      outUs.push_back(Micros(Clock::now() - t));
      t = Clock::now();
      Completed in = link.host->bulkIn(kIn, static_cast<uint32_t>(size));
      inUs.push_back(Micros(Clock::now() - t));
      if (!out.arrived || !in.arrived || in->data.size() != size) return state.SkipWithError("transfer failed");
    }
  }
  const double outTotal = std::accumulate(outUs.begin(), outUs.end(), 0.0);
  const double inTotal = std::accumulate(inUs.begin(), inUs.end(), 0.0);
  state.counters["OUT MB/s"] = static_cast<double>(size * outUs.size()) / outTotal;
  state.counters["IN MB/s"] = static_cast<double>(size * inUs.size()) / inTotal;
  state.counters["OUT p50 us"] = Percentile(outUs, 0.5);
  state.counters["OUT p99 us"] = Percentile(outUs, 0.99);
  state.counters["IN p50 us"] = Percentile(inUs, 0.5);
}

// A blocking TCP ping-pong of `size` bytes: microseconds of each round trip.
std::vector<double> TcpPingPong(size_t size, size_t rounds) {
  nexalis::IO::TCPSocket::Ptr a, b;
  if (!nexalis::IO::TCPSocket::CreateLoopbackPair(a, b)) return {};
  std::thread echo([&] {
    std::vector<uint8_t> buffer(size);
    for (size_t i = 0; i < rounds; ++i) {
      int error = 0;
      if (nexalis::IO::ReadExact(b, buffer.data(), size, &error) != size) return;
      for (size_t done = 0; done < size;) {
        const int n = b->Write(buffer.data() + done, size - done, &error);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
      }
    }
  });
  std::vector<uint8_t> buffer(size, 1);
  std::vector<double> us;
  for (size_t i = 0; i < rounds; ++i) {
    const Clock::time_point t = Clock::now();
    int error = 0;
    for (size_t done = 0; done < size;) {
      const int n = a->Write(buffer.data() + done, size - done, &error);
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    if (nexalis::IO::ReadExact(a, buffer.data(), size, &error) != size) break;
    us.push_back(Micros(Clock::now() - t));
  }
  a->Close();
  echo.join();
  return us;
}

void BM_TcpPingPong(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<double> us;
  for (auto _ : state) us = TcpPingPong(size, Rounds(size));
  if (us.empty()) return state.SkipWithError("no pair");
  state.counters["p50 us"] = Percentile(us, 0.5);
  state.counters["p99 us"] = Percentile(us, 0.99);
  state.counters["MB/s"] = static_cast<double>(size * us.size()) / std::accumulate(us.begin(), us.end(), 0.0);
}

// The previous issue's in-process chain (hubs joined without transports).
void BM_InProcess(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  using nuvo::testing::LoopbackHub;
  auto bus = usbsim::Bus::Create();
  bus->Plug(1, SinkSource::Create());
  auto record = usbsim::SharedDevice::Create(bus, 1);
  LoopbackHub::Options hubOptions;
  hubOptions.deviceId = 77;
  LoopbackHub server(LoopbackHub::Role::kServer, hubOptions), client(LoopbackHub::Role::kClient, hubOptions);
  server.connect(&client);
  client.connect(&server);
  server.setDevice(record);
  server.startup(nuvo::MacServer::make(&server, nuvo::MacServer::Options{0}));
  nuvo::Client::Options clientOptions;
  clientOptions.optimizeUsbTraffic = 0;
  clientOptions.userSpaceController = true;
  client.startup(nuvo::MacClient::make(&client, clientOptions), client.speedRecorder());
  client.waitForSpeeds(1);
  HostController host(client, 77);
  const uint8_t getConfiguration[8] = {0x80, 6, 0, 2, 0, 0, 0xFF, 0};
  const uint8_t setConfiguration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
  if (host.control(getConfiguration)->status != 0 || host.control(setConfiguration)->status != 0) {
    return state.SkipWithError("not configured");
  }
  const std::vector<uint8_t> data(size, 0x5A);
  const size_t rounds = Rounds(size) / 2;
  std::vector<double> us;
  for (auto _ : state) {
    for (size_t i = 0; i < rounds; ++i) {
      const Clock::time_point t = Clock::now();
      Completed out = host.bulkOut(kOut, data);
      us.push_back(Micros(Clock::now() - t));
      if (!out.arrived) return state.SkipWithError("transfer failed");
      Completed in = host.bulkIn(kIn, static_cast<uint32_t>(size));
    }
  }
  client.shutdown();
  server.shutdown();
  state.counters["OUT p50 us"] = Percentile(us, 0.5);
  state.counters["OUT p99 us"] = Percentile(us, 0.99);
  state.counters["OUT MB/s"] = static_cast<double>(size * us.size()) / std::accumulate(us.begin(), us.end(), 0.0);
}

// Parcels from one transport to another: what the transports alone cost.
void BM_TransportOnly(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  const Mode& mode = kModes[state.range(1)];
  const bool numbered = state.range(2) != 0;
  auto owner = nexalis::Core::WorkLoop::Create("owner");
  owner->Launch(1);
  nexalis::IO::TCPSocket::Ptr c, s;
  if (!nexalis::IO::TCPSocket::CreateLoopbackPair(c, s)) return state.SkipWithError("no pair");
  NullDelegate da, db;
  auto sender = NuvoLinkTransport::Create(1, mode.compression, numbered, nullptr, da, owner);
  auto receiver = NuvoLinkTransport::Create(1, mode.compression, numbered, nullptr, db, owner);
  receiver->SetIoTransport(nexalis::IO::Transport::Create(s), mode.key);
  sender->SetIoTransport(nexalis::IO::Transport::Create(c), mode.key);
  nuvo::WUNP_in::Ptr packet = nuvo::WUNP_in::make();
  packet->data = nuvo::buffer::create(size);
  for (size_t i = 0; i < size; ++i) packet->data[i] = static_cast<uint8_t>(i / 64);
  const size_t rounds = Rounds(size) * 4;
  uint64_t allocations = 0;
  double seconds = 0;
  for (auto _ : state) {
    // Warm the pools first, then count.
    for (size_t i = 0; i < 2000; ++i) {
      size_t unused = 0;
      sender->SendPacket(nuvo::serializeWunp(*packet, 0, nuvo::kDirectionServer, unused));
    }
    uint64_t received = 0, sent = 0;
    const uint64_t before = g_allocations.load();
    const Clock::time_point start = Clock::now();
    for (size_t i = 0; i < rounds; ++i) {
      size_t unused = 0;
      sender->SendPacket(nuvo::serializeWunp(*packet, 0, nuvo::kDirectionServer, unused));
    }
    // Until the receiver has read everything.
    uint64_t target = 0;
    sender->GetStatistics(received, target);
    for (;;) {
      receiver->GetStatistics(received, sent);
      if (received >= target) break;
      std::this_thread::yield();
    }
    seconds = std::chrono::duration<double>(Clock::now() - start).count();
    allocations = g_allocations.load() - before;
  }
  state.counters["MB/s"] = static_cast<double>(size * rounds) / seconds / 1e6;
  state.counters["allocs/parcel"] = static_cast<double>(allocations) / static_cast<double>(rounds);
  sender->Terminate();
  receiver->Terminate();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  owner->Terminate(false);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int64_t size : {512, 16384, 65536}) {
    for (int64_t mode : {0, 1, 2}) b->Args({size, mode});
  }
  b->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

BENCHMARK(BM_TcpPingPong)->Arg(512)->Arg(16384)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_InProcess)->Arg(512)->Arg(16384)->Arg(65536)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Pipelined)->Apply(Sizes);
BENCHMARK(BM_PipelinedIn)
    ->Args({512, 0})
    ->Args({16384, 0})
    ->Args({65536, 0})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_RoundTrip)->Arg(512)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneAtATime)->Apply(Sizes);
BENCHMARK(BM_TransportOnly)
    ->Args({65536, 0, 0})
    ->Args({65536, 0, 1})
    ->Args({512, 0, 1})
    ->Args({65536, 1, 1})
    ->Args({65536, 2, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
