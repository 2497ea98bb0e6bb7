// nuvolink::NuvolinkVHC: a virtual USB 2.0 host controller, created by the
// root for a daemon's controller client and numbered 0 to 127.
//
// This is the controller's outer shape: its number, its controller client,
// the root ports with the devices the daemon attached (device id, speed
// code, location id), and the completions the daemon hands back. The
// register model, the schedules and the threads come with the EHCI work;
// until then no transfer is ever started here.
#pragma once

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <vector>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IORegistryEntry;
using nxkernel::IOReturn;
using nxkernel::IOService;
using nxkernel::OSDictionary;
using nxkernel::OSPtr;

class NuvolinkUserClient;

class NuvolinkVHC : public IORegistryEntry {
  NX_KERNEL_CLASS(NuvolinkVHC, IORegistryEntry)

 public:
  static constexpr uint8_t kMaxPorts = 15;
  static constexpr uint32_t kNoLocation = 0xFFFFFFFF;

  // A new controller (creating reference), or null.
  static NuvolinkVHC* Create(uint32_t number, uint8_t ports);

  using IORegistryEntry::init;
  virtual bool init(uint32_t number, uint8_t ports);

  // Connects the controller to its daemon (the client is retained) and
  // hands the controller to the client. The PCI nub, the interrupt
  // controller and the threads join here with the EHCI work; until then a
  // launch needs neither and completes at once.
  virtual bool Launch(NuvolinkUserClient* client, IOService* bridge);
  bool IsLaunched();
  // Lets go of the controller client (and the client of this controller):
  // the root calls it when the controller leaves its table.
  void Disconnect();
  // The interrupt controller found by the root; a second call succeeds.
  bool AttachVIC();
  void DetachVIC();

  virtual IOReturn OnTransferComplete(uint64_t context, uint32_t status, const void* data, uint32_t dataLength,
                                      const nuvhci_iso_frame_response* frames, uint32_t frameCount);
  virtual IOReturn AttachDevice(const nuvhci_attach_request* request, nuvhci_attach_response* response,
                                uint32_t inSize, uint32_t* outSize);
  virtual IOReturn DetachDevice(const nuvhci_detach_request* request, uint32_t inSize);
  virtual IOReturn AttachDeviceGated(uint64_t deviceId, uint32_t speed, uint32_t* location);
  virtual IOReturn DetachDeviceGated(uint64_t deviceId);

  // The location id of a port: the base's first zero nibble from bits 20-23
  // down takes port + 1 (bit 23 counts as zero for a speed code of 3).
  uint32_t LocationIDByPort(unsigned port);
  static uint32_t LocationFromBase(uint32_t base, unsigned port, uint32_t speed);
  // The base of the location ids (the guest driver's "locationID" once the
  // EHCI work finds it; a value from the number until then).
  void SetLocationBase(uint32_t base);

  uint32_t GetNumber() const { return number_; }
  uint16_t GetDeviceNumber() const { return static_cast<uint16_t>(number_ << 11); }
  // The controller client (retained) or null.
  OSPtr<NuvolinkUserClient> GetUserClient();

  struct Port {
    uint64_t attachTime = 0;  // nonzero: occupied
    uint64_t deviceId = 0;
    uint32_t speed = 0;
    uint32_t address = 0;
    uint32_t location = 0;
  };
  std::vector<Port> Ports();

  struct Completion {
    uint64_t context;
    uint32_t status;
    std::vector<uint8_t> data;
    bool hadData;
    std::vector<nuvhci_iso_frame_response> frames;
  };
  // The completions handed back so far (oldest first).
  std::vector<Completion> Completions();

 protected:
  void free() override;

 private:
  void Log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 4, 5)));

  uint32_t number_ = 0;
  uint8_t portCount_ = 0;
  std::mutex lock_;
  OSPtr<NuvolinkUserClient> client_;
  bool launched_ = false;
  bool vicAttached_ = false;
  uint32_t locationBase_ = 0;
  Port ports_[kMaxPorts];
  std::vector<Completion> completions_;
};

}  // namespace nuvolink
