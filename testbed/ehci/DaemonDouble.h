// nxtestbed::ehci::DaemonDouble: stands in for the daemon's kernel-extension
// bridge in front of a virtual host controller. It opens a controller client
// of the proxy as a user task, launches a controller, attaches and detaches
// simulated devices, and answers the requests queue: each control, bulk and
// interrupt request goes to the device model of its device id, whose answer
// travels back as the daemon's does (IN data as one entry on the responses
// queue, then the response method). Requests the device holds (a bulk IN
// with nothing to send) stay pending until the device has an answer or a
// cancel request names them.
//
// Answering runs either when the test calls Pump (deterministic, on the
// test's thread) or on a thread of the double's that listens on the
// requests queue's notification port (StartThread), as the daemon does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/kernel/MachPort.h"

namespace nxtestbed::ehci {

using nuvolink::IOUSBDevRequest;
using nuvolink::nuvhci_request;
using nxkernel::IOReturn;

// A device model behind the double.
class SimUsbDevice {
 public:
  struct Answer {
    uint32_t status = 0;        // an IOReturn code
    std::vector<uint8_t> data;  // IN data
    bool hold = false;          // no answer yet: asked again after every OUT
  };
  virtual ~SimUsbDevice() = default;
  virtual Answer Control(const IOUSBDevRequest& setup, const std::vector<uint8_t>& out) = 0;
  virtual Answer Transfer(uint8_t endpoint, bool in, uint32_t length, const std::vector<uint8_t>& out) = 0;
};

// A high-speed device with one configuration of one interface: an
// interrupt IN endpoint 0x81 (interval 8, never answers), bulk OUT 0x02 and
// bulk IN 0x82 (512 bytes). As a loopback, what goes out on 0x02 comes back
// on 0x82 (an IN with nothing stored waits); as a sink and source, OUT data
// is dropped and every IN gets its full length.
class LoopbackDevice : public SimUsbDevice {
 public:
  explicit LoopbackDevice(bool sinkSource = false) : sinkSource_(sinkSource) {}
  Answer Control(const IOUSBDevRequest& setup, const std::vector<uint8_t>& out) override;
  Answer Transfer(uint8_t endpoint, bool in, uint32_t length, const std::vector<uint8_t>& out) override;

  // The next `count` transfers on any endpoint but 0 answer `status`
  // without data.
  void FailNext(uint32_t status, unsigned count = 1);
  // The next `count` answers on endpoint 0 are `status` without data.
  void FailControl(uint32_t status, unsigned count = 1);
  uint8_t Configuration() const;
  static std::vector<uint8_t> DeviceDescriptor();
  static std::vector<uint8_t> ConfigurationDescriptor();

 private:
  const bool sinkSource_;
  mutable std::mutex mutex_;
  std::deque<uint8_t> stored_;
  uint8_t configuration_ = 0;
  uint32_t failNext_ = 0;
  unsigned failNextCount_ = 0;
  uint32_t failControl_ = 0;
  unsigned failControlCount_ = 0;
};

class DaemonDouble {
 public:
  struct Request {
    nuvhci_request header{};
    std::vector<uint8_t> payload;
  };

  explicit DaemonDouble(int pid = 4343);
  ~DaemonDouble();
  DaemonDouble(const DaemonDouble&) = delete;
  DaemonDouble& operator=(const DaemonDouble&) = delete;

  // Opens the controller client (the proxy must be loaded) and maps the
  // queues' notification port.
  IOReturn Open();
  // Launches a controller with the kernel file's addresses (method 9).
  IOReturn Launch();
  // The controller the client serves (retained), null before the launch.
  nxkernel::OSPtr<nuvolink::NuvolinkVHC> Controller();
  nuvolink::NuvolinkUserClient* Client() const { return client_; }

  IOReturn Attach(uint64_t deviceId, uint32_t speed, std::shared_ptr<SimUsbDevice> device, uint32_t* location);
  IOReturn Detach(uint64_t deviceId);

  // Answers every request waiting on the queue (and held requests that
  // their device can answer now); the number of requests taken.
  size_t Pump();
  void StartThread();
  void StopThread();

  // Every request taken so far, oldest first. With payloads not kept (a
  // long run that moves much data) the requests keep their headers only.
  std::vector<Request> Requests() const;
  void KeepPayloads(bool keep);
  void ClearRequests();
  size_t Held() const;
  // Waits (on a condition, up to the bound) until `count` requests were
  // taken in all; false when the bound passed. Only with the thread.
  bool WaitForRequests(size_t count, std::chrono::milliseconds bound = std::chrono::seconds(20));

 private:
  struct Pending {
    Request request;
    std::shared_ptr<SimUsbDevice> device;
  };
  IOReturn Respond(uint64_t context, uint32_t status, const uint8_t* data, size_t size);
  // Runs with pumpMutex_ held.
  size_t PumpLocked();
  bool Serve(const Request& request);
  void RetryHeld();

  const int pid_;
  nuvolink::NuvolinkUserClient* client_ = nullptr;
  nxkernel::mach_port_t port_;
  std::mutex pumpMutex_;  // one answerer at a time
  mutable std::mutex mutex_;
  std::condition_variable taken_;
  std::map<uint64_t, std::shared_ptr<SimUsbDevice>> devices_;
  std::vector<Request> requests_;
  bool keepPayloads_ = true;
  std::vector<Pending> held_;
  std::thread thread_;
  bool stopping_ = false;
};

}  // namespace nxtestbed::ehci
