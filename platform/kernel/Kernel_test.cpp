// The kernel's control side: a reset leaves a clean kernel, and quiescing
// joins every thread, also that of a work loop freed on its own thread.
#include "platform/kernel/Kernel.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/Eventually.h"
#include "tests/support/KernelTesting.h"

namespace nxkernel {
namespace {

using nexalis::Testing::Dictionary;
using nexalis::Testing::KernelTest;
using nexalis::Testing::Text;

class Resident : public IOService {
  NX_KERNEL_CLASS(Resident, IOService)
 public:
  bool terminate(IOOptionBits) override { return false; }  // never lets go by itself
};

bool CountCall(void* target, void*, IOService*, IONotifier*) {
  ++*static_cast<std::atomic<int>*>(target);
  return true;
}

class KernelControlTest : public KernelTest {};

TEST_F(KernelControlTest, ResetLeavesACleanKernel) {
  Kexts::RegisterModule({"test.reset.resident",
                         {Dictionary({{kIOClassKey, Text("Resident")},
                                      {kIOProviderClassKey, Text("IOResources")},
                                      {kIOResourceMatchKey, Text("IOKit")}})},
                         [] { OSMetaClass::registerClass<Resident>(); }});
  ASSERT_EQ(Kexts::Load("test.reset.resident"), kIOReturnSuccess);
  UsbNubDescription description;
  description.location = 0x14100000;
  description.name = "Device";
  ASSERT_TRUE(UsbNubs::Plug(description));
  std::atomic<int> calls{0};
  OSPtr<OSDictionary> matching = OSPtr<OSDictionary>::adopt(IOService::serviceMatching("IOService"));
  IONotifier* notifier =
      IOService::addMatchingNotification(gIOTerminatedNotification, matching.get(), CountCall, &calls);
  IOService::publishResource("Extra");
  KernelClock::Control::UseVirtualTime(true);
  IOSleep(5);
  KernelImage::Control::SetSlide(0);

  Kernel::Control::Reset();
  EXPECT_EQ(calls.load(), 0);  // notifiers were stopped first
  EXPECT_FALSE(Kexts::IsLoaded("test.reset.resident"));
  EXPECT_TRUE(Kexts::HasModule("test.reset.resident"));  // the registration stays
  EXPECT_TRUE(IOService::getResourceService()->getClients().empty());
  EXPECT_TRUE(UsbNubs::Locations().empty());
  EXPECT_FALSE(IORegistryEntry::fromPath("IOService:/USB"));
  EXPECT_EQ(IOService::getResourceService()->getProperty("Extra"), nullptr);
  EXPECT_NE(IOService::getResourceService()->getProperty("IOKit"), nullptr);
  EXPECT_FALSE(KernelClock::Control::IsVirtual());
  EXPECT_TRUE(KernelClock::Control::SleepLog().empty());
  EXPECT_EQ(KernelImage::Slide(), KernelImage::kDefaultSlide);
  notifier->remove();  // its owner may still remove it

  // The kernel works as before.
  ASSERT_EQ(Kexts::Load("test.reset.resident"), kIOReturnSuccess);
  EXPECT_TRUE(IORegistryEntry::fromPath("IOService:/IOResources/Resident"));
}

struct LoopOwner {
  IOWorkLoop* loop = nullptr;
  std::atomic<bool> released{false};
};

void ReleaseLoop(OSObject* owner, IOTimerEventSource*) {
  auto* loopOwner = reinterpret_cast<LoopOwner*>(owner);
  loopOwner->loop->release();  // the last reference, on the loop's own thread
  loopOwner->released = true;
}

TEST_F(KernelControlTest, WorkLoopFreedOnItsOwnThreadIsJoined) {
  LoopOwner owner;
  owner.loop = IOWorkLoop::workLoop();
  ASSERT_NE(owner.loop, nullptr);
  OSPtr<IOTimerEventSource> timer = OSPtr<IOTimerEventSource>::adopt(
      IOTimerEventSource::timerEventSource(reinterpret_cast<OSObject*>(&owner), ReleaseLoop));
  owner.loop->addEventSource(timer.get());
  EXPECT_EQ(Kernel::Control::LiveThreads(), 1u);
  timer->setTimeoutUS(1);
  ASSERT_TRUE(nexalis::Testing::Eventually([&] { return owner.released.load(); }));
  EXPECT_TRUE(Kernel::Control::Quiesce());
  EXPECT_EQ(Kernel::Control::LiveThreads(), 0u);
  EXPECT_EQ(timer->getWorkLoop(), nullptr);
}

}  // namespace
}  // namespace nxkernel
