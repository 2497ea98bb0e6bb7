// Observable values of the models: every write is announced, also a write of
// the value already held (observers count writes, not changes).
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "gui/rx/Disposable.h"
#include "gui/rx/Signal.h"

namespace nexalis::gui::rx {

// Lives on the main queue: no locks. Observers added or removed while it
// notifies take effect from the next notification (a removed one is not
// called again at all).
template <class T>
class Property {
 public:
  explicit Property(T initial = T()) : state_(std::make_shared<State>(std::move(initial))) {}
  ~Property() { end(); }
  Property(Property&&) noexcept = default;
  Property& operator=(Property&& other) noexcept {
    if (this != &other) {
      end();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Property(const Property&) = delete;
  Property& operator=(const Property&) = delete;

  const T& get() const { return state_->value; }

  // Writes, then notifies.
  void set(T value) {
    state_->value = std::move(value);
    notify();
  }

  // Notifies without a write (a value derived from others changed).
  void notify() {
    std::vector<std::shared_ptr<Observer>> observers = state_->observers;
    for (const auto& observer : observers) {
      if (!observer->removed) observer->next(state_->value);
    }
  }

  // Calls the observer after every write (and at once with initial).
  Disposable observe(std::function<void(const T&)> observer, bool initial = false) {
    return add(std::move(observer), {}, initial);
  }

  // The values of later writes (with initial, the current one first);
  // completes when the property is destroyed.
  Signal<T> signal(bool initial = true) const {
    std::weak_ptr<State> weak = state_;
    return Signal<T>::create([weak, initial](SubscriberPtr<T> subscriber) {
      auto state = weak.lock();
      if (!state) {
        subscriber->sendCompleted();
        return Disposable();
      }
      return add(
          state, [subscriber](const T& value) { subscriber->sendNext(value); },
          [subscriber] { subscriber->sendCompleted(); }, initial);
    });
  }

 private:
  struct Observer {
    std::function<void(const T&)> next;
    std::function<void()> ended;
    bool removed = false;
  };
  struct State {
    explicit State(T initial) : value(std::move(initial)) {}
    T value;
    std::vector<std::shared_ptr<Observer>> observers;
  };

  // Signals made by signal() end with the property.
  void end() {
    if (!state_) return;
    std::vector<std::shared_ptr<Observer>> observers = std::move(state_->observers);
    state_->observers.clear();
    for (const auto& observer : observers) {
      if (!observer->removed && observer->ended) observer->ended();
      observer->removed = true;
    }
  }

  Disposable add(std::function<void(const T&)> next, std::function<void()> ended, bool initial) {
    return add(state_, std::move(next), std::move(ended), initial);
  }

  static Disposable add(const std::shared_ptr<State>& state, std::function<void(const T&)> next,
                        std::function<void()> ended, bool initial) {
    auto observer = std::make_shared<Observer>(Observer{std::move(next), std::move(ended)});
    state->observers.push_back(observer);
    if (initial) observer->next(state->value);
    std::weak_ptr<State> weak = state;
    std::weak_ptr<Observer> weakObserver = observer;
    return Disposable([weak, weakObserver] {
      auto observer = weakObserver.lock();
      if (!observer) return;
      observer->removed = true;
      if (auto alive = weak.lock()) std::erase(alive->observers, observer);
    });
  }

  std::shared_ptr<State> state_;
};

}  // namespace nexalis::gui::rx
