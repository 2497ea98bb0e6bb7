#include "common/core/LogBurst.h"

#include <mutex>
#include <utility>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/core/WorkLoop.h"

namespace nexalis::Core::Logging {

struct LogBurst::State {
  int channel;
  int level;
  std::string name;
  std::string what;
  int64_t quietMs;
  std::mutex mutex;  // the members below
  bool open = false;
  size_t counted = 0;   // after the first of the burst
  int64_t first = 0;    // when the burst began (monotonic ms)
  int64_t last = 0;     // the last event
  uint64_t check = 0;   // the check queued, 0: none

  // Says how many followed the first of the burst; mutex held.
  void SayLocked() {
    if (counted == 0) return;
    Logger logger(name.c_str(), channel);
    if (logger.IsEnabled(level)) {
      logger.Log(level, "%s: %zu more within %lld ms", what.c_str(), counted, static_cast<long long>(last - first));
    }
    counted = 0;
  }
};

namespace {

// Where the ends of bursts are looked for: one loop for the process, made
// on first use and never ended.
const WorkLoop::Ptr& BurstClock() {
  static const WorkLoop::Ptr* clock = [] {
    auto* loop = new WorkLoop::Ptr(WorkLoop::Create("log-bursts"));
    (*loop)->Launch(1);
    return loop;
  }();
  return *clock;
}

void ScheduleCheck(const std::shared_ptr<LogBurst::State>& state, int64_t delayMs);

// Ends the burst once it was quiet long enough, else looks again later.
void Check(const std::weak_ptr<LogBurst::State>& weak) {
  std::shared_ptr<LogBurst::State> state = weak.lock();
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  state->check = 0;
  if (!state->open) return;
  const int64_t quiet = Tools::SteadyTime() - state->last;
  if (quiet < state->quietMs) {
    ScheduleCheck(state, state->quietMs - quiet);
    return;
  }
  state->SayLocked();
  state->open = false;
}

// Mutex held.
void ScheduleCheck(const std::shared_ptr<LogBurst::State>& state, int64_t delayMs) {
  std::weak_ptr<LogBurst::State> weak = state;
  state->check = BurstClock()->PerformAfter(delayMs, [weak] { Check(weak); });
}

}  // namespace

LogBurst::LogBurst(int channel, int level, std::string name, std::string what, int64_t quietMs)
    : state_(std::make_shared<State>()) {
  state_->channel = channel;
  state_->level = level;
  state_->name = std::move(name);
  state_->what = std::move(what);
  state_->quietMs = quietMs;
}

LogBurst::~LogBurst() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->check != 0) BurstClock()->Cancel(state_->check);
  state_->SayLocked();
}

bool LogBurst::Count() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  const int64_t now = Tools::SteadyTime();
  state_->last = now;
  if (state_->open) {
    ++state_->counted;
    return false;
  }
  state_->open = true;
  state_->first = now;
  state_->counted = 0;
  ScheduleCheck(state_, state_->quietMs);
  return true;
}

}  // namespace nexalis::Core::Logging
