// Unmounting through disk arbitration: a disk made from a media entry, the
// request recorded with its options and answered on the session's queue as
// the test decided (unmounted, refused, never).
#include "platform/diskarb/DiskArbitration.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "platform/kernel/Kernel.h"
#include "tests/support/KernelTesting.h"

namespace nxplatform::diskarb {
namespace {

using nxkernel::IOMedia;
using nxkernel::OSPtr;

// A null bsdName leaves the property out, which is how a test gets a media entry without a BSD
// name. The init check is an EXPECT because gtest's ASSERT macros need a function that returns
// void.
OSPtr<IOMedia> Media(const char* bsdName) {
  auto media = OSPtr<IOMedia>::adopt(new IOMedia());
  EXPECT_TRUE(media->init());
  if (bsdName != nullptr) media->setProperty("BSD Name", bsdName);
  return media;
}

// What OnUnmount saw, passed to it as the context pointer. The status starts at -1, which differs
// from kDAReturnSuccess (0), so a request nobody answered cannot pass for a success. The queue
// must be set before the unmount is asked for, since the callback calls through it.
struct Answered {
  std::mutex mutex;
  int calls = 0;
  int32_t status = -1;
  std::string disk;
  bool onQueue = false;
  usbdev::DispatchQueue::Ptr queue;
};

// A success arrives with a null dissenter, so this also exercises DADissenterGetStatus on null,
// which the tests expect to give kDAReturnSuccess.
void OnUnmount(DADiskRef disk, DADissenterRef dissenter, void* context) {
  auto* answered = static_cast<Answered*>(context);
  std::lock_guard<std::mutex> lock(answered->mutex);
  ++answered->calls;
  answered->status = DADissenterGetStatus(dissenter);
  answered->disk = DADiskGetBSDName(disk);
  answered->onQueue = answered->queue->IsCurrent();
}

class DiskArbitrationTest : public nexalis::Testing::KernelTest {
 protected:
  // The answer, the calls and the mounted names live in Control and not in the fixture, so without
  // this reset they would carry over into the next test.
  void TearDown() override {
    Control::Reset();
    KernelTest::TearDown();
  }
};

// The first media entry anywhere below `entry` in the service plane.
OSPtr<nxkernel::IORegistryEntry> FindMedia(nxkernel::IORegistryEntry* entry) {
  // Goes depth first and checks a child before what lies below it, so the media is found however
  // many layers the plugged device puts above it.
  for (OSPtr<nxkernel::IORegistryEntry>& child : entry->getChildren(nxkernel::gIOServicePlane)) {
    if (child->conformsTo("IOMedia")) return child;
    if (OSPtr<nxkernel::IORegistryEntry> found = FindMedia(child.get())) return found;
  }
  return nullptr;
}

// The BSD name given in the nub description has to come out at the far end as the name of the disk
// made from the media entry.
TEST_F(DiskArbitrationTest, DiskOfAPluggedStorageDevice) {
  nxkernel::UsbNubDescription description;
  description.location = 0x14200000;
  description.vendor = 0x0781;
  description.product = 0x5581;
  description.name = "Storage";
  description.storageBsdName = "disk9";
  OSPtr<nxkernel::IOService> device = nxkernel::UsbNubs::Plug(description);
  ASSERT_TRUE(device);
  OSPtr<nxkernel::IORegistryEntry> media = FindMedia(device.get());
  ASSERT_TRUE(media);
  auto queue = usbdev::DispatchQueue::Create("disk_arbitration");
  DASessionRef session = DASessionCreate();
  DASessionSetDispatchQueue(session, queue);
  DADiskRef disk = DADiskCreateFromIOMedia(session, media.get());
  ASSERT_TRUE(disk);
  EXPECT_STREQ(DADiskGetBSDName(disk), "disk9");
  Control::Mount("disk9");
  Answered answered;
  answered.queue = queue;
  DADiskUnmount(disk, kDADiskUnmountOptionWhole | kDADiskUnmountOptionForce, OnUnmount, &answered);
  // Runs the queued answer to its end. It has to come before the lock on the next line, because
  // OnUnmount takes the same mutex.
  queue->Drain();
  std::lock_guard<std::mutex> lock(answered.mutex);
  EXPECT_EQ(answered.calls, 1);
  EXPECT_EQ(answered.status, kDAReturnSuccess);
  EXPECT_FALSE(Control::IsMounted("disk9"));
}

TEST_F(DiskArbitrationTest, UnmountIsRecordedAndAnsweredOnTheSessionsQueue) {
  auto queue = usbdev::DispatchQueue::Create("disk_arbitration");
  DASessionRef session = DASessionCreate();
  DASessionSetDispatchQueue(session, queue);
  auto media = Media("disk4");
  DADiskRef disk = DADiskCreateFromIOMedia(session, media.get());
  ASSERT_TRUE(disk);
  EXPECT_STREQ(DADiskGetBSDName(disk), "disk4");
  Control::Mount("disk4");
  EXPECT_TRUE(Control::IsMounted("disk4"));

  Answered answered;
  answered.queue = queue;
  DADiskUnmount(disk, kDADiskUnmountOptionWhole | kDADiskUnmountOptionForce, OnUnmount, &answered);
  queue->Drain();
  {
    std::lock_guard<std::mutex> lock(answered.mutex);
    EXPECT_EQ(answered.calls, 1);
    EXPECT_EQ(answered.status, kDAReturnSuccess);
    EXPECT_EQ(answered.disk, "disk4");
    EXPECT_TRUE(answered.onQueue);
  }
  EXPECT_FALSE(Control::IsMounted("disk4"));
  const std::vector<Control::UnmountCall> calls = Control::UnmountCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].bsdName, "disk4");
  // Both options in one word: 0x00080000 (force) with 0x00000001 (whole) gives 0x80001.
  EXPECT_EQ(calls[0].options, 0x80001u);
}

// One Answered serves both requests, so a count that stays at 1 shows that the second was never
// answered. Both requests are recorded all the same, and the disk stays mounted through the
// refusal and the silence.
TEST_F(DiskArbitrationTest, RefusedAndNeverAnswered) {
  auto queue = usbdev::DispatchQueue::Create("disk_arbitration");
  DASessionRef session = DASessionCreate();
  DASessionSetDispatchQueue(session, queue);
  DADiskRef disk = DADiskCreateFromBSDName(session, "disk5");
  Control::Mount("disk5");
  Answered answered;
  answered.queue = queue;

  Control::SetAnswer(Control::Answer::kRefuse, kDAReturnBusy);
  DADiskUnmount(disk, kDADiskUnmountOptionForce, OnUnmount, &answered);
  queue->Drain();
  {
    std::lock_guard<std::mutex> lock(answered.mutex);
    EXPECT_EQ(answered.calls, 1);
    EXPECT_EQ(answered.status, kDAReturnBusy);
  }
  EXPECT_TRUE(Control::IsMounted("disk5"));

  Control::SetAnswer(Control::Answer::kNever);
  DADiskUnmount(disk, kDADiskUnmountOptionForce, OnUnmount, &answered);
  queue->Drain();
  {
    std::lock_guard<std::mutex> lock(answered.mutex);
    EXPECT_EQ(answered.calls, 1);  // no second answer
  }
  EXPECT_EQ(Control::UnmountCalls().size(), 2u);
  EXPECT_TRUE(Control::IsMounted("disk5"));
}

TEST_F(DiskArbitrationTest, AnswersWaitForTheSessionsQueue) {
  DASessionRef session = DASessionCreate();
  DADiskRef disk = DADiskCreateFromBSDName(session, "disk6");
  auto queue = usbdev::DispatchQueue::Create("disk_arbitration");
  Answered answered;
  answered.queue = queue;
  DADiskUnmount(disk, kDADiskUnmountOptionWhole, OnUnmount, &answered);
  // The queue exists but is not bound to the session yet, so draining it must bring no answer.
  // Binding it below releases the request that was held.
  queue->Drain();
  EXPECT_EQ(answered.calls, 0);
  DASessionSetDispatchQueue(session, queue);
  queue->Drain();
  std::lock_guard<std::mutex> lock(answered.mutex);
  EXPECT_EQ(answered.calls, 1);
  EXPECT_TRUE(answered.onQueue);
}

TEST_F(DiskArbitrationTest, NoDiskFromWhatIsNoMedia) {
  DASessionRef session = DASessionCreate();
  EXPECT_FALSE(DADiskCreateFromIOMedia(session, nullptr));
  // The temporary media entry lives to the end of the full expression, so the raw pointer is good
  // for the length of the call.
  EXPECT_FALSE(DADiskCreateFromIOMedia(nullptr, Media("disk7").get()));
  EXPECT_FALSE(DADiskCreateFromIOMedia(session, Media(nullptr).get()));  // no BSD name
  auto service = OSPtr<nxkernel::IOService>::adopt(new nxkernel::IOService());
  ASSERT_TRUE(service->init());
  service->setProperty("BSD Name", "disk8");
  // This entry does carry a BSD Name, so only its class can be the reason for the refusal.
  EXPECT_FALSE(DADiskCreateFromIOMedia(session, service.get()));  // not media
  EXPECT_FALSE(DADiskCreateFromBSDName(session, ""));
  EXPECT_FALSE(DADiskCreateFromBSDName(session, nullptr));
  // The context is null and OnUnmount would write through it, so the test depends on the callback
  // not being called for a null disk.
  DADiskUnmount(nullptr, 0, OnUnmount, nullptr);  // nothing happens
  EXPECT_TRUE(Control::UnmountCalls().empty());
  EXPECT_EQ(DADissenterGetStatusString(nullptr), nullptr);
}

}  // namespace
}  // namespace nxplatform::diskarb
