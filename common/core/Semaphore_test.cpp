#include "common/core/Semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "common/core/Tools.h"
#include "tests/support/WallClock.h"

namespace nexalis::Core {
namespace {

constexpr long long kGenerousMs = 10000;
constexpr int64_t kHourMs = 3600 * 1000;

TEST(Semaphore, ZeroTimeoutTakesOnlyAnAvailableCount) {
  Semaphore semaphore;
  EXPECT_EQ(semaphore.GetValue(), 0);
  EXPECT_FALSE(semaphore.Wait(0));
  semaphore.Signal();
  EXPECT_EQ(semaphore.GetValue(), 1);
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_FALSE(semaphore.Wait(0));
  EXPECT_FALSE(semaphore.Wait(-5));  // a past deadline is a zero timeout
}

TEST(Semaphore, SignalsAccumulate) {
  Semaphore semaphore;
  for (int i = 0; i < 3; ++i) semaphore.Signal();
  EXPECT_EQ(semaphore.GetValue(), 3);
  semaphore.Wait();
  EXPECT_TRUE(semaphore.Wait(0));
  EXPECT_TRUE(semaphore.Wait(kGenerousMs));
  EXPECT_EQ(semaphore.GetValue(), 0);
}

TEST(Semaphore, TimedWaitWithoutSignalGivesUpAfterItsTimeout) {
  Semaphore semaphore;
  const int64_t start = Tools::SteadyTime();
  EXPECT_FALSE(semaphore.Wait(100));
  EXPECT_GE(Tools::SteadyTime() - start, 100);
  EXPECT_EQ(semaphore.GetValue(), 0);
}

// A deadline reckoned on the wall clock would lie two hours off once the
// clock is set back or ahead: the wait would end at once, or hang. The test
// bounds its own wait with the C++ library's future, not with the semaphore
// under test.
TEST(Semaphore, TimedWaitIgnoresStepsOfTheWallClock) {
  for (const int64_t step : {-2 * kHourMs, 2 * kHourMs}) {
    Testing::ScopedWallClockStep stepped(step);
    auto semaphore = std::make_shared<Semaphore>();
    std::packaged_task<int64_t()> wait([semaphore] {
      const int64_t start = Tools::SteadyTime();
      return semaphore->Wait(100) ? -1 : Tools::SteadyTime() - start;
    });
    std::future<int64_t> waited_ms = wait.get_future();
    std::thread waiter(std::move(wait));
    if (waited_ms.wait_for(std::chrono::milliseconds(kGenerousMs)) != std::future_status::ready) {
      waiter.detach();  // still waiting; it holds what it uses
      ADD_FAILURE() << "a 100 ms wait outlasted " << kGenerousMs << " ms, step " << step;
      continue;
    }
    waiter.join();
    EXPECT_GE(waited_ms.get(), 100) << "step " << step;
  }
}

TEST(Semaphore, TimedWaitReturnsWhenSignalled) {
  Semaphore semaphore;
  Semaphore waiting;
  std::atomic<int> result{-1};
  std::thread waiter([&] {
    waiting.Signal();
    result = semaphore.Wait(kGenerousMs) ? 1 : 0;
  });
  ASSERT_TRUE(waiting.Wait(kGenerousMs));
  semaphore.Signal();
  waiter.join();
  EXPECT_EQ(result, 1);
  EXPECT_EQ(semaphore.GetValue(), 0);
}

TEST(Semaphore, VeryLongTimeoutStillTakesACount) {
  Semaphore semaphore;
  semaphore.Signal();
  EXPECT_TRUE(semaphore.Wait(LLONG_MAX));  // no overflow of the deadline
}

TEST(Semaphore, EverySignalReleasesOneWaiter) {
  constexpr int kWaiters = 8;
  Semaphore semaphore;
  Semaphore done;
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      semaphore.Wait();
      done.Signal();
    });
  }
  for (int i = 0; i < kWaiters; ++i) semaphore.Signal();
  for (int i = 0; i < kWaiters; ++i) EXPECT_TRUE(done.Wait(kGenerousMs));
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(semaphore.GetValue(), 0);
}

}  // namespace
}  // namespace nexalis::Core

namespace nexalis::Core {
namespace {

// A waiter polls before it sleeps; the polling must not outlast its timeout
// nor miss a signal that comes while it polls or sleeps.
TEST(SemaphorePolling, PollingKeepsTimeoutsAndTakesEverySignal) {
  const int saved = Semaphore::SpinMicros();
  constexpr int kLongPollMicros = 20 * 1000 * 1000;  // 20 s
  for (const int micros : {0, saved, kLongPollMicros}) {
    Semaphore::SetSpinMicros(micros);
    Semaphore semaphore;
    const int64_t start = Tools::SteadyTime();
    EXPECT_FALSE(semaphore.Wait(100));
    const int64_t waited = Tools::SteadyTime() - start;
    EXPECT_GE(waited, 100);
    EXPECT_LT(waited, 10000) << micros << " us";

    Semaphore ping, pong;
    std::thread partner([&] {
      for (int i = 0; i < 200; ++i) {
        ping.Wait();
        pong.Signal();
      }
    });
    for (int i = 0; i < 200; ++i) {
      ping.Signal();
      ASSERT_TRUE(pong.Wait(kGenerousMs)) << micros << " us, round " << i;
    }
    partner.join();
  }
  Semaphore::SetSpinMicros(saved);
}

}  // namespace
}  // namespace nexalis::Core
