#include "common/core/WorkLoop.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/core/SpinLock.h"
#include "common/core/Tools.h"

namespace nexalis::Core {

namespace {

std::atomic<uint64_t> g_next_id{0};

uint64_t NextTaskId() {
  uint64_t id = ++g_next_id;
  while (id == 0) id = ++g_next_id;  // 0 always means "no task"
  return id;
}

thread_local WorkLoop* tls_current_loop = nullptr;

std::atomic<int> g_main_exit_code{0};

}  // namespace

struct WorkLoop::Data {
  struct Operation {
    uint64_t id;
    uint64_t due;  // monotonic ms; 0: as soon as possible
    mutable Task task;
  };
  struct Order {
    bool operator()(const Operation& a, const Operation& b) const {
      if (a.due == b.due) return a.id < b.id;
      if (a.due == 0) return true;
      if (b.due == 0) return false;
      return a.due < b.due;
    }
  };

  std::atomic<uint8_t> iteration{0};
  std::atomic<bool> active{false};
  // Worker procedures running now (launched threads and RunMain).
  std::atomic<int> running{0};
  std::string name;

  SpinLock queue_lock;
  std::set<Operation, Order> queue;
  std::set<uint64_t> pending_sync;

  mutable std::shared_mutex threads_lock;
  std::vector<std::thread> threads;
  std::vector<std::thread::id> thread_ids;
  // Held while Terminate joins the workers, so a second caller waits too.
  std::mutex join_lock;

  // Set by Launch; the first worker to idle or to leave clears it and
  // signals "started" once, so Launch returns also when the loop ended
  // before any worker found nothing to do.
  std::atomic<bool> awaiting_start{false};
  Semaphore started;
  Semaphore wakeup;

  std::mutex result_lock;
  std::condition_variable result_cond;
  std::map<uint64_t, bool> results;

  uint64_t Enqueue(Task task, uint64_t due, bool synchronous) {
    uint64_t id;
    {
      std::lock_guard<SpinLock> lock(queue_lock);
      if (!active) return 0;
      id = NextTaskId();
      queue.insert(Operation{id, due, std::move(task)});
      if (synchronous) pending_sync.insert(id);
    }
    wakeup.Signal();
    return id;
  }

  Task Dequeue(long& wait_ms, uint64_t& id, bool& synchronous) {
    Task task;
    wait_ms = 0;
    id = 0;
    synchronous = false;
    std::lock_guard<SpinLock> lock(queue_lock);
    if (!queue.empty()) {
      auto first = queue.begin();
      const uint64_t now = static_cast<uint64_t>(Tools::SteadyTime());
      if (first->due == 0 || first->due <= now) {
        task = std::move(first->task);
        id = first->id;
        synchronous = pending_sync.erase(id) > 0;
        queue.erase(first);
      }
      if (!queue.empty()) {
        const uint64_t due = queue.begin()->due;
        if (due != 0 && due > now) wait_ms = static_cast<long>(due - now);
      }
    }
    return task;
  }

  bool WaitSync(uint64_t id) {
    std::unique_lock<std::mutex> lock(result_lock);
    result_cond.wait(lock, [&] { return results.count(id) > 0; });
    const bool ran = results[id];
    results.erase(id);
    return ran;
  }

  void CompleteSync(uint64_t id, bool ran) {
    {
      std::lock_guard<std::mutex> lock(result_lock);
      results[id] = ran;
    }
    result_cond.notify_all();
  }

  size_t QueueSize() {
    std::lock_guard<SpinLock> lock(queue_lock);
    return queue.size();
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
}

WorkLoop::Ptr WorkLoop::Create(const char* name) {
  return Ptr(new WorkLoop(name));
}

void WorkLoop::Launch(int threads) {
  if (data_->active.exchange(true)) return;
  threads = std::max(threads, 1);
  auto self = shared_from_this();
  {
    std::unique_lock<std::shared_mutex> lock(data_->threads_lock);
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

bool WorkLoop::Perform(Task task) { return data_->Enqueue(std::move(task), 0, false) != 0; }

uint64_t WorkLoop::PerformAfter(int64_t delay_ms, Task task) {
  const int64_t now = Tools::SteadyTime();
  // Saturates instead of overflowing for "never" delays.
  const int64_t delay = std::clamp<int64_t>(delay_ms, 0, std::numeric_limits<int64_t>::max() - now);
  const int64_t due = now + delay;
  return data_->Enqueue(std::move(task), static_cast<uint64_t>(std::max<int64_t>(due, 1)), false);
}

bool WorkLoop::PerformSync(Task task) {
  const uint64_t id = data_->Enqueue(std::move(task), 0, true);
  if (id == 0) return false;
  return data_->WaitSync(id);
}

void WorkLoop::Cancel(uint64_t& id) {
  if (!data_->active || id == 0) return;
  const uint64_t target = id;
  id = 0;
  bool synchronous = false;
  // Destroyed after the lock is released: what the task holds may post to
  // this loop from its destructor.
  Task removed;
  {
    std::lock_guard<SpinLock> lock(data_->queue_lock);
    for (auto it = data_->queue.begin(); it != data_->queue.end(); ++it) {
      if (it->id == target) {
        removed = std::move(it->task);
        data_->queue.erase(it);
        break;
      }
    }
    synchronous = data_->pending_sync.erase(target) > 0;
  }
  data_->wakeup.Signal();
  if (synchronous) data_->CompleteSync(target, false);
}

uint64_t WorkLoop::CancelAll() {
  uint64_t removed;
  std::set<uint64_t> sync_ids;
  // The tasks are destroyed after the lock is released (see Cancel).
  decltype(data_->queue) tasks;
  {
    std::lock_guard<SpinLock> lock(data_->queue_lock);
    removed = data_->queue.size();
    tasks.swap(data_->queue);
    sync_ids.swap(data_->pending_sync);
  }
  tasks.clear();
  data_->wakeup.Signal();
  if (!sync_ids.empty()) {
    {
      std::lock_guard<std::mutex> lock(data_->result_lock);
      for (uint64_t id : sync_ids) data_->results[id] = false;
    }
    data_->result_cond.notify_all();
  }
  return removed;
}

void WorkLoop::Terminate(bool cancel) {
  NX_LOGGER(0);
  const uint64_t cancelled = cancel ? CancelAll() : 0;
  {
    // Taking the queue lock orders this against a concurrent Enqueue.
    std::lock_guard<SpinLock> lock(data_->queue_lock);
    data_->active = false;
  }
  data_->wakeup.Signal();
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
  if (cancelled > 0) {
    logger.Debug("There are %lu operations were canceled just before terminating.",
                 static_cast<unsigned long>(cancelled));
  }
}

void WorkLoop::Worker() {
  NX_LOGGER(0);
  Tools::SetThreadName(data_->name.c_str());
  logger.Verbose("Thread started");
  WorkLoop* previous = tls_current_loop;
  tls_current_loop = this;
  ++data_->running;

  bool reported_termination = false;
  // Launch waits for one worker's first idle moment, or for the end of a loop
  // terminated before that; only the first worker to get there signals, so the
  // count of "started" stays bounded.
  auto announce_start = [this] {
    if (data_->awaiting_start.exchange(false)) data_->started.Signal();
  };
  for (;;) {
    if (!data_->active && !reported_termination) {
      reported_termination = true;
      const size_t left = data_->QueueSize();
      if (left > 0) {
        logger.Debug("We're terminated. There are %lu more enqueued operations.",
                     static_cast<unsigned long>(left));
      } else {
        logger.Debug("We're terminated. No more operations to execute.");
      }
    }
    long wait_ms = 0;
    uint64_t id = 0;
    bool synchronous = false;
    Task task = data_->Dequeue(wait_ms, id, synchronous);
    if (task) {
      uint8_t current = data_->iteration.load();
      uint8_t next;
      do {
        next = current == 255 ? 1 : static_cast<uint8_t>(current + 1);
      } while (!data_->iteration.compare_exchange_weak(current, next));
      try {
        task();
      } catch (const std::exception& e) {
        logger.Error("Task %llu on '%s' threw: %s", static_cast<unsigned long long>(id),
                     data_->name.c_str(), e.what());
      } catch (...) {
        logger.Error("Task %llu on '%s' threw an unknown exception",
                     static_cast<unsigned long long>(id), data_->name.c_str());
      }
      task = nullptr;  // release what the task held before completing
      if (synchronous) data_->CompleteSync(id, true);
      continue;
    }
    if (!data_->active) break;
    announce_start();
    if (wait_ms > 0) {
      data_->wakeup.Wait(static_cast<long long>(wait_ms));
    } else {
      data_->wakeup.Wait();
    }
  }

  announce_start();
  const uint64_t cancelled = CancelAll();
  --data_->running;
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
  static Ptr main_loop = [] {
    Ptr loop = Create("main");
    loop->data_->active = true;
    return loop;
  }();
  return main_loop;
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
