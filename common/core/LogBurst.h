// One kind of event that may come in floods (what a hostile peer or a local
// client makes the daemon refuse or drop), logged once per burst instead of
// once per event. The caller logs the first event of a burst in full (Count
// returns true); the events that follow are only counted, and once none
// came for the quiet time their number is said in one line,
// "<what>: <n> more within <ms> ms". A burst that lasts also has its count
// said every Options::sayEveryMs, so a flood that never pauses is summed up
// as it goes. Events of several sources (users, addresses) are counted
// apart under a key of the caller's, which the line names after `what`
// ("<what> <key>: ..."); at most Options::maxKeys keys are kept open at
// once, and sources beyond them share the key kOtherKeys. A lone event
// starts no timer: the counts are said on a process-wide loop, made once a
// first count is pending. Thread-safe. The counts still open when the
// object goes are said then.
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
  // Keys with a burst open at once; the events of further keys are counted
  // together under kOtherKeys.
  static constexpr size_t kMaxKeys = 64;
  static constexpr const char* kOtherKeys = "of other sources";

  struct Options {
    int64_t quietMs = kQuietMs;
    // ms; while a burst lasts, its count so far is said this often (0: only
    // when it ends).
    int64_t sayEveryMs = 0;
    size_t maxKeys = kMaxKeys;

    // Bursts that end after one quiet interval and have their count said
    // every interval while they last.
    static Options Every(int64_t intervalMs) { return Options{intervalMs, intervalMs, kMaxKeys}; }
  };

  // The count's line goes to `channel` at `level` under the logger name
  // `name` (the caller's, Logger::GetName).
  LogBurst(int channel, int level, std::string name, std::string what, int64_t quietMs = kQuietMs);
  LogBurst(int channel, int level, std::string name, std::string what, const Options& options);
  ~LogBurst();
  LogBurst(const LogBurst&) = delete;
  LogBurst& operator=(const LogBurst&) = delete;

  // Counts one event; true when it opens a burst (the caller logs it).
  bool Count();
  // The same for the events of one source; the key is its text in the
  // count's line ("of uid 65534").
  bool Count(const std::string& key);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace nexalis::Core::Logging
