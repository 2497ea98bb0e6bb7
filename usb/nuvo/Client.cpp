// nuvo::Client: life cycle, the start exchange, the requests made from the
// controller's transfers (with select configuration and select interface),
// cancelling, endpoint resets, internal controls, shutdown and the
// device-name handler. The answers are handled in ClientAnswer.cpp.
#include "usb/nuvo/Client.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <string>

#include "common/core/PathCounters.h"
#include "common/platform/Platform.h"
#include "usb/nuvo/Device.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/UsbDescriptors.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/UsbIoctl.h"
#include "usb/nuvo/wdk/Urb.h"

namespace nuvo {

namespace {

using namespace wdk;

constexpr size_t kControlUrbBytes = sizeof(URB_CONTROL_TRANSFER64);          // 136
constexpr size_t kBulkUrbBytes = sizeof(URB_BULK_OR_INTERRUPT_TRANSFER64);  // 128
constexpr size_t kPipeRequestBytes = sizeof(URB_PIPE_REQUEST64);            // 40
// IsochUrbBytes(0) still counts one packet descriptor, so one is taken off to get the size with no
// packets at all. A transfer of 8 packets then takes 140 + 8 * 12 = 236 bytes before its data.
constexpr size_t kIsochUrbBaseBytes = IsochUrbBytes<uint64_t>(0) - sizeof(USBD_ISO_PACKET_DESCRIPTOR);  // 140
constexpr size_t kIsoPacketBytes = sizeof(USBD_ISO_PACKET_DESCRIPTOR);                                  // 12
// These sizes are written into the Length field of the URBs and set where the data starts behind
// them, so a change of structure packing must stop the build and not shift the layout sent to the
// server.
static_assert(kControlUrbBytes == 136 && kBulkUrbBytes == 128 && kPipeRequestBytes == 40 && kIsochUrbBaseBytes == 140);

// The value the client writes into TransferBuffer (and, for a recorded
// configuration descriptor, into ConfigurationDescriptor).
constexpr uint64_t kTransferBufferMarker = 32;
constexpr uint32_t kTransferFlagsIn = USBD_TRANSFER_DIRECTION_IN | USBD_SHORT_TRANSFER_OK;       // 3
// The direction bit is missing here on purpose: buildControlUrb adds it from the top bit of
// bmRequestType, which gives 0x0B for IN and 0x0A for OUT.
constexpr uint32_t kControlTransferFlags = USBD_SHORT_TRANSFER_OK | USBD_DEFAULT_PIPE_TRANSFER;  // 0x0A
constexpr uint32_t kCallIsDeviceHighSpeed = 7;  // call record's function number
// Offsets in the answered call record: the word at 4 is the high-speed flag, which is only logged,
// and the word at 8 is the speed value that is reported.
constexpr size_t kCallRecordField4 = 4;
constexpr size_t kCallRecordField8 = 8;

// Parameters of IRP_MN_QUERY_INTERFACE (64-bit IO_STACK_LOCATION).
constexpr size_t kParamInterfaceType = 0;
constexpr size_t kParamInterfaceSize = 8;
constexpr size_t kParamInterfaceVersion = 10;
constexpr size_t kParamInterface = 16;
constexpr size_t kParamInterfaceSpecificData = 24;
constexpr uint16_t kUsbdiInterfaceVersion1 = 1;

// Standard requests the client turns into URBs of their own.
constexpr uint8_t kGetDescriptor = 6;
constexpr uint8_t kSetDescriptor = 7;
constexpr uint8_t kGetConfiguration = 8;
constexpr uint8_t kSetConfiguration = 9;
constexpr uint8_t kGetInterface = 10;
constexpr uint8_t kSetInterface = 11;
constexpr uint8_t kStandardRequest254 = 254;

// Marks the setting as not read yet. It lies far from 0 and 1, so both of these can be cached as
// real values.
constexpr int kOptimizeUnread = INT_MIN;
std::atomic<int> g_optimize{kOptimizeUnread};
// The user-space controller test: -1 before the first question.
std::atomic<int> g_userSpaceController{-1};

// The bounds-checked loads give 0 for a field that lies past the end of the buffer, so a short
// message reads as zeros and never runs over. Code that must tell a missing field from a real 0
// has to check the size first.
uint32_t load32(const buffer& b, size_t offset) { return offset + 4 <= b.size() ? le::load32(b.data() + offset) : 0; }
uint64_t load64(const buffer& b, size_t offset) { return offset + 8 <= b.size() ? le::load64(b.data() + offset) : 0; }
// The %llx format wants unsigned long long, which is not the same type as uint64_t on every
// platform.
unsigned long long hex64(uint64_t v) { return static_cast<unsigned long long>(v); }

const char* transferTypeName(uint32_t type) {
  switch (type) {
    case kTransferControl:
      return "CTRL";
    case kTransferIsoch:
      return "ISOC";
    case kTransferBulk:
      return "BULK";
    default:
      return "INT";
  }
}

// Wraps a finished URB as a 64-bit submit request. The caller still has to set Irp before
// sendWunp, which files the request under that number, and urbContext, handler and completion
// where the request needs them.
WUNP_out::Ptr makeUrbRequest(buffer urb) {
  auto request = std::make_shared<WUNP_out>();
  request->is64 = true;
  request->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  request->setIoControlCode(IOCTL_INTERNAL_USB_SUBMIT_URB);
  request->data = std::move(urb);
  return request;
}

// URB bytes of a transfer message's request, for the parcel limit.
uint64_t urbBytesFor(uint32_t type, const buffer& message) {
  switch (type) {
    case kTransferIsoch:
      // The product is made in 64 bits, so a large packet count cannot wrap and slip under the
      // parcel limit.
      return kIsochUrbBaseBytes + uint64_t{kIsoPacketBytes} * load32(message, kMsgIsochPackets);
    case kTransferControl:
      return kControlUrbBytes;
    default:
      return kBulkUrbBytes;
  }
}

}  // namespace

// Reads the setting on the first call and caches it for the process. Threads that race here may
// each read it, but the first to store wins, the others return the stored value, and only the
// winner writes the log line.
int optimizeUsbTrafficSetting() {
  int value = g_optimize.load();
  if (value == kOptimizeUnread) {
    value = readSetting(kOptimizeUsbTrafficSetting, 0);
    int expected = kOptimizeUnread;
    if (g_optimize.compare_exchange_strong(expected, value)) {
      writeLog(kLogDebug, "traffic optimization is '%s'", value != 0 ? "enabled" : "disabled");
    } else {
      // A failed exchange has put the value stored by the other thread into expected, so all
      // callers agree on one result.
      value = expected;
    }
  }
  return value;
}

// The next call of optimizeUsbTrafficSetting reads the setting again. Clients whose options carry
// their own value do not look at this cache.
void forgetOptimizeUsbTrafficSetting() { g_optimize.store(kOptimizeUnread); }

// ------------------------------------------------------------- life cycle

Client::Client(Net* hub, Options options) : hub_(hub), options_(std::move(options)) {}

// Only logs what is left in the tables; it completes nothing. Transfers still open get their
// completions from shutdown, which therefore has to run before the object goes away.
Client::~Client() {
  std::lock_guard<std::mutex> lock(mutex_);
  writeLog(kLogDebug, "Client instance %p destroyed. sent_urb(%zu), sent_irp(%zu), ignore_irp(%zu)",
           static_cast<void*>(this), urbTable_.size(), pending_.size(), ignore_.size());
}

MacClient::~MacClient() = default;

std::shared_ptr<NetTranslator> MacClient::make(Net* hub) { return std::make_shared<MacClient>(hub); }

std::shared_ptr<NetTranslator> MacClient::make(Net* hub, Options options) {
  return std::make_shared<MacClient>(hub, std::move(options));
}

// The callbacks hold a plain this pointer, so the client must outlive the returned Crypt. The
// speed callback is stored first because the start exchange, begun by connected(), reports its
// outcome through it.
Crypt Client::createCrypt(const SpeedCallback& speed) {
  speedCallback_ = speed;
  return Crypt(
      hub_, [this] { return connected(); }, [this](const WUNP_in::Ptr& packet) { onWunpReceived(packet); },
      [this](buffer text) { onDeviceNameReceived(text); }, nullptr);
}

// The start time serves only the session length that shutdown logs.
int Client::startup() {
  startTime_ = std::time(nullptr);
  return 0;
}

// Ends each transfer the client still holds with kIOReturnAborted: first those queued in the
// auto-in streams, then, once the kept bytes are dropped, those filed in pending_. Completions run
// with mutex_ released, so they may call back into the client.
void Client::shutdown() {
  // Taking one more number shows how many were handed out before. After 100 requests this gives
  // 101, so 100 are logged, and a session of 50 seconds shows 2 irp/sec; a session under one
  // second shows 0 and avoids dividing by zero.
  const uint32_t taken = nextIrp();
  const long duration = static_cast<long>(std::time(nullptr) - startTime_);
  const long irps = static_cast<long>(taken) - 1;
  writeLog(kLogInfo, "[C] Client instance %p shutdown. irps sent %ld, session duration %ld secs, %ld irp/sec",
           static_cast<void*>(this), irps, duration, duration != 0 ? irps / duration : 0L);

  // The controller's transfers waiting on pushed data end with the device.
  for (const StreamContext::Ptr& context : StreamRegistry::takeAll(this)) {
    auto stream = std::dynamic_pointer_cast<MacStreamContext>(context);
    if (!stream) continue;
    // A stream queues the raw controller message with its completion and not a Request, so the
    // context is read back out of the message header.
    for (const MacStreamContext::Request& request : stream->takeRequests()) {
      if (request.second) request.second(makeCompletion(load64(request.first, kMsgContext), kIOReturnAborted, 0));
    }
  }

  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Bytes kept from cancelled transfers wait for a later read of the same endpoint, and none
    // will come now.
    cancelledIn_.clear();
    for (std::deque<buffer>& kept : carried_) kept.clear();
  }
  // One request is taken per round and the lock is dropped before its completion runs. Starting
  // again from begin() each time keeps the loop valid if a completion changes the table. Requests
  // without a completion, such as those of the start exchange, are just removed.
  for (;;) {
    Request request;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (pending_.empty()) break;
      auto first = pending_.begin();
      request = first->second;
      pending_.erase(first);
      auto urb = urbTable_.find(request->urbContext);
      // The entry goes only if it names this request. sendWunp leaves an older entry of the same
      // context in place, so it may belong to another irp.
      if (urb != urbTable_.end() && urb->second == request->Irp) urbTable_.erase(urb);
    }
    if (request->completion) request->completion(makeCompletion(request->urbContext, kIOReturnAborted, 0));
  }
  buffer::trim(buffer::kShutdownCacheLimit);
}

// Numbers start at 1 and skip 0 when the counter wraps, because enqueue uses 0 for "no number
// taken yet". With the counter at 0xFFFFFFFF the first step yields 0 and the second yields 1. The
// atomic counter needs no lock.
uint32_t Client::nextIrp() {
  uint32_t irp = irpCounter_.fetch_add(1) + 1;
  if (irp == 0) irp = irpCounter_.fetch_add(1) + 1;
  return irp;
}

// A value in the options of this client wins over the process-wide setting.
int Client::optimizeTraffic() const {
  return options_.optimizeUsbTraffic ? *options_.optimizeUsbTraffic : optimizeUsbTrafficSetting();
}

// The option wins; otherwise the answer is 1 from OS major version 12 on and is cached for the
// process. Two threads may both compute it, which does no harm since they store the same value.
bool Client::userSpaceController() const {
  if (options_.userSpaceController) return *options_.userSpaceController;
  int cached = g_userSpaceController.load();
  if (cached < 0) {
    cached = nexalis::Platform::GetOSMajorVersion() >= 12 ? 1 : 0;
    g_userSpaceController.store(cached);
  }
  return cached != 0;
}

// Seconds since the epoch with a fraction. A clock given in the options replaces the system clock,
// and the isochronous OUT deadlines then follow it.
double Client::now() const {
  if (options_.clock) return options_.clock();
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Serializes and sends one request. With keep set, the request is also filed so that its answer,
// dequeue and shutdown can find it. A nonzero result means it was not sent and is no longer filed;
// its completion is not called here, so the caller has to pass the failure on.
int Client::sendWunp(const Request& request, bool keep) {
  if (hub_ == nullptr) return 22;
  size_t outLength = 0;
  buffer parcel = serializeWunp(*request, hub_->getWunpCompression(), kDirectionClient, outLength);
  if (!parcel) return 22;  // too large for the size words; logged by the serializer
  if (keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Filing comes before the send, because the answer can arrive on another thread before send()
    // returns. Filed afterwards, the request would be unknown to that answer and stay in the
    // table.
    pending_[request->Irp] = request;
    if (request->urbContext != 0) urbTable_.emplace(request->urbContext, request->Irp);  // an existing entry stays
  }
  const int result = hub_->send(parcel, &outLength);
  if (result != 0 && keep) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = pending_.find(request->Irp);
    // The lock was released during the send, so dequeue or shutdown may have removed the request
    // already. Only the very same request is taken back out.
    if (it != pending_.end() && it->second == request) pending_.erase(it);
    auto urb = urbTable_.find(request->urbContext);
    if (urb != urbTable_.end() && urb->second == request->Irp) urbTable_.erase(urb);
  }
  return result;
}

size_t Client::pendingCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pending_.size();
}

size_t Client::urbCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return urbTable_.size();
}

size_t Client::ignoreCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ignore_.size();
}

// Returns a copy made under the lock, so the caller sees one consistent state that later answers
// do not change.
Client::DeviceState Client::deviceState() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return state_;
}

std::string Client::deviceStateLine() const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  char text[96];
  std::snprintf(text, sizeof text, "[C] actconfig #%d, ifnum #%d, altnum #%d", int{state_.activeConfiguration},
                int{state_.interfaceNumber}, int{state_.alternateSetting});
  return text;
}

// ------------------------------------------------------- start exchange

int Client::connected() { return sendStartDevice(); }

// The start exchange ends here whatever its outcome: each step that fails reports
// USB_SPEED_UNKNOWN, and the last step reports the speed the server gave.
void Client::reportSpeed(usb_device_speed speed) {
  if (speedCallback_) speedCallback_(speed);
}

// First of three chained steps: start device, query interface, IsDeviceHighSpeed. Each is sent
// from the handler of the answer before it, so only one of them is under way at a time. The
// request is kept, since its handler must be found again by irp.
int Client::sendStartDevice() {
  auto request = std::make_shared<WUNP_out>();
  request->MajorFunction = IRP_MJ_PNP;
  request->MinorFunction = IRP_MN_START_DEVICE;
  request->Irp = nextIrp();
  request->responseHandler = [this](const Request& r, const WUNP_in::Ptr& a) { onStartDevice(r, a); };
  writeLog(kLogDebug, "[C] IRP_MN_START_DEVICE, irp %u", request->Irp);
  const int result = sendWunp(request, true);
  if (result != 0) reportSpeed(USB_SPEED_UNKNOWN);
  return result;
}

void Client::onStartDevice(const Request& /*request*/, const WUNP_in::Ptr& answer) {
  if (answer->Status != 0) {
    writeLog(kLogError, "[C] start device error %#x, irp %u", answer->Status, answer->Irp);
    reportSpeed(USB_SPEED_UNKNOWN);
    return;
  }
  writeLog(kLogDebug, "[C] device started, irp %u", answer->Irp);
  sendQueryInterface();
}

// Second step. The two pointer fields of the parameters carry a token, as an address of this
// machine would mean nothing to the server; the interface GUID itself travels in the data.
void Client::sendQueryInterface() {
  auto request = std::make_shared<WUNP_out>();
  request->is64 = true;
  request->MajorFunction = IRP_MJ_PNP;
  request->MinorFunction = IRP_MN_QUERY_INTERFACE;
  le::store64(request->Parameters + kParamInterfaceType, kQueryInterfaceToken);
  le::store16(request->Parameters + kParamInterfaceSize, kUsbdiInterfaceV1Bytes);
  le::store16(request->Parameters + kParamInterfaceVersion, kUsbdiInterfaceVersion1);
  le::store64(request->Parameters + kParamInterface, kQueryInterfaceToken);
  le::store64(request->Parameters + kParamInterfaceSpecificData, 0);
  request->data.assign(kUsbdiInterfaceGuid, sizeof kUsbdiInterfaceGuid);
  request->Irp = nextIrp();
  request->responseHandler = [this](const Request& r, const WUNP_in::Ptr& a) { onQueryInterface(r, a); };
  writeLog(kLogDebug, "[C] IRP_MN_QUERY_INTERFACE, irp %u", request->Irp);
  if (sendWunp(request, true) != 0) reportSpeed(USB_SPEED_UNKNOWN);
}

// Goes on to the speed question if the answer is a whole interface record whose own size word
// agrees, or if it carries no data at all. A record of another length, or one with a wrong size
// word, ends the exchange with an unknown speed.
void Client::onQueryInterface(const Request& /*request*/, const WUNP_in::Ptr& answer) {
  const char* name = "onPNPQueryIface";
  if (answer->Status != 0) {
    writeLog(kLogError, "[C] %s error %#x, irp %u", name, answer->Status, answer->Irp);
    reportSpeed(USB_SPEED_UNKNOWN);
    return;
  }
  const size_t size = answer->data.size();
  if (size == kUsbdiInterfaceV1Bytes && le::load16(answer->data.data()) == kUsbdiInterfaceV1Bytes) {
    writeLog(kLogDebug, "[C] %s, irp %u", name, answer->Irp);
    sendIsDeviceHighSpeed();
    return;
  }
  const char* line = "[C] %s: buffer size %zu != sizeof(USB_BUS_INTERFACE_USBDI_V1_64) %zu, irp %u";
  if (size != kUsbdiInterfaceV1Bytes) {
    writeLog(kLogError, line, name, size, size_t{kUsbdiInterfaceV1Bytes}, answer->Irp);
    // An empty answer is logged as an error, but the exchange goes on: nothing from the interface
    // record is used later, and the speed question does not depend on it.
    if (size == 0) {
      sendIsDeviceHighSpeed();
    } else {
      reportSpeed(USB_SPEED_UNKNOWN);
    }
    return;
  }
  // Reached when the length is right but the size word at the start of the record is not.
  writeLog(kLogError, line, name, size_t{kUsbdiInterfaceV1Bytes}, size_t{kUsbdiInterfaceV1Bytes}, answer->Irp);
  reportSpeed(USB_SPEED_UNKNOWN);
}

// Third step. The call record names the function in its first word; the rest stays zero and is
// filled in by the server's answer.
void Client::sendIsDeviceHighSpeed() {
  auto request = std::make_shared<WUNP_out>();
  request->MajorFunction = IRP_MJ_PNP_CALLBACK;
  request->data = buffer::create(kCallRecordBytes);
  le::store32(request->data.data(), kCallIsDeviceHighSpeed);
  request->Irp = nextIrp();
  request->responseHandler = [this](const Request& r, const WUNP_in::Ptr& a) { onIsDeviceHighSpeed(r, a); };
  writeLog(kLogDebug, "[C] IRP_MJ_PNP_CALLBACK: IsDeviceHighSpeed, irp %u", request->Irp);
  if (sendWunp(request, true) != 0) reportSpeed(USB_SPEED_UNKNOWN);
}

// Reads the speed from the answered call record. The record must have the exact size and repeat
// the function number that was asked, or the speed is reported as unknown.
void Client::onIsDeviceHighSpeed(const Request& /*request*/, const WUNP_in::Ptr& answer) {
  const char* name = "onIsDeviceHighSpeed";
  if (answer->Status != 0) {
    writeLog(kLogError, "[C] %s error %#x, irp %u", name, answer->Status, answer->Irp);
    reportSpeed(USB_SPEED_UNKNOWN);
    return;
  }
  const size_t size = answer->data.size();
  // -1 stands for a record too short to read, so the log line below can still print a number and
  // the comparison fails.
  const int function = size >= kCallRecordBytes ? static_cast<int>(le::load32(answer->data.data())) : -1;
  if (size != kCallRecordBytes || function != static_cast<int>(kCallIsDeviceHighSpeed)) {
    writeLog(kLogError, "[C] %s: buffer size %zu != sizeof FUNC_INTERFACE(%zu) or function #%d != IsDeviceHighSpeed(%d)",
             name, size, kCallRecordBytes, function, static_cast<int>(kCallIsDeviceHighSpeed));
    reportSpeed(USB_SPEED_UNKNOWN);
    return;
  }
  const uint32_t high = le::load32(answer->data.data() + kCallRecordField4);
  const uint32_t windowsSpeed = le::load32(answer->data.data() + kCallRecordField8);
  const usb_device_speed speed = speedFromWindows(windowsSpeed);
  writeLog(kLogDebug, "[C] %s: IsDeviceHighSpeed(%d), USB_DEVICE_SPEED(%d) => %s speed, irp %u", name,
           high != 0 ? 1 : 0, static_cast<int>(windowsSpeed), get_speed_str(speed), answer->Irp);
  reportSpeed(speed);
}

// ------------------------------------------------------------- requests

bool Client::checkMessage(const buffer& message) const {
  if (message.size() < kMsgHeaderBytes) return false;
  // Held in 64 bits like length, so the sums compared below cannot wrap around.
  const uint64_t total = load32(message, kMsgTotalSize);
  if (total > message.size()) return false;  // the message holds what it says it holds
  const uint32_t pipe = load32(message, kMsgPipe);
  const uint64_t length = load32(message, kMsgLength);
  // These rules hold for each transfer type: a device id that is not 0, a zero word that is 0, and
  // a length up to kMaxTransferLength.
  if (load32(message, kMsgDeviceId) == 0 || load32(message, kMsgZero) != 0 || length > kMaxTransferLength) return false;
  const bool in = pipeIn(pipe);
  switch (pipeType(pipe)) {
    case kTransferBulk:
    case kTransferInterrupt:
      // Only an OUT message carries data. For a transfer of 512 bytes the total is the header plus
      // 512 when it goes out, and the header alone when it comes in, where 512 is just the room
      // offered.
      return total == kMsgHeaderBytes + (in ? 0 : length);
    case kTransferControl:
      return total == kMsgHeaderBytes + kMsgSetupBytes + (in ? 0 : length);
    default: {
      const auto startFrame = static_cast<int32_t>(load32(message, kMsgIsochStartFrame));
      const auto packets = static_cast<int32_t>(load32(message, kMsgIsochPackets));
      const auto errors = static_cast<int32_t>(load32(message, kMsgIsochErrorCount));
      // A negative packet count turns into a huge number here, which is harmless because the fits
      // test below refuses it.
      const uint64_t records = kMsgIsochRecords + uint64_t{kMsgIsochRecordBytes} * static_cast<uint32_t>(packets);
      // The URB's Length is a u16: its descriptors must fit under it.
      const bool fits = packets >= 1 && kIsochUrbBaseBytes + kIsoPacketBytes * uint64_t(packets) <= UINT16_MAX;
      // With 140 bytes of base and 12 per packet, 5449 packets are the most that pass: they need
      // 65528 bytes, while 5450 would need 65540 and overflow the 16-bit Length.
      if (startFrame < 0 || !fits || total != records + (in ? 0 : length)) {
        writeLog(kLogError, "%s: error_count %d, start_frame %d, number_of_packets %d", "isValidRequest", errors,
                 startFrame, packets);
        return false;
      }
      return length >= uint64_t{kMsgIsochRecordBytes} * static_cast<uint32_t>(packets);
    }
  }
}

// The mask keeps the index between 0 and 15, so an endpoint given as 0x81 reads entry 1. Control
// transfers do not come through here; they use the default pipe.
uint64_t Client::pipeHandle(uint32_t endpoint, bool in) const {
  std::lock_guard<std::mutex> lock(stateMutex_);
  return in ? state_.inPipes[endpoint & 0x0F] : state_.outPipes[endpoint & 0x0F];
}

// Turns one controller message into a URB request. Depending on direction, type and the traffic
// setting, the transfer is completed at once, handed to the endpoint's stream, or filed in
// pending_ until onServerResponse gets its answer. Completions are called with neither mutex held.
int Client::enqueue(const buffer& message, const Completion& completion) {
  // A message is checked before anything else happens to it: an OUT
  // transfer is never completed early, nor an IN stream made, for a message
  // that is then refused.
  if (!checkMessage(message)) return -22;
  const uint8_t* m = message.data();
  const uint64_t context = le::load64(m + kMsgContext);
  const uint32_t deviceId = le::load32(m + kMsgDeviceId);
  const uint32_t pipe = le::load32(m + kMsgPipe);
  const uint32_t flags = le::load32(m + kMsgFlags);
  const uint32_t length = le::load32(m + kMsgLength);
  const uint32_t total = le::load32(m + kMsgTotalSize);
  const uint32_t type = pipeType(pipe);
  const uint32_t endpoint = pipeEndpoint(pipe);
  const bool in = pipeIn(pipe);

  // Neither the request nor its answer may outgrow one parcel: a peer
  // refuses such a body, and the transfer would never complete.
  if (kWunpHeaderBytes + urbBytesFor(type, message) + length > kMaxParcelBodyBytes) {
    writeLog(kLogError, "[C] %s: transfer of %u bytes does not fit in a parcel (%zu bytes), context %#llx", "enqueue",
             length, kMaxParcelBodyBytes, hex64(context));
    // The transfer is finished through its completion and the call returns 0: it was accepted and
    // then failed, which differs from the -22 of a malformed message.
    if (completion) completion(makeCompletion(context, kIOReturnBadArgument, 0));
    return 0;
  }

  bool early = false;
  bool autoIn = false;
  uint32_t irp = 0;
  std::shared_ptr<MacStreamContext> newStream;
  std::shared_ptr<MacStreamContext> restarted;
  const bool bulkOrInterrupt = type == kTransferBulk || type == kTransferInterrupt;
  // Only the value 1 turns the two shortcuts on, early completion for OUT and streams for IN.
  // Control and isochronous transfers always take the plain path.
  if (optimizeTraffic() == 1 && bulkOrInterrupt) {
    if (!in) {
      // The OUT transfer is reported as done with its full length before anything is sent. The
      // request built below then carries no completion, so the controller does not hear of it
      // twice.
      if (completion) completion(makeCompletion(context, 0, length, m + kMsgHeaderBytes, length));
      early = true;
    } else {
      uint8_t address = 0;
      {
        std::lock_guard<std::mutex> lock(stateMutex_);
        // The pipe handle leads to the endpoint address, and streams are looked up by device id
        // and that address.
        const uint64_t handle = state_.inPipes[endpoint];
        auto it = state_.endpoints.find(handle);
        if (it != state_.endpoints.end()) address = it->second;
      }
      auto stream = std::dynamic_pointer_cast<MacStreamContext>(StreamRegistry::find(deviceId, 0, address));
      if (stream) {
        // Unless a restart is asked for, the stream has taken charge of the transfer, and no
        // request goes to the server.
        if (serveOrQueue(stream, message, completion) != MacStreamContext::Outcome::kRestart) return 0;
        // The server's stream of the endpoint ended: this transfer asks for a new one.
        restarted = stream;
        irp = nextIrp();
      } else {
        irp = nextIrp();
        // The stream needs the irp when it is made, so the number is drawn here and given to the
        // request further down. Registering the stream and queueing the transfer before the send
        // lets data that arrives right after it find both.
        newStream = std::make_shared<MacStreamContext>(this, deviceId, 0, address, address, type, 0, irp);
        StreamRegistry::registerContext(newStream);
        NUVO_TRACE("[C] auto-in: enqueue urb %d bytes", static_cast<int>(length));
        newStream->push(message, completion);
      }
      autoIn = true;
    }
  } else if (in && bulkOrInterrupt && length > 0) {
    // Bytes of a cancelled transfer come first, unless a transfer sent
    // before this one will take them with its answer.
    buffer carried;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      // Both steps happen under one lock; between them another thread could otherwise cancel a
      // transfer or take the same bytes, and data would reach the controller out of order.
      if (!inFlightLocked(endpoint)) carried = takeCarriedLocked(endpoint, length);
    }
    if (!carried.empty()) {
      NUVO_TRACE("[C] kept bytes complete urb at once: %zu bytes, endpoint %u", carried.size(), endpoint);
      const auto n = static_cast<uint32_t>(carried.size());
      if (completion) completion(makeCompletion(context, 0, n, carried.data(), n));
      return 0;
    }
  }

  buffer urb;
  const char* setupText = "";
  std::string setup;
  uint32_t startFrame = 0;
  uint32_t packets = 0;
  if (type == kTransferControl) {
    urb = buildControlUrb(message);
    // The text is made only when URB tracing is on, to spare the formatting on each control
    // transfer.
    if (traceUrbEnabled()) setup = setupPacketText(m + kMsgHeaderBytes);
    setupText = setup.c_str();
  } else if (type == kTransferIsoch) {
    packets = le::load32(m + kMsgIsochPackets);
    startFrame = le::load32(m + kMsgIsochStartFrame);
    // Length counts the URB with its descriptors but not the data behind it. An OUT transfer of 8
    // packets and 1024 bytes has a Length of 236 in a buffer of 1260. checkMessage has made sure
    // that the value fits in 16 bits.
    const size_t urbLength = kIsochUrbBaseBytes + kIsoPacketBytes * packets;
    urb = buffer::create(urbLength + (in ? 0 : length));
    const UrbView view(urb.data(), urb.size(), true);
    view.setLength(static_cast<uint16_t>(urbLength));
    view.setFunction(URB_FUNCTION_ISOCH_TRANSFER);
    view.setPipeHandle(pipeHandle(endpoint, in));
    // An IN transfer gets direction and short-transfer flags, an OUT transfer neither; the
    // start-as-soon-as-possible flag is added for both when the controller asks for it.
    view.setTransferFlags((in ? kTransferFlagsIn : 0) | ((flags & kMsgFlagIsochAsap) != 0 ? USBD_START_ISO_TRANSFER_ASAP : 0));
    view.setTransferBufferLength(length);
    view.setTransferBuffer(kTransferBufferMarker);
    view.setStartFrame(startFrame);
    view.setNumberOfPackets(packets);
    view.setErrorCount(0);
    for (uint32_t i = 0; i < packets; ++i) {
      const uint8_t* record = m + kMsgIsochRecords + kMsgIsochRecordBytes * i;
      // A record holds offset, length and status as three 32-bit words, in the order of the URB's
      // own packet descriptor.
      view.setIsoPacketOffset(i, le::load32(record));
      view.setIsoPacketLength(i, le::load32(record + 4));
      view.setIsoPacketStatus(i, le::load32(record + 8));
    }
    if (!in && length > 0) {
      std::memcpy(urb.data() + urbLength, m + kMsgIsochRecords + kMsgIsochRecordBytes * packets, length);
      nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kOut, length);
    }
  } else {
    // checkMessage has tied the total size to the length, so for OUT this equals length.
    const size_t out = in ? 0 : total - kMsgHeaderBytes;
    // Every byte is written: the URB zeroed and filled, the data copied.
    urb = buffer::createForOverwrite(kBulkUrbBytes + out);
    std::memset(urb.data(), 0, kBulkUrbBytes);
    const UrbView view(urb.data(), urb.size(), true);
    view.setLength(static_cast<uint16_t>(kBulkUrbBytes));
    view.setFunction(URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    view.setPipeHandle(pipeHandle(endpoint, in));
    view.setTransferFlags(in ? kTransferFlagsIn : 0);
    view.setTransferBufferLength(length);
    view.setTransferBuffer(kTransferBufferMarker);
    if (out > 0) {
      std::memcpy(urb.data() + kBulkUrbBytes, m + kMsgHeaderBytes, out);
      nexalis::PathCounters::Copy(nexalis::PathCounters::Direction::kOut, out);
    }
  }

  Request request = makeUrbRequest(urb);
  // The message stays with the request because dequeue reads the pipe from it to decide whether
  // late bytes must be kept.
  request->request = message;
  request->urbContext = context;
  request->responseHandler = [this](const Request& r, const WUNP_in::Ptr& a) { onServerResponse(r, a); };
  // An early transfer has already been completed, and an auto-in transfer leaves its completion
  // with the stream. Setting it here as well would complete the transfer twice.
  if (!early && !autoIn) request->completion = completion;
  request->earlyCompletion = early;
  request->autoIn = autoIn;
  if (type == kTransferIsoch) {
    request->isoch = true;
    if (!in) request->deadline = now() + kIsochOutDeadline;
  }
  // A request that opens or restarts a stream uses the number drawn above, which a new stream
  // already knows.
  request->Irp = irp != 0 ? irp : nextIrp();

  const UrbView view(request->data.data(), request->data.size(), true);
  NUVO_TRACE("[C] %s%s PipeHandle %#llx, flags %#x, len %u, frame %llu, packets %u, buf %zu, irp %u",
             transferTypeName(type), setupText, hex64(view.PipeHandle()), flags, length,
             static_cast<unsigned long long>(startFrame), packets, request->data.size(), request->Irp);
  // Early and auto-in requests are not filed, so dequeue does not find them in urbTable_ and
  // shutdown does not complete them from pending_.
  const int result = sendWunp(request, !early && !autoIn);
  if (result != 0 && newStream) {
    // Nothing reached the server: the stream would never be fed.
    StreamRegistry::remove(newStream.get());
    // The queued transfer is dropped without calling its completion; the nonzero result tells the
    // controller that it was not accepted.
    newStream->takeRequests();
  }
  // The refused transfer leaves the ended stream, which stays ended.
  if (result != 0 && restarted) restarted->end();
  return result;
}

// Chooses the URB function from the setup packet. For bmRequestType 0xA1, bits 5 and 6 give type 1
// (class) and the low five bits recipient 1, so the function is URB_FUNCTION_CLASS_INTERFACE and
// the flags are 0x0B. Needs a message that passed checkMessage, as the sizes are subtracted
// unchecked.
buffer Client::buildControlUrb(const buffer& message) {
  const uint8_t* m = message.data();
  const uint8_t* setup = m + kMsgHeaderBytes;
  const uint8_t bmRequestType = setup[0];
  const uint8_t bRequest = setup[1];
  const uint32_t type = (bmRequestType >> 5) & 3;
  const uint32_t recipient = bmRequestType & 0x1F;
  const uint32_t length = le::load32(m + kMsgLength);
  const uint32_t total = le::load32(m + kMsgTotalSize);
  // 0 for IN, where the message ends with the setup packet.
  const size_t out = total - kMsgHeaderBytes - kMsgSetupBytes;

  uint16_t function = URB_FUNCTION_CONTROL_TRANSFER;
  bool plainPipe = false;  // PipeHandle and TransferFlags 0
  bool zeroed = false;
  if (type == 1) {  // class
    function = recipient == 0   ? URB_FUNCTION_CLASS_DEVICE
               : recipient == 1 ? URB_FUNCTION_CLASS_INTERFACE
               : recipient == 2 ? URB_FUNCTION_CLASS_ENDPOINT
                                : URB_FUNCTION_SELECT_CONFIGURATION;
  } else if (type == 2) {  // vendor
    function = recipient == 0   ? URB_FUNCTION_VENDOR_DEVICE
               : recipient == 1 ? URB_FUNCTION_VENDOR_INTERFACE
               : recipient == 2 ? URB_FUNCTION_VENDOR_ENDPOINT
                                : URB_FUNCTION_SELECT_CONFIGURATION;
  } else if (type == 3) {  // reserved
    function = URB_FUNCTION_CONTROL_TRANSFER;
  } else {
    // Standard requests with a URB function of their own are translated; the others go out as a
    // plain control transfer on the default pipe.
    switch (bRequest) {
      case kGetDescriptor:
        function = recipient == 0   ? URB_FUNCTION_GET_DESCRIPTOR_FROM_DEVICE
                   : recipient == 1 ? URB_FUNCTION_GET_DESCRIPTOR_FROM_INTERFACE
                   : recipient == 2 ? URB_FUNCTION_GET_DESCRIPTOR_FROM_ENDPOINT
                                    : URB_FUNCTION_SELECT_CONFIGURATION;
        // The descriptor, get-configuration and get-interface URBs do not name a pipe, so handle
        // and flags stay 0.
        plainPipe = true;
        break;
      case kSetDescriptor:
        function = recipient == 0   ? URB_FUNCTION_SET_DESCRIPTOR_TO_DEVICE
                   : recipient == 1 ? URB_FUNCTION_SET_DESCRIPTOR_TO_INTERFACE
                   : recipient == 2 ? URB_FUNCTION_SET_DESCRIPTOR_TO_ENDPOINT
                                    : URB_FUNCTION_SELECT_CONFIGURATION;
        plainPipe = true;
        break;
      case kGetConfiguration:
        function = URB_FUNCTION_GET_CONFIGURATION;
        plainPipe = true;
        break;
      case kGetInterface:
        function = URB_FUNCTION_GET_INTERFACE;
        plainPipe = true;
        break;
      case kSetConfiguration:
        // Setting a configuration needs a URB of another shape, with a record for each interface,
        // so the control URB below is not built. Byte 2 is the low byte of wValue, the
        // configuration number.
        return buildSelectConfiguration(setup[2]);
      case kSetInterface:
        // The interface is the low byte of wIndex, the alternate setting the low byte of wValue.
        // The setup bytes 01 0B 02 00 01 00 00 00 select alternate 2 of interface 1.
        return buildSelectInterface(setup[4], setup[2]);
      case kStandardRequest254:
        function = URB_FUNCTION_CLASS_INTERFACE;
        // The handle becomes 0 and only the request byte of the setup packet is filled, but unlike
        // the plainPipe kinds the transfer flags are still set.
        zeroed = true;
        break;
      default:
        function = URB_FUNCTION_CONTROL_TRANSFER;
        break;
    }
  }

  buffer urb = buffer::create(kControlUrbBytes + out);
  const UrbView view(urb.data(), urb.size(), true);
  view.setLength(static_cast<uint16_t>(kControlUrbBytes));
  view.setFunction(function);
  uint64_t defaultPipe = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    defaultPipe = state_.defaultPipe;
  }
  view.setPipeHandle(plainPipe || zeroed ? 0 : defaultPipe);
  view.setTransferFlags(plainPipe ? 0 : (bmRequestType >> 7) | kControlTransferFlags);
  view.setTransferBufferLength(length);
  view.setTransferBuffer(kTransferBufferMarker);
  if (zeroed) {
    urb[UrbView::setupPacketOffset(true) + 1] = kStandardRequest254;  // the rest stays 0
  } else {
    view.setSetupPacket(setup);
    if (out > 0) std::memcpy(urb.data() + kControlUrbBytes, setup + kMsgSetupBytes, out);
  }
  return urb;
}

// Builds the URB from what was recorded for the configuration: a head, one record per interface at
// its lowest alternate setting, then the recorded descriptor. The state moves to the new
// configuration here, before the server has answered. It locks stateMutex_ itself, so the caller
// must not hold it.
buffer Client::buildSelectConfiguration(uint8_t configuration) {
  std::vector<std::pair<uint8_t, std::pair<uint8_t, int>>> interfaces;  // number, (lowest alternate, pipes)
  uint64_t marker = 0;
  buffer descriptor;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // An unknown number gets an empty record, which leads to a URB with a head and no interfaces.
    Configuration& record = state_.configurations[configuration];
    state_.activeConfiguration = configuration;
    writeLog(kLogInfo, "[C] Selecting configuration #%d", int{configuration});
    if (configuration != 0 && !record.interfaces.empty() && !record.interfaces.begin()->second.empty()) {
      state_.interfaceNumber = record.interfaces.begin()->first;
      state_.alternateSetting = record.interfaces.begin()->second.begin()->first;
    } else {
      state_.interfaceNumber = 0;
      state_.alternateSetting = 0;
    }
    writeLog(kLogInfo, "[C] Selecting interface %d.%d", int{state_.interfaceNumber}, int{state_.alternateSetting});
    for (const auto& [number, alternates] : record.interfaces) {
      // An interface without alternates has no begin() to read and is left out.
      if (alternates.empty()) continue;
      interfaces.push_back({number, *alternates.begin()});
    }
    // What the URB needs is copied out, so it can be built after the lock is released.
    marker = record.descriptorMarker;
    if (configuration != 0) descriptor = record.descriptor;
  }

  const size_t head = UrbView::firstInterfaceOffset(true);  // 40
  uint64_t length = head;
  std::vector<uint32_t> expected;
  for (const auto& entry : interfaces) {
    // A negative pipe count is taken as 0, since converted directly it would become a huge number.
    const uint32_t pipes = static_cast<uint32_t>(std::max(entry.second.second, 0));
    length += interfaceRecordLength(true, pipes, pipes);
    expected.push_back(pipes);
  }
  // Length has 16 bits, so the size is cut at 65535 while the full value stays in length for the
  // check below.
  const size_t urbLength = static_cast<size_t>(std::min<uint64_t>(length, UINT16_MAX));
  buffer urb = buffer::create(urbLength + descriptor.size());
  const UrbView view(urb.data(), urb.size(), true);
  view.setLength(static_cast<uint16_t>(urbLength));
  view.setFunction(URB_FUNCTION_SELECT_CONFIGURATION);
  view.setConfigurationDescriptor(marker);
  size_t offset = head;
  for (const auto& entry : interfaces) {
    const uint32_t pipes = static_cast<uint32_t>(std::max(entry.second.second, 0));
    const uint64_t recordLength = interfaceRecordLength(true, pipes, pipes);
    // The room left is computed so that it falls to 0 once offset passes the end; a plain
    // subtraction would wrap and promise the record space beyond the buffer.
    const UsbdInterfaceInformation record(urb.data() + offset, urbLength - std::min(offset, urbLength), true);
    record.setLength(static_cast<uint16_t>(recordLength));
    record.setInterfaceNumber(entry.first);
    record.setAlternateSetting(entry.second.first);
    record.setNumberOfPipes(pipes);
    offset += static_cast<size_t>(recordLength);
  }
  // Computes the length a second time from the finished URB and the expected pipe counts. A
  // mismatch is only logged, and the URB is still returned.
  const std::optional<uint64_t> rule = selectConfigurationUrbLength(view, expected);
  if (!rule || *rule != length) {
    writeLog(kLogError, "%s: UrbSelectConfiguration.Length %zu != %zu, %zu interface(s)", "CtrlFromKernel",
             static_cast<size_t>(length), static_cast<size_t>(rule.value_or(0)), interfaces.size());
  }
  if (!descriptor.empty()) std::memcpy(urb.data() + urbLength, descriptor.data(), descriptor.size());
  return urb;
}

// Builds a URB with the configuration handle and a single interface record. As with a
// configuration, the new interface and alternate setting are stored before the server answers. If
// the interface or alternate is not recorded, the record is sent with no pipes.
buffer Client::buildSelectInterface(uint8_t interfaceNumber, uint8_t alternate) {
  uint64_t handle = 0;
  int pipes = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    state_.interfaceNumber = interfaceNumber;
    state_.alternateSetting = alternate;
    writeLog(kLogInfo, "[C] Selecting interface %d.%d", int{interfaceNumber}, int{alternate});
    auto configuration = state_.configurations.find(state_.activeConfiguration);
    if (configuration != state_.configurations.end()) {
      // The handle comes from the record of the active configuration, so a configuration has to be
      // selected before this URB can name one; without a record it stays 0.
      handle = configuration->second.handle;
      auto iface = configuration->second.interfaces.find(interfaceNumber);
      if (iface != configuration->second.interfaces.end()) {
        auto alt = iface->second.find(alternate);
        if (alt != iface->second.end()) pipes = alt->second;
      }
    }
  }
  const uint32_t count = static_cast<uint32_t>(std::max(pipes, 0));
  const size_t head = UrbView::selectInterfaceOffset(true);  // 32
  const size_t recordLength = static_cast<size_t>(interfaceRecordLength(true, count, count));
  buffer urb = buffer::create(head + recordLength);
  const UrbView view(urb.data(), urb.size(), true);
  view.setLength(static_cast<uint16_t>(head + recordLength));
  view.setFunction(URB_FUNCTION_SELECT_INTERFACE);
  view.setSelectInterfaceConfigurationHandle(handle);
  const UsbdInterfaceInformation record(urb.data() + head, recordLength, true);
  record.setLength(static_cast<uint16_t>(recordLength));
  record.setInterfaceNumber(interfaceNumber);
  record.setAlternateSetting(alternate);
  record.setNumberOfPipes(count);
  return urb;
}

// -------------------------------------------------------------- cancels

int Client::dequeue(const buffer& message) {
  // A cancel message has to reach only through the pipe field; the length and data fields of a
  // transfer are not needed.
  constexpr size_t kCancelFields = kMsgPipe + 4;
  if (message.size() < kCancelFields) {
    writeLog(kLogError, "[C] %s: message of %zu bytes too short", "dequeue", message.size());
    return 22;
  }
  const uint64_t context = load64(message, kMsgContext);
  const uint32_t deviceId = load32(message, kMsgDeviceId);
  const uint32_t pipe = load32(message, kMsgPipe);
  uint32_t irp = 0;

  // With traffic optimization on, an IN transfer may wait in the endpoint's stream and not in
  // pending_, so the stream is asked first. If it does not hold the context, the search goes on in
  // urbTable_.
  if (pipeIn(pipe)) {
    uint8_t address = 0;
    bool known = false;
    {
      std::lock_guard<std::mutex> lock(stateMutex_);
      auto it = state_.endpoints.find(state_.inPipes[pipeEndpoint(pipe)]);
      if (it != state_.endpoints.end()) {
        address = it->second;
        known = true;
      }
    }
    auto stream = known ? std::dynamic_pointer_cast<MacStreamContext>(StreamRegistry::find(deviceId, 0, address))
                        : nullptr;
    std::optional<MacStreamContext::Request> waiting = stream ? stream->takeRequest(context) : std::nullopt;
    if (waiting) {
      // The stream belongs to the endpoint and reads on: what the server
      // pushes from now on waits for the endpoint's next transfer, so the
      // server is not asked to stop. The controller relies on a completion
      // for every transfer it handed over.
      writeLog(kLogDebug, "[C] auto-in: urb %p cancelled, the stream of endpoint %#x reads on",
               reinterpret_cast<void*>(static_cast<uintptr_t>(context)), unsigned{address});
      if (waiting->second) waiting->second(makeCompletion(context, kIOReturnAborted, 0));
      return 0;
    }
  }

  Completion completion;
  {
    // The request leaves both tables and its irp enters ignore_ under a single lock. An answer
    // that arrives meanwhile therefore finds the transfer either still pending or already marked
    // as cancelled, never in between.
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = urbTable_.find(context);
    if (it == urbTable_.end()) {
      writeLog(kLogError, "[C] %s: urb %p was not found among sent packets", "dequeue",
               reinterpret_cast<void*>(static_cast<uintptr_t>(context)));
      // An unknown context is not an error for the caller: the transfer may have been answered
      // just before, and an OUT transfer completed early is never in the table.
      return 0;
    }
    irp = it->second;
    urbTable_.erase(it);
    auto request = pending_.find(irp);
    if (request != pending_.end()) {
      completion = request->second->completion;
      // The answer may still bring bytes the device gave: they are kept for
      // the endpoint's next IN transfer.
      const uint32_t sent = load32(request->second->request, kMsgPipe);
      const uint32_t sentType = pipeType(sent);
      if (pipeIn(sent) && (sentType == kTransferBulk || sentType == kTransferInterrupt)) {
        cancelledIn_[irp] = pipeEndpoint(sent);
      }
      pending_.erase(request);
    }
    // The server may answer the request even though it is cancelled; the mark lets that answer be
    // recognised as one nobody waits for.
    ignore_.insert(irp);
  }
  // Completed at once, without waiting for the server, and outside the lock because the completion
  // may hand over the next transfer.
  if (completion) completion(makeCompletion(context, kIOReturnAborted, 0));

  writeLog(kLogDebug, "[C] Cancel irp %u", irp);
  auto cancel = std::make_shared<WUNP_out>();
  cancel->is64 = true;
  cancel->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  cancel->setIoControlCode(IOCTL_INTERNAL_USB_SUBMIT_URB);
  // The cancel carries the irp of the request it is meant for and takes no number of its own. It
  // is sent without being filed, so no table entry waits for it.
  cancel->Irp = irp;
  cancel->Cancel = 1;
  return sendWunp(cancel, false);
}

// Asks the server to reset the pipe behind an endpoint. Isochronous pipes are refused, and so is a
// pipe whose handle is not known, both with 22. The request has no completion, so the result tells
// only whether it was sent.
int Client::resetEndpoint(uint32_t pipe) {
  const uint32_t type = pipeType(pipe);
  if (type == kTransferIsoch) return 22;
  const uint32_t endpoint = pipeEndpoint(pipe);
  // Control endpoint 0 has its handle in defaultPipe and not in the per-direction tables.
  const bool defaultPipe = type == kTransferControl && endpoint == 0;
  uint64_t handle = 0;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    handle = defaultPipe ? state_.defaultPipe : pipeIn(pipe) ? state_.inPipes[endpoint] : state_.outPipes[endpoint];
  }
  if (handle == 0) {
    // A missing default pipe handle is logged at debug level only, that of any other endpoint as
    // an error.
    writeLog(defaultPipe ? kLogDebug : kLogError, "%s: handle of pipe %#x was not found", "resetEndpoint", pipe);
    return 22;
  }
  buffer urb = buffer::create(kPipeRequestBytes);
  const UrbView view(urb.data(), urb.size(), true);
  view.setLength(static_cast<uint16_t>(kPipeRequestBytes));
  view.setFunction(URB_FUNCTION_SYNC_RESET_PIPE);
  view.setPipeHandle(handle);
  Request request = makeUrbRequest(urb);
  request->Irp = nextIrp();
  NUVO_TRACE("[C] %s(%s): PipeHandle %#llx, irp %u", "UrbPipeRequest64", "SYNC_RESET_PIPE", hex64(handle),
             request->Irp);
  return sendWunp(request, true);
}

// Sends an internal control with the caller's buffer as its data. It is filed under its context,
// so dequeue can cancel it and shutdown completes it as aborted.
int Client::enqueue_ioctl(uintptr_t context, uint32_t /*deviceId*/, int function, buffer input, Completion completion) {
  auto request = std::make_shared<WUNP_out>();
  request->is64 = true;
  request->MajorFunction = IRP_MJ_INTERNAL_DEVICE_CONTROL;
  // In a Windows control code the function number starts at bit 2, and the submit code has
  // function 0 there. Function 5 turns 0x220003 into 0x220017.
  request->setIoControlCode(IOCTL_INTERNAL_USB_SUBMIT_URB | static_cast<uint32_t>(function) << 2);
  request->data = std::move(input);
  request->urbContext = context;
  request->completion = std::move(completion);
  request->Irp = nextIrp();
  return sendWunp(request, true);
}

// ---------------------------------------------------------- device name

int Client::onDeviceNameReceived(const buffer& text) {
  // The bytes are copied by size, since the received text need not end with a zero, and the copy
  // gives the log calls a proper C string.
  const std::string received(text.data(), text.data() + text.size());
  const std::string peer = hub_ != nullptr ? hub_->getPeerName() : std::string();
  // An empty peer name also covers the case without a hub, so hub_ can be used further down
  // without another test.
  if (peer.empty()) {
    writeLog(kLogError, "%s(%s): getpeername() failed, connection closed?", "device_name_received", received.c_str());
    return 0;
  }
  const velmaric::Device device = velmaric::Device::FromDeviceName(peer, received);
  // A text that does not parse gives a null device. It is logged and dropped, and the hub is not
  // told; the result is 0 here as on success.
  if (device.IsNull()) {
    writeLog(kLogError, "Bad syntax: %s", received.c_str());
    return 0;
  }
  writeLog(kLogDebug, "%s: %s", "device_name_received", device.ToLine(false).c_str());
  hub_->onDeviceName(device);
  return 0;
}

}  // namespace nuvo
