// Device connections over each link path, brokered by the test master
// server between two computers in this process (the session doubles of
// tests/support/PeerNode.h over the real peer connectors, connection
// tables, parcel transports and hubs), with a simulated bulk loopback
// device behind the sharing side, one per path:
//   - time from the master server's first command to the link reported up;
//   - bulk through the device (64 KiB OUT then 64 KiB IN, one at a time, as
//     a host controller issues them), MB/s of device data both ways;
//   - 512-byte OUT+IN round trips, p50 and p99;
// and, measured in the same run, a plain blocking TCP ping-pong of 512 bytes
// on loopback as the baseline of the round trips. TLS on the direct and
// relay paths; RC4 with the connection's key on UDP and RDP. Nothing leaves
// 127.0.0.1.
//
// Each path has a device of its own. The device is a single-connection one,
// so its sharing side serves one connection at a time (the session refuses a
// second claim); a second connection to the same device would select its
// configuration again and leave the first connection's pipe handles stale.
#include <benchmark/benchmark.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "common/core/Logging.h"
#include "common/io/TCPSocket.h"
#include "common/ssl/SSL.h"
#include "daemon/usb/DriverDevices.h"
#include "daemon/usb/NuvoLinkTransport.h"
#include "testbed/master/Authority.h"
#include "testbed/master/Broker.h"
#include "testbed/master/Directory.h"
#include "testbed/master/MasterServer.h"
#include "testbed/probe/ProbeServer.h"
#include "testbed/rdp/RdpChannelEnd.h"
#include "testbed/relay/RelayServer.h"
#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/SharedDevice.h"
#include "tests/support/NuvoLoopback.h"
#include "tests/support/PeerNode.h"

namespace {

using namespace nexalis;
using nuvo::testing::Completed;
using nuvo::testing::HostController;

const char* const kPaths[] = {"direct1", "redirector", "udp", "rdp"};
constexpr size_t kPathCount = sizeof(kPaths) / sizeof(kPaths[0]);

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
      usbsim::BulkLoopback::Options options;
      options.serial = "LOOP-00000" + std::to_string(path + 1);
      const uint8_t port = static_cast<uint8_t>(path + 1);
      bus->Plug(port, usbsim::BulkLoopback::Create(options));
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
  Completed out = host.bulkOut(usbsim::BulkLoopback::kBulkOut, data);
  if (!out.arrived || out->status != 0) return false;
  Completed in = host.bulkIn(usbsim::BulkLoopback::kBulkIn, static_cast<uint32_t>(data.size()));
  return in.arrived && in->status == 0 && in->data.size() == data.size();
}

void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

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
  if (!millis.empty()) {
    std::sort(millis.begin(), millis.end());
    state.counters["p50_ms"] = millis[millis.size() / 2];
  }
}
BENCHMARK(BM_LinkUp)->DenseRange(0, 3)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

// 64 KiB OUT then 64 KiB IN through the device, one transfer at a time.
void BM_Bulk64K(benchmark::State& state) {
  World& world = TheWorld();
  const size_t path = static_cast<size_t>(state.range(0));
  state.SetLabel(kPaths[path]);
  HostController* host = world.Device(path);
  if (host == nullptr) {
    state.SkipWithError("no device connection");
    return;
  }
  const std::vector<uint8_t> data(64 * 1024, 0x5A);
  for (auto _ : state) {
    if (!RoundTrip(*host, data)) {
      state.SkipWithError("transfer failed");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 2 * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Bulk64K)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// 512-byte OUT+IN round trips through the device.
void BM_RoundTrip512(benchmark::State& state) {
  World& world = TheWorld();
  const size_t path = static_cast<size_t>(state.range(0));
  state.SetLabel(kPaths[path]);
  HostController* host = world.Device(path);
  if (host == nullptr) {
    state.SkipWithError("no device connection");
    return;
  }
  const std::vector<uint8_t> data(512, 0xA5);
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!RoundTrip(*host, data)) {
      state.SkipWithError("transfer failed");
      break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_RoundTrip512)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The baseline: 512 bytes each way over a plain blocking loopback TCP pair.
void BM_TcpPingPong512(benchmark::State& state) {
  IO::TCPSocket::Ptr a, b;
  IO::TCPSocket::CreateLoopbackPair(a, b);
  std::vector<uint8_t> buffer(512, 1);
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

}  // namespace
