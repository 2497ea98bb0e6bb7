/*
 * Runs real programs through RunChild and checks what comes back: the captured output, the byte
 * count, the launch error and the decoded wait status. The first test feeds raw statuses straight
 * to DecodeWaitStatus and starts no process; the others start /bin/sh through Shell, or a program
 * directly where a shell would blur the result. The programs and /proc must be there, so the tests
 * need a Linux system. The test that leaks a descriptor and ignores a signal changes the whole
 * test process and puts both back.
 */
#include "platform/admin/ChildProcess.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <string>

namespace nxplatform {
namespace {

// The exit code is in bits 8 to 15, the ending signal in the low seven bits, and 0x80 marks a core
// dump. So 0x2a00 gives 0x2a = 42, and 0x008b gives 0x8b & 0x7f = 11, hence -11. In 0x137f the low
// seven bits are all set, which gives 14 whichever signal stopped the child.
TEST(DecodeWaitStatusTest, Table) {
  struct Case {
    int status;
    int decoded;
  } cases[] = {
      {0x0000, 0},             // exit 0
      {0x0100, 1},             // exit 1
      {0x2a00, 42},            // exit 42
      {0xff00, 255},           // exit 255
      {0x0009, -9},            // killed by SIGKILL
      {0x008b, -11},           // SIGSEGV with a core dump
      {0x137f, 14},            // stopped by SIGSTOP
      {0x057f, 14},            // stopped by SIGTRAP
  };
  for (const Case& c : cases) EXPECT_EQ(DecodeWaitStatus(c.status), c.decoded) << std::hex << c.status;
}

// The script travels as one argument, so only this sh interprets it.
ChildResult Shell(const std::string& script, ChildOptions options = {}) {
  return RunChild("/bin/sh", {"-c", script}, options);
}

TEST(RunChildTest, CapturesOutputAndStatus) {
  // The doubled backslash leaves \n for the shell's printf to turn into a newline: 3 + 1 + 3 = 7
  // bytes.
  const ChildResult result = Shell("printf 'one\\ntwo'; exit 3");
  ASSERT_TRUE(result.launched);
  ASSERT_TRUE(result.waited);
  EXPECT_EQ(result.output, "one\ntwo");
  EXPECT_EQ(result.outputBytes, 7u);
  EXPECT_EQ(DecodeWaitStatus(result.waitStatus), 3);
  EXPECT_GT(result.pid, 0);
}

TEST(RunChildTest, KeepsTheFirstBytesAndDrainsTheRestSoTheChildNeverBlocks) {
  // Far more than a pipe holds: the child would block if nobody read.
  ChildOptions options;
  // Below the 16384 bytes one read may return, so RunChild has to cut within a chunk, while
  // outputBytes still counts the dropped bytes.
  options.keepBytes = 4095;
  const ChildResult result = Shell("head -c 1000000 /dev/zero | tr '\\0' x", options);
  ASSERT_TRUE(result.waited);
  EXPECT_EQ(DecodeWaitStatus(result.waitStatus), 0);
  EXPECT_EQ(result.output, std::string(4095, 'x'));
  EXPECT_EQ(result.outputBytes, 1000000u);
}

TEST(RunChildTest, InputIsEmptyAndErrorsAreDroppedUnlessJoined) {
  // cat ends at once only because standard input is the null device.
  const ChildResult quiet = Shell("cat; echo out; echo err >&2");
  EXPECT_EQ(quiet.output, "out\n");
  ChildOptions joined;
  joined.stderrToOutput = true;
  // Both streams share one pipe and the shell writes them in turn, so the order is fixed.
  const ChildResult both = Shell("echo out; echo err >&2", joined);
  EXPECT_EQ(both.output, "out\nerr\n");
}

TEST(RunChildTest, GivesTheChildOnlyTheEnvironmentAsked) {
  ChildOptions options;
  // env is run directly because a shell may add variables of its own, such as PWD.
  options.environment = std::vector<std::string>{"PATH=/usr/bin:/bin", "ONLY=this"};
  const ChildResult result = RunChild("/usr/bin/env", {}, options);
  EXPECT_EQ(result.output, "PATH=/usr/bin:/bin\nONLY=this\n");
}

TEST(RunChildTest, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
  // printf repeats its format for each remaining argument. A shell would have run $(id), ended the
  // command at ; and expanded *.
  const ChildResult result = RunChild("/usr/bin/printf", {"%s|", "a b", "$(id)", ";", "*"});
  EXPECT_EQ(result.output, "a b|$(id)|;|*|");
}

TEST(RunChildTest, TheChildGetsNoOtherDescriptorAndDefaultSignals) {
  const int leaked = open("/dev/null", O_RDONLY);  // without close-on-exec
  ASSERT_GE(leaked, 0);
  struct sigaction ignore {}, previous {};
  ignore.sa_handler = SIG_IGN;
  // An ignored signal stays ignored across exec, so the child sees the default only if RunChild
  // resets it.
  sigaction(SIGUSR1, &ignore, &previous);
  const ChildResult result = Shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; grep '^SigIgn' /proc/self/status");
  // Restored before the checks, so a failed assertion cannot leave the signal ignored for later
  // tests.
  sigaction(SIGUSR1, &previous, nullptr);
  close(leaked);
  // 0-2, and the descriptor ls opens to read the folder.
  EXPECT_EQ(result.output.substr(0, result.output.find("SigIgn")), "0 1 2 3 ");
  const std::size_t mask = result.output.find("SigIgn:\t");
  ASSERT_NE(mask, std::string::npos) << result.output;
  // "SigIgn:\t" is 8 characters long; the hexadecimal mask follows it.
  const unsigned long long ignored = std::stoull(result.output.substr(mask + 8), nullptr, 16);
  // Signal n is bit n - 1 of the mask.
  EXPECT_EQ(ignored & (1ull << (SIGUSR1 - 1)), 0u) << result.output;
}

TEST(RunChildTest, RunsInTheWorkingDirectoryAsked) {
  ChildOptions options;
  options.workingDirectory = "/usr";
  EXPECT_EQ(RunChild("/bin/pwd", {}, options).output, "/usr\n");
  // The caller's own otherwise; a folder that is not there is no launch.
  char here[4096];
  ASSERT_NE(getcwd(here, sizeof here), nullptr);
  EXPECT_EQ(RunChild("/bin/pwd", {}).output, std::string(here) + "\n");
  options.workingDirectory = "/nonexistent/folder";
  // /bin/pwd itself exists, so ENOENT here comes from entering the folder, which happens before
  // the program is started.
  const ChildResult missing = RunChild("/bin/pwd", {}, options);
  EXPECT_FALSE(missing.launched);
  EXPECT_EQ(missing.launchError, ENOENT);
}

TEST(RunChildTest, AMissingProgramIsNotLaunched) {
  const ChildResult result = RunChild("/nonexistent/program", {});
  EXPECT_FALSE(result.launched);
  EXPECT_EQ(result.launchError, ENOENT);
  EXPECT_TRUE(result.output.empty());
}

TEST(RunChildTest, AChildEndedByASignalDecodesToMinusTheSignal) {
  // $$ is the shell's own process number, so the direct child dies by the signal and does not exit
  // with 128 + 9.
  const ChildResult result = Shell("kill -9 $$");
  ASSERT_TRUE(result.waited);
  EXPECT_EQ(DecodeWaitStatus(result.waitStatus), -9);
}

TEST(RunChildTest, AGrandchildHoldingTheOutputOpenDoesNotHoldTheCallerUp) {
  // The grandchild keeps the pipe's write end; the child ends at once.
  const ChildResult result = Shell("sleep 60 & echo $!");
  ASSERT_TRUE(result.waited);
  EXPECT_EQ(DecodeWaitStatus(result.waitStatus), 0);
  const pid_t grandchild = static_cast<pid_t>(std::stol(result.output));
  ASSERT_GT(grandchild, 0);
  // The sleep is not this process's child and cannot be waited for here; killing it keeps it from
  // outliving the test by a minute.
  kill(grandchild, SIGKILL);
}

}  // namespace
}  // namespace nxplatform
