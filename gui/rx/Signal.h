// Signals: values over time, then completion or one error. A signal is cold:
// its start block runs once per subscription, unless replayLazily() shares
// one start among all subscribers.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "gui/rx/Disposable.h"
#include "gui/rx/Error.h"
#include "gui/rx/MainQueue.h"
#include "gui/rx/Subscriber.h"

namespace nexalis::gui::rx {

template <class T>
class Signal {
 public:
  using ValueType = T;
  // Given the subscriber; gives back what stops the work it started.
  using Start = std::function<Disposable(SubscriberPtr<T>)>;

  // A default-made signal never sends anything.
  Signal() = default;

  // Cold: the start block runs once per subscription.
  static Signal create(Start start) {
    Signal signal;
    signal.start_ = std::make_shared<const Start>(std::move(start));
    return signal;
  }
  static Signal just(T value) {
    return create([value = std::move(value)](SubscriberPtr<T> subscriber) {
      subscriber->sendNext(value);
      subscriber->sendCompleted();
      return Disposable();
    });
  }
  static Signal fail(Error error) {
    return create([error = std::move(error)](SubscriberPtr<T> subscriber) {
      subscriber->sendError(error);
      return Disposable();
    });
  }
  static Signal empty() {
    return create([](SubscriberPtr<T> subscriber) {
      subscriber->sendCompleted();
      return Disposable();
    });
  }
  static Signal never() { return Signal(); }

  // What the application's commands return: the start block runs on the
  // queue at the first subscription, once, and its values and outcome reach
  // every subscriber, also those that come after it ended. Never subscribed,
  // it never starts.
  static Signal command(Start start, MainQueue& queue) {
    return create(std::move(start)).subscribeOn(queue).replayLazily();
  }

  // Subscribes callbacks; the Disposable ends the subscription.
  Disposable subscribe(std::function<void(const T&)> next, std::function<void(const Error&)> error = {},
                       std::function<void()> completed = {}) const {
    auto subscriber = std::make_shared<Subscriber<T>>(std::move(next), std::move(error), std::move(completed));
    subscribeWith(subscriber);
    std::weak_ptr<Subscriber<T>> weak = subscriber;
    return Disposable([weak] {
      if (auto alive = weak.lock()) alive->dispose();
    });
  }

  // Runs the start block for a subscriber the caller made (operators pass
  // theirs through). The start block's Disposable is attached to it.
  void subscribeWith(const SubscriberPtr<T>& subscriber) const {
    if (!start_ || subscriber->isDisposed()) return;
    subscriber->attach((*start_)(subscriber));
  }

  template <class F>
  auto map(F f) const {
    using U = std::decay_t<std::invoke_result_t<F&, const T&>>;
    Signal source = *this;
    return Signal<U>::create([source, f = std::move(f)](SubscriberPtr<U> subscriber) mutable {
      return source.subscribe([subscriber, f](const T& value) mutable { subscriber->sendNext(f(value)); },
                              ForwardError(subscriber), ForwardCompleted(subscriber));
    });
  }

  Signal filter(std::function<bool(const T&)> keep) const {
    Signal source = *this;
    return create([source, keep = std::move(keep)](SubscriberPtr<T> subscriber) {
      return source.subscribe(
          [subscriber, keep](const T& value) {
            if (keep(value)) subscriber->sendNext(value);
          },
          ForwardError(subscriber), ForwardCompleted(subscriber));
    });
  }

  // Drops the first count values.
  Signal skip(int count) const {
    Signal source = *this;
    return create([source, count](SubscriberPtr<T> subscriber) {
      // Per subscription; the source's deliveries come one at a time.
      auto skipped = std::make_shared<int>(0);
      return source.subscribe(
          [subscriber, skipped, count](const T& value) {
            if (*skipped < count) {
              ++*skipped;
              return;
            }
            subscriber->sendNext(value);
          },
          ForwardError(subscriber), ForwardCompleted(subscriber));
    });
  }

  // Sends the first count values, then completes.
  Signal take(int count) const {
    Signal source = *this;
    return create([source, count](SubscriberPtr<T> subscriber) {
      if (count <= 0) {
        subscriber->sendCompleted();
        return Disposable();
      }
      auto taken = std::make_shared<int>(0);
      return source.subscribe(
          [subscriber, taken, count](const T& value) {
            subscriber->sendNext(value);
            if (++*taken == count) subscriber->sendCompleted();
          },
          ForwardError(subscriber), ForwardCompleted(subscriber));
    });
  }

  // Values of all signals as they come; completes when all have completed,
  // fails with the first error.
  static Signal merge(std::vector<Signal> signals) {
    return create([signals = std::move(signals)](SubscriberPtr<T> subscriber) {
      if (signals.empty()) {
        subscriber->sendCompleted();
        return Disposable();
      }
      CompositeDisposable subscriptions;
      auto running = std::make_shared<std::atomic<size_t>>(signals.size());
      for (const Signal& signal : signals) {
        subscriptions.add(signal.subscribe([subscriber](const T& value) { subscriber->sendNext(value); },
                                           ForwardError(subscriber),
                                           [subscriber, running] {
                                             if (--*running == 0) subscriber->sendCompleted();
                                           }));
      }
      return subscriptions.asDisposable();
    });
  }

  // Completes when until sends a value or completes (its error is ignored).
  template <class U>
  Signal takeUntil(Signal<U> until) const {
    Signal source = *this;
    return create([source, until = std::move(until)](SubscriberPtr<T> subscriber) {
      CompositeDisposable subscriptions;
      subscriptions.add(until.subscribe([subscriber](const U&) { subscriber->sendCompleted(); }, {},
                                        [subscriber] { subscriber->sendCompleted(); }));
      if (!subscriber->isDisposed()) {
        subscriptions.add(source.subscribe([subscriber](const T& value) { subscriber->sendNext(value); },
                                           ForwardError(subscriber), ForwardCompleted(subscriber)));
      }
      return subscriptions.asDisposable();
    });
  }

  // The start block runs on the queue, later; a subscription disposed before
  // then never starts it.
  Signal subscribeOn(MainQueue& queue) const {
    Signal source = *this;
    MainQueue* target = &queue;
    return create([source, target](SubscriberPtr<T> subscriber) {
      target->post([source, subscriber] { source.subscribeWith(subscriber); });
      return Disposable();
    });
  }

  // Every event is delivered through the queue, in order.
  Signal deliverOn(MainQueue& queue) const {
    Signal source = *this;
    MainQueue* target = &queue;
    return create([source, target](SubscriberPtr<T> subscriber) {
      return source.subscribe(
          [subscriber, target](const T& value) { target->post([subscriber, value] { subscriber->sendNext(value); }); },
          [subscriber, target](const Error& error) {
            target->post([subscriber, error] { subscriber->sendError(error); });
          },
          [subscriber, target] { target->post([subscriber] { subscriber->sendCompleted(); }); });
    });
  }

  // Started on the first subscription, once. Every value and the outcome are
  // recorded and replayed to each later subscriber. Disposing subscribers
  // stops their deliveries but neither stops nor re-runs the start.
  // Deliveries hold the shared state's lock (then the subscriber's), so a
  // callback must not wait for another thread that subscribes to the same
  // signal.
  Signal replayLazily() const {
    auto shared = std::make_shared<Replay>();
    shared->source = *this;
    return create([shared](SubscriberPtr<T> subscriber) {
      bool startNow = false;
      {
        std::lock_guard<std::recursive_mutex> lock(shared->mutex);
        for (const T& value : shared->values) subscriber->sendNext(value);
        if (shared->error) {
          subscriber->sendError(*shared->error);
        } else if (shared->completed) {
          subscriber->sendCompleted();
        } else if (!subscriber->isDisposed()) {
          shared->subscribers.push_back(subscriber);
        }
        startNow = !std::exchange(shared->started, true);
      }
      if (startNow) Replay::Start(shared);
      // Runs when the subscriber is disposed: it leaves the list.
      std::weak_ptr<Replay> weak = shared;
      return Disposable([weak] {
        auto alive = weak.lock();
        if (!alive) return;
        std::lock_guard<std::recursive_mutex> lock(alive->mutex);
        std::erase_if(alive->subscribers, [](const SubscriberPtr<T>& each) { return each->isDisposed(); });
      });
    });
  }

 private:
  template <class>
  friend class Signal;

  template <class U>
  static std::function<void(const Error&)> ForwardError(const SubscriberPtr<U>& subscriber) {
    return [subscriber](const Error& error) { subscriber->sendError(error); };
  }
  template <class U>
  static std::function<void()> ForwardCompleted(const SubscriberPtr<U>& subscriber) {
    return [subscriber] { subscriber->sendCompleted(); };
  }

  // The shared state of replayLazily(). Its lock is held while delivering,
  // so a subscriber that joins gets the recorded events before the new ones.
  struct Replay {
    std::recursive_mutex mutex;
    Signal source;
    bool started = false;
    std::vector<T> values;
    std::optional<Error> error;
    bool completed = false;
    std::vector<SubscriberPtr<T>> subscribers;

    static void Start(const std::shared_ptr<Replay>& shared) {
      Signal source;
      {
        std::lock_guard<std::recursive_mutex> lock(shared->mutex);
        source = std::move(shared->source);
      }
      // Never disposed: the work runs to its end for the later subscribers.
      source.subscribe(
          [shared](const T& value) {
            std::lock_guard<std::recursive_mutex> lock(shared->mutex);
            shared->values.push_back(value);
            std::vector<SubscriberPtr<T>> subscribers = shared->subscribers;
            for (const auto& subscriber : subscribers) subscriber->sendNext(value);
          },
          [shared](const Error& error) {
            std::lock_guard<std::recursive_mutex> lock(shared->mutex);
            shared->error = error;
            std::vector<SubscriberPtr<T>> subscribers = std::move(shared->subscribers);
            shared->subscribers.clear();
            for (const auto& subscriber : subscribers) subscriber->sendError(error);
          },
          [shared] {
            std::lock_guard<std::recursive_mutex> lock(shared->mutex);
            shared->completed = true;
            std::vector<SubscriberPtr<T>> subscribers = std::move(shared->subscribers);
            shared->subscribers.clear();
            for (const auto& subscriber : subscribers) subscriber->sendCompleted();
          });
    }
  };

  std::shared_ptr<const Start> start_;
};

}  // namespace nexalis::gui::rx
