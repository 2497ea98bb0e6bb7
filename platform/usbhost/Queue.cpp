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
    state->changed.wait(
        lock, [&] { return (!state->items.empty() && !state->running) || (state->ended && state->items.empty()); });
    if (state->items.empty()) return;  // ended, nothing left
    Item item = std::move(state->items.front());
    state->items.pop_front();
    state->running = true;
    if (!item.task) {
      // A synchronous caller's turn: it runs its task and gives the queue back.
      *item.turn = true;
      state->changed.notify_all();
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
  {
    std::lock_guard<std::mutex> lock(state_->mutex);
    if (state_->ended) return false;
    state_->items.push_back(Item{std::move(task), nullptr});
  }
  state_->changed.notify_all();
  return true;
}

bool Queue::Sync(const Task& task, bool* waited) {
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
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return turn; });
    } else {
      state->running = true;
    }
  }
  RunAsCurrent(state.get(), task);
  {
    std::lock_guard<std::mutex> lock(state->mutex);
    state->running = false;
  }
  state->changed.notify_all();
  return true;
}

bool Queue::IsCurrent() const { return currentQueue == state_.get(); }

}  // namespace usbhost
