// nuvolink::NuvolinkRoot: the one root object of the virtual USB extension,
// published under IOResources and named "nuvolink-vusb" in the device tree.
// It creates the virtual PCI bridge nub, owns the table of virtual host
// controllers (numbers 0 to 127), counts the daemon's controller clients,
// answers whether a local USB location is claimed, resets local USB devices
// on request, and funnels every log line of the extension into the proxy's
// logger fan-out.
#pragma once

#include <array>
#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <condition_variable>
#include <map>
#include <mutex>
#include <vector>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IONotifier;
using nxkernel::IOOptionBits;
using nxkernel::IOReturn;
using nxkernel::IOService;
using nxkernel::OSDictionary;
using nxkernel::OSNumber;
using nxkernel::OSObject;
using nxkernel::OSPtr;
using nxkernel::OSSet;

class NuvolinkProxy;
class NuvolinkUserClient;
class NuvolinkVHC;

class NuvolinkRoot : public IOService {
  NX_KERNEL_CLASS(NuvolinkRoot, IOService)

 public:
  static constexpr unsigned kMaxVHCs = 128;  // controllers, numbered 0 to 127
  static constexpr uint8_t kRootPorts = 15;  // ports of each controller

  // The root (retained) or null.
  static OSPtr<NuvolinkRoot> GetShared();

  bool init(OSDictionary* properties = nullptr) override;
  bool start(IOService* provider) override;
  bool terminate(IOOptionBits options = 0) override;
  void stop(IOService* provider) override;
  IOReturn setProperties(OSObject* properties) override;

  using IOService::attachToChild;
  using IOService::detachFromChild;
  using IOService::newUserClient;
  // A new controller client (called by the proxy): decides whether it may
  // exist. Only one controller client at a time.
  virtual IOReturn newUserClient(NuvolinkUserClient* client);
  virtual bool attachToChild(NuvolinkUserClient* client);
  virtual void detachFromChild(NuvolinkUserClient* client);
  // Creates and launches a controller for the client from the three
  // routines' file addresses (see the .cpp for the checks). Success, or the
  // error of the refusal or failure; a controller that fails leaves nothing
  // behind.
  virtual IOReturn LaunchVHC(NuvolinkUserClient* client, uint64_t threadStart, uint64_t physAccess, uint64_t printf);
  // The controller whose PCI address (bus, device, function in bits 8-23)
  // equals that of `space` (retained), or null.
  virtual OSPtr<NuvolinkVHC> VHCBySpace(uint32_t space);
  virtual bool IsLocationClaimed(uint32_t location, int* pid);
  virtual void ResetDevices(OSSet* locations);
  // Starts the reset of the USB device at the location on a thread of its
  // own; kIOReturnNoResources when no thread can be had for it.
  virtual IOReturn ResetDevice(OSNumber* location);
  virtual void LogWrite(int level, const char* function, const char* className, const char* format, ...)
      __attribute__((format(printf, 5, 6)));

  // True when a proxy is held, active, and its level is at least `level`.
  bool LogEnabled(int level);
  // The log writer of the extension's other classes: through `root` (the
  // shared root when null), written only when the level is enabled.
  static void VLogAs(NuvolinkRoot* root, int level, const char* function, const char* className, const char* format,
                     va_list arguments) __attribute__((format(printf, 5, 0)));
  // The controller with that number (retained), or null.
  OSPtr<NuvolinkVHC> VHCByNumber(unsigned number);
  // A controller in the table that serves the client (launched, or waiting
  // for the interrupt controller), retained; null when there is none.
  OSPtr<NuvolinkVHC> VHCOfClient(NuvolinkUserClient* client);
  int32_t ClientCount() const { return clients_.load(); }
  // The routines fixed by the last accepted LaunchVHC (0 until then).
  uint64_t ThreadStartRoutine() const { return threadStart_.load(); }
  uint64_t PhysAccessRoutine() const { return physAccess_.load(); }
  // The held proxy, bridge driver and interrupt controller (retained), or
  // null.
  OSPtr<NuvolinkProxy> GetProxy();
  OSPtr<IOService> GetBridge();
  OSPtr<IOService> GetInterruptController();

  // A log line of another class of the extension, through the shared root
  // when its level allows.
  static void LogShared(int level, const char* function, const char* className, const char* format, ...)
      __attribute__((format(printf, 4, 5)));

 protected:
  void free() override;

 private:
  struct ResetHandOver;
  struct ResetTurns {
    uint64_t next = 0;     // the ticket the next request of the location gets
    uint64_t serving = 0;  // the ticket whose reset may run
  };
  static void ResetEntry(void* root, void* handOver);
  uint64_t TakeResetTicket(uint32_t location);
  void AwaitResetTurn(uint32_t location, uint64_t ticket);
  void EndResetTurn(uint32_t location);
  void DoResetDevice(uint32_t location);
  void VLogWrite(int level, const char* function, const char* className, const char* format, va_list arguments)
      __attribute__((format(printf, 5, 0)));
  void Log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 4, 5)));
  bool CreateBridgeNub();
  // Sends the detach request to the client of every controller, each
  // followed by the pause.
  void RequestDetachOfAllControllers();

  static bool OnProxyPublished(void* target, void* refCon, IOService* service, IONotifier* notifier);
  static bool OnProxyTerminated(void* target, void* refCon, IOService* service, IONotifier* notifier);
  static bool OnVICPublished(void* target, void* refCon, IOService* service, IONotifier* notifier);
  static bool OnVICTerminated(void* target, void* refCon, IOService* service, IONotifier* notifier);

  std::mutex lock_;  // guards the held services and the controller table
  OSPtr<NuvolinkProxy> proxy_;
  OSPtr<IOService> bridge_;
  OSPtr<IOService> vic_;
  std::array<OSPtr<NuvolinkVHC>, kMaxVHCs> vhcs_;
  // The client each controller was launched for (not retained), set when
  // the controller enters the table, before its launch records the client.
  std::array<NuvolinkUserClient*, kMaxVHCs> owners_{};
  std::array<bool, kMaxVHCs> reserved_{};  // numbers taken by a launch under way
  std::vector<NuvolinkUserClient*> attached_;  // controller clients counted, not retained
  NuvolinkUserClient* controllerClient_ = nullptr;  // the one controller client, not retained

  IONotifier* proxyPublished_ = nullptr;
  IONotifier* proxyTerminated_ = nullptr;
  IONotifier* vicPublished_ = nullptr;
  IONotifier* vicTerminated_ = nullptr;

  std::mutex resetLock_;  // guards resetTurns_
  std::condition_variable resetTurnChanged_;
  std::map<uint32_t, ResetTurns> resetTurns_;

  std::atomic<int32_t> clients_{0};
  std::atomic<uint64_t> threadStart_{0};
  std::atomic<uint64_t> physAccess_{0};
};

}  // namespace nuvolink
