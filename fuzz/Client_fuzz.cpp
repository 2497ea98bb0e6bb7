// Fuzz target: a client translator fed the controller's transfers and the
// server's answers in any order and any shape.
//
// Input: one flag byte (bit 0: URB tracing on, bit 1: "optimize-usb-traffic"
// 1, bit 2: the kernel extension's controller, so descriptors are patched,
// bit 3: sends fail), then operations, each an op byte and its operands:
//   0 enqueue: u8 type (bits 0-1), endpoint (bits 2-5), IN (bit 6); u16
//     length; control: 8 setup bytes. OUT data is a pattern.
//   1 raw packet from the server: u16 n, n bytes of parcel body.
//   2 answer request k as a server would: u8 k (of those sent), u32 USBD
//     status, u32 TransferBufferLength, u8 flags (bit 0 auto-in, bit 1 the
//     other layout, bit 2 Status pending), u16 n, n bytes after the URB.
//   3 dequeue the transfer enqueued k-th from last: u8 k.
//   4 resetEndpoint: u32 pipe word.
//   5 the start exchange (connected).
//   6 the clock moves on by u8 x 10 ms and the read timeout runs.
// Checks: nothing is read or written outside a buffer (the sanitizers);
// every request parses back; a transfer completes at most once; every
// completion message is as long as it says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/NuvoInput.h"
#include "usb/nuvo/Client.h"
#include "usb/nuvo/Device.h"
#include "usb/nuvo/IdleNet.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Log.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/StreamContext.h"
#include "usb/nuvo/TransferMessage.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/buffer.h"

namespace {

constexpr uint32_t kDeviceId = 3;
constexpr size_t kMaxOps = 256;
constexpr uint32_t kMaxLength = 4096;  // transfer lengths the harness asks for

class FuzzHub : public nuvo::IdleNet {
 public:
  int sendResult = 0;
  std::vector<nuvo::WUNP_in::Ptr> sent;

  const std::shared_ptr<velmaric::Device>& getName() override { return name_; }
  uint32_t getDeviceId() override { return kDeviceId; }
  std::string getPeerName() override { return "peer"; }
  int send(const nuvo::buffer& parcel, size_t*) override {
    if (parcel.size() < nuvo::kWunpParcelHeaderBytes) std::abort();
    if (nuvo::le::load32(parcel.data() + 16) != 0) std::abort();  // a client request
    auto packet = nuvo::receiveWunp(parcel.data() + nuvo::kParcelPrefixBytes, parcel.size() - nuvo::kParcelPrefixBytes);
    if (!packet) std::abort();
    if (sent.size() < 1024) sent.push_back(packet);
    return sendResult;
  }
  int claimUSBDevice() override { return 19; }

 private:
  std::shared_ptr<velmaric::Device> name_;
};

class Reader {
 public:
  Reader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool more() const { return pos_ < size_; }
  uint8_t u8() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>(u8() | u8() << 8); }
  uint32_t u32() { return static_cast<uint32_t>(u16() | static_cast<uint32_t>(u16()) << 16); }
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

void checkCompletion(const nuvo::buffer& message) {
  if (message.size() < nuvo::kCplData) std::abort();
  if (nuvo::le::load32(message.data()) != message.size()) std::abort();
}

int fuzzOne(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Reader in(data, size);
  const uint8_t flags = in.u8();
  nuvo::setTraceUrbOverride((flags & 1) != 0 ? 1 : 0);
  FuzzHub hub;
  hub.sendResult = (flags & 8) != 0 ? 54 : 0;
  double now = 1000;
  nuvo::Client::Options options;
  options.optimizeUsbTraffic = (flags & 2) != 0 ? 1 : 0;
  options.userSpaceController = (flags & 4) == 0;
  options.clock = [&now] { return now; };
  auto client = std::make_shared<nuvo::MacClient>(&hub, options);
  nuvo::Crypt crypt = client->createCrypt([](usb_device_speed) {});
  client->startup();

  std::map<uint64_t, int> completions;  // context -> how often it completed
  std::vector<std::pair<uint64_t, uint32_t>> enqueued;  // context, pipe
  uint64_t nextContext = 0x100;
  auto completion = [&completions](uint64_t context) {
    return [&completions, context](nuvo::buffer message) {
      checkCompletion(message);
      if (++completions[context] > 1) std::abort();  // completed twice
    };
  };
  auto deliver = [&](const nuvo::WUNP_common& packet) {
    size_t outLength = 0;
    nuvo::buffer parcel = nuvo::serializeWunp(packet, 0, nuvo::kDirectionServer, outLength);
    crypt.onReceived()(nuvo::receiveWunp(parcel.data() + nuvo::kParcelPrefixBytes, parcel.size() - nuvo::kParcelPrefixBytes));
  };

  for (size_t op = 0; op < kMaxOps && in.more(); ++op) {
    switch (in.u8() % 7) {
      case 0: {
        const uint8_t shape = in.u8();
        const uint32_t type = shape & 3;
        const uint32_t endpoint = (shape >> 2) & 0x0F;
        const bool isIn = (shape & 0x40) != 0;
        const uint32_t length = in.u16() % (kMaxLength + 1);
        const uint64_t context = ++nextContext;
        const uint32_t pipe = nuvo::pipeWord(type, endpoint, isIn);
        std::vector<uint8_t> out(isIn ? 0 : length, 0xA5);
        nuvo::buffer message;
        if (type == nuvo::kTransferControl) {
          std::vector<uint8_t> setup = in.bytes(8);
          setup.resize(8);
          nuvo::le::store16(setup.data() + 6, static_cast<uint16_t>(length));
          setup[0] = static_cast<uint8_t>((setup[0] & 0x7F) | (isIn ? 0x80 : 0));
          message = nuvo::makeControlMessage(context, kDeviceId, 0, setup.data(), out);
        } else if (type == nuvo::kTransferIsoch) {
          const uint32_t packets = 1 + length % 8;
          std::vector<nuvo::IsochPacket> records;
          for (uint32_t i = 0; i < packets; ++i) records.push_back({i * 16, 16, 0});
          const uint32_t total = std::max(length, packets * 16);
          out.resize(isIn ? 0 : total, 0x5A);
          message = nuvo::makeIsochMessage(context, kDeviceId, pipe, 0, records, total, out);
        } else {
          message = nuvo::makeDataMessage(context, kDeviceId, pipe, length, out);
        }
        if (client->enqueue(message, completion(context)) == 0) enqueued.push_back({context, pipe});
        break;
      }
      case 1: {
        const std::vector<uint8_t> body = in.bytes(in.u16());
        if (auto packet = nuvo::receiveWunp(body.data(), body.size())) crypt.onReceived()(packet);
        break;
      }
      case 2: {
        const uint8_t k = in.u8();
        const uint32_t usbd = in.u32();
        const uint32_t length = in.u32();
        const uint8_t how = in.u8();
        const std::vector<uint8_t> after = in.bytes(in.u16());
        if (hub.sent.empty()) break;
        const nuvo::WUNP_in::Ptr& request = hub.sent[k % hub.sent.size()];
        nuvo::WUNP_in answer;
        static_cast<nuvo::WUNP_common&>(answer) = static_cast<const nuvo::WUNP_common&>(*request);
        answer.data = nuvo::buffer::fromBytes(request->data.data(), request->data.size());
        const nuvo::UrbView urb(answer.data.data(), answer.data.size(), answer.is64);
        const size_t urbLength = std::min<size_t>(urb.Length(), answer.data.size());
        answer.data.resize(urbLength + after.size());
        if (!after.empty()) std::memcpy(answer.data.data() + urbLength, after.data(), after.size());
        const nuvo::UrbView view(answer.data.data(), answer.data.size(), answer.is64);
        view.setStatus(usbd);
        view.setTransferBufferLength(length);
        answer.autoIn = (how & 1) != 0;
        if ((how & 2) != 0) answer.is64 = !answer.is64;
        answer.Status = (how & 4) != 0 ? 259 : nuvo::usbdStatusToNtStatus(usbd);
        deliver(answer);
        break;
      }
      case 3: {
        const uint8_t k = in.u8();
        if (enqueued.empty()) break;
        const auto& [context, pipe] = enqueued[enqueued.size() - 1 - k % enqueued.size()];
        client->dequeue(nuvo::makeCancelMessage(context, kDeviceId, pipe));
        break;
      }
      case 4:
        client->resetEndpoint(in.u32());
        break;
      case 5:
        crypt.onConnected()();
        break;
      default:
        now += in.u8() * 0.01;
        client->onReadTimeout();
        break;
    }
  }
  client->shutdown();
  nuvo::StreamRegistry::takeAll(client.get());
  nuvo::setTraceUrbOverride(-1);
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  return nuvo::fuzzing::RunInput(fuzzOne, data, size);
}
