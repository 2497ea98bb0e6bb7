// Bulk transfers of one redirected USB device in one process: the ceiling
// the network paths are measured against. The host double's bulk OUT and IN
// transfers go through the client translator, request packets as parcel
// bodies (serialized and read back by the receive rules), the server
// translator and the proxy adapters to the simulated loopback device, and
// back. The baseline, measured in the same run before the redirected
// transfers: the same transfers on the device through the proxy adapters,
// with nothing of the redirection in between.
//
// Counters per transfer size: MB/s of the OUT and of the IN transfers,
// per-transfer latency p50 and p99 in microseconds, and the redirected
// round trip's p50 as a ratio to the direct one.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <numeric>
#include <vector>

#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/SharedDevice.h"
#include "tests/support/NuvoLoopback.h"
#include "usb/nuvo/Client.h"
#include "usb/nuvo/MacServer.h"

namespace {

using Clock = std::chrono::steady_clock;
using nuvo::testing::Completed;
using nuvo::testing::HostController;
using nuvo::testing::LoopbackHub;

constexpr uint32_t kDeviceId = 7;
constexpr int kBaselineRounds = 200;
constexpr size_t kLoopbackBytes = 8 << 20;  // the device buffers a whole transfer

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const size_t i = std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())));
  return values[i];
}

double megabytesPerSecond(size_t size, const std::vector<double>& us) {
  const double total = std::accumulate(us.begin(), us.end(), 0.0);
  return total > 0 ? static_cast<double>(size) * static_cast<double>(us.size()) / total : 0;  // bytes/us = MB/s
}

// The redirected device: bus, loopback, both hubs and translators.
struct Redirected {
  Redirected() {
    bus = usbsim::Bus::Create();
    usbsim::BulkLoopback::Options options;
    options.capacity = kLoopbackBytes;
    bus->Plug(1, usbsim::BulkLoopback::Create(options));
    record = usbsim::SharedDevice::Create(bus, 1);
    LoopbackHub::Options hubOptions;
    hubOptions.deviceId = kDeviceId;
    server = std::make_unique<LoopbackHub>(LoopbackHub::Role::kServer, hubOptions);
    client = std::make_unique<LoopbackHub>(LoopbackHub::Role::kClient, hubOptions);
    server->connect(client.get());
    client->connect(server.get());
    server->setDevice(record);
    server->startup(nuvo::MacServer::make(server.get(), nuvo::MacServer::Options{0}));
    nuvo::Client::Options clientOptions;
    clientOptions.optimizeUsbTraffic = 0;
    clientOptions.userSpaceController = true;
    client->startup(nuvo::MacClient::make(client.get(), clientOptions), client->speedRecorder());
    client->waitForSpeeds(1);
    host = std::make_unique<HostController>(*client, kDeviceId);
    // What a host reads before it configures the device.
    const uint8_t getConfiguration[8] = {0x80, 6, 0, 2, 0, 0, 0xFF, 0};
    const uint8_t setConfiguration[8] = {0x00, 9, 1, 0, 0, 0, 0, 0};
    ready = host->control(getConfiguration)->status == 0 && host->control(setConfiguration)->status == 0;
  }
  ~Redirected() {
    client->shutdown();
    server->shutdown();
  }

  usbsim::Bus::Ptr bus;
  usbsim::SharedDevice::Ptr record;
  std::unique_ptr<LoopbackHub> server;
  std::unique_ptr<LoopbackHub> client;
  std::unique_ptr<HostController> host;
  bool ready = false;
};

// One transfer on the device's proxies, waited for.
class Waiter {
 public:
  nexalis::USB::OnTransferComplete callback() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = false;
    }
    return [this](uint32_t bytes, nexalis::USB::IOReturn status) {
      std::lock_guard<std::mutex> lock(mutex_);
      bytes_ = bytes;
      status_ = status;
      done_ = true;
      changed_.notify_all();
    };
  }
  bool wait(uint32_t expected) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return done_; });
    return status_ == 0 && bytes_ == expected;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool done_ = false;
  uint32_t bytes_ = 0;
  nexalis::USB::IOReturn status_ = 0;
};

// The p50 of a round trip (OUT then IN) made on the proxies directly.
double directRoundTripP50(usbsim::SharedDevice& record, size_t size) {
  auto proxy = record.CreateDeviceProxy();
  if (!proxy || proxy->SetConfiguration(1) != 0) return 0;
  auto iface = proxy->GetInterfaceByIndex(0);
  if (!iface) return 0;
  std::vector<uint8_t> out(size, 0x5A);
  std::vector<uint8_t> in(size);
  Waiter waiter;
  std::vector<double> us;
  for (int i = 0; i < kBaselineRounds; ++i) {
    const Clock::time_point start = Clock::now();
    if (iface->WriteAsync(0, reinterpret_cast<char*>(out.data()), static_cast<uint32_t>(size), waiter.callback()) != 0) return 0;
    if (!waiter.wait(static_cast<uint32_t>(size))) return 0;
    if (iface->ReadAsync(1, reinterpret_cast<char*>(in.data()), static_cast<uint32_t>(size), waiter.callback()) != 0) return 0;
    if (!waiter.wait(static_cast<uint32_t>(size))) return 0;
    us.push_back(micros(Clock::now() - start));
  }
  return percentile(us, 0.5);
}

void BM_RedirectedBulk(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  double direct = 0;
  {
    // The baseline on a device of its own, so the redirected one starts afresh.
    auto bus = usbsim::Bus::Create();
    usbsim::BulkLoopback::Options options;
    options.capacity = kLoopbackBytes;
    bus->Plug(1, usbsim::BulkLoopback::Create(options));
    direct = directRoundTripP50(*usbsim::SharedDevice::Create(bus, 1), size);
  }
  Redirected rig;
  if (!rig.ready || direct <= 0) {
    state.SkipWithError("the device could not be set up");
    return;
  }
  std::vector<uint8_t> out(size);
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<uint8_t>(i * 131 + 7);
  std::vector<double> outUs;
  std::vector<double> inUs;
  std::vector<double> roundUs;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const Completed sent = rig.host->bulkOut(1, out);
    const Clock::time_point middle = Clock::now();
    const Completed back = rig.host->bulkIn(1, static_cast<uint32_t>(size));
    const Clock::time_point end = Clock::now();
    if (!sent.arrived || sent->status != 0 || !back.arrived || back->status != 0 || back->data.size() != size) {
      state.SkipWithError("a transfer failed");
      return;
    }
    outUs.push_back(micros(middle - start));
    inUs.push_back(micros(end - middle));
    roundUs.push_back(micros(end - start));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
  state.counters["out_MBps"] = megabytesPerSecond(size, outUs);
  state.counters["in_MBps"] = megabytesPerSecond(size, inUs);
  state.counters["out_p50_us"] = percentile(outUs, 0.5);
  state.counters["out_p99_us"] = percentile(outUs, 0.99);
  state.counters["in_p50_us"] = percentile(inUs, 0.5);
  state.counters["in_p99_us"] = percentile(inUs, 0.99);
  state.counters["direct_round_p50_us"] = direct;
  state.counters["round_p50_ratio"] = percentile(roundUs, 0.5) / direct;
}
BENCHMARK(BM_RedirectedBulk)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime()->MinTime(2.0);

}  // namespace
