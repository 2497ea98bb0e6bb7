/*
 * Saves process-wide state and puts it back, both for guard objects inside one test and for a
 * listener around each whole test. Both use the same helpers, which copy the logging level table
 * or the environment and later remove what was added and reset what was changed. The logging table
 * is shared, so direct access here takes its lock: shared for reading, exclusive for writing.
 * Environment changes take no lock, so no other thread should use the environment meanwhile.
 */
#include "tests/support/ProcessState.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "common/settings/UserDb.h"
#include "platform/prefs/Preferences.h"
#include "tests/support/LogCapture.h"

extern char** environ;

namespace nexalis::Testing {

namespace {

// No value means the channel has no entry of its own, which differs from an entry holding 0.
std::optional<int> LevelOf(int channel) {
  Core::Logging::Data& data = Core::Logging::GetData();
  std::shared_lock<std::shared_mutex> lock(data.lock);
  auto it = data.levels.find(channel);
  if (it == data.levels.end()) return std::nullopt;
  return it->second;
}

void RestoreLevel(int channel, const std::optional<int>& level) {
  Core::Logging::Data& data = Core::Logging::GetData();
  std::unique_lock<std::shared_mutex> lock(data.lock);
  if (level) {
    data.levels[channel] = *level;
  } else {
    data.levels.erase(channel);
  }
}

// Splits at the first equals sign, so "A=b=c" gives the name "A" and the value "b=c". Entries
// without one are skipped.
std::map<std::string, std::string> Environment() {
  std::map<std::string, std::string> variables;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text(*entry);
    const size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    variables[text.substr(0, equals)] = text.substr(equals + 1);
  }
  return variables;
}

void RestoreEnvironment(const std::map<std::string, std::string>& noted) {
  // Environment() returns a copy, so removing variables does not disturb the loop.
  for (const auto& [name, value] : Environment()) {
    if (noted.count(name) == 0) unsetenv(name.c_str());
  }
  for (const auto& [name, value] : noted) setenv(name.c_str(), value.c_str(), 1);
}

void ForgetCaches() {
  Platform::ForgetCachedFacts();
  Settings::UserDb::ForgetCachedUsers();
  // Store problems one test met are not another's to log.
  nxplatform::Preferences::TakeProblemReports();
}

// Levels and variables noted at a test's start are put back at its end, so one keeper holds one
// test's state at a time.
class ProcessStateKeeper : public ::testing::EmptyTestEventListener {
 public:
  void OnTestStart(const ::testing::TestInfo&) override {
    {
      Core::Logging::Data& data = Core::Logging::GetData();
      std::shared_lock<std::shared_mutex> lock(data.lock);
      levels_ = data.levels;
    }
    environment_ = Environment();
    ForgetCaches();
    LogCapture::ClearAll();
  }

  void OnTestEnd(const ::testing::TestInfo&) override {
    {
      Core::Logging::Data& data = Core::Logging::GetData();
      std::unique_lock<std::shared_mutex> lock(data.lock);
      // Replaces the whole table, so channels the test added disappear too.
      data.levels = levels_;
    }
    RestoreEnvironment(environment_);
    ForgetCaches();
  }

 private:
  std::map<int, int> levels_;
  std::map<std::string, std::string> environment_;
};

}  // namespace

// The old level is read in the initializer list, before the body overwrites it. Nested guards for
// one channel must end in reverse order.
ScopedLogLevel::ScopedLogLevel(int channel, int level) : channel_(channel), previous_(LevelOf(channel)) {
  Core::Logging::SetLevel(level, channel);
}

ScopedLogLevel::~ScopedLogLevel() { RestoreLevel(channel_, previous_); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied at once, because setenv or unsetenv may invalidate the pointer from getenv.
  if (const char* previous = std::getenv(name)) previous_ = previous;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  // A variable that was set but empty is restored as empty, not removed.
  if (previous_) {
    setenv(name_.c_str(), previous_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedFreshCaches::ScopedFreshCaches() { ForgetCaches(); }
ScopedFreshCaches::~ScopedFreshCaches() { ForgetCaches(); }

void InstallProcessStateKeeper() {
  // The listener list owns and deletes what it holds.
  ::testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateKeeper());
}

}  // namespace nexalis::Testing
