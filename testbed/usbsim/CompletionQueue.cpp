#include "testbed/usbsim/CompletionQueue.h"

#include <semaphore.h>
#include <time.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "common/core/Tools.h"

namespace usbsim {

// The thread sleeps on a semaphore, not on a condition variable: a thread
// woken from a condition variable takes the mutex back marked as contended,
// so letting it go costs a futex call on every completion, and that call
// lies between the device's answer and the completion's work. With the
// semaphore the poster posts one count per sleep it ends (it clears
// `waiting` as it does), and the thread takes the mutex as any other caller.
struct CompletionQueue::State {
  State() { sem_init(&signal, 0, 0); }
  ~State() { sem_destroy(&signal); }

  std::string name;
  std::mutex mutex;
  sem_t signal;  // one count per sleep ended by a poster
  std::condition_variable idle;
  std::deque<Task> immediate;
  std::multimap<Clock::time_point, Task> timed;
  bool stopping = false;
  bool running = false;  // a task is being run
  bool waiting = false;  // the thread sleeps until signalled (or its next timed task)
  uint64_t posted = 0;   // immediate tasks posted so far
  uint64_t done = 0;     // immediate tasks run so far
  std::thread thread;

  // Under the mutex: whether a post has to signal the sleeping thread; the
  // post then signals once the mutex is let go (the thread does not wake
  // only to wait for it).
  bool TakeSleeperLocked() {
    const bool sleeping = waiting;
    waiting = false;
    return sleeping;
  }

  // Sleeps until signalled, or until `when` when given. A count posted for
  // a sleep that timed out meanwhile ends the next sleep early: the loop
  // then finds nothing and sleeps again.
  void Sleep(const Clock::time_point* when) {
    if (when == nullptr) {
      while (sem_wait(&signal) != 0 && errno == EINTR) {
      }
      return;
    }
    // steady_clock is CLOCK_MONOTONIC.
    const auto since = std::chrono::duration_cast<std::chrono::nanoseconds>(when->time_since_epoch()).count();
    struct timespec deadline {};
    deadline.tv_sec = static_cast<time_t>(since / 1000000000LL);
    deadline.tv_nsec = static_cast<long>(since % 1000000000LL);
    while (sem_clockwait(&signal, CLOCK_MONOTONIC, &deadline) != 0 && errno == EINTR) {
    }
  }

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
      Clock::time_point when;
      const bool hasTimed = !timed.empty();
      if (hasTimed) {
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
        when = first->first;
      }
      waiting = true;
      lock.unlock();
      Sleep(hasTimed ? &when : nullptr);
      lock.lock();
      waiting = false;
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
    wake = state_->TakeSleeperLocked();
  }
  if (wake) sem_post(&state_->signal);
  return true;
}

bool CompletionQueue::PostAt(Clock::time_point when, Task task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->stopping) return false;
    state_->timed.emplace(when, std::move(task));
    wake = state_->TakeSleeperLocked();
  }
  if (wake) sem_post(&state_->signal);
  return true;
}

bool CompletionQueue::IsCurrent() const { return std::this_thread::get_id() == state_->thread.get_id(); }

void CompletionQueue::Shutdown() {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->stopping = true;
    wake = state_->TakeSleeperLocked();
  }
  if (wake) sem_post(&state_->signal);
  Drain();
}

void CompletionQueue::Drain() {
  if (IsCurrent()) return;
  std::unique_lock<std::mutex> lock(state_->mutex);
  const uint64_t target = state_->posted;
  state_->idle.wait(lock, [&] { return state_->done >= target; });
}

}  // namespace usbsim
