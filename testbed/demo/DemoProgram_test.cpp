// nx-demo run as a process, as a person runs it: its command line, a TMPDIR
// that does not exist, and the temporary directory on an early end by a
// signal (removed, or kept and named with --keep), computer A included.
//
//   test --fork/exec--> nx-demo (computer B) --fork--> computer A
//   TMPDIR: a scratch folder of the test
#include <signal.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/ChildProcess.h"

namespace nexalis::Demo {
namespace {

using Testing::ChildProcess;
using Testing::ProgramRun;
using Testing::RunProgram;

constexpr auto kLimit = std::chrono::seconds(60);
constexpr const char* kStarted = "each with its own system root under ";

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
      {{"--outage-ms", "-1"}, 2, "nx-demo: --outage-ms \"-1\": not a whole number from 0 to 10000"},
      {{"--keep", "now"}, 2, "nx-demo: unexpected argument \"now\""},
      {{"--compression", "fast"}, 2, "nx-demo: --compression \"fast\": not bestspeed, bestsize, no, lz4 or zlib"},
      {{"--compression", "LZ4"}, 2, "nx-demo: --compression \"LZ4\": not bestspeed, bestsize, no, lz4 or zlib"},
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
  const ProgramRun run = RunProgram(NX_DEMO, {"--bulk-mib", "1"}, kLimit, {{"TMPDIR", absent}});
  ASSERT_TRUE(run.ended);
  EXPECT_EQ(run.signal, 0);
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.err, "FAILED: cannot make a temporary directory under " + absent +
                         ": No such file or directory (TMPDIR names where it goes)\n");
  EXPECT_TRUE(scratch.Empty());
}

// Both connections use the compression a user gets by default, or the one
// asked for, and the demo says which parameters they have. The run is ended
// once the devices are connected.
TEST(DemoProgramTest, ConnectionsUseTheDefaultParametersOrTheAskedCompression) {
  const struct {
    std::vector<std::string> args;
    const char* parameters;  // the parameters line
    const char* parcels;     // what each connection's line says of its parcels
  } runs[] = {
      {{}, "connection parameters: compression \"bestspeed\", the control library's default (\"zip\": \"lz4\"), "
           "RC4 with the master server's key",
       "parcels LZ4 and RC4"},
      {{"--compression", "bestsize"}, "connection parameters: compression \"bestsize\" (\"zip\": \"zlib\"), RC4",
       "parcels zlib and RC4"},
      {{"--compression=no"}, "connection parameters: compression \"no\" (\"zip\": \"no\"), RC4",
       "parcels uncompressed and RC4"},
  };
  for (const auto& r : runs) {
    Scratch scratch;
    ASSERT_FALSE(scratch.Path().empty());
    std::vector<std::string> args = {"--bulk-mib", "1"};
    args.insert(args.end(), r.args.begin(), r.args.end());
    ChildProcess demo;
    ASSERT_TRUE(demo.Start(NX_DEMO, args, {{"TMPDIR", scratch.Path()}}));
    ASSERT_TRUE(demo.WaitForOutput("== 3. ", kLimit)) << demo.Transcript();
    ASSERT_TRUE(demo.Signal(SIGTERM));
    ASSERT_TRUE(demo.WaitEnd(kLimit)) << demo.Transcript();
    const std::string out = demo.Out();
    EXPECT_NE(out.find(r.parameters), std::string::npos) << out;
    for (const char* connection : {"connection 101: dialled", "connection 102: dialled"}) {
      const size_t at = out.find(connection);
      ASSERT_NE(at, std::string::npos) << out;
      const std::string line = out.substr(at, out.find('\n', at) - at);
      EXPECT_NE(line.find(r.parcels), std::string::npos) << line;
    }
  }
}

struct SignalCase {
  const char* name;
  int signal;
  const char* after;  // the output the signal waits for
  bool keep;
};

void PrintTo(const SignalCase& c, std::ostream* os) { *os << c.name; }

class DemoSignalTest : public ::testing::TestWithParam<SignalCase> {};

// A signal ends the demo at once with status 128 + its number: computer A
// goes too (the output pipe closes, so no process of the demo holds it),
// and the temporary directory is removed, or kept and named with --keep.
TEST_P(DemoSignalTest, AnEarlyEndRemovesTheTemporaryDirectoryOrSaysWhereItStays) {
  const SignalCase& c = GetParam();
  Scratch scratch;
  ASSERT_FALSE(scratch.Path().empty());
  std::vector<std::string> args = {"--bulk-mib", "1"};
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

INSTANTIATE_TEST_SUITE_P(
    Signals, DemoSignalTest,
    ::testing::Values(SignalCase{"InterruptAtTheStart", SIGINT, kStarted, false},
                      SignalCase{"TerminateAtTheStart", SIGTERM, kStarted, false},
                      SignalCase{"HangUpAtTheStart", SIGHUP, kStarted, false},
                      SignalCase{"InterruptWhileTheDevicesAreInUse", SIGINT, "== 3. ", false},
                      SignalCase{"TerminateWhileTheDevicesAreInUse", SIGTERM, "== 3. ", false},
                      SignalCase{"TerminateWithKeep", SIGTERM, "== 3. ", true}),
    [](const ::testing::TestParamInfo<SignalCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace nexalis::Demo
