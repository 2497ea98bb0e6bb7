/*
 * Checks how a property announces its value to plain observers and to signals made from it. Writes
 * happen on the test thread and observers are called inside set() or notify(), so the recorded
 * vectors can be compared straight after each write. The later tests change the observer list or
 * the value from within a notification, which works because each pass goes over its own copy of
 * the list.
 */
#include "gui/rx/Property.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "gui/testing/SignalRecorder.h"

namespace nexalis::gui::rx {
namespace {

using Testing::SignalRecorder;

TEST(Property, NotifiesOnEveryWriteAlsoUnchanged) {
  Property<std::string> name("a");
  std::vector<std::string> seen;
  Disposable observation = name.observe([&](const std::string& value) { seen.push_back(value); });
  name.set("b");
  name.set("b");
  // Announces the held "b" again without a write, which gives the third entry.
  name.notify();
  EXPECT_EQ(seen, (std::vector<std::string>{"b", "b", "b"}));
  observation.dispose();
  name.set("c");
  EXPECT_EQ(seen.size(), 3u);
  EXPECT_EQ(name.get(), "c");
}

TEST(Property, ObserveWithTheInitialValue) {
  Property<int> count(4);
  std::vector<int> seen;
  // The returned Disposable is dropped at once, yet the second 4 is expected: letting go of it
  // does not end the observation.
  count.observe([&](const int& value) { seen.push_back(value); }, true);
  count.set(4);
  EXPECT_EQ(seen, (std::vector<int>{4, 4}));
}

TEST(Property, SignalWithOrWithoutTheCurrentValueEndsWithTheProperty) {
  auto flag = std::make_unique<Property<bool>>(false);
  SignalRecorder<bool> withInitial, changesOnly, skipFirst;
  withInitial.record(flag->signal());
  changesOnly.record(flag->signal(false));
  // skip(1) uses up the current value sent at subscription, so the result equals signal(false).
  skipFirst.record(flag->signal().skip(1));
  flag->set(true);
  flag->set(true);
  EXPECT_EQ(withInitial.values, (std::vector<bool>{false, true, true}));
  EXPECT_EQ(changesOnly.values, (std::vector<bool>{true, true}));
  EXPECT_EQ(skipFirst.values, (std::vector<bool>{true, true}));
  // Made while the property lives but subscribed after its end. The signal holds the state weakly,
  // so the late subscriber gets a completion and no value.
  Signal<bool> afterwards = flag->signal();
  flag.reset();
  for (auto* recorder : {&withInitial, &changesOnly, &skipFirst}) EXPECT_EQ(recorder->completions, 1);
  SignalRecorder<bool> late;
  late.record(afterwards);
  EXPECT_TRUE(late.values.empty());
  EXPECT_EQ(late.completions, 1);
}

TEST(Property, ObserverRemovedWhileNotifyingIsNotCalledAgain) {
  Property<int> value(0);
  std::vector<std::string> calls;
  // Declared ahead of the first observer, whose callback captures it, and filled in afterwards.
  Disposable second;
  Disposable first = value.observe([&](const int&) {
    calls.push_back("first");
    second.dispose();
  });
  second = value.observe([&](const int&) { calls.push_back("second"); });
  // The copied list of this pass still holds both observers; the removed flag set by the first is
  // what keeps the second from being called.
  value.set(1);
  value.set(2);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "first"}));
}

TEST(Property, ObserverMayWriteAndAddObservers) {
  Property<int> value(0);
  std::vector<int> seen;
  value.observe([&](const int& v) {
    // v refers to the property's own stored value, which the nested set(2) overwrites, so it is
    // recorded and tested before that.
    seen.push_back(v);
    if (v == 1) {
      value.observe([&](const int& later) { seen.push_back(100 + later); });
      // This inner pass calls both observers, giving 2 and 102. The outer pass for 1 copied its
      // list before the second was added, so 101 never appears.
      value.set(2);
    }
  });
  value.set(1);
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 102}));
}

TEST(Property, DisposingASignalSubscriptionStopsIt) {
  Property<int> value(0);
  SignalRecorder<int> recorder;
  Disposable subscription = recorder.record(value.signal(false));
  value.set(1);
  subscription.dispose();
  value.set(2);
  EXPECT_EQ(recorder.values, std::vector<int>{1});
}

}  // namespace
}  // namespace nexalis::gui::rx
