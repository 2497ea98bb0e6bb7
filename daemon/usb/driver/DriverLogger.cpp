#include "daemon/usb/driver/DriverLogger.h"

#include <atomic>
#include <mutex>
#include <cstdarg>
#include <cstring>

#include "common/core/Logging.h"
#include "common/settings/Global.h"
#include "daemon/usb/local/MacTools.h"
#include "kext/nuproxy/NuvolinkProtocol.h"
#include "platform/iokit/IOKit.h"
#include "platform/usbdev/Dispatch.h"

namespace nexalis::USB {

namespace {

namespace iokit = nxplatform::iokit;
namespace usbdev = nxplatform::usbdev;
using iokit::IOReturn;
using nxkernel::kIOReturnSuccess;

constexpr const char* kQueueLabel = "us.velmaric.vlogger.client";
constexpr const char* kLevelSetting = "driver_log_level";
constexpr int kDefaultLevel = 0;
constexpr int kDaemonChannel = 0;

// The logger client of the proxy service, process-wide; at most one. Attach
// and Detach run under the mutex; the event handler reads the queue on the
// logger's own dispatch queue, which Detach lets finish before it unmaps
// the queue or forgets the port.
struct LoggerState {
  std::mutex mutex;
  iokit::io_service_t service;
  iokit::io_connect_t connect = nullptr;
  bool referenced = false;
  uint64_t logsAddress = 0;
  uint64_t logsSize = 0;
  iokit::mach_port_t port = nullptr;
  usbdev::DispatchQueue::Ptr queue;
  usbdev::DispatchSource::Ptr source;
  // Set once the source runs, cleared when Detach begins: a handler's wait
  // that Detach ends is no failure.
  std::atomic<bool> reading{false};
};

LoggerState& State() {
  static LoggerState* state = new LoggerState();  // lives to the end of the process
  return *state;
}

unsigned Code(IOReturn code) { return static_cast<unsigned>(code); }

// A text field of a record: up to its first zero, never past the field.
std::string Field(const char* field, size_t bytes) { return std::string(field, strnlen(field, bytes)); }

void WriteLine(Core::Logging::Logger& logger, int level, const char* name, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void WriteLine(Core::Logging::Logger& logger, int level, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.VLog(level, name, format, args);
  va_end(args);
}

}  // namespace

std::optional<Driver::Logger::Line> Driver::Logger::ReadRecord(const void* record, size_t size) {
  if (record == nullptr || size != sizeof(nuvolink::nuvhci_log_record)) return std::nullopt;
  nuvolink::nuvhci_log_record r;
  memcpy(&r, record, sizeof(r));
  if (r.level < nuvolink::NUVHCI_LOG_ERROR || r.level > nuvolink::NUVHCI_LOG_DEBUG) return std::nullopt;
  // The time stamp is taken as nanoseconds.
  const uint64_t t = r.timestamp;
  const auto seconds = static_cast<unsigned>(t / 1000000000 % 1000);
  const auto milliseconds = static_cast<unsigned>(t / 1000000 % 1000);
  const auto microseconds = static_cast<unsigned>(t / 1000 % 1000);
  const auto nanoseconds = static_cast<unsigned>(t % 1000);
  const std::string message = Field(r.message, sizeof(r.message));
  char prefix[64];
  snprintf(prefix, sizeof(prefix), "[%u'%03u'%03u'%03u]: ", seconds, milliseconds, microseconds, nanoseconds);
  Line line;
  line.level = static_cast<int>(r.level);
  line.name = Field(r.className, sizeof(r.className)) + "::" + Field(r.function, sizeof(r.function));
  line.text = prefix + message;
  return line;
}

bool Driver::Logger::WriteRecord(const void* record, size_t size) {
  const std::optional<Line> line = ReadRecord(record, size);
  if (!line) return false;
  NX_LOGGER(kLogChannel);
  // The kernel chose the level; the daemon writes this channel at every level.
  if (logger.IsEnabled(line->level)) WriteLine(logger, line->level, line->name.c_str(), "%s", line->text.c_str());
  return true;
}

void Driver::Logger::Attach() {
  NX_LOGGER(kLogChannel);
  LoggerState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  if (state.service) {
    logger.Error("logger is already attached");
    return;
  }
  state.service = iokit::IOServiceGetMatchingService(iokit::IOServiceMatching(nuvolink::kProxyClassName));
  if (!state.service) {
    // The proxy service comes with the kernel extensions; a computer whose
    // remote devices the user-space host controller serves has none, and
    // nothing to log from it. That is a debug note of the daemon's own, on
    // its channel and under its level: this channel is written at every
    // level for the kernel's records.
    if (MacTools::UseIOUSBHostController()) {
      Core::Logging::Logger(logger.GetName().c_str(), kDaemonChannel).Debug("no logger service");
    } else {
      logger.Error("no logger service");
    }
    return;
  }
  IOReturn result =
      iokit::IOServiceOpen(state.service, iokit::mach_task_self(), nuvolink::NUVHCI_CLIENT_LOGGER, &state.connect);
  if (result != kIOReturnSuccess) {
    logger.Error("IOServiceOpen failed: %x", Code(result));
    state.connect = nullptr;
    return;
  }
  result = iokit::IOConnectAddRef(state.connect);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectAddRef() failed with 0x%x", Code(result));
    return;
  }
  state.referenced = true;
  result = iokit::IOConnectMapMemory64(state.connect, nuvolink::NUVHCI_QUEUE_LOGS, iokit::mach_task_self(),
                                       &state.logsAddress, &state.logsSize, iokit::kIOMapAnywhere);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectMapMemory64(NUVHCI_QUEUE_LOGS) failed with 0x%x", Code(result));
    state.logsAddress = 0;
    return;
  }
  state.port = iokit::IODataQueueAllocateNotificationPort();
  if (!state.port) {
    logger.Error("IODataQueueAllocateNotificationPort() failed");
    return;
  }
  result = iokit::IOConnectSetNotificationPort(state.connect, nuvolink::NUVHCI_QUEUE_LOGS, state.port, 0);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectSetNotificationPort() failed with 0x%x", Code(result));
    return;
  }
  state.queue = usbdev::DispatchQueue::Create(kQueueLabel);
  if (!state.queue) {
    logger.Error("dispatch_queue_create() failed");
    return;
  }
  state.source = usbdev::DispatchSource::CreateMachReceive(state.port, state.queue, [] { OnEvent(); });
  if (!state.source) {
    logger.Error("dispatch_source_create() failed");
    return;
  }
  const uint64_t level =
      static_cast<uint32_t>(Settings::Global::GetInt(kLevelSetting, kDefaultLevel, true));
  uint32_t outCount = 0;
  iokit::IOConnectCallScalarMethod(state.connect, nuvolink::NUVHCI_SEL_SET_LOG_LEVEL, &level, 1, nullptr, &outCount);
  state.reading = true;
  state.source->Resume();
}

void Driver::Logger::Detach() {
  NX_LOGGER(kLogChannel);
  LoggerState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.reading = false;
  if (state.source) {
    if (!state.source->IsCancelled()) state.source->Cancel([] { OnCancel(); });
    state.source.reset();
  }
  // The port goes first, so that no handler waits on it any more; a handler
  // still reading the queue finishes before the queue goes.
  if (state.port) {
    const iokit::kern_return_t result = iokit::mach_port_destroy(state.port);
    if (result != kIOReturnSuccess) logger.Error("mach_port_destroy() failed with: 0x%x", Code(result));
  }
  if (state.queue && !state.queue->IsCurrent()) state.queue->Drain();
  state.port = nullptr;
  if (state.logsAddress != 0) {
    const IOReturn result = iokit::IOConnectUnmapMemory64(state.connect, nuvolink::NUVHCI_QUEUE_LOGS,
                                                          iokit::mach_task_self(), state.logsAddress);
    if (result != kIOReturnSuccess) logger.Error("IOConnectUnmapMemory64 failed with: 0x%x", Code(result));
    state.logsAddress = 0;
    state.logsSize = 0;
  }
  if (state.connect) {
    if (state.referenced) iokit::IOConnectRelease(state.connect);
    state.referenced = false;
    iokit::IOServiceClose(state.connect);
    state.connect = nullptr;
  }
  state.service.reset();
  state.queue.reset();
}

bool Driver::Logger::IsAttached() {
  LoggerState& state = State();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.connect != nullptr && state.source != nullptr;
}

void Driver::Logger::OnEvent() {
  NX_LOGGER(kLogChannel);
  LoggerState& state = State();
  // Read without the mutex: the fields are set before the source exists,
  // and Detach changes them only after this handler has finished.
  auto* queue = reinterpret_cast<iokit::IODataQueueMemory*>(state.logsAddress);
  if (queue == nullptr) return;
  const IOReturn result = iokit::IODataQueueWaitForAvailableData(queue, state.port);
  if (result != kIOReturnSuccess) {
    if (state.reading) logger.Error("IODataQueueWaitForAvailableData() failed: 0x%x", Code(result));
    return;
  }
  while (iokit::IODataQueueEntry* entry = iokit::IODataQueuePeek(queue)) {
    WriteRecord(entry->data, entry->size);  // records of another size or level are dropped
    iokit::IODataQueueDequeue(queue, nullptr, nullptr);
  }
}

void Driver::Logger::OnCancel() {
  NX_LOGGER(kLogChannel);
  logger.Error("got cancel");
}

}  // namespace nexalis::USB
