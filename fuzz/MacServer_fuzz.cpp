// Fuzz target: the Mac server's request handling on a scripted device layer:
// bulk and interrupt transfers with their read-ahead streams (auto-in and
// "fix_usb30"), isochronous transfers with both forms of frame records, pipe
// requests, alternate settings, vendor requests, cancels and raw request
// packets, while the device completes what it holds in any order, with any
// status and byte count, before or after a cancel.
//
// Setup: START_DEVICE, then SELECT_CONFIGURATION of kConfiguration.
// Input: one flag byte (bit 0: URB tracing on, bit 1: "fix_usb30" 1 on a
// SuperSpeed device, bit 2: sends fail, bit 3: the device refuses
// asynchronous transfers, bit 4: an aborted transfer reports half its bytes,
// bit 5: the interfaces have no proxies, bit 6: the 32-bit layout, bit 7:
// what the device still holds completes after the server's shutdown), then
// operations, each an op byte and its operands:
//   0 bulk or interrupt transfer: u8 endpoint (index into kEndpoints), u8
//     flags (bit 0 auto-in, bit 1 early completion), u16 length (up to 4096).
//   1 isochronous transfer: u8 endpoint, u8 packets (up to 64), u16 bytes per
//     packet (up to 3072), u8 flags (bit 0 not ASAP, bit 1 the other direction).
//   2 the device completes held transfer k: u8 k, u8 status (index into
//     kStatuses), u16 bytes; an isochronous one then u8 records, u8 form
//     (bit 0 the IOUSBHost records) and per record u8 status, u16 count.
//   3 cancel of the request sent k-th from last: u8 k.
//   4 pipe request: u8 endpoint, u8 kind (abort, reset, clear stall, both).
//   5 SELECT_INTERFACE of interface 1: u8 alternate.
//   6 vendor control transfer: u8 flags (bit 0 IN), u16 length (up to 4096).
//   7 raw request packet: u16 n, n bytes of parcel body; a PipeHandle of
//     0xFEEDxxxx (32-bit) or 0xFEEDFACE0000xxxx (64-bit) becomes the handle
//     of kEndpoints[xx].
// Checks: nothing is read or written outside a buffer (the sanitizers), and
// every packet the server sends parses back as an answer.
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/NuvoInput.h"
#include "usb/nuvo/Device.h"
#include "usb/nuvo/IdleNet.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/MacServer.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/StreamContext.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/buffer.h"
#include "usb/nuvo/proxy/Device.h"
#include "usb/nuvo/wdk/Irp.h"
#include "usb/nuvo/wdk/Urb.h"
#include "usb/nuvo/wdk/UsbIoctl.h"

namespace {

using nexalis::USB::IOReturn;
using nexalis::USB::OnIsochComplete;
using nexalis::USB::OnTransferComplete;
using Packet = nuvo::Server::Packet;

constexpr uint32_t kDeviceId = 0x2A;
constexpr size_t kMaxOps = 256;
constexpr size_t kMaxHeld = 64;             // transfers the device holds at most; more are refused
constexpr uint32_t kMaxLength = 4096;       // bulk, interrupt and control transfer lengths the harness asks for
constexpr uint16_t kMaxPackets = 64;        // isochronous packets per transfer the harness asks for
constexpr uint16_t kMaxPacketBytes = 3072;  // bytes per isochronous packet (high-bandwidth high speed)

// One configuration, two interfaces:
//   interface 0: bulk IN 0x81 and OUT 0x02 (512), interrupt IN 0x83 (8),
//                isochronous OUT 0x04 and IN 0x85 (192)
//   interface 1: alternate 0 without endpoints; alternate 1 with interrupt IN 0x86 (16)
const std::vector<uint8_t> kConfiguration = {
    0x09, 0x02, 0x4E, 0x00, 0x02, 0x01, 0x00, 0x80, 0x32,  // configuration 1, 78 bytes, 2 interfaces
    0x09, 0x04, 0x00, 0x00, 0x05, 0xFF, 0x00, 0x00, 0x00,  // interface 0, 5 endpoints
    0x07, 0x05, 0x81, 0x02, 0x00, 0x02, 0x00,              // bulk IN
    0x07, 0x05, 0x02, 0x02, 0x00, 0x02, 0x00,              // bulk OUT
    0x07, 0x05, 0x83, 0x03, 0x08, 0x00, 0x04,              // interrupt IN
    0x07, 0x05, 0x04, 0x01, 0xC0, 0x00, 0x01,              // isochronous OUT
    0x07, 0x05, 0x85, 0x01, 0xC0, 0x00, 0x01,              // isochronous IN
    0x09, 0x04, 0x01, 0x00, 0x00, 0xFF, 0x00, 0x00, 0x00,  // interface 1 alternate 0
    0x09, 0x04, 0x01, 0x01, 0x01, 0xFF, 0x00, 0x00, 0x00,  // interface 1 alternate 1
    0x07, 0x05, 0x86, 0x03, 0x10, 0x00, 0x04,              // interrupt IN
};
constexpr uint8_t kEndpoints[] = {0x81, 0x02, 0x83, 0x04, 0x85, 0x86};
constexpr uint32_t kInterface0Pipes = 5;

// Completion statuses of the device layer.
constexpr IOReturn kStatuses[] = {
    nuvo::kIOReturnSuccess,       nuvo::kIOReturnAborted,  nuvo::kIOUSBPipeStalled, nuvo::kIOUSBPipeStalledHost,
    nuvo::kIOReturnNotResponding, nuvo::kIOReturnNoDevice, nuvo::kIOReturnUnderrun, nuvo::kIOReturnOverrun,
    nuvo::kIOReturnIsoTooOld,     nuvo::kIOUSBNotSent1Err, nuvo::kIOUSBNotSent2Err, nuvo::kIOReturnError,
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  std::vector<uint8_t> bytes(size_t n) {
    n = std::min(n, size_ - pos_);
    std::vector<uint8_t> out(data_ + pos_, data_ + pos_ + n);
    pos_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// A transfer the device holds until the input completes it. An abort marks
// it; the harness completes marked transfers after the call that aborted
// them, as the device layer's completion thread would.
struct Held {
  bool isoch = false;
  bool control = false;
  uint8_t interfaceNumber = 0;
  uint8_t pipe = 0;
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  uint32_t frames = 0;
  OnTransferComplete done;
  OnIsochComplete isochDone;
  bool aborted = false;
};

struct Scripted {
  std::vector<Held> held;
  bool refuseAsync = false;
  bool partialAbort = false;
  uint64_t frame = 1000;

  IOReturn hold(Held transfer) {
    if (refuseAsync || held.size() >= kMaxHeld) return nuvo::kIOReturnNoResources;
    held.push_back(std::move(transfer));
    return 0;
  }
  void abortWhere(bool control, uint8_t interfaceNumber, uint8_t pipe) {
    for (Held& transfer : held) {
      const bool onPipe = transfer.interfaceNumber == interfaceNumber && transfer.pipe == pipe;
      if (transfer.control == control && (control || onPipe)) transfer.aborted = true;
    }
  }
};

// What the device moves: byte i is i * 7, which repeats every 256 bytes.
// Built once and copied a block at a time, so an input pays no instrumented
// loop per byte for it.
const std::array<uint8_t, 256>& movedPattern() {
  static const std::array<uint8_t, 256> pattern = [] {
    std::array<uint8_t, 256> bytes{};
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 7);
    return bytes;
  }();
  return pattern;
}

// Fills what the device moved and runs the completion; the records of an
// isochronous one come from `records` (status, count per frame).
void complete(Held transfer, IOReturn status, uint32_t bytes, bool hostForm,
              const std::vector<std::pair<IOReturn, uint16_t>>& records) {
  bytes = std::min(bytes, transfer.length);
  if (transfer.buffer != nullptr) {
    const std::array<uint8_t, 256>& pattern = movedPattern();
    for (uint32_t done = 0; done < bytes; done += pattern.size()) {
      std::memcpy(transfer.buffer + done, pattern.data(), std::min<size_t>(pattern.size(), bytes - done));
    }
  }
  if (!transfer.isoch) {
    if (transfer.done) transfer.done(bytes, status);
    return;
  }
  const size_t recordBytes = hostForm ? nexalis::USB::kIsochHostFrameRecordBytes : nexalis::USB::kIsochFrameRecordBytes;
  std::vector<uint8_t> frames(recordBytes * std::max<size_t>(records.size(), 1), 0);
  for (size_t i = 0; i < records.size(); ++i) {
    uint8_t* r = frames.data() + recordBytes * i;
    nuvo::le::store32(r, static_cast<uint32_t>(records[i].first));
    if (hostForm) {
      nuvo::le::store32(r + 4, transfer.frames > 0 ? transfer.length / transfer.frames : 0);
      nuvo::le::store32(r + 8, records[i].second);
    } else {
      nuvo::le::store16(r + 4, static_cast<uint16_t>(transfer.frames > 0 ? transfer.length / transfer.frames : 0));
      nuvo::le::store16(r + 6, records[i].second);
    }
  }
  if (transfer.isochDone) {
    transfer.isochDone(records.empty() ? nullptr : frames.data(), static_cast<uint32_t>(records.size()), status,
                       hostForm);
  }
}

// Runs the completions of what an abort marked.
void completeAborted(Scripted& device) {
  for (size_t i = 0; i < device.held.size();) {
    if (!device.held[i].aborted) {
      ++i;
      continue;
    }
    Held transfer = std::move(device.held[i]);
    device.held.erase(device.held.begin() + static_cast<std::ptrdiff_t>(i));
    const uint32_t bytes = device.partialAbort ? transfer.length / 2 : 0;
    std::vector<std::pair<IOReturn, uint16_t>> records(transfer.isoch ? transfer.frames : 0,
                                                       {nuvo::kIOReturnAborted, 0});
    complete(std::move(transfer), nuvo::kIOReturnAborted, bytes, false, records);
  }
}

class FuzzInterface : public nexalis::USB::InterfaceProxy {
 public:
  FuzzInterface(uint8_t number, Scripted& device) : number_(number), device_(device) {}

  IOReturn GetInterfaceNumber(uint8_t& number) override {
    number = number_;
    return 0;
  }
  IOReturn GetAlternateInterface(uint8_t& alternate) override {
    alternate = alternate_;
    return 0;
  }
  IOReturn SetAlternateInterface(uint8_t alternate) override {
    alternate_ = alternate;
    return 0;
  }
  IOReturn GetPipeInterval(uint8_t, uint8_t& interval) override {
    interval = 1;
    return 0;
  }
  IOReturn WriteAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete done) override {
    return async(pipe, data, length, std::move(done));
  }
  IOReturn ReadAsync(uint8_t pipe, char* data, uint32_t length, OnTransferComplete done) override {
    return async(pipe, data, length, std::move(done));
  }
  IOReturn IsochRead(uint8_t pipe, void* buffer, uint32_t length, uint32_t frames, uint32_t, uint64_t& start,
                     OnIsochComplete done) override {
    return isoch(pipe, static_cast<uint8_t*>(buffer), length, frames, start, std::move(done));
  }
  IOReturn IsochWrite(uint8_t pipe, void* buffer, uint32_t length, uint32_t frames, uint32_t, uint64_t& start,
                      OnIsochComplete done) override {
    // The device only reads what it sends: no bytes are written back.
    (void)buffer;
    return isoch(pipe, nullptr, length, frames, start, std::move(done));
  }
  IOReturn AbortPipe(uint8_t pipe) override {
    device_.abortWhere(false, number_, pipe);
    return 0;
  }
  IOReturn ResetPipe(uint8_t) override { return 0; }
  IOReturn ClearPipeStall(uint8_t, bool) override { return 0; }
  IOReturn Shutdown() override { return 0; }

 private:
  IOReturn async(uint8_t pipe, char* data, uint32_t length, OnTransferComplete done) {
    Held transfer;
    transfer.interfaceNumber = number_;
    transfer.pipe = pipe;
    transfer.buffer = reinterpret_cast<uint8_t*>(data);
    transfer.length = data != nullptr ? length : 0;
    transfer.done = std::move(done);
    return device_.hold(std::move(transfer));
  }
  IOReturn isoch(uint8_t pipe, uint8_t* buffer, uint32_t length, uint32_t frames, uint64_t& start,
                 OnIsochComplete done) {
    // As the proxies do: the frame records hold no more.
    if (frames == 0 || frames > nexalis::USB::InterfaceProxy::kMaxIsochFrames) return nuvo::kIOReturnBadArgument;
    start = device_.frame;
    device_.frame += frames;
    Held transfer;
    transfer.isoch = true;
    transfer.interfaceNumber = number_;
    transfer.pipe = pipe;
    transfer.buffer = buffer;
    transfer.length = buffer != nullptr ? length : 0;
    transfer.frames = frames;
    transfer.isochDone = std::move(done);
    return device_.hold(std::move(transfer));
  }

  uint8_t number_;
  Scripted& device_;
  uint8_t alternate_ = 0;
};

class FuzzDeviceProxy : public nexalis::USB::DeviceProxy {
 public:
  FuzzDeviceProxy(Scripted& device, bool withInterfaces) : device_(device) {
    if (withInterfaces) {
      interfaces_.push_back(std::make_shared<FuzzInterface>(0, device));
      interfaces_.push_back(std::make_shared<FuzzInterface>(1, device));
    }
  }

  IOReturn GetDeviceInfo(uint32_t& info) override {
    info = kDeviceInfoConnected | kDeviceInfoEnabled;
    return 0;
  }
  IOReturn Reset() override { return 0; }
  IOReturn AbortPipeZero() override {
    device_.abortWhere(true, 0, 0);
    return 0;
  }
  IOReturn GetConfiguration(uint8_t& value) override {
    value = configuration_;
    return 0;
  }
  IOReturn SetConfiguration(uint8_t value) override {
    configuration_ = value;
    return 0;
  }
  IOReturn ControlRequestSync(const ControlRequestParams& params, uint32_t& bytesDone) override {
    bytesDone = params.data != nullptr ? params.wLength : 0;
    if (bytesDone > 0) std::memset(params.data, 0x5A, bytesDone);
    return 0;
  }
  IOReturn ControlRequestAsync(const ControlRequestParams& params, OnTransferComplete completion) override {
    Held transfer;
    transfer.control = true;
    transfer.buffer = static_cast<uint8_t*>(params.data);
    transfer.length = params.data != nullptr ? params.wLength : 0;
    transfer.done = std::move(completion);
    return device_.hold(std::move(transfer));
  }
  IOReturn GetFrameNumber(uint64_t& frame, uint64_t& timeStamp, bool) override {
    frame = device_.frame;
    timeStamp = 0;
    return 0;
  }
  nexalis::USB::InterfaceProxy::Ptr GetInterfaceByIndex(uint32_t number) override {
    return number < interfaces_.size() ? interfaces_[number] : nullptr;
  }

 private:
  Scripted& device_;
  std::vector<nexalis::USB::InterfaceProxy::Ptr> interfaces_;
  uint8_t configuration_ = 0;
};

class FuzzHubProxy : public nexalis::USB::HubProxy {
 public:
  IOReturn GetPortStatus(uint8_t, PortStatus& status) override {
    status = kPortConnection | kPortEnable;
    return 0;
  }
  IOReturn ResetPort(uint8_t) override { return 0; }
};

class FuzzDevice : public nexalis::USB::Device {
 public:
  FuzzDevice(Scripted& device, bool withInterfaces) : device_(device), withInterfaces_(withInterfaces) {}
  nexalis::USB::DeviceProxy::Ptr CreateDeviceProxy() override {
    return std::make_shared<FuzzDeviceProxy>(device_, withInterfaces_);
  }
  nexalis::USB::HubProxy::Ptr CreateHubProxy() override { return std::make_shared<FuzzHubProxy>(); }
  bool HasService() const override { return true; }

 private:
  Scripted& device_;
  bool withInterfaces_;
};

class FuzzHub : public nuvo::IdleNet {
 public:
  int sendResult = 0;
  std::shared_ptr<nexalis::USB::Device> device;
  std::shared_ptr<nuvo::PnPInfo> info;

  const std::shared_ptr<velmaric::Device>& getName() override { return name_; }
  uint32_t getDeviceId() override { return kDeviceId; }
  std::string getPeerName() override { return {}; }
  std::shared_ptr<nuvo::PnPInfo> createPnPInfo() override { return info; }
  std::shared_ptr<nexalis::USB::Device> getDevice() override { return device; }
  int send(const nuvo::buffer& parcel, size_t*) override {
    nuvo::fuzzing::CheckServerAnswer(parcel);
    return sendResult;
  }

 private:
  std::shared_ptr<velmaric::Device> name_;
};

std::shared_ptr<nuvo::PnPInfo> pnpInfo(bool superSpeed) {
  auto info = std::make_shared<nuvo::PnPInfo>();
  const uint8_t descriptor[18] = {18, 1, 0, 2, 0, 0, 0, 64, 0x34, 0x12, 0xCD, 0xAB, 0, 1, 1, 2, 3, 1};
  std::copy(std::begin(descriptor), std::end(descriptor), info->deviceDescriptor.begin());
  info->speed = superSpeed ? USB_SPEED_SUPER : USB_SPEED_HIGH;
  info->product = "Fuzz Device";
  info->serial = "F1";
  return info;
}

// The handle of an endpoint address in the current configuration; a handle
// no pipe has when the address has none.
uint64_t handleOf(const nuvo::Server& server, uint8_t address) {
  const auto& configuration = server.currentConfiguration();
  for (size_t i = 0; configuration && i < configuration->interfaceCount(); ++i) {
    for (const auto& endpoint : configuration->interfaceAt(i)->endpoints) {
      if (endpoint->EndpointAddress == address) return endpoint->handle;
    }
  }
  return 0xBAD0 | address;
}

class Harness {
 public:
  explicit Harness(uint8_t flags) : is64_((flags & 0x40) == 0) {
    device_.refuseAsync = (flags & 0x08) != 0;
    device_.partialAbort = (flags & 0x10) != 0;
    hub_.sendResult = (flags & 0x04) != 0 ? 54 : 0;
    hub_.device = std::make_shared<FuzzDevice>(device_, (flags & 0x20) == 0);
    hub_.info = pnpInfo((flags & 0x02) != 0);
    nuvo::MacServer::Options options;
    options.fixUsb30 = (flags & 0x02) != 0 ? 1 : 0;
    server_ = nuvo::MacServer::make(&hub_, options);
    crypt_ = server_->createCrypt(nullptr);
    server_->startup();
  }

  Scripted& device() { return device_; }
  const std::shared_ptr<nuvo::MacServer>& server() { return server_; }

  void deliver(const nuvo::WUNP_out& request) {
    size_t outLength = 0;
    nuvo::buffer parcel = nuvo::serializeWunp(request, 0, nuvo::kDirectionClient, outLength);
    if (!parcel) return;
    deliverPacket(
        nuvo::receiveWunp(parcel.data() + nuvo::kParcelPrefixBytes, parcel.size() - nuvo::kParcelPrefixBytes));
  }
  void deliverPacket(const Packet& packet) {
    if (!packet) return;
    if (packet->Cancel == 0) sent_.push_back(packet->Irp);
    crypt_.onReceived()(packet);
    completeAborted(device_);
  }

  nuvo::WUNP_out urbRequest(const std::vector<uint8_t>& urb, uint8_t flags = 0) {
    nuvo::WUNP_out request;
    request.setFlags(static_cast<uint8_t>(flags | (is64_ ? nuvo::kFlag64Bit : 0)));
    request.Irp = ++irp_;
    request.MajorFunction = nuvo::wdk::IRP_MJ_INTERNAL_DEVICE_CONTROL;
    request.setIoControlCode(nuvo::wdk::IOCTL_INTERNAL_USB_SUBMIT_URB);
    request.data = nuvo::buffer::fromBytes(urb.data(), urb.size());
    return request;
  }
  std::vector<uint8_t> urbOf(size_t length, uint16_t function) const {
    std::vector<uint8_t> bytes(length, 0);
    const nuvo::UrbView urb(bytes.data(), bytes.size(), is64_);
    urb.setLength(static_cast<uint16_t>(length));
    urb.setFunction(function);
    return bytes;
  }
  nuvo::UrbView view(std::vector<uint8_t>& bytes) const { return nuvo::UrbView(bytes.data(), bytes.size(), is64_); }

  void start() {
    nuvo::WUNP_out request;
    request.Irp = ++irp_;
    request.MajorFunction = nuvo::wdk::IRP_MJ_PNP;
    request.MinorFunction = nuvo::wdk::IRP_MN_START_DEVICE;
    deliver(request);
  }
  void selectConfiguration() {
    const size_t first = nuvo::UrbView::firstInterfaceOffset(is64_);
    const size_t length = first + nuvo::UsbdInterfaceInformation::sizeFor(kInterface0Pipes, is64_) +
                          nuvo::UsbdInterfaceInformation::sizeFor(0, is64_);
    std::vector<uint8_t> bytes = urbOf(length, nuvo::wdk::URB_FUNCTION_SELECT_CONFIGURATION);
    view(bytes).setConfigurationDescriptor(0x1000);
    size_t offset = first;
    for (uint8_t number = 0; number < 2; ++number) {
      const uint32_t pipes = number == 0 ? kInterface0Pipes : 0;
      const nuvo::UsbdInterfaceInformation record(bytes.data() + offset, bytes.size() - offset, is64_);
      record.setLength(static_cast<uint16_t>(nuvo::UsbdInterfaceInformation::sizeFor(pipes, is64_)));
      record.setInterfaceNumber(number);
      record.setNumberOfPipes(pipes);
      for (uint32_t p = 0; p < pipes; ++p) {
        record.setMaximumTransferSize(p, nuvo::wdk::USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
      }
      offset += record.Length();
    }
    bytes.insert(bytes.end(), kConfiguration.begin(), kConfiguration.end());
    deliver(urbRequest(bytes));
  }
  void selectInterface(uint8_t alternate) {
    const auto& configuration = server_->currentConfiguration();
    const uint32_t pipes = alternate == 1 ? 1 : 0;
    const size_t head = nuvo::UrbView::selectInterfaceOffset(is64_);
    std::vector<uint8_t> bytes =
        urbOf(head + nuvo::UsbdInterfaceInformation::sizeFor(1, is64_), nuvo::wdk::URB_FUNCTION_SELECT_INTERFACE);
    view(bytes).setSelectInterfaceConfigurationHandle(configuration ? configuration->handle() : 0);
    const nuvo::UsbdInterfaceInformation record = view(bytes).selectedInterface();
    record.setLength(static_cast<uint16_t>(nuvo::UsbdInterfaceInformation::sizeFor(1, is64_)));
    record.setInterfaceNumber(1);
    record.setAlternateSetting(alternate);
    record.setNumberOfPipes(pipes);
    record.setMaximumTransferSize(0, nuvo::wdk::USBD_DEFAULT_MAXIMUM_TRANSFER_SIZE);
    deliver(urbRequest(bytes));
  }
  void bulk(uint8_t address, uint8_t flags, uint16_t length) {
    length = static_cast<uint16_t>(length % (kMaxLength + 1));
    const bool in = (address & 0x80) != 0;
    const size_t urbLength = is64_ ? sizeof(nuvo::wdk::URB_BULK_OR_INTERRUPT_TRANSFER64)
                                   : sizeof(nuvo::wdk::URB_BULK_OR_INTERRUPT_TRANSFER32);
    std::vector<uint8_t> bytes = urbOf(urbLength, nuvo::wdk::URB_FUNCTION_BULK_OR_INTERRUPT_TRANSFER);
    const nuvo::UrbView urb = view(bytes);
    urb.setPipeHandle(handleOf(*server_, address));
    urb.setTransferFlags(in ? nuvo::wdk::USBD_TRANSFER_DIRECTION_IN | nuvo::wdk::USBD_SHORT_TRANSFER_OK : 0);
    urb.setTransferBufferLength(length);
    if (!in) bytes.resize(bytes.size() + length, 0xA5);
    uint8_t packetFlags = 0;
    if ((flags & 1) != 0) packetFlags |= nuvo::kFlagAutoIn;
    if ((flags & 2) != 0) packetFlags |= nuvo::kFlagEarlyCompletion;
    deliver(urbRequest(bytes, packetFlags));
  }
  void isoch(uint8_t address, uint8_t packets, uint16_t packetBytes, uint8_t flags) {
    packets = static_cast<uint8_t>(packets % (kMaxPackets + 1));
    packetBytes = static_cast<uint16_t>(packetBytes % (kMaxPacketBytes + 1));
    const bool in = ((address & 0x80) != 0) != ((flags & 2) != 0);
    const size_t urbLength =
        is64_ ? nuvo::wdk::IsochUrbBytes<uint64_t>(packets) : nuvo::wdk::IsochUrbBytes<uint32_t>(packets);
    std::vector<uint8_t> bytes = urbOf(urbLength, nuvo::wdk::URB_FUNCTION_ISOCH_TRANSFER);
    const uint32_t length = uint32_t{packets} * packetBytes;
    const nuvo::UrbView urb = view(bytes);
    urb.setPipeHandle(handleOf(*server_, address));
    urb.setTransferFlags((in ? nuvo::wdk::USBD_TRANSFER_DIRECTION_IN : 0) |
                         ((flags & 1) != 0 ? 0 : nuvo::wdk::USBD_START_ISO_TRANSFER_ASAP));
    urb.setTransferBufferLength(length);
    urb.setNumberOfPackets(packets);
    for (uint32_t i = 0; i < packets; ++i) {
      urb.setIsoPacketOffset(i, i * packetBytes);
      urb.setIsoPacketLength(i, packetBytes);
    }
    if (!in) bytes.resize(bytes.size() + length, 0x3C);
    deliver(urbRequest(bytes, nuvo::kFlagIsoch));
  }
  void pipeRequest(uint8_t address, uint8_t kind) {
    static constexpr uint16_t kFunctions[] = {
        nuvo::wdk::URB_FUNCTION_ABORT_PIPE, nuvo::wdk::URB_FUNCTION_SYNC_RESET_PIPE,
        nuvo::wdk::URB_FUNCTION_SYNC_CLEAR_STALL, nuvo::wdk::URB_FUNCTION_SYNC_RESET_PIPE_AND_CLEAR_STALL};
    const size_t urbLength = is64_ ? sizeof(nuvo::wdk::URB_PIPE_REQUEST64) : sizeof(nuvo::wdk::URB_PIPE_REQUEST32);
    std::vector<uint8_t> bytes = urbOf(urbLength, kFunctions[kind % 4]);
    view(bytes).setPipeHandle(handleOf(*server_, address));
    deliver(urbRequest(bytes));
  }
  void vendor(uint8_t flags, uint16_t length) {
    length = static_cast<uint16_t>(length % (kMaxLength + 1));
    const bool in = (flags & 1) != 0;
    const size_t urbLength = is64_ ? sizeof(nuvo::wdk::URB_CONTROL_VENDOR_OR_CLASS_REQUEST64)
                                   : sizeof(nuvo::wdk::URB_CONTROL_VENDOR_OR_CLASS_REQUEST32);
    std::vector<uint8_t> bytes = urbOf(urbLength, nuvo::wdk::URB_FUNCTION_VENDOR_DEVICE);
    const nuvo::UrbView urb = view(bytes);
    urb.setTransferFlags(in ? nuvo::wdk::USBD_TRANSFER_DIRECTION_IN : 0);
    urb.setTransferBufferLength(length);
    urb.setRequest(0x42);
    urb.setValue(0x1234);
    if (!in) bytes.resize(bytes.size() + length, 0x77);
    deliver(urbRequest(bytes));
  }
  void cancel(uint8_t k) {
    if (sent_.empty()) return;
    nuvo::WUNP_out request;
    request.setFlags(is64_ ? nuvo::kFlag64Bit : 0);
    request.Irp = sent_[sent_.size() - 1 - k % sent_.size()];
    request.Cancel = 1;
    request.MajorFunction = nuvo::wdk::IRP_MJ_INTERNAL_DEVICE_CONTROL;
    request.setIoControlCode(nuvo::wdk::IOCTL_INTERNAL_USB_SUBMIT_URB);
    deliver(request);
  }
  void raw(const std::vector<uint8_t>& body) {
    Packet packet = nuvo::receiveWunp(body.data(), body.size());
    if (!packet) return;
    if (packet->MajorFunction == nuvo::wdk::IRP_MJ_INTERNAL_DEVICE_CONTROL) {
      const nuvo::UrbView urb(packet->data.data(), packet->data.size(), packet->is64);
      const size_t offset = nuvo::UrbView::pipeHandleOffset(packet->is64);
      const uint64_t magic = packet->is64 ? 0xFEEDFACE00000000ull : 0xFEED0000ull;
      const uint64_t mask = packet->is64 ? 0xFFFFFFFFFFFF0000ull : 0xFFFF0000ull;
      if (urb.fits(offset, urb.ptrBytes()) && (urb.ptr(offset) & mask) == magic) {
        urb.setPtr(offset, handleOf(*server_, kEndpoints[(urb.ptr(offset) & 0xFF) % sizeof kEndpoints]));
      }
    }
    deliverPacket(packet);
  }

  // The device completes held transfer k.
  void completeHeld(Reader& in) {
    const uint8_t k = in.u8();
    const IOReturn status = kStatuses[in.u8() % (sizeof kStatuses / sizeof kStatuses[0])];
    const uint16_t bytes = in.u16();
    if (device_.held.empty()) return;
    const size_t index = k % device_.held.size();
    bool hostForm = false;
    std::vector<std::pair<IOReturn, uint16_t>> records;
    if (device_.held[index].isoch) {
      const size_t count = std::min<size_t>(in.u8(), kMaxPackets + 2);
      hostForm = (in.u8() & 1) != 0;
      for (size_t i = 0; i < count; ++i) {
        const IOReturn frameStatus = kStatuses[in.u8() % (sizeof kStatuses / sizeof kStatuses[0])];
        records.emplace_back(frameStatus, in.u16());
      }
    }
    Held transfer = std::move(device_.held[index]);
    device_.held.erase(device_.held.begin() + static_cast<std::ptrdiff_t>(index));
    complete(std::move(transfer), status, bytes, hostForm, records);
    completeAborted(device_);
  }

  // The device gives up what it still holds.
  void drain() {
    for (Held& transfer : device_.held) transfer.aborted = true;
    completeAborted(device_);
  }

  void shutdown() {
    server_->shutdown();
    nuvo::StreamRegistry::takeAll(server_.get());
  }

 private:
  const bool is64_;
  Scripted device_;
  FuzzHub hub_;
  std::shared_ptr<nuvo::MacServer> server_;
  nuvo::Crypt crypt_;
  uint32_t irp_ = 0;
  std::vector<uint32_t> sent_;
};

int fuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader in(data, size);
  const uint8_t flags = in.u8();
  nuvo::setTraceUrbOverride((flags & 1) != 0 ? 1 : 0);
  {
    Harness harness(flags);
    harness.start();
    harness.selectConfiguration();
    for (size_t op = 0; op < kMaxOps && in.more(); ++op) {
      switch (in.u8() % 8) {
        case 0: {
          const uint8_t endpoint = in.u8();
          const uint8_t how = in.u8();
          harness.bulk(kEndpoints[endpoint % sizeof kEndpoints], how, in.u16());
          break;
        }
        case 1: {
          const uint8_t endpoint = in.u8();
          const uint8_t packets = in.u8();
          const uint16_t packetBytes = in.u16();
          harness.isoch(kEndpoints[endpoint % sizeof kEndpoints], packets, packetBytes, in.u8());
          break;
        }
        case 2:
          harness.completeHeld(in);
          break;
        case 3:
          harness.cancel(in.u8());
          break;
        case 4: {
          const uint8_t endpoint = in.u8();
          harness.pipeRequest(kEndpoints[endpoint % sizeof kEndpoints], in.u8());
          break;
        }
        case 5:
          harness.selectInterface(in.u8());
          break;
        case 6: {
          const uint8_t how = in.u8();
          harness.vendor(how, in.u16());
          break;
        }
        default:
          harness.raw(in.bytes(in.u16()));
          break;
      }
    }
    if ((flags & 0x80) != 0) {
      harness.shutdown();
      harness.drain();
    } else {
      harness.drain();
      harness.shutdown();
    }
  }
  nuvo::setTraceUrbOverride(-1);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return nuvo::fuzzing::RunInput(fuzzOne, data, size);
}
