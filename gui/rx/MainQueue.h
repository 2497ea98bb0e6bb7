// The main queue: where the application's models, handlers and signal start
// blocks run. Behind an interface so tests drive it by hand
// (gui/testing/ManualMainQueue.h) and the integration test and the
// application run a real one.
#pragma once

#include <chrono>
#include <functional>

#include "gui/rx/Disposable.h"

namespace nexalis::gui::rx {

// Work posted from any thread runs later on the main thread, in the order it
// was posted. post() and postAfter() are thread-safe.
class MainQueue {
 public:
  virtual ~MainQueue() = default;
  virtual void post(std::function<void()> work) = 0;
  // Runs the work once the delay has passed, unless the Disposable is
  // disposed first.
  virtual Disposable postAfter(std::chrono::milliseconds delay, std::function<void()> work) = 0;
  virtual bool isMainThread() const = 0;
};

// The installed queue. Using it with none installed is a programming error
// (the process aborts with a message).
MainQueue& Main();
bool HasMain();

// Installs a queue for its lifetime, then puts back the one before it.
class ScopedMainQueue {
 public:
  explicit ScopedMainQueue(MainQueue& queue);
  ~ScopedMainQueue();
  ScopedMainQueue(const ScopedMainQueue&) = delete;
  ScopedMainQueue& operator=(const ScopedMainQueue&) = delete;

 private:
  MainQueue* previous_;
};

}  // namespace nexalis::gui::rx
