// The serial thread on which a simulated device (or bus) delivers what it
// reports: transfer completions and notifications, in the order they were
// posted, plus timed work (control time-outs, isochronous frames on a
// real-time clock). One thread per queue, as a device layer's callback queue.
//
// Destruction runs every immediate task already posted (a completion is
// always delivered exactly once), drops timed tasks, and joins the thread.
// When the last owner lets go on the queue's own thread (a completion drops
// the device), the thread is detached instead and ends by itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace usbsim {

class CompletionQueue {
 public:
  using Task = std::function<void()>;
  using Clock = std::chrono::steady_clock;

  explicit CompletionQueue(std::string name);
  ~CompletionQueue();
  CompletionQueue(const CompletionQueue&) = delete;
  CompletionQueue& operator=(const CompletionQueue&) = delete;

  // Queues a task to run as soon as the thread gets to it; false after
  // shutdown began (the task is dropped).
  bool Post(Task task);
  // Queues a task due at `when` (after every immediate task posted by then).
  bool PostAt(Clock::time_point when, Task task);
  // Whether the calling thread is this queue's thread.
  bool IsCurrent() const;
  // Runs nothing new after the immediate tasks posted so far; waits for them
  // (unless called on the queue's thread). Idempotent.
  void Shutdown();
  // Waits until every immediate task posted before this call has run (not on
  // the queue's own thread: returns at once there).
  void Drain();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace usbsim
