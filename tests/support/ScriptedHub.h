// Test support: a hub for the driver bridge's tests. Registered in the hub
// registry under a device id (for as long as it lives, or until
// Unregister), it reads every transfer message the bridge hands it and
// answers as a small bulk loopback device would (descriptors,
// SET_CONFIGURATION, bulk OUT into a buffer and bulk IN out of it), at once
// or when the test releases what it holds.
#pragma once

#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "usb/nuvo/HubRegistry.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/Net.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/TransferMessage.h"

namespace usbtest {

class ScriptedHub : public Net {
 public:
  static constexpr uint16_t kVendorId = 0x1234;
  static constexpr uint16_t kProductId = 0x5678;
  static constexpr const char* kProduct = "scripted";

  // A transfer message as the hub received it.
  struct Received {
    nuvo::buffer message;
    uint64_t context = 0;
    uint32_t deviceId = 0;
    uint32_t kind = 0;
    uint32_t pipe = 0;
    uint32_t length = 0;
    NetTranslator::Completion completion;
  };

  // Made and registered; the registry holds it weakly, so it goes when the
  // test and the bridge's calls have let it go.
  static std::shared_ptr<ScriptedHub> Create(uint32_t deviceId) {
    std::shared_ptr<ScriptedHub> hub(new ScriptedHub(deviceId));
    nuvo::registerHub(deviceId, hub);
    return hub;
  }
  void Unregister() { nuvo::unregisterHub(deviceId_); }

  // What enqueue answers; 0 takes the transfer.
  int refuse = 0;
  // Which transfers `refuse` applies to; all of them when unset.
  std::function<bool(const Received&)> refuses;
  // Bulk IN transfers are held until Release (the device NAKs).
  bool holdIn = false;
  // Replaces the answer to a transfer: the completion message to give.
  std::function<std::optional<nuvo::buffer>(const Received&)> answer;
  // Runs once, inside the bridge's next lookup of the hub (between finding
  // it and using it); it may drop the test's last hold on the hub.
  std::function<void()> duringLookup;

  std::vector<Received> Messages() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  std::vector<Received> Cancels() {
    std::lock_guard<std::mutex> lock(mutex_);
    return cancels_;
  }
  std::vector<uint32_t> ResetPipes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resetPipes_;
  }
  std::vector<std::pair<uintptr_t, int>> Ioctls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return ioctls_;
  }
  // Waits until `count` transfers are held.
  bool WaitHeld(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.size() >= count; });
  }
  bool WaitCancels(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return cancels_.size() >= count; });
  }
  // Answers the oldest held transfer with the given completion (or the
  // loopback's own answer).
  void Release(std::optional<nuvo::buffer> completion = std::nullopt) {
    Received transfer;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (held_.empty()) return;
      transfer = held_.front();
      held_.pop_front();
    }
    transfer.completion(completion ? *completion : Answer(transfer));
  }

  // Net.
  const std::shared_ptr<velmaric::Device>& getName() override { return name_; }
  uint32_t getDeviceId() override { return deviceId_; }
  std::string getPeerName() override { return {}; }
  int getWunpCompression() override { return 0; }
  void onDeviceName(const velmaric::Device&) override {}
  void onPeerName(const std::string&) override {}
  int send(const nuvo::buffer&, size_t*) override { return 0; }
  int sendReset() override { return 0; }
  std::shared_ptr<nuvo::PnPInfo> createPnPInfo() override { return nullptr; }
  std::shared_ptr<nexalis::USB::Device> getDevice() override { return nullptr; }
  int claimUSBDevice() override { return 0; }
  int releaseUSBDevice() override { return 0; }
  bool isConnected() override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook.swap(duringLookup);
    }
    if (hook) hook();  // the hub may be the caller's alone from here: no member is read
    return true;
  }

  int enqueue(const nuvo::buffer& message, const NetTranslator::Completion& completion) override {
    Received transfer = Read(message);
    transfer.completion = completion;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(transfer);
      if (refuse != 0 && (!refuses || refuses(transfer))) return refuse;
    }
    if (answer) {
      if (auto given = answer(transfer)) {
        completion(*given);
        return 0;
      }
    }
    if (holdIn && nuvo::pipeType(transfer.pipe) == nuvo::kTransferBulk && nuvo::pipeIn(transfer.pipe)) {
      std::lock_guard<std::mutex> lock(mutex_);
      held_.push_back(transfer);
      changed_.notify_all();
      return 0;
    }
    completion(Answer(transfer));
    return 0;
  }
  int enqueue_ioctl(uintptr_t context, uint32_t, int function, nuvo::buffer, NetTranslator::Completion) override {
    std::lock_guard<std::mutex> lock(mutex_);
    ioctls_.emplace_back(context, function);
    return 0;
  }
  int dequeue(const nuvo::buffer& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    cancels_.push_back(Read(message));
    changed_.notify_all();
    return 0;
  }
  int resetEndpoint(uint32_t pipe) override {
    std::lock_guard<std::mutex> lock(mutex_);
    resetPipes_.push_back(pipe);
    return 0;
  }

  static std::vector<uint8_t> DeviceDescriptor() {
    return {18, 1, 0x00, 0x02, 0, 0, 0, 64, kVendorId & 0xFF, kVendorId >> 8, kProductId & 0xFF, kProductId >> 8,
            0x00, 0x01, 0, 2, 0, 1};
  }
  static std::vector<uint8_t> Configuration() {
    return {9, 2, 32, 0, 1, 1, 0, 0x80, 50,  // configuration 1
            9, 4, 0, 0, 2, 0xFF, 0, 0, 0,    // interface 0, two endpoints
            7, 5, 0x81, 2, 0x00, 0x02, 0,    // bulk IN 512
            7, 5, 0x02, 2, 0x00, 0x02, 0};   // bulk OUT 512
  }

 private:
  explicit ScriptedHub(uint32_t deviceId) : deviceId_(deviceId) {}

  static Received Read(const nuvo::buffer& message) {
    Received r;
    r.message = message;
    const uint8_t* m = message.data();
    if (message.size() >= 32) {
      r.kind = nuvo::le::load32(m + nuvo::kMsgKind);
      r.context = nuvo::le::load64(m + nuvo::kMsgContext);
      r.deviceId = nuvo::le::load32(m + nuvo::kMsgDeviceId);
      r.pipe = nuvo::le::load32(m + nuvo::kMsgPipe);
    }
    if (message.size() >= nuvo::kMsgHeaderBytes) r.length = nuvo::le::load32(m + nuvo::kMsgLength);
    return r;
  }

  nuvo::buffer Answer(const Received& transfer) {
    const uint8_t* m = transfer.message.data();
    if (nuvo::pipeType(transfer.pipe) == nuvo::kTransferControl) {
      const uint8_t* setup = m + nuvo::kMsgHeaderBytes;
      const uint16_t wLength = nuvo::le::load16(setup + 6);
      std::vector<uint8_t> data;
      if (setup[1] == 6) {
        const uint8_t type = setup[3];
        const uint8_t index = setup[2];
        if (type == 1) data = DeviceDescriptor();
        if (type == 2) data = Configuration();
        if (type == 3 && index == 0) data = {4, 3, 0x09, 0x04};
        if (type == 3 && index == 2) {
          data = {static_cast<uint8_t>(2 + 2 * std::strlen(kProduct)), 3};
          for (const char* c = kProduct; *c != '\0'; ++c) data.insert(data.end(), {static_cast<uint8_t>(*c), 0});
        }
        if (data.empty()) return nuvo::makeCompletion(transfer.context, nuvo::kIOUSBPipeStalled, 0);
      }
      if (data.size() > wLength) data.resize(wLength);
      return nuvo::makeCompletion(transfer.context, 0, static_cast<uint32_t>(data.size()), data.data(), data.size());
    }
    if (nuvo::pipeIn(transfer.pipe)) {
      std::lock_guard<std::mutex> lock(mutex_);
      const size_t n = std::min<size_t>(transfer.length, loop_.size());
      nuvo::buffer done = nuvo::makeCompletion(transfer.context, 0, static_cast<uint32_t>(n), loop_.data(), n);
      loop_.erase(loop_.begin(), loop_.begin() + static_cast<long>(n));
      return done;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    loop_.insert(loop_.end(), m + nuvo::kMsgHeaderBytes, m + nuvo::kMsgHeaderBytes + transfer.length);
    return nuvo::makeCompletion(transfer.context, 0, transfer.length);
  }

  const uint32_t deviceId_;
  std::shared_ptr<velmaric::Device> name_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Received> received_;
  std::vector<Received> cancels_;
  std::deque<Received> held_;
  std::vector<uint32_t> resetPipes_;
  std::vector<std::pair<uintptr_t, int>> ioctls_;
  std::vector<uint8_t> loop_;
};

}  // namespace usbtest
