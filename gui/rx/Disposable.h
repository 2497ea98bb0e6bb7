// Cancellation handles of the signals library: a subscription, a timer or
// anything else that can be stopped is given back as a Disposable.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace nexalis::gui::rx {

// Cancels a subscription or a timer. A copyable handle onto shared state:
// every copy disposes the same thing. dispose() runs the action once, on the
// first call from any thread; later calls do nothing. A default-constructed
// Disposable is already disposed.
class Disposable {
 public:
  Disposable() = default;
  explicit Disposable(std::function<void()> onDispose);

  void dispose() const;
  bool isDisposed() const;

 private:
  struct State {
    std::atomic<bool> disposed{false};
    std::function<void()> action;
  };
  std::shared_ptr<State> state_;
};

// A set of disposables disposed together. A copyable handle like Disposable;
// a disposable added after dispose() is disposed at once. Thread-safe.
class CompositeDisposable {
 public:
  CompositeDisposable();

  void add(Disposable disposable) const;
  void dispose() const;
  bool isDisposed() const;
  // A Disposable that disposes this set.
  Disposable asDisposable() const;

 private:
  struct State {
    std::mutex mutex;
    bool disposed = false;
    std::vector<Disposable> items;
  };
  std::shared_ptr<State> state_;
};

// Disposes what it holds when destroyed or given something new: for objects
// that own their subscriptions and timers.
class ScopedDisposable {
 public:
  ScopedDisposable() = default;
  ScopedDisposable(Disposable disposable) : disposable_(std::move(disposable)) {}  // NOLINT: implicit on purpose
  ~ScopedDisposable() { disposable_.dispose(); }
  ScopedDisposable(ScopedDisposable&& other) noexcept : disposable_(std::move(other.disposable_)) {
    other.disposable_ = Disposable();
  }
  ScopedDisposable& operator=(ScopedDisposable&& other) noexcept {
    if (this != &other) {
      disposable_.dispose();
      disposable_ = std::move(other.disposable_);
      other.disposable_ = Disposable();
    }
    return *this;
  }
  ScopedDisposable(const ScopedDisposable&) = delete;
  ScopedDisposable& operator=(const ScopedDisposable&) = delete;

  // Disposes the held one and holds the new one.
  void reset(Disposable disposable = Disposable()) {
    disposable_.dispose();
    disposable_ = std::move(disposable);
  }
  bool isDisposed() const { return disposable_.isDisposed(); }

 private:
  Disposable disposable_;
};

}  // namespace nexalis::gui::rx
