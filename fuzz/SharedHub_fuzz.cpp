// A device shared by two peers (shared mode): the sharing side's hub with
// its server translator on a device record without hardware, and two USB
// transports (connections 801 and 802) whose streams are in memory. Their
// reader runs on this thread; the hub routes what they read on its own work
// loop (the current adapter's requests to the translator, the others held
// until it has been idle for a millisecond, a repeated SELECT_CONFIGURATION
// answered by the hub), and the translator's answers come back through the
// hub's send (large answers through its gathered send: a head and the
// data behind it), which this target also calls with answers of its own
// making.
// Each input makes the hub anew and ends with both connections shut down.
//
// Input: records, each a tag byte (tag % 4) and its fields:
//   0  raw bytes from a peer: connection (tag >> 2) & 1, a 16-bit length,
//      that many bytes
//   1  one request packet from a peer: connection (tag >> 2) & 1; Irp (u32),
//      Cancel (u8), MajorFunction (u8), IoControlCode (u32), data length
//      (u8) and data
//   2  an answer of the translator through the hub's send: IndefService (u8:
//      0 connection 801, 1 connection 802, else a u32 follows), a request
//      instead of a response when (tag >> 2) & 1, through the gathered send
//      (the head, the data apart) when (tag >> 3) & 1, Irp (u32), Cancel
//      (u8), MajorFunction (u8), IoControlCode (u32), Status (u32), data
//      length (u8) and data
//   3  the current adapter goes idle (the target waits out its turn)
//
// Oracles:
//   - send and the gathered send answer a response for a connection the
//     hub has with what that connection's send gives, and one for any other
//     IndefService with 19;
//   - every response packet a connection writes to its peer carries that
//     connection's id as its IndefService: an answer never goes to another
//     peer;
//   - after the last shutdown nothing holds the hub or a connection.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/io/Socket.h"
#include "common/io/Transport.h"
#include "daemon/usb/driver/DriverDevices.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/NuvoLinkTransport.h"
#include "daemon/usb/link/Parcel.h"
#include "fuzz/ByteInput.h"
#include "fuzz/SocketTransport.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/buffer.h"
#include "usb/nuvo/proxy/Device.h"

namespace {

namespace Fuzz = nexalis::Fuzz;
namespace IO = nexalis::IO;
namespace USB = nexalis::USB;
namespace parcel = nexalis::USB::parcel;
namespace le = nuvo::le;

constexpr uint32_t kConnections[2] = {801, 802};
constexpr int64_t kAdapterIdleMs = 1;
constexpr size_t kMaxRecords = 64;  // per input
constexpr uint32_t kHubNotConnected = 19;

[[noreturn]] void Fail(const char* what, long long value = 0) {
  std::fprintf(stderr, "SharedHub_fuzz: %s (%lld)\n", what, value);
  std::abort();
}

// A peer's stream: reads give what was fed and not yet read, then fail
// (the reader stops and is started again when more comes); writes are kept.
class MemorySocket : public IO::Socket {
 public:
  void Feed(const uint8_t* data, size_t size) { input_.insert(input_.end(), data, data + size); }

  int Read(void* buffer, size_t length, int* error) override {
    const size_t take = closed_ ? 0 : std::min(length, input_.size() - at_);
    if (take == 0) {
      if (error) *error = closed_ ? 38 : 32;
      return 0;
    }
    std::memcpy(buffer, input_.data() + at_, take);
    at_ += take;
    if (error) *error = 0;
    return static_cast<int>(take);
  }
  int Write(const void* data, size_t length, int* error) override {
    if (closed_) {
      if (error) *error = 38;
      return -1;
    }
    const auto* bytes = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lock(mutex_);
    written_.insert(written_.end(), bytes, bytes + length);
    if (error) *error = 0;
    return static_cast<int>(length);
  }
  bool IsOpen() override { return !closed_; }
  void Close() override { closed_ = true; }
  int GetType() override { return kTypeTCP; }

  std::vector<uint8_t> Written() {
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
  }

 private:
  std::vector<uint8_t> input_;  // this thread only
  size_t at_ = 0;
  std::mutex mutex_;  // the hub's loop writes answers, this thread acknowledgements
  std::vector<uint8_t> written_;
  std::atomic<bool> closed_{false};
};

// The physical device is claimed and released at once.
class ClaimingDriver : public USB::DriverDevices {
 public:
  bool CreateVirtualDevice(uint32_t, int, Completion completion) override {
    if (completion) completion(2);
    return false;
  }
  bool RemoveVirtualDevice(uint32_t, Completion completion) override {
    if (completion) completion(0);
    return true;
  }
  bool ClaimPhysicalDevice(const std::string&) override { return true; }
  bool ReleasePhysicalDevice(const std::string&) override { return true; }
  bool IsPhysicalDeviceClaimed(const std::string&) override { return true; }
};

// A device record without hardware: the server translator starts on it.
class PaperDevice : public USB::Device {
 public:
  static std::shared_ptr<PaperDevice> Create() {
    auto device = std::shared_ptr<PaperDevice>(new PaperDevice());
    device->vendorId = 0x1234;
    device->productId = 0x5678;
    device->release = 0x0100;
    device->serial = "SHARED";
    device->locationSuffix = MakeLocationSuffix(0x14200000u);
    device->speed = kSpeedHigh;
    device->rootHubSpeed = kSpeedHigh;
    return device;
  }
  USB::DeviceProxy::Ptr CreateDeviceProxy() override { return nullptr; }
  USB::HubProxy::Ptr CreateHubProxy() override { return nullptr; }
  bool HasService() const override { return true; }

 private:
  PaperDevice() = default;
};

using Input = nexalis::Fuzz::ByteInput;

// The fields both kinds of packet records share.
nuvo::WUNP_in::Ptr PacketFields(Input& in, bool withStatus) {
  nuvo::WUNP_in::Ptr packet = nuvo::WUNP_in::make();
  packet->Irp = in.U32();
  packet->Cancel = in.U8();
  packet->MajorFunction = in.U8();
  le::store32(packet->Parameters + nuvo::kIoControlCodeOffset, in.U32());
  if (withStatus) packet->Status = in.U32();
  const std::vector<uint8_t> data = in.Bytes(in.U8());
  packet->data = nuvo::buffer::fromBytes(data.data(), data.size());
  return packet;
}

// The wire parcel of a peer's request packet: {2, L} and the packet.
std::vector<uint8_t> RequestParcel(const nuvo::WUNP_in& packet) {
  size_t unused = 0;
  const nuvo::buffer serialized = nuvo::serializeWunp(packet, 0, nuvo::kDirectionClient, unused);
  std::vector<uint8_t> bytes(parcel::kHeaderBytes);
  const size_t body = serialized.size() - nuvo::kParcelPrefixBytes;
  le::store32(bytes.data(), parcel::kKindRequest);  // a plain request packet
  le::store32(bytes.data() + 4, static_cast<uint32_t>(body));
  bytes.insert(bytes.end(), serialized.data() + nuvo::kParcelPrefixBytes, serialized.data() + serialized.size());
  return bytes;
}

// Every response packet written to a peer answers that peer.
void CheckWritten(const std::vector<uint8_t>& bytes, uint32_t connection) {
  size_t at = 0;
  while (bytes.size() - at >= parcel::kHeaderBytes) {
    const uint32_t type = le::load32(bytes.data() + at);
    const uint32_t length = le::load32(bytes.data() + at + 4);
    at += parcel::kHeaderBytes;
    if (type == parcel::kTypeNumbered) {
      at += parcel::kNumberBytes;  // the embedded parcel follows
      continue;
    }
    if (bytes.size() - at < length) Fail("a parcel written in part", connection);
    const bool plain = (type & (parcel::kFlagCompressed | parcel::kFlagEnciphered)) == 0;
    if ((type & parcel::kKindMask) == parcel::kKindResponse && plain && length >= nuvo::kWunpHeaderBytes) {
      const uint32_t indefService = le::load32(bytes.data() + at + nuvo::kOffIndefService);
      if (indefService != connection) Fail("a response went to another peer", indefService);
    }
    at += length;
  }
  if (at != bytes.size()) Fail("a parcel written in part", connection);
}

struct Peer {
  std::shared_ptr<MemorySocket> socket = std::make_shared<MemorySocket>();
  USB::NuvoLinkTransport::Ptr transport;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fuzz::QuietDelegate delegate;
  static const auto* const idle = new nexalis::Core::WorkLoop::Ptr(nexalis::Core::WorkLoop::Create("fuzz:idle"));
  static const bool installed = [] {
    USB::DriverDevices::Install(std::make_shared<ClaimingDriver>());
    USB::NuvoLinkHub::Timing timing = USB::NuvoLinkHub::GetTiming();
    timing.adapterIdleMs = kAdapterIdleMs;
    USB::NuvoLinkHub::SetTiming(timing);
    return true;
  }();
  (void)installed;

  std::weak_ptr<USB::NuvoLinkHub> weakHub;
  std::weak_ptr<USB::NuvoLinkTransport> weakTransports[2];
  Peer peers[2];
  {
    std::shared_ptr<PaperDevice> device = PaperDevice::Create();
    for (int i = 0; i < 2; ++i) {
      // The launch sets the hub; its task is dropped on the idle loop, and
      // the hub is started here instead, so that the reader runs on this
      // thread.
      peers[i].transport = USB::NuvoLinkTransport::Create(kConnections[i], USB::Transport::kCompressionNone, false,
                                                           std::make_shared<Fuzz::SocketTransport>(peers[i].socket), delegate,
                                                           *idle, USB::NuvoLinkTransport::Timing(), *idle);
      peers[i].transport->LaunchUSBServer(device, 0, 1);
      weakTransports[i] = peers[i].transport;
    }
    std::shared_ptr<USB::NuvoLinkHub> hub = peers[0].transport->GetHub();
    if (!hub || hub != peers[1].transport->GetHub() || !hub->IsShared()) Fail("the peers share no hub");
    weakHub = hub;
    for (Peer& peer : peers) {
      if (hub->Startup(peer.transport, nullptr) != 0) Fail("the hub did not start");
    }

    Input in(data, size);
    for (size_t done = 0; done < kMaxRecords && !in.Done(); ++done) {
      const uint8_t tag = in.U8();
      const int which = (tag >> 2) & 1;
      switch (tag % 4) {
        case 0: {
          const std::vector<uint8_t> bytes = in.Bytes(in.U16());
          peers[which].socket->Feed(bytes.data(), bytes.size());
          peers[which].transport->ReadCurrentStream();
          break;
        }
        case 1: {
          const std::vector<uint8_t> bytes = RequestParcel(*PacketFields(in, false));
          peers[which].socket->Feed(bytes.data(), bytes.size());
          peers[which].transport->ReadCurrentStream();
          break;
        }
        case 2: {
          const uint8_t to = in.U8();
          const uint32_t indefService = to < 2 ? kConnections[to] : in.U32();
          nuvo::WUNP_in::Ptr packet = PacketFields(in, true);
          packet->IndefService = indefService;
          const bool response = which == 0;
          const bool gathered = ((tag >> 3) & 1) != 0;
          const uint8_t direction = response ? nuvo::kDirectionServer : nuvo::kDirectionClient;
          size_t unused = 0;
          int result = 0;
          if (gathered) {
            const nuvo::buffer head = nuvo::serializeWunpHead(*packet, direction);
            if (!head) Fail("no head for a packet of at most 255 data bytes");
            result = hub->sendGather(head, packet->data, &unused);
          } else {
            result = hub->send(nuvo::serializeWunp(*packet, 0, direction, unused), &unused);
          }
          const bool known = indefService == kConnections[0] || indefService == kConnections[1];
          if (response && (result == static_cast<int>(kHubNotConnected)) == known) {
            Fail("a response was sent to a connection by whether the hub has it", result);
          }
          if (!response && result != 0) Fail("a packet for every connection failed", result);
          break;
        }
        default:
          std::this_thread::sleep_for(std::chrono::milliseconds(2 * kAdapterIdleMs + 1));
          break;
      }
    }
    for (Peer& peer : peers) hub->Shutdown(peer.transport, nullptr);
  }
  for (int i = 0; i < 2; ++i) {
    CheckWritten(peers[i].socket->Written(), kConnections[i]);
    peers[i].transport.reset();
    if (!weakTransports[i].expired()) Fail("a connection outlived the hub's shutdown", kConnections[i]);
  }
  if (!weakHub.expired()) Fail("the hub outlived its shutdown");
  // The buffer cache would carry vectors from one input to the next.
  nuvo::buffer::clearCache();
  return 0;
}
