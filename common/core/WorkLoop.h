// Named task queue served by a fixed number of worker threads. All
// asynchronous work runs on work loops: components post tasks to their
// owner's loop instead of sharing state under locks. Immediate tasks run first
// in posting order, then delayed tasks by due time on the monotonic clock,
// ties in posting order. Task ids are unique in the process and never 0.
//
// Cost of a hand-off: a posted task is one allocation (the queue entry holds
// the callable itself), one spin-lock section and, only when a worker sleeps,
// one semaphore signal. An idle worker polls its queue briefly before it
// sleeps (Semaphore::SpinMicros), so a loop that is handed work often does
// not pay for waking up each time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

namespace nexalis::Core {

namespace detail {

// One queued task: an intrusive list link, the scheduling keys and the
// callable, allocated together.
struct TaskNode {
  struct SyncState;  // the waiter of a synchronous task

  TaskNode* next = nullptr;
  uint64_t id = 0;
  uint64_t due = 0;  // monotonic ms; 0: as soon as possible
  SyncState* sync = nullptr;
  void (*run)(TaskNode*) = nullptr;
  void (*destroy)(TaskNode*) = nullptr;  // destroys the callable and the node
};

template <class F>
struct TaskNodeOf final : TaskNode {
  explicit TaskNodeOf(F&& callable) : f(std::move(callable)) {
    run = [](TaskNode* node) { static_cast<TaskNodeOf*>(node)->f(); };
    destroy = [](TaskNode* node) { delete static_cast<TaskNodeOf*>(node); };
  }
  explicit TaskNodeOf(const F& callable) : f(callable) {
    run = [](TaskNode* node) { static_cast<TaskNodeOf*>(node)->f(); };
    destroy = [](TaskNode* node) { delete static_cast<TaskNodeOf*>(node); };
  }
  F f;
};

template <class F>
TaskNode* MakeTaskNode(F&& callable) {
  return new TaskNodeOf<std::decay_t<F>>(std::forward<F>(callable));
}

}  // namespace detail

class WorkLoop : public std::enable_shared_from_this<WorkLoop> {
 public:
  using Ptr = std::shared_ptr<WorkLoop>;
  using Task = std::function<void()>;

  static Ptr Create(const char* name);
  ~WorkLoop();
  WorkLoop(const WorkLoop&) = delete;
  WorkLoop& operator=(const WorkLoop&) = delete;

  // Starts the workers (no effect when active) and returns once one of them
  // has found nothing to do (or has ended, when the loop was terminated
  // meanwhile). While a Terminate runs on another thread it refuses with a
  // warning and the loop stays inactive.
  void Launch(int threads = 1);
  bool IsActive() const;
  // Whether the calling thread is one of the threads started by Launch.
  bool IsInWorkerThread() const;
  const std::string& GetName() const;

  // Every posting function takes any callable without arguments (a lambda,
  // a Task); it is moved into the queue entry, not wrapped again.

  // Queues a task to run as soon as possible; false when the loop is inactive.
  template <class F>
  bool Perform(F&& task) {
    return Enqueue(detail::MakeTaskNode(std::forward<F>(task)), 0) != 0;
  }
  // Queues a task due after delay_ms; returns its id, 0 when inactive.
  template <class F>
  uint64_t PerformAfter(int64_t delay_ms, F&& task) {
    return Enqueue(detail::MakeTaskNode(std::forward<F>(task)), DueTime(delay_ms));
  }
  // Runs the task on a worker and waits: true when it ran (also when the
  // loop was terminated without cancel meanwhile), false when it was
  // cancelled or the loop was inactive. Never call it from a worker of this
  // loop.
  template <class F>
  bool PerformSync(F&& task) {
    return EnqueueSyncAndWait(detail::MakeTaskNode(std::forward<F>(task)));
  }
  // Removes a queued task and zeroes the caller's id. A running task is not
  // affected; on an inactive loop, or with id 0, nothing happens.
  void Cancel(uint64_t& id);
  // Removes every queued task; returns how many.
  uint64_t CancelAll();
  // Makes the loop inactive for good (after CancelAll when cancel is true);
  // workers still run what is due, then end. Joins the workers unless called
  // from one of them (every outside caller waits, also a second one). A
  // Launch running on another thread finishes starting its workers first;
  // they are joined too.
  void Terminate(bool cancel = false);

  // Iteration counter of the loop whose worker runs on this thread (1..255,
  // wrapping to 1); 0 elsewhere or before the first task.
  static uint8_t GetCurrentWorkLoopIteration();
  // The loop whose worker procedure runs on this thread, or null.
  static WorkLoop* GetCurrent();

  // The loop "main" that runs on the process's main thread.
  static Ptr GetMain();
  // Runs the main loop on the calling thread until StopMain; returns its code.
  static int RunMain();
  static void StopMain(int code);

 private:
  struct Data;
  explicit WorkLoop(const char* name);
  void Worker();
  // Takes the node; returns its id, or 0 (node destroyed) when inactive.
  uint64_t Enqueue(detail::TaskNode* node, uint64_t due);
  bool EnqueueSyncAndWait(detail::TaskNode* node);
  static uint64_t DueTime(int64_t delay_ms);

  std::unique_ptr<Data> data_;
};

}  // namespace nexalis::Core
