// Test support for the USB transport and hub: a recording delegate, a driver
// bridge double, a local-device record without hardware, and a raw peer that
// speaks parcels over the other end of a loopback TCP link.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <json/value.h>

#include "common/core/WorkLoop.h"
#include "common/io/TCPSocket.h"
#include "common/io/Transport.h"
#include "daemon/usb/driver/DriverDevices.h"
#include "daemon/usb/link/NuvoLinkHub.h"
#include "daemon/usb/link/Parcel.h"
#include "daemon/usb/link/ParcelReader.h"
#include "daemon/usb/link/Transport.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"
#include "usb/nuvo/proxy/Device.h"

namespace nexalis::USB::testing {

using namespace std::chrono_literals;

constexpr auto kBound = std::chrono::seconds(20);  // no test waits longer for an event

// What the transports report, in order, with waits.
class RecordingDelegate : public Transport::Delegate {
 public:
  struct Call {
    std::string what;  // "launched", "updated", "closed", "terminated", "reconnect", "disconnect"
    uint32_t id = 0;
    bool server = false;
    int status = 0;
    Json::Value parameters;
  };

  // UTReconnect's answer; the callback (when set) runs on the transport's loop.
  bool reconnectAnswer = true;
  std::function<void(uint32_t)> onReconnect;

  void UTLaunched(uint32_t id, bool server, int status) override { add({"launched", id, server, status, {}}); }
  void UTUpdated(uint32_t id, const Json::Value& parameters) override { add({"updated", id, false, 0, parameters}); }
  void UTClosed(uint32_t id, int status) override { add({"closed", id, false, status, {}}); }
  void UTTerminated(uint32_t id, bool server, int status) override { add({"terminated", id, server, status, {}}); }
  bool UTReconnect(uint32_t id) override {
    add({"reconnect", id, false, 0, {}});
    if (onReconnect) onReconnect(id);
    return reconnectAnswer;
  }
  void UTDisconnect(uint32_t id) override { add({"disconnect", id, false, 0, {}}); }

  // Waits until `count` calls of that kind (for that connection, 0: any) came.
  bool WaitFor(const std::string& what, size_t count = 1, uint32_t id = 0,
               std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return CountLocked(what, id) >= count; });
  }
  size_t Count(const std::string& what, uint32_t id = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    return CountLocked(what, id);
  }
  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

 private:
  void add(Call call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
    changed_.notify_all();
  }
  size_t CountLocked(const std::string& what, uint32_t id) const {
    size_t n = 0;
    for (const Call& call : calls_) n += call.what == what && (id == 0 || call.id == id);
    return n;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// The driver bridge: virtual devices are created and removed at once (status
// `createStatus`), physical devices are claimed as the IOUSBHost mode does.
class FakeDriver : public DriverDevices {
 public:
  int createStatus = 0;
  bool claimed = true;

  bool CreateVirtualDevice(uint32_t deviceId, int speed, Completion completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      created_.push_back({deviceId, speed});
      changed_.notify_all();
    }
    if (completion) completion(createStatus);
    return createStatus == 0;
  }
  bool RemoveVirtualDevice(uint32_t deviceId, Completion completion) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      removed_.push_back(deviceId);
      changed_.notify_all();
    }
    if (completion) completion(0);
    return true;
  }
  bool ClaimPhysicalDevice(const std::string&) override { return true; }
  bool ReleasePhysicalDevice(const std::string&) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++released_;
    return true;
  }
  bool IsPhysicalDeviceClaimed(const std::string&) override { return claimed; }

  size_t Created() {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_.size();
  }
  std::vector<std::pair<uint32_t, int>> CreatedDevices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return created_;
  }
  size_t Removed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return removed_.size();
  }
  bool WaitCreated(size_t count, std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return created_.size() >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::pair<uint32_t, int>> created_;
  std::vector<uint32_t> removed_;
  int released_ = 0;
};

// Installs a driver double for the test's lifetime and sets the hubs'
// intervals; both are given back at the end.
class ScopedDriver {
 public:
  explicit ScopedDriver(NuvoLinkHub::Timing timing = Shortened())
      : driver(std::make_shared<FakeDriver>()),
        previous_(DriverDevices::Install(driver)),
        previousTiming_(NuvoLinkHub::SetTiming(timing)) {}
  ~ScopedDriver() {
    DriverDevices::Install(previous_);
    NuvoLinkHub::SetTiming(previousTiming_);
  }
  static NuvoLinkHub::Timing Shortened() {
    NuvoLinkHub::Timing timing;
    timing.claimWaitMs = 2000;
    timing.removeWaitMs = 2000;
    timing.adapterIdleMs = 30;
    timing.attachTimeoutMs = 5000;
    return timing;
  }
  std::shared_ptr<FakeDriver> driver;

 private:
  DriverDevices::Ptr previous_;
  NuvoLinkHub::Timing previousTiming_;
};

// A local device record with no hardware behind it: the server translator
// starts on it, and answers every request it does not know (an unknown
// MajorFunction) by sending the packet back with STATUS_NOT_SUPPORTED.
class PaperDevice : public Device {
 public:
  static std::shared_ptr<PaperDevice> Create(uint16_t productId) {
    auto device = std::shared_ptr<PaperDevice>(new PaperDevice());
    device->vendorId = 0x1234;
    device->productId = productId;
    device->release = 0x0100;
    device->serial = "SN" + std::to_string(productId);
    device->locationSuffix = MakeLocationSuffix(0x14100000u + productId);
    device->speed = kSpeedHigh;
    device->rootHubSpeed = kSpeedHigh;
    return device;
  }
  DeviceProxy::Ptr CreateDeviceProxy() override { return nullptr; }
  HubProxy::Ptr CreateHubProxy() override { return nullptr; }
  bool HasService() const override { return true; }

 private:
  PaperDevice() = default;
};

constexpr uint8_t kEchoMajorFunction = 0x42;  // unknown to the server: sent back as it came
constexpr uint32_t kStatusNotSupported = 0xC00000BB;

// A request packet of the client (a serialized parcel: 16 free bytes, header, body).
inline nuvo::buffer RequestParcel(uint32_t irp, size_t dataBytes, uint8_t majorFunction = kEchoMajorFunction,
                                  uint8_t fill = 0) {
  nuvo::WUNP_in::Ptr packet = nuvo::WUNP_in::make();
  packet->Irp = irp;
  packet->MajorFunction = majorFunction;
  packet->data = nuvo::buffer::create(dataBytes);
  for (size_t i = 0; i < dataBytes; ++i) packet->data[i] = static_cast<uint8_t>(fill == 0 ? i * 7 + irp : fill);
  size_t unused = 0;
  return nuvo::serializeWunp(*packet, 0, nuvo::kDirectionClient, unused);
}

// One parcel as the peer read it.
struct WireParcel {
  uint64_t number = 0;  // 0: not numbered
  uint32_t type = 0;
  std::vector<uint8_t> body;
};

// The test's end of a loopback TCP link: writes raw bytes and reads parcels.
class RawPeer : public ParcelReader::Handler {
 public:
  RawPeer() {
    IO::TCPSocket::Ptr theirs;
    EXPECT_TRUE(IO::TCPSocket::CreateLoopbackPair(socket, theirs));
    // A read never waits longer than the tests' bound.
    timeval bound{static_cast<time_t>(kBound.count()), 0};
    setsockopt(socket->GetFd(), SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    io = IO::Transport::Create(theirs);
  }
  ~RawPeer() override {
    socket->Close();
    if (io) io->Shutdown();
  }

  void Write(const std::vector<uint8_t>& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
      int error = 0;
      const int n = socket->Write(bytes.data() + done, bytes.size() - done, &error);
      ASSERT_GT(n, 0) << "write failed: " << error;
      done += static_cast<size_t>(n);
    }
  }
  // {type, length} and the body.
  static std::vector<uint8_t> Parcel(uint32_t type, const std::vector<uint8_t>& body, uint32_t length = ~0u) {
    std::vector<uint8_t> bytes(8);
    nuvo::le::store32(bytes.data(), type);
    nuvo::le::store32(bytes.data() + 4, length == ~0u ? static_cast<uint32_t>(body.size()) : length);
    bytes.insert(bytes.end(), body.begin(), body.end());
    return bytes;
  }
  // {13, 16 + L, number} in front of a parcel.
  static std::vector<uint8_t> Numbered(uint64_t number, const std::vector<uint8_t>& parcel) {
    std::vector<uint8_t> bytes(16);
    nuvo::le::store32(bytes.data(), parcel::kTypeNumbered);
    nuvo::le::store32(bytes.data() + 4, static_cast<uint32_t>(parcel.size() + 8));
    nuvo::le::store64(bytes.data() + 8, number);
    bytes.insert(bytes.end(), parcel.begin(), parcel.end());
    return bytes;
  }
  static std::vector<uint8_t> Ack(std::vector<uint64_t> numbers) {
    std::vector<uint8_t> body(8 * numbers.size());
    for (size_t i = 0; i < numbers.size(); ++i) nuvo::le::store64(body.data() + 8 * i, numbers[i]);
    return Parcel(parcel::kTypeAck, body);
  }
  // The body of a serialized request parcel (what follows its 24-byte prefix).
  static std::vector<uint8_t> Body(const nuvo::buffer& serialized) {
    return std::vector<uint8_t>(serialized.data() + nuvo::kParcelPrefixBytes,
                                serialized.data() + serialized.size());
  }

  // Reads the next parcel (acknowledgements included); false on a failure or
  // the end of the stream.
  bool Read(WireParcel& out) {
    SocketSource source(socket);
    ParcelReader reader(source, *this);
    got_ = false;
    const ParcelReader::Result result = reader.ReadOne();
    if (result != ParcelReader::Result::kContinue || !got_) return false;
    out = last_;
    return true;
  }
  // Reads every byte until the peer closes; true when it closed within the bound.
  bool ReadsEndOfStream() {
    uint8_t byte[4096];
    for (;;) {
      int error = 0;
      const int n = socket->Read(byte, sizeof byte, &error);
      if (n <= 0) return error != 35 && error != 11;
    }
  }

  IO::TCPSocket::Ptr socket;  // the test's end
  IO::Transport::Ptr io;       // the transport's end

 private:
  class SocketSource : public ParcelReader::Source {
   public:
    explicit SocketSource(IO::TCPSocket::Ptr s) : s_(std::move(s)) {}
    size_t ReadExact(void* buffer, size_t n, int& error) override {
      return IO::ReadExact(s_, buffer, n, &error);
    }

   private:
    IO::TCPSocket::Ptr s_;
  };

  void OnHeader() override {}
  bool StillCurrent() override { return true; }
  void OnAcknowledged(uint64_t number) override {
    last_ = WireParcel{0, parcel::kTypeAck, {}};
    last_.body.resize(8);
    nuvo::le::store64(last_.body.data(), number);
    got_ = true;
  }
  ParcelReader::Number OnNumbered(uint64_t) override { return ParcelReader::Number::kAccepted; }
  bool OnParcel(uint32_t type, nuvo::buffer body, uint64_t number) override {
    last_ = WireParcel{number, type, std::vector<uint8_t>(body.data(), body.data() + body.size())};
    got_ = true;
    return true;
  }

  bool got_ = false;
  WireParcel last_;
};

// Drops the caller's reference and waits (within the bound) until the last
// one is gone: the transport's threads and tasks no longer reach its
// delegate. False when it is still alive at the bound.
template <class T>
bool Release(std::shared_ptr<T>& object) {
  std::weak_ptr<T> weak = object;
  object.reset();
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!weak.expired()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The transports' own work loop stands in for the owner's loop.
inline Core::WorkLoop::Ptr OwnerLoop() {
  auto loop = Core::WorkLoop::Create("owner");
  loop->Launch(1);
  return loop;
}

}  // namespace nexalis::USB::testing
