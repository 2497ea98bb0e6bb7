// Test helper: launches one account web service request and waits for its
// single callback, for its worker to let go of it, and for the threads the
// request started to end, so that none of them still runs (or is half way
// through its exit) when the test goes on or the program ends.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "common/core/Tools.h"
#include "control/web/HTTPS.h"
#include "tests/support/ThreadState.h"

namespace nexalis::Testing {

// What one launched request reported.
struct HTTPSResult {
  int calls = 0;
  bool response = false;
  uint32_t status = 0;
  std::string body;
  std::string error;
  std::string thread;  // the thread the callback ran on
};

// A result that never comes fails the test after this long.
constexpr int64_t kHTTPSGuardMs = 20000;

// Launches the request, drops the caller's pointer as the library does, and
// waits for its callback and for the request's end.
inline HTTPSResult RunHTTPS(Net::HTTPS::Ptr request) {
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    HTTPSResult result;
  };
  auto shared = std::make_shared<Shared>();
  const std::set<std::string> before = ThreadIds();
  std::weak_ptr<Net::HTTPS> watch = request;
  const bool launched = request->Launch(
      [shared](uint32_t status, const std::string& body) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        ++shared->result.calls;
        shared->result.response = true;
        shared->result.status = status;
        shared->result.body = body;
        shared->result.thread = Core::Tools::GetThreadName();
        shared->changed.notify_all();
      },
      [shared](const std::string& reason) {
        std::lock_guard<std::mutex> lock(shared->mutex);
        ++shared->result.calls;
        shared->result.error = reason;
        shared->result.thread = Core::Tools::GetThreadName();
        shared->changed.notify_all();
      });
  EXPECT_TRUE(launched);
  request.reset();
  {
    std::unique_lock<std::mutex> lock(shared->mutex);
    EXPECT_TRUE(shared->changed.wait_for(lock, std::chrono::milliseconds(kHTTPSGuardMs),
                                         [&] { return shared->result.calls > 0; }))
        << "no callback";
  }
  // The worker drops its hold on the request as its last act.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHTTPSGuardMs);
  while (!watch.expired() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(watch.expired()) << "the worker still holds the request";
  // The connector's thread (and the service's connection thread, when the
  // service runs in this process) end once the exchange is over.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  EXPECT_TRUE(WaitUntilThreadsEnd(before, std::max(left, std::chrono::milliseconds(0))))
      << "threads the request started still run";
  std::lock_guard<std::mutex> lock(shared->mutex);
  return shared->result;
}

}  // namespace nexalis::Testing
