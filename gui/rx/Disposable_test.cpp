/*
 * Counts how often dispose actions run, since each must run exactly once whichever handle, owner
 * or thread triggers it. The first tests cover copies, sets and scoped owners on one thread; the
 * last two start threads behind a shared flag so that their calls overlap.
 */
#include "gui/rx/Disposable.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace nexalis::gui::rx {
namespace {

TEST(Disposable, RunsItsActionOnceForEveryCopy) {
  int runs = 0;
  Disposable disposable([&] { ++runs; });
  Disposable copy = disposable;
  EXPECT_FALSE(copy.isDisposed());
  copy.dispose();
  disposable.dispose();
  EXPECT_EQ(runs, 1);
  EXPECT_TRUE(disposable.isDisposed());
  // A default-constructed handle has no state, so it counts as disposed and disposing it does
  // nothing.
  EXPECT_TRUE(Disposable().isDisposed());
  Disposable().dispose();
}

TEST(Disposable, CompositeDisposesAllAndLaterAdditionsAtOnce) {
  int runs = 0;
  CompositeDisposable composite;
  composite.add(Disposable([&] { ++runs; }));
  composite.add(Disposable([&] { ++runs; }));
  Disposable whole = composite.asDisposable();
  whole.dispose();
  EXPECT_EQ(runs, 2);
  EXPECT_TRUE(composite.isDisposed());
  composite.add(Disposable([&] { ++runs; }));
  EXPECT_EQ(runs, 3);
}

TEST(Disposable, CompositeMayBeDisposedFromAnItsOwnItem) {
  int runs = 0;
  CompositeDisposable composite;
  // The set is captured by value, which copies the handle and not the items, so the action works
  // on the same set.
  composite.add(Disposable([&, composite] {
    ++runs;
    composite.dispose();
    composite.add(Disposable([&] { ++runs; }));
  }));
  composite.dispose();
  // The outer dispose runs the item once, the nested dispose returns early, and the item added to
  // the disposed set runs at once, which makes two.
  EXPECT_EQ(runs, 2);
}

TEST(Disposable, ScopedDisposesOnResetMoveAndEnd) {
  int runs = 0;
  {
    ScopedDisposable scoped(Disposable([&] { ++runs; }));
    scoped.reset(Disposable([&] { runs += 10; }));
    EXPECT_EQ(runs, 1);
    ScopedDisposable moved = std::move(scoped);
    EXPECT_EQ(runs, 1);
    moved = ScopedDisposable(Disposable([&] { runs += 100; }));
    // The reset added 1, the move added nothing, and this assignment disposes the second action
    // for 10 more; the third adds 100 when the scope ends.
    EXPECT_EQ(runs, 11);
  }
  EXPECT_EQ(runs, 111);
}

// Many threads dispose copies of one handle at once: the action runs once.
TEST(Disposable, ConcurrentDisposalRunsTheActionOnce) {
  constexpr int kThreads = 8;
  // Repeated because a single round may not bring the threads together.
  for (int round = 0; round < 50; ++round) {
    std::atomic<int> runs{0};
    Disposable disposable([&] { runs.fetch_add(1); });
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, copy = disposable] {
        while (!go.load()) std::this_thread::yield();
        copy.dispose();
      });
    }
    go.store(true);
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(runs.load(), 1);
  }
}

// Additions racing the composite's disposal: every item ends disposed once.
TEST(Disposable, CompositeAdditionsRacingDisposalAllEndDisposed) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 500;
  std::atomic<int> runs{0};
  CompositeDisposable composite;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kPerThread; ++i) composite.add(Disposable([&] { runs.fetch_add(1); }));
    });
  }
  go.store(true);
  // Disposal may fall before, between or after the additions; either way the 4 * 500 items add up
  // to 2000 runs.
  composite.dispose();
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(runs.load(), kThreads * kPerThread);
}

}  // namespace
}  // namespace nexalis::gui::rx
