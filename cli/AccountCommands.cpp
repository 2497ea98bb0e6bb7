// The commands about this computer and the account: status, login,
// logout, set-comp-name, whoami, version and the proxy settings.
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <iterator>
#include <string>

#include <json/value.h>
#include <json/writer.h>

#include "cli/Commands.h"
#include "cli/Executor.h"
#include "cli/Library.h"
#include "cli/Output.h"

namespace nexalis::cli {

namespace {

constexpr size_t kMaxPasswordBytes = 4096;  // longer lines are cut (the library takes 128)
constexpr int kProxyReadyWaitMs = 500;      // the readiness wait of the commands that need the daemon
// ms from its start that status waits for a link to the daemon being set
// up: status asks whether the service answers, and one that has not
// answered by then (a hung daemon that still takes connections) is told as
// not answering, where other commands wait out a slow handshake. As long as
// the library waits for any answer of the daemon's before it takes it for
// silent.
constexpr int kStatusSetUpWaitMs = 5000;

std::string TextMember(const Json::Value& value, const char* name) {
  if (!value.isObject()) return {};
  const Json::Value& member = value[name];
  return member.isString() ? member.asString() : std::string();
}

// The terminal settings to put back when a signal ends the process while
// the echo is off; written before the handlers are installed.
termios saved_terminal;
constexpr int kRestoringSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
struct sigaction previous_actions[std::size(kRestoringSignals)];

// Puts the terminal back, then lets the signal do what it did before.
void RestoreTerminalAndResignal(int number) {
  tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
  for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
    if (kRestoringSignals[i] == number) sigaction(number, &previous_actions[i], nullptr);
  }
  raise(number);
}

// Switches the terminal's echo off while alive, when standard input is a
// terminal; restores the settings it found, also when a signal ends the
// process meanwhile.
class EchoOff {
 public:
  EchoOff() {
    if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved_terminal) != 0) return;
    struct sigaction action {};
    action.sa_handler = &RestoreTerminalAndResignal;
    sigemptyset(&action.sa_mask);
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &action, &previous_actions[i]);
    }
    termios quiet = saved_terminal;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    active_ = tcsetattr(STDIN_FILENO, TCSANOW, &quiet) == 0;
    if (!active_) RestoreSignals();
  }
  ~EchoOff() {
    if (!active_) return;
    tcsetattr(STDIN_FILENO, TCSANOW, &saved_terminal);
    RestoreSignals();
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  static void RestoreSignals() {
    for (size_t i = 0; i < std::size(kRestoringSignals); ++i) {
      sigaction(kRestoringSignals[i], &previous_actions[i], nullptr);
    }
  }

  bool active_ = false;
};

// One line of standard input without its line break; read byte by byte so
// nothing after the line is taken from the stream.
std::string ReadLine() {
  std::string line;
  while (true) {
    char byte = 0;
    const ssize_t got = read(STDIN_FILENO, &byte, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0 || byte == '\n') break;
    if (line.size() < kMaxPasswordBytes) line.push_back(byte);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

void Wipe(std::string& secret) {
  std::fill(secret.begin(), secret.end(), '\0');
  secret.clear();
}

// The skeleton of a command on this computer: readiness, events, the
// command and its result.
int RunComputerCommand(const std::function<int()>& start, std::chrono::milliseconds library_timeout) {
  const int code = WaitServiceReady(500);
  if (code != kReady) {
    PrintServiceState(code);
    return 1;
  }
  if (!EnableDevKitEvents()) {
    Print("ERROR: internal engine error.\n");
    return 1;
  }
  return RunCommand(start, CurrentTiming().command_wait, library_timeout);
}

}  // namespace

int ShowStatus() {
  Lib().LimitPipeSetUpWait(kStatusSetUpWaitMs);
  if (Lib().IsLoggedIn()) {
    Print("Computer logged in, all drivers are OK\n");
    return 0;
  }
  WaitServiceReady(300);
  std::string text;
  if (!Lib().GetStatus(&text)) {
    Print("ERROR: Unable to read status from library\n");
    return 1;
  }
  Json::Value status;
  if (!ParseJsonText(text.c_str(), &status)) {
    Print("ERROR: Unable to parse status json\n");
    return 1;
  }

  const std::string pipe = TextMember(status, "pipe");
  if (pipe == "busy") {
    Print("Service pipe is busy: taken by some other client.\n");
    return 0;
  }
  if (pipe == "disconnected") {
    Print("Service is not responding or disabled.\n");
    return 0;
  }
  if (pipe != "connected") Print("Unknown pipe to service status: %s\n", pipe.c_str());

  const std::string server = TextMember(status, "server");
  if (server == "disconnected") {
    Print("Can't connect to central server. Check your internet connection.\n");
  } else if (server == "login_required") {
    Print("Login required in order to connect local computer to central server.\n");
  } else if (server == "server_upgrade_required") {
    Print("Software is outdated.\n");
    Print("Please, upgrade your installed Nexalis software to latest version in order to work with current version "
          "of Nexalis server.\n");
  } else if (server == "connected") {
    Print("Computer is logged in to central server.\n");
  } else {
    Print("Unknown status of central server: %s\n", server.c_str());
  }

  if (TextMember(status, "usb_driver") != "OK") Print("USB driver installation problem. Re-install the software.\n");
  return 0;
}

std::string ReadPassword(const char* prompt) {
  Print("%s", prompt);
  std::fflush(Out());
  std::string password;
  {
    EchoOff echo_off;
    password = ReadLine();
  }
  Print("\n");
  std::fflush(Out());
  return password;
}

int RunLogin(const std::string& email) {
  const int code = WaitServiceReady(5000);
  if (code != kLoginRequired) {
    PrintServiceState(code);
    return 1;
  }
  if (email.find(' ') != std::string::npos) {
    Print("ERROR: invalid email: \"%s\"\n", email.c_str());
    return 1;
  }
  if (!EnableDevKitEvents()) {
    Print("ERROR: internal engine error.\n");
    return 1;
  }
  std::string password = ReadPassword("Password: ");
  if (password.empty() || password.find(' ') != std::string::npos) {
    Wipe(password);
    Print("ERROR: password should not contain spaces.\n");
    return 1;
  }
  const int result = ExecuteLogin(email, password);
  Wipe(password);
  return result == 0 ? 0 : 1;
}

int ExecuteLogin(const std::string& email, const std::string& password) {
  ClearResultSlot();
  const int id = Lib().LoginComputerAsync(email, password, -1);
  if (id == 0) {
    Print("ERROR: Can't execute login command.\n");
    PrintRefusalReason();
    return -1;
  }
  Json::Value result;
  if (WaitCommandResult(id, CurrentTiming().login_wait, &result, LibraryTimeout::kDefault)) return -1;
  const std::string error = TextMember(result, "error");
  if (error == "OK") {
    Print("Successfully logged in.\n");
    return 0;
  }
  Print("ERROR: login command finished with error: %s\n", error.c_str());
  return -1;
}

int ExecuteLogout(const std::string& computer) {
  return RunComputerCommand([&computer] { return Lib().LogoutComputerAsync(computer, -1); }, LibraryTimeout::kLong);
}

int ExecuteSetComputerName(const std::string& computer, const std::string& name) {
  return RunComputerCommand([&computer, &name] { return Lib().SetComputerNameAsync(computer, name, -1); },
                            LibraryTimeout::kDefault);
}

int ShowWhoami() {
  const int code = WaitServiceReady(500);
  if (code != kReady) {
    PrintServiceState(code);
    return 1;
  }
  std::string email;
  if (!Lib().GetEmail(&email)) {
    Print("ERROR: Unable to get email from library\n");
    return 1;
  }
  Print("%s\n", email.c_str());
  return 0;
}

int ShowVersion() {
  std::string version;
  if (!Lib().GetVersion(&version)) {
    Print("ERROR: Unable to get version from library\n");
    return 1;
  }
  Print("%s\n", version.c_str());
  return 0;
}

int ShowProxySettings() {
  // The settings come from the daemon: one that does not answer is reported
  // after the readiness wait of every other command, not after the
  // library's longer wait for the settings. The computer need not be logged
  // in.
  const int code = WaitServiceReady(kProxyReadyWaitMs);
  if (code == kNoService || code == kServiceBusy) {
    PrintServiceState(code);
    return 1;
  }
  std::string text;
  if (!Lib().GetProxySettings(&text, -1)) {
    Print("Can't read proxy settings from library\n");
    PrintRefusalReason();
    return 1;
  }
  Json::Value settings;
  // The password is masked below: settings of another shape are refused
  // rather than shown as they are.
  if (!ParseJsonText(text.c_str(), &settings) || !settings.isObject() ||
      (settings.isMember("proxy_auth") && !settings["proxy_auth"].isObject())) {
    Print("ERROR: Unable to parse json with proxy settings\n");
    return 1;
  }
  if (settings.isMember("proxy_auth") && settings["proxy_auth"].isMember("proxy_passwd")) {
    settings["proxy_auth"]["proxy_passwd"] = "*****";
  }
  Print("%s", Json::StyledWriter().write(settings).c_str());
  return 0;
}

bool IsPipeConnected() {
  WaitServiceReady(100);
  std::string text;
  if (!Lib().GetStatus(&text)) {
    Print("ERROR: Unable to read status from library\n");
    return true;
  }
  Json::Value status;
  if (!ParseJsonText(text.c_str(), &status)) {
    Print("ERROR: Unable to parse status json\n");
    return true;
  }
  return TextMember(status, "pipe") == "connected";
}

int ExecuteSetProxySettings(const Json::Value& settings) {
  if (!IsPipeConnected()) {
    Print("ERROR: no connection to local service. Check output of `status` command.\n");
    return 1;
  }
  const std::string text = Json::FastWriter().write(settings);
  if (!EnableDevKitEvents()) {
    Print("ERROR: internal engine error.\n");
    return 1;
  }
  return RunCommand([&text] { return Lib().SetProxySettingsAsync(text, -1); }, CurrentTiming().command_wait,
                    LibraryTimeout::kDefault);
}

}  // namespace nexalis::cli
