// Test helper: a USB transport that records what its owner asks of it and
// reports back only when the test says so (or, for Terminate, at once when
// told to), with the byte streams it was given.
#pragma once

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "daemon/connections/DeviceConnections.h"
#include "daemon/usb/link/Transport.h"

namespace nexalis::Testing {

// A USB transport that records calls; the test plays its callbacks.
class FakeTransport : public USB::Transport {
 public:
  uint32_t number = 0;
  int compression = -1;
  bool keepDevice = false;
  IO::Transport::Ptr io;

  // Guards calls, and key and io when the setters replace them. It is not recursive and Call takes
  // it, so a method that needs both must finish Call before it locks.
  std::mutex mutex;
  std::vector<std::string> calls;
  std::string key;
  int multiconn = -1;
  // The answer of both USB launches; the COM launches return false whatever it holds. A refused
  // launch is still recorded.
  bool accept = true;
  std::atomic<bool> reconnecting{false};
  std::atomic<bool> reconnectEnabled{true};
  uint64_t received = 0;
  uint64_t sent = 0;
  bool traffic = false;
  // Runs on the thread that calls Terminate, after the call is recorded and with the mutex free,
  // so it may use Call or Io. While empty, Terminate only records.
  std::function<void()> onTerminate;

  void Call(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    calls.push_back(what);
  }
  // Compares whole entries, argument included: after LaunchUSBClient(30), "client:30" counts 1 and
  // "client" counts 0.
  size_t CountOf(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    return static_cast<size_t>(std::count(calls.begin(), calls.end(), what));
  }

  bool LaunchUSBServer(const BaseDevice::Ptr&, int inactivity, int rule) override {
    Call("server:" + std::to_string(inactivity));
    multiconn = rule;
    return accept;
  }
  bool LaunchUSBClient(int inactivity) override {
    Call("client:" + std::to_string(inactivity));
    return accept;
  }
  bool LaunchCOMServer(const BaseDevice::Ptr&, int) override {
    Call("com_server");
    return false;
  }
  bool LaunchCOMClient(const std::string& name, int) override {
    Call("com_client:" + name);
    return false;
  }
  void Terminate() override {
    Call("terminate");
    if (onTerminate) onTerminate();
  }
  void SetCompression(int algorithm) override { Call("compression:" + std::to_string(algorithm)); }
  void SetComportName(const std::string& name) override { Call("comport:" + name); }
  void SetEncryptionKey(const std::string& bytes) override {
    Call("key");
    std::lock_guard<std::mutex> lock(mutex);
    key = bytes;
  }
  void DisableReconnect() override { Call("disable_reconnect"); }
  void GetStatistics(uint64_t& in, uint64_t& out) override {
    in = received;
    out = sent;
  }
  // Reading clears the flag, so setting traffic once makes one poll report true and the next one
  // false.
  void PollActivity(bool& hadTraffic, uint32_t& seconds) override {
    hadTraffic = traffic;
    traffic = false;
    seconds = 300;
  }
  // Replaces the key along with the link but records only "io", so CountOf("key") counts
  // SetEncryptionKey calls alone.
  bool SetIoTransport(const IO::Transport::Ptr& link, const std::string& bytes) override {
    Call("io");
    std::lock_guard<std::mutex> lock(mutex);
    key = bytes;
    io = link;
    return true;
  }
  IO::Transport::Ptr Io() {
    std::lock_guard<std::mutex> lock(mutex);
    return io;
  }
  bool IsReconnectEnabled() override { return reconnectEnabled; }
  bool IsReconnecting() override { return reconnecting; }
  bool GetReconnectInfo(TimePoint&, uint64_t&) override { return false; }
};

// The fake transports a table made, by connection number; they end at once
// when told to terminate.
class FakeUsbTransports {
 public:
  // The returned function captures this object, which must therefore outlive every use of it.
  Session::DeviceConnections::TransportFactory Factory() {
    return [this](uint32_t number, int compression, bool keepDevice, IO::Transport::Ptr io,
                  USB::Transport::Delegate& delegate, Core::WorkLoop::Ptr) -> USB::Transport::Ptr {
      auto transport = std::make_shared<FakeTransport>();
      transport->number = number;
      transport->compression = compression;
      transport->keepDevice = keepDevice;
      transport->io = io;
      USB::Transport::Delegate* sink = &delegate;
      // The transport is captured as a raw pointer because it owns this function: a shared pointer
      // would make it keep itself alive. The delegate must live until Terminate, which shuts the
      // link down first and then reports the end before it returns.
      transport->onTerminate = [number, sink, transport = transport.get()] {
        if (transport->io) transport->io->Shutdown();
        sink->UTTerminated(number, false, 0);
      };
      std::lock_guard<std::mutex> lock(mutex_);
      // The table shares ownership, so a test can still read the recorded calls after the
      // transport's owner has let go. A number used again replaces the earlier transport and
      // delegate.
      transports_[number] = transport;
      delegates_[number] = sink;
      return transport;
    };
  }
  std::shared_ptr<FakeTransport> Get(uint32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = transports_.find(number);
    return found == transports_.end() ? nullptr : found->second;
  }
  // Null for a number the factory never saw. The pointer is not owned and its entry stays after
  // termination, so use it only while the delegate lives.
  USB::Transport::Delegate* DelegateOf(uint32_t number) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = delegates_.find(number);
    return found == delegates_.end() ? nullptr : found->second;
  }

 private:
  std::mutex mutex_;
  std::map<uint32_t, std::shared_ptr<FakeTransport>> transports_;
  std::map<uint32_t, USB::Transport::Delegate*> delegates_;
};

}  // namespace nexalis::Testing
