// Fuzzes the daemon's readers of the kernel's records: the requests queue
// (a request header, then its payload entry when it announces one) turned
// into transfer messages, the hub's completion of the last submit turned
// into the kernel's response, and the log queue's records turned into lines.
//
// Input: a sequence of records, each a tag byte (tag % 3: 0 requests queue
// entry, 1 log queue entry, 2 completion of the last submit), a 16-bit
// little-endian size and that many bytes (fewer at the input's end). Each
// record is read from a heap copy of exactly its size, so any read past it
// is caught.
// Checks: a header shorter than its type needs is dropped; a transfer
// message counts its own size, carries only OUT data the payload holds (the
// same bytes) and matches the message the transfer builders make; a refused
// request gives no message and a reason; a response's payload lies inside
// the completion, never exceeds what was asked for, and has at most 8
// frames; a log line exists only for a 208-byte record of level 1 to 4, and
// its name and text are the record's own fields up to their first zero.
//
// The requests queue's records also go, as the kernel writes them, into the
// requests queue of the daemon's real connection (the bridge started once
// against the kernel extensions in the user-space kernel), whose event loop
// reads them and hands submits, cancels and port resets to a scripted hub.
// A detach request would end the connection: its type is changed to an
// unknown one. Check: after every input the loop still serves a bulk
// request of the hub's device, answered with success within a bound.
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "daemon/usb/driver/Driver.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/driver/DriverLogger.h"
#include "daemon/usb/local/MacTools.h"
#include "kext/nuproxy/NuproxyModule.h"
#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvhciModule.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "kext/nuvic/NuvicModule.h"
#include "platform/diskarb/DiskArbitration.h"
#include "platform/iokit/IOKit.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/KernelImage.h"
#include "platform/kernel/KextModules.h"
#include "tests/support/ScriptedHub.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/TransferMessage.h"
#include "usb/nuvo/buffer.h"

namespace {

using nexalis::USB::Driver;
using nuvolink::nuvhci_request;

// One record, copied to a heap block of exactly its size.
struct Record {
  std::unique_ptr<uint8_t[]> bytes;
  size_t size = 0;
  std::span<const uint8_t> Span() const { return {bytes.get(), size}; }
};

Record Copy(const uint8_t* data, size_t size) {
  Record record{std::unique_ptr<uint8_t[]>(new uint8_t[size == 0 ? 1 : size]), size};
  if (size > 0) memcpy(record.bytes.get(), data, size);
  return record;
}

// The submit whose completion a later record brings.
struct Submit {
  uint16_t type = 0;
  bool in = false;
  uint32_t requested = 0;
};

std::string Text(std::span<const uint8_t> field) {
  const auto* text = reinterpret_cast<const char*>(field.data());
  return std::string(text, strnlen(text, field.size()));
}

void CheckMessage(const nuvhci_request& request, std::span<const uint8_t> payload, std::optional<Submit>& last) {
  const char* error = nullptr;
  const nuvo::buffer m = Driver::Connection::MakeKernelTransferMessage(request, payload, &error);
  if (m.empty()) {
    if (error == nullptr) abort();
    return;
  }
  if (request.type > nuvolink::NUVHCI_REQ_BULK) abort();
  const bool in = request.direction != nuvolink::NUVHCI_DIR_OUT;
  const bool control = request.type == nuvolink::NUVHCI_REQ_CTRL;
  const bool isoch = request.type == nuvolink::NUVHCI_REQ_ISOC;
  const uint32_t length = control ? request.setup.wLength : request.transferLength;
  if (m.size() < nuvo::kMsgHeaderBytes) abort();
  if (nuvo::le::load32(m.data() + nuvo::kMsgTotalSize) != m.size()) abort();
  if (nuvo::le::load32(m.data() + nuvo::kMsgKind) != nuvo::kMsgKindSubmit) abort();
  if (nuvo::le::load32(m.data() + nuvo::kMsgLength) != length) abort();
  const uint32_t pipe = nuvo::le::load32(m.data() + nuvo::kMsgPipe);
  if (nuvo::pipeIn(pipe) != in || nuvo::pipeType(pipe) != request.type) abort();
  size_t header = nuvo::kMsgHeaderBytes + (control ? nuvo::kMsgSetupBytes : 0);
  if (isoch) {
    const uint32_t packets = nuvo::le::load32(m.data() + nuvo::kMsgIsochPackets);
    if (packets > nuvolink::kMaxIsocFrames) abort();
    header = nuvo::kMsgIsochRecords + nuvo::kMsgIsochRecordBytes * packets;
  }
  // The data after the header is the payload's first bytes, for OUT only.
  if (m.size() < header) abort();
  const size_t data = m.size() - header;
  if (in ? data != 0 : data != length) abort();
  if (data > payload.size()) abort();
  if (data > 0 && memcmp(m.data() + header, payload.data(), data) != 0) abort();

  // The transfer builders make the same message from the same fields.
  const std::span<const uint8_t> out = payload.first(data);
  const auto deviceId = static_cast<uint32_t>(request.deviceId);
  nuvo::buffer built;
  if (control && in == ((request.setup.bmRequestType & 0x80) != 0)) {
    uint8_t setup[nuvo::kMsgSetupBytes];
    memcpy(setup, &request.setup, sizeof(setup));
    built = nuvo::makeControlMessage(request.context, deviceId, request.endpoint, setup, out);
  } else if (request.type == nuvolink::NUVHCI_REQ_BULK || request.type == nuvolink::NUVHCI_REQ_INTR) {
    built = nuvo::makeDataMessage(request.context, deviceId, pipe, length, out);
  }
  if (!built.empty() && (built.size() != m.size() || memcmp(built.data(), m.data(), m.size()) != 0)) abort();
  last = Submit{request.type, in, length};
}

void CheckResponse(const Record& record, const Submit& submit) {
  nuvo::buffer message = nuvo::buffer::create(record.size);
  if (record.size > 0) memcpy(message.data(), record.bytes.get(), record.size);
  std::span<const uint8_t> payload;
  const nuvolink::nuvhci_response r =
      Driver::Connection::MakeNUVHCIResponse(message, submit.type, submit.in, submit.requested, &payload);
  const bool isoch = submit.type == nuvolink::NUVHCI_REQ_ISOC;
  if (r.size != (isoch ? nuvolink::kIsocResponseBytes : nuvolink::kResponseBytes)) abort();
  if (r.payloadLength > submit.requested) abort();
  if (isoch && r.frameCount > nuvolink::kMaxIsocFrames) abort();
  if (!submit.in && !payload.empty()) abort();
  if (submit.in && r.payloadLength != payload.size()) abort();
  if (!payload.empty() && (payload.data() < message.data() + nuvo::kCplData ||
                           payload.data() + payload.size() > message.data() + message.size())) {
    abort();
  }

  // A completion made by its builder gives back its own data.
  if (isoch || record.size < 4) return;
  const uint32_t actual = nuvo::le::load32(record.bytes.get());
  const size_t held = std::min<size_t>(record.size - 4, actual);
  const nuvo::buffer made = nuvo::makeCompletion(0x1122334455667788, 0, actual, record.bytes.get() + 4, held);
  const nuvolink::nuvhci_response back =
      Driver::Connection::MakeNUVHCIResponse(made, submit.type, submit.in, submit.requested, &payload);
  if (back.context != 0x1122334455667788 || back.status != 0) abort();
  const uint32_t expected = std::min(actual, submit.requested);
  if (!submit.in) {
    if (back.payloadLength != expected || !payload.empty()) abort();
    return;
  }
  const size_t given = std::min<size_t>(held, expected);
  if (back.payloadLength != given || payload.size() != given) abort();
  if (given > 0 && memcmp(payload.data(), record.bytes.get() + 4, given) != 0) abort();
}

void CheckLogRecord(const Record& record) {
  const std::optional<Driver::Logger::Line> line = Driver::Logger::ReadRecord(record.bytes.get(), record.size);
  if (Driver::Logger::WriteRecord(record.bytes.get(), record.size) != line.has_value()) abort();
  if (!line) return;
  if (record.size != sizeof(nuvolink::nuvhci_log_record)) abort();
  const std::span<const uint8_t> bytes = record.Span();
  if (line->level != static_cast<int>(nuvo::le::load32(bytes.data() + offsetof(nuvolink::nuvhci_log_record, level))) ||
      line->level < 1 || line->level > 4) {
    abort();
  }
  const std::string name =
      Text(bytes.subspan(offsetof(nuvolink::nuvhci_log_record, className), nuvolink::kLogNameBytes)) + "::" +
      Text(bytes.subspan(offsetof(nuvolink::nuvhci_log_record, function), nuvolink::kLogNameBytes));
  if (line->name != name) abort();
  const std::string message =
      Text(bytes.subspan(offsetof(nuvolink::nuvhci_log_record, message), nuvolink::kLogMessageBytes));
  const size_t at = line->text.find("]: ");
  if (line->text.empty() || line->text[0] != '[' || at == std::string::npos) abort();
  if (line->text.compare(at + 3, std::string::npos, message) != 0) abort();
}

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "KernelRecords_fuzz: %s\n", what);
  std::abort();
}

constexpr uint32_t kDeviceId = 4242;  // the scripted hub's device
constexpr uint64_t kCheckContexts = 0xC0DEC0DE00000000;  // the checks' contexts: an input's are changed away from these
constexpr auto kServeBound = std::chrono::seconds(20);  // only a loop that stopped takes this long

// A controller in place of the launched one that notes the contexts it
// was answered for, so that the loop's service can be waited for.
class NotingVHC : public nuvolink::NuvolinkVHC {
 public:
  static nxkernel::OSPtr<NotingVHC> Make(uint32_t number, nuvolink::NuvolinkUserClient* client) {
    nxkernel::OSPtr<NotingVHC> vhc = nxkernel::OSPtr<NotingVHC>::adopt(new NotingVHC);
    if (!vhc->init(number, kMaxPorts)) return nullptr;
    vhc->DetachVIC();
    if (!vhc->Launch(client, nxkernel::IOService::getResourceService())) return nullptr;
    return vhc;
  }
  nxkernel::IOReturn OnTransferComplete(uint64_t context, uint32_t status, const void*, uint32_t,
                                        const nuvolink::nuvhci_iso_frame_response*, uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (context == awaited_) {
      done_ = true;
      status_ = status;
    }
    return nxkernel::kIOReturnSuccess;
  }
  void Await(uint64_t context) {
    std::lock_guard<std::mutex> lock(mutex_);
    awaited_ = context;
    done_ = false;
  }
  bool Done(uint32_t* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    *status = status_;
    return done_;
  }

 private:
  std::mutex mutex_;
  uint64_t awaited_ = 0;
  bool done_ = false;
  uint32_t status_ = 0;
};

// The daemon's bridge in kernel-extension mode, started once: a system root
// of its own with a computer of macOS 11 and the kernel file, the three
// extensions loaded in the daemon's order, the bridge attached.
struct Bridge {
  std::filesystem::path root;
  nxkernel::OSPtr<nuvolink::NuvolinkUserClient> client;
  nxkernel::OSPtr<nxkernel::IOSharedDataQueue> requests;
  nxkernel::OSPtr<NotingVHC> vhc;
  uint64_t nextContext = kCheckContexts;
};

nxkernel::OSPtr<nuvolink::NuvolinkUserClient> ControllerClient() {
  nxkernel::OSPtr<nxkernel::IORegistryEntry> proxy =
      nxkernel::IORegistryEntry::fromPath("IOService:/IOResources/NuvolinkProxy");
  if (!proxy) return nullptr;
  for (const nxkernel::OSPtr<nxkernel::IORegistryEntry>& child : proxy->getChildren(nxkernel::gIOServicePlane)) {
    auto* client = nxkernel::OSDynamicCast<nuvolink::NuvolinkUserClient>(child.get());
    if (client != nullptr && client->GetClientType() == nuvolink::NUVHCI_CLIENT_CONTROLLER && !client->isInactive()) {
      return nxkernel::OSPtr<nuvolink::NuvolinkUserClient>::retain(client);
    }
  }
  return nullptr;
}

Bridge& StartBridge() {
  static Bridge* bridge = [] {
    std::string pattern = (std::filesystem::temp_directory_path() / "nxfuzzroot.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) Fail("no system root");
    const std::filesystem::path root = pattern;
    std::filesystem::create_directories(root / "etc");
    std::filesystem::create_directories(root / "Users/fuzz");
    std::ofstream(root / "etc/tarvelon-facts.json") << R"({"system_version": "11.7.10"})";
    setenv("TARVELON_ROOT", root.c_str(), 1);
    setenv("HOME", (root / "Users/fuzz").c_str(), 1);
    nexalis::USB::MacTools::ForgetBackendChoice();
    Driver::Connection::SetPayloadPollMs(1);
    nuvolink::Timings fast;
    fast.matchWaitNs = 1000000;
    fast.detachSleepMs = 0;
    fast.busyWaitMs = 1;
    nuvolink::SetTimings(fast);
    nxkernel::Kernel::Control::Reset();
    nxplatform::iokit::SetProcessTask(getpid(), 0);
    nxplatform::diskarb::Control::Reset();
    nuvolink::RegisterNuvicModule();
    nuvolink::RegisterNuvhciModule();
    nuvolink::RegisterNuproxyModule();
    if (!nxkernel::KernelImage::WriteKernelFileUnderRoot()) Fail("no kernel file");
    for (const char* identifier : {nuvolink::kNuvicIdentifier, nuvolink::kNuvhciIdentifier, nuvolink::kNuproxyIdentifier}) {
      if (nxkernel::Kexts::Load(identifier) != nxkernel::kIOReturnSuccess) Fail("an extension does not load");
    }
    if (Driver::Startup() != 0 || !Driver::IsAttached()) Fail("the bridge does not attach");
    auto* made = new Bridge;
    made->root = root;
    made->client = ControllerClient();
    if (!made->client) Fail("no controller client");
    nxkernel::OSPtr<nuvolink::NuvolinkVHC> launched = made->client->GetHostController();
    if (!launched) Fail("no controller launched");
    made->vhc = NotingVHC::Make(launched->GetNumber() + 1, made->client.get());
    if (!made->vhc) Fail("no noting controller");
    made->client->SetHostController(made->vhc.get());
    made->requests = made->client->GetQueue(nuvolink::NUVHCI_QUEUE_REQUESTS);
    if (!made->requests) Fail("no requests queue");
    // The root goes at the process's end (the bridge stays: the user-space
    // kernel's own statics may be gone by then).
    std::atexit([] {
      Bridge& bridge = StartBridge();
      std::error_code ignored;
      std::filesystem::remove_all(bridge.root, ignored);
    });
    return made;
  }();
  return *bridge;
}

// Enqueues an entry as the kernel does, waiting while the queue is full
// (the loop empties it); false when it never takes the entry.
bool Enqueue(Bridge& bridge, const void* data, uint32_t size) {
  const auto until = std::chrono::steady_clock::now() + kServeBound;
  while (!bridge.requests->enqueue(data, size)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  return true;
}

// The loop still serves: a bulk IN request of the hub's device gets its
// success (after a filler entry for a header still waiting for its payload).
void CheckServes(Bridge& bridge, bool headerWaits) {
  if (headerWaits) {
    const uint8_t filler[4] = {};
    if (!Enqueue(bridge, filler, sizeof(filler))) Fail("the requests queue stays full");
  }
  const uint64_t context = ++bridge.nextContext;
  bridge.vhc->Await(context);
  const auto until = std::chrono::steady_clock::now() + kServeBound;
  while (!bridge.client->SendBulkRequest(context, kDeviceId, 2, nuvolink::NUVHCI_DIR_IN, 8, nullptr)) {
    if (std::chrono::steady_clock::now() > until) Fail("the requests queue stays full");
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  uint32_t status = 0;
  while (!bridge.vhc->Done(&status)) {
    if (std::chrono::steady_clock::now() > until) Fail("the event loop no longer serves a request");
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  if (status != 0) Fail("the request after the input failed");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The requests queue's state across entries: a header that announced a
  // payload waits for the next entry.
  std::optional<nuvhci_request> pending;
  std::optional<Submit> last;
  Bridge& bridge = StartBridge();
  // A hub per input, so that what it records goes with the input.
  std::shared_ptr<usbtest::ScriptedHub> hub = usbtest::ScriptedHub::Create(kDeviceId);
  size_t at = 0;
  while (size - at >= 3) {
    const uint8_t tag = data[at];
    const size_t announced = nuvo::le::load16(data + at + 1);
    at += 3;
    const size_t bytes = std::min(announced, size - at);
    const Record record = Copy(data + at, bytes);
    at += bytes;
    switch (tag % 3) {
      case 0: {
        // The kernel's entry, on the real queue; a header's detach type
        // (which ends the connection) becomes an unknown one.
        std::vector<uint8_t> entry(record.bytes.get(), record.bytes.get() + record.size);
        if (!pending && entry.size() >= offsetof(nuvhci_request, type) + sizeof(uint16_t)) {
          uint16_t type = 0;
          memcpy(&type, entry.data() + offsetof(nuvhci_request, type), sizeof(type));
          if (type == nuvolink::NUVHCI_REQ_DETACH) {
            type = 0x7F;
            memcpy(entry.data() + offsetof(nuvhci_request, type), &type, sizeof(type));
          }
        }
        if (!pending && entry.size() >= offsetof(nuvhci_request, context) + sizeof(uint64_t)) {
          uint64_t context = 0;
          memcpy(&context, entry.data() + offsetof(nuvhci_request, context), sizeof(context));
          if ((context >> 32) == (kCheckContexts >> 32)) {
            context ^= uint64_t{1} << 63;
            memcpy(entry.data() + offsetof(nuvhci_request, context), &context, sizeof(context));
          }
        }
        if (!Enqueue(bridge, entry.empty() ? nullptr : entry.data(), static_cast<uint32_t>(entry.size()))) {
          Fail("the requests queue stays full");
        }
        if (pending) {
          const nuvhci_request header = *pending;
          pending.reset();
          CheckMessage(header, record.Span(), last);
          break;
        }
        nuvhci_request request{};
        memcpy(&request, record.bytes.get(), std::min(record.size, sizeof(request)));
        const size_t needed = Driver::Connection::RequestHeaderBytes(request);
        if (needed < nuvolink::kRequestHeaderBytes || needed > sizeof(request)) abort();
        if (record.size < needed) break;  // dropped as malformed
        if (request.payloadLength != 0) {
          pending = request;
          break;
        }
        CheckMessage(request, {}, last);
        break;
      }
      case 1:
        CheckLogRecord(record);
        break;
      default:
        if (last) CheckResponse(record, *last);
        break;
    }
  }
  CheckServes(bridge, pending.has_value());
  hub->Unregister();
  hub.reset();
  // Every message of the input is released: the cache of freed buffers
  // gives their memory back, so none is kept across inputs.
  nuvo::buffer::clearCache();
  return 0;
}
