// The virtual EHCI controller under a guest EHCI host driver, inside the
// kernel stand-in: the guest driver programs the controller through its
// register window and schedules in simulated physical memory; a daemon
// double answers the requests queue with a sink/source device (OUT data
// dropped, IN data given at once), so the device adds nearly nothing.
//
// Every figure is a ratio to a baseline measured in the same run:
//   BM_PageCompare       baseline: compare two 4096-byte pages and copy one
//                        word (what a tick does at the least)
//   BM_Tick              one tick's register work (RegsWorker) with the
//                        guest's controller running; vs_page_compare
//   BM_TransfersPass/N   one pass of the transfers worker over an
//                        asynchronous ring of N idle queue heads (1, 10,
//                        100) behind the guest's halted head;
//                        vs_page_compare and vs_one_qh
//   BM_Memcpy/S          baseline: copying S bytes between two buffers
//   BM_KernelPathBulk/S  bulk OUT transfers of S bytes one after another
//                        through the whole kernel-extension path (guest
//                        driver, controller's tick and walker, user client
//                        queues, daemon double), on the real clock:
//                        vs_memcpy (throughput ratio), and ticks (a
//                        transfer's time in tick periods of the controller,
//                        whose walker takes up new work on a tick: about
//                        one is the least)
//   BM_UserSpaceBulk/S   the same transfers one at a time through the
//                        user-space controller's whole road (host stack,
//                        controller, driver bridge, parcel transport over
//                        loopback TCP, sharing side, simulated sink/source
//                        device): vs_memcpy, and kernel_vs_user (the
//                        kernel path's throughput over this one)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "kext/nuproxy/NuproxyModule.h"
#include "kext/nuproxy/NuvolinkProxy.h"
#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuvhci/NuvhciModule.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "kext/nuvic/NuvicModule.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/KextModules.h"
#include "testbed/ehci/DaemonDouble.h"
#include "testbed/ehci/GuestEhciDriver.h"
#include "testbed/usbsim/BulkSinkSource.h"
#include "tests/support/UsbChain.h"

namespace {

using namespace nxkernel;
using namespace nxtestbed::ehci;
using Clock = std::chrono::steady_clock;

std::mutex baselineMutex;
double pageCompareNs = 0;
double oneQhPassNs = 0;
std::map<size_t, double> memcpyMBps;
std::map<size_t, double> kernelMBps;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// A kernel with the extensions, the interrupt controller and the guest
// driver loaded; a launched controller whose guest host runs, with the
// sink/source device enumerated at address 1 on port 0 (unless
// `enumerate` is false: then the guest's ring holds only its halted head).
struct KernelPath {
  explicit KernelPath(bool enumerate = true) {
    Kernel::Control::Reset();
    nuvolink::RegisterNuvhciModule();
    nuvolink::RegisterNuproxyModule();
    nuvolink::RegisterNuvicModule();
    RegisterGuestEhciModule();
    if (Kexts::Load(nuvolink::kNuvicIdentifier) != kIOReturnSuccess ||
        Kexts::Load(kGuestEhciIdentifier) != kIOReturnSuccess ||
        Kexts::Load(nuvolink::kNuvhciIdentifier) != kIOReturnSuccess ||
        Kexts::Load(nuvolink::kNuproxyIdentifier) != kIOReturnSuccess) {
      return;
    }
    daemon = std::make_unique<DaemonDouble>();
    daemon->KeepPayloads(false);  // as the daemon, which keeps no data it has passed on
    if (daemon->Open() != kIOReturnSuccess || daemon->Launch() != kIOReturnSuccess) return;
    daemon->StartThread();
    vhc = daemon->Controller();
    driver = GuestEhciDriver::Find();
    if (!vhc || !driver || !driver->Host()) return;
    host = driver->Host();
    if (host->Start() != kIOReturnSuccess) return;
    if (!enumerate) {
      ready = true;
      return;
    }
    if (daemon->Attach(1, 2, std::make_shared<LoopbackDevice>(true), nullptr) != kIOReturnSuccess) return;
    ready = host->Enumerate(0, 1, nullptr) == kIOReturnSuccess;
  }
  ~KernelPath() {
    // With the controller's threads stopped nothing would answer a stop.
    if (host && !quiet) host->Stop();
    host = nullptr;
    if (daemon) daemon->StopThread();
    driver.reset();
    vhc.reset();
    daemon.reset();
    Kernel::Control::Reset();
  }
  nuvolink::ScopedTimings timings{Fast()};
  static nuvolink::Timings Fast() {
    nuvolink::Timings timings;
    timings.matchWaitNs = 0;
    timings.detachSleepMs = 0;
    timings.lookupWaitNs = 0;
    timings.quietWaitNs = 0;
    return timings;
  }
  std::unique_ptr<DaemonDouble> daemon;
  OSPtr<nuvolink::NuvolinkVHC> vhc;
  OSPtr<GuestEhciDriver> driver;
  GuestEhciHost* host = nullptr;
  bool ready = false;
  bool quiet = false;
};

void BM_PageCompare(benchmark::State& state) {
  std::vector<uint8_t> a(4096, 1), b(4096, 1);
  uint32_t word = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    std::memcpy(&word, a.data() + 0x24, 4);
    benchmark::DoNotOptimize(word);
    benchmark::ClobberMemory();
  }
  const auto start = Clock::now();
  constexpr int kRounds = 100000;
  for (int i = 0; i < kRounds; ++i) {
    benchmark::DoNotOptimize(std::memcmp(a.data(), b.data(), a.size()));
    benchmark::ClobberMemory();
  }
  std::lock_guard<std::mutex> lock(baselineMutex);
  pageCompareNs = Seconds(Clock::now() - start) * 1e9 / kRounds;
}
BENCHMARK(BM_PageCompare);

// The controller's own threads are stopped, so the benchmark's thread is
// the only one running the workers.
bool Quiet(KernelPath& path, benchmark::State& state) {
  if (!path.ready) {
    state.SkipWithError("the guest did not start the controller or enumerate the device");
    return false;
  }
  path.quiet = true;
  path.vhc->StopRealtimeThread();
  path.vhc->StopTransfersThread();
  return true;
}

void BM_Tick(benchmark::State& state) {
  KernelPath path;
  if (!Quiet(path, state)) return;
  const auto start = Clock::now();
  uint64_t runs = 0;
  for (auto _ : state) {
    path.vhc->RegsWorker();
    ++runs;
  }
  const double ns = Seconds(Clock::now() - start) * 1e9 / static_cast<double>(runs);
  std::lock_guard<std::mutex> lock(baselineMutex);
  if (pageCompareNs > 0) state.counters["vs_page_compare"] = ns / pageCompareNs;
}
BENCHMARK(BM_Tick);

void BM_TransfersPass(benchmark::State& state) {
  const unsigned heads = static_cast<unsigned>(state.range(0));
  KernelPath path(false);
  if (!Quiet(path, state)) return;
  path.host->AddIdlePipes(heads);
  const auto start = Clock::now();
  uint64_t runs = 0;
  for (auto _ : state) {
    path.vhc->TransfersWorker();
    ++runs;
  }
  const double ns = Seconds(Clock::now() - start) * 1e9 / static_cast<double>(runs);
  std::lock_guard<std::mutex> lock(baselineMutex);
  if (pageCompareNs > 0) state.counters["vs_page_compare"] = ns / pageCompareNs;
  if (heads == 1) oneQhPassNs = ns;
  if (oneQhPassNs > 0) state.counters["vs_one_qh"] = ns / oneQhPassNs;
  state.SetLabel("idle queue heads behind the halted head");
}
BENCHMARK(BM_TransfersPass)->Arg(1)->Arg(10)->Arg(100);

void BM_Memcpy(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> from(size, 0xA5), to(size);
  const auto start = Clock::now();
  uint64_t runs = 0;
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), size);
    benchmark::ClobberMemory();
    ++runs;
  }
  const double mbps = static_cast<double>(size * runs) / Seconds(Clock::now() - start) / 1e6;
  std::lock_guard<std::mutex> lock(baselineMutex);
  memcpyMBps[size] = mbps;
}
BENCHMARK(BM_Memcpy)->Arg(65536)->Arg(1 << 20);

void BM_KernelPathBulk(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  KernelPath path;
  if (!path.ready) {
    state.SkipWithError("the guest did not enumerate the device");
    return;
  }
  std::vector<uint8_t> data(size, 0x3C);
  const auto start = Clock::now();
  uint64_t runs = 0;
  for (auto _ : state) {
    uint32_t actual = 0;
    if (path.host->Bulk(1, 0x02, data.data(), static_cast<uint32_t>(size), &actual) != kIOReturnSuccess ||
        actual != size) {
      state.SkipWithError("a transfer failed");
      break;
    }
    ++runs;
  }
  const double mbps = static_cast<double>(size * runs) / Seconds(Clock::now() - start) / 1e6;
  std::lock_guard<std::mutex> lock(baselineMutex);
  kernelMBps[size] = mbps;
  if (memcpyMBps[size] > 0) state.counters["vs_memcpy"] = mbps / memcpyMBps[size];
  if (runs > 0) {
    const double ns = static_cast<double>(size) * 1e3 / mbps;  // one transfer
    state.counters["ticks"] = ns / static_cast<double>(nuvolink::NuvolinkVHC::kTickPeriod);
  }
  state.SetLabel("guest driver, controller, user client, daemon double; sink/source device");
}
BENCHMARK(BM_KernelPathBulk)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_UserSpaceBulk(benchmark::State& state) {
  using nexalis::USB::testing::ChainOptions;
  using nexalis::USB::testing::UsbChain;
  const size_t size = static_cast<size_t>(state.range(0));
  ChainOptions options;
  options.host.eventLimit = 0;
  options.host.ringSlots = 64;
  auto chain = std::make_unique<UsbChain>(options);
  auto device = chain->Share(usbsim::BulkSinkSource::Create());
  if (!device) {
    state.SkipWithError("the device was not enumerated");
    return;
  }
  const std::vector<uint8_t> data(size, 0x3C);
  const auto start = Clock::now();
  uint64_t runs = 0;
  for (auto _ : state) {
    auto transfer = device->SubmitWrite(1, data);
    if (!transfer || !device->Finish(transfer).ok()) {
      state.SkipWithError("a transfer failed");
      break;
    }
    ++runs;
  }
  const double mbps = static_cast<double>(size * runs) / Seconds(Clock::now() - start) / 1e6;
  std::lock_guard<std::mutex> lock(baselineMutex);
  if (memcpyMBps[size] > 0) state.counters["vs_memcpy"] = mbps / memcpyMBps[size];
  if (kernelMBps[size] > 0) state.counters["kernel_vs_user"] = kernelMBps[size] / mbps;
  state.SetLabel("user-space controller over loopback TCP; sink/source device");
}
BENCHMARK(BM_UserSpaceBulk)->Arg(65536)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(1.0);

}  // namespace
