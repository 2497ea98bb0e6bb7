// Named task queue served by a fixed number of worker threads. All
// asynchronous work runs on work loops: components post tasks to their
// owner's loop instead of sharing state under locks. Immediate tasks run first
// in posting order, then delayed tasks by due time on the monotonic clock,
// ties in posting order. Task ids are unique in the process and never 0.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nexalis::Core {

class WorkLoop : public std::enable_shared_from_this<WorkLoop> {
 public:
  using Ptr = std::shared_ptr<WorkLoop>;
  using Task = std::function<void()>;

  static Ptr Create(const char* name);
  ~WorkLoop();
  WorkLoop(const WorkLoop&) = delete;
  WorkLoop& operator=(const WorkLoop&) = delete;

  // Starts the workers (no effect when active) and returns once one of them
  // has found nothing to do.
  void Launch(int threads = 1);
  bool IsActive() const;
  // Whether the calling thread is one of the threads started by Launch.
  bool IsInWorkerThread() const;
  const std::string& GetName() const;

  // Queues a task to run as soon as possible; false when the loop is inactive.
  bool Perform(Task task);
  // Queues a task due after delay_ms; returns its id, 0 when inactive.
  uint64_t PerformAfter(int64_t delay_ms, Task task);
  // Runs the task on a worker and waits: true when it ran (also when the
  // loop was terminated without cancel meanwhile), false when it was
  // cancelled or the loop was inactive. Never call it from a worker of this
  // loop.
  bool PerformSync(Task task);
  // Removes a queued task and zeroes the caller's id. A running task is not
  // affected; on an inactive loop, or with id 0, nothing happens.
  void Cancel(uint64_t& id);
  // Removes every queued task; returns how many.
  uint64_t CancelAll();
  // Makes the loop inactive for good (after CancelAll when cancel is true);
  // workers still run what is due, then end. Joins the workers unless called
  // from one of them (every outside caller waits, also a second one).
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

  std::unique_ptr<Data> data_;
};

}  // namespace nexalis::Core
