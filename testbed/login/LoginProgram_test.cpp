// nx-login as a process: its arguments are checked before the library
// starts, and a daemon that never asks for a login ends it within its
// time-out with a reason (the password never printed). The login itself,
// through the same flat interface, is control/LibraryLoginDaemons_test.cpp's.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "testbed/master/Authority.h"
#include "testbed/programs/Processes.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/TestRoot.h"

namespace nexalis::testbed {
namespace {

constexpr auto kBound = std::chrono::seconds(30);
constexpr const char* kPassword = "pw-never-shown-3";

class LoginProgramTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    // The base SetUp has to run first, because both files below are placed under root_.
    TestRoot::SetUp();
    caCert_ = (root_ / "ca.pem").string();
    // The temporary stream closes at the end of the statement, so the file is complete on disk
    // before a child process opens it.
    std::ofstream(caCert_) << Authority().Pem();
    // A readable file without the PEM marker, so the refusal comes from the content check and not
    // from a failed open.
    std::ofstream(root_ / "junk.pem") << "no certificate\n";
  }

  // The arguments with one option's value replaced, or the option left out
  // (an empty value).
  std::vector<std::string> Args(int port, const std::string& option = std::string(),
                                const std::string& value = std::string()) {
    // The time-out of 1 s keeps a run that gets past the argument checks short.
    const std::vector<std::pair<std::string, std::string>> all = {
        {"--port", std::to_string(port)}, {"--web-port", "443"},  {"--ca-cert", caCert_},
        {"--email", "erin@example.test"}, {"--password", kPassword}, {"--timeout", "1"}};
    std::vector<std::string> args;
    for (const auto& [name, given] : all) {
      // Only options in the table can be replaced: Args(1, "--timeout", "0") yields "--timeout 0"
      // and leaves the rest as it is, while an option that is not listed changes nothing.
      const std::string& used = name == option ? value : given;
      if (used.empty()) continue;
      args.push_back(name);
      args.push_back(used);
    }
    return args;
  }

  std::string caCert_;
};

TEST_F(LoginProgramTest, ArgumentsAreCheckedBeforeTheLibraryStarts) {
  Testing::ProgramRun run = Testing::RunProgram(NX_LOGIN, {"--help"}, kBound);
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out.rfind("usage: nx-login", 0), 0u) << run.out;

  // err is a fragment looked for in stderr. Where a value is malformed or out of range, just the
  // option's name is expected, so the parser's wording may change freely.
  struct Case {
    const char* option;
    const char* value;
    const char* err;
  } cases[] = {
      {"--port", "", "--port N (1 to 65535) is needed"},
      {"--port", "70000", "--port"},
      {"--web-port", "", "--web-port N (1 to 65535) is needed"},
      {"--web-host", "localhost", "--web-host"},
      {"--ca-cert", "", "--ca-cert is needed"},
      {"--email", "", "--email is needed"},
      {"--password", "", "--password is needed"},
      {"--timeout", "0", "--timeout"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = Args(1, c.option, c.value);
    // --web-host is optional and not in the table of Args, so its bad value is appended here;
    // "localhost" is a name where an IPv4 address is required.
    if (std::string(c.option) == "--web-host") args.insert(args.end(), {c.option, c.value});
    run = Testing::RunProgram(NX_LOGIN, args, kBound);
    EXPECT_EQ(run.status, 2) << c.option << "\n" << run.err;
    EXPECT_NE(run.err.find(c.err), std::string::npos) << c.option << "\n" << run.err;
  }
  run = Testing::RunProgram(NX_LOGIN, Args(1, "--ca-cert", (root_ / "junk.pem").string()), kBound);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("no PEM certificate"), std::string::npos) << run.err;
  {
    // main looks at the environment after all its argument checks, so the arguments here must be
    // valid for this refusal to be reached.
    Testing::ScopedEnv noRoot("TARVELON_ROOT", nullptr);
    run = Testing::RunProgram(NX_LOGIN, Args(1), kBound);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("TARVELON_ROOT"), std::string::npos) << run.err;
  }
}

TEST_F(LoginProgramTest, ADaemonThatNeverAsksEndsItWithinItsTimeOut) {
  const int port = FreeLoopbackPort();  // nobody listens there
  ASSERT_GT(port, 0);
  // The program's own limit is 1 s and kBound is 30 s, so a normal end comes well before the
  // runner's bound.
  const Testing::ProgramRun run = Testing::RunProgram(NX_LOGIN, Args(port), kBound);
  ASSERT_TRUE(run.ended);
  // Status 1 is a failed step; 2 would mean that the arguments were refused and the wait never
  // began.
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("nx-login: the daemon did not ask for a login"), std::string::npos) << run.err;
  EXPECT_EQ(run.out.find(kPassword), std::string::npos);
  EXPECT_EQ(run.err.find(kPassword), std::string::npos);
}

}  // namespace
}  // namespace nexalis::testbed
