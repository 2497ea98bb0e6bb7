// Transfers of the user-space host controller: doorbells, the walk over an
// endpoint's transfer messages that hands one transfer at a time to the
// delegate, and the completion that returns the device's answer to the
// operating system and goes on with the endpoint.
#include <algorithm>
#include <cstring>

#include "common/core/PathCounters.h"
#include "daemon/usb/driver/IOUSBHostControllerImpl.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StatusMaps.h"

using usbhost::ControllerInterface;
using usbhost::EndpointStateMachine;
using usbhost::Message;
using nuvo::kLogDebug;
using nuvo::kLogError;
using nuvo::kLogWarning;
using nuvo::writeLog;

namespace {

// The %x conversions in the log calls take an unsigned int, while status and error codes are
// signed.
unsigned Hex(int code) { return static_cast<unsigned>(code); }
// uint64_t is unsigned long on some platforms, so the cast gives %llx the exact type it expects.
unsigned long long Key(uint64_t key) { return static_cast<unsigned long long>(key); }

// Marks a pass of the walk as running for its key while it lives.
class ActivePass {
 public:
  // RunTransfers looks for the key in the set before it builds a guard, so one guard at a time
  // exists for a key. The destructor takes the key out on each way out of the walk, the jumps to
  // its end label included; a key left behind would turn every later pass for that endpoint into a
  // mere rerun request.
  ActivePass(std::unordered_set<uint64_t>& passes, uint64_t key) : passes_(passes), key_(key) { passes_.insert(key); }
  ~ActivePass() { passes_.erase(key_); }
  ActivePass(const ActivePass&) = delete;
  ActivePass& operator=(const ActivePass&) = delete;

 private:
  std::unordered_set<uint64_t>& passes_;
  uint64_t key_;
};

}  // namespace

// Each doorbell is a word with the device address in bits 0 to 7 and the endpoint address in bits
// 8 to 15: 0x8105 rings endpoint 0x81 of device 5. One that finds no connected port or no endpoint
// is logged and dropped, and the rest of the batch still runs. Those that find a transfer out are
// appended to the deferred queue of their key, where CompleteOnQueue picks them up in order.
void IOUSBHostController::Impl::OnDoorbells(ControllerInterface& controller, const uint32_t* doorbells,
                                            uint32_t count) {
  static const char* kTag = "DoorbellHandler";
  writeLog(kLogDebug, "%s: %d doorbells", kTag, static_cast<int>(count));
  const int index = IndexOf(controller);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t doorbell = doorbells[i];
    const uint32_t deviceAddress = doorbell & 0xFF;
    const uint32_t endpointAddress = doorbell >> 8 & 0xFF;
    // Looked up anew for each doorbell, because the one before may have called the delegate and
    // changed the port records. A controller that is not ours gives index -1, which FindByAddress
    // would take as a search of both interfaces, so it is not called then.
    PortRecord* record = index >= 0 ? FindByAddress(index, deviceAddress) : nullptr;
    std::shared_ptr<EndpointStateMachine> endpoint;
    if (record != nullptr && record->port && record->port->Connected()) {
      auto it = record->endpoints.find(static_cast<uint8_t>(endpointAddress));
      if (it != record->endpoints.end()) endpoint = it->second;
    }
    if (!endpoint) {
      writeLog(kLogError, "%s: no state machine for endpoint 0x%x:0x%x", kTag, deviceAddress, endpointAddress);
      continue;
    }
    if (ProcessDoorbell(record->deviceId, endpoint, doorbell) == DoorbellResult::kPending) {
      deferredDoorbells_[TransferKey(deviceAddress, endpointAddress)].push_back(doorbell);
    }
  }
}

// kPending means that the caller must keep the doorbell and ring it again later; kDone means that
// it is used up, also when the endpoint's state machine turned it down.
IOUSBHostController::Impl::DoorbellResult IOUSBHostController::Impl::ProcessDoorbell(
    uint64_t deviceId, const std::shared_ptr<EndpointStateMachine>& endpoint, uint32_t doorbell) {
  static const char* kTag = "ProcessDoorbell";
  const uint64_t key = TransferKey(endpoint->DeviceAddress(), endpoint->EndpointAddress());
  auto it = transfers_.find(key);
  // Tested before the state machine sees the doorbell: a deferred one must reach the machine once,
  // when it is replayed, and not now as well.
  if (it != transfers_.end() && it->second.state == kRecordPending) return DoorbellResult::kPending;
  int error = usbhost::kErrorNone;
  if (!endpoint->ProcessDoorbell(doorbell, error) || error != usbhost::kErrorNone) return DoorbellResult::kDone;
  const int state = endpoint->EndpointState();
  if (state != usbhost::kEndpointActive) writeLog(kLogWarning, "%s: bad endpoint state (%d)", kTag, state);
  RunTransfers(key, deviceId, endpoint);
  return DoorbellResult::kDone;
}

// Returns true only if the call succeeded and left no error code. On false the walk must stop,
// since the message was not retired and the endpoint's current message cannot be relied on to have
// moved.
bool IOUSBHostController::Impl::Complete(const std::shared_ptr<EndpointStateMachine>& endpoint, const Message* message,
                                         int status, uint32_t length, const char* tag) {
  int error = usbhost::kErrorNone;
  if (!endpoint->EnqueueTransferCompletionForMessage(message, status, length, error) ||
      error != usbhost::kErrorNone) {
    writeLog(kLogError, "%s: enqueueTransferCompletion failed: 0x%08x", tag, Hex(error));
    return false;
  }
  return true;
}

// Walks from the endpoint's current message until there is none, one lacks the valid bit, a
// transfer is out with the delegate, or an answer cannot be enqueued. kRan covers all of these,
// and also a request left to a pass already running; the two stopped results mean that the walk
// did not begin because of the record's state.
IOUSBHostController::Impl::PassResult IOUSBHostController::Impl::RunTransfers(
    uint64_t key, uint64_t deviceId, const std::shared_ptr<EndpointStateMachine>& endpoint) {
  static const char* kTag = "ProcessEndpointTransfers";
  if (activePasses_.count(key) != 0) {
    // A completion inside the delegate's EnqueueTransfer: the running pass
    // goes on instead of a nested one.
    rerun_.insert(key);
    return PassResult::kRan;
  }
  auto it = transfers_.find(key);
  if (it == transfers_.end()) {
    // A fresh record is idle and of type kRecordTypeNew, so a normal message met first is taken as
    // bulk or interrupt and not as a control data stage.
    TransferRecord fresh;
    fresh.deviceAddress = endpoint->DeviceAddress();
    fresh.endpointAddress = endpoint->EndpointAddress();
    fresh.serial = ++nextSerial_;
    it = transfers_.emplace(key, fresh).first;
  }
  if (it->second.state == kRecordPending) return PassResult::kStoppedPending;
  if (it->second.state == kRecordFailed) {
    writeLog(kLogDebug, "%s: transfer is waiting for completion", kTag);
    return PassResult::kStoppedFailed;
  }

  ActivePass active(activePasses_, key);
  // Drops a request left from earlier, so that a hit after HandOut can only come from a completion
  // inside this pass.
  rerun_.erase(key);
  const uint8_t endpointAddress = endpoint->EndpointAddress();
  const Message* message = endpoint->CurrentTransferMessage();
  int count = 0;

  while (message != nullptr) {
    // Fetched again each round, since a completion inside the delegate's call erases the record
    // and the walk puts another in its place.
    TransferRecord* record = &transfers_.find(key)->second;
    const uint32_t control = usbhost::LoadControl(message);
    // The second test is what ends the loop after a transfer was taken: HandOut left the record
    // pending, and no further message may go out for this endpoint until it completes.
    if ((control & usbhost::kControlValid) == 0 || record->state != kRecordIdle) break;
    const bool noResponse = (control & usbhost::kControlNoResponse) != 0;
    const uint32_t type = control & usbhost::kControlTypeMask;

    // A message finished here (not with the delegate): the next one is the
    // endpoint's current message again; one asking for no completion is
    // passed over to the message after it.
    auto finishHere = [&](int status) -> bool {
      // Stepping by one relies on messages lying next to each other in memory; a jump elsewhere is
      // made by a link message. Such a message does not raise the count that the link case looks
      // at.
      if (noResponse) {
        message = message + 1;
        return true;
      }
      if (!Complete(endpoint, message, status, 0, kTag)) return false;
      ++count;
      message = endpoint->CurrentTransferMessage();
      return true;
    };

    HandOutResult outcome = HandOutResult::kTaken;
    switch (type) {
      case usbhost::kTransferSetup: {
        // The type and the setup packet stay in the record, so that the normal message that
        // follows is recognised as the data stage and can be handed out with this packet.
        record->type = Delegate::kTypeControl;
        record->setup = IOUSBDeviceRequest::FromWord(message->data1);
        const IOUSBDeviceRequest& setup = record->setup;
        NUVO_TRACE(
            "%s: control transfer setup stage: bmRequestType 0x%02x, bRequest 0x%02x, wValue 0x%04x, wIndex 0x%04x, "
            "wLength %d",
            kTag, setup.bmRequestType, setup.bRequest, setup.wValue, setup.wIndex, setup.wLength);
        // A request with data goes to the delegate once, together with its data stage. With
        // wLength 18 the setup message is answered with success here, and the next normal message
        // carries both the packet and the 18-byte buffer. With wLength 0 there is no data stage to
        // wait for, so the setup message itself is handed out with no buffer.
        if (setup.wLength != 0) {
          if (!finishHere(usbhost::kTransferSuccess)) goto end;
          continue;
        }
        outcome = HandOut(key, deviceId, endpoint, message, Delegate::kTypeControl,
                          static_cast<uint8_t>(setup.bmRequestType & 0x80), true, nullptr, 0);
        break;
      }
      case usbhost::kTransferNormal: {
        const uint32_t length = message->data0 & usbhost::kLengthMask;
        void* buffer = usbhost::AddressOf<void>(message->data1);
        // Must be read before the other branch sets the type to bulk. The direction of a data
        // stage comes from bit 7 of bmRequestType, that of a bulk or interrupt transfer from bit 7
        // of the endpoint address.
        if (record->type == Delegate::kTypeControl) {
          NUVO_TRACE("%s: control transfer data stage: %d bytes", kTag, static_cast<int>(length));
          outcome = HandOut(key, deviceId, endpoint, message, Delegate::kTypeControl,
                            static_cast<uint8_t>(record->setup.bmRequestType & 0x80), true, buffer, length);
        } else {
          NUVO_TRACE("%s: bulk/int %s transfer: %d bytes", kTag, (endpointAddress & 0x80) != 0 ? "in" : "out",
                     static_cast<int>(length));
          record->type = Delegate::kTypeBulk;
          outcome = HandOut(key, deviceId, endpoint, message, Delegate::kTypeBulk,
                            static_cast<uint8_t>(endpointAddress & 0x80), false, buffer, length);
        }
        break;
      }
      // The delegate is not told of the status stage: it got the whole request with the setup or
      // data stage, so this message is answered at once.
      case usbhost::kTransferStatus:
        NUVO_TRACE("%s: control transfer status stage", kTag);
        if (!finishHere(usbhost::kTransferSuccess)) goto end;
        continue;
      case usbhost::kTransferIsochronous: {
        const uint32_t length = message->data0 & usbhost::kLengthMask;
        record->type = Delegate::kTypeIsochronous;
        NUVO_TRACE("%s: isoc %s transfer: frameNumber %d, asap %d, length %d", kTag,
                   (endpointAddress & 0x80) != 0 ? "in" : "out",
                   static_cast<int>(control >> usbhost::kControlFrameShift & usbhost::kControlFrameMask),
                   (control & usbhost::kControlIsochAsap) != 0 ? 1 : 0, static_cast<int>(length));
        outcome = HandOut(key, deviceId, endpoint, message, Delegate::kTypeIsochronous,
                          static_cast<uint8_t>(endpointAddress & 0x80), false, usbhost::AddressOf<void>(message->data1),
                          length);
        break;
      }
      case usbhost::kTransferLink: {
        const Message* next = usbhost::AddressOf<const Message>(message->data1);
        NUVO_TRACE("%s: link  %p -> %p", kTag, static_cast<const void*>(message), static_cast<const void*>(next));
        // The count holds the messages answered or handed out in this pass; links do not raise it.
        // The pass ends at a link to itself, which would otherwise be followed for ever, and at a
        // link met while the count is still 0. The link's own completion is enqueued before either
        // stop, unless it asks for none.
        const bool last = count == 0 || next == message;
        if (!noResponse && !Complete(endpoint, message, usbhost::kTransferSuccess, 0, kTag)) goto end;
        if (last) goto end;
        message = next;
        continue;
      }
      default:
        // Left in place it would hold the endpoint for good: it is answered
        // as an error and the endpoint goes on with the next message.
        writeLog(kLogWarning, "%s: unknown transfer 0x%08x", kTag, control);
        if (!finishHere(usbhost::kTransferError)) goto end;
        continue;
    }

    switch (outcome) {
      case HandOutResult::kTaken:
        ++count;
        message = endpoint->CurrentTransferMessage();
        break;  // the record is pending: the loop ends
      case HandOutResult::kCompletedInline:
        // The delegate completed the transfer inside EnqueueTransfer; the
        // completion asked for this pass to go on when the endpoint still runs.
        ++count;
        // No request means that the completion found the endpoint no longer active, or that the
        // record went some other way, such as by a detach during the call. The walk must not go on
        // then, as there may be no record under the key.
        if (rerun_.erase(key) == 0) goto end;
        {
          // The completion erased the old record, and the top of the loop needs one to be there.
          // The new serial keeps it apart from the old one, and the reset type ends the control
          // data stage.
          TransferRecord fresh;
          fresh.deviceAddress = endpoint->DeviceAddress();
          fresh.endpointAddress = endpointAddress;
          fresh.serial = ++nextSerial_;
          transfers_[key] = fresh;
        }
        message = endpoint->CurrentTransferMessage();
        break;
      case HandOutResult::kCompletedHere:
        ++count;
        message = endpoint->CurrentTransferMessage();
        break;
      case HandOutResult::kSkipped:
        message = message + 1;
        break;
      // In both cases the walk stops: after a refusal the record is marked failed, after a failed
      // answer the message is still unanswered.
      case HandOutResult::kRefused:
      case HandOutResult::kFailed:
        goto end;
    }
  }

end:
  // A refused transfer was already answered in HandOut, so its record has served its purpose. Left
  // in place as failed it would stop each later pass at the check above. Pending and idle records
  // stay.
  auto last = transfers_.find(key);
  if (last != transfers_.end() && last->second.state == kRecordFailed) transfers_.erase(last);
  return PassResult::kRan;
}

// Offers one message to the delegate and tells the walk how it went. The delegate may complete the
// transfer, or cause the record to be dropped, before its call returns, so the record is found
// again afterwards and the reference taken at the start is not used past the call.
IOUSBHostController::Impl::HandOutResult IOUSBHostController::Impl::HandOut(
    uint64_t key, uint64_t deviceId, const std::shared_ptr<EndpointStateMachine>& endpoint, const Message* message,
    uint8_t type, uint8_t direction, bool withSetup, void* buffer, uint32_t length) {
  static const char* kTag = "ProcessEndpointTransfers";
  TransferRecord& record = transfers_.find(key)->second;
  const bool noResponse = (usbhost::LoadControl(message) & usbhost::kControlNoResponse) != 0;
  // After ForgetDelegate nobody can take the transfer. The message is answered as an error so that
  // the endpoint moves on, and the record stays idle.
  if (delegate_ == nullptr) {
    if (noResponse) return HandOutResult::kSkipped;
    return Complete(endpoint, message, usbhost::kTransferError, 0, kTag) ? HandOutResult::kCompletedHere
                                                                         : HandOutResult::kFailed;
  }
  // Set before the call: a completion from inside EnqueueTransfer is accepted by CompleteOnQueue
  // only for a pending record, and it reads the message from there.
  record.state = kRecordPending;
  record.message = message;
  const uint64_t serial = record.serial;
  IOUSBDeviceRequest setup = record.setup;  // the record may go during the call

  // The endpoint goes out as its bare number, with the direction beside it: 0x81 becomes endpoint
  // 1 with direction 0x80.
  const bool taken = delegate_->EnqueueTransfer(key, deviceId, endpoint->EndpointAddress() & 0x0F, type, direction,
                                                withSetup ? &setup : nullptr, buffer, length);

  auto it = transfers_.find(key);
  // The serial is compared because the key alone cannot tell this record from a later one for the
  // same endpoint.
  const bool same = it != transfers_.end() && it->second.serial == serial && it->second.state == kRecordPending &&
                    it->second.message == message;
  // Tested before the return value: when the record is gone or changed, the message was dealt with
  // during the call, and answering it as refused would complete it a second time.
  if (!same) return HandOutResult::kCompletedInline;
  if (taken) return HandOutResult::kTaken;
  // Refused: answered at once as offline, and the record goes at the end of the pass.
  int error = usbhost::kErrorNone;
  if (!endpoint->EnqueueTransferCompletionForMessage(message, usbhost::kTransferOffline, 0, error) ||
      error != usbhost::kErrorNone) {
    writeLog(kLogError, "%s: enqueueTransferCompletion failed: 0x%08x", kTag, Hex(error));
  }
  // Marked failed even if the offline answer could not be enqueued; the end of the pass then
  // erases the record either way.
  it->second.state = kRecordFailed;
  return HandOutResult::kRefused;
}

int IOUSBHostController::Impl::MapStatus(int status) {
  switch (status) {
    case nuvo::kIOReturnSuccess:
      return usbhost::kTransferSuccess;
    case nuvo::kIOReturnNoDevice:
    case nuvo::kIOReturnNotResponding:
      return usbhost::kTransferOffline;
    case nuvo::kIOReturnOverrun:
      return usbhost::kTransferOverrun;
    // The literal does not fit a signed int, and a case label may not narrow, hence the cast.
    case static_cast<int>(0xE00002E9):
      return usbhost::kTransferTransactionError;
    case static_cast<int>(0xE0004002):
      return usbhost::kTransferProtocolError;
    case nuvo::kIOUSBPipeStalled:
    case nuvo::kIOUSBPipeStalledHost:
      return usbhost::kTransferStall;
    default:
      return usbhost::kTransferError;
  }
}

// Waits until the completion has run, which is why the lambda may use the caller's data and these
// locals by reference. A delegate that calls this from inside EnqueueTransfer is already on the
// queue, so the completion runs inline and HandOut then finds its record gone. False also stands
// for a controller that is not started.
bool IOUSBHostController::Impl::CompleteTransfer(uint64_t transferKey, const void* data, int length, int status) {
  bool result = false;
  bool waited = false;
  // Doorbells rung meanwhile are run here after the completion: the thread
  // that completes is the one that goes on with the endpoint's next
  // transfer, as the completion itself does, so it takes no lock and waits
  // for nothing the doorbell handler does not already.
  if (!OnQueue([&] { result = CompleteOnQueue(transferKey, data, length, status); }, &waited, true)) return false;
  // The queue was busy: its thread gave this one the turn.
  if (waited) nexalis::PathCounters::HandOff(nexalis::PathCounters::Direction::kIn);
  return result;
}

// Works in a fixed order: copy the data, enqueue the completion, drop the record, replay the
// doorbells that waited, answer the commands that waited, then walk on. Each step relies on those
// before it.
bool IOUSBHostController::Impl::CompleteOnQueue(uint64_t key, const void* data, int length, int status) {
  static const char* kTag = "CompleteTransfer_block_invoke";
  auto it = transfers_.find(key);
  if (it == transfers_.end()) {
    writeLog(kLogError, "%s: no transfer found 0x%0llx", kTag, Key(key));
    return false;
  }
  if (it->second.state != kRecordPending) {
    writeLog(kLogError, "%s: transfer 0x%0llx is not in pending state (%d)", kTag, Key(key),
             static_cast<int>(it->second.state));
    return false;
  }
  const Message* message = it->second.message;
  const uint32_t control = usbhost::LoadControl(message);
  const uint32_t type = control & usbhost::kControlTypeMask;
  // Normal and isochronous messages have a length and a buffer.
  uint32_t requested = 0;
  void* buffer = nullptr;
  // In a setup message data1 holds the request packet and not an address. Leaving the length 0 and
  // the buffer null keeps the copy below from using it as one.
  if (type == usbhost::kTransferNormal || type == usbhost::kTransferIsochronous) {
    requested = message->data0 & usbhost::kLengthMask;
    buffer = usbhost::AddressOf<void>(message->data1);
  }

  // The key is made from the device and endpoint addresses and does not name an interface, so both
  // are searched.
  PortRecord* record = FindByAddress(-1, it->second.deviceAddress);
  std::shared_ptr<EndpointStateMachine> endpoint;
  if (record != nullptr) {
    auto found = record->endpoints.find(static_cast<uint8_t>(it->second.endpointAddress));
    if (found != record->endpoints.end()) endpoint = found->second;
  }
  if (!endpoint) {
    // The record could never complete: a later endpoint of the same
    // address must not find it pending.
    writeLog(kLogError, "%s: no endpoint for transfer 0x%0llx", kTag, Key(key));
    transfers_.erase(key);
    return false;
  }
  // Copied now, as the replayed doorbells below can call the delegate and the port record may
  // change under them.
  const uint64_t deviceId = record->deviceId;

  // A message the system wants no completion of is retired all the same (the
  // interface reports nothing for it): left pending it would hold the
  // endpoint for good, every later doorbell deferred behind it.
  if ((control & usbhost::kControlNoResponse) != 0) {
    writeLog(kLogError, "%s: transfer 0x%0llx no-response", kTag, Key(key));
  }
  const uint32_t answered = length > 0 ? static_cast<uint32_t>(length) : 0;
  // Bounded by the message's buffer: an answer of 64 bytes to a request for 18 copies 18, an
  // answer of 8 copies 8, and a negative length counts as 0.
  const uint32_t n = std::min(answered, requested);
  // The copy comes before the completion is enqueued, because from then on the system may read the
  // buffer.
  if (status == nuvo::kIOReturnSuccess && data != nullptr && buffer != nullptr && n != 0) {
    std::memcpy(buffer, data, n);
    nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kIn, n);
  }
  const int mapped = MapStatus(status);
  // An error reports 0 bytes. Success with data reports what was copied, for example 8 of 64.
  // Success without data, as when an out transfer was consumed, reports the full requested length,
  // for example 512 of 512.
  const uint32_t reported = mapped != usbhost::kTransferSuccess ? 0 : data != nullptr ? n : requested;
  int error = usbhost::kErrorNone;
  if (endpoint->EnqueueTransferCompletionForMessage(message, mapped, reported, error) &&
      error == usbhost::kErrorNone) {
    writeLog(kLogDebug, "%s: transfer 0x%0llx successfully completed with %d bytes (requested %d bytes, response %d bytes)",
             kTag, Key(key), static_cast<int>(reported), static_cast<int>(requested), length);
    // Has to go before the doorbells are replayed: with the record still pending, ProcessDoorbell
    // would defer each of them again.
    transfers_.erase(key);
    // Doorbells that waited for this transfer, in order; those that find
    // the endpoint busy again wait on.
    auto waiting = deferredDoorbells_.find(key);
    if (waiting != deferredDoorbells_.end()) {
      // Taken out of the map first, since a replayed doorbell can lead to the delegate and back
      // into this method, which changes the same map.
      std::deque<uint32_t> doorbells = std::move(waiting->second);
      deferredDoorbells_.erase(waiting);
      std::deque<uint32_t> kept;
      for (uint32_t doorbell : doorbells) {
        if (ProcessDoorbell(deviceId, endpoint, doorbell) == DoorbellResult::kPending) kept.push_back(doorbell);
      }
      // Put at the front, ahead of doorbells queued under the key meanwhile. With A, B and C
      // waiting, A may send out the next transfer; B and C are kept, and a D that came in during
      // the replay stays behind them.
      if (!kept.empty()) {
        std::deque<uint32_t>& queue = deferredDoorbells_[key];
        queue.insert(queue.begin(), kept.begin(), kept.end());
      }
    }
    auto pauses = deferredCommands_.find(key);
    if (pauses != deferredCommands_.end()) {
      std::deque<Message> commands = std::move(pauses->second);
      deferredCommands_.erase(pauses);
      for (const Message& command : commands) {
        // The endpoint's state at this moment decides the answer, not the state when the command
        // came in.
        const int answer = endpoint->EndpointState() == usbhost::kEndpointActive ? usbhost::kCommandSuccess
                                                                                 : usbhost::kCommandNotPermitted;
        Respond(kTag, [&](int& e) { return endpoint->RespondToCommand(command, answer, e); });
      }
    }
  } else {
    // The system did not get its completion, so the record is kept as failed: RunTransfers refuses
    // to start over it, and the message is not handed out a second time.
    auto failed = transfers_.find(key);
    if (failed != transfers_.end()) failed->second.state = kRecordFailed;
    writeLog(kLogError, "%s: complete transfer 0x%0llx failed (0x%08x) - %d bytes (requested %d bytes, response %d bytes)",
             kTag, Key(key), Hex(error), static_cast<int>(reported), static_cast<int>(requested), length);
  }

  // An endpoint that is no longer active gets no new transfer, and the call counts as done.
  if (endpoint->EndpointState() != usbhost::kEndpointActive) return true;
  // From here the result speaks of the walk: true when it ran or was left to a pass already
  // running, false when it met a pending record, such as one sent out by a replayed doorbell, or a
  // failed one.
  return RunTransfers(key, deviceId, endpoint) == PassResult::kRan;
}
