/*
 * Answers disk unmount requests from memory, without touching a device. A disk ties a BSD name to
 * a session; an unmount request is recorded, settled by the answer set through Control, and its
 * callback posted to the session's dispatch queue. Until a queue is bound, callbacks wait in the
 * session. Control's answer, call record and mounted names are one state for the whole process, so
 * they carry over from one use to the next until Reset.
 */
#include "platform/diskarb/DiskArbitration.h"

#include <functional>
#include <mutex>
#include <set>

#include "platform/kernel/IOService.h"

namespace nxplatform::diskarb {

namespace {

constexpr const char* kMediaClass = "IOMedia";
constexpr const char* kBSDNameKey = "BSD Name";

// The mutex guards all the other fields. refusal matters only while answer is kRefuse.
struct ControlState {
  std::mutex mutex;
  Control::Answer answer = Control::Answer::kUnmount;
  int32_t refusal = kDAReturnBusy;
  std::vector<Control::UnmountCall> calls;
  std::set<std::string> mounted;
};

ControlState& Controls() {
  // Never deleted, so code that runs during static destruction can still use it.
  static ControlState* state = new ControlState();  // lives to the end of the process
  return *state;
}

std::string StatusText(int32_t status) {
  switch (status) {
    case kDAReturnSuccess: return "success";
    case kDAReturnBusy: return "busy";
    case kDAReturnBadArgument: return "bad argument";
    case kDAReturnNotMounted: return "not mounted";
    default: return "error";
  }
}

}  // namespace

// The mutex guards both fields. Answers are added to waiting only while queue is null.
struct Session::State {
  std::mutex mutex;
  usbdev::DispatchQueue::Ptr queue;
  std::vector<std::function<void()>> waiting;  // answers made while no queue was bound

  void Answer(std::function<void()> answer) {
    usbdev::DispatchQueue::Ptr target;
    {
      // Checking the queue and storing the answer under one lock means a queue bound at the same
      // moment either is seen here or finds the answer in waiting.
      std::lock_guard<std::mutex> lock(mutex);
      if (!queue) {
        waiting.push_back(std::move(answer));
        return;
      }
      target = queue;
    }
    // Posted after the lock is released, so the queue's code never runs under the session's mutex.
    target->Async(std::move(answer));
  }
};

Session::~Session() = default;

DASessionRef DASessionCreate() {
  DASessionRef session(new Session());
  session->state_ = std::make_shared<Session::State>();
  return session;
}

void DASessionSetDispatchQueue(const DASessionRef& session, usbdev::DispatchQueue::Ptr queue) {
  if (!session) return;
  std::vector<std::function<void()>> waiting;
  {
    std::lock_guard<std::mutex> lock(session->state_->mutex);
    session->state_->queue = queue;
    // Unbinding with a null queue leaves stored answers for the next bind. The swap empties the
    // list, so each answer is posted once, in the order it was made.
    if (queue) waiting.swap(session->state_->waiting);
  }
  for (std::function<void()>& answer : waiting) queue->Async(std::move(answer));
}

DADiskRef DADiskCreateFromIOMedia(const DASessionRef& session, nxkernel::IORegistryEntry* media) {
  if (!session || media == nullptr || !media->conformsTo(kMediaClass)) return nullptr;
  // A name property that is not a string gives null from the cast, and so no disk.
  const auto* name = nxkernel::OSDynamicCast<nxkernel::OSString>(media->getProperty(kBSDNameKey));
  if (name == nullptr) return nullptr;
  return DADiskCreateFromBSDName(session, name->getCStringNoCopy());
}

DADiskRef DADiskCreateFromBSDName(const DASessionRef& session, const char* name) {
  if (!session || name == nullptr || *name == '\0') return nullptr;
  return DADiskRef(new Disk(session, name));
}

const char* DADiskGetBSDName(const DADiskRef& disk) { return disk ? disk->BSDName().c_str() : nullptr; }

// Settles the request before returning; only the callback comes later, through the session's
// queue. A null dissenter tells the callback that the unmount succeeded.
void DADiskUnmount(const DADiskRef& disk, uint32_t options, DADiskUnmountCallback callback, void* context) {
  if (!disk) return;
  DADissenterRef dissenter;
  {
    ControlState& control = Controls();
    std::lock_guard<std::mutex> lock(control.mutex);
    // Recorded before the answer is looked at, so refused and unanswered requests appear in
    // UnmountCalls too.
    control.calls.push_back({disk->BSDName(), options});
    switch (control.answer) {
      case Control::Answer::kNever:
        // The callback is never posted, and the name stays in mounted.
        return;
      case Control::Answer::kRefuse:
        dissenter = std::make_shared<Dissenter>(Dissenter{control.refusal, StatusText(control.refusal)});
        break;
      case Control::Answer::kUnmount:
        // Erasing a name that was not mounted does nothing, and the request still succeeds.
        control.mounted.erase(disk->BSDName());
        break;
    }
  }
  // Checked only after the switch: a request without a callback is still recorded and still
  // unmounts.
  if (callback == nullptr) return;
  // The control lock is already released here. The lambda holds its own disk and dissenter
  // references until the callback has run; context is a bare pointer that the caller must keep
  // valid until then.
  disk->Owner()->state_->Answer([disk, dissenter, callback, context] { callback(disk, dissenter, context); });
}

// No dissenter means success, matching what DADiskUnmount passes on; the status string is null in
// that case.
int32_t DADissenterGetStatus(const DADissenterRef& dissenter) { return dissenter ? dissenter->status : kDAReturnSuccess; }

const char* DADissenterGetStatusString(const DADissenterRef& dissenter) {
  return dissenter ? dissenter->text.c_str() : nullptr;
}

namespace Control {

// Applies to later unmount requests; a refusal already posted keeps the status it was made with.
void SetAnswer(Answer answer, int32_t status) {
  ControlState& control = Controls();
  std::lock_guard<std::mutex> lock(control.mutex);
  control.answer = answer;
  control.refusal = status;
}

std::vector<UnmountCall> UnmountCalls() {
  ControlState& control = Controls();
  std::lock_guard<std::mutex> lock(control.mutex);
  return control.calls;
}

// The name must equal the disk's BSD name exactly for an unmount to remove it.
void Mount(const std::string& bsdName) {
  ControlState& control = Controls();
  std::lock_guard<std::mutex> lock(control.mutex);
  control.mounted.insert(bsdName);
}

bool IsMounted(const std::string& bsdName) {
  ControlState& control = Controls();
  std::lock_guard<std::mutex> lock(control.mutex);
  return control.mounted.count(bsdName) != 0;
}

// Resets only the Control state: sessions keep their queues and any waiting answers, which can
// still be delivered afterwards.
void Reset() {
  ControlState& control = Controls();
  std::lock_guard<std::mutex> lock(control.mutex);
  control.answer = Answer::kUnmount;
  control.refusal = kDAReturnBusy;
  control.calls.clear();
  control.mounted.clear();
}

}  // namespace Control
}  // namespace nxplatform::diskarb
