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

void CountRun(void* parameter, wait_result_t) {
  ++*static_cast<std::atomic<int>*>(parameter);
  thread_terminate(current_thread());
}

void CountCallRun(thread_call_param_t counter, thread_call_param_t) { ++*static_cast<std::atomic<int>*>(counter); }

// Threads that end are joined as they end, without a Quiesce (which never
// comes in the daemon): kernel threads and thread calls by the hundred
// leave at most the last one to end unjoined.
TEST_F(KernelControlTest, ThreadsThatEndAreJoinedWithoutAQuiesce) {
  constexpr int kRounds = 100;
  std::atomic<int> runs{0};
  for (int i = 0; i < kRounds; ++i) {
    ASSERT_EQ(kernel_thread_start(CountRun, &runs, nullptr), KERN_SUCCESS);
    thread_call_t call = thread_call_allocate(CountCallRun, &runs);
    ASSERT_NE(call, nullptr);
    thread_call_enter(call);
    ASSERT_TRUE(nexalis::Testing::Eventually([&] { return runs.load() == 2 * (i + 1) && !thread_call_isactive(call); }));
    EXPECT_TRUE(thread_call_free(call));
  }
  EXPECT_TRUE(nexalis::Testing::Eventually([] { return Kernel::Control::LiveThreads() <= 1; }))
      << Kernel::Control::LiveThreads() << " threads not joined";
}

void NeverRuns(void*, wait_result_t) { ADD_FAILURE() << "a thread that could not start ran"; }
void NeverCalled(thread_call_param_t, thread_call_param_t) { ADD_FAILURE() << "a call without a thread ran"; }

// With no thread to be had, every way the kernel starts one answers an
// error instead of throwing, and the next start works again.
TEST_F(KernelControlTest, ThreadStartsThatFindNoThreadAnswerAnError) {
  Kernel::Control::FailThreadStarts(3);
  int marker = 0;
  thread_t th = reinterpret_cast<thread_t>(&marker);
  EXPECT_EQ(kernel_thread_start_priority(NeverRuns, nullptr, 95, &th), KERN_RESOURCE_SHORTAGE);
  EXPECT_EQ(th, nullptr);
  thread_call_t call = thread_call_allocate(NeverCalled, nullptr);
  ASSERT_NE(call, nullptr);
  EXPECT_FALSE(thread_call_enter1(call, &marker));
  EXPECT_FALSE(thread_call_isactive(call));
  EXPECT_TRUE(thread_call_free(call));
  EXPECT_EQ(IOWorkLoop::workLoop(), nullptr);
  EXPECT_EQ(Kernel::Control::LiveThreads(), 0u);

  std::atomic<int> runs{0};
  ASSERT_EQ(kernel_thread_start(CountRun, &runs, nullptr), KERN_SUCCESS);
  IOWorkLoop* loop = IOWorkLoop::workLoop();
  ASSERT_NE(loop, nullptr);
  loop->release();
  EXPECT_TRUE(Kernel::Control::Quiesce());
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace nxkernel
