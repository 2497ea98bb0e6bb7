// Test doubles of the USB device layer for the Mac server: a device record,
// device, hub and interface proxies that record each call, answer with
// scripted results and keep asynchronous transfers until the test completes
// them (from any thread), and a hub that hands out the device.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "tests/support/ServerTestPlatform.h"
#include "usb/nuvo/MacServer.h"
#include "usb/nuvo/StatusMaps.h"
#include "usb/nuvo/proxy/Device.h"

namespace nuvo::testing {

using nexalis::USB::IOReturn;
using nexalis::USB::OnIsochComplete;
using nexalis::USB::OnTransferComplete;

// Calls recorded by every double, in order.
class CallLog {
 public:
  // Calls from several threads are kept whole, and the list's order is the order in which they
  // took the lock.
  void add(std::string call) {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back(std::move(call));
  }
  // Returns a copy made under the lock, so the caller can walk it while other threads go on
  // adding; calls made later are not in it.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  bool has(const std::string& call) {
    // Walks the copy from calls(), which has already let the mutex go; holding mutex_ around this
    // loop would deadlock, as std::mutex is not recursive. The whole text must match: an entry
    // "if1.AbortPipe(2)" is not found by "AbortPipe(2)".
    for (const std::string& c : calls()) {
      if (c == call) return true;
    }
    return false;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// An asynchronous transfer held until the test completes it.
struct HeldTransfer {
  std::string op;  // "read", "write", "control", "isoch-read", "isoch-write"
  uint8_t pipe = 0;
  // Borrowed from whoever started the transfer: the bytes are not copied, so the memory must stay
  // valid until the test has completed the transfer.
  uint8_t* buffer = nullptr;
  uint32_t length = 0;
  nexalis::USB::DeviceProxy::ControlRequestParams control;
  uint32_t frameCount = 0;
  uint32_t frameLength = 0;
  // Only one of the two callbacks is set: isochDone for the isochronous ops, done for the others.
  OnTransferComplete done;
  OnIsochComplete isochDone;
};

// A first-in, first-out queue with its own lock. Transfers leave it before the test calls their
// callback, so a callback that starts the next transfer can push without meeting a held mutex.
class HeldTransfers {
 public:
  void push(HeldTransfer t) {
    std::lock_guard<std::mutex> lock(mutex_);
    held_.push_back(std::move(t));
  }
  size_t size() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.size();
  }
  // Hands over the oldest transfer with its callback; from then on the caller alone can complete
  // it.
  HeldTransfer take() {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_FALSE(held_.empty());
    // EXPECT_FALSE notes a failure but does not return, so this guard keeps front() from running
    // on an empty deque. The record returned then has no callback to run.
    if (held_.empty()) return {};
    HeldTransfer t = std::move(held_.front());
    held_.pop_front();
    return t;
  }
  // Looks without removing, and an empty queue is no test failure here. The copy carries the
  // callback too, but completing through it leaves the transfer queued, to be completed again
  // after take().
  HeldTransfer front() {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_.empty() ? HeldTransfer{} : held_.front();
  }

 private:
  std::mutex mutex_;
  std::deque<HeldTransfer> held_;
};

// One interface whose answers the test scripts through the public fields, where 0 means success.
// Accepted transfers wait in `transfers`; the log must outlive the object, as only a reference is
// kept.
class FakeInterface : public nexalis::USB::InterfaceProxy {
 public:
  FakeInterface(uint8_t number, CallLog& log) : number_(number), log_(log) {}

  uint8_t alternate = 0;
  IOReturn getAlternateResult = 0;
  IOReturn setAlternateResult = 0;
  // Shared by ReadAsync, WriteAsync, IsochRead and IsochWrite: a nonzero value refuses all four.
  IOReturn asyncResult = 0;
  IOReturn abortResult = 0;
  IOReturn resetResult = 0;
  IOReturn clearResult = 0;
  uint64_t startFrame = 500;
  HeldTransfers transfers;

  IOReturn GetInterfaceNumber(uint8_t& value) override {
    value = number_;
    return 0;
  }
  IOReturn GetPipeInterval(uint8_t, uint8_t& interval) override {
    interval = 1;
    return 0;
  }
  IOReturn Shutdown() override { return 0; }
  IOReturn GetAlternateInterface(uint8_t& value) override {
    log_.add(name("GetAlternateInterface"));
    // The value is written even when the scripted result is an error, so a caller that ignores the
    // result still sees a number.
    value = alternate;
    return getAlternateResult;
  }
  IOReturn SetAlternateInterface(uint8_t value) override {
    log_.add(name("SetAlternateInterface(" + std::to_string(value) + ")"));
    // A refused change leaves the old setting in place, so a later GetAlternateInterface reports
    // what was in force before.
    if (setAlternateResult == 0) alternate = value;
    return setAlternateResult;
  }
  IOReturn ReadAsync(uint8_t pipe, char* buffer, uint32_t length, OnTransferComplete done) override {
    return async("read", pipe, buffer, length, std::move(done));
  }
  IOReturn WriteAsync(uint8_t pipe, char* buffer, uint32_t length, OnTransferComplete done) override {
    return async("write", pipe, buffer, length, std::move(done));
  }
  IOReturn IsochRead(uint8_t pipe, void* buffer, uint32_t length, uint32_t frames, uint32_t frameLength,
                     uint64_t& start, OnIsochComplete done) override {
    return isoch("isoch-read", pipe, buffer, length, frames, frameLength, start, std::move(done));
  }
  IOReturn IsochWrite(uint8_t pipe, void* buffer, uint32_t length, uint32_t frames, uint32_t frameLength,
                      uint64_t& start, OnIsochComplete done) override {
    return isoch("isoch-write", pipe, buffer, length, frames, frameLength, start, std::move(done));
  }
  IOReturn AbortPipe(uint8_t pipe) override {
    // Only logs: held transfers stay in the queue, and the test itself must take them and complete
    // them as aborted.
    log_.add(name("AbortPipe(" + std::to_string(pipe) + ")"));
    return abortResult;
  }
  IOReturn ResetPipe(uint8_t pipe) override {
    log_.add(name("ResetPipe(" + std::to_string(pipe) + ")"));
    return resetResult;
  }
  IOReturn ClearPipeStall(uint8_t pipe, bool both) override {
    log_.add(name("ClearPipeStall(" + std::to_string(pipe) + (both ? ", both)" : ")")));
    return clearResult;
  }

 private:
  // The prefix tells the interfaces apart in the shared log: op "ResetPipe(2)" on interface 1
  // becomes "if1.ResetPipe(2)".
  std::string name(const std::string& op) const { return "if" + std::to_string(number_) + "." + op; }
  IOReturn async(const char* op, uint8_t pipe, void* buffer, uint32_t length, OnTransferComplete done) {
    // Logged before the result is looked at, so refused attempts show too. A read of 512 bytes on
    // pipe 1 of interface 0 gives "if0.read(1, 512)".
    log_.add(name(std::string(op) + "(" + std::to_string(pipe) + ", " + std::to_string(length) + ")"));
    // On refusal nothing is held and the callback never runs; the caller learns of the error from
    // the return value alone.
    if (asyncResult != 0) return asyncResult;
    HeldTransfer t;
    t.op = op;
    t.pipe = pipe;
    t.buffer = static_cast<uint8_t*>(buffer);
    t.length = length;
    t.done = std::move(done);
    transfers.push(std::move(t));
    return 0;
  }
  IOReturn isoch(const char* op, uint8_t pipe, void* buffer, uint32_t length, uint32_t frames, uint32_t frameLength,
                 uint64_t& start, OnIsochComplete done) {
    log_.add(name(std::string(op) + "(" + std::to_string(pipe) + ", " + std::to_string(length) + ", " +
                  std::to_string(frames) + ", " + std::to_string(frameLength) + ")"));
    if (asyncResult != 0) return asyncResult;
    // Written only for an accepted transfer; the caller's own start value is ignored. startFrame
    // does not advance, so successive transfers get the same frame until the test changes it.
    start = startFrame;
    HeldTransfer t;
    t.op = op;
    t.pipe = pipe;
    t.buffer = static_cast<uint8_t*>(buffer);
    t.length = length;
    t.frameCount = frames;
    t.frameLength = frameLength;
    t.isochDone = std::move(done);
    transfers.push(std::move(t));
    return 0;
  }

  uint8_t number_;
  CallLog& log_;
};

// The device-level counterpart of FakeInterface: control transfers are held in its own queue,
// while pipe transfers wait in the queue of the interface they were started on.
class FakeDeviceProxy : public nexalis::USB::DeviceProxy {
 public:
  explicit FakeDeviceProxy(CallLog& log) : log_(log) {}

  uint32_t info = kDeviceInfoConnected | kDeviceInfoEnabled;
  IOReturn infoResult = 0;
  IOReturn resetResult = 0;
  uint8_t configuration = 0;
  // Serves both GetConfiguration and SetConfiguration; while it is nonzero, a set leaves
  // `configuration` unchanged.
  IOReturn configurationResult = 0;
  IOReturn asyncResult = 0;
  IOReturn frameResult = 0;
  // Wider than 32 bits on purpose of range: cut to 32 bits it would read 0x23456789, so a lost
  // upper part shows.
  uint64_t frame = 0x1'2345'6789;
  // Answers ControlRequestSync: fills the data, returns the result.
  std::function<IOReturn(const ControlRequestParams&, uint32_t&)> sync;
  HeldTransfers transfers;
  std::map<uint32_t, std::shared_ptr<FakeInterface>> interfaces;

  IOReturn GetDeviceInfo(uint32_t& value) override {
    log_.add("GetDeviceInfo");
    value = info;
    return infoResult;
  }
  IOReturn Reset() override {
    log_.add("Reset");
    return resetResult;
  }
  IOReturn AbortPipeZero() override {
    log_.add("AbortPipeZero");
    return 0;
  }
  IOReturn GetConfiguration(uint8_t& value) override {
    log_.add("GetConfiguration");
    value = configuration;
    return configurationResult;
  }
  IOReturn SetConfiguration(uint8_t value) override {
    log_.add("SetConfiguration(" + std::to_string(value) + ")");
    if (configurationResult == 0) configuration = value;
    return configurationResult;
  }
  IOReturn ControlRequestSync(const ControlRequestParams& params, uint32_t& done) override {
    log_.add("ControlRequestSync");
    // Cleared first, so a handler that only returns a result reports zero bytes. With no handler
    // set the request is answered as unsupported.
    done = 0;
    return sync ? sync(params, done) : static_cast<IOReturn>(kIOReturnUnsupported);
  }
  IOReturn ControlRequestAsync(const ControlRequestParams& params, OnTransferComplete done) override {
    log_.add("ControlRequestAsync");
    if (asyncResult != 0) return asyncResult;
    HeldTransfer t;
    t.op = "control";
    // Keeps the setup fields for the test to check, since the log entry has only the call's name.
    // The data pointer inside is copied, not the bytes.
    t.control = params;
    t.buffer = static_cast<uint8_t*>(params.data);
    t.length = params.wLength;
    t.done = std::move(done);
    transfers.push(std::move(t));
    return 0;
  }
  IOReturn GetFrameNumber(uint64_t& value, uint64_t& time, bool micro) override {
    log_.add(micro ? "GetFrameNumber(micro)" : "GetFrameNumber");
    value = frame;
    time = 0;
    return frameResult;
  }
  nexalis::USB::InterfaceProxy::Ptr GetInterfaceByIndex(uint32_t number) override {
    auto it = interfaces.find(number);
    // An index missing from the map gives null, so a test can erase an entry to make an interface
    // absent.
    return it != interfaces.end() ? it->second : nullptr;
  }

 private:
  CallLog& log_;
};

class FakeHubProxy : public nexalis::USB::HubProxy {
 public:
  explicit FakeHubProxy(CallLog& log) : log_(log) {}
  PortStatus status = kPortConnection | kPortEnable;
  IOReturn statusResult = 0;
  IOReturn resetResult = 0;

  IOReturn GetPortStatus(uint8_t port, PortStatus& value) override {
    log_.add("GetPortStatus(" + std::to_string(port) + ")");
    value = status;
    return statusResult;
  }
  IOReturn ResetPort(uint8_t port) override {
    log_.add("ResetPort(" + std::to_string(port) + ")");
    return resetResult;
  }

 private:
  CallLog& log_;
};

// Ties the doubles together: proxy, hub and both interfaces write to one log, so the order of
// calls across them can be checked.
class FakeDevice : public nexalis::USB::Device {
 public:
  explicit FakeDevice(CallLog& log)
      : proxy(std::make_shared<FakeDeviceProxy>(log)), hub(std::make_shared<FakeHubProxy>(log)), log_(log) {
    hubPort = 3;
    proxy->interfaces[0] = std::make_shared<FakeInterface>(0, log);
    proxy->interfaces[1] = std::make_shared<FakeInterface>(1, log);
  }
  std::shared_ptr<FakeDeviceProxy> proxy;
  std::shared_ptr<FakeHubProxy> hub;
  bool opens = true;
  bool hasHub = true;

  nexalis::USB::DeviceProxy::Ptr CreateDeviceProxy() override {
    log_.add("CreateDeviceProxy");
    // Every successful open returns the same proxy, so scripted results, configuration and held
    // transfers carry over when the device is opened again.
    return opens ? proxy : nullptr;
  }
  nexalis::USB::HubProxy::Ptr CreateHubProxy() override { return hasHub ? hub : nullptr; }
  bool HasService() const override { return true; }
  // For numbers present in the map only: at() throws std::out_of_range for others.
  FakeInterface& iface(uint32_t number) { return *proxy->interfaces.at(number); }

 private:
  CallLog& log_;
};

// The hub of a shared device: hands out the device and its PnP information.
class DeviceHub : public TestHub {
 public:
  // Null until the test sets it, and getDevice() then returns null.
  std::shared_ptr<FakeDevice> usbDevice;
  std::shared_ptr<PnPInfo> info = testPnPInfo();
  int claimResult = 0;
  int claims = 0;
  int releases = 0;

  std::shared_ptr<PnPInfo> createPnPInfo() override { return info; }
  std::shared_ptr<nexalis::USB::Device> getDevice() override { return usbDevice; }
  int claimUSBDevice() override {
    // Counted before the result is returned, so a refused claim counts as well.
    ++claims;
    return claimResult;
  }
  int releaseUSBDevice() override {
    ++releases;
    return 0;
  }
};

}  // namespace nuvo::testing
