/*
 * Runs a table of command lines through ParseProgramOptions and checks the reason and the presence
 * of a result together, then looks at the parsed fields of one accepted line.
 */
#include "gui/app/ProgramOptions.h"

#include <gtest/gtest.h>

namespace nexalis::gui {
namespace {

TEST(ProgramOptionsTest, AcceptsTheOptionsAndRefusesEverythingElse) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // "" when accepted
  };
  const Case cases[] = {
      {{}, ""},
      {{"--no-setup"}, ""},
      {{"--replay-events", "/tmp/e.json", "--no-setup", "--screenshots", "d", "--state-file", "s"}, ""},
      {{"--test-input", "/tmp/in"}, ""},
      {{"--test-input"}, "--test-input needs a value"},
      {{"events.json"}, "unknown argument: events.json"},  // a bare document is not replayed
      {{"--replay-events"}, "--replay-events needs a value"},
      {{"--replay-events", ""}, "--replay-events needs a value"},
      {{"--replay-events", "a", "--replay-events", "b"}, "--replay-events given twice"},
      {{"--no-setup", "--no-setup"}, "--no-setup given twice"},
      {{"--no-setup=1"}, "unknown argument: --no-setup=1"},
  };
  for (const Case& c : cases) {
    // Fresh for each row: the parser writes it on refusal and leaves it alone on success, so
    // accepted rows compare against this empty string.
    std::string error;
    std::optional<ProgramOptions> options = ParseProgramOptions(c.args, &error);
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(options.has_value(), std::string(c.error).empty());
  }
  // A null error pointer is allowed, and options that were not named must come back as nullopt
  // rather than as empty strings.
  std::optional<ProgramOptions> all =
      ParseProgramOptions({"--replay-events", "/tmp/e.json", "--no-setup", "--state-file", "s"}, nullptr);
  ASSERT_TRUE(all);
  EXPECT_TRUE(all->noSetup);
  EXPECT_EQ(all->replayEvents, "/tmp/e.json");
  EXPECT_EQ(all->screenshots, std::nullopt);
  EXPECT_EQ(all->stateFile, "s");
  EXPECT_EQ(all->testInput, std::nullopt);
}

}  // namespace
}  // namespace nexalis::gui
