/*
 * Keeps the process-wide pointer to the main queue, which ScopedMainQueue swaps in and later
 * restores; Main() aborts when none is installed, so callers that can do without ask HasMain()
 * first.
 */
#include "gui/rx/MainQueue.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace nexalis::gui::rx {

namespace {
std::atomic<MainQueue*> installed{nullptr};
}  // namespace

MainQueue& Main() {
  MainQueue* queue = installed.load();
  if (!queue) {
    std::fputs("gui: no main queue is installed\n", stderr);
    std::abort();
  }
  return *queue;
}

bool HasMain() { return installed.load() != nullptr; }

ScopedMainQueue::ScopedMainQueue(MainQueue& queue) : previous_(installed.exchange(&queue)) {}

ScopedMainQueue::~ScopedMainQueue() { installed.store(previous_); }

}  // namespace nexalis::gui::rx
