/*
 * Runs whole command lines through the command set and compares the exit status and the exact
 * printed text with golden files or literal messages. A run made through RunWith gets a fresh
 * command object and a fresh capture, while the fixture's library double stands in for the real
 * one and records the calls that reach it. Cases that fail on their arguments also check that this
 * record stays empty, which catches a handler that reaches the library before it has counted its
 * arguments. The command table is checked separately for its order and for a handler behind each
 * name.
 */
#include "cli/CommandLineDevKit.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cli/Executor.h"
#include "cli/Library.h"
#include "cli/Output.h"
#include "cli/testing/FakeLibrary.h"

namespace nexalis::cli {
namespace {

using testing::FakeLibrary;

// Read in binary so that no line ending is translated and the comparison is byte for byte. A
// missing file is a non-fatal failure that names the file, and the text comes back empty.
std::string Golden(const std::string& name) {
  std::ifstream file(std::string(NX_CLI_SOURCE_DIR) + "/golden/" + name, std::ios::binary);
  EXPECT_TRUE(file.good()) << name;
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

struct Outcome {
  int status;
  std::string text;
};

// The arguments are taken by value, so a run may change its own copy while the const case tables
// stay as written. The capture is set up before the command object and outlives it.
Outcome RunWith(Arguments arguments) {
  CapturedOutput output;
  CCommandLineDevKit commands;
  const int status = commands.Run(arguments);
  return {status, output.Text()};
}

// Library calls made by commands that should stop before reaching it land
// in this double; tests check none were made.
class DevKitTest : public ::testing::Test {
 protected:
  DevKitTest() : scoped_(library_), timing_(Timing{0.0, {}, std::chrono::milliseconds(2000),
                                                     std::chrono::milliseconds(2000), std::chrono::milliseconds(2000), {}}) {}
  // The double's delivery threads call into Lib(): they end while it is
  // still installed.
  ~DevKitTest() override { library_.JoinDeliveries(); }
  // The order of these members matters: the double is built before it is installed, and since
  // members are destroyed in reverse, it is still alive when the installation is undone.
  FakeLibrary library_;
  ScopedLibrary scoped_;
  ScopedTiming timing_;
};

TEST_F(DevKitTest, HelpOutputsMatchTheirGoldenFiles) {
  struct Case {
    Arguments arguments;
    const char* golden;
  };
  // An alias and its full name share a golden file, as with "st" and "status", so help must print
  // the same block for both.
  const std::vector<Case> cases = {
      {{}, "usage.txt"},
      {{"help"}, "usage.txt"},
      {{""}, "usage.txt"},  // the empty word is the first command without an alias
      {{"help", "--all"}, "help-all.txt"},
      {{"help", "--doc"}, "help-doc.txt"},
      {{"help", "--id-device"}, "help-id-device.txt"},
      {{"help", "st"}, "help-status.txt"},
      {{"help", "status"}, "help-status.txt"},
      {{"help", "login"}, "help-login.txt"},
      {{"help", "whoami"}, "help-whoami.txt"},
      {{"help", "gpx"}, "help-get-proxy-settings.txt"},
      {{"help", "delete-invite"}, "help-delete-invite.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    const Outcome outcome = RunWith(c.arguments);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text, Golden(c.golden));
  }
  // Help has to work without the library, so none of the runs above may have left a call.
  EXPECT_TRUE(library_.Calls().empty());
}

TEST_F(DevKitTest, TheTableHoldsTheCommandsInOrderAndRegistersEach) {
  CCommandLineDevKit commands;
  const std::vector<std::string> names = {
      "help", "status", "login", "show-local", "show-remote", "show-invite", "set-comp-name", "logout",
      "connect-device", "disconnect-device", "default-connect-parameters", "set-device-description",
      "clear-device-description", "lock-device", "unlock-device", "get-proxy-settings", "set-proxy-settings",
      "change-existing-connection-params", "forget-connection", "send-invite", "accept-invite", "delete-invite",
      "whoami", "version"};
  // An ASSERT, because the loop indexes the table by the positions of this list: a longer list
  // would read past the table's end.
  ASSERT_EQ(names.size(), kDevKitCommandCount);
  for (size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(kDevKitCommands[i].name, names[i]);
    const CCommandLineBase::CommandEntry* entry = commands.FindCommand(names[i]);
    // Stops the test here, since the next check dereferences the entry.
    ASSERT_NE(entry, nullptr) << names[i];
    EXPECT_TRUE(static_cast<bool>(entry->handler)) << names[i];
  }
}

TEST_F(DevKitTest, HelpRefusesWhatItCannotShow) {
  // Both words name real commands, so it is their number that is refused. The block printed after
  // the message is the one for help itself.
  Outcome outcome = RunWith({"help", "st", "login"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: Expected only one argument or option.\n" +
                              RunWith({"help", "help"}).text);

  outcome = RunWith({"help", "nothing"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: Unknown command nothing\n");

  // The option words are compared exactly.
  outcome = RunWith({"help", "--al"});
  // "--al" is not taken as short for "--all"; it falls through to the command lookup and is
  // reported as an unknown name.
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: Unknown command --al\n");

  outcome = RunWith({"no-such-command"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: Unknown command no-such-command\n");
}

TEST_F(DevKitTest, ShowHelpForAMissingCommandSaysSo) {
  CCommandLineDevKit commands;
  CapturedOutput output;
  // Called directly, because the help command reports an unknown name with its own message and
  // status 1. The 2 tells this internal case apart from such user errors.
  EXPECT_EQ(commands.ShowHelpFor("nothing"), 2);
  EXPECT_EQ(output.Text(), "Internal error: help for command `nothing` not found\n");
}

TEST_F(DevKitTest, FixedArgumentCommandsCheckTheirCount) {
  struct Case {
    Arguments arguments;
    const char* message;
  };
  // The table has counts both below and above what a command takes. A word such as "--x" counts as
  // an ordinary argument here, so "st --x" gives the same message as "status x".
  const std::vector<Case> cases = {
      {{"status", "x"}, "ERROR: No arguments expected."},
      {{"st", "--x"}, "ERROR: No arguments expected."},
      {{"set-comp-name", "local"}, "ERROR: 2 arguments expected"},
      {{"set-comp-name", "local", "a", "b"}, "ERROR: 2 arguments expected"},
      {{"logout"}, "ERROR: expected computer ID"},
      {{"logout", "a", "b"}, "ERROR: expected computer ID"},
      {{"get-proxy-settings", "x"}, "ERROR: No arguments expected."},
      {{"whoami", "x"}, "ERROR: No arguments expected."},
      {{"version", "--x"}, "ERROR: No arguments expected."},
      {{"disconnect-device"}, "ERROR: 1 argument expected"},
      {{"set-device-description", "41-59"}, "ERROR: 2 arguments expected"},
      {{"clear-device-description", "41-59", "x"}, "ERROR: 1 argument expected"},
      {{"lock-device"}, "ERROR: 1 argument expected"},
      {{"unlock-device", "a", "b"}, "ERROR: 1 argument expected"},
      {{"forget-connection"}, "ERROR: 1 argument expected"},
      {{"send-invite", "41-59"}, "ERROR: 2 arguments expected"},
      {{"accept-invite"}, "ERROR: 1 argument expected"},
      {{"delete-invite", "1", "2"}, "ERROR: 1 argument expected"},
  };
  for (const Case& c : cases) {
    const std::string command = c.arguments.front();
    SCOPED_TRACE(command);
    const Outcome outcome = RunWith(c.arguments);
    EXPECT_EQ(outcome.status, 1);
    // The expected block comes from a second run with the word as typed, alias included, so this
    // test does not depend on the golden files.
    EXPECT_EQ(outcome.text, std::string(c.message) + "\n" + RunWith({"help", command}).text);
  }
  EXPECT_TRUE(library_.Calls().empty());
  EXPECT_EQ(library_.status_reads, 0);
}

TEST_F(DevKitTest, FixedArgumentsAreTakenAsTyped) {
  library_.logged_in = true;
  // These commands parse no options: "--x" reaches the library unchanged as the computer ID.
  Outcome outcome = RunWith({"logout", "--x"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text, "Success\n");
  outcome = RunWith({"scn", "local", "--name with spaces"});
  EXPECT_EQ(outcome.status, 0);
  const std::vector<FakeLibrary::Call> calls = library_.Calls();
  // An ASSERT, since the checks below index both calls.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].name, "logout");
  EXPECT_EQ(calls[0].arguments, std::vector<std::string>{"--x"});
  // The value -1 leaves the time-out to the library's own default for the command.
  EXPECT_EQ(calls[0].timeout, -1);
  EXPECT_EQ(calls[1].name, "set_name");
  EXPECT_EQ(calls[1].arguments, (std::vector<std::string>{"local", "--name with spaces"}));
}

TEST_F(DevKitTest, AnAliasRunsItsCommand) {
  library_.logged_in = true;
  const Outcome outcome = RunWith({"st"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text, "Computer logged in, all drivers are OK\n");
}

}  // namespace
}  // namespace nexalis::cli
