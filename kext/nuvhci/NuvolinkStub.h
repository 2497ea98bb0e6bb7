// nuvolink::NuvolinkStub: holds a local USB device (or interface) while the
// daemon shares it. Matching offers it every USB device and interface; it
// takes only those whose location a daemon has claimed, opens them with the
// seize option and keeps them until the claim ends (the device is reset and
// its nubs terminated) or the device goes. The daemon recognises a held
// device by the stub's name among the device's children.
#pragma once

#include <cstdint>
#include <mutex>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IOOptionBits;
using nxkernel::IOReturn;
using nxkernel::IOService;
using nxkernel::OSDictionary;
using nxkernel::OSPtr;

class NuvolinkRoot;

class NuvolinkStub : public IOService {
  NX_KERNEL_CLASS(NuvolinkStub, IOService)

 public:
  static constexpr const char* kStubName = kStubRegistryName;
  static constexpr int32_t kStubScore = 99999;
  static constexpr uint16_t kReplacementVendor = 0x0E0F;
  static constexpr uint16_t kReplacementProduct = 1;

  bool init(OSDictionary* properties = nullptr) override;
  IOService* probe(IOService* provider, int32_t* score) override;
  bool start(IOService* provider) override;
  IOReturn message(uint32_t type, IOService* provider, void* argument = nullptr) override;
  bool terminate(IOOptionBits options = 0) override;
  void stop(IOService* provider) override;
  void free() override;

  // What the stub holds, for tests.
  uint32_t Location() const { return location_; }
  int ClaimingPid() const { return pid_; }
  bool HoldsHostDevice();
  bool HoldsHostInterface();
  bool HoldsDevice();
  bool HoldsInterface();

 private:
  enum Slot { kHostDevice, kHostInterface, kDevice, kInterface, kSlots };
  void Log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 4, 5)));
  // Opens the provider with the seize option and holds it in the slot.
  bool Hold(IOService* provider, Slot slot);
  // Marks a held device as the stub's: zero configurations allowed, vendor
  // and product replaced (the former ones kept under "...Real").
  void MarkDevice(IOService* provider);
  // Closes and releases every held provider, host device first.
  void LetGo(const char* function);
  bool Holds(Slot slot);

  OSPtr<NuvolinkRoot> root_;
  uint32_t location_ = 0;
  int pid_ = 0;
  std::mutex lock_;  // guards slots_
  OSPtr<IOService> slots_[kSlots];
};

}  // namespace nuvolink
