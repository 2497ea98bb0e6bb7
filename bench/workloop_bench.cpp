// Hand-off costs of the work loops and the semaphore, each beside a bare
// std::condition_variable ping-pong measured in the same run:
// - CondVarPingPong: two threads hand a token back and forth under a mutex
//   and a condition variable; one hand-off is half a round trip.
// - LoopPingPong: a task on loop A posts to loop B, which posts back to A.
// - SemaphorePingPong: two threads, two semaphores.
// - PostToRunIdle: a task posted to a loop whose worker has gone to sleep;
//   the time from Perform to the task's first instruction.
// - Throughput/posters: tasks per second into one loop of one worker.
// - PerformAllocations: heap allocations per posted task.
// Latencies are per hand-off (half a round trip), p50 and p99 in
// microseconds; "x_condvar" is the ratio to the condition-variable figure of
// the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/AllocCounter.h"
#include "common/core/Semaphore.h"
#include "common/core/WorkLoop.h"

namespace {

using namespace nexalis;
using Clock = std::chrono::steady_clock;

double g_condvar_p50_us = 0;  // baseline of this run

struct Percentiles {
  std::vector<double> samples;
  void Add(double us) { samples.push_back(us); }
  void Report(benchmark::State& state, bool baseline = false) {
    if (samples.empty()) return;
    std::sort(samples.begin(), samples.end());
    const double p50 = samples[samples.size() / 2];
    state.counters["p50_us"] = p50;
    state.counters["p99_us"] = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    if (baseline) g_condvar_p50_us = p50;
    if (!baseline && g_condvar_p50_us > 0) state.counters["x_condvar"] = p50 / g_condvar_p50_us;
  }
};

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

void BM_CondVarPingPong(benchmark::State& state) {
  std::mutex mutex;
  std::condition_variable cond;
  int turn = 0;  // 0: main's turn, 1: partner's, 2: stop
  std::thread partner([&] {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      cond.wait(lock, [&] { return turn != 0; });
      if (turn == 2) return;
      turn = 0;
      cond.notify_all();
    }
  });
  Percentiles p;
  for (auto _ : state) {
    const auto start = Clock::now();
    std::unique_lock<std::mutex> lock(mutex);
    turn = 1;
    cond.notify_all();
    cond.wait(lock, [&] { return turn == 0; });
    p.Add(Micros(Clock::now() - start) / 2);
  }
  {
    std::lock_guard<std::mutex> lock(mutex);
    turn = 2;
  }
  cond.notify_all();
  partner.join();
  p.Report(state, true);
}
BENCHMARK(BM_CondVarPingPong)->UseRealTime()->MinTime(1.0);

void BM_SemaphorePingPong(benchmark::State& state) {
  Core::Semaphore ping, pong;
  std::atomic<bool> stop{false};
  std::thread partner([&] {
    for (;;) {
      ping.Wait();
      if (stop) return;
      pong.Signal();
    }
  });
  Percentiles p;
  for (auto _ : state) {
    const auto start = Clock::now();
    ping.Signal();
    pong.Wait();
    p.Add(Micros(Clock::now() - start) / 2);
  }
  stop = true;
  ping.Signal();
  partner.join();
  p.Report(state);
}
BENCHMARK(BM_SemaphorePingPong)->UseRealTime()->MinTime(1.0);

void BM_LoopPingPong(benchmark::State& state) {
  auto a = Core::WorkLoop::Create("bench:a");
  auto b = Core::WorkLoop::Create("bench:b");
  a->Launch(1);
  b->Launch(1);
  Core::Semaphore done;
  Percentiles p;
  for (auto _ : state) {
    const auto start = Clock::now();
    a->Perform([&] { b->Perform([&] { a->Perform([&] { done.Signal(); }); }); });
    done.Wait();
    // Three hand-offs between loops and one back to this thread.
    p.Add(Micros(Clock::now() - start) / 4);
  }
  a->Terminate(false);
  b->Terminate(false);
  p.Report(state);
}
BENCHMARK(BM_LoopPingPong)->UseRealTime()->MinTime(1.0);

void BM_PostToRunIdle(benchmark::State& state) {
  auto loop = Core::WorkLoop::Create("bench:idle");
  loop->Launch(1);
  std::atomic<int64_t> ran_at{0};
  Percentiles p;
  for (auto _ : state) {
    // Let the worker fall asleep first: the figure is the cost of waking it.
    state.PauseTiming();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ran_at = 0;
    state.ResumeTiming();
    const auto start = Clock::now();
    loop->Perform([&] { ran_at = Clock::now().time_since_epoch().count(); });
    while (ran_at.load() == 0) {
    }
    p.Add(Micros(Clock::duration(ran_at.load()) - start.time_since_epoch()));
  }
  loop->Terminate(false);
  p.Report(state);
}
BENCHMARK(BM_PostToRunIdle)->UseRealTime()->Iterations(2000);

void BM_Throughput(benchmark::State& state) {
  const int posters = static_cast<int>(state.range(0));
  constexpr int kTasksPerPoster = 100000;
  auto loop = Core::WorkLoop::Create("bench:busy");
  loop->Launch(1);
  uint64_t tasks = 0;
  for (auto _ : state) {
    std::atomic<int> left{posters * kTasksPerPoster};
    Core::Semaphore finished;
    std::vector<std::thread> threads;
    for (int i = 0; i < posters; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < kTasksPerPoster; ++n) {
          loop->Perform([&] {
            if (--left == 0) finished.Signal();
          });
        }
      });
    }
    for (auto& t : threads) t.join();
    finished.Wait();
    tasks += static_cast<uint64_t>(posters) * kTasksPerPoster;
  }
  loop->Terminate(false);
  state.counters["tasks_per_s"] = benchmark::Counter(static_cast<double>(tasks), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(4)->UseRealTime()->MinTime(1.0);

void BM_PerformAllocations(benchmark::State& state) {
  auto loop = Core::WorkLoop::Create("bench:alloc");
  loop->Launch(1);
  // A typical task: a shared pointer to its object and two words.
  auto object = std::make_shared<int>(0);
  Core::Semaphore done;
  uint64_t allocations = 0, tasks = 0;
  for (auto _ : state) {
    const uint64_t before = bench::Allocations();
    for (int i = 0; i < 1000; ++i) {
      loop->Perform([object, i, &done] {
        if (i == 999) done.Signal();
      });
    }
    done.Wait();
    allocations += bench::Allocations() - before;
    tasks += 1000;
  }
  loop->Terminate(false);
  state.counters["allocs_per_task"] = static_cast<double>(allocations) / static_cast<double>(tasks);
}
BENCHMARK(BM_PerformAllocations)->UseRealTime()->MinTime(0.5);

}  // namespace
