// Test support for the virtual EHCI controller: an interrupt controller
// service for the root to find, a controller that records the completions
// handed to it, and a fixture with a launched controller on virtual time,
// whose ticks run only when the test moves the clock.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include "kext/nuvhci/NuvolinkVHC.h"
#include "tests/support/Eventually.h"
#include "tests/support/KextTesting.h"

namespace nuvolink::testing {

// A service of the interrupt controller's class name, as the root looks
// for it; named in the device tree as the controller is.
class InterruptControllerDouble : public IOService {
 public:
  using super = IOService;
  static constexpr const char* kTitle = "nuvolink-vic";
  const char* getClassName() const override { return "NuvolinkInterruptController"; }
  bool start(IOService* provider) override {
    if (!super::start(provider)) return false;
    setName(kTitle, gIODTPlane);
    return true;
  }

 protected:
  bool conformsToClassName(std::string_view name) const override {
    return name == "NuvolinkInterruptController" || super::conformsToClassName(name);
  }
};

// Publishes an interrupt controller below IOResources (null on failure).
inline OSPtr<IOService> PublishInterruptController() {
  OSPtr<IOService> vic = OSPtr<IOService>::adopt(new InterruptControllerDouble);
  IOService* resources = IOService::getResourceService();
  if (!vic->init() || !vic->attach(resources) || !vic->start(resources)) return nullptr;
  vic->registerService();
  return vic;
}

// A controller that keeps what the daemon's responses hand it.
class RecordingVHC : public NuvolinkVHC {
 public:
  struct Completion {
    uint64_t context;
    uint32_t status;
    std::vector<uint8_t> data;
    bool hadData;
    std::vector<nuvhci_iso_frame_response> frames;
  };

  // A controller serving `client` (as the launching one does) without nub
  // or threads; the caller hands it to the client with SetHostController.
  static OSPtr<RecordingVHC> Make(uint32_t number, NuvolinkUserClient* client) {
    OSPtr<RecordingVHC> vhc = OSPtr<RecordingVHC>::adopt(new RecordingVHC);
    if (!vhc->init(number, kMaxPorts)) return nullptr;
    vhc->DetachVIC();
    if (!vhc->Launch(client, IOService::getResourceService())) return nullptr;
    return vhc;
  }

  IOReturn OnTransferComplete(uint64_t context, uint32_t status, const void* data, uint32_t dataLength,
                              const nuvhci_iso_frame_response* frames, uint32_t frameCount) override {
    Completion completion{context, status, {}, data != nullptr, {}};
    if (data != nullptr) {
      const auto* bytes = static_cast<const uint8_t*>(data);
      completion.data.assign(bytes, bytes + dataLength);
    }
    if (frames != nullptr) completion.frames.assign(frames, frames + std::min(frameCount, kMaxIsocFrames));
    std::lock_guard<std::mutex> lock(mutex_);
    completions_.push_back(std::move(completion));
    return kIOReturnSuccess;
  }

  std::vector<Completion> Completions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return completions_;
  }

 private:
  std::mutex mutex_;
  std::vector<Completion> completions_;
};

// A launched controller on virtual time: an interrupt controller is
// published, a controller client opened and the controller launched for
// it, its tick never idling. The guest's side is the register page,
// written and read directly.
class VHCTest : public KextTest {
 protected:
  void SetUp() override {
    KextTest::SetUp();
    KernelClock::Control::UseVirtualTime(true);
    vic_ = PublishInterruptController();
    ASSERT_TRUE(vic_);
    client_ = Open(NUVHCI_CLIENT_CONTROLLER);
    ASSERT_NE(client_, nullptr);
    ASSERT_EQ(Launch(client_), kIOReturnSuccess);
    vhc_ = client_->GetHostController();
    ASSERT_TRUE(vhc_);
    ASSERT_TRUE(vhc_->HasRegisters());
    // The register model is tested a micro-frame at a time: the tick does
    // not idle here (idle ticks have tests of their own).
    vhc_->SetIdlePollPeriod(0);
    ASSERT_TRUE(nexalis::Testing::Eventually([&] { return !vhc_->IsTickIdle(); }));
    Drain(client_, NUVHCI_QUEUE_REQUESTS);
  }

  void TearDown() override {
    vhc_.reset();
    if (vic_ && !vic_->isInactive()) vic_->terminate();
    vic_.reset();
    KextTest::TearDown();
  }

  // Moves the clock by `count` micro-frames and waits for the ticks due.
  void AdvanceMicroFrames(uint64_t count) {
    KernelClock::Control::Advance(count * vhc_->TickPeriod());
    WaitForTicks();
  }
  // Waits until the tick thread has made every tick due at the present
  // virtual time.
  void WaitForTicks() {
    const uint64_t due = (mach_absolute_time() - vhc_->TickStartTime()) / vhc_->TickPeriod() + 1;
    ASSERT_TRUE(nexalis::Testing::Eventually([&] { return vhc_->TickCount() >= due; })) << due;
  }

  uint32_t Op(uint32_t offset) const { return vhc_->ReadOpRegister(offset); }
  void WriteOp(uint32_t offset, uint32_t value) {
    __atomic_store_n(reinterpret_cast<uint32_t*>(vhc_->RegisterPage() + 0x20 + offset), value, __ATOMIC_SEQ_CST);
  }
  // The guest's reset of a root port: Port Reset set for one tick, then
  // cleared for one.
  void ResetPort(unsigned port) {
    const uint32_t offset = 0x44 + 4 * port;
    WriteOp(offset, Op(offset) | (1u << 8));
    AdvanceMicroFrames(1);
    WriteOp(offset, Op(offset) & ~(1u << 8));
    AdvanceMicroFrames(1);
  }
  uint32_t Cap(uint32_t offset) const {
    uint32_t value;
    std::memcpy(&value, vhc_->RegisterPage() + offset, sizeof(value));
    return value;
  }

  OSPtr<IOService> vic_;
  NuvolinkUserClient* client_ = nullptr;
  OSPtr<NuvolinkVHC> vhc_;
};

}  // namespace nuvolink::testing
