// The proxy service's user client as a hostile caller drives it: a
// controller client (root) and a logger client (root or a user, from the
// input) receive external-method calls whose selector, scalar counts,
// scalars, structure sizes and bytes come from the input, while the input
// also writes the shared memory of the requests and responses queues between
// the calls and has the kernel side send requests.
//
// Input: byte 0 = the logger's owner (bit 0: a user, else root); then
// operations, each a tag byte and its fields (see the switch below).
//
// Oracles: every call returns an IOReturn of the expected set; a completion
// handed to the controller lies inside the responses queue's entry space and
// is exactly as long as its response announced; at the end both clients
// close, the root has no controller client and no controller left, and the
// proxy's logger slots are empty. ASan watches every access.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <sanitizer/asan_interface.h>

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
#include "platform/kernel/Kernel.h"
#include "platform/kernel/KernelTime.h"
#include "platform/kernel/KextModules.h"

namespace {

using namespace nuvolink;
using namespace nxkernel;

constexpr int kControllerPid = 4242;
constexpr int kLoggerPid = 4343;
constexpr uint32_t kUserUid = 501;
constexpr size_t kMaxOperations = 64;   // per input
constexpr size_t kMaxStructBytes = 160;  // structure input of a call: beyond the largest record

[[noreturn]] void Fail(const char* what, long long value) {
  std::fprintf(stderr, "UserClient_fuzz: %s (%lld)\n", what, value);
  std::abort();
}

using Input = nexalis::Fuzz::ByteInput;

// A controller that checks each completion against the responses queue.
class CheckingVHC : public NuvolinkVHC {
 public:
  static OSPtr<CheckingVHC> Make(NuvolinkUserClient* client) {
    OSPtr<CheckingVHC> vhc = OSPtr<CheckingVHC>::adopt(new CheckingVHC);
    if (!vhc->init(NuvolinkRoot::kMaxVHCs - 1, kMaxPorts)) return nullptr;
    vhc->DetachVIC();
    if (!vhc->Launch(client, IOService::getResourceService())) return nullptr;
    vhc->responses_ = client->GetQueue(NUVHCI_QUEUE_RESPONSES);
    return vhc;
  }
  void Announce(uint32_t payloadLength) { announced_ = payloadLength; }

  // One block for the controller of every input: the controller holds the
  // transfers' megabyte data buffer, and fresh pages for it each input
  // (their faults and zeroing) were most of an input's time. The block is
  // poisoned while no controller lives in it, so a use after the release is
  // still caught.
  static void* operator new(size_t bytes, std::align_val_t alignment) {
    if (bytes > sizeof(Block::bytes) || static_cast<size_t>(alignment) > alignof(Block) || block.taken) {
      return ::operator new(bytes, alignment);
    }
    block.taken = true;
    ASAN_UNPOISON_MEMORY_REGION(block.bytes, sizeof(block.bytes));
    return block.bytes;
  }
  static void operator delete(void* pointer, std::align_val_t alignment) {
    if (pointer != block.bytes) {
      ::operator delete(pointer, alignment);
      return;
    }
    ASAN_POISON_MEMORY_REGION(block.bytes, sizeof(block.bytes));
    block.taken = false;
  }

  IOReturn OnTransferComplete(uint64_t, uint32_t, const void* data, uint32_t dataLength,
                              const nuvhci_iso_frame_response* frames, uint32_t frameCount) override {
    if (frameCount > kMaxIsocFrames || (frameCount != 0 && frames == nullptr)) Fail("frame count", frameCount);
    if (data == nullptr) {
      if (dataLength != 0) Fail("length without data", dataLength);
      return kIOReturnSuccess;
    }
    if (dataLength != announced_) Fail("delivered length differs from the announced one", dataLength);
    const auto* space = reinterpret_cast<const uint8_t*>(responses_->getMemory()) + DATA_QUEUE_MEMORY_HEADER_SIZE;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (bytes < space || bytes + dataLength > space + responses_->getQueueSize()) {
      Fail("delivered bytes outside the responses queue", dataLength);
    }
    // Reads every delivered byte, as the controller's copy would.
    volatile uint8_t sum = 0;
    for (uint32_t i = 0; i < dataLength; ++i) sum = static_cast<uint8_t>(sum + bytes[i]);
    return kIOReturnSuccess;
  }

 private:
  struct alignas(alignof(NuvolinkVHC)) Block {
    alignas(alignof(NuvolinkVHC)) unsigned char bytes[sizeof(NuvolinkVHC) + 256];
    bool taken = false;
  };
  static Block block;

  OSPtr<IOSharedDataQueue> responses_;
  uint32_t announced_ = 0;
};

CheckingVHC::Block CheckingVHC::block;

bool Expected(IOReturn result) {
  switch (result) {
    case kIOReturnSuccess:
    case kIOReturnError:
    case kIOReturnNoMemory:
    case kIOReturnNoResources:
    case kIOReturnBadArgument:
    case kIOReturnNotPrivileged:
    case kIOReturnUnsupported:
    case kIOReturnNoDevice:
    case kIOReturnOffline:
    case kIOReturnNotFound:
    case kIOReturnBusy:
      return true;
    default:
      return false;
  }
}

// The kernel with both extensions loaded, once per process; virtual time,
// so a retry on a full queue costs no real time.
void StartKernel() {
  static const bool started = [] {
    if (const char* failed = nexalis::fuzzing::LoadBothKexts()) Fail(failed, 0);
    return true;
  }();
  (void)started;
}

NuvolinkUserClient* Open(uint32_t type, int pid, uint32_t uid) {
  OSPtr<NuvolinkProxy> proxy = NuvolinkProxy::GetShared();
  if (!proxy) Fail("no proxy", 0);
  task_t task = UserTask(pid, uid);
  TaskScope scope(task);
  IOUserClient* made = nullptr;
  const IOReturn result = proxy->newUserClient(task, task, type, nullptr, &made);
  if (result != kIOReturnSuccess || made == nullptr) Fail("open refused", result);
  return OSDynamicCast<NuvolinkUserClient>(made);
}

IOReturn CallMethod(NuvolinkUserClient* client, Input& in) {
  const uint32_t selector = in.U8() % (NUVHCI_SEL_COUNT + 2);
  const uint8_t shape = in.U8();
  uint64_t scalarsIn[4] = {};
  const uint32_t scalarsInCount = shape & 3;
  for (uint32_t i = 0; i < scalarsInCount; ++i) scalarsIn[i] = in.U64();
  const uint32_t scalarsOutCount = (shape >> 2) & 3;
  const uint32_t structOutSize = (shape >> 4) & 7;
  uint8_t structIn[kMaxStructBytes] = {};
  const uint32_t structInSize = in.U8() % (kMaxStructBytes + 1);
  in.Fill(structIn, structInSize);
  uint64_t scalarsOut[4] = {};
  uint8_t structOut[8] = {};
  IOExternalMethodArguments arguments;
  arguments.selector = selector;
  arguments.scalarInput = scalarsIn;
  arguments.scalarInputCount = scalarsInCount;
  arguments.structureInput = structInSize != 0 ? structIn : nullptr;
  arguments.structureInputSize = structInSize;
  arguments.scalarOutput = scalarsOut;
  arguments.scalarOutputCount = scalarsOutCount;
  arguments.structureOutput = structOutSize != 0 ? structOut : nullptr;
  arguments.structureOutputSize = structOutSize;
  TaskScope scope(UserTask(client->GetPID(), 0));
  const IOReturn result = client->externalMethod(selector, &arguments);
  if (arguments.scalarOutputCount > scalarsOutCount) Fail("scalar outputs grew", arguments.scalarOutputCount);
  if (arguments.structureOutputSize > structOutSize) Fail("structure output grew", arguments.structureOutputSize);
  return result;
}

// Writes input bytes into a queue's memory (header, entry space and
// appendix), as the daemon's mapping may.
void WriteQueueMemory(NuvolinkUserClient* client, uint32_t type, Input& in) {
  OSPtr<IOSharedDataQueue> queue = client->GetQueue(type);
  if (!queue) return;
  const size_t bytes = DataQueue::MemoryBytes(queue->getQueueSize());
  auto* memory = reinterpret_cast<uint8_t*>(queue->getMemory());
  // Mostly the header and the first entries; now and then anywhere.
  const uint16_t where = in.U16();
  const size_t offset = (where & 0x8000) != 0 ? (static_cast<size_t>(where & 0x7FFF) * 37) % bytes : where % 64;
  const size_t count = std::min<size_t>(in.U8() % 17, bytes - offset);
  in.Fill(memory + offset, count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  StartKernel();
  Input in(data, size);
  const uint32_t loggerUid = (in.U8() & 1) != 0 ? kUserUid : 0;
  NuvolinkUserClient* controller = Open(NUVHCI_CLIENT_CONTROLLER, kControllerPid, 0);
  NuvolinkUserClient* logger = Open(NUVHCI_CLIENT_LOGGER, kLoggerPid, loggerUid);
  OSPtr<CheckingVHC> vhc;

  for (size_t done = 0; done < kMaxOperations && !in.Done(); ++done) {
    switch (in.U8() % 9) {
      case 0: {  // a method call of the controller client
        // The payload a response announces, should the call be method 0 or 6:
        // the first bytes of its structure input.
        Input peek = in;
        peek.U8();  // selector
        const uint8_t shape = peek.U8();
        for (uint32_t i = 0; i < (shape & 3u); ++i) peek.U64();
        peek.U8();  // structure size
        nuvhci_response response{};
        peek.Fill(&response, sizeof(response));
        if (vhc) vhc->Announce(response.payloadLength);
        const IOReturn result = CallMethod(controller, in);
        if (!Expected(result)) Fail("unexpected result of the controller client", result);
        break;
      }
      case 1: {  // a method call of the logger client
        const IOReturn result = CallMethod(logger, in);
        if (!Expected(result)) Fail("unexpected result of the logger client", result);
        break;
      }
      case 2:
        WriteQueueMemory(controller, NUVHCI_QUEUE_RESPONSES, in);
        break;
      case 3:
        WriteQueueMemory(controller, NUVHCI_QUEUE_REQUESTS, in);
        break;
      case 4: {  // the daemon queues a payload the proper way
        std::vector<uint8_t> payload(in.U16() % 2048, 0xA5);
        if (OSPtr<IOSharedDataQueue> queue = controller->GetQueue(NUVHCI_QUEUE_RESPONSES)) {
          queue->enqueue(payload.data(), static_cast<uint32_t>(payload.size()));
        }
        break;
      }
      case 5: {  // the kernel side sends a request
        std::vector<uint8_t> payload(in.U16() % 4096, 0x3C);
        controller->SendBulkRequest(in.U64(), in.U8(), in.U8(), NUVHCI_DIR_OUT, static_cast<uint32_t>(payload.size()),
                                    payload.empty() ? nullptr : payload.data());
        break;
      }
      case 6: {  // the daemon reads requests
        OSPtr<IOSharedDataQueue> queue = controller->GetQueue(NUVHCI_QUEUE_REQUESTS);
        for (int n = in.U8() % 8; queue && n > 0; --n) {
          // The daemon knows its mapping's size: the size word in the shared
          // header is the input's to write.
          if (DataQueue::Dequeue(queue->getMemory(), nullptr, nullptr, queue->getQueueSize()) !=
              DataQueue::Result::kSuccess) {
            break;
          }
        }
        break;
      }
      case 7:  // a controller serves the client
        if (!vhc && !controller->GetHostController()) {
          vhc = CheckingVHC::Make(controller);
          if (!vhc) Fail("no controller", 0);
          controller->SetHostController(vhc.get());
        }
        break;
      case 8:  // the client goes before its close
        controller->terminate();
        break;
    }
  }

  // Both close; everything they held is given back.
  {
    TaskScope scope(UserTask(kControllerPid, 0));
    controller->clientClose();
  }
  {
    TaskScope scope(UserTask(kLoggerPid, loggerUid));
    logger->clientClose();
  }
  controller->release();
  logger->release();
  if (vhc) {
    vhc->Disconnect();
    vhc.reset();
  }
  OSPtr<NuvolinkRoot> root = NuvolinkRoot::GetShared();
  OSPtr<NuvolinkProxy> proxy = NuvolinkProxy::GetShared();
  if (!root || !proxy) Fail("a service went", 0);
  if (root->ClientCount() != 0) Fail("controller clients left", root->ClientCount());
  for (unsigned n = 0; n < NuvolinkRoot::kMaxVHCs; ++n) {
    if (root->VHCByNumber(n)) Fail("controller left in the root's table", n);
  }
  if (proxy->LoggerCount() != 0) Fail("logger slots left taken", proxy->LoggerCount());
  // The level is the proxy's: put back what a root caller may have set.
  proxy->SetLogLevel(0);
  // Every thread the input started (the controller's, its work loop's) has
  // ended: joined here, so the next input starts with none of them.
  if (!Kernel::Control::Quiesce()) Fail("a kernel thread did not end", static_cast<long long>(Kernel::Control::LiveThreads()));
  return 0;
}
