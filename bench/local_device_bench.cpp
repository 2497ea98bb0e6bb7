// The device layer alone: a caller submits a 512 B bulk IN read through an
// interface proxy and waits for its completion, one at a time, on a
// simulated device that answers at once without touching the data
// (usbsim::BulkSinkSource, which adds no cost of its own). Measured for the
// proxies a sharing computer's server uses on a local device (the IOKit
// plug-in family and the IOUSBHost family, over the platform stand-ins) and
// for the simulated device's own proxy adapters (what the linked benchmarks
// use), beside a baseline of the same run: the caller waking a thread of
// its own that wakes it back, the two wakes a completion on another thread
// costs at least.
//
//   BM_ProxyRoundTrip/<proxies>   0 adapters, 1 IOKit family, 2 IOUSBHost
//                                 family: p50/p99 of a read, "p50 x hop"
//                                 (over the baseline's p50), hand-offs and
//                                 copies per transfer
// Run with --benchmark_repetitions=5 --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/PathCounts.h"
#include "daemon/usb/local/MacDeviceProxy.h"
#include "daemon/usb/local/MacHostDeviceProxy.h"
#include "platform/usbdev/UsbDevices.h"
#include "testbed/usbsim/BulkSinkSource.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/SharedDevice.h"

namespace {

using Clock = std::chrono::steady_clock;
using nexalis::USB::DeviceProxy;
using nexalis::USB::InterfaceProxy;

constexpr uint32_t kSize = 512;
constexpr uint8_t kInPipe = 1;  // the source's IN endpoint follows its OUT endpoint
constexpr size_t kRounds = 5000;
constexpr int kTurns = 3;  // the proxies and the baseline take turns this often

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }
double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// A completion the caller waits for; woken after the lock is let go.
class Wake {
 public:
  void Set() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      set_ = true;
    }
    changed_.notify_one();
  }
  bool Wait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ok = changed_.wait_for(lock, std::chrono::seconds(10), [&] { return set_; });
    set_ = false;
    return ok;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool set_ = false;
};

// The baseline: one round trip is a wake of a thread of its own and a wake
// back.
std::vector<double> ThreadHops(size_t rounds) {
  Wake there, back;
  bool stop = false;
  std::thread peer([&] {
    for (;;) {
      if (!there.Wait() || stop) return;
      back.Set();
    }
  });
  std::vector<double> us;
  us.reserve(rounds);
  for (size_t i = 0; i < rounds; ++i) {
    const Clock::time_point t = Clock::now();
    there.Set();
    if (!back.Wait()) break;
    us.push_back(Micros(Clock::now() - t));
  }
  stop = true;
  there.Set();
  peer.join();
  return us;
}

// The source's interface proxy of one kind, and what keeps it open.
struct Source {
  explicit Source(int kind) {
    bus = usbsim::Bus::Create();
    publication = nxplatform::usbdev::BusPublication::Publish(bus);
    if (!bus->Plug(1, usbsim::BulkSinkSource::Create())) return;
    publication->Sync();
    if (kind == 0) {
      record = usbsim::SharedDevice::Create(bus, 1);
      device = record->CreateDeviceProxy();
    } else {
      const nxplatform::usbdev::Entry entry = publication->DeviceAt(1);
      if (!entry) return;
      std::shared_ptr<nexalis::USB::MacDeviceProxy> proxy =
          kind == 1 ? std::make_shared<nexalis::USB::MacDeviceProxy>(entry)
                    : std::make_shared<nexalis::USB::MacHostDeviceProxy>(entry);
      if (proxy->Initialize()) device = proxy;
    }
    if (!device || device->SetConfiguration(1) != 0) return;
    iface = device->GetInterfaceByIndex(0);
  }
  ~Source() {
    iface.reset();
    device.reset();
  }

  usbsim::Bus::Ptr bus;
  nxplatform::usbdev::BusPublication::Ptr publication;
  usbsim::SharedDevice::Ptr record;
  DeviceProxy::Ptr device;
  InterfaceProxy::Ptr iface;
};

void BM_ProxyRoundTrip(benchmark::State& state) {
  Source source(static_cast<int>(state.range(0)));
  if (!source.iface) return state.SkipWithError("no interface proxy");
  std::vector<char> buffer(kSize);
  Wake done;
  uint32_t got = 0;
  int status = -1;
  auto completion = [&](uint32_t bytes, int result) {
    got = bytes;
    status = result;
    done.Set();
  };
  std::vector<double> us, hopUs;
  uint64_t transfers = 0;
  bench::BeginPathCounts();
  for (auto _ : state) {
    for (int turn = 0; turn < kTurns; ++turn) {
      std::vector<double> hops = ThreadHops(kRounds);
      hopUs.insert(hopUs.end(), hops.begin(), hops.end());
      for (size_t i = 0; i < kRounds; ++i) {
        const Clock::time_point t = Clock::now();
        if (source.iface->ReadAsync(kInPipe, buffer.data(), kSize, completion) != 0 || !done.Wait()) {
          return state.SkipWithError("read refused or lost");
        }
        us.push_back(Micros(Clock::now() - t));
        if (status != 0 || got != kSize) return state.SkipWithError("short read");
      }
      transfers += kRounds;
    }
  }
  bench::ReportPathCounts(state, transfers);
  const double p50 = Percentile(us, 0.5), hopP50 = Percentile(hopUs, 0.5);
  state.counters["p50 us"] = p50;
  state.counters["p99 us"] = Percentile(us, 0.99);
  state.counters["hop p50 us"] = hopP50;
  state.counters["hop p99 us"] = Percentile(hopUs, 0.99);
  state.counters["p50 x hop"] = p50 / hopP50;
}

BENCHMARK(BM_ProxyRoundTrip)->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
