// Tasks and threads as the kernel sees them. The kernel runs inside the
// daemon's process: its own threads belong to `kernel_task`; a user-space
// call that enters the kernel (the I/O facade) names the calling process's
// task for the duration of the call with a `TaskScope`, so kernel code that
// asks `current_task()` or `proc_selfpid()` learns who called.
#pragma once

#include <cstdint>

namespace nxkernel {

struct task {
  int pid = 0;
  uint32_t uid = 0;
};
using task_t = task*;

// The kernel's own task: pid 0, uid 0.
extern task_t const kernel_task;

// The task of the calling thread: the task of the innermost TaskScope on this
// thread, else the kernel task.
task_t current_task();
// The process id of current_task().
int proc_selfpid();
// The task of a process (one object per (pid, uid), living as long as the
// process does, so the pointer stays valid).
task_t UserTask(int pid, uint32_t uid);

// Names the task on whose behalf this thread runs kernel code, for its
// lifetime; scopes nest.
class TaskScope {
 public:
  explicit TaskScope(task_t task);
  ~TaskScope();
  TaskScope(const TaskScope&) = delete;
  TaskScope& operator=(const TaskScope&) = delete;

 private:
  task_t previous_;
};

// A thread: kernel threads made by kernel_thread_start_priority, and any
// other thread that asks for current_thread(). Defined in IOWorkLoop.h's
// implementation; kernel code only holds the pointer. The object starts with
// a zeroed record of kThreadRecordBytes that code may write private option
// words into without harm.
struct thread;
using thread_t = thread*;
constexpr unsigned kThreadRecordBytes = 256;

thread_t current_thread();
// A number that names the thread for the process's lifetime (never 0).
uint64_t thread_tid(thread_t thread);

}  // namespace nxkernel
