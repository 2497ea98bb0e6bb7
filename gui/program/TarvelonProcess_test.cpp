// The program Tarvelon as a process on a virtual X display (Xvfb on a
// display number of its own choosing), driven by the diagnostics options:
//
//   this test --starts--> Xvfb -displayfd (display :N)
//             --starts--> Tarvelon --state-file S --screenshots DIR ... (DISPLAY=:N)
//             <--reads--  S: the page shown, the shared devices, the computers
//
// With a replayed events file (no daemon) the program reaches the page the
// events call for. Against two daemons of the test set-up (test master
// server, loopback only; root only) computer b's program lists computer a's
// shared dongle, connects it by a click on its row's button and disconnects
// it by another:
//
//   this test --writes--> INPUT/<n>.cmd   "click\ndevice:<id>\nexpander\n", "shot\n<name>\n"...
//   Tarvelon  --answers-> INPUT/<n>.done  (the click is a mouse press and release on its window)
//
// Against a computer still to be logged in (daemons without identity, the
// account web service double in this process), a person types the account's
// e-mail address and password into the log-in window and clicks the log-in
// button ("type\nemailEdit\n<address>", ... "click\nloginButton"): the
// computer is logged in and the devices page shows its shared dongle.
//
// Each page reached is kept as DIR/<page class>.png under the build folder
// for people to look at, and each step of the connection as DIR/<step>.png.
#include <gtest/gtest.h>
#include <json/reader.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>

#include "testbed/control/RawControlClient.h"
#include "tests/support/AccountDaemons.h"
#include "testbed/daemons/Daemons.h"
#include "testbed/programs/Processes.h"
#include "tests/support/Eventually.h"

namespace nexalis::gui {
namespace {

using testbed::Child;
using testbed::Daemons;

constexpr auto kBound = std::chrono::seconds(60);        // a wait that fails the test, not a timing
constexpr auto kRecheck = std::chrono::milliseconds(50);  // between looks at the state file
constexpr char kXvfb[] = "/usr/bin/Xvfb";
constexpr char kScreen[] = "1280x1024x24";
constexpr int kDonglePort = 1;  // a bus port of computer a

// A folder removed at the end.
class TempFolder {
 public:
  TempFolder() {
    std::string pattern = (std::filesystem::temp_directory_path() / "tarvelon.XXXXXX").string();
    if (mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~TempFolder() {
    std::error_code ignored;
    if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// An X server of its own: Xvfb picks a free display number and says it on
// its standard output; it is ended by its process id.
class VirtualDisplay {
 public:
  bool Start(std::string* error) {
    if (!xvfb_.Start(kXvfb, {"-displayfd", "1", "-nolisten", "tcp", "-screen", "0", kScreen}, {}, "", error)) {
      return false;
    }
    std::string line;
    while (xvfb_.ReadLine(line, kBound)) {
      if (!line.empty() && std::all_of(line.begin(), line.end(), [](char c) { return std::isdigit(c) != 0; })) {
        display_ = ":" + line;
        return true;
      }
    }
    *error = "Xvfb named no display";
    return false;
  }
  ~VirtualDisplay() {
    if (xvfb_.Running()) {
      xvfb_.Signal(SIGTERM);
      xvfb_.Wait(kBound);
    }
  }
  const std::string& Display() const { return display_; }

 private:
  Child xvfb_;
  std::string display_;
};

Json::Value ReadState(const std::filesystem::path& path) {
  std::ifstream file(path);
  Json::Value state;
  Json::CharReaderBuilder builder;
  std::string errors;
  if (!file || !Json::parseFromStream(builder, file, &state, &errors)) return Json::Value();
  return state;
}

bool IsPng(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  char magic[8] = {};
  file.read(magic, sizeof magic);
  return file && std::string(magic, 8) == "\x89PNG\r\n\x1a\n";
}

std::string FileText(const std::filesystem::path& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// The sanitizer options of this process for the program, with the strict
// string checks off: the X keyboard library copies counted, unterminated
// names with strndup, which is sound but trips those checks.
std::string ChildSanitizerOptions() {
  const char* own = getenv("ASAN_OPTIONS");
  return std::string(own != nullptr ? own : "") + (own != nullptr && own[0] != '\0' ? ":" : "") +
         "strict_string_checks=0";
}

// One run of the program on the display.
class ProgramRun {
 public:
  ProgramRun(const VirtualDisplay& display, const std::filesystem::path& folder, const std::string& screenshots,
             std::vector<std::string> args, std::map<std::string, std::string> env)
      : state_(folder / "state.json"), out_(folder / "tarvelon.out") {
    env["DISPLAY"] = display.Display();
    env["QT_QPA_PLATFORM"] = "xcb";
    env["XDG_RUNTIME_DIR"] = folder.string();
    env["ASAN_OPTIONS"] = ChildSanitizerOptions();
    args.insert(args.end(), {"--state-file", state_.string(), "--screenshots", screenshots});
    started_ = program_.Start(NX_TARVELON, args, env, out_.string(), &error_);
  }

  bool Started() const { return started_; }
  const std::string& Error() const { return error_; }
  std::string Output() const { return FileText(out_); }

  // Waits until the state file says so.
  bool WaitFor(const std::function<bool(const Json::Value&)>& match) {
    return Testing::Eventually([&] { return match(ReadState(state_)); }, kBound, kRecheck);
  }
  Json::Value State() const { return ReadState(state_); }

  // Has the program carry out one command of its test input folder and
  // answers its reply ("ok" or "error: ...").
  std::string Command(const std::filesystem::path& input, const std::string& command) {
    const std::filesystem::path file = input / (std::to_string(++commands_) + ".cmd");
    const std::filesystem::path done = input / (std::to_string(commands_) + ".done");
    {
      std::ofstream temp(file.string() + ".tmp");
      temp << command << "\n";
    }
    std::filesystem::rename(file.string() + ".tmp", file);
    std::string answer;
    Testing::Eventually(
        [&] {
          answer = FileText(done);
          return !answer.empty() && answer.back() == '\n';
        },
        kBound, kRecheck);
    if (!answer.empty() && answer.back() == '\n') answer.pop_back();
    return answer;
  }

  // Ends it as the session would (SIGTERM): true when it exited with 0.
  bool Stop() {
    if (!program_.Signal(SIGTERM) || !program_.Wait(kBound)) return false;
    return program_.ExitedWith(0);
  }
  std::string Outcome() const { return program_.Outcome(); }

 private:
  std::filesystem::path state_;
  std::filesystem::path out_;
  Child program_;
  bool started_ = false;
  int commands_ = 0;
  std::string error_;
};

bool HasXvfb() { return access(kXvfb, X_OK) == 0; }

// The run's own system root and home, so its log and settings stay there.
std::map<std::string, std::string> OwnRoot(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder / "root/home/tester");
  return {{"TARVELON_ROOT", (folder / "root").string()}, {"HOME", "/home/tester"}};
}

// The start of an events file of a computer logged in to the server.
constexpr char kLoggedIn[] = R"([
    {"event": "status_changed", "status": {"pipe": "connected", "server": "connected", "usb_driver": "OK"}},
    {"event": "misc_info", "email": "fixture@example.test", "server_version": "testbed-master"})";

TEST(TarvelonProcessTest, AReplayedEventsFileReachesThePageItCallsFor) {
  if (!HasXvfb()) GTEST_SKIP() << "no Xvfb on this machine";
  struct Case {
    const char* name;
    std::string events;  // a JSON array, or "@file" of the recorded streams
    const char* page;
  };
  const Case cases[] = {
      {"daemon-gone", R"([{"event": "status_changed", "status": {"pipe": "disconnected"}}])",
       "NXDaemonErrorPageController"},
      {"login", R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "login_required"}},
                    {"event": "login_required", "server_error": ""}])",
       "NXLoginPageController"},
      {"no-server", R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "disconnected"}}])",
       "NXServerErrorPageController"},
      {"upgrade", R"([{"event": "status_changed", "status": {"pipe": "connected", "server": "server_upgrade_required"}}])",
       "NXUpgradePageController"},
      {"two-computers", "@TwoComputersSharedDongle.json", "NXDevicesPageController"},
      {"no-devices", std::string(kLoggedIn) + R"(,
         {"event": "computer_changed", "comp_info": {"id_comp": "2", "comp_name": "computer-b", "local": true,
                                                     "status": "online", "devices": []}}])",
       "NoDevicesPageController"},
      {"banner", std::string(kLoggedIn) + R"(,
         {"event": "computer_changed", "comp_info": {"id_comp": "2", "comp_name": "computer-b", "local": true,
                                                     "status": "online", "devices": []}},
         {"event": "computer_changed", "comp_info": {"id_comp": "1", "comp_name": "computer-a", "status": "online",
           "devices": [{"id_device": "d1", "kind": "usbdevice", "name": "usbsim HID dongle", "status": "onl",
                        "usb_info": {"class": 3}}]}},
         {"event": "banner", "x_banners": {"banners": {
           "1": {"valid": true, "severity": 1, "text": "Maintenance tonight", "url": "https://example.com/status"},
           "2": {"valid": true, "severity": 3, "text": "Service degraded"}}}}])",
       "NXDevicesPageController"},
  };
  VirtualDisplay display;
  std::string error;
  ASSERT_TRUE(display.Start(&error)) << error;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempFolder folder;
    ASSERT_FALSE(folder.path().empty());
    std::filesystem::path events = folder.path() / "events.json";
    if (c.events[0] == '@') {
      events = std::filesystem::path(NX_GUI_STREAMS_DIR) / c.events.substr(1);
    } else {
      std::ofstream(events) << c.events;
    }
    const std::string screenshots = std::string(NX_SCREENSHOTS_DIR) + "/replay-" + c.name;
    std::error_code ignored;
    std::filesystem::remove_all(screenshots, ignored);

    ProgramRun run(display, folder.path(), screenshots, {"--no-setup", "--replay-events", events.string()},
                   OwnRoot(folder.path()));
    ASSERT_TRUE(run.Started()) << run.Error();
    EXPECT_TRUE(run.WaitFor([&](const Json::Value& state) { return state["page"].asString() == c.page; }))
        << run.State().toStyledString() << run.Output();
    const std::filesystem::path shot = std::filesystem::path(screenshots) / (std::string(c.page) + ".png");
    EXPECT_TRUE(Testing::Eventually([&] { return IsPng(shot); }, kBound, kRecheck)) << shot;
    if (std::string(c.name) == "two-computers") {
      const Json::Value state = run.State();
      ASSERT_EQ(state["devices"].size(), 1u) << state.toStyledString();
      EXPECT_EQ(state["devices"][0]["name"].asString(), "usbsim HID dongle");
      EXPECT_EQ(state["devices"][0]["computer"].asString(), "computer-a");
    }
    EXPECT_TRUE(run.Stop()) << run.Outcome() << "\n" << run.Output();
  }
}

TEST(TarvelonProcessTest, ABadCommandLineIsRefusedWithTheUsage) {
  if (!HasXvfb()) GTEST_SKIP() << "no Xvfb on this machine";
  VirtualDisplay display;
  std::string error;
  ASSERT_TRUE(display.Start(&error)) << error;
  TempFolder folder;
  std::map<std::string, std::string> env = OwnRoot(folder.path());
  env["DISPLAY"] = display.Display();
  env["XDG_RUNTIME_DIR"] = folder.path().string();
  env["ASAN_OPTIONS"] = ChildSanitizerOptions();
  // A bare document is not replayed: only --replay-events names one.
  const testbed::ProgramRun run = testbed::RunProgram(NX_TARVELON, {"events.json"}, env, kBound);
  EXPECT_TRUE(run.ended);
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("unknown argument: events.json"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("usage: Tarvelon [--no-setup] [--replay-events FILE]"), std::string::npos) << run.err;
}

// Two computers of one account with the test master server; a dongle on
// computer a's bus, shared. Computer b's program, started against b's
// daemon, lists it with a as its computer.
class TarvelonDaemonsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (geteuid() != 0 || !Daemons::DaemonBuilt() || !HasXvfb()) return;
    Daemons::Options options;
    options.computers = 2;
    daemons_ = Daemons::Start(options, &startError_).release();
    if (daemons_ == nullptr) return;
    if (!PlugAndShareADongle() ||
        !daemons_->ProvisionClient(1, "Tarvelon", "127.0.0.1", testbed::FreeLoopbackPort(), &startError_)) {
      std::string ignored;
      daemons_->Stop(&ignored);
      delete daemons_;
      daemons_ = nullptr;
    }
  }

  static bool PlugAndShareADongle() {
    dongle_ = daemons_->PlugAndShareDongle(0, kDonglePort, &startError_);
    return !dongle_.empty();
  }

  static void TearDownTestSuite() {
    if (daemons_ == nullptr) return;
    std::string error;
    EXPECT_TRUE(daemons_->Unplug(0, kDonglePort, &error)) << error;
    EXPECT_TRUE(daemons_->Stop(&error)) << error;
    delete daemons_;
    daemons_ = nullptr;
  }

  void SetUp() override {
    if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    if (!HasXvfb()) GTEST_SKIP() << "no Xvfb on this machine";
    ASSERT_NE(daemons_, nullptr) << startError_;
  }

  static Daemons* daemons_;
  static std::string startError_;
  static std::string dongle_;
};

Daemons* TarvelonDaemonsTest::daemons_ = nullptr;
std::string TarvelonDaemonsTest::startError_;
std::string TarvelonDaemonsTest::dongle_;

TEST_F(TarvelonDaemonsTest, TheApplicationOnComputerBShowsComputerAsSharedDongle) {
  const Daemons::Computer& a = daemons_->At(0);
  const Daemons::Computer& b = daemons_->At(1);
  VirtualDisplay display;
  std::string error;
  ASSERT_TRUE(display.Start(&error)) << error;
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::string screenshots = std::string(NX_SCREENSHOTS_DIR) + "/daemons";
  std::error_code ignored;
  std::filesystem::remove_all(screenshots, ignored);

  ProgramRun run(display, folder.path(), screenshots, {"--no-setup"}, daemons_->ProcessEnvironment(1));
  ASSERT_TRUE(run.Started()) << run.Error();
  EXPECT_TRUE(run.WaitFor([&](const Json::Value& state) {
    if (state["page"].asString() != "NXDevicesPageController") return false;
    for (const Json::Value& device : state["devices"]) {
      if (device["id"].asString() == dongle_ && device["computer"].asString() == a.hostName) return true;
    }
    return false;
  })) << "no " << dongle_ << " of " << a.hostName << " on " << b.hostName << ":\n"
      << run.State().toStyledString() << run.Output();
  const Json::Value state = run.State();
  bool listsBoth = false;
  for (const Json::Value& name : state["computers"]) listsBoth |= name.asString() == b.hostName;
  EXPECT_TRUE(listsBoth) << state.toStyledString();
  EXPECT_TRUE(Testing::Eventually([&] { return IsPng(std::filesystem::path(screenshots) / "NXDevicesPageController.png"); },
                                  kBound, kRecheck));
  EXPECT_TRUE(run.Stop()) << run.Outcome() << "\n" << run.Output();
}

// The dongle's entry in the state file, or null.
Json::Value DeviceIn(const Json::Value& state, const std::string& id) {
  for (const Json::Value& device : state["devices"]) {
    if (device["id"].asString() == id) return device;
  }
  return Json::Value();
}

TEST_F(TarvelonDaemonsTest, ClicksOnTheRowOfComputerAsDongleConnectAndDisconnectIt) {
  const Daemons::Computer& a = daemons_->At(0);
  VirtualDisplay display;
  std::string error;
  ASSERT_TRUE(display.Start(&error)) << error;
  TempFolder folder;
  ASSERT_FALSE(folder.path().empty());
  const std::filesystem::path input = folder.path() / "input";
  ASSERT_TRUE(std::filesystem::create_directory(input));
  std::filesystem::permissions(input, std::filesystem::perms::owner_all);
  const std::string screenshots = std::string(NX_SCREENSHOTS_DIR) + "/connect-by-click";
  std::error_code ignored;
  std::filesystem::remove_all(screenshots, ignored);

  ProgramRun run(display, folder.path(), screenshots, {"--no-setup", "--test-input", input.string()},
                 daemons_->ProcessEnvironment(1));
  ASSERT_TRUE(run.Started()) << run.Error();
  ASSERT_TRUE(run.WaitFor([&](const Json::Value& state) {
    return state["page"].asString() == "NXDevicesPageController" &&
           DeviceIn(state, dongle_)["computer"].asString() == a.hostName;
  })) << run.State().toStyledString() << run.Output();
  auto row = [&] { return DeviceIn(run.State(), dongle_); };
  EXPECT_FALSE(row()["expanded"].asBool());

  // Open the row by its expander; its buttons show.
  ASSERT_EQ(run.Command(input, "click\ndevice:" + dongle_ + "\nexpander"), "ok") << run.Output();
  EXPECT_TRUE(run.WaitFor([&](const Json::Value& state) { return DeviceIn(state, dongle_)["expanded"].asBool(); }))
      << run.State().toStyledString();
  // Its button is where a click reaches it once the rows have unfolded.
  EXPECT_TRUE(Testing::Eventually(
      [&] { return run.Command(input, "find\naction:" + dongle_ + ":connect") == "ok"; }, kBound, kRecheck));
  EXPECT_EQ(run.Command(input, "shot\n1-open"), "ok");

  // Connect: the row says connected.
  const std::string connected = "Connected";
  ASSERT_EQ(run.Command(input, "click\naction:" + dongle_ + ":connect"), "ok") << run.Output();
  EXPECT_TRUE(run.WaitFor([&](const Json::Value& state) {
    return DeviceIn(state, dongle_)["rowStatus"].asString().find(connected) != std::string::npos;
  })) << run.State().toStyledString() << run.Output();
  EXPECT_EQ(run.Command(input, "shot\n2-connected"), "ok");

  // Disconnect: available again.
  ASSERT_TRUE(Testing::Eventually(
      [&] { return run.Command(input, "click\naction:" + dongle_ + ":disconnect") == "ok"; }, kBound, kRecheck))
      << run.State().toStyledString() << run.Output();
  EXPECT_TRUE(run.WaitFor([&](const Json::Value& state) {
    const Json::Value device = DeviceIn(state, dongle_);
    return device["rowStatus"].asString() == "Available";
  })) << run.State().toStyledString() << run.Output();
  EXPECT_TRUE(Testing::Eventually(
      [&] { return run.Command(input, "find\naction:" + dongle_ + ":connect") == "ok"; }, kBound, kRecheck))
      << "the row offers no connect again";
  EXPECT_EQ(run.Command(input, "shot\n3-disconnected"), "ok");
  for (const char* shot : {"1-open", "2-connected", "3-disconnected"}) {
    EXPECT_TRUE(IsPng(std::filesystem::path(screenshots) / (std::string(shot) + ".png"))) << shot;
  }
  EXPECT_TRUE(run.Stop()) << run.Outcome() << "\n" << run.Output();
}

// One account, its computers without identity, the account web service
// double; the program on computer a logs it in as a person would.
class TarvelonLoginTest : public ::testing::Test {
 protected:
  static constexpr const char* kPassword = "pw-person-4";
  static constexpr const char* kToken = "0123456789abcdefghijABCDEFGHIJ0123456789";  // an access key

  static void SetUpTestSuite() {
    if (geteuid() != 0 || !Daemons::DaemonBuilt() || !HasXvfb()) return;
    services_ = Testing::AccountDaemons::Start(kPassword, &startError_).release();
    if (services_ == nullptr) return;
    bool provisioned = true;
    for (size_t i = 0; i < services_->Daemons().Count() && provisioned; ++i) {
      provisioned = services_->Daemons().ProvisionClient(i, "Tarvelon", "127.0.0.1", services_->Web().Port(),
                                                         &startError_);
    }
    if (!provisioned) {
      delete services_;
      services_ = nullptr;
      return;
    }
    services_->Web().AddKey(kToken, services_->Daemons().Email());
  }

  static void TearDownTestSuite() {
    if (services_ == nullptr) return;
    std::string error;
    EXPECT_TRUE(services_->Stop(&error)) << error;
    delete services_;
    services_ = nullptr;
  }

  void SetUp() override {
    if (!Daemons::DaemonBuilt()) GTEST_SKIP() << "the daemon program is not built in this tree";
    if (geteuid() != 0) GTEST_SKIP() << "the daemon runs only as root";
    if (!HasXvfb()) GTEST_SKIP() << "no Xvfb on this machine";
    ASSERT_NE(services_, nullptr) << startError_;
  }

  static Testing::AccountDaemons* services_;
  static std::string startError_;
};

Testing::AccountDaemons* TarvelonLoginTest::services_ = nullptr;
std::string TarvelonLoginTest::startError_;

// The program of one computer started on a display of its own with a
// private test-input folder, once its log-in window shows the e-mail field.
class LoginWindowRun {
 public:
  LoginWindowRun(Daemons& daemons, size_t computer, const std::string& shots) : screenshots(shots) {
    std::string error;
    if (!display_.Start(&error)) {
      error_ = error;
      return;
    }
    if (folder_.path().empty()) {
      error_ = "no temporary folder";
      return;
    }
    input = folder_.path() / "input";
    std::filesystem::create_directory(input);
    std::filesystem::permissions(input, std::filesystem::perms::owner_all);
    std::error_code ignored;
    std::filesystem::remove_all(screenshots, ignored);
    run_.emplace(display_, folder_.path(), screenshots,
                 std::vector<std::string>{"--no-setup", "--test-input", input.string()},
                 daemons.ProcessEnvironment(computer));
  }

  // Empty once the log-in window shows its e-mail field; else what went wrong.
  std::string Ready() {
    if (!error_.empty()) return error_;
    if (!run_->Started()) return run_->Error();
    if (!run_->WaitFor([](const Json::Value& state) { return state["page"] == "NXLoginPageController"; })) {
      return "no log-in page: " + run_->State().toStyledString() + run_->Output();
    }
    if (!Testing::Eventually([&] { return run_->Command(input, "find\nemailEdit") == "ok"; }, kBound, kRecheck)) {
      return "no e-mail field: " + run_->Output();
    }
    return "";
  }

  // The page after a log-in: one for an account with or without shared devices.
  bool WaitForLoggedInPage() {
    return run_->WaitFor([](const Json::Value& state) {
      const std::string page = state["page"].asString();
      return page == "NoDevicesPageController" || page == "NXDevicesPageController";
    });
  }

  ProgramRun& operator*() { return *run_; }
  ProgramRun* operator->() { return &*run_; }

  std::filesystem::path input;
  const std::string screenshots;

 private:
  VirtualDisplay display_;
  TempFolder folder_;
  std::optional<ProgramRun> run_;
  std::string error_;
};

TEST_F(TarvelonLoginTest, APersonLogsInWithAddressAndPasswordAndReachesTheDevicesPage) {
  Daemons& daemons = services_->Daemons();
  std::string error;
  // The daemon asks for a log-in: the log-in window shows.
  LoginWindowRun window(daemons, 0, std::string(NX_SCREENSHOTS_DIR) + "/login");
  ASSERT_EQ(window.Ready(), "");
  ProgramRun& run = *window;
  const std::filesystem::path& input = window.input;
  const std::string& screenshots = window.screenshots;

  // A person types the address and the password, then clicks the button.
  EXPECT_EQ(run.Command(input, "type\nemailEdit\n" + daemons.Email()), "ok") << run.Output();
  EXPECT_EQ(run.Command(input, "type\npasswordEdit\n" + std::string(kPassword)), "ok") << run.Output();
  EXPECT_EQ(run.Command(input, "shot\n1-typed"), "ok");
  ASSERT_EQ(run.Command(input, "click\nloginButton"), "ok") << run.Output();

  // The computer is logged in: the popover leaves the splash page for the
  // page of an account without shared devices; one "/nodes/add" at the web
  // service; the node online at the master.
  EXPECT_TRUE(window.WaitForLoggedInPage()) << run.State().toStyledString() << run.Output();
  const std::vector<testbed::WebServer::Request> requests = services_->Web().Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().path, "/nodes/add");
  ASSERT_TRUE(daemons.AwaitLogin(0, &error)) << error << "\n" << run.State().toStyledString() << run.Output();

  // A dongle shared on the computer: the devices page lists it.
  const std::string dongle = daemons.PlugAndShareDongle(0, kDonglePort, &error);
  ASSERT_FALSE(dongle.empty()) << error;
  EXPECT_TRUE(run.WaitFor([&](const Json::Value& state) {
    return state["page"] == "NXDevicesPageController" && DeviceIn(state, dongle).isObject();
  })) << run.State().toStyledString() << run.Output();
  EXPECT_EQ(run.Command(input, "shot\n2-devices"), "ok");
  for (const char* shot : {"1-typed", "2-devices", "NXLoginPageController"}) {
    EXPECT_TRUE(IsPng(std::filesystem::path(screenshots) / (std::string(shot) + ".png"))) << shot;
  }
  EXPECT_TRUE(daemons.Unplug(0, kDonglePort, &error)) << error;
  EXPECT_TRUE(run.Stop()) << run.Outcome() << "\n" << run.Output();
}

TEST_F(TarvelonLoginTest, APastedTokenLogsInWithoutAClick) {
  Daemons& daemons = services_->Daemons();
  std::string error;
  LoginWindowRun window(daemons, 1, std::string(NX_SCREENSHOTS_DIR) + "/login-token");
  ASSERT_EQ(window.Ready(), "");
  ProgramRun& run = *window;
  const std::filesystem::path& input = window.input;
  EXPECT_EQ(run.Command(input, "paste\nemailEdit\n" + std::string(kToken)), "ok") << run.Output();

  EXPECT_TRUE(window.WaitForLoggedInPage()) << run.State().toStyledString() << run.Output();
  bool byKey = false;
  for (const testbed::WebServer::Request& request : services_->Web().Requests()) byKey |= request.path == "/nodes/addbykey";
  EXPECT_TRUE(byKey);
  ASSERT_TRUE(daemons.AwaitLogin(1, &error)) << error << "\n" << run.State().toStyledString() << run.Output();
  EXPECT_TRUE(run.Stop()) << run.Outcome() << "\n" << run.Output();
  // The token is a secret: not in the program's output.
  EXPECT_EQ(run.Output().find(kToken), std::string::npos);
}

}  // namespace
}  // namespace nexalis::gui
