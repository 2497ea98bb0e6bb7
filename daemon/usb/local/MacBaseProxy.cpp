/*
 * Receives the completion messages of a proxy's asynchronous requests and turns them into
 * callbacks. StartupAsync ties a port to a dispatch queue, each arriving message is read in two
 * steps and dispatched, and OnRequestComplete hands the result to the stored function.
 * ShutdownAsync, also run by the destructor, cancels the source and drains the port.
 */
#include "daemon/usb/local/MacBaseProxy.h"

#include <cstdint>
#include <cstring>
#include <vector>

#include "common/core/Logging.h"

namespace nexalis::USB {

namespace usbdev = nxplatform::usbdev;

namespace {

constexpr uint32_t kHeaderBytes = usbdev::AsyncPort::kHeaderBytes;  // the first receive: the header only
constexpr uint32_t kReceiveSlackBytes = 71;  // added to the message's size for the second receive

}  // namespace

// The record belongs to the request it is passed with; OnRequestComplete deletes it, so it must be
// delivered at most once.
MacBaseProxy::CompletionRecord* MacBaseProxy::NewCompletionRecord(OnTransferComplete completion) {
  return new CompletionRecord{std::move(completion)};
}

void MacBaseProxy::OnRequestComplete(void* record, IOReturn result, void* transferred) {
  auto* completion = static_cast<CompletionRecord*>(record);
  if (completion == nullptr) return;
  if (completion->completion) {
    completion->completion(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(transferred)), result);
  }
  delete completion;
}

MacBaseProxy::MacBaseProxy(usbdev::Entry service) : service_(std::move(service)) {
  NX_LOGGER(0);
  const usbdev::IOReturn result = service_ ? service_->GetPath(usbdev::kServicePlane, path_) : usbdev::kIOReturnBadArgument;
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("IORegistryEntryGetPath(device_service, kIOServicePlane) failed: 0x%x", static_cast<unsigned>(result));
    // A placeholder keeps the proxy constructible when the service is missing or has no path.
    path_ = "???";
  }
}

MacBaseProxy::~MacBaseProxy() { ShutdownAsync(); }

bool MacBaseProxy::StartupAsync(usbdev::AsyncPort::Ptr port, usbdev::DispatchQueue::Ptr queue) {
  NX_LOGGER(0);
  queue_ = std::move(queue);
  if (!queue_) {
    logger.Error("dispatch_queue_t is required to work");
    return false;
  }
  port_ = std::move(port);
  // The handler captures the port and not the proxy, so a late message touches no proxy member.
  usbdev::AsyncPort::Ptr received = port_;
  source_ = port_ ? usbdev::DispatchSource::CreateMachReceive(port_, queue_, [received] { OnMachMessage(received); })
                  : nullptr;
  if (!source_) {
    logger.Error("Unable to create dispatch_source");
    return false;
  }
  source_->Resume();
  return true;
}

void MacBaseProxy::OnMachMessage(const usbdev::AsyncPort::Ptr& port) {
  NX_LOGGER(0);
  uint8_t header[kHeaderBytes] = {};
  usbdev::IOReturn result = port->Receive(header, sizeof(header), true);
  // Too large is the expected answer here: the buffer holds only the header, which tells the
  // message's size. Even success ends the handling.
  if (result != usbdev::kReceiveTooLarge) {
    logger.Error("mach_msg failed: 0x%x", static_cast<unsigned>(result));
    return;
  }
  uint32_t size = 0;
  std::memcpy(&size, header + 4, sizeof(size));
  // Rounded down to a multiple of 4 after adding the slack: a size of 100 gives 171, then 168.
  std::vector<uint8_t> message(static_cast<size_t>(size + kReceiveSlackBytes) & ~static_cast<size_t>(3));
  result = port->Receive(message.data(), static_cast<uint32_t>(message.size()), false);
  if (result != usbdev::kIOReturnSuccess) {
    logger.Error("mach_msg failed: 0x%x", static_cast<unsigned>(result));
    return;
  }
  usbdev::AsyncPort::DispatchCallout(message.data(), size);
}

void MacBaseProxy::ShutdownAsync() {
  if (source_) {
    // What the port still holds runs on the queue after the last handler,
    // so every completion of the proxy's requests runs once.
    usbdev::AsyncPort::Ptr port = port_;
    source_->Cancel([port] {
      while (port && port->Pending() > 0) OnMachMessage(port);
    });
    source_.reset();
  }
  queue_.reset();
}

}  // namespace nexalis::USB
