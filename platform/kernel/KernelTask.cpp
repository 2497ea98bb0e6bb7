/*
 * Keeps one task object per process and user, and tracks per thread which task the running kernel
 * code acts for, with the kernel task as the fallback when no scope is open.
 */
#include "platform/kernel/KernelTask.h"

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace nxkernel {

namespace {

task kernelTaskObject{0, 0};
thread_local task_t scopedTask = nullptr;

struct TaskTable {
  std::mutex mutex;
  std::map<std::pair<int, uint32_t>, std::unique_ptr<task>> tasks;
};

TaskTable& Tasks() {
  static TaskTable* table = new TaskTable;  // lives to the end of the process
  return *table;
}

}  // namespace

task_t const kernel_task = &kernelTaskObject;

task_t current_task() { return scopedTask ? scopedTask : kernel_task; }

int proc_selfpid() { return current_task()->pid; }

task_t UserTask(int pid, uint32_t uid) {
  if (pid == 0 && uid == 0) return kernel_task;
  TaskTable& table = Tasks();
  std::lock_guard lock(table.mutex);
  // The map owns each task through a unique_ptr and erases none, so the returned pointer outlives
  // the lock.
  auto& slot = table.tasks[{pid, uid}];
  if (!slot) slot = std::make_unique<task>(task{pid, uid});
  return slot.get();
}

TaskScope::TaskScope(task_t task) : previous_(scopedTask) { scopedTask = task; }

TaskScope::~TaskScope() { scopedTask = previous_; }

}  // namespace nxkernel
