// The simulated devices' own ceiling: bulk round trips (OUT, then IN of the
// same bytes) to the loopback device through the proxy adapters, and
// synchronous control requests, with nothing of the redirection in between.
// Figures through the translators should be read against these.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <vector>

#include "testbed/usbsim/BulkLoopback.h"
#include "testbed/usbsim/Bus.h"
#include "testbed/usbsim/proxy/DeviceProxyAdapter.h"

namespace {

using usbsim::io::kSuccess;

struct Waiter {
  std::mutex mutex;
  std::condition_variable done;
  int left = 0;

  nexalis::USB::OnTransferComplete Callback() {
    return [this](uint32_t, nexalis::USB::IOReturn) {
      std::lock_guard<std::mutex> lock(mutex);
      if (--left == 0) done.notify_all();
    };
  }
  void Wait() {
    std::unique_lock<std::mutex> lock(mutex);
    done.wait(lock, [&] { return left == 0; });
  }
};

void BM_BulkRoundTrip(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  auto bus = usbsim::Bus::Create();
  auto loopback = usbsim::BulkLoopback::Create();
  bus->Plug(1, loopback);
  auto proxy = usbsim::DeviceProxyAdapter::Open(loopback);
  if (proxy->SetConfiguration(1) != kSuccess) {
    state.SkipWithError("configuration failed");
    return;
  }
  auto interface = proxy->GetInterfaceByIndex(0);
  std::vector<uint8_t> out(size, 0x5A);
  std::vector<uint8_t> in(size);
  Waiter waiter;
  for (auto _ : state) {
    waiter.left = 2;
    interface->WriteAsync(0, reinterpret_cast<char*>(out.data()), static_cast<uint32_t>(size), waiter.Callback());
    interface->ReadAsync(1, reinterpret_cast<char*>(in.data()), static_cast<uint32_t>(size), waiter.Callback());
    waiter.Wait();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size * 2));
}
BENCHMARK(BM_BulkRoundTrip)->Arg(16 << 10)->Arg(64 << 10)->Arg(1 << 20)->UseRealTime();

void BM_ControlRequestSync(benchmark::State& state) {
  auto bus = usbsim::Bus::Create();
  auto loopback = usbsim::BulkLoopback::Create();
  bus->Plug(1, loopback);
  auto proxy = usbsim::DeviceProxyAdapter::Open(loopback);
  uint8_t descriptor[18];
  nexalis::USB::DeviceProxy::ControlRequestParams params{0x80, 6, 0x0100, 0, 18, descriptor};
  uint32_t bytes = 0;
  for (auto _ : state) proxy->ControlRequestSync(params, bytes);
}
BENCHMARK(BM_ControlRequestSync)->UseRealTime();

}  // namespace
