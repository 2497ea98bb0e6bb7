// Device connections over each link path, brokered by the test master
// server between two computers in this process (the session doubles of
// tests/support/PeerNode.h over the real peer connectors, connection
// tables, parcel transports and hubs), with a simulated bulk sink and source
// behind the sharing side, one per path (testbed/usbsim/BulkSinkSource.h:
// it neither copies nor keeps data, so the figures are the path's own):
//   - time from the master server's first command to the link reported up;
//   - bulk through the device (64 KiB OUT then 64 KiB IN, one at a time, as
//     a host controller issues them), MB/s of device data both ways;
//   - 512-byte OUT+IN round trips, p50 and p99;
// Baselines measured in the same run:
//   - the whole chain (tests/support/UsbChain.h: host stack, user-space
//     controller, driver bridge, hubs, translators, parcel transports, the
//     same device) over one loopback TCP link, with the encryption of the
//     path it is compared with: TLS with node certificates of the same
//     authority for the direct and relay paths, RC4 parcel bodies over
//     plain TCP for the UDP and RDP paths. Each path benchmark runs its
//     rounds alternating with the same rounds through such a chain, so both
//     see the same load, and prints vs_chain: its p50 (round trips) or its
//     time (64 KiB pairs) over the chain's. BM_Chain* give the chain's own
//     figures;
//   - a plain blocking TCP ping-pong of 512 bytes on loopback;
//   - each path's bare link (BM_LinkRoundTrip: the relay, UDT, an RDP IRP
//     channel) carrying 512 bytes or 64 KiB each way, beside a direct
//     loopback TCP pair in the same run: what the link costs before any
//     parcel, cipher or device work.
// Connection parameters: no compression on every path; the direct and relay
// paths get no parcel key (TLS is their encryption), the UDP and RDP paths
// a 16-byte key. Nothing leaves 127.0.0.1. The path benchmarks also print
// the hand-offs and copies of the transfer data per transfer and direction
// (bench/support/PathCounts.h; a round trip is two transfers).
//
// Each path has a device of its own. The device is a single-connection one,
// so its sharing side serves one connection at a time (the session refuses a
// second claim); a second connection to the same device would select its
// configuration again and leave the first connection's pipe handles stale.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "bench/support/PathCounts.h"
#include "common/core/Logging.h"
#include "common/io/TCPSocket.h"
#include "common/natt/Tools.h"
#include "common/rdp/RdpIRPSocket.h"
#include "common/ssl/SSL.h"
#include "common/udt/UDTTransport.h"
#include "daemon/usb/driver/DriverDevices.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Broker.h"
#include "testbed/master/Directory.h"
#include "testbed/master/MasterServer.h"
#include "testbed/probe/ProbeServer.h"
#include "testbed/rdp/RdpChannelEnd.h"
#include "testbed/relay/RelayServer.h"
#include "testbed/usbsim/BulkSinkSource.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/SharedDevice.h"
#include "tests/support/NuvoLoopback.h"
#include "tests/support/PeerNode.h"
#include "tests/support/UsbChain.h"

namespace {

using namespace nexalis;
using nuvo::testing::Completed;
using nuvo::testing::HostController;

const char* const kPaths[] = {"direct1", "redirector", "udp", "rdp"};
constexpr size_t kPathCount = sizeof(kPaths) / sizeof(kPaths[0]);
constexpr size_t kBulkBytes = 64 * 1024;
constexpr size_t kPingBytes = 512;
constexpr size_t kTransfersPerRound = 2;  // an OUT and an IN
// Rounds of one run: fixed, so that each repetition runs once.
constexpr int kBulkRounds = 500;
constexpr int kPingRounds = 2000;
// The parcel key of the paths without TLS (and of their chain baseline).
const char kKey[] = "0123456789abcdef";

// The encryption of a path, and of the chain it is compared with.
enum Encryption : int { kTls = 0, kRc4 = 1 };
const char* const kEncryptionNames[] = {"tls", "rc4"};
Encryption EncryptionOf(size_t path) { return path < 2 ? kTls : kRc4; }

// The driver bridge: virtual devices exist at once.
class InstantDriver : public USB::DriverDevices {
 public:
  bool CreateVirtualDevice(uint32_t, int, Completion completion) override {
    if (completion) completion(0);
    return true;
  }
  bool RemoveVirtualDevice(uint32_t, Completion completion) override {
    if (completion) completion(0);
    return true;
  }
  bool ClaimPhysicalDevice(const std::string&) override { return true; }
  bool ReleasePhysicalDevice(const std::string&) override { return true; }
  bool IsPhysicalDeviceClaimed(const std::string&) override { return true; }
};

struct World {
  World() {
    SSL::Initialize();
    authority = std::make_unique<testbed::Authority>();
    SSL::SetRootCA(authority->Pem());
    USB::DriverDevices::Install(std::make_shared<InstantDriver>());
    master = std::make_unique<testbed::MasterServer>(*authority, directory);
    master->Start();
    probe = Testbed::ProbeServer::Start({});
    relay = testbed::RelayServer::Start({});
    testbed::Broker::Options options;
    options.relay = relay.get();
    broker = std::make_unique<testbed::Broker>(*master, options);
    const std::string uid = directory.AddAccount("bench@example.test");
    client = Node(directory.AddNode(uid, "client"));
    server = Node(directory.AddNode(uid, "server"));
    broker->SetEndpoints(client->GetNodeId(), {client->Endpoint()});
    broker->SetEndpoints(server->GetNodeId(), {server->Endpoint()});
    rdp.Open();
    server->SetRdp(client->GetNodeId(), "7", rdp.first);
    client->SetRdp(server->GetNodeId(), "9", rdp.second);
    broker->SetRdpNumber(server->GetNodeId(), client->GetNodeId(), "7");
    broker->SetRdpNumber(client->GetNodeId(), server->GetNodeId(), "9");
    bus = usbsim::Bus::Create();
    for (size_t path = 0; path < kPathCount; ++path) {
      usbsim::BulkSinkSource::Options options;
      // Serials other than the chain's device's (the sink's default).
      options.serial = "PATH-00000" + std::to_string(path + 1);
      const uint8_t port = static_cast<uint8_t>(path + 1);
      bus->Plug(port, usbsim::BulkSinkSource::Create(options));
      records[path] = usbsim::SharedDevice::Create(bus, port);
      server->AddDevice(records[path]->GetDevId(), records[path]);
    }
  }

  std::unique_ptr<Testing::PeerNode> Node(const std::string& nid) {
    auto node =
        std::make_unique<Testing::PeerNode>(Testing::PeerNode::LoopbackSetup(*master, *probe, nid, "bench@example.test", 100));
    node->Start();
    return node;
  }

  testbed::Broker::ConnectRequest Request(size_t path, bool start) {
    testbed::Broker::ConnectRequest request;
    request.client = client->GetNodeId();
    request.server = server->GetNodeId();
    request.devid = records[path]->GetDevId();
    request.paths = {kPaths[path]};
    request.keepdev = true;
    request.startDevices = start;
    request.zip = "none";
    if (EncryptionOf(path) == kTls) request.key = "";
    return request;
  }

  // One started device connection per path, to the path's own device, kept
  // for the data benchmarks.
  HostController* Device(size_t path) {
    std::lock_guard<std::mutex> lock(mutex);
    auto found = hosts.find(path);
    if (found != hosts.end()) return found->second.get();
    const testbed::Broker::Result result = broker->Connect(Request(path, true));
    if (result.word != "OK") return nullptr;
    const uint32_t id = static_cast<uint32_t>(std::stoul(result.id));
    std::shared_ptr<::Net> hub = nuvo::findHub(id);
    if (hub == nullptr) return nullptr;
    auto host = std::make_unique<HostController>(*hub, id);
    // Enumerate and configure.
    const uint8_t getDevice[8] = {0x80, 6, 0, 1, 0, 0, 18, 0};
    host->control(getDevice);
    const uint8_t getAll[8] = {0x80, 6, 0, 2, 0, 0, 0xFF, 0};
    host->control(getAll);
    const uint8_t setConfiguration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    host->control(setConfiguration);
    return (hosts[path] = std::move(host)).get();
  }

  std::unique_ptr<testbed::Authority> authority;
  testbed::Directory directory;
  std::unique_ptr<testbed::MasterServer> master;
  std::unique_ptr<Testbed::ProbeServer> probe;
  std::unique_ptr<testbed::RelayServer> relay;
  std::unique_ptr<testbed::Broker> broker;
  testbed::RdpSession rdp;
  std::unique_ptr<Testing::PeerNode> client;
  std::unique_ptr<Testing::PeerNode> server;
  usbsim::Bus::Ptr bus;
  usbsim::SharedDevice::Ptr records[kPathCount];
  std::mutex mutex;
  std::map<size_t, std::unique_ptr<HostController>> hosts;
};

World& TheWorld() {
  // Lives to the end of the process: its threads end with it.
  static World* world = new World();
  return *world;
}

bool RoundTrip(HostController& host, const std::vector<uint8_t>& data) {
  Completed out = host.bulkOut(usbsim::BulkSinkSource::kBulkOut, data);
  if (!out.arrived || out->status != 0) return false;
  Completed in = host.bulkIn(usbsim::BulkSinkSource::kBulkIn, static_cast<uint32_t>(data.size()));
  return in.arrived && in->status == 0 && in->data.size() == data.size();
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

void Percentiles(benchmark::State& state, const std::vector<double>& micros) {
  if (micros.empty()) return;
  state.counters["p50_us"] = Percentile(micros, 0.5);
  state.counters["p99_us"] = Percentile(micros, 0.99);
}

// ---- The whole chain, the baseline -------------------------------------------------

// A connected pair of blocking TCP descriptors on 127.0.0.1 with Nagle's
// algorithm off; -1 for both on failure.
std::pair<int, int> TcpPair() {
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int client = -1;
  int server = -1;
  if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) {
      server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  if (listener >= 0) close(listener);
  if (server < 0) {
    if (client >= 0) close(client);
    return {-1, -1};
  }
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  return {client, server};
}

// The chain's link: loopback TCP with TLS between two node identities of the
// master server's authority, as a direct path runs it, or plain.
std::pair<IO::Transport::Ptr, IO::Transport::Ptr> TlsStreams() {
  World& world = TheWorld();
  static const SSL::Context serverContext =
      SSL::CreateContext(world.master->IssueNodeIdentity("900001", "HW-900001").identity, "", true);
  static const SSL::Context clientContext =
      SSL::CreateContext(world.master->IssueNodeIdentity("900002", "HW-900002").identity, "", true);
  auto [clientFd, serverFd] = TcpPair();
  if (clientFd < 0 || serverFd < 0) return {};
  auto serverSide = std::async(std::launch::async, [serverFd] {
    return IO::CreateSSLTransport("chain:server", serverFd, serverContext, true);
  });
  IO::Transport::Ptr clientSide = IO::CreateSSLTransport("chain:client", clientFd, clientContext, false);
  return {clientSide, serverSide.get()};
}

// One whole chain with the sink and source enumerated on the using side.
// The driver bridge of the chain is process-wide: the computers' double is
// put back when the chain ends.
struct Chain {
  // The computers (and their double of the bridge) come first.
  explicit Chain(Encryption encryption) : saved((TheWorld(), USB::DriverDevices::Get())) {
    USB::testing::ChainOptions options;
    options.connectionId = kChainConnectionId;
    options.host.eventLimit = 0;
    if (encryption == kTls) {
      options.streams = TlsStreams;
    } else {
      options.key = kKey;
    }
    chain = std::make_unique<USB::testing::UsbChain>(options);
    device = chain->Share(usbsim::BulkSinkSource::Create());
  }
  ~Chain() {
    device.reset();
    chain.reset();
    USB::DriverDevices::Install(saved);
  }
  bool RoundTrip(const std::vector<uint8_t>& data) {
    if (!device->Write(usbsim::BulkSinkSource::kBulkOut, data).ok()) return false;
    const hoststack::Result back = device->Read(usbsim::BulkSinkSource::kBulkIn & 0x0F, static_cast<uint32_t>(data.size()));
    return back.ok() && back.length == data.size();
  }

  static constexpr uint32_t kChainConnectionId = 900001;
  USB::DriverDevices::Ptr saved;
  std::unique_ptr<USB::testing::UsbChain> chain;
  hoststack::HostDevice::Ptr device;
};

// 64 KiB OUT then 64 KiB IN through the whole chain, one at a time.
void BM_ChainBulk64K(benchmark::State& state) {
  const auto encryption = static_cast<Encryption>(state.range(0));
  state.SetLabel(std::string("chain ") + kEncryptionNames[encryption]);
  Chain chain(encryption);
  if (!chain.device) {
    state.SkipWithError("the device was not enumerated");
    return;
  }
  const std::vector<uint8_t> data(kBulkBytes, 0x5A);
  bench::BeginPathCounts();
  for (auto _ : state) {
    if (!chain.RoundTrip(data)) {
      state.SkipWithError("transfer failed");
      return;
    }
  }
  bench::ReportPathCounts(state, state.iterations() * kTransfersPerRound);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTransfersPerRound * kBulkBytes));
}
BENCHMARK(BM_ChainBulk64K)->DenseRange(0, 1)->Iterations(kBulkRounds)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 512-byte OUT+IN round trips through the whole chain.
void BM_ChainRoundTrip512(benchmark::State& state) {
  const auto encryption = static_cast<Encryption>(state.range(0));
  state.SetLabel(std::string("chain ") + kEncryptionNames[encryption]);
  Chain chain(encryption);
  if (!chain.device) {
    state.SkipWithError("the device was not enumerated");
    return;
  }
  const std::vector<uint8_t> data(kPingBytes, 0xA5);
  std::vector<double> micros;
  bench::BeginPathCounts();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!chain.RoundTrip(data)) {
      state.SkipWithError("transfer failed");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  bench::ReportPathCounts(state, state.iterations() * kTransfersPerRound);
  Percentiles(state, micros);
}
BENCHMARK(BM_ChainRoundTrip512)
    ->DenseRange(0, 1)
    ->Iterations(kPingRounds)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// ---- The paths -------------------------------------------------------------------------

// From the first command to the link reported up (no device start).
void BM_LinkUp(benchmark::State& state) {
  World& world = TheWorld();
  const size_t path = static_cast<size_t>(state.range(0));
  state.SetLabel(kPaths[path]);
  std::vector<double> millis;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const testbed::Broker::Result result = world.broker->Connect(world.Request(path, false));
    const auto end = std::chrono::steady_clock::now();
    if (result.word != "OK") {
      state.SkipWithError(("no link: " + result.word).c_str());
      break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    state.PauseTiming();
    world.broker->Stop(result.id);
    state.ResumeTiming();
  }
  if (!millis.empty()) state.counters["p50_ms"] = Percentile(millis, 0.5);
}
BENCHMARK(BM_LinkUp)->DenseRange(0, 3)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// The counters of hand-offs and copies, read at once.
struct CountSnapshot {
  uint64_t values[PathCounters::kDirections][2] = {};
  static CountSnapshot Now() {
    CountSnapshot snapshot;
    for (int d = 0; d < PathCounters::kDirections; ++d) {
      const auto direction = static_cast<PathCounters::Direction>(d);
      snapshot.values[d][0] = PathCounters::Read(direction, PathCounters::Counter::kHandOff);
      snapshot.values[d][1] = PathCounters::Read(direction, PathCounters::Counter::kCopy);
    }
    return snapshot;
  }
  void AddDifference(const CountSnapshot& before, const CountSnapshot& after) {
    for (int d = 0; d < PathCounters::kDirections; ++d) {
      for (int c = 0; c < 2; ++c) values[d][c] += after.values[d][c] - before.values[d][c];
    }
  }
};

// The path's counts per transfer: the process's since `start`, less the
// interleaved chain's.
void ReportPathOnly(benchmark::State& state, const CountSnapshot& start, const CountSnapshot& chain,
                    uint64_t transfers) {
  if (transfers == 0) return;
  const CountSnapshot end = CountSnapshot::Now();
  const double n = static_cast<double>(transfers);
  const char* const names[PathCounters::kDirections][2] = {{"handoffs_out", "copies_out"},
                                                           {"handoffs_in", "copies_in"}};
  for (int d = 0; d < PathCounters::kDirections; ++d) {
    for (int c = 0; c < 2; ++c) {
      const uint64_t total = end.values[d][c] - start.values[d][c];
      const uint64_t own = total >= chain.values[d][c] ? total - chain.values[d][c] : 0;
      state.counters[names[d][c]] = static_cast<double>(own) / n;
    }
  }
}

// The path's device connection and a chain with the path's encryption, both
// up; false (the benchmark skipped) when either is not.
bool PathAndChain(benchmark::State& state, size_t path, HostController*& host, std::unique_ptr<Chain>& chain) {
  host = TheWorld().Device(path);
  if (host == nullptr) {
    state.SkipWithError("no device connection");
    return false;
  }
  chain = std::make_unique<Chain>(EncryptionOf(path));
  if (!chain->device) {
    state.SkipWithError("the chain's device was not enumerated");
    return false;
  }
  return true;
}

// 64 KiB OUT then 64 KiB IN through the device, one transfer at a time,
// each pair right after one through the whole chain with the same
// encryption (vs_chain: the path's time over the chain's, in the same
// stretch of time).
void BM_Bulk64K(benchmark::State& state) {
  const size_t path = static_cast<size_t>(state.range(0));
  state.SetLabel(std::string(kPaths[path]) + " " + kEncryptionNames[EncryptionOf(path)]);
  HostController* host = nullptr;
  std::unique_ptr<Chain> chain;
  if (!PathAndChain(state, path, host, chain)) return;
  const std::vector<uint8_t> data(kBulkBytes, 0x5A);
  double pathMicros = 0;
  double chainMicros = 0;
  CountSnapshot chainCounts;
  const CountSnapshot start = CountSnapshot::Now();
  for (auto _ : state) {
    const CountSnapshot beforeChain = CountSnapshot::Now();
    auto begin = std::chrono::steady_clock::now();
    if (!chain->RoundTrip(data)) {
      state.SkipWithError("chain transfer failed");
      return;
    }
    auto end = std::chrono::steady_clock::now();
    chainCounts.AddDifference(beforeChain, CountSnapshot::Now());
    chainMicros += std::chrono::duration<double, std::micro>(end - begin).count();
    begin = std::chrono::steady_clock::now();
    if (!RoundTrip(*host, data)) {
      state.SkipWithError("transfer failed");
      return;
    }
    end = std::chrono::steady_clock::now();
    pathMicros += std::chrono::duration<double, std::micro>(end - begin).count();
  }
  ReportPathOnly(state, start, chainCounts, state.iterations() * kTransfersPerRound);
  if (pathMicros > 0 && chainMicros > 0) {
    const double bytes = static_cast<double>(state.iterations() * kTransfersPerRound * kBulkBytes);
    state.counters["MB_per_s"] = bytes / pathMicros;
    state.counters["chain_MB_per_s"] = bytes / chainMicros;
    state.counters["vs_chain"] = pathMicros / chainMicros;
  }
}
BENCHMARK(BM_Bulk64K)->DenseRange(0, 3)->Iterations(kBulkRounds)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 512-byte OUT+IN round trips through the device, each right after one
// through the whole chain with the same encryption (vs_chain: the p50s'
// ratio).
void BM_RoundTrip512(benchmark::State& state) {
  const size_t path = static_cast<size_t>(state.range(0));
  state.SetLabel(std::string(kPaths[path]) + " " + kEncryptionNames[EncryptionOf(path)]);
  HostController* host = nullptr;
  std::unique_ptr<Chain> chain;
  if (!PathAndChain(state, path, host, chain)) return;
  const std::vector<uint8_t> data(kPingBytes, 0xA5);
  std::vector<double> micros;
  std::vector<double> chainMicros;
  CountSnapshot chainCounts;
  const CountSnapshot start = CountSnapshot::Now();
  for (auto _ : state) {
    const CountSnapshot beforeChain = CountSnapshot::Now();
    auto begin = std::chrono::steady_clock::now();
    if (!chain->RoundTrip(data)) {
      state.SkipWithError("chain transfer failed");
      return;
    }
    chainMicros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    chainCounts.AddDifference(beforeChain, CountSnapshot::Now());
    begin = std::chrono::steady_clock::now();
    if (!RoundTrip(*host, data)) {
      state.SkipWithError("transfer failed");
      return;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
  }
  ReportPathOnly(state, start, chainCounts, state.iterations() * kTransfersPerRound);
  Percentiles(state, micros);
  if (!micros.empty()) {
    state.counters["chain_p50_us"] = Percentile(chainMicros, 0.5);
    state.counters["chain_p99_us"] = Percentile(chainMicros, 0.99);
    state.counters["vs_chain"] = Percentile(micros, 0.5) / Percentile(chainMicros, 0.5);
  }
}
BENCHMARK(BM_RoundTrip512)->DenseRange(0, 3)->Iterations(kPingRounds)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline of the round trips: 512 bytes each way over a plain blocking
// loopback TCP pair.
void BM_TcpPingPong512(benchmark::State& state) {
  IO::TCPSocket::Ptr a, b;
  IO::TCPSocket::CreateLoopbackPair(a, b);
  std::vector<uint8_t> buffer(kPingBytes, 1);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    int error = 0;
    size_t done = 0;
    while (done < buffer.size())
      done += static_cast<size_t>(a->Write(buffer.data() + done, buffer.size() - done, &error));
    IO::ReadExact(b, buffer.data(), buffer.size(), &error);
    done = 0;
    while (done < buffer.size())
      done += static_cast<size_t>(b->Write(buffer.data() + done, buffer.size() - done, &error));
    IO::ReadExact(a, buffer.data(), buffer.size(), &error);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_TcpPingPong512)->Unit(benchmark::kMicrosecond)->UseRealTime();

// What each path's link costs on its own: a round trip of 512 bytes or
// 64 KiB each way over bare sockets, without parcels, cipher or a device:
// the relay (a TCP link through the relay server), UDT over loopback UDP
// (its start-up exchange done) and an IRP channel of two RDP connections
// joined by the RDP channel end. Each round trip runs right after one over a
// direct loopback TCP pair (vs_tcp: the p50s' ratio). A device's 512-byte
// round trip crosses its link four times (OUT request and completion, IN
// request and data), a 64 KiB pair as well, with the data on two crossings:
// these figures are the floor under the path benchmarks'.
struct BareLink {
  IO::Socket::Ptr a;
  IO::Socket::Ptr b;
  IO::Transport::Ptr keepA;  // what the sockets live in, if anything
  IO::Transport::Ptr keepB;
  std::unique_ptr<testbed::RdpSession> rdp;
};

bool WriteAllTo(const IO::Socket::Ptr& socket, const uint8_t* data, size_t length) {
  size_t done = 0;
  while (done < length) {
    int error = 0;
    const int n = socket->Write(data + done, length - done, &error);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

bool ReadAllFrom(const IO::Socket::Ptr& socket, uint8_t* data, size_t length) {
  int error = 0;
  return IO::ReadExact(socket, data, length, &error) == length && error == 0;
}

// A TCP link to the relay server from `node` for `ticket`, greeted; null
// when it cannot connect.
IO::Socket::Ptr RelayLink(int port, uint64_t node, uint64_t peer, uint64_t ticket) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    if (fd >= 0) close(fd);
    return nullptr;
  }
  IO::Socket::Ptr link = IO::TCPSocket::Create(fd, "relay:" + std::to_string(node));
  uint8_t greeting[testbed::RelayServer::kGreetingBytes] = {};
  const uint64_t words[4] = {1, node, peer, ticket};
  for (int word = 0; word < 4; ++word) {
    for (int i = 0; i < 8; ++i) greeting[word * 8 + i] = static_cast<uint8_t>(words[word] >> (8 * i));
  }
  return WriteAllTo(link, greeting, sizeof(greeting)) ? link : nullptr;
}

enum BareKind : int { kBareRelay = 0, kBareUdt = 1, kBareRdp = 2 };
const char* const kBareNames[] = {"relay", "udt", "rdp"};

bool MakeBareLink(BareKind kind, BareLink& link) {
  static std::atomic<uint64_t> next{1};
  const uint64_t n = next++;
  if (kind == kBareRelay) {
    const int port = TheWorld().relay->Port();
    link.a = RelayLink(port, 901, 902, 0x7E1A7000 + n);
    link.b = RelayLink(port, 902, 901, 0x7E1A7000 + n);
    uint8_t answer[testbed::RelayServer::kAnswerBytes];
    return link.a && link.b && ReadAllFrom(link.a, answer, sizeof(answer)) && answer[0] == 0 &&
           ReadAllFrom(link.b, answer, sizeof(answer)) && answer[0] == 0;
  }
  if (kind == kBareUdt) {
    const auto loopback = boost::asio::ip::address_v4::loopback();
    int udpA = -1, udpB = -1;
    unsigned short portA = 0, portB = 0;
    if (!Net::NATT::Tools::CreateBoundUDPSocket(loopback, udpA, portA) ||
        !Net::NATT::Tools::CreateBoundUDPSocket(loopback, udpB, portB)) {
      return false;
    }
    auto other = std::async(std::launch::async,
                            [=] { return IO::CreateUDTTransport(udpB, loopback, portB, loopback, portA); });
    link.keepA = IO::CreateUDTTransport(udpA, loopback, portA, loopback, portB);
    link.keepB = other.get();
    if (!link.keepA || !link.keepB) return false;
    link.a = link.keepA->GetSocket();
    link.b = link.keepB->GetSocket();
    return link.a && link.b;
  }
  link.rdp = std::make_unique<testbed::RdpSession>();
  if (!link.rdp->Open()) return false;
  const uint32_t channel = static_cast<uint32_t>(1000 + n);
  link.a = Net::RdpIRPSocket::Create(link.rdp->first, channel);
  link.b = Net::RdpIRPSocket::Create(link.rdp->second, channel);
  return link.a && link.b;
}

void BM_LinkRoundTrip(benchmark::State& state) {
  const auto kind = static_cast<BareKind>(state.range(0));
  const size_t bytes = static_cast<size_t>(state.range(1));
  state.SetLabel(kBareNames[kind]);
  BareLink link;
  if (!MakeBareLink(kind, link)) {
    state.SkipWithError("the link was not made");
    return;
  }
  IO::TCPSocket::Ptr tcpA, tcpB;
  IO::TCPSocket::CreateLoopbackPair(tcpA, tcpB);
  std::vector<uint8_t> buffer(bytes, 1);
  std::vector<double> bare;
  std::vector<double> tcp;
  auto pingPong = [&buffer](const IO::Socket::Ptr& from, const IO::Socket::Ptr& to, std::vector<double>& micros) {
    const auto begin = std::chrono::steady_clock::now();
    const bool ok = WriteAllTo(from, buffer.data(), buffer.size()) && ReadAllFrom(to, buffer.data(), buffer.size()) &&
                    WriteAllTo(to, buffer.data(), buffer.size()) && ReadAllFrom(from, buffer.data(), buffer.size());
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - begin).count());
    return ok;
  };
  for (auto _ : state) {
    if (!pingPong(tcpA, tcpB, tcp) || !pingPong(link.a, link.b, bare)) {
      state.SkipWithError("round trip failed");
      break;
    }
  }
  link.a->Close();
  link.b->Close();
  if (bare.empty()) return;
  Percentiles(state, bare);
  state.counters["tcp_p50_us"] = Percentile(tcp, 0.5);
  state.counters["vs_tcp"] = Percentile(bare, 0.5) / Percentile(tcp, 0.5);
}
BENCHMARK(BM_LinkRoundTrip)
    ->ArgsProduct({{kBareRelay, kBareUdt, kBareRdp}, {static_cast<int64_t>(kPingBytes), static_cast<int64_t>(kBulkBytes)}})
    ->Iterations(kBulkRounds)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
