// Disk arbitration: the daemon unmounts the volumes of a local storage
// device before it hands the device to a peer. A session is bound to a
// dispatch queue; a disk is made from a media entry of the kernel registry
// (or a BSD name); an unmount request is recorded and answered through its
// callback on the session's queue. The control side lets tests decide the
// answer (unmounted, refused, or never answered) and read what was asked.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/usbdev/Dispatch.h"

namespace nxkernel {
class IORegistryEntry;
}

namespace nxplatform::diskarb {

// Unmount options.
constexpr uint32_t kDADiskUnmountOptionDefault = 0x00000000;
constexpr uint32_t kDADiskUnmountOptionWhole = 0x00000001;  // every volume of the whole disk
constexpr uint32_t kDADiskUnmountOptionForce = 0x00080000;  // even with files open

// Status of a refusal.
constexpr int32_t kDAReturnSuccess = 0;
constexpr int32_t kDAReturnError = static_cast<int32_t>(0xF8DA0001);
constexpr int32_t kDAReturnBusy = static_cast<int32_t>(0xF8DA0002);
constexpr int32_t kDAReturnBadArgument = static_cast<int32_t>(0xF8DA0003);
constexpr int32_t kDAReturnNotMounted = static_cast<int32_t>(0xF8DA0007);

class Session;
class Disk;
using DASessionRef = std::shared_ptr<Session>;
using DADiskRef = std::shared_ptr<Disk>;

// Why an operation was refused.
struct Dissenter {
  int32_t status = kDAReturnError;
  std::string text;
};
using DADissenterRef = std::shared_ptr<const Dissenter>;

// Called once per unmount request on the session's queue; the dissenter
// is null when the volumes were unmounted.
using DADiskUnmountCallback = void (*)(DADiskRef disk, DADissenterRef dissenter, void* context);

DASessionRef DASessionCreate();
// Binds the session to `queue` (null: unbinds it). Requests made while no
// queue is bound are answered once one is.
void DASessionSetDispatchQueue(const DASessionRef& session, usbdev::DispatchQueue::Ptr queue);

// A disk for a media entry ("IOMedia", its "BSD Name" text); null when the
// entry is missing, is no media or has no BSD name.
DADiskRef DADiskCreateFromIOMedia(const DASessionRef& session, nxkernel::IORegistryEntry* media);
// A disk for a BSD name such as "disk4"; null for an empty name.
DADiskRef DADiskCreateFromBSDName(const DASessionRef& session, const char* name);
const char* DADiskGetBSDName(const DADiskRef& disk);

// Asks for the disk's volumes to be unmounted; `callback` (may be null)
// hears the answer on the session's queue.
void DADiskUnmount(const DADiskRef& disk, uint32_t options, DADiskUnmountCallback callback, void* context);

int32_t DADissenterGetStatus(const DADissenterRef& dissenter);
const char* DADissenterGetStatusString(const DADissenterRef& dissenter);

class Session {
 public:
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

 private:
  Session() = default;
  friend DASessionRef DASessionCreate();
  friend void DASessionSetDispatchQueue(const DASessionRef&, usbdev::DispatchQueue::Ptr);
  friend void DADiskUnmount(const DADiskRef&, uint32_t, DADiskUnmountCallback, void*);
  struct State;
  std::shared_ptr<State> state_;
};

class Disk : public std::enable_shared_from_this<Disk> {
 public:
  const std::string& BSDName() const { return bsdName_; }
  const DASessionRef& Owner() const { return session_; }

 private:
  Disk(DASessionRef session, std::string bsdName) : session_(std::move(session)), bsdName_(std::move(bsdName)) {}
  friend DADiskRef DADiskCreateFromBSDName(const DASessionRef&, const char*);
  DASessionRef session_;
  std::string bsdName_;
};

// The test side: what was asked, and how the next requests are answered.
namespace Control {

struct UnmountCall {
  std::string bsdName;
  uint32_t options = 0;
};

enum class Answer {
  kUnmount,  // the volumes go; the callback hears success
  kRefuse,   // the callback hears a dissenter with the refusal status
  kNever     // the callback is never called
};

// How the next unmount requests are answered (default: kUnmount);
// `status` is the dissenter's status for kRefuse.
void SetAnswer(Answer answer, int32_t status = kDAReturnBusy);
std::vector<UnmountCall> UnmountCalls();
// Marks a BSD name as holding mounted volumes; a successful unmount of
// that disk takes them away.
void Mount(const std::string& bsdName);
bool IsMounted(const std::string& bsdName);
// Forgets the calls, the mounted disks and the answer; requests held back
// (kNever) are dropped without their callbacks.
void Reset();

}  // namespace Control
}  // namespace nxplatform::diskarb
