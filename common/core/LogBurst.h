// One kind of event that may come in floods (what a hostile peer makes the
// daemon drop), logged once per burst instead of once per event. The caller
// logs the first event of a burst in full (Count returns true); the events
// that follow are only counted, and once none came for the quiet time their
// number is said in one line, "<what>: <n> more within <ms> ms". Thread-safe.
// The count still open when the object goes is said then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace nexalis::Core::Logging {

class LogBurst {
 public:
  // A burst ends once no event came for this long.
  static constexpr int64_t kQuietMs = 2000;  // ms

  // The count's line goes to `channel` at `level` under the logger name
  // `name` (the caller's, Logger::GetName).
  LogBurst(int channel, int level, std::string name, std::string what, int64_t quietMs = kQuietMs);
  ~LogBurst();
  LogBurst(const LogBurst&) = delete;
  LogBurst& operator=(const LogBurst&) = delete;

  // Counts one event; true when it opens a burst (the caller logs it).
  bool Count();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nexalis::Core::Logging
