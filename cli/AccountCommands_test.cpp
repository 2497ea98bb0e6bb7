/*
 * Runs the account and proxy commands through the real command-line object against a fake library
 * and compares exit status and printed text word for word. A test sets up the fixture's fake
 * library, puts text or a terminal on standard input where a password is read, runs one command
 * with RunWith, and then looks at the calls and read counters the fake recorded. The fake is
 * shared by the cases of a table-driven test, so counters are reset or compared with an earlier
 * value, and deliveries are joined before the next case changes it.
 */
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "cli/CommandLineDevKit.h"
#include "cli/Commands.h"
#include "cli/Executor.h"
#include "cli/Library.h"
#include "cli/Output.h"
#include "cli/testing/FakeLibrary.h"
#include "tests/support/Eventually.h"

namespace nexalis::cli {
namespace {

using std::chrono::milliseconds;
using testing::FakeLibrary;

// Enough for login to go ahead, while commands that need a logged-in computer still refuse.
const char* kLoginStatus = R"({"pipe":"connected","server":"login_required","usb_driver":"OK","serial_driver":"OK"})";
// With this status a command keeps polling until its readiness wait runs out.
const char* kPipeDown = R"({"pipe":"disconnected","server":"waiting","usb_driver":"OK","serial_driver":"OK"})";

// Standard input replaced by the given descriptor while alive.
class ScopedStdin {
 public:
  // The original descriptor is duplicated in the initializer, before dup2 in the body overwrites
  // descriptor 0. The caller still owns fd and closes it.
  explicit ScopedStdin(int fd) : saved_(dup(STDIN_FILENO)) { dup2(fd, STDIN_FILENO); }
  ~ScopedStdin() {
    // dup2 drops the replacement and puts the original back on descriptor 0; after that the saved
    // duplicate has to be closed, or each instance would leak one descriptor.
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }
  // A copy would restore and close the same saved descriptor a second time.
  ScopedStdin(const ScopedStdin&) = delete;
  ScopedStdin& operator=(const ScopedStdin&) = delete;

 private:
  int saved_;
};

// Standard input reading the given text from a pipe (then its end).
class PipedStdin {
 public:
  // The text is written in full before anything reads it, so it has to fit in the pipe's buffer; a
  // larger one would block here for good.
  explicit PipedStdin(const std::string& text) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    EXPECT_EQ(write(ends[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    // With the write end closed, a reader gets end of file after the text instead of waiting for
    // more.
    close(ends[1]);
    read_end_ = ends[0];
    stdin_.emplace(read_end_);
  }
  ~PipedStdin() {
    // Members are destroyed only after this body has run, so the explicit reset puts the original
    // input back before the pipe's read end closes.
    stdin_.reset();
    close(read_end_);
  }

 private:
  int read_end_ = -1;
  std::optional<ScopedStdin> stdin_;
};

// The exit status of one command and everything it printed.
struct Outcome {
  int status;
  std::string text;
};

// The arguments are taken by value because Run removes the command word from the list it is given.
// Each call builds its own command object, so no parsed state carries over from one command to the
// next.
Outcome RunWith(Arguments arguments) {
  CapturedOutput output;
  CCommandLineDevKit commands;
  const int status = commands.Run(arguments);
  return {status, output.Text()};
}

// Takes the expected help from the program itself, so the tests for wrong arguments need no edit
// when a help text changes.
std::string HelpOf(const char* command) { return RunWith({"help", command}).text; }

// A text that does not parse marks the test as failed and is shown in the message, but the test
// goes on with whatever value is left.
Json::Value Parse(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(ParseJsonText(text.c_str(), &value)) << text;
  return value;
}

// Members are built in the order declared and destroyed in reverse, so library_ exists before
// scoped_ refers to it and is destroyed after it.
class AccountCommandsTest : public ::testing::Test {
 protected:
  AccountCommandsTest() : scoped_(library_), timing_(ShortTiming()) {}
  ~AccountCommandsTest() override {
    // Deliveries are joined before the slot is cleared, so that no answer still under way comes in
    // afterwards and reaches the next test.
    library_.JoinDeliveries();
    ClearResultSlot();
  }
  // Polling is scaled to zero so that tests of failing waits end quickly. The other waits are
  // upper limits and stay at 20 seconds, which leaves room for a slow machine without delaying a
  // command that gets its answer.
  static Timing ShortTiming() {
    Timing timing;
    timing.poll_scale = 0.0;
    timing.login_wait = milliseconds(20000);
    timing.command_wait = milliseconds(20000);
    timing.connect_wait = milliseconds(20000);
    return timing;
  }
  // Copies the matching calls in the order they were recorded, so the result does not change when
  // later commands add more.
  std::vector<FakeLibrary::Call> CallsNamed(const std::string& name) {
    std::vector<FakeLibrary::Call> found;
    for (const FakeLibrary::Call& call : library_.Calls()) {
      if (call.name == name) found.push_back(call);
    }
    return found;
  }

  FakeLibrary library_;
  ScopedLibrary scoped_;
  ScopedTiming timing_;
};

TEST_F(AccountCommandsTest, StatusSaysWhatThePipeServerAndDriverAre) {
  struct Case {
    const char* title;
    const char* status;  // null: unreadable
    int exit_status;
    std::string output;
  };
  // A busy or disconnected pipe ends the report: both cases also carry a connected server and a
  // driver error, and neither is printed. An unknown pipe word is reported and the server line
  // still follows. Members of another type read as empty text, so a pipe of 1 leaves nothing after
  // the colon. The "waiting" case shows that a serial_driver error adds no line.
  const std::vector<Case> cases = {
      {"unreadable", nullptr, 1, "ERROR: Unable to read status from library\n"},
      {"not JSON", "{", 1, "ERROR: Unable to parse status json\n"},
      {"busy", R"({"pipe":"busy","server":"connected","usb_driver":"error"})", 0,
       "Service pipe is busy: taken by some other client.\n"},
      {"disconnected", R"({"pipe":"disconnected","server":"connected","usb_driver":"error"})", 0,
       "Service is not responding or disabled.\n"},
      {"no server", R"({"pipe":"connected","server":"disconnected","usb_driver":"OK"})", 0,
       "Can't connect to central server. Check your internet connection.\n"},
      {"login required", R"({"pipe":"connected","server":"login_required","usb_driver":"OK"})", 0,
       "Login required in order to connect local computer to central server.\n"},
      {"outdated", R"({"pipe":"connected","server":"server_upgrade_required","usb_driver":"OK"})", 0,
       "Software is outdated.\nPlease, upgrade your installed Nexalis software to latest version in order to work "
       "with current version of Nexalis server.\n"},
      {"connected, driver broken", R"({"pipe":"connected","server":"connected","usb_driver":"error"})", 0,
       "Computer is logged in to central server.\nUSB driver installation problem. Re-install the software.\n"},
      {"waiting", R"({"pipe":"connected","server":"waiting","usb_driver":"OK","serial_driver":"error"})", 0,
       "Unknown status of central server: waiting\n"},
      {"broken pipe", R"({"pipe":"broken","server":"connected","usb_driver":"OK"})", 0,
       "Unknown pipe to service status: broken\nComputer is logged in to central server.\n"},
      {"members of other types", R"({"pipe":1,"server":[],"usb_driver":true})", 0,
       "Unknown pipe to service status: \nUnknown status of central server: \n"
       "USB driver installation problem. Re-install the software.\n"},
      {"not an object", "[]", 0,
       "Unknown pipe to service status: \nUnknown status of central server: \n"
       "USB driver installation problem. Re-install the software.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // An empty list makes the fake fail the status read, which is how a null status is played.
    library_.statuses.clear();
    if (c.status != nullptr) library_.statuses = {c.status};
    const Outcome outcome = RunWith({"status"});
    EXPECT_EQ(outcome.status, c.exit_status);
    EXPECT_EQ(outcome.text, c.output);
  }

  // A logged-in computer is reported without reading the status at all. The counter is reset
  // because the cases above have raised it.
  library_.logged_in = true;
  library_.status_reads = 0;
  const Outcome outcome = RunWith({"status"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text, "Computer logged in, all drivers are OK\n");
  EXPECT_EQ(library_.status_reads, 0);
}

TEST_F(AccountCommandsTest, LoginChecksItsArgumentsBeforeAnythingElse) {
  struct Case {
    Arguments arguments;
    const char* message;
  };
  // An empty email counts as a missing one, and a bare "--" is refused as an unknown option
  // instead of ending the options. An option is also found after the email.
  const std::vector<Case> cases = {
      {{"login", "--password=x"}, "ERROR: unknown option --password=x"},
      {{"login", "a@b.c", "--x"}, "ERROR: unknown option --x"},
      {{"login", "--"}, "ERROR: unknown option --"},
      {{"login", "a@b.c", "d@e.f"}, "ERROR: extra arguments detected."},
      {{"login"}, "ERROR: expected at least 1 argument."},
      {{"login", ""}, "ERROR: expected at least 1 argument."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome outcome = RunWith(c.arguments);
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.text, std::string(c.message) + "\n" + HelpOf("login"));
  }
  // Neither a call nor a status read took place, so the arguments are checked ahead of the
  // readiness wait.
  EXPECT_TRUE(library_.Calls().empty());
  EXPECT_EQ(library_.status_reads, 0);
}

TEST_F(AccountCommandsTest, LoginNeedsAComputerThatAwaitsLogin) {
  library_.logged_in = true;
  Outcome outcome = RunWith({"login", "a@b.c"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: computer is logged in to central server\n");

  library_.logged_in = false;
  // The pipe never comes up here, so the login uses up its whole readiness wait before it gives
  // in.
  library_.statuses = {kPipeDown};
  library_.status_reads = 0;
  outcome = RunWith({"login", "a@b.c"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: can't connect to local service\n");
  // The wait is bounded by a number of reads, so the count is exact even with polling scaled to
  // zero. A change to the polling schedule has to change this number too.
  EXPECT_EQ(library_.status_reads, 51);
  EXPECT_TRUE(library_.Calls().empty());
}

TEST_F(AccountCommandsTest, LoginRefusesAnEmailWithASpaceBeforeThePrompt) {
  library_.statuses = {kLoginStatus};
  // A password is ready to be read, yet the expected text has no "Password: ", which proves that
  // the email is refused first.
  PipedStdin stdin_text("secret\n");
  const Outcome outcome = RunWith({"login", "a b@c.d"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: invalid email: \"a b@c.d\"\n");
  EXPECT_TRUE(library_.Calls().empty());
}

TEST_F(AccountCommandsTest, LoginReadsThePasswordFromAPipeAndNeverShowsIt) {
  library_.statuses = {kLoginStatus};
  // Only the first line may become the password, without its newline; the second line must not
  // reach the library.
  PipedStdin stdin_text("s3cret!\nnext line\n");
  const Outcome outcome = RunWith({"login", "a@b.c"});
  EXPECT_EQ(outcome.status, 0);
  // The whole text is compared, so a password printed anywhere would fail the test. The line break
  // after the prompt comes from the program, as the input is not echoed.
  EXPECT_EQ(outcome.text, "Password: \nSuccessfully logged in.\n");
  const std::vector<FakeLibrary::Call> calls = CallsNamed("login");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"a@b.c", "s3cret!"}));
  // The library is given -1 although the fixture sets login_wait to 20000 ms, so the tool's own
  // wait is not passed on.
  EXPECT_EQ(calls[0].timeout, -1);
}

TEST_F(AccountCommandsTest, LoginReportsEachFailure) {
  struct Case {
    const char* title;
    std::string password_line;
    bool refuse_events;
    bool refuse_commands;
    std::string error_word;  // the answer's "error"
    std::string output;
  };
  // The place of the prompt shows the order of steps: refused events end the login before
  // "Password: " is printed, a refused command only after it. An empty line and the end of input
  // both give an empty password, which gets the same message as one with a space. The answer's
  // word is compared with case, so "ok" is an error.
  const std::vector<Case> cases = {
      {"empty password", "\n", false, false, "OK", "Password: \nERROR: password should not contain spaces.\n"},
      {"no line at all", "", false, false, "OK", "Password: \nERROR: password should not contain spaces.\n"},
      {"password with a space", "a b\n", false, false, "OK",
       "Password: \nERROR: password should not contain spaces.\n"},
      {"events refused", "pw\n", true, false, "OK", "ERROR: internal engine error.\n"},
      {"command refused", "pw\n", false, true, "OK", "Password: \nERROR: Can't execute login command.\n"},
      {"error word", "pw\n", false, false, "bad_password",
       "Password: \nERROR: login command finished with error: bad_password\n"},
      {"lower-case ok", "pw\n", false, false, "ok", "Password: \nERROR: login command finished with error: ok\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    library_.statuses = {kLoginStatus};
    library_.refuse_events = c.refuse_events;
    library_.refuse_commands = c.refuse_commands;
    // The lambda keeps its own copy of the word, so the stored answer function does not depend on
    // the case table.
    const std::string word = c.error_word;
    library_.answer = [word](int id, const FakeLibrary::Call&) { return FakeLibrary::Result(id, word); };
    PipedStdin stdin_text(c.password_line);
    const Outcome outcome = RunWith({"login", "a@b.c"});
    EXPECT_EQ(outcome.status, 1);
    EXPECT_EQ(outcome.text, c.output);
    // An answer may still be under way on another thread; it has to end before the next case
    // replaces the answer function and the refusal flags.
    library_.JoinDeliveries();
  }
}

TEST_F(AccountCommandsTest, LoginThatGetsNoAnswerSaysSo) {
  library_.statuses = {kLoginStatus};
  // A null value from the answer function means that no result is delivered.
  library_.answer = [](int, const FakeLibrary::Call&) { return Json::Value(); };
  Timing timing = ShortTiming();
  // Here the wait has to run out, so 20 ms replaces the fixture's 20 seconds.
  timing.login_wait = milliseconds(20);
  ScopedTiming shorter(timing);
  PipedStdin stdin_text("pw\n");
  const Outcome outcome = RunWith({"login", "a@b.c"});
  EXPECT_EQ(outcome.status, 1);
  // Running out of time does not cancel the command, so the message leaves its result open.
  EXPECT_EQ(outcome.text, "Password: \nERROR: command is not responding.\nThe command may still complete.\n");
}

TEST_F(AccountCommandsTest, ReadPasswordTakesOneLineFromAPipe) {
  // Both "\r\n" and "\n" end a line and are removed. The second call must still find "second", so
  // a call may not read past the end of its own line. At the end of input the result is empty.
  PipedStdin stdin_text("first\r\nsecond\n");
  CapturedOutput output;
  EXPECT_EQ(ReadPassword("Password: "), "first");
  EXPECT_EQ(ReadPassword("Again: "), "second");
  EXPECT_EQ(ReadPassword("More: "), "");
  EXPECT_EQ(output.Text(), "Password: \nAgain: \nMore: \n");
}

// Also false when the settings can't be read, so a wait for echo to go off would accept a bad
// descriptor; callers check that echo is on first or open the terminal with an assertion.
bool EchoOn(int fd) {
  termios settings{};
  return tcgetattr(fd, &settings) == 0 && (settings.c_lflag & ECHO) != 0;
}

TEST_F(AccountCommandsTest, ReadPasswordSwitchesTheTerminalEchoOffWhileReading) {
  int master = -1;
  int slave = -1;
  // A pseudo-terminal is needed because a pipe has no echo to switch. The test types on the master
  // and the program reads from the slave.
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  ASSERT_TRUE(EchoOn(slave));
  std::string password;
  {
    ScopedStdin terminal(slave);
    CapturedOutput output;
    // ReadPassword blocks until a line arrives, so it runs on its own thread while this one types.
    std::thread reader([&password] { password = ReadPassword("Password: "); });
    // Typing has to wait for this: characters that arrive while echo is still on would be sent
    // back to the master and fail the last check.
    const bool echo_off = nexalis::Testing::Eventually([slave] { return !EchoOn(slave); });
    // The newline is needed, because a terminal in line mode hands over input only when the line
    // is complete.
    const std::string typed = "hunter2\n";
    EXPECT_EQ(write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
    // The join comes before the assertion because a failing ASSERT returns from the test, and
    // destroying a thread that is still joinable ends the whole process. For the same reason the
    // line is typed even if echo never went off.
    reader.join();
    ASSERT_TRUE(echo_off);
    EXPECT_EQ(output.Text(), "Password: \n");
  }
  EXPECT_EQ(password, "hunter2");
  EXPECT_TRUE(EchoOn(slave));

  // Nothing typed came back on the terminal.
  ASSERT_EQ(fcntl(master, F_SETFL, fcntl(master, F_GETFL) | O_NONBLOCK), 0);
  char buffer[256];
  // The master no longer blocks, so when nothing was echoed read returns -1 and the text below
  // stays empty.
  const ssize_t got = read(master, buffer, sizeof(buffer));
  const std::string echoed = got > 0 ? std::string(buffer, static_cast<size_t>(got)) : std::string();
  EXPECT_EQ(echoed.find("hunter2"), std::string::npos) << echoed;
  close(master);
  close(slave);
}

TEST_F(AccountCommandsTest, ASignalDuringThePasswordPromptLeavesTheEchoOn) {
  int master = -1;
  int slave = -1;
  ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  // The signal must kill a process of its own, not the test runner, so the prompt runs in a child.
  const pid_t child = fork();
  if (child == 0) {
    // The child's prompt is sent away so that it does not mix with the test report.
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    dup2(slave, STDIN_FILENO);
    ReadPassword("Password: ");
    // _exit skips the exit handlers and buffered output inherited from the parent, and keeps the
    // child from running the rest of the tests.
    _exit(0);
  }
  ASSERT_GT(child, 0);
  // Echo going off is the sign that the child has reached the prompt; a signal sent earlier would
  // prove nothing.
  EXPECT_TRUE(nexalis::Testing::Eventually([slave] { return !EchoOn(slave); }));
  kill(child, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // The child has to die of SIGTERM itself, so its parent sees the real cause and not an ordinary
  // exit.
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
  // The parent's slave descriptor refers to the same terminal, so it shows the settings the child
  // left behind.
  EXPECT_TRUE(EchoOn(slave));
  close(master);
  close(slave);
}

TEST_F(AccountCommandsTest, LogoutAndRenameRunTheSkeleton) {
  library_.statuses = {kLoginStatus};
  Outcome outcome = RunWith({"logout", "local"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: need to login to central server\n");

  library_.logged_in = true;
  // Refused events stop the command before it is sent, which is why no "logout" call is found at
  // the end.
  library_.refuse_events = true;
  outcome = RunWith({"logout", "local"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: internal engine error.\n");
  library_.refuse_events = false;

  library_.answer = [](int id, const FakeLibrary::Call&) { return FakeLibrary::Result(id, "not_found"); };
  outcome = RunWith({"set-comp-name", "42", "new name"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: command finished with error: not_found\n");
  EXPECT_TRUE(CallsNamed("logout").empty());
  // The rename did reach the library once; its failure comes from the answer and not from a check
  // made beforehand.
  ASSERT_EQ(CallsNamed("set_name").size(), 1u);
}

TEST_F(AccountCommandsTest, WhoamiAndVersion) {
  library_.statuses = {kLoginStatus};
  Outcome outcome = RunWith({"whoami"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: need to login to central server\n");

  // Being logged in is not enough: until the fake has an email, the command fails with its own
  // message.
  library_.logged_in = true;
  outcome = RunWith({"whoami"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: Unable to get email from library\n");
  library_.email = "a@b.c";
  outcome = RunWith({"whoami"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text, "a@b.c\n");

  library_.logged_in = false;
  library_.status_reads = 0;
  outcome = RunWith({"version"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: Unable to get version from library\n");
  library_.version = "1.8.15012";
  outcome = RunWith({"version"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text, "1.8.15012\n");
  EXPECT_EQ(library_.status_reads, 0);  // version checks no readiness
}

TEST_F(AccountCommandsTest, ProxySettingsAreShownWithThePasswordMasked) {
  struct Case {
    const char* title;
    std::optional<std::string> settings;
    int status;
    std::string output;
  };
  const std::string full =
      R"({"proxy_settings":{"enabled":true,"proxy_type":"http","proxy_host":"h","proxy_port":"8080"},)"
      R"("proxy_auth":{"enabled":true,"proxy_user":"u","proxy_passwd":"topsecret"}})";
  Json::Value masked = Parse(full);
  // The mask has a fixed length: the nine characters of "topsecret" become five stars, so the
  // output does not tell how long the password is.
  masked["proxy_auth"]["proxy_passwd"] = "*****";
  const std::string without_auth = R"({"proxy_settings":{"enabled":false,"proxy_host":""}})";
  const std::string without_password = R"({"proxy_auth":{"enabled":false}})";
  // Settings without a password are printed unchanged, with no masked member added. JSON of an
  // unexpected shape is refused and not printed, since the password could sit where the mask does
  // not look.
  const std::vector<Case> cases = {
      {"masked", full, 0, Json::StyledWriter().write(masked)},
      {"without authentication", without_auth, 0, Json::StyledWriter().write(Parse(without_auth))},
      {"without a password", without_password, 0, Json::StyledWriter().write(Parse(without_password))},
      {"unreadable", std::nullopt, 1, "Can't read proxy settings from library\n"},
      {"not JSON", std::string("{"), 1, "ERROR: Unable to parse json with proxy settings\n"},
      {"not an object", std::string("[\"topsecret\"]"), 1, "ERROR: Unable to parse json with proxy settings\n"},
      {"authentication not an object", std::string(R"({"proxy_auth":"topsecret"})"), 1,
       "ERROR: Unable to parse json with proxy settings\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    library_.proxy_settings = c.settings;
    const Outcome outcome = RunWith({"get-proxy-settings"});
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.text, c.output);
    // Checked for error texts too, so a message can't quote the settings it failed to read.
    EXPECT_EQ(outcome.text.find("topsecret"), std::string::npos);
  }
}

// The settings come from the daemon: without an answering one the tool
// says so after the readiness wait every command makes, and never waits for
// the library's settings; logged in or not does not matter.
TEST_F(AccountCommandsTest, ProxySettingsNeedAnAnsweringLocalService) {
  const std::string settings = R"({"proxy_settings":{"enabled":false}})";
  struct Case {
    const char* title;
    const char* status;  // null: unreadable
    int exit_status;
    std::string output;
    int reads;  // of the settings
  };
  // Only the pipe decides: a busy or disconnected one stops the command before the settings are
  // read, while the server word has no effect. An unreadable status does not stop it either.
  const std::vector<Case> cases = {
      {"no local service", kPipeDown, 1, "ERROR: can't connect to local service\n", 0},
      {"busy", R"({"pipe":"busy","server":"connected"})", 1,
       "ERROR: local service is busy: taken by some other application\n", 0},
      {"not logged in", kLoginStatus, 0, Json::StyledWriter().write(Parse(settings)), 1},
      {"no central server", R"({"pipe":"connected","server":"disconnected"})", 0,
       Json::StyledWriter().write(Parse(settings)), 1},
      {"status unreadable", nullptr, 0, Json::StyledWriter().write(Parse(settings)), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    library_.statuses.clear();
    if (c.status != nullptr) library_.statuses = {c.status};
    library_.proxy_settings = settings;
    library_.proxy_reads = 0;
    const Outcome outcome = RunWith({"get-proxy-settings"});
    EXPECT_EQ(outcome.status, c.exit_status);
    EXPECT_EQ(outcome.text, c.output);
    EXPECT_EQ(library_.proxy_reads, c.reads);
  }
  // The library's reason follows its failure.
  library_.statuses = {kLoginStatus};
  library_.proxy_settings.reset();
  // The reason is printed on a line of its own after the general message.
  library_.refusal_reason = "error: local service did not send its proxy settings";
  const Outcome outcome = RunWith({"get-proxy-settings"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text,
            "Can't read proxy settings from library\nerror: local service did not send its proxy settings\n");
}

// Builds the object the command should send. The port is a string because the option's text is
// passed on as it stands; a number 1080 would not compare equal to "1080".
Json::Value ProxyObject(bool enabled, const std::string& type, const std::string& host, const std::string& port,
                        bool auth, const std::string& user, const std::string& password) {
  Json::Value settings(Json::objectValue);
  settings["proxy_settings"]["enabled"] = enabled;
  settings["proxy_settings"]["proxy_type"] = type;
  settings["proxy_settings"]["proxy_host"] = host;
  settings["proxy_settings"]["proxy_port"] = port;
  settings["proxy_auth"]["enabled"] = auth;
  settings["proxy_auth"]["proxy_user"] = user;
  settings["proxy_auth"]["proxy_passwd"] = password;
  return settings;
}

TEST_F(AccountCommandsTest, SetProxySettingsChecksItsOptions) {
  struct Case {
    Arguments arguments;
    std::string message;  // before the help block
  };
  // The type is checked before the address, and with case, so "HTTP" is wrong. A missing host and
  // a missing port share one message. "--p=1" is cut to "--p", which begins both --port and
  // --passwd, so neither is chosen.
  const std::vector<Case> cases = {
      {{"set-proxy-settings", "--enable", "--host=h", "--port=1", "--type=ftp"}, "ERROR: wrong proxy type.\n"},
      {{"spx", "--enable", "--host=h", "--port=1"}, "ERROR: wrong proxy type.\n"},
      {{"spx", "--enable", "--host=h", "--port=1", "--type=HTTP"}, "ERROR: wrong proxy type.\n"},
      {{"spx", "--enable", "--type=http", "--host=h"}, "ERROR: wrong proxy server address.\n"},
      {{"spx", "--enable", "--type=socks4", "--port=1"}, "ERROR: wrong proxy server address.\n"},
      {{"spx", "--auth"}, "ERROR: expected user name to authenticate on proxy server.\n"},
      {{"spx", "--auth", "--user="}, "ERROR: expected user name to authenticate on proxy server.\n"},
      {{"spx", "extra"}, "ERROR: extra arguments detected.\n"},
      {{"spx", "--enable=1"}, "ERROR: option --enable should not have value, but got: --enable=1\n"},
      {{"spx", "--host"}, "ERROR: last option --host expected value but command line is suddenly terminated.\n"},
      {{"spx", "--p=1"}, "ERROR: multiple matches to option --p=1 (--port, --passwd)\n"},
      {{"spx", "--x"}, "ERROR: unknown option: --x\n"},
  };
  library_.statuses = {kLoginStatus};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    const Outcome outcome = RunWith(c.arguments);
    EXPECT_EQ(outcome.status, 1);
    // The help is the same whether the command was called by its full name or as "spx".
    EXPECT_EQ(outcome.text, c.message + HelpOf("set-proxy-settings"));
  }
  EXPECT_TRUE(library_.Calls().empty());
}

TEST_F(AccountCommandsTest, SetProxySettingsSendsTheObject) {
  struct Case {
    const char* title;
    Arguments arguments;
    std::string password_line;  // standard input
    Json::Value sent;
    std::string output;
  };
  // The password is asked for only with --auth and no --passwd; an empty "--passwd=" counts as
  // given, so the prompt is missing there and the input line stays unread. Unlike in login, a
  // password with a space is accepted. A later --disable or --no-auth wins over the earlier
  // option, and --disable still sends the type, host and port.
  const std::vector<Case> cases = {
      {"nothing: disabled with empty texts", {"set-proxy-settings"}, "", ProxyObject(false, "", "", "", false, "", ""),
       "Success\n"},
      {"enabled without authentication",
       {"spx", "--enable", "--type", "socks5", "--host=proxy", "--port", "1080"}, "",
       ProxyObject(true, "socks5", "proxy", "1080", false, "", ""), "Success\n"},
      {"disabled by the later option",
       {"spx", "--enable", "--type=http", "--host=h", "--port=1", "--disable"}, "",
       ProxyObject(false, "http", "h", "1", false, "", ""), "Success\n"},
      {"authentication with the password asked for",
       {"spx", "--enable", "--type=http", "--host=h", "--port=3128", "--auth", "--user=u"}, "pass word\n",
       ProxyObject(true, "http", "h", "3128", true, "u", "pass word"), "Password: \nSuccess\n"},
      {"authentication with a password given", {"spx", "--auth", "--user=u", "--passwd=pw"}, "unread\n",
       ProxyObject(false, "", "", "", true, "u", "pw"), "Success\n"},
      {"authentication with an empty password given", {"spx", "--auth", "--user=u", "--passwd="}, "unread\n",
       ProxyObject(false, "", "", "", true, "u", ""), "Success\n"},
      {"authentication switched off again", {"spx", "--auth", "--no-auth"}, "",
       ProxyObject(false, "", "", "", false, "", ""), "Success\n"},
  };
  library_.statuses = {kLoginStatus};  // a connected pipe; no login needed
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    // Calls pile up over the cases, so each case checks that exactly one was added.
    const size_t before = CallsNamed("set_proxy").size();
    PipedStdin stdin_text(c.password_line);
    const Outcome outcome = RunWith(c.arguments);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(outcome.text, c.output);
    const std::vector<FakeLibrary::Call> calls = CallsNamed("set_proxy");
    ASSERT_EQ(calls.size(), before + 1);
    // Parsed values are compared, so spacing and member order in the sent text do not matter.
    EXPECT_EQ(Parse(calls.back().arguments[0]), c.sent);
    EXPECT_EQ(calls.back().timeout, -1);
    library_.JoinDeliveries();
  }
}

TEST_F(AccountCommandsTest, SetProxySettingsNeedsThePipe) {
  library_.statuses = {kPipeDown};
  Outcome outcome = RunWith({"set-proxy-settings"});
  EXPECT_EQ(outcome.status, 1);
  EXPECT_EQ(outcome.text, "ERROR: no connection to local service. Check output of `status` command.\n");
  EXPECT_TRUE(library_.Calls().empty());

  // An unreadable status does not stop the settings.
  library_.statuses.clear();
  outcome = RunWith({"set-proxy-settings"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text, "ERROR: Unable to read status from library\nSuccess\n");
  // Text that is not JSON is handled the same way: the problem is printed, the settings are still
  // sent and the status is 0.
  library_.statuses = {"{"};
  outcome = RunWith({"set-proxy-settings"});
  EXPECT_EQ(outcome.status, 0);
  EXPECT_EQ(outcome.text, "ERROR: Unable to parse status json\nSuccess\n");
}

}  // namespace
}  // namespace nexalis::cli
