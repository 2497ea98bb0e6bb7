// The virtual EHCI controller's register page as a guest driver may write
// it: command, status, interrupt enable, frame index, list addresses,
// configure flag and port registers written in any order and with any
// value (whole words, or bits set or cleared in the present value), between
// ticks of the register worker (any number of micro-frames), passes of the
// transfers worker, and attaches and detaches of the daemon's devices. The
// controller (the kernel extension's own, on virtual time, without tick or
// transfers thread: the target runs the workers) is made once; each input
// starts from a controller reset with no device attached.
//
// Input: a sequence of operations, each a tag byte and its fields (see the
// switch below).
//
// Checks (the register model's promises):
// - after a tick FRINDEX is below 0x4000 and, unless the guest wrote it,
//   has advanced by the micro-frames of the tick (modulo 0x4000);
// - a tick whose USBCMD write set HCRESET clears that bit and acts on
//   nothing else; one that set Run/Stop clears HCHalted, one that cleared
//   it sets HCHalted; a doorbell is cleared;
// - a tick that leaves USBCMD as it was keeps every status bit of the
//   0xF03F mask that was set before and every bit the guest wrote;
// - a tick that sees a port's reset newly set (also the tick that takes a
//   USBCMD write, unless it set HCRESET) leaves it enabled, not suspended
//   and its device without address; one that sees its power newly cleared
//   (without reset) clears the bits power-off clears;
// - attaches take the lowest free port and fail only when all are taken;
//   a detach finds only an attached id; the controller's port table is
//   the one these operations make, and the port's connect bits follow;
// - the device at the default address is on an occupied port and has no
//   address.
// ASan and UBSan watch every access.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/ByteInput.h"
#include "fuzz/KextsLoaded.h"
#include "kext/nuproxy/NuproxyModule.h"
#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuproxy/NuvolinkProxy.h"
#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvhciModule.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/kernel/DataQueueMemory.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/KernelTime.h"
#include "platform/kernel/KextModules.h"

namespace {

using namespace nuvolink;
using namespace nxkernel;

constexpr int kControllerPid = 4242;
constexpr size_t kMaxOperations = 96;  // per input
constexpr unsigned kPorts = NuvolinkVHC::kMaxPorts;

// Operational register offsets (from the page's 0x20).
constexpr uint32_t kUSBCMD = 0x00;
constexpr uint32_t kUSBSTS = 0x04;
constexpr uint32_t kFRINDEX = 0x0C;
constexpr uint32_t kPORTSC = 0x44;
constexpr uint32_t kOffsets[] = {0x00, 0x04, 0x08, 0x0C, 0x10, 0x14, 0x18, 0x40};

constexpr uint32_t kCmdRun = 1u << 0;
constexpr uint32_t kCmdReset = 1u << 1;
constexpr uint32_t kCmdDoorbell = 1u << 6;
constexpr uint32_t kStsHalted = 1u << 12;
constexpr uint32_t kStsKept = 0xF03F;
constexpr uint32_t kPortConnect = 1u << 0;
constexpr uint32_t kPortConnectChange = 1u << 1;
constexpr uint32_t kPortEnabled = 1u << 2;
constexpr uint32_t kPortSuspend = 1u << 7;
constexpr uint32_t kPortReset = 1u << 8;
constexpr uint32_t kPortPower = 1u << 12;
constexpr uint32_t kPortPowerOffClears = 0x00700DCF;
constexpr uint32_t kFrameWrap = 0x4000;

[[noreturn]] void Fail(const char* what, long long value) {
  std::fprintf(stderr, "VHCRegisters_fuzz: %s (%lld)\n", what, value);
  std::abort();
}

using Input = nexalis::Fuzz::ByteInput;

struct Controller {
  NuvolinkUserClient* client = nullptr;
  OSPtr<NuvolinkVHC> vhc;
};

// The kernel with both extensions, a controller client of the daemon and a
// controller serving it, once per process.
Controller& StartController() {
  static Controller* made = [] {
    if (const char* failed = nexalis::fuzzing::LoadBothKexts()) Fail(failed, 0);
    OSPtr<NuvolinkProxy> proxy = NuvolinkProxy::GetShared();
    if (!proxy) Fail("no proxy", 0);
    task_t task = UserTask(kControllerPid, 0);
    TaskScope scope(task);
    IOUserClient* opened = nullptr;
    if (proxy->newUserClient(task, task, NUVHCI_CLIENT_CONTROLLER, nullptr, &opened) != kIOReturnSuccess) {
      Fail("open refused", 0);
    }
    auto* controller = new Controller;
    controller->client = OSDynamicCast<NuvolinkUserClient>(opened);
    if (controller->client == nullptr) Fail("no controller client", 0);
    // Without an interrupt controller the launch starts no thread: the
    // target runs the workers itself.
    controller->vhc = OSPtr<NuvolinkVHC>::adopt(new NuvolinkVHC);
    if (!controller->vhc->init(NuvolinkRoot::kMaxVHCs - 1, kPorts)) Fail("no controller", 0);
    controller->vhc->DetachVIC();
    if (!controller->vhc->Launch(controller->client, IOService::getResourceService())) Fail("no launch", 0);
    if (!controller->vhc->HasRegisters()) Fail("no register page", 0);
    controller->client->SetHostController(controller->vhc.get());
    return controller;
  }();
  return *made;
}

// What the daemon would read: the service messages and requests the
// controller sends, taken off the queue so that it never fills.
void DrainRequests(NuvolinkUserClient* client) {
  OSPtr<IOSharedDataQueue> queue = client->GetQueue(NUVHCI_QUEUE_REQUESTS);
  if (!queue) return;
  while (DataQueue::Dequeue(queue->getMemory(), nullptr, nullptr, queue->getQueueSize()) ==
         DataQueue::Result::kSuccess) {
  }
}

class Guest {
 public:
  explicit Guest(NuvolinkVHC* vhc) : vhc_(vhc) {}

  uint32_t* Word(uint32_t offset) const {
    return reinterpret_cast<uint32_t*>(vhc_->RegisterPage() + 0x20 + offset);
  }
  uint32_t Read(uint32_t offset) const { return __atomic_load_n(Word(offset), __ATOMIC_SEQ_CST); }
  void Write(uint32_t offset, uint32_t value) {
    __atomic_store_n(Word(offset), value, __ATOMIC_SEQ_CST);
    if (offset == kFRINDEX) frameWritten_ = true;
  }

  // One tick of the register worker, checked against the model's promises.
  void Tick(uint32_t frames) {
    const uint32_t commandBefore = lastCommand_;  // the worker's copy: what the last tick saw
    const uint32_t command = Read(kUSBCMD);
    const uint32_t statusBefore = statusAfterTick_;
    const uint32_t frameBefore = Read(kFRINDEX);
    const uint32_t statusSeen = Read(kUSBSTS);  // with whatever the guest wrote
    uint32_t portsBefore[kPorts];
    for (unsigned n = 0; n < kPorts; ++n) portsBefore[n] = Read(kPORTSC + 4 * n);

    vhc_->RegsWorker(frames);

    const uint32_t frame = Read(kFRINDEX);
    if (frame >= kFrameWrap) Fail("FRINDEX out of range after a tick", frame);
    if (!frameWritten_ && frame != (frameBefore + frames) % kFrameWrap) Fail("FRINDEX did not advance", frame);
    const uint32_t status = Read(kUSBSTS);
    const uint32_t commandAfter = Read(kUSBCMD);
    // A tick that takes HCRESET acts on nothing else.
    const bool hcReset = (command & ~commandBefore & kCmdReset) != 0;
    if (command != commandBefore) {
      const uint32_t set = command & ~commandBefore;
      const uint32_t cleared = commandBefore & ~command;
      if (hcReset) {
        if (commandAfter & kCmdReset) Fail("HCRESET stays set", commandAfter);
      } else {
        if ((set & kCmdRun) && (status & kStsHalted)) Fail("running but halted", status);
        if ((cleared & kCmdRun) && !(status & kStsHalted)) Fail("stopped but not halted", status);
        if (commandAfter & kCmdDoorbell & set) Fail("the doorbell stays rung", commandAfter);
      }
    } else {
      const uint32_t kept = (statusBefore & kStsKept) | statusSeen;
      if ((status & kept) != kept) Fail("a status bit was lost", static_cast<long long>(kept & ~status));
    }
    if (!hcReset) {
      for (unsigned n = 0; n < kPorts; ++n) {
        const uint32_t seen = portsBefore[n];
        const uint32_t previous = lastPorts_[n];
        const uint32_t now = Read(kPORTSC + 4 * n);
        const uint32_t set = seen & ~previous;
        const uint32_t cleared = previous & ~seen;
        if (set & kPortReset) {
          if (!(now & kPortEnabled) || (now & kPortSuspend)) Fail("a reset port is not enabled", now);
          NuvolinkVHC::Port record = vhc_->Ports()[n];
          if (record.address != 0) Fail("a reset port's device keeps its address", record.address);
        } else if ((cleared & kPortPower) && !(cleared & kPortReset) && (now & kPortPowerOffClears)) {
          // (A reset cleared with the power is cancelled, which enables the port again.)
          Fail("a port without power keeps its bits", now);
        }
      }
    }
    CheckDefaultAddress();
    lastCommand_ = commandAfter;
    if (!hcReset) {
      for (unsigned n = 0; n < kPorts; ++n) lastPorts_[n] = Read(kPORTSC + 4 * n);
    }
    statusAfterTick_ = status;
    frameWritten_ = false;
  }

  // A pass of the transfers worker (commit and withdrawal of interrupts).
  void Pass() {
    vhc_->TransfersWorker();
    // Withdrawn bits leave both copies. The guest's copy may also hold
    // writes no merge has seen yet, so only the bits of both stay expected.
    statusAfterTick_ &= Read(kUSBSTS);
    CheckDefaultAddress();
  }

  void Attach(uint64_t deviceId, uint32_t speed) {
    const auto lowest = std::find(attached_.begin(), attached_.end(), 0);
    uint32_t location = 0;
    const IOReturn result = vhc_->AttachDeviceGated(deviceId, speed, &location);
    if (lowest == attached_.end()) {
      if (result != kIOReturnNoResources) Fail("attach with every port taken", result);
    } else {
      if (result != kIOReturnSuccess) Fail("attach refused with a port free", result);
      const auto port = static_cast<unsigned>(lowest - attached_.begin());
      *lowest = deviceId;
      const uint32_t portsc = Read(kPORTSC + 4 * port);
      if (!(portsc & kPortConnect) || (portsc & kPortConnectChange)) Fail("connect bits after an attach", portsc);
      lastPorts_[port] |= kPortConnect;  // the controller's own change, made in both copies
    }
    CheckTable();
  }

  void Detach(uint64_t deviceId) {
    const auto found = std::find(attached_.begin(), attached_.end(), deviceId);
    const IOReturn result = vhc_->DetachDeviceGated(deviceId);
    if (found == attached_.end()) {
      if (result != kIOReturnNotFound) Fail("detach of an id no port holds", result);
    } else {
      if (result != kIOReturnSuccess) Fail("detach of an attached id failed", result);
      const auto port = static_cast<unsigned>(found - attached_.begin());
      *found = 0;
      const uint32_t portsc = Read(kPORTSC + 4 * port);
      if (portsc & (kPortConnect | kPortEnabled | kPortConnectChange)) Fail("connect bits after a detach", portsc);
      lastPorts_[port] &= ~(kPortConnect | kPortEnabled);
    }
    CheckTable();
  }

  // Back to a reset controller without devices.
  void Reset() {
    for (const NuvolinkVHC::Port& port : vhc_->Ports()) {
      if (port.attachTime != 0) vhc_->DetachDeviceGated(port.deviceId);
    }
    vhc_->ResetEHCI();
    attached_.fill(0);
    lastCommand_ = Read(kUSBCMD);
    statusAfterTick_ = Read(kUSBSTS);
    for (unsigned n = 0; n < kPorts; ++n) lastPorts_[n] = Read(kPORTSC + 4 * n);
    frameWritten_ = false;
  }

 private:
  void CheckTable() {
    const std::vector<NuvolinkVHC::Port> ports = vhc_->Ports();
    for (unsigned n = 0; n < kPorts; ++n) {
      const bool occupied = n < ports.size() && ports[n].attachTime != 0;
      if (occupied != (attached_[n] != 0) || (occupied && ports[n].deviceId != attached_[n])) {
        Fail("the port table differs from the attaches", n);
      }
    }
  }

  void CheckDefaultAddress() {
    NuvolinkVHC::Port record;
    const int port = vhc_->PortByAddress(0, &record);
    if (port < 0) return;
    if (port >= static_cast<int>(kPorts) || record.attachTime == 0 || record.address != 0 ||
        attached_[static_cast<unsigned>(port)] != record.deviceId) {
      Fail("the default address names a port without a fresh device", port);
    }
  }

  NuvolinkVHC* vhc_;
  std::array<uint64_t, kPorts> attached_{};
  uint32_t lastCommand_ = 0;
  uint32_t lastPorts_[kPorts] = {};
  uint32_t statusAfterTick_ = 0;
  bool frameWritten_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Controller& controller = StartController();
  NuvolinkVHC* vhc = controller.vhc.get();
  Guest guest(vhc);
  guest.Reset();
  DrainRequests(controller.client);
  KernelClock::Control::ClearSleepLog();

  Input in(data, size);
  for (size_t done = 0; done < kMaxOperations && !in.Done(); ++done) {
    const uint8_t tag = in.U8();
    switch (tag % 8) {
      case 0:
      case 1: {  // a register written: a named one, a port or any word of the page
        const uint8_t which = in.U8();
        uint32_t offset;
        if (which < 0x80) {
          offset = kOffsets[which % std::size(kOffsets)];
        } else if (which < 0xF0) {
          offset = kPORTSC + 4 * (which % kPorts);
        } else {
          offset = (in.U16() % ((4096 - 0x20) / 4)) * 4;
        }
        const uint32_t value = in.U32();
        const uint32_t present = guest.Read(offset);
        switch (tag >> 6) {
          case 0: guest.Write(offset, value); break;
          case 1: guest.Write(offset, present | value); break;
          case 2: guest.Write(offset, present & ~value); break;
          default: guest.Write(offset, present ^ value); break;
        }
        break;
      }
      case 2:
      case 3: {  // ticks: mostly one micro-frame, now and then many (an idle sleep)
        const uint8_t count = in.U8();
        if ((tag >> 7) != 0) {
          guest.Tick(1 + in.U16() % (2 * kFrameWrap - 1));
        } else {
          for (unsigned i = 0; i < 1u + count % 8; ++i) guest.Tick(1);
        }
        break;
      }
      case 4:
        guest.Pass();
        break;
      case 5:
        guest.Attach(1 + in.U8() % 20, in.U8() % 4);
        break;
      case 6:
        guest.Detach(1 + in.U8() % 20);
        break;
      case 7: {  // the guest gives a device its address (SET_ADDRESS), as the walker would
        const unsigned port = in.U8() % kPorts;
        vhc->SetPortAddress(port, in.U8() % 128);
        break;
      }
    }
    DrainRequests(controller.client);
  }
  return 0;
}
