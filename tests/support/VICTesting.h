// Test support for the virtual PCI side of the extensions: the kernel with
// the interrupt controller extension loaded before the other two, on
// virtual time, and a guest driver double that matches a controller's PCI
// nub by class, opens it and registers its interrupt through it.
#pragma once

#include <gtest/gtest.h>

#include <atomic>

#include "kext/nuvic/NuvicModule.h"
#include "kext/nuvic/NuvolinkInterruptController.h"
#include "platform/kernel/IOInterruptEventSource.h"
#include "platform/kernel/IOPCIDevice.h"
#include "tests/support/KextTesting.h"

namespace nuvolink::testing {

// Matches an EHCI function's nub ("IOPCIClassMatch"), opens it (the open
// tells the nub's interested parties) and registers a filter interrupt
// source on its source 0. Counts the calls of its filter and action.
class GuestDouble : public IOService {
  NX_KERNEL_CLASS(GuestDouble, IOService)

 public:
  // The name by which a controller recognises its guest driver.
  static constexpr const char* kGuestName = "AppleUSBEHCIPCI";
  static constexpr const char* kModule = "test.vpci.guest";

  static void Register() {
    KextModule module;
    module.identifier = kModule;
    OSPtr<OSDictionary> personality = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(4));
    auto set = [&](const char* key, const char* text) {
      OSPtr<OSString> value = OSPtr<OSString>::adopt(OSString::withCString(text));
      personality->setObject(key, value.get());
    };
    set(kIOClassKey, kClassName);
    set(kIOProviderClassKey, "IOPCIDevice");
    set("IOPCIClassMatch", "0x0c032000&0xffffff00");
    module.personalities.push_back(personality);
    module.registerClasses = [] { OSMetaClass::registerClass<GuestDouble>(); };
    Kexts::RegisterModule(std::move(module));
  }

  bool start(IOService* provider) override {
    if (!super::start(provider)) return false;
    nub_ = OSDynamicCast<IOPCIDevice>(provider);
    if (nub_ == nullptr) return false;
    setName(kGuestName);
    if (!nub_->open(this)) return false;
    source_ = IOFilterInterruptEventSource::filterInterruptEventSource(this, &Action, &Filter, nub_, 0);
    registered_ = source_ != nullptr;
    if (source_ != nullptr) source_->enable();
    return true;
  }
  void stop(IOService* provider) override {
    Release();
    super::stop(provider);
  }

  IOFilterInterruptEventSource* Source() const { return source_; }
  bool Registered() const { return registered_; }
  int Filters() const { return filters_.load(); }
  int Actions() const { return actions_.load(); }
  IOFilterInterruptEventSource* LastSender() const { return lastSender_.load(); }

 protected:
  void free() override {
    Release();
    super::free();
  }

 private:
  void Release() {
    if (source_ != nullptr) {
      source_->disable();
      OSSafeReleaseNULL(source_);
    }
    if (nub_ != nullptr) {
      nub_->close(this);
      nub_ = nullptr;
    }
  }
  static bool Filter(OSObject* owner, IOFilterInterruptEventSource* sender) {
    auto* self = static_cast<GuestDouble*>(owner);
    self->filters_.fetch_add(1);
    self->lastSender_.store(sender);
    return false;
  }
  static void Action(OSObject* owner, IOInterruptEventSource*, int) {
    static_cast<GuestDouble*>(owner)->actions_.fetch_add(1);
  }

  IOPCIDevice* nub_ = nullptr;  // the provider, held open
  IOFilterInterruptEventSource* source_ = nullptr;
  bool registered_ = false;
  std::atomic<int> filters_{0};
  std::atomic<int> actions_{0};
  std::atomic<IOFilterInterruptEventSource*> lastSender_{nullptr};
};

// The interrupt controller extension, the root and the proxy, loaded in
// that order on virtual time (controllers' threads tick only when a test
// moves the clock), with a logger client open.
class VICTest : public KextTest {
 protected:
  VICTest() { loadOnSetUp_ = false; }

  void SetUp() override {
    KextTest::SetUp();
    KernelClock::Control::UseVirtualTime(true);
    RegisterNuvicModule();
    ASSERT_EQ(Kexts::Load(kNuvicIdentifier), kIOReturnSuccess);
    if (loadRoot_) {
      LoadBoth();
      logger_ = Open(NUVHCI_CLIENT_LOGGER);
      ASSERT_NE(logger_, nullptr);
    }
  }

  // The loaded interrupt controller (retained), or null.
  static OSPtr<NuvolinkInterruptController> VIC() {
    OSPtr<OSDictionary> matching =
        OSPtr<OSDictionary>::adopt(IOService::serviceMatching(NuvolinkInterruptController::kClassName));
    OSPtr<IOService> found = OSPtr<IOService>::adopt(IOService::waitForMatchingService(matching.get(), 0));
    return OSPtr<NuvolinkInterruptController>::retain(OSDynamicCast<NuvolinkInterruptController>(found));
  }

  // Launches `count` controllers for one controller client; answers them
  // by number.
  std::vector<OSPtr<NuvolinkVHC>> LaunchControllers(unsigned count) {
    std::vector<OSPtr<NuvolinkVHC>> launched;
    if (client_ == nullptr) client_ = Open(NUVHCI_CLIENT_CONTROLLER);
    EXPECT_NE(client_, nullptr);
    if (client_ == nullptr) return launched;
    // The method launches one controller per client; the root's own call
    // makes the others.
    const nuvhci_launch_request file = FileAddresses();
    for (unsigned i = 0; i < count; ++i) {
      if (i == 0) {
        EXPECT_EQ(Launch(client_), kIOReturnSuccess);
      } else {
        Root()->LaunchVHC(client_, file.threadStart, file.physAccess, file.printf);
      }
      launched.push_back(Root()->VHCByNumber(i));
      EXPECT_TRUE(launched.back()) << i;
    }
    return launched;
  }

  bool loadRoot_ = true;
  NuvolinkUserClient* logger_ = nullptr;
  NuvolinkUserClient* client_ = nullptr;
};

}  // namespace nuvolink::testing
