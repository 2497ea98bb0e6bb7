// A bound on the bytes that the send queues of a group of channels (the local
// control clients together) hold at once. Each channel joins with a share
// of its own, takes what a frame costs before it queues it and gives it back
// once the frame was written or the channel is gone. A frame into an empty
// queue always fits (a client that reads is always served). When any other
// frame does not fit, the member that holds the most is dropped: another
// member holding more than the taker would is told so and stops counting
// against the bound (its link ends and its queue with it), and the frame is
// taken; a taker that itself would hold the most gets no room and is
// dropped. So members that hold much (clients that read but do not answer)
// go first, never a prompt one holding a few frames. Thread-safe.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace nexalis::JSON {

class QueueBudget {
 public:
  using Ptr = std::shared_ptr<QueueBudget>;

  // A channel that takes from the bound.
  class Member {
   public:
    // The budget dropped this member for another's frame: it held `held`
    // bytes, the most of the `total` that all members held then. Called
    // once, on the taker's thread once it let go of its own locks.
    virtual void DroppedForRoom(size_t held, size_t total) = 0;

   protected:
    ~Member() = default;
  };

  // One member's part of the bound; the member keeps it from Join to Leave.
  class Share {
   private:
    friend class QueueBudget;
    std::weak_ptr<Member> member;
    size_t held = 0;
    bool dropped = false;  // its bytes are on their way out and count no more
  };

  // A member dropped for room, to be told (Tell) outside the taker's locks.
  struct Dropped {
    std::shared_ptr<Member> member;
    size_t held = 0;
    size_t total = 0;
    void Tell() const {
      if (member) member->DroppedForRoom(held, total);
    }
  };

  enum class Taken {
    kYes,      // the bytes are held
    kFull,     // no room, and the taker would hold the most: it is dropped
    kDropped,  // the taker was dropped already for another's frame
  };

  explicit QueueBudget(size_t limit) : limit_(limit) {}

  std::shared_ptr<Share> Join(std::weak_ptr<Member> member) {
    auto share = std::make_shared<Share>();
    share->member = std::move(member);
    std::lock_guard<std::mutex> lock(mutex_);
    shares_.insert(share.get());
    return share;
  }
  // Gives back whatever the share still holds.
  void Leave(Share& share) {
    std::lock_guard<std::mutex> lock(mutex_);
    GiveLocked(share, share.held);
    shares_.erase(&share);
  }

  // Takes the bytes for the share when they fit, or always when `always`;
  // otherwise drops the members that hold more than the share would until
  // they fit (each added to `dropped`, to be told by the caller), or the
  // share itself when it would hold the most.
  Taken Take(Share& share, size_t bytes, bool always, std::vector<Dropped>& dropped) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (share.dropped) return Taken::kDropped;
    while (!always && !FitsLocked(bytes)) {
      Share* most = nullptr;
      for (Share* other : shares_) {
        if (other != &share && !other->dropped && (most == nullptr || other->held > most->held)) most = other;
      }
      if (most == nullptr || most->held <= share.held + bytes) {
        DropLocked(share);
        return Taken::kFull;
      }
      const size_t total = held_;
      Dropped told{most->member.lock(), most->held, total};
      DropLocked(*most);
      if (told.member) dropped.push_back(std::move(told));
    }
    share.held += bytes;
    held_ += bytes;
    return Taken::kYes;
  }
  void Give(Share& share, size_t bytes) {
    std::lock_guard<std::mutex> lock(mutex_);
    GiveLocked(share, bytes);
  }

  // What all shares hold, those of dropped members included.
  size_t Held() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return held_;
  }
  size_t Limit() const { return limit_; }

 private:
  // The bytes of dropped members do not count: they are on their way out.
  bool FitsLocked(size_t bytes) const {
    const size_t counted = held_ - leaving_;
    return bytes <= limit_ && counted <= limit_ - bytes;
  }
  void DropLocked(Share& share) {
    share.dropped = true;
    leaving_ += share.held;
  }
  void GiveLocked(Share& share, size_t bytes) {
    const size_t given = bytes < share.held ? bytes : share.held;
    share.held -= given;
    held_ -= given;
    if (share.dropped) leaving_ -= given;
  }

  const size_t limit_;
  mutable std::mutex mutex_;  // everything below
  size_t held_ = 0;
  size_t leaving_ = 0;  // held by dropped members
  std::unordered_set<Share*> shares_;
};

}  // namespace nexalis::JSON
