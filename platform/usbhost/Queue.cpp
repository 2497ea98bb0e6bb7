#include "platform/usbhost/Queue.h"

#include "common/core/Tools.h"

namespace usbhost {

namespace {

// The state of the queue whose task the calling thread runs, or null.
thread_local const void* currentQueue = nullptr;

}  // namespace

Queue::Ptr Queue::Create(const std::string& label) { return Ptr(new Queue(label)); }

Queue::Queue(std::string label) : state_(std::make_shared<State>()) {
  state_->label = std::move(label);
  worker_ = std::thread([state = state_] { Worker(state); });
}

Queue::~Queue() {
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    state_->ended = true;
  }
  state_->changed.notify_all();
  if (IsCurrent()) {
    // Dropped by one of its own tasks (on the thread or a synchronous
    // caller's): the thread ends after what is queued, with its own state.
    worker_.detach();
  } else {
    worker_.join();
  }
}

void Queue::RunAsCurrent(const State* state, const Task& task) {
  const void* previous = currentQueue;
  currentQueue = state;
  task();
  currentQueue = previous;
}

void Queue::Worker(const std::shared_ptr<State>& state) {
  nexalis::Core::Tools::SetThreadName(state->label.c_str());
  std::unique_lock<std::mutex> lock(state->mutex);
  for (;;) {
    state->idle = true;
    state->changed.wait(
        lock, [&] { return (!state->items.empty() && !state->running) || (state->ended && state->items.empty()); });
    state->idle = false;
    if (state->items.empty()) return;  // ended, nothing left
    Item item = std::move(state->items.front());
    state->items.pop_front();
    state->running = true;
    if (!item.task) {
      // A synchronous caller's turn: it runs its task and gives the queue
      // back. Woken after the lock is let go, it does not wait for it.
      *item.turn = true;
      lock.unlock();
      state->changed.notify_all();
      lock.lock();
      continue;
    }
    lock.unlock();
    RunAsCurrent(state.get(), item.task);
    item.task = nullptr;  // what the task holds goes outside the lock
    lock.lock();
    state->running = false;
  }
}

bool Queue::Async(Task task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->ended) return false;
    state_->items.push_back(Item{std::move(task), nullptr});
    // A running task (on the thread or a caller's) looks at the items when
    // it ends: only a thread waiting for work needs the wake.
    wake = state_->idle && !state_->running;
  }
  if (wake) state_->changed.notify_all();
  return true;
}

bool Queue::RunOrQueue(Task task, bool* ran) {
  if (ran != nullptr) *ran = false;
  if (IsCurrent()) return Async(std::move(task));
  // The task may drop the last reference to the queue: keep the state.
  const std::shared_ptr<State> state = state_;
  bool here = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    if (state->ended) return false;
    if (state->running || !state->items.empty()) {
      state->items.push_back(Item{std::move(task), nullptr, true});
      wake = state->idle && !state->running;
    } else {
      state->running = true;
      here = true;
    }
  }
  if (!here) {
    if (wake) state->changed.notify_all();
    return true;
  }
  if (ran != nullptr) *ran = true;
  RunAsCurrent(state.get(), task);
  task = nullptr;  // what the task holds goes before the queue is given back
  Release(*state, true);
  return true;
}

void Queue::Release(State& state, bool takeHandOvers) {
  std::unique_lock<std::mutex> lock(state.mutex);
  // Only what was queued before the release began: a caller is not kept
  // running hand-overs that keep coming.
  size_t budget = state.items.size();
  while (budget > 0 && !state.items.empty()) {
    Item& front = state.items.front();
    if (!front.task) {
      // The next synchronous caller's turn, given here: the queue's thread
      // is not woken to pass it on.
      *front.turn = true;
      state.items.pop_front();
      lock.unlock();
      state.changed.notify_all();
      return;
    }
    if (!takeHandOvers || !front.handOver) break;
    Item item = std::move(front);
    state.items.pop_front();
    --budget;
    lock.unlock();
    RunAsCurrent(&state, item.task);
    item.task = nullptr;  // what the task holds goes outside the lock
    lock.lock();
  }
  state.running = false;
  const bool wake = !state.items.empty() || state.ended;
  lock.unlock();
  if (wake) state.changed.notify_all();
}

bool Queue::Sync(const Task& task, bool* waited, bool takeHandOvers) {
  if (waited != nullptr) *waited = false;
  if (IsCurrent()) {
    task();
    return true;
  }
  // The task may drop the last reference to the queue: keep the state.
  const std::shared_ptr<State> state = state_;
  {
    std::unique_lock<std::mutex> lock(state->mutex);
    if (state->ended) return false;
    if (state->running || !state->items.empty()) {
      bool turn = false;
      if (waited != nullptr) *waited = true;
      state->items.push_back(Item{nullptr, &turn});
      // The queue's thread passes the turn on when it waits for work; a
      // running task's caller passes it on when it gives the queue back.
      if (state->idle && !state->running) state->changed.notify_all();
      state->changed.wait(lock, [&] { return turn; });
    } else {
      state->running = true;
    }
  }
  RunAsCurrent(state.get(), task);
  Release(*state, takeHandOvers);
  return true;
}

bool Queue::IsCurrent() const { return currentQueue == state_.get(); }

}  // namespace usbhost
