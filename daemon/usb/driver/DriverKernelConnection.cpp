// The driver bridge's connection in kernel-extension mode: the controller
// client of the proxy service, its mapped request and response queues, the
// dispatch source on the requests queue's port, the launch of the virtual
// host controller, the event loop over the kernel's requests, the
// responses, and the device operations as external methods.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <utility>

#include "common/core/Logging.h"
#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/driver/DriverKernelLink.h"
#include "daemon/usb/driver/KernelSymbols.h"
#include "platform/paths/SystemRoot.h"
#include "usb/nuvo/StatusMaps.h"

namespace nexalis::USB {

namespace iokit = nxplatform::iokit;
namespace usbdev = nxplatform::usbdev;
using iokit::IOReturn;
using nxkernel::kIOReturnBadArgument;
using nxkernel::kIOReturnNotOpen;
using nxkernel::kIOReturnSuccess;

namespace {

constexpr const char* kProxyPathFormat = "IOService:/IOResources/%s";
constexpr const char* kQueueLabel = "us.velmaric.nexalis.iokit";
constexpr size_t kPortMessageRoom = 64;  // bytes after a port message's header

std::atomic<int> payloadPollMs{Driver::Connection::kPayloadPollMs};

unsigned Code(IOReturn code) { return static_cast<unsigned>(code); }
unsigned long long Id(uint64_t id) { return static_cast<unsigned long long>(id); }

}  // namespace

int Driver::Connection::SetPayloadPollMs(int ms) { return payloadPollMs.exchange(ms); }

// The connection handle and the proxy, as the device operations on the
// hubs' threads see them while a shutdown may be letting them go.
iokit::io_connect_t Driver::Connection::KernelConnect() {
  std::lock_guard<std::mutex> lock(linkLock_);
  return kernel_->connect;
}

iokit::io_registry_entry_t Driver::Connection::KernelProxy() {
  std::lock_guard<std::mutex> lock(linkLock_);
  return kernel_->proxy;
}

bool Driver::Connection::StartupKernel() {
  NX_LOGGER(0);
  KernelLink& k = *kernel_;
  char path[128];
  snprintf(path, sizeof(path), kProxyPathFormat, nuvolink::kProxyClassName);
  k.proxy = iokit::IORegistryEntryFromPath(path);
  if (!k.proxy) {
    logger.Error("Driver is not loaded");
    Shutdown();
    return false;
  }
  IOReturn result = iokit::IOServiceOpen(k.proxy, iokit::mach_task_self(), nuvolink::NUVHCI_CLIENT_CONTROLLER,
                                         &k.connect);
  if (result != kIOReturnSuccess) {
    logger.Error("IOServiceOpen() failed with 0x%x", Code(result));
    k.connect = nullptr;
    Shutdown();
    return false;
  }
  result = iokit::IOConnectAddRef(k.connect);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectAddRef() failed with 0x%x", Code(result));
    Shutdown();
    return false;
  }
  k.referenced = true;
  result = iokit::IOConnectMapMemory64(k.connect, nuvolink::NUVHCI_QUEUE_REQUESTS, iokit::mach_task_self(),
                                       &k.requestsAddress, &k.requestsSize, iokit::kIOMapAnywhere);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectMapMemory64(%s) failed with 0x%x", "NUVHCI_QUEUE_REQUESTS", Code(result));
    k.requestsAddress = 0;
    Shutdown();
    return false;
  }
  result = iokit::IOConnectMapMemory64(k.connect, nuvolink::NUVHCI_QUEUE_RESPONSES, iokit::mach_task_self(),
                                       &k.responsesAddress, &k.responsesSize, iokit::kIOMapAnywhere);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectMapMemory64(NUVHCI_QUEUE_RESPONSES) failed with 0x%x", Code(result));
    k.responsesAddress = 0;
    Shutdown();
    return false;
  }
  k.port = iokit::IODataQueueAllocateNotificationPort();
  if (!k.port) {
    logger.Error("IODataQueueAllocateNotificationPort() failed");
    Shutdown();
    return false;
  }
  result = iokit::IOConnectSetNotificationPort(k.connect, nuvolink::NUVHCI_QUEUE_REQUESTS, k.port, 0);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectSetNotificationPort() failed with 0x%x", Code(result));
    Shutdown();
    return false;
  }
  k.queue = usbdev::DispatchQueue::Create(kQueueLabel);
  if (!k.queue) {
    logger.Error("Dispatch queue was not created");
    Shutdown();
    return false;
  }
  // The handlers hold the connection only while they run: a connection
  // dropped meanwhile is not kept alive by its own source.
  std::weak_ptr<Connection> weak = weak_from_this();
  k.source = usbdev::DispatchSource::CreateMachReceive(k.port, k.queue, [weak] {
    std::shared_ptr<Connection> self = weak.lock();
    OnNUVHCIEventEntry(self.get());
  });
  if (!k.source) {
    logger.Error("dispatch_source_create() failed");
    Shutdown();
    return false;
  }
  active_ = true;
  LaunchVHC();
  k.source->Resume();
  return true;
}

void Driver::Connection::LaunchVHC() {
  NX_LOGGER(0);
  // A kernel file that cannot be read or is no image skips the launch
  // silently; so does one that lacks any of the three routines (an address
  // of 0 would name no routine in the running kernel).
  const std::optional<KernelSymbols::LaunchAddresses> addresses =
      KernelSymbols::ReadLaunchAddresses(nxplatform::SystemPath(KernelSymbols::kKernelPath));
  if (!addresses) return;
  if (!addresses->Complete()) {
    logger.Warning("The kernel file lacks a routine the virtual host controller needs; it is not launched");
    return;
  }
  nuvolink::nuvhci_launch_request launch{};
  launch.threadStart = addresses->threadStart;
  launch.physAccess = addresses->physicalWalk;
  launch.printf = addresses->print;
  size_t outSize = 0;
  const IOReturn result = iokit::IOConnectCallStructMethod(KernelConnect(), nuvolink::NUVHCI_SEL_LAUNCH_VHC, &launch,
                                                           sizeof(launch), nullptr, &outSize);
  if (result != kIOReturnSuccess) logger.Error("IOConnectCallStructMethod(NUVHCI_SEL_LAUNCH_VHC): 0x%x", Code(result));
}

void Driver::Connection::ShutdownKernel() {
  NX_LOGGER(0);
  KernelLink& k = *kernel_;
  active_ = false;
  if (k.source) {
    if (!k.source->IsCancelled()) {
      std::weak_ptr<Connection> weak = weak_from_this();
      k.source->Cancel([weak] {
        std::shared_ptr<Connection> self = weak.lock();
        OnNUVHCICancelEntry(self.get());
      });
    }
    k.source.reset();
  }
  // The port goes first, so that no handler waits on it any more; a handler
  // still reading the queue (it sees the connection inactive and stops)
  // finishes before the queue goes.
  if (k.port) {
    const iokit::kern_return_t result = iokit::mach_port_destroy(k.port);
    if (result != kIOReturnSuccess) logger.Error("mach_port_destroy() failed with: 0x%x", Code(result));
  }
  if (k.queue && !k.queue->IsCurrent()) k.queue->Drain();
  k.port = nullptr;
  if (k.requestsAddress != 0) {
    const IOReturn result = iokit::IOConnectUnmapMemory64(k.connect, nuvolink::NUVHCI_QUEUE_REQUESTS,
                                                          iokit::mach_task_self(), k.requestsAddress);
    if (result != kIOReturnSuccess) logger.Error("IOConnectUnmapMemory64 failed with: 0x%x", Code(result));
    k.requestsAddress = 0;
    k.requestsSize = 0;
  }
  // The responses mapping and the handle leave under the link lock: a
  // response then finds the connection closed, and none is writing its
  // payload into the mapping as it goes. The response lock is not taken: a
  // response may be inside its method call, which the kernel can keep
  // waiting (for room on the requests queue, which nobody reads now) until
  // the close. The close runs without either lock and ends every such wait;
  // it also waits for the kernel's controller threads.
  iokit::io_connect_t connect;
  bool referenced = false;
  {
    std::lock_guard<std::mutex> lock(linkLock_);
    if (k.responsesAddress != 0) {
      const IOReturn result = iokit::IOConnectUnmapMemory64(k.connect, nuvolink::NUVHCI_QUEUE_RESPONSES,
                                                            iokit::mach_task_self(), k.responsesAddress);
      if (result != kIOReturnSuccess) {
        logger.Error("IOConnectUnmapMemory64(NUVHCI_QUEUE_RESPONSES) failed with: 0x%x", Code(result));
      }
      k.responsesAddress = 0;
      k.responsesSize = 0;
    }
    connect = std::move(k.connect);
    k.connect = nullptr;
    referenced = std::exchange(k.referenced, false);
  }
  if (connect) {
    if (referenced) iokit::IOConnectRelease(connect);
    iokit::IOServiceClose(connect);
  }
  {
    std::lock_guard<std::mutex> lock(linkLock_);
    k.proxy.reset();
  }
  k.queue.reset();
}

void Driver::Connection::OnNUVHCIEventEntry(void* context) {
  NX_LOGGER(0);
  auto* connection = static_cast<Connection*>(context);
  if (connection == nullptr || !connection->active_) {
    logger.Error("We're not active");
    return;
  }
  connection->OnNUVHCIEvent();
}

void Driver::Connection::OnNUVHCICancelEntry(void* context) {
  NX_LOGGER(0);
  auto* connection = static_cast<Connection*>(context);
  if (connection == nullptr || !connection->active_) {
    logger.Error("We're not active");
    return;
  }
  logger.Debug("%s", "");
}

void Driver::Connection::OnNUVHCIEvent() {
  NX_LOGGER(0);
  KernelLink& k = *kernel_;
  auto* queue = reinterpret_cast<iokit::IODataQueueMemory*>(k.requestsAddress);
  if (queue == nullptr) return;
  if (!noWait_) {
    const IOReturn result = iokit::IODataQueueWaitForAvailableData(queue, k.port);
    if (result != kIOReturnSuccess) {
      // A shutdown ends a wait by destroying the port: nothing failed then.
      if (active_) logger.Error("IODataQueueWaitForAvailableData() failed: 0x%x", Code(result));
      return;
    }
  } else {
    // Only look: take the message that woke the handler, if it is still
    // there, without waiting for one (the port keeps a single message, and a
    // message left there would keep the next ones out).
    uint8_t message[usbdev::AsyncPort::kHeaderBytes + kPortMessageRoom];
    k.port->Receive(message, sizeof(message), false);
    if (!iokit::IODataQueueDataAvailable(queue)) return;
  }
  while (active_) {
    iokit::IODataQueueEntry* entry = iokit::IODataQueuePeek(queue);
    if (entry == nullptr) break;
    nuvolink::nuvhci_request request{};
    std::span<const uint8_t> payload;
    if (pendingHeader_) {
      // This entry is the payload of the saved header.
      request = savedHeader_;
      pendingHeader_ = false;
      payload = std::span<const uint8_t>(entry->data, entry->size);
    } else {
      memcpy(&request, entry->data, std::min<size_t>(entry->size, sizeof(request)));
      if (entry->size < RequestHeaderBytes(request)) {
        logger.Error("Malformed request of %u bytes dropped", entry->size);
        iokit::IODataQueueDequeue(queue, nullptr, nullptr);
        continue;
      }
      if (request.payloadLength != 0) {
        // The payload is the next entry, which the kernel writes after the
        // header: save the header and wait for it.
        savedHeader_ = request;
        pendingHeader_ = true;
        iokit::IODataQueueDequeue(queue, nullptr, nullptr);
        while (active_ && iokit::IODataQueuePeek(queue) == nullptr) {
          std::this_thread::sleep_for(std::chrono::milliseconds(payloadPollMs.load()));
        }
        continue;
      }
    }
    if (request.payloadLength != 0 && payload.size() != request.payloadLength) {
      logger.Error("Payload of request 0x%llx has %zu bytes, %u announced", Id(request.context), payload.size(),
                   request.payloadLength);
    }
    switch (request.type) {
      case nuvolink::NUVHCI_REQ_ISOC:
      case nuvolink::NUVHCI_REQ_INTR:
      case nuvolink::NUVHCI_REQ_CTRL:
      case nuvolink::NUVHCI_REQ_BULK:
        OnKernelSubmit(request, payload);
        break;
      case nuvolink::NUVHCI_REQ_CANCEL:
        OnKernelCancel(request);
        break;
      case nuvolink::NUVHCI_REQ_RESET_PORT:
        OnKernelResetPort(request);
        break;
      case nuvolink::NUVHCI_REQ_CONNECTED:
        logger.Debug("got connect message (dev_id - %llu)", Id(request.deviceId));
        break;
      case nuvolink::NUVHCI_REQ_DISCONNECTED:
        logger.Debug("got disconnect message (dev_id - %llu)", Id(request.deviceId));
        break;
      case nuvolink::NUVHCI_REQ_DETACH:
        logger.Debug("got detach request, detaching ...");
        iokit::IODataQueueDequeue(queue, nullptr, nullptr);
        savedHeader_ = nuvolink::nuvhci_request{};
        Driver::Detach();
        return;
      default:
        // Outside the protocol: the request (and its payload, which went
        // with it) is dropped, and the next one is read.
        logger.Error("unknown packet type %d", static_cast<int>(request.type));
        break;
    }
    savedHeader_ = nuvolink::nuvhci_request{};
    iokit::IODataQueueDequeue(queue, nullptr, nullptr);
  }
}

bool Driver::Connection::SendNUVHCIResponse(const void* response, const void* payload) {
  NX_LOGGER(0);
  if (response == nullptr) return false;
  nuvolink::nuvhci_response record{};
  memcpy(&record, response, nuvolink::kResponseBytes);
  const bool isoch = record.kind != nuvolink::NUVHCI_RESP_GENERAL;
  if (isoch) memcpy(&record, response, nuvolink::kIsocResponseBytes);
  // One response at a time, its payload and then its call.
  std::lock_guard<std::mutex> order(responseLock_);
  iokit::io_connect_t connect;
  {
    std::lock_guard<std::mutex> lock(linkLock_);
    if (userSpace_ || !kernel_->connect || kernel_->responsesAddress == 0) {
      logger.Error("IOConnectCallStructMethod(NUVHCI_SEL_USBCMD): 0x%x", Code(kIOReturnNotOpen));
      return false;
    }
    if (payload != nullptr && record.payloadLength != 0) {
      auto* queue = reinterpret_cast<iokit::IODataQueueMemory*>(kernel_->responsesAddress);
      const IOReturn result = iokit::IODataQueueEnqueue(queue, payload, record.payloadLength);
      if (result != kIOReturnSuccess) {
        logger.Error("IODataQueueEnqueue(payload): 0x%x", Code(result));
        return false;
      }
    }
    connect = kernel_->connect;
  }
  // Without the link lock: a shutdown closes meanwhile, and the call then
  // fails or ends.
  const uint32_t selector = isoch ? nuvolink::NUVHCI_SEL_USBCMD_ISOC : nuvolink::NUVHCI_SEL_USBCMD;
  size_t outSize = 0;
  const IOReturn result = iokit::IOConnectCallStructMethod(connect, selector, &record, record.size, nullptr, &outSize);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectCallStructMethod(NUVHCI_SEL_USBCMD): 0x%x", Code(result));
    return false;
  }
  logger.Debug("message sent");
  return true;
}

bool Driver::Connection::AttachDeviceKernel(uint32_t deviceId, const int speed) {
  NX_LOGGER(0);
  nuvolink::nuvhci_attach_request request{};
  request.deviceId = deviceId;
  request.speed = static_cast<uint32_t>(speed);
  nuvolink::nuvhci_attach_response response{};
  size_t responseSize = sizeof(response);
  const iokit::io_connect_t connect = KernelConnect();
  const IOReturn result = connect ? iokit::IOConnectCallStructMethod(connect, nuvolink::NUVHCI_SEL_ATTACH, &request,
                                                                     sizeof(request), &response, &responseSize)
                                  : kIOReturnNotOpen;
  if (result != kIOReturnSuccess) {
    logger.Error("Attach device failed: 0x%x", Code(result));
    return false;
  }
  logger.Info("Attached virtual device #%d", static_cast<int>(deviceId));
  return true;
}

bool Driver::Connection::DetachDeviceKernel(uint32_t deviceId) {
  NX_LOGGER(0);
  nuvolink::nuvhci_detach_request request{};
  request.deviceId = deviceId;
  size_t outSize = 0;
  const iokit::io_connect_t connect = KernelConnect();
  const IOReturn result = connect ? iokit::IOConnectCallStructMethod(connect, nuvolink::NUVHCI_SEL_DETACH, &request,
                                                                     sizeof(request), nullptr, &outSize)
                                  : kIOReturnNotOpen;
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectCallStructMethod(NUVHCI_SEL_DETACH): 0x%x", Code(result));
    return false;
  }
  logger.Info("Detached virtual device #%d", static_cast<int>(deviceId));
  return true;
}

IOReturn Driver::Connection::CallLocationMethod(uint32_t selector, uint32_t location) {
  const iokit::io_connect_t connect = userSpace_ ? nullptr : KernelConnect();
  if (!connect) return kIOReturnNotOpen;
  nuvolink::nuvhci_location_request request{};
  request.locationId = location;
  size_t outSize = 0;
  return iokit::IOConnectCallStructMethod(connect, selector, &request, sizeof(request), nullptr, &outSize);
}

bool Driver::Connection::ClaimDevice(uint32_t location) {
  NX_LOGGER(0);
  const IOReturn result = CallLocationMethod(nuvolink::NUVHCI_SEL_SHARE, location);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectCallStructMethod(NUVHCI_SEL_SHARE): 0x%x", Code(result));
    return false;
  }
  logger.Info("Claimed physical device at location 0x%08X", location);
  return true;
}

bool Driver::Connection::ReleaseDevice(uint32_t location) {
  NX_LOGGER(0);
  const IOReturn result = CallLocationMethod(nuvolink::NUVHCI_SEL_UNSHARE, location);
  if (result != kIOReturnSuccess) {
    logger.Error("IOConnectCallStructMethod(NUVHCI_SEL_UNSHARE): 0x%x", Code(result));
    return false;
  }
  logger.Info("Released physical device at location 0x%08X", location);
  return true;
}

uint32_t Driver::Connection::GetLocationIDByDevID(uint32_t deviceId) {
  NX_LOGGER(0);
  char key[16];
  if (snprintf(key, sizeof(key), "%x", deviceId) <= 0) {
    logger.Error("Unable to create CFStringRef from devid: 0x%x", deviceId);
    return 0;
  }
  const iokit::io_registry_entry_t proxy = userSpace_ ? nullptr : KernelProxy();
  iokit::io_iterator_t children;
  const IOReturn result = proxy ? iokit::IORegistryEntryGetChildIterator(proxy, nxkernel::kIOServicePlane, &children)
                                : kIOReturnBadArgument;
  if (result != kIOReturnSuccess) {
    logger.Error("Unable to iterate children: 0x%x", Code(result));
    return 0;
  }
  const int pid = getpid();
  uint32_t location = 0;
  while (location == 0) {
    const iokit::io_object_t child = iokit::IOIteratorNext(children);
    if (!child) break;
    if (!iokit::IOObjectConformsTo(child, nuvolink::kUserClientClassName)) continue;
    nxkernel::OSPtr<nxkernel::OSObject> pidValue = iokit::IORegistryEntryCreateCFProperty(child, nuvolink::kPidKey);
    if (!pidValue) {
      logger.Error("IORegistryEntryCreateCFProperty(PID) returned NULL");
      continue;
    }
    auto* pidNumber = nxkernel::OSDynamicCast<nxkernel::OSNumber>(pidValue.get());
    if (pidNumber == nullptr) {
      logger.Error("IORegistryEntryCreateCFProperty(PID) returned not CFNumberRef");
      continue;
    }
    if (static_cast<int>(pidNumber->unsigned32BitValue()) != pid) continue;
    nxkernel::OSPtr<nxkernel::OSObject> devices =
        iokit::IORegistryEntryCreateCFProperty(child, nuvolink::kVirtualDevicesKey);
    if (!devices) {
      logger.Error("IORegistryEntryCreateCFProperty(VirtualDevices) returned NULL");
      continue;
    }
    auto* table = nxkernel::OSDynamicCast<nxkernel::OSDictionary>(devices.get());
    if (table == nullptr) {
      logger.Error("IORegistryEntryCreateCFProperty(VirtualDevices) returned not CFDictionaryRef");
      continue;
    }
    auto* value = nxkernel::OSDynamicCast<nxkernel::OSNumber>(table->getObject(key));
    if (value == nullptr) {
      logger.Error("CFDictionaryGetValue(VirtualDevices) returned not CFNumberRef");
      continue;
    }
    location = value->unsigned32BitValue();
  }
  return location;
}

}  // namespace nexalis::USB
