#include "common/core/LogBurst.h"

#include <algorithm>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

#include "common/core/Logging.h"
#include "common/core/Tools.h"
#include "common/core/WorkLoop.h"

namespace nexalis::Core::Logging {

namespace {

// One source's open burst.
struct Burst {
  size_t counted = 0;  // since `since`, the first of the burst not included
  int64_t since = 0;   // when the burst began, or its count was last said (monotonic ms)
  int64_t last = 0;    // the last event
};

}  // namespace

struct LogBurst::State {
  int channel;
  int level;
  std::string name;
  std::string what;
  Options options;
  std::mutex mutex;  // the members below
  std::map<std::string, Burst> open;  // by key; at most options.maxKeys of them and kOtherKeys
  uint64_t check = 0;   // the check queued, 0: none
  int64_t checkAt = 0;  // when it runs

  // Says how many events of the key came since the burst began or its
  // count was last said; mutex held.
  void SayLocked(const std::string& key, Burst& burst) {
    if (burst.counted == 0) return;
    Logger logger(name.c_str(), channel);
    if (logger.IsEnabled(level)) {
      logger.Log(level, "%s%s%s: %zu more within %lld ms", what.c_str(), key.empty() ? "" : " ", key.c_str(),
                 burst.counted, static_cast<long long>(burst.last - burst.since));
    }
    burst.counted = 0;
  }

  // When the burst is next to be looked at: its end if it stays quiet, or
  // its next count.
  int64_t DueLocked(const Burst& burst) const {
    int64_t due = burst.last + options.quietMs;
    if (options.sayEveryMs > 0) due = std::min(due, burst.since + options.sayEveryMs);
    return due;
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

void ScheduleCheckLocked(const std::shared_ptr<LogBurst::State>& state, int64_t at);

// Ends the bursts that were quiet long enough and says the counts that are
// due, then looks again when the next count is due.
void Check(const std::weak_ptr<LogBurst::State>& weak) {
  std::shared_ptr<LogBurst::State> state = weak.lock();
  if (!state) return;
  std::lock_guard<std::mutex> lock(state->mutex);
  state->check = 0;
  const int64_t now = Tools::SteadyTime();
  int64_t next = std::numeric_limits<int64_t>::max();
  for (auto it = state->open.begin(); it != state->open.end();) {
    Burst& burst = it->second;
    if (now - burst.last >= state->options.quietMs) {
      state->SayLocked(it->first, burst);
      it = state->open.erase(it);
      continue;
    }
    if (burst.counted > 0 && state->options.sayEveryMs > 0 && now - burst.since >= state->options.sayEveryMs) {
      state->SayLocked(it->first, burst);
      burst.since = now;
    }
    // A burst with nothing counted needs no look: its next event asks for one.
    if (burst.counted > 0) next = std::min(next, state->DueLocked(burst));
    ++it;
  }
  if (next != std::numeric_limits<int64_t>::max()) ScheduleCheckLocked(state, next);
}

// Queues a check at `at` (monotonic ms) unless one runs earlier; mutex held.
void ScheduleCheckLocked(const std::shared_ptr<LogBurst::State>& state, int64_t at) {
  if (state->check != 0) {
    if (state->checkAt <= at) return;
    BurstClock()->Cancel(state->check);
  }
  std::weak_ptr<LogBurst::State> weak = state;
  state->checkAt = at;
  state->check = BurstClock()->PerformAfter(std::max<int64_t>(at - Tools::SteadyTime(), 0), [weak] { Check(weak); });
}

}  // namespace

LogBurst::LogBurst(int channel, int level, std::string name, std::string what, int64_t quietMs)
    : LogBurst(channel, level, std::move(name), std::move(what), Options{quietMs, 0, kMaxKeys}) {}

LogBurst::LogBurst(int channel, int level, std::string name, std::string what, const Options& options)
    : state_(std::make_shared<State>()) {
  state_->channel = channel;
  state_->level = level;
  state_->name = std::move(name);
  state_->what = std::move(what);
  state_->options = options;
  state_->options.maxKeys = std::max<size_t>(options.maxKeys, 1);
}

LogBurst::~LogBurst() {
  std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->check != 0) BurstClock()->Cancel(state_->check);
  state_->check = 0;
  for (auto& [key, burst] : state_->open) state_->SayLocked(key, burst);
  state_->open.clear();
}

bool LogBurst::Count() { return Count(std::string()); }

bool LogBurst::Count(const std::string& key) {
  State& state = *state_;
  std::lock_guard<std::mutex> lock(state.mutex);
  const int64_t now = Tools::SteadyTime();
  auto ended = [&](const Burst& burst) { return now - burst.last >= state.options.quietMs; };
  auto found = state.open.find(key);
  if (found == state.open.end() && state.open.size() >= state.options.maxKeys) {
    // Bursts that ended without a count wait for no check: let them go now.
    for (auto it = state.open.begin(); it != state.open.end();) {
      if (ended(it->second)) {
        state.SayLocked(it->first, it->second);
        it = state.open.erase(it);
      } else {
        ++it;
      }
    }
    // Still too many sources at once: the rest share one count, whose first
    // event is still the caller's to log.
    if (state.open.size() >= state.options.maxKeys) found = state.open.find(kOtherKeys);
  }
  if (found != state.open.end() && !ended(found->second)) {
    Burst& burst = found->second;
    burst.last = now;
    // Only a burst with a count has a check to come, so a lone event costs
    // no timer.
    if (burst.counted++ == 0) ScheduleCheckLocked(state_, state.DueLocked(burst));
    return false;
  }
  if (found != state.open.end()) {
    state.SayLocked(found->first, found->second);  // an ended burst its check did not reach yet
  } else {
    found = state.open.emplace(state.open.size() >= state.options.maxKeys ? kOtherKeys : key, Burst{}).first;
  }
  found->second = Burst{0, now, now};
  return true;
}

}  // namespace nexalis::Core::Logging
