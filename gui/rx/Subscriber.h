// The receiving end a signal's start block is given.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

#include "gui/rx/Disposable.h"
#include "gui/rx/Error.h"

namespace nexalis::gui::rx {

// Delivers values, then completion or one error, to the callbacks it was made
// with. After completion, an error or disposal nothing more is delivered, and
// what was attached is disposed (the start block's resources).
//
// Thread-safe: events sent from several threads are delivered one at a time
// (a recursive lock, so a callback may send to the same subscriber), and
// dispose() may come from any thread. dispose() does not wait for a delivery
// already running elsewhere; it only stops the ones after it. Callbacks must
// not block on another thread that sends to the same subscriber.
template <class T>
class Subscriber {
 public:
  using NextFn = std::function<void(const T&)>;
  using ErrorFn = std::function<void(const Error&)>;
  using CompletedFn = std::function<void()>;

  Subscriber(NextFn next, ErrorFn error, CompletedFn completed)
      : next_(std::move(next)), error_(std::move(error)), completed_(std::move(completed)) {}
  Subscriber(const Subscriber&) = delete;
  Subscriber& operator=(const Subscriber&) = delete;

  void sendNext(const T& value) {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (disposed_.load()) return;
    if (next_) next_(value);
  }

  void sendError(const Error& error) {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (disposed_.exchange(true)) return;
      if (error_) error_(error);
    }
    attached_.dispose();
  }

  void sendCompleted() {
    {
      std::lock_guard<std::recursive_mutex> lock(mutex_);
      if (disposed_.exchange(true)) return;
      if (completed_) completed_();
    }
    attached_.dispose();
  }

  // Stops all later deliveries and disposes what was attached.
  void dispose() {
    disposed_.store(true);
    attached_.dispose();
  }

  bool isDisposed() const { return disposed_.load(); }

  // Disposed with this subscriber (at once when it already is).
  void attach(Disposable disposable) { attached_.add(std::move(disposable)); }

 private:
  std::recursive_mutex mutex_;
  std::atomic<bool> disposed_{false};
  // Never cleared before destruction: a callback may be running on another
  // thread when dispose() comes.
  const NextFn next_;
  const ErrorFn error_;
  const CompletedFn completed_;
  CompositeDisposable attached_;
};

template <class T>
using SubscriberPtr = std::shared_ptr<Subscriber<T>>;

}  // namespace nexalis::gui::rx
