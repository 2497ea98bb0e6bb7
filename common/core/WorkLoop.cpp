#include "common/core/WorkLoop.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/core/SpinLock.h"
#include "common/core/Tools.h"

namespace nexalis::Core {

using detail::TaskNode;

struct TaskNode::SyncState {
  Semaphore done;
  bool ran = false;
};

namespace {

std::atomic<uint64_t> g_next_id{0};

uint64_t NextTaskId() {
  uint64_t id = ++g_next_id;
  while (id == 0) id = ++g_next_id;  // 0 always means "no task"
  return id;
}

thread_local WorkLoop* tls_current_loop = nullptr;

std::atomic<int> g_main_exit_code{0};

// Polling never needs a limit beyond this; it keeps the nanoseconds in range.
constexpr long long kMaxPollLimitMs = 1000000;  // ms

// Heap order of delayed tasks: the earliest due time at the front, ties by id.
bool Later(const TaskNode* a, const TaskNode* b) {
  if (a->due != b->due) return a->due > b->due;
  return a->id > b->id;
}

// Destroys a task removed from the queue and answers its synchronous waiter.
void Discard(TaskNode* node, bool ran) {
  TaskNode::SyncState* sync = node->sync;
  node->destroy(node);
  if (sync != nullptr) {
    sync->ran = ran;
    sync->done.Signal();  // the waiter may free sync as soon as this returns
  }
}

}  // namespace

struct WorkLoop::Data {
  std::atomic<uint8_t> iteration{0};
  std::atomic<bool> active{false};
  // Worker procedures running now (launched threads and RunMain).
  std::atomic<int> running{0};
  std::string name;

  // Guards the queue, its counts and idle; never held while a task runs.
  SpinLock queue_lock;
  TaskNode* head = nullptr;  // immediate tasks, in posting order
  TaskNode* tail = nullptr;
  std::vector<TaskNode*> delayed;  // heap ordered by Later
  size_t queued = 0;
  // Advanced by every enqueue; polling workers watch it without the lock.
  std::atomic<uint64_t> epoch{0};
  // Workers that announced they are going to sleep on wakeup.
  int idle = 0;

  mutable std::shared_mutex threads_lock;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> thread_ids;
  // Terminate calls running now (under threads_lock): Launch refuses
  // meanwhile, so a Terminate never waits for workers of a later launch.
  int terminating = 0;
  // Held while Terminate joins the workers, so a second caller waits too.
  std::mutex join_lock;

  // Set by Launch; the first worker to idle or to leave clears it and
  // signals "started" once, so Launch returns also when the loop ended
  // before any worker found nothing to do.
  std::atomic<bool> awaiting_start{false};
  Semaphore started;
  Semaphore wakeup;

  // Under queue_lock: the next runnable task, or null with wait_ms set to the
  // time until the first delayed task (0 when there is none).
  TaskNode* TakeLocked(long& wait_ms) {
    wait_ms = 0;
    if (head != nullptr) {
      TaskNode* node = head;
      head = node->next;
      if (head == nullptr) tail = nullptr;
      node->next = nullptr;
      --queued;
      return node;
    }
    if (delayed.empty()) return nullptr;
    const uint64_t now = static_cast<uint64_t>(Tools::SteadyTime());
    TaskNode* first = delayed.front();
    if (first->due <= now) {
      std::pop_heap(delayed.begin(), delayed.end(), Later);
      delayed.pop_back();
      --queued;
      return first;
    }
    wait_ms = static_cast<long>(std::min<uint64_t>(first->due - now, std::numeric_limits<long>::max()));
    return nullptr;
  }

  // Under queue_lock: removes the task with this id, or returns null.
  TaskNode* RemoveLocked(uint64_t id) {
    TaskNode* previous = nullptr;
    for (TaskNode* node = head; node != nullptr; previous = node, node = node->next) {
      if (node->id != id) continue;
      (previous ? previous->next : head) = node->next;
      if (tail == node) tail = previous;
      node->next = nullptr;
      --queued;
      return node;
    }
    for (size_t i = 0; i < delayed.size(); ++i) {
      if (delayed[i]->id != id) continue;
      TaskNode* node = delayed[i];
      delayed[i] = delayed.back();
      delayed.pop_back();
      std::make_heap(delayed.begin(), delayed.end(), Later);
      --queued;
      return node;
    }
    return nullptr;
  }

  size_t QueueSize() {
    std::lock_guard<SpinLock> lock(queue_lock);
    return queued;
  }
};

WorkLoop::WorkLoop(const char* name) : data_(std::make_unique<Data>()) {
  data_->name = name ? name : "";
}

WorkLoop::~WorkLoop() {
  // The last owner may be one of our own workers (a loop terminated from its
  // own task): that thread cannot join itself.
  for (auto& thread : data_->threads) {
    if (!thread.joinable()) continue;
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }
  // Tasks still queued are destroyed without running.
  TaskNode* node = data_->head;
  while (node != nullptr) {
    TaskNode* next = node->next;
    Discard(node, false);
    node = next;
  }
  for (TaskNode* delayed : data_->delayed) Discard(delayed, false);
}

WorkLoop::Ptr WorkLoop::Create(const char* name) {
  return Ptr(new WorkLoop(name));
}

void WorkLoop::Launch(int threads) {
  threads = std::max(threads, 1);
  auto self = shared_from_this();
  {
    // Marking the loop active and registering its workers is one step for
    // Terminate, which takes the same lock.
    std::unique_lock<std::shared_mutex> lock(data_->threads_lock);
    if (data_->terminating > 0) {
      NX_LOGGER(0);
      logger.Warning("Launch of '%s' refused: the loop is terminating", data_->name.c_str());
      return;
    }
    if (data_->active.exchange(true)) return;
    data_->awaiting_start = true;
    for (int i = 0; i < threads; ++i) {
      data_->threads.emplace_back([self] { self->Worker(); });
      data_->thread_ids.push_back(data_->threads.back().get_id());
    }
  }
  data_->started.Wait();
}

bool WorkLoop::IsActive() const { return data_->active; }

bool WorkLoop::IsInWorkerThread() const {
  std::shared_lock<std::shared_mutex> lock(data_->threads_lock);
  const auto me = std::this_thread::get_id();
  return std::find(data_->thread_ids.begin(), data_->thread_ids.end(), me) != data_->thread_ids.end();
}

const std::string& WorkLoop::GetName() const { return data_->name; }

uint64_t WorkLoop::DueTime(int64_t delay_ms) {
  const int64_t now = Tools::SteadyTime();
  // Saturates instead of overflowing for "never" delays.
  const int64_t delay = std::clamp<int64_t>(delay_ms, 0, std::numeric_limits<int64_t>::max() - now);
  return static_cast<uint64_t>(std::max<int64_t>(now + delay, 1));
}

uint64_t WorkLoop::Enqueue(TaskNode* node, uint64_t due) {
  Data& d = *data_;
  bool wake = false;
  uint64_t id;
  {
    std::lock_guard<SpinLock> lock(d.queue_lock);
    if (!d.active) {
      id = 0;
    } else {
      id = NextTaskId();
      node->id = id;
      node->due = due;
      if (due == 0) {
        (d.tail ? d.tail->next : d.head) = node;
        d.tail = node;
      } else {
        d.delayed.push_back(node);
        std::push_heap(d.delayed.begin(), d.delayed.end(), Later);
      }
      ++d.queued;
      d.epoch.store(d.epoch.load(std::memory_order_relaxed) + 1, std::memory_order_release);
      // A worker that registered as idle before this section re-checks the
      // queue only before it registers, so it needs the signal; one that
      // registers after it finds the task.
      wake = d.idle > 0;
    }
  }
  if (id == 0) {
    Discard(node, false);
    return 0;
  }
  if (wake) d.wakeup.Signal();
  return id;
}

bool WorkLoop::EnqueueSyncAndWait(TaskNode* node) {
  TaskNode::SyncState state;
  node->sync = &state;
  if (Enqueue(node, 0) == 0) return false;
  state.done.Wait();
  return state.ran;
}

void WorkLoop::Cancel(uint64_t& id) {
  if (!data_->active || id == 0) return;
  const uint64_t target = id;
  id = 0;
  TaskNode* removed;
  {
    std::lock_guard<SpinLock> lock(data_->queue_lock);
    removed = data_->RemoveLocked(target);
  }
  // Destroyed after the lock is released: what the task holds may post to
  // this loop from its destructor.
  if (removed != nullptr) Discard(removed, false);
}

uint64_t WorkLoop::CancelAll() {
  Data& d = *data_;
  TaskNode* list;
  std::vector<TaskNode*> delayed;
  uint64_t removed;
  int idle;
  {
    std::lock_guard<SpinLock> lock(d.queue_lock);
    removed = d.queued;
    list = d.head;
    d.head = d.tail = nullptr;
    delayed.swap(d.delayed);
    d.queued = 0;
    idle = d.idle;
  }
  // The tasks are destroyed after the lock is released (see Cancel).
  while (list != nullptr) {
    TaskNode* next = list->next;
    Discard(list, false);
    list = next;
  }
  for (TaskNode* node : delayed) Discard(node, false);
  // A sleeper waiting for a delayed task that is gone re-plans its sleep.
  if (idle > 0) d.wakeup.Signal();
  return removed;
}

void WorkLoop::Terminate(bool cancel) {
  NX_LOGGER(0);
  const uint64_t cancelled = cancel ? CancelAll() : 0;
  {
    std::unique_lock<std::shared_mutex> threads(data_->threads_lock);
    ++data_->terminating;
    // Taking the queue lock orders this against a concurrent Enqueue.
    std::lock_guard<SpinLock> lock(data_->queue_lock);
    data_->active = false;
  }
  {
    // Every sleeping worker must see the change.
    std::shared_lock<std::shared_mutex> lock(data_->threads_lock);
    for (size_t i = 0; i <= data_->threads.size(); ++i) data_->wakeup.Signal();
  }
  if (!IsInWorkerThread()) {
    std::lock_guard<std::mutex> join_lock(data_->join_lock);
    std::vector<std::thread> to_join;
    {
      std::unique_lock<std::shared_mutex> lock(data_->threads_lock);
      for (auto& thread : data_->threads) {
        if (thread.joinable() && thread.get_id() != std::this_thread::get_id()) {
          to_join.push_back(std::move(thread));
        }
      }
    }
    for (auto& thread : to_join) thread.join();
  }
  // A loop nobody serves (never launched, or the main loop outside RunMain)
  // would leave synchronous callers waiting for ever. A running worker ends
  // with CancelAll itself, after running what is due.
  if (data_->running == 0) CancelAll();
  {
    std::unique_lock<std::shared_mutex> threads(data_->threads_lock);
    --data_->terminating;
  }
  if (cancelled > 0) {
    logger.Debug("There are %lu operations were canceled just before terminating.",
                 static_cast<unsigned long>(cancelled));
  }
}

void WorkLoop::Worker() {
  NX_LOGGER(0);
  Data& d = *data_;
  Tools::SetThreadName(d.name.c_str());
  logger.Verbose("Thread started");
  WorkLoop* previous = tls_current_loop;
  tls_current_loop = this;
  ++d.running;

  bool reported_termination = false;
  // Launch waits for one worker's first idle moment, or for the end of a loop
  // terminated before that; only the first worker to get there signals, so the
  // count of "started" stays bounded.
  auto announce_start = [this] {
    if (data_->awaiting_start.exchange(false)) data_->started.Signal();
  };
  for (;;) {
    if (!d.active && !reported_termination) {
      reported_termination = true;
      const size_t left = d.QueueSize();
      if (left > 0) {
        logger.Debug("We're terminated. There are %lu more enqueued operations.",
                     static_cast<unsigned long>(left));
      } else {
        logger.Debug("We're terminated. No more operations to execute.");
      }
    }
    long wait_ms = 0;
    uint64_t seen_epoch;
    TaskNode* node;
    {
      std::lock_guard<SpinLock> lock(d.queue_lock);
      node = d.TakeLocked(wait_ms);
      seen_epoch = d.epoch.load(std::memory_order_relaxed);
    }
    if (node != nullptr) {
      uint8_t current = d.iteration.load();
      uint8_t next;
      do {
        next = current == 255 ? 1 : static_cast<uint8_t>(current + 1);
      } while (!d.iteration.compare_exchange_weak(current, next));
      try {
        node->run(node);
      } catch (const std::exception& e) {
        logger.Error("Task %llu on '%s' threw: %s", static_cast<unsigned long long>(node->id), d.name.c_str(),
                     e.what());
      } catch (...) {
        logger.Error("Task %llu on '%s' threw an unknown exception", static_cast<unsigned long long>(node->id),
                     d.name.c_str());
      }
      Discard(node, true);  // releases what the task held before completing
      continue;
    }
    if (!d.active) break;
    announce_start();
    // Poll for new work before paying for a sleep and a wake-up, no longer
    // than until the first delayed task is due.
    if (Semaphore::Spin(
            [&d, seen_epoch] {
              return d.epoch.load(std::memory_order_acquire) != seen_epoch ||
                     !d.active.load(std::memory_order_relaxed);
            },
            std::min<long long>(wait_ms, kMaxPollLimitMs) * 1000000LL)) {
      continue;
    }
    {
      // Register as idle, then look once more: a task queued before this
      // section is found here, one queued after it signals the semaphore.
      std::lock_guard<SpinLock> lock(d.queue_lock);
      bool runnable = !d.active || d.head != nullptr;
      if (!runnable && !d.delayed.empty()) {
        const uint64_t now = static_cast<uint64_t>(Tools::SteadyTime());
        const uint64_t due = d.delayed.front()->due;
        runnable = due <= now;
        wait_ms = runnable ? 0 : static_cast<long>(std::min<uint64_t>(due - now, std::numeric_limits<long>::max()));
      } else {
        wait_ms = 0;
      }
      if (runnable) continue;
      ++d.idle;
    }
    if (wait_ms > 0) {
      d.wakeup.Wait(static_cast<long long>(wait_ms));
    } else {
      d.wakeup.Wait();
    }
    {
      std::lock_guard<SpinLock> lock(d.queue_lock);
      --d.idle;
    }
  }

  announce_start();
  const uint64_t cancelled = CancelAll();
  --d.running;
  if (cancelled > 0) {
    logger.Debug("There are %lu delayed operations were canceled.", static_cast<unsigned long>(cancelled));
  }
  tls_current_loop = previous;
  OPENSSL_thread_stop();
  logger.Verbose("Thread stopped");
}

uint8_t WorkLoop::GetCurrentWorkLoopIteration() {
  return tls_current_loop ? tls_current_loop->data_->iteration.load() : 0;
}

WorkLoop* WorkLoop::GetCurrent() { return tls_current_loop; }

WorkLoop::Ptr WorkLoop::GetMain() {
  // Never destroyed: threads that outlive main (a signal that arrives while
  // the process exits) may still ask for it.
  static const Ptr* main_loop = new Ptr([] {
    Ptr loop = Create("main");
    loop->data_->active = true;
    return loop;
  }());
  return *main_loop;
}

int WorkLoop::RunMain() {
  Ptr loop = GetMain();
  g_main_exit_code = 0;
  loop->data_->active = true;
  loop->Worker();
  return g_main_exit_code;
}

void WorkLoop::StopMain(int code) {
  GetMain()->Perform([code] {
    g_main_exit_code = code;
    GetMain()->Terminate(false);
  });
}

}  // namespace nexalis::Core
