/*
 * Checks signals from subscription to their end: the factories, the operators, sharing through
 * replayLazily() and command(), and the locking of subscribers. Most tests put a hand-driven
 * source under an operator, push events into the captured subscribers and compare what a recorder
 * at the far end received. Counting starts and disposals shows whether ending a subscription also
 * reaches back to the source. Tests with a queue run it by hand, so the state before and after
 * delivery can be checked. The last ones use real threads and assert only what holds for any
 * interleaving.
 */
#include "gui/rx/Signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/SignalRecorder.h"

namespace nexalis::gui::rx {
namespace {

using Testing::ManualMainQueue;
using Testing::SignalRecorder;

const Error kTimeout{"timeout", -1, Json::Value("late")};

// A signal whose subscriptions the test drives: it counts starts and keeps
// the subscribers, and counts the disposals of what the starts returned.
struct Source {
  // Counted when the start block runs, not when signal() is called, so 0 proves that an operator
  // has not subscribed yet.
  int starts = 0;
  int disposals = 0;
  std::vector<SubscriberPtr<int>> subscribers;

  Signal<int> signal() {
    // The start block and its Disposable capture this, so the Source has to stay in place and
    // outlive the subscriptions made from it.
    return Signal<int>::create([this](SubscriberPtr<int> subscriber) {
      ++starts;
      subscribers.push_back(subscriber);
      return Disposable([this] { ++disposals; });
    });
  }
  // Also sends to subscribers that have ended or been disposed. They stay in the list on purpose,
  // so that tests can show late events being ignored.
  void sendNext(int value) {
    for (auto& subscriber : subscribers) subscriber->sendNext(value);
  }
};

TEST(Signal, ColdStartsOncePerSubscriptionAndEndsOnce) {
  Source source;
  SignalRecorder<int> first, second;
  first.record(source.signal());
  Disposable secondSubscription = second.record(source.signal());
  EXPECT_EQ(source.starts, 2);

  source.subscribers[0]->sendNext(1);
  source.subscribers[0]->sendCompleted();
  // Events after the completion: neither the value nor the error may reach the recorder.
  source.subscribers[0]->sendNext(2);
  source.subscribers[0]->sendError(kTimeout);
  EXPECT_EQ(first.values, std::vector<int>{1});
  EXPECT_EQ(first.completions, 1);
  EXPECT_FALSE(first.error);
  // Completion disposes what the start block gave back.
  EXPECT_EQ(source.disposals, 1);

  secondSubscription.dispose();
  EXPECT_EQ(source.disposals, 2);
  // The source still holds this subscriber, so the value does reach it and is dropped because it
  // is disposed.
  source.subscribers[1]->sendNext(3);
  EXPECT_TRUE(second.values.empty());
  EXPECT_TRUE(source.subscribers[1]->isDisposed());
}

TEST(Signal, ErrorEndsTheSignal) {
  Source source;
  SignalRecorder<int> recorder;
  recorder.record(source.signal());
  source.subscribers[0]->sendError(kTimeout);
  source.subscribers[0]->sendCompleted();
  source.sendNext(1);
  ASSERT_TRUE(recorder.error);
  EXPECT_EQ(*recorder.error, kTimeout);
  EXPECT_EQ(recorder.completions, 0);
  EXPECT_TRUE(recorder.values.empty());
  EXPECT_EQ(source.disposals, 1);
}

TEST(Signal, FactorySignals) {
  SignalRecorder<int> just, fail, empty, never;
  just.record(Signal<int>::just(7));
  fail.record(Signal<int>::fail(kTimeout));
  empty.record(Signal<int>::empty());
  // A signal with no start block: subscribing returns at once and no event can follow.
  never.record(Signal<int>::never());
  EXPECT_EQ(just.values, std::vector<int>{7});
  EXPECT_EQ(just.completions, 1);
  EXPECT_EQ(fail.error, kTimeout);
  EXPECT_EQ(empty.completions, 1);
  EXPECT_TRUE(empty.values.empty());
  EXPECT_FALSE(never.ended());
}

TEST(Signal, MapAndFilter) {
  Source source;
  SignalRecorder<std::string> recorder;
  // The filter runs first, on the integers, so only 1, 3 and 5 are turned into strings.
  recorder.record(source.signal().filter([](const int& value) { return value % 2 == 1; }).map([](const int& value) {
    return "#" + std::to_string(value);
  }));
  for (int value = 1; value <= 5; ++value) source.sendNext(value);
  source.subscribers[0]->sendCompleted();
  EXPECT_EQ(recorder.values, (std::vector<std::string>{"#1", "#3", "#5"}));
  EXPECT_EQ(recorder.completions, 1);
}

TEST(Signal, SkipAndTake) {
  struct Case {
    const char* name;
    std::function<Signal<int>(Signal<int>)> apply;
    std::vector<int> values;
    // True where take() itself completes the signal. The source sends four values and no
    // completion, so otherwise the recorder must see none.
    bool completedEarly;
  };
  const std::vector<Case> cases = {
      {"skip 0", [](Signal<int> s) { return s.skip(0); }, {1, 2, 3, 4}, false},
      {"skip 1", [](Signal<int> s) { return s.skip(1); }, {2, 3, 4}, false},
      {"skip more than sent", [](Signal<int> s) { return s.skip(9); }, {}, false},
      {"take 2", [](Signal<int> s) { return s.take(2); }, {1, 2}, true},
      {"take more than sent", [](Signal<int> s) { return s.take(9); }, {1, 2, 3, 4}, false},
      {"skip 1 take 2", [](Signal<int> s) { return s.skip(1).take(2); }, {2, 3}, true},
  };
  for (const Case& test : cases) {
    Source source;
    SignalRecorder<int> recorder;
    recorder.record(test.apply(source.signal()));
    // For "skip 1 take 2", 1 is dropped, 2 and 3 pass, and the second value taken completes the
    // signal, so 4 finds it ended.
    for (int value = 1; value <= 4; ++value) source.sendNext(value);
    EXPECT_EQ(recorder.values, test.values) << test.name;
    EXPECT_EQ(recorder.completions, test.completedEarly ? 1 : 0) << test.name;
    // Ending early also stops the source.
    EXPECT_EQ(source.disposals, test.completedEarly ? 1 : 0) << test.name;
  }
}

TEST(Signal, TakeZeroNeverStartsTheSource) {
  Source source;
  SignalRecorder<int> recorder;
  recorder.record(source.signal().take(0));
  // take(0) completes before it would subscribe to the source, so no work is begun for a result
  // nobody wants.
  EXPECT_EQ(source.starts, 0);
  EXPECT_EQ(recorder.completions, 1);
}

TEST(Signal, MergeInterleavesAndCompletesAfterAll) {
  Source a, b;
  SignalRecorder<int> recorder;
  recorder.record(Signal<int>::merge({a.signal(), b.signal()}));
  a.sendNext(1);
  b.sendNext(2);
  a.sendNext(3);
  a.subscribers[0]->sendCompleted();
  // The merge counts the signals still running: a's completion takes it from 2 to 1, and only b's
  // brings it to 0 and completes the result.
  EXPECT_EQ(recorder.completions, 0);
  b.sendNext(4);
  b.subscribers[0]->sendCompleted();
  EXPECT_EQ(recorder.values, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(recorder.completions, 1);
}

TEST(Signal, MergeFailsWithTheFirstErrorAndStopsTheOthers) {
  Source a, b;
  SignalRecorder<int> recorder;
  recorder.record(Signal<int>::merge({a.signal(), b.signal()}));
  a.subscribers[0]->sendError(kTimeout);
  // The error has already ended the merged subscriber and with it the subscription to b, so this
  // value goes nowhere.
  b.sendNext(1);
  EXPECT_EQ(recorder.error, kTimeout);
  EXPECT_TRUE(recorder.values.empty());
  EXPECT_EQ(b.disposals, 1);

  SignalRecorder<int> none;
  // With no signals there is no completion to count down, so merge() completes an empty list
  // directly; it would otherwise stay open for good.
  none.record(Signal<int>::merge({}));
  EXPECT_EQ(none.completions, 1);
}

TEST(Signal, TakeUntilEndsOnTheTriggersValueOrCompletion) {
  for (bool byCompletion : {false, true}) {
    Source source, trigger;
    SignalRecorder<int> recorder;
    recorder.record(source.signal().takeUntil(trigger.signal()));
    source.sendNext(1);
    if (byCompletion) {
      trigger.subscribers[0]->sendCompleted();
    } else {
      trigger.sendNext(0);
    }
    source.sendNext(2);
    EXPECT_EQ(recorder.values, std::vector<int>{1});
    EXPECT_EQ(recorder.completions, 1);
    // Both subscriptions sit in one composite, so the end of the result disposes the source and
    // the trigger alike.
    EXPECT_EQ(source.disposals, 1);
    EXPECT_EQ(trigger.disposals, 1);
  }
}

TEST(Signal, TakeUntilIgnoresTheTriggersErrorAndAlreadyEndedTriggerSkipsTheSource) {
  Source source, trigger;
  SignalRecorder<int> recorder;
  recorder.record(source.signal().takeUntil(trigger.signal()));
  // takeUntil() subscribes to the trigger without an error callback, so this ends the trigger's
  // subscription alone and the source's values go on.
  trigger.subscribers[0]->sendError(kTimeout);
  source.sendNext(1);
  EXPECT_EQ(recorder.values, std::vector<int>{1});
  EXPECT_FALSE(recorder.ended());

  Source unstarted;
  SignalRecorder<int> ended;
  // The trigger is subscribed first and sends its value during that call. The result has then
  // ended before the source's turn, and the source is never started.
  ended.record(unstarted.signal().takeUntil(Signal<Unit>::just(Unit{})));
  EXPECT_EQ(unstarted.starts, 0);
  EXPECT_EQ(ended.completions, 1);
}

TEST(Signal, SubscribeOnStartsOnTheQueueUnlessDisposedFirst) {
  ManualMainQueue queue;
  Source source;
  SignalRecorder<int> kept, dropped;
  kept.record(source.signal().subscribeOn(queue));
  Disposable droppedSubscription = dropped.record(source.signal().subscribeOn(queue));
  EXPECT_EQ(source.starts, 0);
  // The posted work stays in the queue. When it runs, it finds the subscriber disposed and returns
  // without calling the start block, which is why starts ends at 1 and not 2.
  droppedSubscription.dispose();
  queue.runPending();
  EXPECT_EQ(source.starts, 1);
  source.sendNext(5);
  EXPECT_EQ(kept.values, std::vector<int>{5});
  EXPECT_TRUE(dropped.values.empty());
}

TEST(Signal, DeliverOnPostsEveryEventInOrder) {
  ManualMainQueue queue;
  Source source;
  SignalRecorder<int> recorder;
  recorder.record(source.signal().deliverOn(queue));
  source.sendNext(1);
  source.sendNext(2);
  // The source's side ends here, at once, but the completion is posted behind the two values and
  // so cannot overtake them.
  source.subscribers[0]->sendCompleted();
  EXPECT_TRUE(recorder.values.empty());
  EXPECT_EQ(recorder.completions, 0);
  queue.runPending();
  EXPECT_EQ(recorder.values, (std::vector<int>{1, 2}));
  EXPECT_EQ(recorder.completions, 1);

  // Disposed before the queue runs: nothing of what was posted arrives.
  Source later;
  SignalRecorder<int> disposed;
  Disposable subscription = disposed.record(later.signal().deliverOn(queue));
  later.sendNext(3);
  // The work for 3 is already posted and will still run; it sends to a disposed subscriber, which
  // passes nothing on.
  subscription.dispose();
  queue.runPending();
  EXPECT_TRUE(disposed.values.empty());
}

TEST(Signal, ReplayLazilyStartsOnceAndReplaysToLateSubscribers) {
  Source source;
  // Copies of this signal share one replay state. Calling replayLazily() again on the source would
  // make a second state with a start of its own.
  Signal<int> shared = source.signal().replayLazily();
  EXPECT_EQ(source.starts, 0);
  SignalRecorder<int> first, second, late;
  first.record(shared);
  second.record(shared);
  EXPECT_EQ(source.starts, 1);
  source.sendNext(1);
  source.sendNext(2);
  source.subscribers[0]->sendCompleted();
  // Gets both values and the completion from the record while subscribing, without touching the
  // source again.
  late.record(shared);
  EXPECT_EQ(source.starts, 1);
  for (auto* recorder : {&first, &second, &late}) {
    EXPECT_EQ(recorder->values, (std::vector<int>{1, 2}));
    EXPECT_EQ(recorder->completions, 1);
  }
}

TEST(Signal, ReplayLazilyKeepsRunningWhenSubscribersLeave) {
  Source source;
  Signal<int> shared = source.signal().replayLazily();
  SignalRecorder<int> leaving, late;
  Disposable subscription = leaving.record(shared);
  source.sendNext(1);
  subscription.dispose();
  // The source goes on: leaving does not stop it.
  EXPECT_EQ(source.disposals, 0);
  // Nobody is subscribed now, but the value is still recorded, and so is the error that follows;
  // the late subscriber below receives them.
  source.sendNext(2);
  source.subscribers[0]->sendError(kTimeout);
  EXPECT_EQ(leaving.values, std::vector<int>{1});
  EXPECT_FALSE(leaving.ended());

  late.record(shared);
  EXPECT_EQ(source.starts, 1);
  EXPECT_EQ(late.values, (std::vector<int>{1, 2}));
  EXPECT_EQ(late.error, kTimeout);
}

// A command: one start on the main queue for any number of subscribers,
// the same outcome to all, no start without a subscriber.
TEST(Signal, CommandStartsOnceOnTheQueueForAllSubscribers) {
  ManualMainQueue queue;
  int calls = 0;
  // The subscriber handed to the start block, kept so that the test can play the part of work that
  // finishes later.
  SubscriberPtr<Json::Value> pending;
  auto command = Signal<Json::Value>::command(
      [&](SubscriberPtr<Json::Value> subscriber) {
        EXPECT_TRUE(queue.isMainThread());
        ++calls;
        pending = subscriber;
        return Disposable();
      },
      queue);
  auto unused = Signal<Json::Value>::command(
      [&](SubscriberPtr<Json::Value>) {
        ++calls;
        return Disposable();
      },
      queue);
  // Making a command posts nothing; only a subscription does. Running the queue here would show a
  // start that came too early.
  queue.runPending();
  EXPECT_EQ(calls, 0);

  SignalRecorder<Json::Value> first, second, late;
  first.record(command);
  // Joins after the start was posted but before it ran. The first subscription has marked the
  // command as started, so no second start is posted.
  second.record(command);
  EXPECT_EQ(calls, 0);
  queue.runPending();
  EXPECT_EQ(calls, 1);
  // Stops the test here if the start block did not run, before pending is used.
  ASSERT_TRUE(pending);

  Json::Value result;
  result["error"] = "";
  pending->sendNext(result);
  pending->sendCompleted();
  late.record(command);
  // The late subscriber already has its events from the record. Running the queue again would
  // bring out a wrongly posted second start, which the count below rules out.
  queue.runPending();
  EXPECT_EQ(calls, 1);
  for (auto* recorder : {&first, &second, &late}) {
    EXPECT_EQ(recorder->values, std::vector<Json::Value>{result});
    EXPECT_EQ(recorder->completions, 1);
  }
}

TEST(Signal, CommandSubscriberThatCancelsGetsNothingAndOthersStillGetTheOutcome) {
  ManualMainQueue queue;
  SubscriberPtr<int> pending;
  auto command = Signal<int>::command(
      [&](SubscriberPtr<int> subscriber) {
        pending = subscriber;
        return Disposable();
      },
      queue);
  SignalRecorder<int> cancelled, waiting;
  Disposable subscription = cancelled.record(command);
  // Cancelled while the start is still waiting in the queue. The command subscribes to its source
  // on its own behalf, so the start is not called off, and the next subscriber is served by it.
  subscription.dispose();
  waiting.record(command);
  queue.runPending();
  ASSERT_TRUE(pending);
  pending->sendError(kTimeout);
  EXPECT_FALSE(cancelled.ended());
  EXPECT_EQ(waiting.error, kTimeout);
}

// Values sent from another thread while subscribers join: each sees every
// value exactly once, in order, whatever the interleaving.
TEST(Signal, ReplayLazilyGivesEachJoiningSubscriberTheWholeSequence) {
  constexpr int kValues = 2000;
  constexpr int kSubscribers = 20;
  SubscriberPtr<int> producer;
  auto shared = Signal<int>::create([&](SubscriberPtr<int> subscriber) {
                  producer = subscriber;
                  return Disposable();
                }).replayLazily();
  std::vector<SignalRecorder<int>> recorders(kSubscribers);
  // Subscribing runs the start block within this call, so producer is set before the sender thread
  // uses it.
  recorders[0].record(shared);
  ASSERT_TRUE(producer);
  std::thread sender([&] {
    for (int value = 0; value < kValues; ++value) producer->sendNext(value);
    producer->sendCompleted();
  });
  // Joins while values are being sent. Replaying the record and entering the list happen under one
  // lock, which recording and delivering a value also take. A value is therefore either in the
  // replayed part or delivered afterwards, never both and never neither.
  for (int i = 1; i < kSubscribers; ++i) recorders[i].record(shared);
  // The sender's thread delivers into the recorders, so they are read only once it has finished.
  sender.join();
  std::vector<int> expected(kValues);
  for (int value = 0; value < kValues; ++value) expected[value] = value;
  for (int i = 0; i < kSubscribers; ++i) {
    EXPECT_EQ(recorders[i].values, expected) << "subscriber " << i;
    EXPECT_EQ(recorders[i].completions, 1) << "subscriber " << i;
  }
}

// Deliveries from several threads come one at a time, and once dispose()
// has returned at most the delivery already running completes.
TEST(Subscriber, DeliveriesFromThreadsAreSerialisedAndStopAtDisposal) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> delivered{0};
  auto subscriber = std::make_shared<Subscriber<int>>(
      [&](const int&) {
        // Anything but 0 before the increment means that another thread is inside the callback at
        // this moment.
        if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
        delivered.fetch_add(1);
        inside.fetch_sub(1);
      },
      nullptr, nullptr);
  // Holds the senders back until all of them exist, so that they really compete.
  std::atomic<bool> go{false};
  std::atomic<int> halfway{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) {
        // Reached after this thread's sends of 0 to 2499 have returned, so each count stands for
        // 2500 values sent.
        if (i == kPerThread / 2) halfway.fetch_add(1);
        subscriber->sendNext(i);
      }
    });
  }
  go.store(true);
  while (halfway.load() < kThreads) std::this_thread::yield();
  // All four senders are past their halfway mark by now, so the disposal falls after at least 4 ×
  // 2500 = 10000 deliveries, and as a rule while they are still sending.
  subscriber->dispose();
  const int atDisposal = delivered.load();
  for (auto& sender : senders) sender.join();
  EXPECT_EQ(overlaps.load(), 0);
  // The bound is 10000 - 4 = 9996, slightly below what the halfway marks guarantee.
  EXPECT_GE(atDisposal, kThreads * kPerThread / 2 - kThreads);
  // The one extra allows for a delivery that was already running when dispose() returned and had
  // not yet been counted.
  EXPECT_LE(delivered.load(), atDisposal + 1);
}

TEST(Subscriber, CompletionRacingValuesEndsExactlyOnceAndNothingFollows) {
  constexpr int kThreads = 4;
  // Counts either kind of ending, since which thread wins is open: threads 1 and 3 complete, 0 and
  // 2 send an error.
  std::atomic<int> completions{0};
  std::atomic<bool> ended{false};
  std::atomic<int> afterEnd{0};
  auto subscriber = std::make_shared<Subscriber<int>>(
      [&](const int&) {
        // The ending callbacks set the flag first, so a value delivered after or during an ending
        // is caught here.
        if (ended.load()) afterEnd.fetch_add(1);
      },
      [&](const Error&) {
        ended.store(true);
        completions.fetch_add(1);
      },
      [&] {
        ended.store(true);
        completions.fetch_add(1);
      });
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) subscriber->sendNext(i);
      if (t % 2) {
        subscriber->sendCompleted();
      } else {
        subscriber->sendError(kTimeout);
      }
      // By now the subscriber has been ended by this thread or by a faster one, so none of these
      // thousand values may be delivered.
      for (int i = 0; i < 1000; ++i) subscriber->sendNext(i);
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(completions.load(), 1);
  EXPECT_EQ(afterEnd.load(), 0);
}

}  // namespace
}  // namespace nexalis::gui::rx
