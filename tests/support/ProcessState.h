// Test support: guards for what a test changes in the process (log levels,
// environment variables, cached machine facts and user records), and the
// keeper that every test program runs around each test, so a test program
// passes run whole and shuffled as well as one test per process.
#pragma once

#include <optional>
#include <string>

namespace nexalis::Testing {

// Sets a logging channel's level for its lifetime, then gives the channel
// back the level it had (or none).
class ScopedLogLevel {
 public:
  ScopedLogLevel(int channel, int level);
  ~ScopedLogLevel();
  ScopedLogLevel(const ScopedLogLevel&) = delete;
  ScopedLogLevel& operator=(const ScopedLogLevel&) = delete;

 private:
  int channel_;
  std::optional<int> previous_;
};

// Sets an environment variable (nullptr: removes it) for its lifetime, then
// restores the value it had (or its absence).
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

// Forgets the process's cached machine facts (hardware id, host name) and
// user records when made and again when it ends, for a test that reads them
// from a machine of its own.
class ScopedFreshCaches {
 public:
  ScopedFreshCaches();
  ~ScopedFreshCaches();
  ScopedFreshCaches(const ScopedFreshCaches&) = delete;
  ScopedFreshCaches& operator=(const ScopedFreshCaches&) = delete;
};

// Adds the keeper to the running test program (the shared test main does):
// before each test it notes the log levels and the environment and forgets
// the process caches (the settings stores' problems not yet taken among
// them) and the captured log lines; after each test it restores
// the levels and the environment and forgets the caches again, so no test
// sees what another one left.
void InstallProcessStateKeeper();

}  // namespace nexalis::Testing
