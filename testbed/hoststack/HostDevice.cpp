/*
 * Runs one USB device from the host's side of a controller interface: it enumerates and configures
 * the device, moves data to and from its endpoints, and resets or tears it down. A submit call
 * builds a HostTransfer, Queue places its messages on the endpoint's ring and rings the doorbell,
 * and OnTransferEvent later matches each completion to its transfer by slot address and wakes the
 * waiter. Commands go through HostStack::CommandOn, with the device's mutex_ released while they
 * are answered. Where both locks are needed, the device's mutex_ is taken before the transfer's.
 * Enumerate has to come first, since it obtains the address and the default endpoint that control
 * requests use; after Teardown, Queue refuses new work.
 */
#include "testbed/hoststack/HostDevice.h"

#include <algorithm>
#include <cstring>

#include "common/core/PathCounters.h"
#include "testbed/hoststack/HostStack.h"

namespace hoststack {

usbhost::DeviceRequest Request(uint8_t type, uint8_t request, uint16_t value, uint16_t index, uint16_t length) {
  usbhost::DeviceRequest r;
  r.bmRequestType = type;
  r.bRequest = request;
  r.wValue = value;
  r.wIndex = index;
  r.wLength = length;
  return r;
}

namespace {

using usbhost::Message;

constexpr uint8_t kClearFeature = 1;
constexpr uint16_t kFeatureEndpointHalt = 0;
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kSetInterface = 11;
constexpr uint8_t kDescriptorDevice = 1;
constexpr uint8_t kDescriptorConfiguration = 2;
constexpr uint8_t kDescriptorString = 3;
constexpr uint8_t kDescriptorInterface = 4;
constexpr uint8_t kDescriptorEndpoint = 5;
constexpr size_t kDeviceDescriptorBytes = 18;
constexpr size_t kConfigurationHeadBytes = 9;
constexpr size_t kConfigurationValueOffset = 5;  // bConfigurationValue
// The length field of a string descriptor is one byte, so 255 asks for the longest there can be.
constexpr uint16_t kStringBytes = 255;

// Packet size assumed for endpoint 0 until the device has told its own: 8 at low speed, 512 at
// SuperSpeed, otherwise 64. Enumerate corrects it from the first 8 bytes of the device descriptor.
uint16_t DefaultMaxPacket(uint32_t speed) {
  switch (speed) {
    case usbhost::kSpeedLow:
      return 8;
    case usbhost::kSpeedSuper:
      return 512;
    default:
      return 64;
  }
}

// The valid bit is part of the control word from the start; the slot becomes the controller's only
// when QueueLocked stores that word.
Message TransferMessage(uint32_t type, uint32_t data0, uint64_t data1) {
  return Message{type | usbhost::kControlValid, data0, data1};
}

}  // namespace

// HostTransfer

bool HostTransfer::Wait(std::chrono::milliseconds bound) {
  // False means the bound ran out. The transfer is not cancelled by that: it stays in flight and
  // can still complete later.
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, bound, [&] { return done_; });
}

bool HostTransfer::Done() {
  std::lock_guard<std::mutex> lock(mutex_);
  return done_;
}

// A snapshot that may be taken before the end: after a timeout it can hold the isochronous frames,
// or the control data, that have already arrived, with the transfer not marked completed.
Result HostTransfer::Outcome() {
  std::lock_guard<std::mutex> lock(mutex_);
  Result result = result_;
  // The IN data is taken from the buffer by the waiting thread, not by the
  // controller's thread that reported it: the chain's answer goes on at once.
  if (dataReady_) result.data.assign(buffer_.begin(), buffer_.begin() + result_.length);
  return result;
}

// Called with mutex_ held. The first outcome wins, so giving up a transfer that has already failed
// keeps the status of that failure. Without notify the caller has to call Wake itself.
void HostTransfer::Finish(bool completed, int status, bool notify) {
  if (done_) return;
  // The completion leaves the controller's thread for the waiting one.
  nexalis::PathCounters::HandOff(nexalis::PathCounters::Direction::kIn);
  done_ = true;
  result_.completed = completed;
  result_.status = status;
  if (notify) changed_.notify_all();
}

// Sets finished only for the one event that ends the transfer, so the caller wakes the waiter
// once. The wake is left to the caller because this still holds the lock the waiter needs.
bool HostTransfer::OnCompletion(const usbhost::Event& event, bool& finished) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool wasDone = done_;
  const bool last = OnCompletionLocked(event);
  finished = !wasDone && done_;
  return last;
}

// Needs no lock: done_ was set under mutex_, so a waiter either sees it before sleeping or is
// already waiting and gets this signal.
void HostTransfer::Wake() { changed_.notify_all(); }

// Takes one completion into the result; false when the message belongs to another transfer or the
// outcome is already settled. Isochronous transfers go on past a failed frame to the last message,
// whereas other kinds end at the first failure.
bool HostTransfer::OnCompletionLocked(const usbhost::Event& event) {
  auto it = std::find(messages_.begin(), messages_.end(), event.transfer);
  if (it == messages_.end()) return false;
  const size_t index = static_cast<size_t>(it - messages_.begin());
  // Counted even after the transfer is done, since the slots given back decide when it may leave
  // the in-flight list. The maximum lets a completion for a later message cover the earlier ones:
  // an event for index 2 alone makes this 3.
  consumed_ = std::max(consumed_, index + 1);
  if (done_) return false;
  const bool last = index + 1 == messages_.size();

  if (kind_ == Kind::kIsochronous) {
    size_t offset = 0;
    // Frames lie back to back in the buffer. With lengths 100, 200 and 300, frame 2 starts at 300.
    for (size_t i = 0; i < index; ++i) offset += frameLengths_[i];
    Result frame;
    frame.completed = true;
    frame.status = event.status;
    // Capped at the frame's own share, so that the copy below cannot run into the next frame or
    // past the buffer.
    frame.length = std::min(event.length, frameLengths_[index]);
    if (in_ && event.status == usbhost::kTransferSuccess) {
      frame.data.assign(buffer_.begin() + static_cast<long>(offset),
                        buffer_.begin() + static_cast<long>(offset + frame.length));
    }
    // Frames passed over without an event remain as default results, which keeps each frame at the
    // index it was submitted with.
    if (result_.frames.size() < index + 1) result_.frames.resize(index + 1);
    result_.frames[index] = std::move(frame);
    result_.length += result_.frames[index].length;
    // Until the last frame, status holds the first failure, with 0 for none. A later failure
    // doesn't replace it, and the whole transfer ends with it.
    if (event.status != usbhost::kTransferSuccess && result_.status == 0) result_.status = event.status;
    if (last) {
      const int status = result_.status != 0 ? result_.status : usbhost::kTransferSuccess;
      result_.status = 0;
      Finish(true, status, false);
    }
    return last;
  }

  if (event.status != usbhost::kTransferSuccess) {
    Finish(true, event.status, false);
    return true;
  }
  if (index == dataMessage_) {
    // Outcome copies this many bytes from the buffer, so a larger count from the event must not
    // get through. A control request without data has an empty buffer, which makes the length 0.
    result_.length = std::min<uint32_t>(event.length, static_cast<uint32_t>(buffer_.size()));
    dataReady_ = in_;  // the controller writes the buffer no more
  }
  if (last) Finish(true, usbhost::kTransferSuccess, false);
  return last;
}

// HostEndpoint

HostEndpoint::HostEndpoint(const uint8_t descriptor[7], size_t slots) : ring_(slots + 1) {
  std::memcpy(descriptor_.data(), descriptor, descriptor_.size());
}

// Stores the size low byte first in the descriptor's wMaxPacketSize; 512 becomes 0x00, 0x02. This
// changes only the host's copy, and the controller learns of it through UpdateEndpoint.
void HostEndpoint::SetMaxPacketSize(uint16_t size) {
  descriptor_[4] = static_cast<uint8_t>(size);
  descriptor_[5] = static_cast<uint8_t>(size >> 8);
}

// Where the controller must read next after a command has moved it. This can be the link slot when
// the ring has just filled up to it; the next QueueLocked writes the link there first, so the
// address is still right.
const Message* HostEndpoint::NextSlot() { return &ring_[producer_]; }

// A slot is free while its valid bit is clear. GiveUpQueued also clears the bit, to take back
// messages that were not processed.
bool HostEndpoint::FreeLocked(size_t slot) const {
  return (usbhost::LoadControl(&ring_[slot]) & usbhost::kControlValid) == 0;
}

// Called with the device's mutex_ held. Room is checked before anything is written, so a refusal
// leaves the ring and the producer position as they were. The slot addresses go to placed, by
// which completions are matched later.
bool HostEndpoint::QueueLocked(const std::vector<Message>& messages, std::vector<const Message*>& placed) {
  const size_t link = ring_.size() - 1;
  // Room first: every slot the messages (and a link when the ring wraps) take.
  size_t at = producer_;
  for (size_t i = 0; i < messages.size(); ++i) {
    if (at == link) {
      if (!FreeLocked(link)) return false;
      at = 0;
    }
    if (!FreeLocked(at)) return false;
    ++at;
  }
  // With 4 slots the link is index 4. If producer_ is 3 and two messages come, the first goes to
  // slot 3, the link is written at 4, the second goes to slot 0, and producer_ ends at 1.
  for (const Message& message : messages) {
    if (producer_ == link) {
      Message& slot = ring_[link];
      slot.data0 = 0;
      slot.data1 = usbhost::WordOf(&ring_[0]);
      usbhost::StoreControl(&slot, usbhost::kTransferLink | usbhost::kControlValid);
      producer_ = 0;
    }
    Message& slot = ring_[producer_];
    slot.data0 = message.data0;
    slot.data1 = message.data1;
    // The control word goes in last: its valid bit hands the slot over, so the data words have to
    // be in place by then.
    usbhost::StoreControl(&slot, message.control);
    placed.push_back(&slot);
    ++producer_;
  }
  return true;
}

// HostDevice

HostDevice::HostDevice(HostStack& stack, usbhost::ControllerInterface::Ptr controller, int controllerIndex,
                       uint8_t port, uint32_t speed, std::chrono::milliseconds bound, size_t slots)
    : stack_(stack),
      controller_(std::move(controller)),
      controllerIndex_(controllerIndex),
      port_(port),
      speed_(speed),
      bound_(bound),
      slots_(slots) {}

std::vector<uint8_t> HostDevice::DeviceDescriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceDescriptor_;
}

std::vector<uint8_t> HostDevice::ConfigurationDescriptor() {
  std::lock_guard<std::mutex> lock(mutex_);
  return configuration_;
}

// Little-endian at offset 8 of the device descriptor: bytes 0x34, 0x12 give 0x1234. It is 0 until
// Enumerate has stored the descriptor.
uint16_t HostDevice::VendorId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceDescriptor_.size() >= 10 ? static_cast<uint16_t>(deviceDescriptor_[8] | deviceDescriptor_[9] << 8) : 0;
}

uint16_t HostDevice::ProductId() {
  std::lock_guard<std::mutex> lock(mutex_);
  return deviceDescriptor_.size() >= 12 ? static_cast<uint16_t>(deviceDescriptor_[10] | deviceDescriptor_[11] << 8)
                                        : 0;
}

std::string HostDevice::Product() {
  std::lock_guard<std::mutex> lock(mutex_);
  return product_;
}

bool HostDevice::Configured() {
  std::lock_guard<std::mutex> lock(mutex_);
  return configured_;
}

bool HostDevice::Gone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return gone_;
}

std::vector<uint8_t> HostDevice::Endpoints() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<uint8_t> addresses;
  for (const auto& [address, endpoint] : endpoints_) addresses.push_back(address);
  return addresses;
}

HostEndpoint::Ptr HostDevice::Endpoint(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = endpoints_.find(endpoint);
  return it == endpoints_.end() ? nullptr : it->second;
}

// A doorbell carries the device address in the low byte and the endpoint address above it: device
// 3, endpoint 0x81 rings 0x8103.
void HostDevice::Ring(uint8_t endpoint) {
  controller_->RingDoorbells({static_cast<uint32_t>(address_) | static_cast<uint32_t>(endpoint) << 8});
}

// Puts the messages on the ring and returns the transfer, or null when the device is gone, the
// endpoint is missing, a recovery by another thread outlasts the bound, or the ring has no room.
// The caller's buffers already belong to the transfer, whose in-flight reference keeps them alive.
HostTransfer::Ptr HostDevice::Queue(uint8_t endpoint, HostTransfer::Ptr transfer, std::vector<Message> messages) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    auto it = endpoints_.find(endpoint);
    if (gone_ || it == endpoints_.end()) return nullptr;
    // A reference of its own, so the endpoint object survives being taken out of the map while the
    // lock is let go below.
    HostEndpoint::Ptr target = it->second;
    // A halted endpoint is recovered before anything new goes on its ring,
    // by the first submitter that finds it so.
    if (!changed_.wait_for(lock, bound_, [&] { return !target->recovering_ || gone_; }) || gone_) return nullptr;
    if (target->halted_) {
      // The flag is cleared before recovery starts, so a halt reported meanwhile is not wiped out
      // afterwards. recovering_ holds back other submitters for this endpoint.
      target->halted_ = false;
      target->recovering_ = true;
      // Recover sends commands and, for a data endpoint, a control transfer that comes through
      // Queue again; both need mutex_ free.
      lock.unlock();
      Recover(endpoint);
      lock.lock();
      target->recovering_ = false;
      changed_.notify_all();
      if (gone_) return nullptr;
    }
    if (!target->QueueLocked(messages, transfer->messages_)) return nullptr;
    // Registered under the same lock that filled the ring and before the doorbell, so a completion
    // finds its transfer in the list.
    target->inflight_.push_back(transfer);
  }
  Ring(endpoint);
  return transfer;
}

// Builds the setup, optional data and status messages of a control request on endpoint 0. Out data
// shorter than wLength is padded with zeros, and longer data is cut to wLength.
HostTransfer::Ptr HostDevice::SubmitControl(const usbhost::DeviceRequest& setup, std::span<const uint8_t> out) {
  auto transfer = std::make_shared<HostTransfer>();
  transfer->kind_ = HostTransfer::Kind::kControl;
  transfer->in_ = (setup.bmRequestType & 0x80) != 0;
  transfer->buffer_.assign(setup.wLength, 0);
  if (!transfer->in_ && !out.empty() && setup.wLength != 0) {
    std::memcpy(transfer->buffer_.data(), out.data(), std::min<size_t>(out.size(), setup.wLength));
  }
  std::vector<Message> messages;
  messages.push_back(TransferMessage(usbhost::kTransferSetup, 8, setup.ToWord()));
  if (setup.wLength != 0) {
    transfer->dataMessage_ = 1;
    messages.push_back(
        TransferMessage(usbhost::kTransferNormal, setup.wLength, usbhost::WordOf(transfer->buffer_.data())));
  } else {
    // There is no data stage, so index 0 is the setup message. Its completion is handled as the
    // data message, but the empty buffer keeps the length at 0.
    transfer->dataMessage_ = 0;
  }
  messages.push_back(TransferMessage(usbhost::kTransferStatus, 0, 0));
  return Queue(0, transfer, std::move(messages));
}

// The direction bit is set here, so endpoint 1 and 0x81 both read from 0x81. SubmitWrite clears it
// in the same way.
HostTransfer::Ptr HostDevice::SubmitRead(uint8_t endpoint, uint32_t length) {
  auto transfer = std::make_shared<HostTransfer>();
  transfer->in_ = true;
  transfer->buffer_.assign(length, 0);
  transfer->dataMessage_ = 0;
  return Queue(static_cast<uint8_t>(endpoint | 0x80), transfer,
               {TransferMessage(usbhost::kTransferNormal, length, usbhost::WordOf(transfer->buffer_.data()))});
}

HostTransfer::Ptr HostDevice::SubmitWrite(uint8_t endpoint, std::span<const uint8_t> data) {
  auto transfer = std::make_shared<HostTransfer>();
  transfer->buffer_.assign(data.begin(), data.end());
  transfer->dataMessage_ = 0;
  return Queue(static_cast<uint8_t>(endpoint & 0x7F), transfer,
               {TransferMessage(usbhost::kTransferNormal, static_cast<uint32_t>(data.size()),
                                usbhost::WordOf(transfer->buffer_.data()))});
}

// Takes a null transfer, which is how a refused submission arrives, and answers it with a default
// Result. After a timeout the transfer stays in the endpoint's in-flight list, so its buffer
// outlives this call while the controller may still use it.
Result HostDevice::Finish(const HostTransfer::Ptr& transfer) {
  if (!transfer) return Result();
  transfer->Wait(bound_);
  return transfer->Outcome();
}

Result HostDevice::Control(const usbhost::DeviceRequest& setup, std::span<const uint8_t> out) {
  return Finish(SubmitControl(setup, out));
}

Result HostDevice::Read(uint8_t endpoint, uint32_t length) { return Finish(SubmitRead(endpoint, length)); }

Result HostDevice::Write(uint8_t endpoint, std::span<const uint8_t> data) {
  return Finish(SubmitWrite(endpoint, data));
}

// One message per frame, all pointing into a single buffer. The buffer gets its full size before
// any address is taken, because growing it later would move it.
Result HostDevice::IsochRead(uint8_t endpoint, const std::vector<uint32_t>& lengths) {
  auto transfer = std::make_shared<HostTransfer>();
  transfer->kind_ = HostTransfer::Kind::kIsochronous;
  transfer->in_ = true;
  transfer->frameLengths_ = lengths;
  size_t total = 0;
  for (uint32_t length : lengths) total += length;
  transfer->buffer_.assign(total, 0);
  std::vector<Message> messages;
  size_t offset = 0;
  for (uint32_t length : lengths) {
    messages.push_back(TransferMessage(usbhost::kTransferIsochronous | usbhost::kControlIsochAsap, length,
                                       usbhost::WordOf(transfer->buffer_.data() + offset)));
    offset += length;
  }
  return Finish(Queue(static_cast<uint8_t>(endpoint | 0x80), transfer, std::move(messages)));
}

Result HostDevice::IsochWrite(uint8_t endpoint, const std::vector<std::vector<uint8_t>>& frames) {
  auto transfer = std::make_shared<HostTransfer>();
  transfer->kind_ = HostTransfer::Kind::kIsochronous;
  for (const auto& frame : frames) {
    transfer->frameLengths_.push_back(static_cast<uint32_t>(frame.size()));
    transfer->buffer_.insert(transfer->buffer_.end(), frame.begin(), frame.end());
  }
  // Built in a second pass because the inserts above can move the buffer; only now are its
  // addresses final.
  std::vector<Message> messages;
  size_t offset = 0;
  for (uint32_t length : transfer->frameLengths_) {
    messages.push_back(TransferMessage(usbhost::kTransferIsochronous | usbhost::kControlIsochAsap, length,
                                       usbhost::WordOf(transfer->buffer_.data() + offset)));
    offset += length;
  }
  return Finish(Queue(static_cast<uint8_t>(endpoint & 0x7F), transfer, std::move(messages)));
}

// Finds the transfer that owns the completed message and updates it. A failed transfer stays in
// the list while messages behind the failure are still on the ring: a control request failing at
// its data stage has 2 of 3 consumed, and GiveUpQueued reclaims the third.
void HostDevice::OnTransferEvent(const usbhost::Event& event) {
  bool ringAgain = false;
  HostTransfer::Ptr finished;  // woken after the locks are let go
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = endpoints_.find(event.endpointAddress);
    if (it == endpoints_.end()) return;
    HostEndpoint& endpoint = *it->second;
    if (usbhost::TypeOf(event.message) == usbhost::kTransferLink) {
      // A pass that starts on a link stops after it: what lies behind the
      // link waits for another doorbell.
      ringAgain = !endpoint.inflight_.empty();
    } else {
      for (auto transfer = endpoint.inflight_.begin(); transfer != endpoint.inflight_.end(); ++transfer) {
        const auto& messages = (*transfer)->messages_;
        if (std::find(messages.begin(), messages.end(), event.transfer) == messages.end()) continue;
        bool done = false;
        (*transfer)->OnCompletion(event, done);
        if (done) finished = *transfer;
        bool consumed = false;
        {
          std::lock_guard<std::mutex> transferLock((*transfer)->mutex_);
          consumed = (*transfer)->consumed_ == messages.size();
        }
        // The iterator is invalid from here on, so the loop has to be left at once.
        if (consumed) endpoint.inflight_.erase(transfer);
        break;
      }
      // Only noted here. The recovery waits for replies to commands, so it is left to the next
      // submitter in Queue.
      if (usbhost::HaltsEndpoint(event.status)) endpoint.halted_ = true;
    }
  }
  // The waiter does not wake only to wait for a lock this thread holds
  // (it submits its next transfer at once).
  if (finished) finished->Wake();
  if (ringAgain) Ring(event.endpointAddress);
}

// Runs without mutex_, with recovering_ set by Queue. The endpoint is reset before its slots are
// reclaimed, and the controller is then pointed at the producer's slot, past the messages given
// up.
void HostDevice::Recover(uint8_t endpoint) {
  EndpointCommand(usbhost::kEndpointReset, endpoint);
  // What was queued behind the failure is given up.
  if (!GiveUpQueued(endpoint)) return;
  SetNextTransfer(endpoint);
  // The device's side of a halted data endpoint: CLEAR_FEATURE(ENDPOINT_HALT).
  if ((endpoint & 0x0F) != 0) Control(Request(0x02, kClearFeature, kFeatureEndpointHalt, endpoint, 0));
}

// Ends the endpoint's in-flight transfers as failed and frees their slots; false when the endpoint
// no longer exists. The producer position is not moved back, so SetNextTransfer has to follow
// before the ring is used again.
bool HostDevice::GiveUpQueued(uint8_t endpoint) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = endpoints_.find(endpoint);
  if (it == endpoints_.end()) return false;
  HostEndpoint& target = *it->second;
  // The messages the controller has not given back are free slots again.
  for (const HostTransfer::Ptr& transfer : target.inflight_) {
    std::lock_guard<std::mutex> transferLock(transfer->mutex_);
    for (size_t i = transfer->consumed_; i < transfer->messages_.size(); ++i) {
      auto* slot = const_cast<Message*>(transfer->messages_[i]);
      usbhost::StoreControl(slot, usbhost::LoadControl(slot) & ~usbhost::kControlValid);
    }
    transfer->Finish(false, usbhost::kTransferError);
  }
  target.inflight_.clear();
  return true;
}

// Sends a command for one endpoint and returns its status, or 0 when no reply came in time. A
// pause has a bound of its own, set in the stack's options.
int HostDevice::EndpointCommand(uint32_t type, uint8_t endpoint, uint64_t data1) {
  const Message command{type | usbhost::kControlValid,
                        static_cast<uint32_t>(address_) | static_cast<uint32_t>(endpoint) << 8, data1};
  const std::chrono::milliseconds bound = type == usbhost::kEndpointPause ? stack_.options_.pauseBound : bound_;
  const HostStack::Reply reply = stack_.CommandOn(controller_, command, bound);
  return reply.answered ? reply.status : 0;
}

int HostDevice::PauseEndpoint(uint8_t endpoint) { return EndpointCommand(usbhost::kEndpointPause, endpoint); }

int HostDevice::ResetEndpoint(uint8_t endpoint) { return EndpointCommand(usbhost::kEndpointReset, endpoint); }

int HostDevice::UpdateEndpoint(uint8_t endpoint) {
  HostEndpoint::Ptr target = Endpoint(endpoint);
  return target ? EndpointCommand(usbhost::kEndpointUpdate, endpoint, usbhost::WordOf(target->Descriptor())) : 0;
}

int HostDevice::SetNextTransfer(uint8_t endpoint) {
  uint64_t next = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = endpoints_.find(endpoint);
    if (it == endpoints_.end()) return 0;
    next = usbhost::WordOf(it->second->NextSlot());
  }
  return EndpointCommand(usbhost::kEndpointSetNextTransfer, endpoint, next);
}

// The endpoint is removed whatever the reply was, and transfers still pending end as offline.
// Removal comes after the command, so events arriving until then still find their endpoint.
int HostDevice::DestroyEndpoint(uint8_t endpoint) {
  const int status = EndpointCommand(usbhost::kEndpointDestroy, endpoint);
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = endpoints_.find(endpoint);
  if (it != endpoints_.end()) {
    for (const HostTransfer::Ptr& transfer : it->second->inflight_) {
      std::lock_guard<std::mutex> transferLock(transfer->mutex_);
      transfer->Finish(false, usbhost::kTransferOffline);
    }
    // The ring's memory stays with the device: the controller read it until
    // the reply.
    retired_.push_back(it->second);
    endpoints_.erase(it);
  }
  changed_.notify_all();
  return status;
}

// The command points at the endpoint object's own copy of the descriptor, not at the caller's
// array. The endpoint becomes visible to submitters only once the controller has accepted it, and
// the returned status is then that of SetNextTransfer.
int HostDevice::CreateEndpoint(const uint8_t descriptor[7]) {
  auto endpoint = std::make_shared<HostEndpoint>(descriptor, slots_);
  const Message command{usbhost::kEndpointCreate | usbhost::kControlValid, address_,
                        usbhost::WordOf(endpoint->Descriptor())};
  const HostStack::Reply reply = stack_.CommandOn(controller_, command, bound_);
  if (!reply.answered || reply.status != usbhost::kCommandSuccess) return reply.answered ? reply.status : 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    endpoints_[endpoint->Address()] = endpoint;
  }
  return SetNextTransfer(endpoint->Address());
}

// Creates the endpoints of one alternate setting. They are collected under the lock and created
// after it is released, since CreateEndpoint takes mutex_ itself. False means at least one was not
// created; the others are kept.
bool HostDevice::CreateEndpointsOf(uint8_t interfaceNumber, uint8_t alternate) {
  std::vector<std::array<uint8_t, 7>> found;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    bool inside = false;
    for (size_t at = 0; at + 2 <= configuration_.size();) {
      const uint8_t length = configuration_[at];
      const uint8_t type = configuration_[at + 1];
      // A length under 2 would stall the walk or misread the header, and one past the end would
      // read outside the descriptor; either ends the walk with what was found so far.
      if (length < 2 || at + length > configuration_.size()) break;
      if (type == kDescriptorInterface && length >= 4) {
        // Endpoint descriptors follow their interface descriptor, so the flag holds until the next
        // interface descriptor decides anew.
        inside = configuration_[at + 2] == interfaceNumber && configuration_[at + 3] == alternate;
      } else if (inside && type == kDescriptorEndpoint && length >= 7) {
        std::array<uint8_t, 7> descriptor{};
        std::memcpy(descriptor.data(), &configuration_[at], 7);
        // Longer endpoint descriptors, such as the 9-byte ones of USB audio, are cut to the
        // standard 7 bytes, and the length byte has to agree.
        descriptor[0] = 7;
        found.push_back(descriptor);
      }
      at += length;
    }
    alternates_[interfaceNumber] = alternate;
  }
  bool all = true;
  for (const auto& descriptor : found) {
    if (CreateEndpoint(descriptor.data()) != usbhost::kCommandSuccess) all = false;
    std::lock_guard<std::mutex> lock(mutex_);
    // Recorded even when the creation failed; DestroyEndpoint copes with an endpoint that isn't in
    // the map.
    owners_[descriptor[2]] = interfaceNumber;
  }
  return all;
}

// Ownership is dropped first, under the lock; the commands follow without it. Each endpoint is
// paused before it is destroyed.
void HostDevice::DestroyEndpointsOf(uint8_t interfaceNumber) {
  std::vector<uint8_t> owned;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [endpoint, owner] : owners_) {
      if (owner == interfaceNumber) owned.push_back(endpoint);
    }
    for (uint8_t endpoint : owned) owners_.erase(endpoint);
  }
  for (uint8_t endpoint : owned) {
    PauseEndpoint(endpoint);
    DestroyEndpoint(endpoint);
  }
}

// The device switches first, and only if it agrees are the old endpoints replaced; a refusal
// leaves them in place. The result is that of the control request alone.
Result HostDevice::SetInterface(uint8_t interfaceNumber, uint8_t alternate) {
  Result result = Control(Request(0x01, kSetInterface, alternate, interfaceNumber, 0));
  if (!result.ok()) return result;
  DestroyEndpointsOf(interfaceNumber);
  CreateEndpointsOf(interfaceNumber, alternate);
  return result;
}

// Takes the device from port reset to configured. The order matters: the create reply gives the
// address that later commands carry, and endpoint 0 must exist and the device be started before
// the first control request.
bool HostDevice::Enumerate() {
  const Message reset{usbhost::kPortReset | usbhost::kControlValid, port_, 0};
  stack_.CommandOn(controller_, reset, bound_);
  const Message create{usbhost::kDeviceCreate | usbhost::kControlValid, port_, 0};
  const HostStack::Reply created = stack_.CommandOn(controller_, create, bound_);
  if (!created.answered || created.status != usbhost::kCommandSuccess) return false;
  address_ = created.deviceAddress;

  const uint16_t maxPacket = DefaultMaxPacket(speed_);
  const uint8_t control[7] = {7, kDescriptorEndpoint, 0x00, 0x00, static_cast<uint8_t>(maxPacket),
                              static_cast<uint8_t>(maxPacket >> 8), 0};
  if (CreateEndpoint(control) != usbhost::kCommandSuccess) return false;
  const Message start{usbhost::kDeviceStart | usbhost::kControlValid, address_, 0};
  stack_.CommandOn(controller_, start, bound_);

  // The first 8 bytes tell the default endpoint's packet size.
  Result head = Control(Request(0x80, kGetDescriptor, kDescriptorDevice << 8, 0, 8));
  if (!head.ok() || head.data.size() < 8) return false;
  // SuperSpeed devices give the size as a power of two.
  const uint8_t size0 = head.data[7];
  // At SuperSpeed a 9 means 1 << 9 = 512; at other speeds the byte is the size itself.
  const uint16_t reported =
      speed_ == usbhost::kSpeedSuper && size0 < 16 ? static_cast<uint16_t>(1u << size0) : static_cast<uint16_t>(size0);
  // A full-speed device reporting 8 instead of the assumed 64 gets here. The host's copy is
  // changed first, because UpdateEndpoint passes the controller its address.
  if (reported != maxPacket && reported != 0) {
    if (HostEndpoint::Ptr zero = Endpoint(0)) zero->SetMaxPacketSize(reported);
    PauseEndpoint(0);
    UpdateEndpoint(0);
  }
  Result device = Control(Request(0x80, kGetDescriptor, kDescriptorDevice << 8, 0, kDeviceDescriptorBytes));
  if (!device.ok() || device.data.size() < kDeviceDescriptorBytes) return false;
  Result configurationHead =
      Control(Request(0x80, kGetDescriptor, kDescriptorConfiguration << 8, 0, kConfigurationHeadBytes));
  if (!configurationHead.ok() || configurationHead.data.size() < kConfigurationHeadBytes) return false;
  // wTotalLength covers the interface and endpoint descriptors too: bytes 0x20, 0x00 ask for 32
  // bytes in the second read.
  const uint16_t total = static_cast<uint16_t>(configurationHead.data[2] | configurationHead.data[3] << 8);
  Result configuration = Control(Request(0x80, kGetDescriptor, kDescriptorConfiguration << 8, 0, total));
  if (!configuration.ok() || configuration.data.size() < kConfigurationHeadBytes) return false;

  std::string product;
  // Index 0 means the device names no product. The string is optional, so a failed read leaves the
  // name empty and enumeration goes on.
  if (const uint8_t index = device.data[15]; index != 0) {
    Result languages = Control(Request(0x80, kGetDescriptor, kDescriptorString << 8, 0, kStringBytes));
    const uint16_t language =
        languages.ok() && languages.data.size() >= 4 ? static_cast<uint16_t>(languages.data[2] | languages.data[3] << 8)
                                                     : 0x0409;
    Result text = Control(Request(0x80, kGetDescriptor, static_cast<uint16_t>(kDescriptorString << 8 | index), language,
                                  kStringBytes));
    // The text is UTF-16LE after a two-byte header. Each unit outside ASCII becomes one '?', so a
    // surrogate pair gives two.
    for (size_t at = 2; text.ok() && at + 1 < text.data.size(); at += 2) {
      const uint16_t unit = static_cast<uint16_t>(text.data[at] | text.data[at + 1] << 8);
      product.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    deviceDescriptor_ = device.data;
    configuration_ = configuration.data;
    product_ = product;
  }

  return Configure();
}

// Selects the configuration on the device, then creates the endpoints of each interface's
// alternate setting 0. Enumerate and Reset both end here, and both need configuration_ to be
// stored already.
bool HostDevice::Configure() {
  std::vector<uint8_t> configuration = ConfigurationDescriptor();
  if (configuration.size() < kConfigurationHeadBytes) return false;
  const uint8_t value = configuration[kConfigurationValueOffset];
  if (!Control(Request(0x00, kSetConfiguration, value, 0, 0)).ok()) return false;
  std::vector<uint8_t> interfaces;
  for (size_t at = 0; at + 2 <= configuration.size();) {
    const uint8_t length = configuration[at];
    if (length < 2 || at + length > configuration.size()) break;
    if (configuration[at + 1] == kDescriptorInterface && length >= 4 && configuration[at + 3] == 0) {
      interfaces.push_back(configuration[at + 2]);
    }
    at += length;
  }
  for (uint8_t interfaceNumber : interfaces) CreateEndpointsOf(interfaceNumber, 0);
  std::lock_guard<std::mutex> lock(mutex_);
  // Teardown may have run during the requests above, and a device that is gone must not be
  // reported as configured.
  if (gone_) return false;
  configured_ = true;
  return true;
}

// Resets the port while keeping the device's address and endpoint 0. False means the device is
// gone, was never addressed, or did not come back the same; by then the data endpoints may already
// have been destroyed and configured_ cleared.
bool HostDevice::Reset() {
  std::vector<uint8_t> addresses;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (gone_ || address_ == 0) return false;
    configured_ = false;
    for (const auto& [address, endpoint] : endpoints_) addresses.push_back(address);
  }
  // What is in flight ends first; the data endpoints go with the
  // configuration, which the device loses in the reset.
  for (uint8_t endpoint : addresses) PauseEndpoint(endpoint);
  for (uint8_t endpoint : addresses) {
    if (endpoint != 0) DestroyEndpoint(endpoint);
  }
  // Endpoint 0 outlives the reset, so its unfinished messages are taken back here;
  // SetNextTransfer(0) below makes the controller resume after them.
  GiveUpQueued(0);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    owners_.clear();
    alternates_.clear();
  }
  const Message pause{usbhost::kDevicePause | usbhost::kControlValid, address_, 0};
  stack_.CommandOn(controller_, pause, bound_);
  const Message reset{usbhost::kPortReset | usbhost::kControlValid, port_, 0};
  const HostStack::Reply resetReply = stack_.CommandOn(controller_, reset, bound_);
  if (!resetReply.answered || resetReply.status != usbhost::kCommandSuccess) return false;

  // Addressed again: the controller keeps the device at its address; the
  // default endpoint goes on from the ring's next free message.
  const Message update{usbhost::kDeviceUpdate | usbhost::kControlValid, address_, 0};
  stack_.CommandOn(controller_, update, bound_);
  const Message start{usbhost::kDeviceStart | usbhost::kControlValid, address_, 0};
  stack_.CommandOn(controller_, start, bound_);
  SetNextTransfer(0);
  Result device = Control(Request(0x80, kGetDescriptor, kDescriptorDevice << 8, 0, kDeviceDescriptorBytes));
  if (!device.ok() || device.data != DeviceDescriptor()) return false;  // another device: enumerate anew
  return Configure();
}

// With commands the controller is told to let go of the endpoints and the device; without, only
// the host's side is closed. Either way submitters are refused afterwards and waiting threads are
// released.
void HostDevice::Teardown(bool commands) {
  if (commands && address_ != 0) {
    std::vector<uint8_t> addresses = Endpoints();
    // The default endpoint last: a control transfer with the controller's
    // owner is waited for.
    std::sort(addresses.begin(), addresses.end(), [](uint8_t a, uint8_t b) { return (a != 0) > (b != 0); });
    for (uint8_t endpoint : addresses) PauseEndpoint(endpoint);
    for (uint8_t endpoint : addresses) DestroyEndpoint(endpoint);
    const Message destroy{usbhost::kDeviceDestroy | usbhost::kControlValid, address_, 0};
    stack_.CommandOn(controller_, destroy, bound_);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  gone_ = true;
  // When no commands were sent, the endpoints are still in the map, and their transfers are ended
  // here so that nobody waits out the full bound.
  for (auto& [address, endpoint] : endpoints_) {
    for (const HostTransfer::Ptr& transfer : endpoint->inflight_) {
      std::lock_guard<std::mutex> transferLock(transfer->mutex_);
      transfer->Finish(false, usbhost::kTransferOffline);
    }
    endpoint->inflight_.clear();
  }
  // Wakes submitters that wait in Queue for a recovery; they see gone_ and return null.
  changed_.notify_all();
}

}  // namespace hoststack
