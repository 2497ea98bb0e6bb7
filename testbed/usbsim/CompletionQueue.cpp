#include "testbed/usbsim/CompletionQueue.h"

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/core/Tools.h"

namespace usbsim {

struct CompletionQueue::State {
  std::string name;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<Task> immediate;
  std::multimap<Clock::time_point, Task> timed;
  bool stopping = false;
  bool running = false;  // a task is being run
  bool waiting = false;  // the thread sleeps until woken (or its next timed task)
  uint64_t posted = 0;   // immediate tasks posted so far
  uint64_t done = 0;     // immediate tasks run so far
  std::thread thread;

  void Run() {
    nexalis::Core::Tools::SetThreadName(name.c_str());
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      if (!immediate.empty()) {
        Task task = std::move(immediate.front());
        immediate.pop_front();
        running = true;
        lock.unlock();
        task();
        task = nullptr;  // destroyed outside the lock: it may own anything
        lock.lock();
        running = false;
        ++done;
        idle.notify_all();
        continue;
      }
      if (stopping) break;
      if (!timed.empty()) {
        auto first = timed.begin();
        if (first->first <= Clock::now()) {
          Task task = std::move(first->second);
          timed.erase(first);
          running = true;
          lock.unlock();
          task();
          task = nullptr;
          lock.lock();
          running = false;
          continue;
        }
        waiting = true;
        wake.wait_until(lock, first->first);
        waiting = false;
      } else {
        waiting = true;
        wake.wait(lock);
        waiting = false;
      }
    }
    // Timed tasks are dropped; destroy them outside the lock.
    std::multimap<Clock::time_point, Task> dropped;
    dropped.swap(timed);
    lock.unlock();
  }
};

CompletionQueue::CompletionQueue(std::string name) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  // The thread holds the state, so it can outlive the queue when detached.
  std::shared_ptr<State> state = state_;
  state_->thread = std::thread([state] { state->Run(); });
}

CompletionQueue::~CompletionQueue() {
  Shutdown();
  if (state_->thread.joinable()) {
    if (IsCurrent()) {
      state_->thread.detach();
    } else {
      state_->thread.join();
    }
  }
}

bool CompletionQueue::Post(Task task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return false;
    state_->immediate.push_back(std::move(task));
    ++state_->posted;
    // A thread that is running a task looks at the queue before it sleeps.
    wake = state_->waiting;
  }
  // Woken after the lock is let go, the thread does not wake only to wait
  // for it.
  if (wake) state_->wake.notify_one();
  return true;
}

bool CompletionQueue::PostAt(Clock::time_point when, Task task) {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->stopping) return false;
  state_->timed.emplace(when, std::move(task));
  state_->wake.notify_one();
  return true;
}

bool CompletionQueue::IsCurrent() const { return std::this_thread::get_id() == state_->thread.get_id(); }

void CompletionQueue::Shutdown() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    state_->wake.notify_one();
  }
  Drain();
}

void CompletionQueue::Drain() {
  if (IsCurrent()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  const uint64_t target = state_->posted;
  state_->idle.wait(lock, [&] { return state_->done >= target; });
}

}  // namespace usbsim
