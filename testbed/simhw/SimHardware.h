// Simulated hardware inside a daemon process, for the demo and for tests that
// run the daemon program: a simulated USB bus published in the registry
// stand-in (platform/usbdev), whose devices the daemon's device watcher sees
// as local devices, and the simulated operating system's USB stack
// (testbed/hoststack) in front of the daemon's virtual host controllers,
// which enumerates the remote devices the daemon attaches there.
//
// The daemon program starts it at start-up when TARVELON_SIMHW names a local
// socket path (StartFromEnvironment) and stops it after its main loop. It is
// driven over that socket: one JSON command per line, one JSON answer per
// line ({"ok": true, ...}, or {"ok": false, "error": reason}):
//
//   {"op": "plug", "port": N, "device"?: "dongle" | "loopback"}
//        a new device on the bus port; without "device", the one last
//        unplugged from that port goes back in
//   {"op": "unplug", "port": N}
//   {"op": "devices"}                      -> {"devices": [record, ...]}
//   {"op": "wait", "vendor"?, "product"?, "after"?, "timeout_ms"}
//        -> {"device": record}: the first enumerated and configured device
//        with that vendor and product id and an id above "after"
//   {"op": "wait_gone", "id", "timeout_ms"}
//   {"op": "control", "id", "setup": [bmRequestType, bRequest, wValue, wIndex,
//        wLength], "data"?: hex}           -> {"data": hex}
//   {"op": "dongle", "id"}                 -> {"version", "challenge",
//        "response", "verified", "ms"}: a licence check against the
//        simulated dongle's vendor requests
//   {"op": "bulk", "id", "mib"}            -> {"bytes", "seconds"}: that many
//        MiB out to a bulk loopback device and back, every byte checked
//
// record: {"id", "controller", "port", "address", "vendor", "product",
// "name", "speed", "descriptors": [text lines]}; ids number the devices the
// host stack enumerated, from 1, in the order they were first seen. Every
// wait is bounded (at most kMaxWaitMs); a client may keep its connection for
// many commands; at most kMaxClients are served at once.
#pragma once

#include <json/value.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/usbdev/UsbDevices.h"
#include "testbed/hoststack/HostStack.h"
#include "testbed/usbsim/Bus.h"

namespace nexalis::testbed {

class SimHardware {
 public:
  static constexpr const char* kSocketVariable = "TARVELON_SIMHW";
  static constexpr int64_t kMaxWaitMs = 120000;      // ms, the longest wait a command may ask for
  static constexpr int64_t kDefaultWaitMs = 20000;   // ms, without "timeout_ms"
  static constexpr size_t kMaxClients = 8;
  static constexpr size_t kMaxLineBytes = 64 << 10;  // one command
  static constexpr int64_t kMaxBulkMiB = 4096;
  static constexpr size_t kMaxControlBytes = 4096;   // wLength of a control transfer

  // When TARVELON_SIMHW names a socket path, starts the hardware and serves
  // that socket for the rest of the process (Stop ends it). True when the
  // variable is unset or empty, or when it started; false with a line on
  // standard error when it could not.
  static bool StartFromEnvironment();
  // Ends what StartFromEnvironment started (the host stack lets its devices
  // go, the bus leaves the registry, the socket closes); nothing when it
  // started nothing. Call it after the daemon has stopped.
  static void StopFromEnvironment();

  // The hardware serving `socketPath`; null with the reason when the socket
  // cannot be made.
  static std::unique_ptr<SimHardware> Start(const std::string& socketPath, std::string* error);
  ~SimHardware();
  SimHardware(const SimHardware&) = delete;
  SimHardware& operator=(const SimHardware&) = delete;

  // Runs one command, as a client's line would; the answer.
  Json::Value Run(const Json::Value& command);

  const usbsim::Bus::Ptr& Bus() const { return bus_; }
  const nxplatform::usbdev::BusPublication::Ptr& Publication() const { return publication_; }
  const hoststack::HostStack::Ptr& Stack() const { return stack_; }

 private:
  SimHardware() = default;
  bool Listen(const std::string& socketPath, std::string* error);
  void Accept();
  void Serve(int fd);

  Json::Value Plug(const Json::Value& command);
  Json::Value Unplug(const Json::Value& command);
  Json::Value Devices();
  Json::Value Wait(const Json::Value& command);
  Json::Value WaitGone(const Json::Value& command);
  Json::Value Control(const Json::Value& command);
  Json::Value Dongle(const Json::Value& command);
  Json::Value Bulk(const Json::Value& command);

  // The host stack's devices now, each with its id (new ones numbered).
  std::vector<std::pair<int, hoststack::HostDevice::Ptr>> Known();
  hoststack::HostDevice::Ptr Find(const Json::Value& command, std::string& error);
  Json::Value Record(int id, const hoststack::HostDevice::Ptr& device);

  usbsim::Bus::Ptr bus_;
  nxplatform::usbdev::BusPublication::Ptr publication_;
  hoststack::HostStack::Ptr stack_;

  std::mutex mutex_;  // everything below
  std::map<uint8_t, usbsim::Device::Ptr> unplugged_;  // by port
  std::vector<std::pair<std::weak_ptr<hoststack::HostDevice>, int>> ids_;
  int nextId_ = 1;

  std::string path_;
  int listener_ = -1;
  int wake_[2] = {-1, -1};  // a byte in wake_[1] ends the acceptor
  std::thread acceptor_;
  std::atomic<bool> stopping_{false};
  std::mutex clientsMutex_;  // the two below
  std::condition_variable clientsChanged_;
  std::map<int, std::thread> clients_;  // by descriptor
  std::vector<std::thread> finished_;
};

}  // namespace nexalis::testbed
