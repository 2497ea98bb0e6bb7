// usbhost::Queue: the serial queue on which a controller interface calls its
// command and doorbell handlers and on which its owner runs everything that
// touches the controller's state. Tasks run one at a time, in the order
// they were queued.
//
// As a serial dispatch queue does, Sync runs its task on the calling thread
// once the queue has run everything queued before it (at once when the
// queue is idle), holding the queue meanwhile: a caller that waits anyway
// pays no thread hand-over. Async tasks run on the queue's own thread;
// RunOrQueue runs its task on the calling thread when the queue is idle and
// queues it as Async does otherwise, so a caller that hands the queue work
// while nothing else runs pays no thread hand-over either.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace usbhost {

class Queue {
 public:
  using Ptr = std::shared_ptr<Queue>;
  using Task = std::function<void()>;

  static Ptr Create(const std::string& label);
  // Runs what was queued before, then ends the thread (joined unless the
  // last reference goes on the queue's own thread).
  ~Queue();
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  const std::string& Label() const { return state_->label; }
  // Queues the task; false when the queue has ended.
  bool Async(Task task);
  // Runs the task on this thread, serialised with the queue's tasks, when
  // the queue is idle (nothing running, nothing queued) and the caller is
  // not the queue itself; queues it as Async otherwise, as a hand-over: a
  // RunOrQueue or Sync(takeHandOvers) caller that holds the queue runs it
  // when its own task is done, else the queue's thread. With `ran`, whether
  // it ran here. False when the queue has ended (the task is dropped).
  bool RunOrQueue(Task task, bool* ran = nullptr);
  // Runs the task on this thread, serialised with the queue's tasks, and
  // returns when it ran; inline when the caller is the queue already. With
  // `waited`, whether the caller had to wait for the queue's turn. With
  // `takeHandOvers`, the caller then also runs the RunOrQueue tasks that
  // were queued while it held the queue (those at the front, in order),
  // instead of leaving them to the queue's thread: only for a caller that
  // may run them (it holds no lock they take, and waits for nothing they
  // hold up).
  bool Sync(const Task& task, bool* waited = nullptr, bool takeHandOvers = false);
  // Whether the calling thread is running one of the queue's tasks.
  bool IsCurrent() const;

 private:
  struct Item {
    Task task;     // empty: a synchronous caller's turn
    bool* turn = nullptr;
    bool handOver = false;  // queued by RunOrQueue
  };
  // Shared with the thread, which may outlive the Queue object when the
  // last reference goes on the queue itself.
  struct State {
    std::string label;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Item> items;
    bool running = false;  // a task runs (on the thread or a synchronous caller)
    bool idle = false;     // the thread waits for work
    bool ended = false;
  };

  explicit Queue(std::string label);
  static void Worker(const std::shared_ptr<State>& state);
  static void RunAsCurrent(const State* state, const Task& task);
  // Gives the queue back after a task ran on a caller's thread: gives the
  // turn to a synchronous caller waiting at the front, or (with
  // `takeHandOvers`) runs the hand-overs at the front first; wakes the
  // queue's thread only when work is left for it.
  static void Release(State& state, bool takeHandOvers);

  std::shared_ptr<State> state_;
  std::thread worker_;
};

}  // namespace usbhost
