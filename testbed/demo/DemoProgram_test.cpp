// nx-demo run as a process, as a person runs it: its command line, a TMPDIR
// that does not exist, a daemon that does not start, the temporary
// directory on an early end by a signal (removed, or kept and named with
// --keep), and, once the daemon program is built in this tree, the whole
// walk-through with a short transfer (the cut link and the device that comes
// back included), checked by its steps and closing lines. In the test's own
// process, the walk-through's first step against stand-ins of the test
// master server that end or never say where they listen.
//
//   test --fork/exec--> nx-demo --> nx-master-server, nx-web-server, nx-provision,
//                                   two daemons (or a stand-in), nxcli, nx-control
//   test (RunWalkthrough) --> a stand-in master server (a shell script)
//   TMPDIR: a scratch folder of the test
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testbed/demo/Walkthrough.h"
#include "tests/support/ChildProcess.h"

namespace nexalis::Demo {
namespace {

using Testing::ChildProcess;
using Testing::ProgramRun;
using Testing::RunProgram;

constexpr auto kLimit = std::chrono::seconds(60);
constexpr const char* kStarted = "each a daemon process with its own system root under ";
constexpr auto kWholeRunLimit = std::chrono::seconds(300);

class Scratch {
 public:
  Scratch() {
    char pattern[] = "/tmp/nx-demo-test.XXXXXX";
    if (mkdtemp(pattern) != nullptr) path_ = pattern;
  }
  ~Scratch() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::string& Path() const { return path_; }
  bool Empty() const { return std::filesystem::is_empty(path_); }

 private:
  std::string path_;
};

// The lines of the text that hold the fragment.
std::vector<std::string> LinesWith(const std::string& text, const std::string& fragment) {
  std::vector<std::string> lines;
  size_t from = 0;
  while (from < text.size()) {
    const size_t end = std::min(text.find('\n', from), text.size());
    const std::string line = text.substr(from, end - from);
    if (line.find(fragment) != std::string::npos) lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

// A stand-in program: a shell script of these commands, executable; false
// when it cannot be written.
bool WriteScript(const std::string& path, const std::string& commands) {
  {
    std::ofstream script(path);
    script << "#!/bin/sh\n" << commands << "\n";
    if (!script) return false;
  }
  return chmod(path.c_str(), 0755) == 0;
}

// The temporary directory the demo announced.
std::string Top(const std::string& out) {
  const size_t at = out.find(kStarted);
  if (at == std::string::npos) return std::string();
  const size_t from = at + std::strlen(kStarted);
  return out.substr(from, out.find(":\n", from) - from);
}

TEST(DemoProgramTest, CommandLineIsCheckedBeforeAnythingStarts) {
  const struct {
    std::vector<std::string> args;
    int status;
    const char* err;  // the first line of standard error
  } lines[] = {
      {{"--help"}, 0, ""},
      {{"--bulk-mib", "5x"}, 2, "nx-demo: --bulk-mib \"5x\": not a whole number from 1 to 4096"},
      {{"--bulk-mib", "0"}, 2, "nx-demo: --bulk-mib \"0\": not a whole number from 1 to 4096"},
      {{"--outage-ms", "3000"}, 2, "nx-demo: --outage-ms \"3000\": not a whole number from 0 to 2500"},
      {{"--bound", "0"}, 2, "nx-demo: --bound \"0\": not a whole number from 1 to 600"},
      {{"--keep", "now"}, 2, "nx-demo: unexpected argument \"now\""},
      {{"--compression", "fast"}, 2, "nx-demo: --compression \"fast\": not bestspeed, bestsize, no, lz4 or zlib"},
      {{"--compression", "LZ4"}, 2, "nx-demo: --compression \"LZ4\": not bestspeed, bestsize, no, lz4 or zlib"},
      {{"--daemon", "/nonexistent/tarvelond"}, 2, "nx-demo: --daemon /nonexistent/tarvelond: not an executable program"},
  };
  for (const auto& line : lines) {
    const ProgramRun run = RunProgram(NX_DEMO, line.args, kLimit);
    ASSERT_TRUE(run.ended) << line.args[0];
    EXPECT_EQ(run.status, line.status) << line.args[0] << "\n" << run.err;
    EXPECT_EQ(run.err.substr(0, run.err.find('\n')), line.err);
    EXPECT_EQ(run.out.rfind("usage: nx-demo ", 0) == 0, line.status == 0) << run.out;
  }
}

// A TMPDIR that does not exist is reported, not an abort.
TEST(DemoProgramTest, MissingTmpdirIsReported) {
  Scratch scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string absent = scratch.Path() + "/absent";
  const ProgramRun run = RunProgram(NX_DEMO, {"--daemon", "/bin/true"}, kLimit, {{"TMPDIR", absent}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "FAILED: cannot make a temporary directory under " + absent +
                         ": No such file or directory (TMPDIR names where it goes)\n");
  EXPECT_TRUE(scratch.Empty());
}

// A daemon that ends at start-up fails the demo with its exit status, after
// the master server and both roots were prepared; everything it started
// has ended, and the roots stay for a look.
TEST(DemoProgramTest, ADaemonThatDoesNotStartIsReportedAndTheRootsStay) {
  Scratch scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const ProgramRun run = RunProgram(NX_DEMO, {"--daemon", "/bin/false", "--bound", "20"}, kLimit,
                                    {{"TMPDIR", scratch.Path()}});
  ASSERT_TRUE(run.ended) << run.out << run.err;
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("FAILED: the daemon of computer A ended at start-up (exit status 1)"), std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("master | account demo@example.test"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Demo result: FAILED"), std::string::npos) << run.out;
  const std::string top = Top(run.out);
  ASSERT_EQ(top.rfind(scratch.Path() + "/nx-demo.", 0), 0u) << run.out;
  EXPECT_TRUE(std::filesystem::exists(top + "/computer-a/etc/tarvelon-facts.json"));
  EXPECT_TRUE(std::filesystem::exists(top + "/computer-b/etc/tarvelon-facts.json"));
  // The closing lines name the daemons' files that exist: A's output, not
  // B's, whose daemon never started.
  const size_t named = run.out.find("The daemons' output and logs there:\n");
  ASSERT_NE(named, std::string::npos) << run.out;
  const std::string closing = run.out.substr(named);
  EXPECT_NE(closing.find("\n  computer-a/daemon.out\n"), std::string::npos) << closing;
  EXPECT_EQ(closing.find("computer-b/"), std::string::npos) << closing;
  for (const std::string& line : LinesWith(closing, "  computer-")) {
    EXPECT_TRUE(std::filesystem::is_regular_file(top + "/" + line.substr(2))) << line;
  }
}

struct MasterCase {
  const char* name;
  const char* script;  // the stand-in's shell commands
  int boundSeconds;
  const char* reason;  // after "FAILED: the test master server did not start: "
};

void PrintTo(const MasterCase& c, std::ostream* os) { *os << c.name; }

class DemoMasterStartTest : public ::testing::TestWithParam<MasterCase> {};

// A test master server that ends before it says where it listens, or does
// not say it within the bound of a step, fails the first step with the
// reason: how it ended and what it wrote, or the time waited. Nothing else
// starts, and no daemon's file is named.
TEST_P(DemoMasterStartTest, TheFirstStepSaysWhyTheMasterDidNotStart) {
  const MasterCase& c = GetParam();
  Scratch scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const std::string master = scratch.Path() + "/master";
  ASSERT_TRUE(WriteScript(master, c.script));
  WalkthroughOptions options;
  options.master = master;
  options.top = scratch.Path();
  options.bound = std::chrono::seconds(c.boundSeconds);
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int rc = RunWalkthrough(options);
  const std::string out = ::testing::internal::GetCapturedStdout();
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(rc, 1) << out << err;
  EXPECT_EQ(err, std::string("FAILED: the test master server did not start: ") + c.reason + "\n") << out;
  EXPECT_EQ(out.find("== 2. "), std::string::npos) << out;
  EXPECT_EQ(out.find("daemon.out"), std::string::npos) << out;
}

INSTANTIATE_TEST_SUITE_P(
    Masters, DemoMasterStartTest,
    ::testing::Values(
        MasterCase{"EndsWithAStatus", "printf 'cannot write the authority' >&2; exit 3", 20,
                   "it ended with exit status 3, having written \"cannot write the authority\""},
        MasterCase{"EndsOnASignal", "kill -KILL $$", 20, "it ended with signal Killed, without output"},
        MasterCase{"NeverSaysWhereItListens", "exec sleep 600", 1, "no line within 1 s; it still runs, without output"},
        MasterCase{"SaysSomethingElse", "echo 'starting'; exec sleep 600", 20,
                   "its first line was \"starting\", not where it listens"}),
    [](const ::testing::TestParamInfo<MasterCase>& info) { return std::string(info.param.name); });

// The walk-through of the real system with a short transfer, as CI runs
// it: it must end with every step done and its closing lines.
TEST(DemoProgramTest, WholeWalkthroughEndsWithEveryStepDone) {
#ifndef NX_DEMO_DAEMON
  GTEST_SKIP() << "the daemon program is not built in this tree";
#else
  if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
  Scratch scratch;
  ASSERT_FALSE(scratch.Path().empty());
  const ProgramRun run = RunProgram(NX_DEMO, {"--bulk-mib", "4", "--bound", "60"}, kWholeRunLimit,
                                    {{"TMPDIR", scratch.Path()}});
  ASSERT_TRUE(run.ended) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // As root the demo runs in a namespace of its own, where it cuts the link.
  for (const char* step : {"A |   Successfully logged in.", "B |   Successfully logged in.",
                           "A | nxcli unlock-device ", "B | nxcli show-remote\n", "B | nxcli connect-device ",
                           "licence granted", "connection parameters: \"zip\" \"lz4\"", "throughput ",
                           "== 8. The network link between B and A is cut, and comes back",
                           "B | the virtual dongle 1 left B's host stack ",
                           "B | the virtual loopback device 2 left B's host stack ",
                           "net | nft delete table inet nx-demo: the cable is back",
                           "B | the dongle came back by itself as virtual device ",
                           "B | the loopback device came back by itself as virtual device ",
                           "B | the devices came back by themselves through automatic reconnection",
                           "== 9. The dongle is pulled out on A and plugged in again", "the dongle came back",
                           "== 10. nxcli on B disconnects both devices", "B | nxcli disconnect-device ",
                           "== 11. Everything stops", "A | the daemon ended on SIGTERM with exit status 0",
                           "B | the daemon ended on SIGTERM with exit status 0",
                           "master | ended on SIGTERM with exit status 0", "== Done: every step succeeded"}) {
    EXPECT_NE(run.out.find(step), std::string::npos) << step << "\n" << run.out;
  }
  // After the cut nobody connects the devices again: they come back by
  // themselves.
  const size_t cut = run.out.find("== 8. ");
  const size_t unplugged = run.out.find("== 9. ");
  ASSERT_NE(cut, std::string::npos) << run.out;
  ASSERT_NE(unplugged, std::string::npos) << run.out;
  const std::string step8 = run.out.substr(cut, unplugged - cut);
  EXPECT_EQ(step8.find("nxcli connect-device"), std::string::npos) << step8;
  EXPECT_EQ(step8.find("forget-connection"), std::string::npos) << step8;
  // Both peer ports are refused, so nothing links while the cable is out:
  // B asks again (at once for a connection that had held 6 s, else after
  // the first wait), then only after growing waits (the demo's back-off:
  // 1 s, doubling up to 6 s), and the devices come back only once the cable
  // is, within a few seconds.
  for (const char* refused : {"tcp dport ", "tcp sport "}) {
    EXPECT_EQ(LinesWith(step8, std::string("net | nft add rule inet nx-demo out ") + refused).size(), 2u) << step8;
  }
  const size_t asked = step8.find("master | B's daemon asked for the devices again by itself");
  const size_t restored = step8.find("net | nft delete table inet nx-demo: the cable is back");
  ASSERT_NE(asked, std::string::npos) << step8;
  ASSERT_NE(restored, std::string::npos) << step8;
  EXPECT_LT(asked, restored) << step8;
  double seconds = 0;
  int requests = 0;
  const std::vector<std::string> counted = LinesWith(step8, "B | in the ");
  ASSERT_EQ(counted.size(), 1u) << step8;
  ASSERT_EQ(std::sscanf(counted[0].c_str(), " B | in the %lf s since the cut, B's daemon asked the master %d times",
                        &seconds, &requests),
            2)
      << counted[0];
  EXPECT_GE(requests, 2) << counted[0];
  // One request per device at once, then one after each wait that ended.
  int most = 0;
  for (double spent = 0, wait = 1; spent + wait <= seconds; spent += wait, wait = std::min(wait * 2, 6.0)) ++most;
  EXPECT_LE(requests, 2 * (most + 2)) << counted[0];
  for (const char* what : {"dongle", "loopback device"}) {
    const std::vector<std::string> back = LinesWith(step8, std::string("B | the ") + what + " came back by itself");
    ASSERT_EQ(back.size(), 1u) << step8;
    EXPECT_GT(step8.find(back[0]), restored) << step8;
    const size_t after = back[0].find(", ");
    double sinceCable = -1;
    ASSERT_NE(after, std::string::npos) << back[0];
    ASSERT_EQ(std::sscanf(back[0].c_str() + after, ", %lf s after the cable", &sinceCable), 1) << back[0];
    EXPECT_GE(sinceCable, 0) << back[0];
    EXPECT_LT(sinceCable, 30) << back[0];
  }
  // B's virtual devices go by one numbering: a device named when it leaves
  // was introduced by that number before.
  const std::regex named(R"(as virtual device (\d+)|virtual (?:device|dongle|loopback device) (\d+) left)");
  std::set<std::string> introduced;
  int left = 0;
  for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), named); it != std::sregex_iterator(); ++it) {
    if ((*it)[1].matched) {
      introduced.insert((*it)[1].str());
    } else {
      ++left;
      EXPECT_EQ(introduced.count((*it)[2].str()), 1u) << "never introduced: " << it->str() << "\n" << run.out;
    }
  }
  EXPECT_GT(left, 0) << run.out;
  // The account's password goes to nxcli's standard input only.
  EXPECT_EQ(run.out.find("demo-password"), std::string::npos);
  // The closing lines.
  const std::string tail = run.out.substr(run.out.rfind("\nThe demo took "));
  EXPECT_NE(tail.find(" s. Removed " + Top(run.out) + "\nDemo result: every step succeeded\n"), std::string::npos)
      << tail;
  EXPECT_TRUE(scratch.Empty());
#endif
}

struct SignalCase {
  const char* name;
  int signal;
  const char* after;  // the output the signal waits for
  bool keep;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class DemoSignalTest : public ::testing::TestWithParam<SignalCase> {};

// A signal ends the demo at once with status 128 + its number: every
// process it started goes too (the output pipe closes, so none holds it),
// and the temporary directory is removed, or kept and named with --keep.
TEST_P(DemoSignalTest, AnEarlyEndRemovesTheTemporaryDirectoryOrSaysWhereItStays) {
  const SignalCase& c = GetParam();
  Scratch scratch;
  ASSERT_FALSE(scratch.Path().empty());
  // A stand-in daemon that runs until it is ended (outside TMPDIR, which
  // must be empty at the end).
  Scratch bin;
  ASSERT_FALSE(bin.Path().empty());
  const std::string daemon = bin.Path() + "/daemon";
  ASSERT_TRUE(WriteScript(daemon, "exec sleep 600"));
  std::vector<std::string> args = {"--daemon", daemon, "--bound", "60"};
  if (c.keep) args.push_back("--keep");
  ChildProcess demo;
  ASSERT_TRUE(demo.Start(NX_DEMO, args, {{"TMPDIR", scratch.Path()}}));
  ASSERT_TRUE(demo.WaitForOutput(c.after, kLimit)) << demo.Transcript();
  const std::string top = Top(demo.Out());
  ASSERT_EQ(top.rfind(scratch.Path() + "/nx-demo.", 0), 0u) << demo.Out();
  ASSERT_TRUE(demo.Signal(c.signal));
  ASSERT_TRUE(demo.WaitEnd(kLimit)) << demo.Transcript();
  EXPECT_EQ(demo.ExitStatus(), 128 + c.signal) << demo.Transcript();
  EXPECT_NE(demo.Out().find(std::string("Interrupted by ") + strsignal(c.signal) + "."), std::string::npos)
      << demo.Out();
  if (c.keep) {
    EXPECT_NE(demo.Out().find("The computers' system roots and logs stay in " + top + "\n"), std::string::npos)
        << demo.Out();
    EXPECT_TRUE(std::filesystem::is_directory(top + "/computer-a"));
    EXPECT_TRUE(std::filesystem::is_directory(top + "/computer-b"));
  } else {
    EXPECT_NE(demo.Out().find("Removed " + top + "\n"), std::string::npos) << demo.Out();
    EXPECT_TRUE(scratch.Empty()) << top;
  }
}

// A daemon writes its last log lines while it stops: on an early end the
// demo lets it end before removing the folder, which it says only once the
// folder is gone. The stand-in takes a while to stop and then writes into
// its system root, as a daemon's stop does.
TEST(DemoEarlyEndTest, TheFolderGoesOnlyAfterTheDaemonsHaveEnded) {
  Scratch scratch;
  Scratch bin;
  ASSERT_FALSE(scratch.Path().empty());
  ASSERT_FALSE(bin.Path().empty());
  const std::string daemon = bin.Path() + "/daemon";
  const std::string stopped = bin.Path() + "/stopped";
  ASSERT_TRUE(WriteScript(daemon,
                          "trap 'sleep 0.3; mkdir -p \"$TARVELON_ROOT/Library/Logs/Tarvelon\" && "
                          "echo stopped >>\"$TARVELON_ROOT/Library/Logs/Tarvelon/daemon.log\" && "
                          "echo \"$TARVELON_ROOT\" >>\"$STANDIN_STOPPED\"; exit 0' INT TERM HUP\n"
                          "echo \"$TARVELON_ROOT\" >>\"$STANDIN_STARTED\"\n"
                          "while :; do sleep 0.05; done"));
  const std::string started = bin.Path() + "/started";
  ChildProcess demo;
  ASSERT_TRUE(demo.Start(NX_DEMO, {"--daemon", daemon, "--bound", "60"},
                         {{"TMPDIR", scratch.Path()}, {"STANDIN_STOPPED", stopped},
                          {"STANDIN_STARTED", started}}));
  // Signalled once the first stand-in daemon runs (its signal handler set).
  const auto until = std::chrono::steady_clock::now() + kLimit;
  while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(started)) << demo.Transcript();
  ASSERT_TRUE(demo.WaitForOutput("== 3. ", kLimit)) << demo.Transcript();
  const std::string top = Top(demo.Out());
  ASSERT_TRUE(demo.Signal(SIGINT));
  ASSERT_TRUE(demo.WaitEnd(kLimit)) << demo.Transcript();
  EXPECT_EQ(demo.ExitStatus(), 128 + SIGINT) << demo.Transcript();
  // The stand-in stopped and wrote, and what it wrote went with the folder.
  std::ifstream marks(stopped);
  std::string root;
  EXPECT_TRUE(std::getline(marks, root)) << demo.Transcript();
  EXPECT_EQ(root.rfind(top + "/", 0), 0u) << root;
  EXPECT_NE(demo.Out().find("Removed " + top + "\n"), std::string::npos) << demo.Out();
  EXPECT_TRUE(scratch.Empty()) << top;
}

INSTANTIATE_TEST_SUITE_P(
    Signals, DemoSignalTest,
    ::testing::Values(SignalCase{"InterruptAtTheStart", SIGINT, kStarted, false},
                      SignalCase{"TerminateAtTheStart", SIGTERM, kStarted, false},
                      SignalCase{"HangUpAtTheStart", SIGHUP, kStarted, false},
                      SignalCase{"InterruptWhileTheDaemonsStart", SIGINT, "== 3. ", false},
                      SignalCase{"TerminateWhileTheDaemonsStart", SIGTERM, "== 3. ", false},
                      SignalCase{"TerminateWithKeep", SIGTERM, "== 3. ", true}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nexalis::Demo
