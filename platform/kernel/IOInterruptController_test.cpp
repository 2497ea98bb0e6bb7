// Interrupts: a nub's sources routed by "IOInterruptControllers" and
// "IOInterruptSpecifiers" to a controller registered with the platform, the
// base controller's vectors, and the interrupt event sources that carry an
// interrupt to a work loop.
#include "platform/kernel/IOInterruptController.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/kernel/IOInterruptEventSource.h"
#include "platform/kernel/Kernel.h"
#include "tests/support/Eventually.h"
#include "tests/support/KernelTesting.h"

namespace nxkernel {
namespace {

using nexalis::Testing::Eventually;
using nexalis::Testing::KernelTest;

// SetUp registers the controller under this name and lists it in the nub's properties; the two
// have to match for a call to arrive.
constexpr const char* kControllerName = "test-pic";

// A base controller with a small table, made so that the tests exercise the base operations
// unchanged and can reach the protected vector lookup.
class TestController : public IOInterruptController {
  NX_KERNEL_CLASS(TestController, IOInterruptController)
 public:
  // Four vectors make 0 to 3 valid and 4 the first number beyond the table, which later tests use
  // as the boundary.
  bool init(OSDictionary* properties = nullptr) override { return super::init(properties) && allocateVectors(4); }
  int VectorOf(IOService* nub, int source) const { return vectorNumberOf(nub, source); }
};

// The handler's calls: (target, refCon, nub, source).
struct Call {
  // The members follow the order of the handler's parameters, because Record fills them by
  // position.
  OSObject* target;
  void* refCon;
  IOService* nub;
  int source;
};
// Guards calls, since a handler runs on whichever thread raises the interrupt.
std::mutex callsMutex;
std::vector<Call> calls;

// The plain handler of most tests: it appends its arguments and returns, so a test can check both
// how often and with what it was called.
void Record(OSObject* target, void* refCon, IOService* nub, int source) {
  std::lock_guard lock(callsMutex);
  calls.push_back({target, refCon, nub, source});
}

// Returns the size read under the lock, so callers need not take callsMutex themselves.
size_t CallCount() {
  std::lock_guard lock(callsMutex);
  return calls.size();
}

// Sets the nub's two interrupt properties: one source per vector number,
// all on the named controller.
void SetSources(IOService* nub, const char* controller, std::initializer_list<uint32_t> vectors) {
  OSPtr<OSArray> names = OSPtr<OSArray>::adopt(OSArray::withCapacity(2));
  OSPtr<OSArray> specifiers = OSPtr<OSArray>::adopt(OSArray::withCapacity(2));
  // Both arrays grow in step, which keeps entry n of one paired with entry n of the other.
  for (uint32_t vector : vectors) {
    OSPtr<OSString> name = OSPtr<OSString>::adopt(OSString::withCString(controller));
    // The vector number goes into the first four bytes, lowest first, so 2 becomes 02 00 00 00.
    // The other four are zero and not read by the base controller, which shows that a longer
    // specifier is accepted.
    const uint8_t bytes[8] = {static_cast<uint8_t>(vector), static_cast<uint8_t>(vector >> 8),
                              static_cast<uint8_t>(vector >> 16), static_cast<uint8_t>(vector >> 24)};
    OSPtr<OSData> data = OSPtr<OSData>::adopt(OSData::withBytes(bytes, sizeof bytes));
    names->setObject(name.get());
    specifiers->setObject(data.get());
  }
  // Both properties are set again on each call, so a test can call this a second time to change
  // the nub's sources.
  nub->setProperty("IOInterruptControllers", names.get());
  nub->setProperty("IOInterruptSpecifiers", specifiers.get());
}

// Gives each test a registered controller with four vectors and a nub with two sources on it.
class InterruptTest : public KernelTest {
 protected:
  void SetUp() override {
    KernelTest::SetUp();
    {
      std::lock_guard lock(callsMutex);
      // The list is global and would otherwise carry the calls of an earlier test into this one.
      calls.clear();
    }
    controller_ = OSPtr<TestController>::adopt(new TestController);
    // init() also allocates the vector table, so a failed allocation stops the test here.
    ASSERT_TRUE(controller_->init());
    name_ = OSPtr<OSSymbol>::adopt(OSSymbol::withCString(kControllerName));
    ASSERT_EQ(IOService::getPlatform()->registerInterruptController(name_.get(), controller_.get()), kIOReturnSuccess);
    nub_ = OSPtr<IOService>::adopt(new IOService);
    ASSERT_TRUE(nub_->init());
    // Source 0 is vector 2 and source 1 is vector 0. The numbers differ on purpose in effect: code
    // that used the source as the vector would give a wrong answer for both.
    SetSources(nub_.get(), kControllerName, {2, 0});
  }
  void TearDown() override {
    // Drops the platform's reference first, so the reset of controller_ below releases the
    // fixture's own. The result is ignored because a test may already have removed the name.
    IOService::getPlatform()->deregisterInterruptController(name_.get());
    nub_.reset();
    controller_.reset();
    KernelTest::TearDown();
  }

  // Kept beside the platform's reference so that tests can call the controller directly, without
  // going through the nub.
  OSPtr<TestController> controller_;
  OSPtr<OSSymbol> name_;
  OSPtr<IOService> nub_;
};

TEST_F(InterruptTest, PlatformKeepsControllersByName) {
  IOPlatformExpert* platform = IOService::getPlatform();
  // Compares addresses: the lookup must return the registered object itself.
  EXPECT_EQ(platform->lookUpInterruptController(name_.get()).get(), controller_.get());
  OSPtr<OSSymbol> other = OSPtr<OSSymbol>::adopt(OSSymbol::withCString("other"));
  EXPECT_EQ(platform->lookUpInterruptController(other.get()), nullptr);
  EXPECT_EQ(platform->lookUpInterruptController(nullptr), nullptr);
  EXPECT_EQ(platform->registerInterruptController(nullptr, controller_.get()), kIOReturnBadArgument);
  EXPECT_EQ(platform->registerInterruptController(other.get(), nullptr), kIOReturnBadArgument);
  // Nothing was stored under this name, as the registration with a null controller was refused
  // before it touched the table.
  EXPECT_EQ(platform->deregisterInterruptController(other.get()), kIOReturnNotFound);
  EXPECT_EQ(platform->deregisterInterruptController(name_.get()), kIOReturnSuccess);
  EXPECT_EQ(platform->lookUpInterruptController(name_.get()), nullptr);
  // The kernel's reset forgets every controller.
  ASSERT_EQ(platform->registerInterruptController(other.get(), controller_.get()), kIOReturnSuccess);
  // The fixture's own name is already gone by now, so the controller was registered again under
  // the other name to give the reset something to forget.
  Kernel::Control::Reset();
  EXPECT_EQ(platform->lookUpInterruptController(other.get()), nullptr);
}

TEST_F(InterruptTest, SourcesMapToVectorsThroughTheSpecifiers) {
  // The expected numbers come from the list {2, 0} set up by the fixture: entry 0 holds 2 and
  // entry 1 holds 0.
  EXPECT_EQ(controller_->VectorOf(nub_.get(), 0), 2);
  EXPECT_EQ(controller_->VectorOf(nub_.get(), 1), 0);
  // The list has two entries, so 2 is the first source past its end.
  EXPECT_EQ(controller_->VectorOf(nub_.get(), 2), -1);
  EXPECT_EQ(controller_->VectorOf(nub_.get(), -1), -1);
  EXPECT_EQ(controller_->VectorOf(nullptr, 0), -1);
  // A vector beyond the table, or a specifier too short, gives none.
  SetSources(nub_.get(), kControllerName, {4});
  // The table has vectors 0 to 3, so 4 fails the check against the count although the specifier is
  // well formed.
  EXPECT_EQ(controller_->VectorOf(nub_.get(), 0), -1);
  // Read as a number these bytes would mean vector 1, which exists, so the refusal can come from
  // the length alone: 2 bytes where 4 are needed.
  const uint8_t shortBytes[2] = {1, 0};
  OSPtr<OSArray> specifiers = OSPtr<OSArray>::adopt(OSArray::withCapacity(1));
  OSPtr<OSData> data = OSPtr<OSData>::adopt(OSData::withBytes(shortBytes, sizeof shortBytes));
  specifiers->setObject(data.get());
  nub_->setProperty("IOInterruptSpecifiers", specifiers.get());
  EXPECT_EQ(controller_->VectorOf(nub_.get(), 0), -1);
  EXPECT_EQ(controller_->vectorCount(), 4u);
}

TEST_F(InterruptTest, RegisteredHandlerRunsOnlyWhileEnabled) {
  int refCon = 0;
  // The controller serves here just as a recognizable target, and the address of refCon as a
  // recognizable argument; both are compared with the recorded call below.
  ASSERT_EQ(nub_->registerInterrupt(0, controller_.get(), &Record, &refCon), kIOReturnSuccess);
  int type = -1;
  // Starting from -1 shows that the call wrote the type, since the edge type is 0.
  EXPECT_EQ(nub_->getInterruptType(0, &type), kIOReturnSuccess);
  EXPECT_EQ(type, kIOInterruptTypeEdge);
  // Registered handlers start disabled.
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnNotReady);
  EXPECT_EQ(CallCount(), 0u);
  ASSERT_EQ(nub_->enableInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnSuccess);
  // Source 0 is vector 2, so raising the vector directly must reach the same handler as
  // causeInterrupt on the nub. That makes the second call.
  EXPECT_EQ(controller_->handleInterrupt(2), kIOReturnSuccess);
  // Stops the test on a mismatch, because the lines below index into the list.
  ASSERT_EQ(CallCount(), 2u);
  // Read without callsMutex, which works because both handlers ran on this thread and have
  // returned.
  EXPECT_EQ(calls[0].target, controller_.get());
  EXPECT_EQ(calls[0].refCon, &refCon);
  EXPECT_EQ(calls[0].nub, nub_.get());
  EXPECT_EQ(calls[0].source, 0);
  // Source 1 (vector 0) has no handler.
  EXPECT_EQ(nub_->causeInterrupt(1), kIOReturnNotReady);
  // The codes differ for the same empty vector: raising it reports that nothing ran, while
  // enabling it reports that there is no registration to enable.
  EXPECT_EQ(nub_->enableInterrupt(1), kIOReturnNoInterrupt);
  ASSERT_EQ(nub_->disableInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnNotReady);
  // Still 2, so neither refused interrupt reached the handler.
  EXPECT_EQ(CallCount(), 2u);
}

TEST_F(InterruptTest, AVectorTakesOneHandlerUntilUnregistered) {
  ASSERT_EQ(nub_->registerInterrupt(0, nullptr, &Record), kIOReturnSuccess);
  // The registration already there belongs to the same nub and has the same handler, and is still
  // refused.
  EXPECT_EQ(nub_->registerInterrupt(0, nullptr, &Record), kIOReturnNoResources);
  // Another nub naming the same vector finds it taken too.
  OSPtr<IOService> other = OSPtr<IOService>::adopt(new IOService);
  ASSERT_TRUE(other->init());
  SetSources(other.get(), kControllerName, {2});
  EXPECT_EQ(other->registerInterrupt(0, nullptr, &Record), kIOReturnNoResources);
  // ... and cannot enable or unregister the first nub's handler.
  EXPECT_EQ(other->enableInterrupt(0), kIOReturnNoInterrupt);
  // Success here means there was nothing of this nub's to remove. The enable and the raise that
  // follow show that the first nub's handler is still in place.
  EXPECT_EQ(other->unregisterInterrupt(0), kIOReturnSuccess);
  ASSERT_EQ(nub_->enableInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnSuccess);

  ASSERT_EQ(nub_->unregisterInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnNotReady);
  // The vector refused to this nub above is free once its holder has unregistered.
  EXPECT_EQ(other->registerInterrupt(0, nullptr, &Record), kIOReturnSuccess);
  // The vector is taken again at this point, yet the answer is the bad argument: the null handler
  // is checked before the vector is looked at.
  EXPECT_EQ(nub_->registerInterrupt(0, nullptr, nullptr), kIOReturnBadArgument);
}

TEST_F(InterruptTest, MissingSourcesAndControllersAreRefused) {
  OSPtr<IOService> bare = OSPtr<IOService>::adopt(new IOService);
  ASSERT_TRUE(bare->init());
  // One way for a source to lead nowhere, with the result that all six interrupt calls must give
  // for it.
  struct Case {
    const char* what;
    IOService* nub;
    int source;
    IOReturn expected;
  };
  OSPtr<IOService> unknown = OSPtr<IOService>::adopt(new IOService);
  ASSERT_TRUE(unknown->init());
  // The source is well formed, but no controller is registered under this name. That is the one
  // case here that yields kIOReturnNoResources.
  SetSources(unknown.get(), "absent-pic", {0});
  for (const Case& c : {Case{"no properties", bare.get(), 0, kIOReturnNoInterrupt},
                        Case{"source past the list", nub_.get(), 2, kIOReturnNoInterrupt},
                        Case{"negative source", nub_.get(), -1, kIOReturnNoInterrupt},
                        Case{"controller not registered", unknown.get(), 0, kIOReturnNoResources}}) {
    int type = 0;
    // The six calls share one lookup of the controller, so a failure there must give the same code
    // whichever call was made. The label tells which case failed.
    EXPECT_EQ(c.nub->registerInterrupt(c.source, nullptr, &Record), c.expected) << c.what;
    EXPECT_EQ(c.nub->enableInterrupt(c.source), c.expected) << c.what;
    EXPECT_EQ(c.nub->disableInterrupt(c.source), c.expected) << c.what;
    EXPECT_EQ(c.nub->unregisterInterrupt(c.source), c.expected) << c.what;
    EXPECT_EQ(c.nub->causeInterrupt(c.source), c.expected) << c.what;
    EXPECT_EQ(c.nub->getInterruptType(c.source, &type), c.expected) << c.what;
  }
  // 4 is the first number past the table and -1 lies before it; both are refused before the table
  // is indexed.
  EXPECT_EQ(controller_->handleInterrupt(4), kIOReturnNoInterrupt);
  EXPECT_EQ(controller_->handleInterrupt(-1), kIOReturnNoInterrupt);
  int type = 0;
  EXPECT_EQ(nub_->getInterruptType(0, nullptr), kIOReturnBadArgument);
  // No handler is registered in this test, so the type can be asked for before registering.
  EXPECT_EQ(nub_->getInterruptType(0, &type), kIOReturnSuccess);
}

// A handler that unregisters itself while it runs.
IOService* selfRemovingNub = nullptr;
// Called with the vector marked as running on this very thread, so the unregistration has to
// return at once instead of waiting for the handler to end.
void RemoveSelf(OSObject*, void*, IOService* nub, int source) {
  selfRemovingNub = nub;
  nub->unregisterInterrupt(source);
}

TEST_F(InterruptTest, HandlerMayUnregisterItselfAndUnregisterWaitsForARunningHandler) {
  ASSERT_EQ(nub_->registerInterrupt(0, nullptr, &RemoveSelf), kIOReturnSuccess);
  ASSERT_EQ(nub_->enableInterrupt(0), kIOReturnSuccess);
  // The handler ran, so the raise succeeds even though the registration was gone by the time it
  // returned.
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(selfRemovingNub, nub_.get());
  // The handler's removal took effect, so the vector now has nothing to run.
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnNotReady);
  selfRemovingNub = nullptr;

  // A handler blocked on another thread holds the unregistration back.
  static std::atomic<int> stage{0};
  // The variable is static, so that the lambda below can use it without a capture and still
  // convert to a plain handler pointer. It keeps its value if the test is repeated, hence the
  // reset.
  stage = 0;
  auto blocking = [](OSObject*, void*, IOService*, int) {
    stage = 1;
    while (stage.load() != 2) std::this_thread::yield();
  };
  // This also shows that a vector whose handler removed itself can be registered again.
  ASSERT_EQ(nub_->registerInterrupt(0, nullptr, blocking), kIOReturnSuccess);
  ASSERT_EQ(nub_->enableInterrupt(0), kIOReturnSuccess);
  // The handler runs on the thread that raises the interrupt, so it needs a thread of its own to
  // block in.
  std::thread raiser([&] { nub_->causeInterrupt(0); });
  // Waits until the handler is really inside its loop; unregistering earlier could find nothing
  // running.
  ASSERT_TRUE(Eventually([] { return stage.load() == 1; }));
  std::atomic<bool> unregistered{false};
  // Sets the flag only after unregisterInterrupt has returned, so the flag tells whether the wait
  // is over.
  std::thread remover([&] {
    nub_->unregisterInterrupt(0);
    unregistered = true;
  });
  // The remover cannot finish while the handler runs; let the handler end.
  EXPECT_FALSE(unregistered.load());
  stage = 2;
  // The raiser ends once the handler has returned and the vector is marked idle, which in turn
  // lets the remover finish.
  raiser.join();
  remover.join();
  EXPECT_TRUE(unregistered.load());
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnNotReady);
}

// The owner of the event sources: counts the action's calls and interrupts.
class Owner : public OSObject {
 public:
  // The counters are atomic because the action runs on the work loop's thread while the test reads
  // them from its own.
  std::atomic<int> actions{0};
  // Sums the counts passed to the action, so it can exceed the number of actions when several
  // interrupts arrive as one.
  std::atomic<int> interrupts{0};
  std::atomic<int> filtered{0};
  // The filter's answer, changed by the test between interrupts.
  std::atomic<bool> accept{true};
  // Starts true and is set false by an action that runs off the loop; nothing sets it back, so one
  // wrong call shows at the end.
  std::atomic<bool> onLoop{true};
  // Null skips the thread check in OwnerAction.
  IOWorkLoop* loop = nullptr;
};

void OwnerAction(OSObject* owner, IOInterruptEventSource*, int count) {
  // The cast relies on the tests passing an Owner as the event source's owner.
  auto* self = static_cast<Owner*>(owner);
  if (self->loop && !self->loop->onThread()) self->onLoop = false;
  self->actions += 1;
  self->interrupts += count;
}

// Counts the call before it answers, so refused interrupts show up in the count too.
bool OwnerFilter(OSObject* owner, IOFilterInterruptEventSource*) {
  auto* self = static_cast<Owner*>(owner);
  self->filtered += 1;
  return self->accept.load();
}

TEST_F(InterruptTest, FilterRunsAtOnceAndTheActionOnTheWorkLoop) {
  OSPtr<IOWorkLoop> loop = OSPtr<IOWorkLoop>::adopt(IOWorkLoop::workLoop());
  ASSERT_TRUE(loop);
  // Declared before the source that points to it, so it is destroyed after the source.
  Owner owner;
  owner.loop = loop.get();
  OSPtr<IOFilterInterruptEventSource> source = OSPtr<IOFilterInterruptEventSource>::adopt(
      IOFilterInterruptEventSource::filterInterruptEventSource(&owner, OwnerAction, OwnerFilter, nub_.get(), 0));
  ASSERT_TRUE(source);
  EXPECT_EQ(source->getProvider(), nub_.get());
  EXPECT_EQ(source->getIntIndex(), 0);
  EXPECT_EQ(source->getFilterAction(), &OwnerFilter);
  EXPECT_EQ(source->getAction(), &OwnerAction);
  // The source holds the vector.
  EXPECT_EQ(nub_->registerInterrupt(0, nullptr, &Record), kIOReturnNoResources);
  ASSERT_EQ(loop->addEventSource(source.get()), kIOReturnSuccess);
  source->enable();

  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnSuccess);
  // Checked without waiting, because the filter runs inside causeInterrupt on this thread.
  EXPECT_EQ(owner.filtered.load(), 1);
  // The action runs on the loop's thread some time later, so its effect is polled for.
  ASSERT_TRUE(Eventually([&] { return owner.interrupts.load() == 1; }));
  // A refused interrupt runs the filter only.
  owner.accept = false;
  // Success tells that the vector's handler ran, not that the filter accepted the interrupt.
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(owner.filtered.load(), 2);
  EXPECT_EQ(source->pendingInterrupts(), 0u);
  // A disabled source disables the interrupt itself.
  owner.accept = true;
  source->disable();
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnNotReady);
  // Still 2: with the vector disabled, not even the filter is called.
  EXPECT_EQ(owner.filtered.load(), 2);
  source->enable();
  // Signals counted while the loop is held back reach the action once,
  // with their count.
  loop->closeGate();
  source->signalInterrupt();
  source->signalInterrupt();
  // Passes the filter and adds a third interrupt to the two signalled directly, while the closed
  // gate holds the action back.
  EXPECT_EQ(nub_->causeInterrupt(0), kIOReturnSuccess);
  EXPECT_EQ(source->pendingInterrupts(), 3u);
  loop->openGate();
  // One interrupt from the start of the test plus the three held back makes 4; the refused one and
  // the one raised while disabled add nothing.
  ASSERT_TRUE(Eventually([&] { return owner.interrupts.load() == 4; }));
  EXPECT_TRUE(owner.onLoop.load());

  // The source is taken off the loop before the last reference held here is dropped.
  loop->removeEventSource(source.get());
  source.reset();
  // Freeing the source gave the vector back.
  EXPECT_EQ(nub_->registerInterrupt(0, nullptr, &Record), kIOReturnSuccess);
}

TEST_F(InterruptTest, EventSourcesRefuseWhatCannotWork) {
  Owner owner;
  // A filter is required.
  EXPECT_EQ(IOFilterInterruptEventSource::filterInterruptEventSource(&owner, OwnerAction, nullptr, nub_.get()),
            nullptr);
  // A source the provider refuses fails.
  OSPtr<IOService> bare = OSPtr<IOService>::adopt(new IOService);
  ASSERT_TRUE(bare->init());
  // This provider has no interrupt properties, so registering source 0 on it fails and no event
  // source is made.
  EXPECT_EQ(IOInterruptEventSource::interruptEventSource(&owner, OwnerAction, bare.get(), 0), nullptr);
  // The provider is good here and the negative source number is what gets refused.
  EXPECT_EQ(IOInterruptEventSource::interruptEventSource(&owner, OwnerAction, nub_.get(), -1), nullptr);
  // The vector is still free after the refusals.
  EXPECT_EQ(nub_->registerInterrupt(0, nullptr, &Record), kIOReturnSuccess);
  // Without a provider nothing is registered; interruptOccurred counts.
  OSPtr<IOInterruptEventSource> loose =
      OSPtr<IOInterruptEventSource>::adopt(IOInterruptEventSource::interruptEventSource(&owner, OwnerAction));
  ASSERT_TRUE(loose);
  EXPECT_EQ(loose->getProvider(), nullptr);
  // Called directly in place of a controller, since no vector leads to this source.
  loose->interruptOccurred(nullptr, nullptr, 0);
  // The source was not added to a work loop, so nothing takes the count down and it can be read
  // without a race.
  EXPECT_EQ(loose->pendingInterrupts(), 1u);
}

}  // namespace
}  // namespace nxkernel
