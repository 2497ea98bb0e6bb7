/*
 * Plays the daemon's side of a virtual host controller, with device models supplying the answers.
 * PumpLocked takes a request and its payload off the requests queue and records it. Serve then
 * asks the device model, and Respond returns the answer through the controller client. Open must
 * succeed first, because the client and the notification port come from it. pumpMutex_ admits one
 * answerer at a time, either Pump or the thread. mutex_ guards the devices, the records and the
 * held requests, and is released before a device model or the client is called, since Serve needs
 * it again.
 */
#include "testbed/ehci/DaemonDouble.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "kext/nuproxy/NuvolinkProxy.h"
#include "platform/kernel/IOUserClient.h"
#include "platform/kernel/KernelImage.h"
#include "platform/kernel/KernelTask.h"

namespace nxtestbed::ehci {

using namespace nuvolink;
using namespace nxkernel;

namespace {

constexpr uint32_t kStalled = 0xe000404f;

// Shortens an answer to what the host asked for and never pads it: the 39-byte configuration asked
// for with 9 gives its first 9 bytes, and asked for with 255 it stays at 39.
std::vector<uint8_t> Cut(std::vector<uint8_t> bytes, size_t length) {
  if (bytes.size() > length) bytes.resize(length);
  return bytes;
}

// The zeros of an OUT answer's data entry, as many as a queue holds; made
// once and only read.
const uint8_t* Zeros(size_t bytes) {
  // A function-local static is initialised once even when threads race here, and it lives as long
  // as the process. If the allocation fails the result is null, which Respond turns into
  // kIOReturnNoMemory for a non-empty answer.
  static const void* const zeros = std::calloc(kQueueBytes, 1);
  return bytes <= kQueueBytes ? static_cast<const uint8_t*>(zeros) : nullptr;
}

}  // namespace

// ---- LoopbackDevice ----

std::vector<uint8_t> LoopbackDevice::DeviceDescriptor() {
  return {18, 1, 0x00, 0x02, 0xFF, 0, 0, 64, 0x09, 0x12, 0x01, 0x00, 0x00, 0x01, 0, 0, 0, 1};
}

std::vector<uint8_t> LoopbackDevice::ConfigurationDescriptor() {
  // The third byte is the total length, 9 + 9 + 7 + 7 + 7 = 39, and has to follow any change to
  // the list. A host reads the first 9 bytes, takes the total from them and asks again for that
  // many.
  return {
      9, 2, 39, 0, 1, 1, 0, 0x80, 50,      // configuration 1, one interface
      9, 4, 0, 0, 3, 0xFF, 0, 0, 0,        // interface 0, three endpoints
      7, 5, 0x81, 0x03, 8, 0, 8,           // interrupt IN, interval 8
      7, 5, 0x02, 0x02, 0x00, 0x02, 0,     // bulk OUT, 512 bytes
      7, 5, 0x82, 0x02, 0x00, 0x02, 0,     // bulk IN, 512 bytes
  };
}

// Replaces an earlier setting instead of adding to it, so a count of 0 cancels it. A held request
// that is asked again goes through Transfer too and uses up one of the count.
void LoopbackDevice::FailNext(uint32_t status, unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failNext_ = status;
  failNextCount_ = count;
}

void LoopbackDevice::FailControl(uint32_t status, unsigned count) {
  std::lock_guard<std::mutex> lock(mutex_);
  failControl_ = status;
  failControlCount_ = count;
}

uint8_t LoopbackDevice::Configuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

SimUsbDevice::Answer LoopbackDevice::Control(const IOUSBDevRequest& setup, const std::vector<uint8_t>&) {
  std::lock_guard<std::mutex> lock(mutex_);
  Answer answer;
  // The injected failure comes before the request is looked at, so a failed SET_CONFIGURATION
  // leaves configuration_ as it was.
  if (failControlCount_ > 0) {
    --failControlCount_;
    answer.status = failControl_;
    return answer;
  }
  const uint8_t type = setup.bmRequestType;
  const uint8_t request = setup.bRequest;
  if (type == 0x80 && request == 6) {
    // The descriptor type is the high byte of wValue: 0x0200 gives 2, the configuration. The index
    // in the low byte is ignored.
    const uint8_t descriptor = static_cast<uint8_t>(setup.wValue >> 8);
    if (descriptor == 1) {
      answer.data = Cut(DeviceDescriptor(), setup.wLength);
    } else if (descriptor == 2) {
      answer.data = Cut(ConfigurationDescriptor(), setup.wLength);
    } else {
      answer.status = kStalled;
    }
  } else if (type == 0x00 && request == 9) {
    configuration_ = static_cast<uint8_t>(setup.wValue);
  } else if (type == 0x80 && request == 8) {
    answer.data = Cut({configuration_}, setup.wLength);
  } else if (type == 0x80 && request == 0) {
    answer.data = Cut({0, 0}, setup.wLength);
  } else if (type == 0x02 && request == 1) {
    // CLEAR_FEATURE(ENDPOINT_HALT): nothing halts here.
  } else {
    answer.status = kStalled;
  }
  return answer;
}

SimUsbDevice::Answer LoopbackDevice::Transfer(uint8_t endpoint, bool in, uint32_t length,
                                              const std::vector<uint8_t>& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  Answer answer;
  // Checked ahead of the endpoint, so even the interrupt endpoint answers with the failure instead
  // of holding, and the data of a failed OUT is not stored.
  if (failNextCount_ > 0) {
    --failNextCount_;
    answer.status = failNext_;
    return answer;
  }
  if (endpoint == 1 && in) {
    answer.hold = true;  // the interrupt endpoint has nothing to report
  } else if (endpoint == 2 && !in) {
    if (!sinkSource_) stored_.insert(stored_.end(), out.begin(), out.end());
  } else if (endpoint == 2 && in) {
    if (sinkSource_) {
      answer.data.assign(length, 0x5A);
    } else if (stored_.empty()) {
      answer.hold = true;
    } else {
      // The store is a plain byte stream that forgets where one OUT ended. After an OUT of 700
      // bytes, an IN of 512 gets 512 and the next one gets the remaining 188.
      const size_t take = std::min<size_t>(length, stored_.size());
      answer.data.assign(stored_.begin(), stored_.begin() + static_cast<ptrdiff_t>(take));
      stored_.erase(stored_.begin(), stored_.begin() + static_cast<ptrdiff_t>(take));
    }
  } else {
    answer.status = kStalled;
  }
  return answer;
}

// ---- DaemonDouble ----

DaemonDouble::DaemonDouble(int pid) : pid_(pid) {}

// The thread ends first because it uses both client_ and port_. The client is closed only when it
// is still active, but its reference is released either way.
DaemonDouble::~DaemonDouble() {
  StopThread();
  if (client_) {
    TaskScope scope(UserTask(pid_, 0));
    if (!client_->isInactive()) client_->clientClose();
    client_->release();
    client_ = nullptr;
  }
  if (port_) port_->Destroy();
}

// Call it once per double, since client_ and port_ are assigned without a look at earlier values.
// If registering the port fails, the client stays set and the destructor closes it.
IOReturn DaemonDouble::Open() {
  OSPtr<NuvolinkProxy> proxy = NuvolinkProxy::GetShared();
  if (!proxy) return kIOReturnNotFound;
  task_t task = UserTask(pid_, 0);
  TaskScope scope(task);
  IOUserClient* made = nullptr;
  const IOReturn result = proxy->newUserClient(task, task, NUVHCI_CLIENT_CONTROLLER, nullptr, &made);
  if (result != kIOReturnSuccess) return result;
  // The reference handed out in made passes to client_, and the destructor gives it back. When the
  // cast fails, it is released here instead.
  client_ = OSDynamicCast<NuvolinkUserClient>(made);
  if (!client_) {
    if (made) made->release();
    return kIOReturnError;
  }
  port_ = nxplatform::usbdev::AsyncPort::Create();
  return client_->registerNotificationPort(port_, NUVHCI_QUEUE_REQUESTS, 0);
}

IOReturn DaemonDouble::Launch() {
  if (!client_) return kIOReturnNotOpen;
  const nuvhci_launch_request request{KernelImage::FileValue(KernelImage::kThreadStart),
                                      KernelImage::FileValue(KernelImage::kApplyFuncPhys),
                                      KernelImage::FileValue(KernelImage::kPrintf)};
  IOExternalMethodArguments arguments;
  arguments.selector = NUVHCI_SEL_LAUNCH_VHC;
  arguments.structureInput = &request;
  arguments.structureInputSize = sizeof(request);
  TaskScope scope(UserTask(pid_, 0));
  return client_->externalMethod(NUVHCI_SEL_LAUNCH_VHC, &arguments);
}

OSPtr<NuvolinkVHC> DaemonDouble::Controller() {
  return client_ ? client_->GetHostController() : nullptr;
}

IOReturn DaemonDouble::Attach(uint64_t deviceId, uint32_t speed, std::shared_ptr<SimUsbDevice> device,
                              uint32_t* location) {
  if (!client_) return kIOReturnNotOpen;
  {
    // The device is entered before the controller hears of it. With the thread running, requests
    // can arrive while the attach call is still under way, and Serve would answer them with
    // kIOReturnNoDevice. The lock ends before the call, as Serve takes it too.
    std::lock_guard<std::mutex> lock(mutex_);
    devices_[deviceId] = std::move(device);
  }
  const nuvhci_attach_request request{deviceId, speed, 0};
  nuvhci_attach_response response{};
  IOExternalMethodArguments arguments;
  arguments.selector = NUVHCI_SEL_ATTACH;
  arguments.structureInput = &request;
  arguments.structureInputSize = sizeof(request);
  arguments.structureOutput = &response;
  arguments.structureOutputSize = sizeof(response);
  TaskScope scope(UserTask(pid_, 0));
  const IOReturn result = client_->externalMethod(NUVHCI_SEL_ATTACH, &arguments);
  // The response starts out zeroed, so the location reads 0 when the method fails without filling
  // it in.
  if (location) *location = response.locationId;
  return result;
}

IOReturn DaemonDouble::Detach(uint64_t deviceId) {
  if (!client_) return kIOReturnNotOpen;
  const nuvhci_detach_request request{deviceId};
  IOExternalMethodArguments arguments;
  arguments.selector = NUVHCI_SEL_DETACH;
  arguments.structureInput = &request;
  arguments.structureInputSize = sizeof(request);
  IOReturn result;
  {
    TaskScope scope(UserTask(pid_, 0));
    result = client_->externalMethod(NUVHCI_SEL_DETACH, &arguments);
  }
  // The device goes only after the detach call, so requests sent during the call still find it. It
  // is removed even when the call fails.
  std::lock_guard<std::mutex> lock(mutex_);
  devices_.erase(deviceId);
  return result;
}

IOReturn DaemonDouble::Respond(uint64_t context, uint32_t status, const uint8_t* data, size_t size) {
  // The data entry goes in before the method call that announces its length, so the receiver finds
  // it waiting. If it cannot be queued, the function returns without sending the response. A size
  // of 0 puts no entry on the queue.
  OSPtr<IOSharedDataQueue> responses = client_->GetQueue(NUVHCI_QUEUE_RESPONSES);
  if (size != 0 && (!data || !responses || !responses->enqueue(data, static_cast<uint32_t>(size)))) {
    return kIOReturnNoMemory;
  }
  nuvhci_response response{};
  response.size = kResponseBytes;
  response.kind = NUVHCI_RESP_GENERAL;
  response.payloadLength = static_cast<uint32_t>(size);
  response.context = context;
  response.status = status;
  IOExternalMethodArguments arguments;
  arguments.selector = NUVHCI_SEL_USBCMD;
  arguments.structureInput = &response;
  arguments.structureInputSize = kResponseBytes;
  TaskScope scope(UserTask(pid_, 0));
  return client_->externalMethod(NUVHCI_SEL_USBCMD, &arguments);
}

// Asks the request's device; false when the device holds it.
bool DaemonDouble::Serve(const Request& request) {
  const nuvhci_request& header = request.header;
  // This copy of the pointer keeps the model alive while it is being asked, even if Detach erases
  // it from the map meanwhile.
  std::shared_ptr<SimUsbDevice> device;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = devices_.find(header.deviceId);
    if (found != devices_.end()) device = found->second;
  }
  if (!device) {
    Respond(header.context, static_cast<uint32_t>(kIOReturnNoDevice), nullptr, 0);
    return true;
  }
  const bool in = header.direction == NUVHCI_DIR_IN;
  SimUsbDevice::Answer answer;
  // The limit for IN data: transferLength for bulk and interrupt requests, wLength of the setup
  // packet for control requests.
  uint32_t requested = header.transferLength;
  if (header.type == NUVHCI_REQ_CTRL) {
    answer = device->Control(header.setup, request.payload);
    requested = header.setup.wLength;
  } else {
    answer = device->Transfer(header.endpoint, in, header.transferLength, request.payload);
  }
  if (answer.hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The whole request is kept, payload included, because RetryHeld passes it through Serve again
    // from the start.
    held_.push_back({request, device});
    return false;
  }
  if (answer.status != 0) {
    Respond(header.context, answer.status, nullptr, 0);
  } else if (in) {
    // The device's data, at most what was asked for.
    const std::vector<uint8_t> data = Cut(std::move(answer.data), requested);
    Respond(header.context, answer.status, data.data(), data.size());
  } else {
    // As many zeros as were written, which tells the controller the amount.
    const size_t written = request.payload.size();
    Respond(header.context, answer.status, Zeros(written), written);
  }
  return true;
}

// Takes the list out under the lock and serves it without the lock, since Serve locks mutex_
// itself and may hold a request again. Such a request goes onto the fresh list, in the same order.
// No cancel can slip in between, because this runs under pumpMutex_.
void DaemonDouble::RetryHeld() {
  std::vector<Pending> held;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held.swap(held_);
  }
  for (const Pending& pending : held) Serve(pending.request);
}

size_t DaemonDouble::Pump() {
  // A header and its payload are two queue entries, and two answerers at once could tear them
  // apart.
  std::lock_guard<std::mutex> pump(pumpMutex_);
  return PumpLocked();
}

size_t DaemonDouble::PumpLocked() {
  if (!client_) return 0;
  OSPtr<IOSharedDataQueue> queue = client_->GetQueue(NUVHCI_QUEUE_REQUESTS);
  if (!queue) return 0;
  size_t taken = 0;
  // Takes the head entry whole (an entry may be larger than the queue's
  // nominal entry size: a request's payload is one entry).
  auto take = [&](std::vector<uint8_t>* bytes) {
    IODataQueueEntry* entry = queue->peek();
    if (!entry) return false;
    // Copied before the dequeue, because the entry lies in the queue's own memory, which the
    // sender may fill again once it is taken.
    bytes->assign(entry->data, entry->data + entry->size);
    uint32_t size = 0;
    return queue->dequeue(nullptr, &size);
  };
  std::vector<uint8_t> buffer;
  while (take(&buffer)) {
    Request request;
    // The header starts zeroed, so a short entry leaves its missing fields at 0, and a long one is
    // cut to the header's size.
    std::memcpy(&request.header, buffer.data(), std::min(buffer.size(), sizeof(request.header)));
    if (request.header.payloadLength != 0) {
      // The sender puts the payload right after the header: wait for it on
      // the notification port when it is not there yet.
      while (!queue->peek()) {
        uint8_t message[64];
        // A failed wait still looks at the queue once more, because the payload may have come
        // without a message. If there is none, the loop ends and the request is served with an
        // empty payload.
        if (port_->ReceiveWait(message, sizeof(message), std::chrono::seconds(20)) != kIOReturnSuccess &&
            !queue->peek()) {
          break;
        }
      }
      take(&request.payload);
    }
    ++taken;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Recorded before the device is asked, so WaitForRequests can return while the answer is
      // still on its way.
      requests_.push_back(keepPayloads_ ? request : Request{request.header, {}});
    }
    taken_.notify_all();
    switch (request.header.type) {
      case NUVHCI_REQ_CTRL:
      case NUVHCI_REQ_BULK:
      case NUVHCI_REQ_INTR:
        // An answered OUT may have given the device data for an IN it holds: an IN on 0x82 waits,
        // an OUT on 0x02 fills the store, and the retry completes the IN.
        if (Serve(request) && request.header.direction == NUVHCI_DIR_OUT) RetryHeld();
        break;
      case NUVHCI_REQ_CANCEL: {
        std::lock_guard<std::mutex> lock(mutex_);
        std::erase_if(held_, [&](const Pending& pending) {
          return pending.request.header.context == request.header.context;
        });
        break;
      }
      default:
        break;  // port resets and service messages need no answer here
    }
  }
  return taken;
}

void DaemonDouble::StartThread() {
  if (thread_.joinable() || !port_) return;
  // No lock is needed here, since the thread that reads the flag does not exist yet.
  stopping_ = false;
  thread_ = std::thread([this] {
    uint8_t message[64];
    for (;;) {
      {
        std::lock_guard<std::mutex> pump(pumpMutex_);
        if (stopping_) return;
        // The queue is emptied before each wait, so entries that came before the thread started
        // are answered without a new message.
        PumpLocked();
      }
      const IOReturn received = port_->ReceiveWait(message, sizeof(message), std::chrono::milliseconds(-1));
      if (received != kIOReturnSuccess && port_->IsDestroyed()) return;
    }
  });
}

// Setting the flag under pumpMutex_ waits for a running pump to finish. The message then wakes the
// thread if it is blocked on the port, and it sees the flag on its next round.
void DaemonDouble::StopThread() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> pump(pumpMutex_);
    stopping_ = true;
  }
  port_->SendMessage(1);
  thread_.join();
}

std::vector<DaemonDouble::Request> DaemonDouble::Requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void DaemonDouble::KeepPayloads(bool keep) {
  std::lock_guard<std::mutex> lock(mutex_);
  keepPayloads_ = keep;
}

// This also restarts the count that WaitForRequests compares with, as that is the length of the
// same list.
void DaemonDouble::ClearRequests() {
  std::lock_guard<std::mutex> lock(mutex_);
  requests_.clear();
}

size_t DaemonDouble::Held() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_.size();
}

bool DaemonDouble::WaitForRequests(size_t count, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return taken_.wait_for(lock, bound, [&] { return requests_.size() >= count; });
}

}  // namespace nxtestbed::ehci
