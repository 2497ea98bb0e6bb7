// The flat C interface against a scripted daemon over loopback TLS: the
// start rule, the argument limits and their log lines, "local" against
// another computer, the connect defaults, and texts handed to the caller.
#include "control/flat/NxLib.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/settings/Global.h"
#include "control/JsonValueText.h"
#include "platform/prefs/Preferences.h"
#include "control/flat/NxLibState.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/ControlDaemonDouble.h"
#include "tests/support/Eventually.h"
#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

namespace nexalis::control {
namespace {

using Testing::ControlDaemonDouble;
using Testing::Eventually;
using Testing::LogCapture;
using Testing::ParseJson;


// The message without its tag, as compact text.
std::string Untagged(Json::Value message) {
  message.removeMember("tag");
  return JSON::ValueToString(message);
}

// A loopback port nobody listens on: bound, read and closed.
int ClosedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port = ntohs(address.sin_port);
  }
  if (fd >= 0) close(fd);
  return port;
}

// A text the library handed out, freed with free() as its callers do.
struct HandedText {
  char* text = nullptr;
  ~HandedText() { std::free(text); }
  std::string str() const { return text != nullptr ? text : ""; }
};

// Without InitNexalisLib every function answers 0 and starts nothing.
TEST(NxLibBeforeInitTest, EveryFunctionAnswersZero) {
  HandedText out;
  EXPECT_EQ(NX_GetEvents(-1, &out.text), 0);
  EXPECT_EQ(out.text, nullptr);
  EXPECT_EQ(NX_SetEventCallback(nullptr), 0);
  EXPECT_EQ(NX_EnableEventsQueue(1), 0);
  EXPECT_EQ(NX_DisconnectAll(), 0);
  EXPECT_EQ(NX_LockDeviceAsync("local", "USB/1", 1, -1), 0);
  EXPECT_EQ(NX_GetDefaultConnectParameters(&out.text), 0);
  EXPECT_EQ(out.text, nullptr);
  EXPECT_FALSE(GetFlatController());
}

class NxLibTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    TestRoot::SetUp();
    log_ = &LogCapture::Get(0);
    // Every request is answered: the controller's own with the double's
    // members, the others with "OK".
    daemon_ = std::make_unique<ControlDaemonDouble>([](ControlDaemonDouble& daemon, const Json::Value& message) {
      if (message.isMember("err")) return;
      const std::string cmd = ControlDaemonDouble::Word(message, "cmd");
      if (cmd == "get_proxy_settings") return (void)daemon.Answer(message, daemon.ProxySettings());
      if (cmd == "get_local_list_dev") return (void)daemon.Answer(message, daemon.LocalList());
      daemon.Answer(message);
    });
    ASSERT_TRUE(daemon_->Start());
    Settings::Global::Set("gui_host", "127.0.0.1", true);
    Settings::Global::Set("gui_port", daemon_->PortText(), true);
    InitNexalisLib();
  }
  void TearDown() override {
    DeinitNexalisLib();
    daemon_.reset();
    TestRoot::TearDown();
  }

  // Starts the library through the flat interface and waits for its pipe;
  // this computer is "100".
  void Connect() {
    ASSERT_EQ(NX_EnableEventsQueue(1), 1);
    ASSERT_FALSE(daemon_->WaitForRequest("get_proxy_settings").isNull());
    ASSERT_TRUE(Eventually([] { return GetFlatController()->GetPipe() != nullptr; }));
    GetFlatModel()->SetLocalNodeInfo("100", "desk");
  }

  // The call's result; the request it sent (null when it sent none: a
  // later command is then the next request the daemon gets).
  Json::Value Sent(const std::function<int()>& call, int* result = nullptr) {
    const size_t from = daemon_->ReceivedCount();
    const int id = call();
    if (result != nullptr) *result = id;
    const std::string marker = "marker-" + std::to_string(++markers_);
    EXPECT_GT(NX_DeleteInviteLangAsync(marker.c_str(), "", -1), 0);
    const Json::Value found = daemon_->WaitFor(
        [&](const Json::Value& m) { return ControlDaemonDouble::Word(m, "invid") == marker; }, from);
    EXPECT_FALSE(found.isNull()) << marker;
    const std::vector<Json::Value> received = daemon_->Received();
    for (size_t i = from; i < received.size(); ++i) {
      const Json::Value& m = received[i];
      if (m.isMember("err") || ControlDaemonDouble::Word(m, "cmd") == "get_local_list_dev") continue;
      return ControlDaemonDouble::Word(m, "invid") == marker ? Json::Value() : m;
    }
    return Json::Value();
  }

  int markers_ = 0;
  LogCapture* log_ = nullptr;
  std::unique_ptr<ControlDaemonDouble> daemon_;
};

// The first function after InitNexalisLib starts the library; events come
// as one JSON array text the caller frees; DeinitNexalisLib ends it.
TEST_F(NxLibTest, StartRuleAndEvents) {
  EXPECT_FALSE(GetFlatController()->IsStarted());
  Connect();
  EXPECT_TRUE(GetFlatController()->IsStarted());
  const int id = NX_ForgetConnectionAsync("200", "USB/1", -1);
  ASSERT_GT(id, 0);
  HandedText events;
  ASSERT_TRUE(Eventually([&] {
    HandedText batch;
    if (!NX_GetEvents(-1, &batch.text)) return false;
    for (const Json::Value& event : ParseJson(batch.str())) {
      if (event["event"] == "command_result" && event["id_cmd"] == id) {
        std::swap(events.text, batch.text);
        return true;
      }
    }
    return false;
  }));
  EXPECT_NE(events.str().find("\"forget_connection\""), std::string::npos) << events.str();

  // A null out still takes the events.
  ASSERT_GT(NX_ForgetConnectionAsync("200", "USB/1", -1), 0);
  ASSERT_TRUE(Eventually([] { return NX_GetEvents(-1, nullptr) != 0; }));

  DeinitNexalisLib();
  HandedText after;
  EXPECT_EQ(NX_GetEvents(-1, &after.text), 0);
  EXPECT_EQ(NX_ForgetConnectionAsync("200", "USB/1", -1), 0);
}

// Lengths in bytes at and beyond each limit, empty texts and null pointers.
TEST_F(NxLibTest, ArgumentLimits) {
  Connect();
  struct Case {
    const char* name;
    std::function<int()> call;
    const char* command;  // the request sent; null: refused
    const char* line;     // the refusal's log line, when it has one
  };
  const std::string d255(255, 'd');
  const std::string d256(256, 'd');
  // The longest address mail takes (64 + 1 + 63 + 1 + 63 + 1 + 61 bytes),
  // one byte more, which is no address, and one over the argument limit.
  const std::string e254 = std::string(64, 'e') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
                           std::string(61, 't');
  const std::string e255 = e254 + "t";
  const std::string e256 = e255 + "t";
  const std::string n255(255, 'n');
  const std::string n256(256, 'n');
  // 85 three-byte characters: 255 bytes; one more byte is 256.
  std::string u255;
  for (int i = 0; i < 85; ++i) u255 += "\xE2\x82\xAC";
  const std::string u256 = u255 + "x";
  const Case cases[] = {
      {"description of 255 bytes", [&] { return NX_SetDeviceDescriptionAsync("local", "USB/1", d255.c_str(), -1); },
       "set_dev_name", nullptr},
      {"description of 256 bytes", [&] { return NX_SetDeviceDescriptionAsync("local", "USB/1", d256.c_str(), -1); },
       nullptr, "error: new device description is too long."},
      {"description of 255 bytes in 85 characters",
       [&] { return NX_SetDeviceDescriptionAsync("local", "USB/1", u255.c_str(), -1); }, "set_dev_name", nullptr},
      {"description of 256 bytes in 86 characters",
       [&] { return NX_SetDeviceDescriptionAsync("local", "USB/1", u256.c_str(), -1); }, nullptr,
       "error: new device description is too long."},
      {"empty description", [] { return NX_SetDeviceDescriptionAsync("local", "USB/1", "", -1); }, "set_dev_name",
       nullptr},
      {"e-mail of 254 bytes", [&] { return NX_MakeInviteLangAsync("local", "USB/1", e254.c_str(), "", -1); },
       "invite_add", nullptr},
      {"e-mail of 255 bytes", [&] { return NX_MakeInviteLangAsync("local", "USB/1", e255.c_str(), "", -1); },
       nullptr, "error: not a valid email address."},
      {"e-mail of 256 bytes", [&] { return NX_MakeInviteLangAsync("local", "USB/1", e256.c_str(), "", -1); }, nullptr,
       "error: email is too long."},
      {"empty e-mail", [] { return NX_MakeInviteLangAsync("local", "USB/1", "", "", -1); }, nullptr, "empty email"},
      {"null e-mail", [] { return NX_MakeInviteLangAsync("local", "USB/1", nullptr, "", -1); }, nullptr,
       "empty email"},
      {"computer name of 255 bytes", [&] { return NX_SetComputerNameLangAsync("200", n255.c_str(), "", -1); },
       "node_set_name", nullptr},
      {"computer name of 256 bytes", [&] { return NX_SetComputerNameLangAsync("200", n256.c_str(), "", -1); },
       nullptr, "error: new computer name is too long."},
      {"empty computer name", [] { return NX_SetComputerNameLangAsync("200", "", "", -1); }, nullptr,
       "error: new computer name is empty."},
      {"blank computer name", [] { return NX_SetComputerNameLangAsync("200", "   ", "", -1); }, nullptr,
       "error: new computer name is blank."},
      {"computer name over two lines",
       [] { return NX_SetComputerNameLangAsync("200", "tab\there\nnewline", "", -1); }, nullptr,
       "error: new computer name holds control characters."},
      {"computer name with an escape sequence",
       [] { return NX_SetComputerNameLangAsync("local", "\x1B[2Jdesk", "", -1); }, nullptr,
       "error: new computer name holds control characters."},
      {"computer name not UTF-8", [] { return NX_SetComputerNameLangAsync("200", "J\xFCrgen", "", -1); }, nullptr,
       "error: new computer name is not valid UTF-8."},
      {"computer name of a zero width joiner",
       [] { return NX_SetComputerNameLangAsync("200", "\xE2\x80\x8D", "", -1); }, nullptr,
       "error: new computer name is blank."},
      {"computer name of a Hangul filler", [] { return NX_SetComputerNameLangAsync("200", "\xE3\x85\xA4", "", -1); },
       nullptr, "error: new computer name is blank."},
      {"computer name with a right-to-left override",
       [] { return NX_SetComputerNameLangAsync("200", "desk\xE2\x80\xAE" "evil", "", -1); }, nullptr,
       "error: new computer name holds control characters."},
      {"computer name with a direction isolate",
       [] { return NX_SetComputerNameLangAsync("200", "\xE2\x81\xA7" "desk", "", -1); }, nullptr,
       "error: new computer name holds control characters."},
      {"computer name in UTF-8", [] { return NX_SetComputerNameLangAsync("200", "J\xC3\xBCrgen", "", -1); },
       "node_set_name", nullptr},
      {"description not UTF-8", [] { return NX_SetDeviceDescriptionAsync("local", "USB/1", "\xC0\xAF", -1); },
       nullptr, "error: new device description is not valid UTF-8."},
      {"description of a zero width joiner",
       [] { return NX_SetDeviceDescriptionAsync("local", "USB/1", "\xE2\x80\x8D", -1); }, nullptr,
       "error: new device description is blank."},
      {"description with a left-to-right mark",
       [] { return NX_SetDeviceDescriptionAsync("local", "USB/1", "key\xE2\x80\x8E", -1); }, nullptr,
       "error: new device description holds control characters."},
      {"computer name with spaces inside", [] { return NX_SetComputerNameLangAsync("200", " my desk ", "", -1); },
       "node_set_name", nullptr},
      {"empty computer for a name", [] { return NX_SetComputerNameLangAsync("", "n", "", -1); }, nullptr,
       "error: computer id is empty."},
      {"empty computer to log out", [] { return NX_LogoutComputerLangAsync("", "", -1); }, nullptr,
       "error: computer id is empty."},
      {"null computer to log out", [] { return NX_LogoutComputerLangAsync(nullptr, "", -1); }, nullptr,
       "error: computer id is empty."},
      {"description over two lines",
       [] { return NX_SetDeviceDescriptionAsync("local", "USB/1", "first\nsecond", -1); }, nullptr,
       "error: new device description holds control characters."},
      {"blank description", [] { return NX_SetDeviceDescriptionAsync("local", "USB/1", "  ", -1); }, nullptr,
       "error: new device description is blank."},
      {"not an e-mail address", [] { return NX_MakeInviteLangAsync("local", "USB/1", "not-an-email", "", -1); },
       nullptr, "error: not a valid email address."},
      {"e-mail address with a space",
       [] { return NX_MakeInviteLangAsync("local", "USB/1", "a person@example.com", "", -1); }, nullptr,
       "error: not a valid email address."},
      {"e-mail address without a domain", [] { return NX_MakeInviteLangAsync("local", "USB/1", "a@b", "", -1); },
       nullptr, "error: not a valid email address."},
      // What mail systems take, and what no address can be.
      {"e-mail address with an apostrophe",
       [] { return NX_MakeInviteLangAsync("local", "USB/1", "o'brien@example.com", "", -1); }, "invite_add", nullptr},
      {"e-mail address in UTF-8",
       [] { return NX_MakeInviteLangAsync("local", "USB/1", "j\xC3\xB6rg@example.de", "", -1); }, "invite_add",
       nullptr},
      {"e-mail address with a doubled dot",
       [] { return NX_MakeInviteLangAsync("local", "USB/1", "a@b..com", "", -1); }, nullptr,
       "error: not a valid email address."},
      {"e-mail address of dots", [] { return NX_MakeInviteLangAsync("local", "USB/1", ".@.x.co", "", -1); }, nullptr,
       "error: not a valid email address."},
      {"e-mail address with a zero width space",
       [] { return NX_MakeInviteLangAsync("local", "USB/1", "user\xE2\x80\x8B@example.com", "", -1); }, nullptr,
       "error: not a valid email address."},
      {"e-mail address ending in a full-width full stop",
       [] { return NX_MakeInviteLangAsync("local", "USB/1", "user@example.com\xEF\xBC\x8E", "", -1); }, nullptr,
       "error: not a valid email address."},
      {"long e-mail address",
       [] {
         return NX_MakeInviteLangAsync(
             "local", "USB/1", "a.person.with.an.extraordinarily.long.address@subdomain.example.com", "", -1);
       },
       "invite_add", nullptr},
      {"connect parameters not JSON", [] { return NX_ConnectDeviceLangAsync("200", "USB/1", "{zip", "", -1); },
       nullptr, "error: parameters are not valid JSON"},
      {"connection parameters not JSON",
       [] { return NX_ChangeExistingConnectionParametersAsync("200", "USB/1", "[", -1); }, nullptr,
       "error: parameters are not valid JSON"},
      {"e-mail parameters not JSON", [] { return NX_SendEmailAsync("t", "nope", -1); }, nullptr,
       "error: parameters are not valid JSON"},
      {"e-mail without parameters", [] { return NX_SendEmailAsync("t", "", -1); }, "send_email", nullptr},
      {"proxy settings not JSON", [] { return NX_SetProxySettingsAsync("{\"proxy_passwd\":\"hidden-pw\"", -1); },
       nullptr, "error: parameters are not valid JSON"},
      {"empty proxy settings", [] { return NX_SetProxySettingsAsync("", -1); }, nullptr,
       "error: proxy settings are empty."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::ClearAll();
    int result = -1;
    // The reason is read at once: the next call forgets it.
    HandedText reason;
    int reasons = -1;
    const Json::Value sent = Sent(
        [&] {
          const int id = c.call();
          reasons = NX_GetRefusalReason(&reason.text);
          return id;
        },
        &result);
    if (c.command == nullptr && c.line != nullptr) {
      EXPECT_EQ(reasons, 1);
      EXPECT_EQ(std::string(reason.text != nullptr ? reason.text : ""), c.line);
    } else {
      // Started, or refused for no reason of its own: none, not an earlier
      // call's.
      EXPECT_EQ(reasons, 0);
      EXPECT_EQ(reason.text, nullptr);
    }
    if (c.command != nullptr) {
      EXPECT_GT(result, 0);
      EXPECT_EQ(ControlDaemonDouble::Word(sent, "cmd"), c.command) << JSON::ValueToString(sent);
    } else {
      EXPECT_EQ(result, 0);
      EXPECT_TRUE(sent.isNull()) << JSON::ValueToString(sent);
    }
    if (c.line != nullptr) {
      const std::vector<LogCapture::Line> lines = log_->Find(c.line);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, Core::Logging::kInfo);
    }
  }
  EXPECT_TRUE(log_->Find("hidden-pw").empty());
  // The description went out whole.
  const Json::Value sent = Sent([&] { return NX_SetDeviceDescriptionAsync("100", "USB/1", u255.c_str(), -1); });
  EXPECT_EQ(ControlDaemonDouble::Word(sent, "nick"), u255);
}

// The account functions' limits: 255-byte e-mail and 128-byte password or
// access key go on to the login (the daemon asked for one), one byte more is
// refused with its line, which never holds the secret; empty texts refuse
// silently.
TEST_F(NxLibTest, AccountArgumentLimits) {
  // The account web service is a closed loopback port: a login that starts
  // fails later, which this test does not wait for.
  Settings::Global::Set("server_host", "127.0.0.1", true);
  Settings::Global::Set("https_port", std::to_string(ClosedLoopbackPort()), true);
  Connect();
  const Json::Value request =
      ParseJson(R"({"cmd":"request_login","tag":"daemon-1","name":"desk","platform":"mac","hid":"H1","csr":"C"})");
  ASSERT_TRUE(daemon_->Push(request));
  ASSERT_FALSE(daemon_->WaitForAnswer("daemon-1").isNull());

  // The longest address mail takes (64 + 1 + 63 + 1 + 63 + 1 + 61 bytes),
  // one byte more, which is no address, and one over the argument limit.
  const std::string e254 = std::string(64, 'e') + "@" + std::string(63, 'd') + "." + std::string(63, 'd') + "." +
                           std::string(61, 't');
  const std::string e255 = e254 + "t";
  const std::string e256 = e255 + "t";
  const std::string p128(128, 'p');
  const std::string p129(129, 'p');
  const std::string k128(128, 'k');
  const std::string k129(129, 'k');
  struct Case {
    const char* name;
    std::function<int()> call;
    bool started;
    const char* line;  // the refusal's log line, when it has one
  };
  // Each started login is the only one running: the next row waits until
  // its outcome arrived (the closed port refuses it quickly).
  const Case cases[] = {
      {"password of 129 bytes", [&] { return NX_LoginComputerLangAsync("a@example.com", p129.c_str(), "", -1); },
       false, "error: email or password is too long."},
      {"e-mail of 256 bytes", [&] { return NX_LoginComputerLangAsync(e256.c_str(), "pw", "", -1); }, false,
       "error: email or password is too long."},
      {"empty password", [] { return NX_LoginComputerLangAsync("a@example.com", "", "", -1); }, false,
       "error: email or password is empty."},
      {"null e-mail", [] { return NX_LoginComputerLangAsync(nullptr, "pw", "", -1); }, false,
       "error: email or password is empty."},
      {"access key of 129 bytes", [&] { return NX_LoginComputerByTokenLangAsync(k129.c_str(), "", -1); }, false,
       "error: token key is too long (129)."},
      {"empty access key", [] { return NX_LoginComputerByTokenLangAsync("", "", -1); }, false,
       "error: token key is empty."},
      {"reset with a key of 129 bytes", [&] { return NX_ResetAllComputersByTokenLangAsync(k129.c_str(), "", -1); },
       false, "error: token key is too long (129)."},
      {"reset without a password", [] { return NX_ResetAllComputersLangAsync("a@example.com", "", "", -1); }, false,
       "error: email or password is empty."},
      {"password of 128 bytes", [&] { return NX_LoginComputerLangAsync(e255.c_str(), p128.c_str(), "", -1); }, true,
       nullptr},
      {"access key of 128 bytes", [&] { return NX_LoginComputerByTokenLangAsync(k128.c_str(), "", -1); }, true,
       nullptr},
      {"reset with a key of 128 bytes", [&] { return NX_ResetAllComputersByTokenLangAsync(k128.c_str(), "", -1); },
       true, nullptr},
      {"server version", [] { return NX_GetServerVersionAsync(-1); }, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture::ClearAll();
    const int id = c.call();
    HandedText reason;
    const int reasons = NX_GetRefusalReason(&reason.text);
    if (!c.started) {
      EXPECT_EQ(id, 0);
      // Every refusal says why.
      EXPECT_EQ(reasons, 1);
      if (c.line != nullptr) {
        EXPECT_EQ(reason.str(), c.line);
      }
    } else {
      EXPECT_EQ(reasons, 0);
      ASSERT_GT(id, 0);
      // Its outcome arrives as a "command_result" (the service is not there).
      EXPECT_TRUE(Eventually([&] {
        HandedText batch;
        if (!NX_GetEvents(-1, &batch.text)) return false;
        for (const Json::Value& event : ParseJson(batch.str())) {
          if (event["event"] == "command_result" && event["id_cmd"] == id) return true;
        }
        return false;
      }));
    }
    if (c.line != nullptr) {
      const std::vector<LogCapture::Line> lines = log_->Find(c.line);
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_EQ(lines[0].level, Core::Logging::kInfo);
    }
    EXPECT_TRUE(log_->Find(p129).empty());
    EXPECT_TRUE(log_->Find(k129).empty());
  }
}

// Device settings only for this computer ("local" or its node id); COM port
// names only for another computer.
TEST_F(NxLibTest, LocalAgainstAnotherComputer) {
  Connect();
  struct Case {
    const char* name;
    std::function<int(const char*)> call;
    const char* command;
    const char* refusal;  // logged for the computer it does not accept
    bool local_only;      // else: remote only
  };
  const Case cases[] = {
      {"lock", [](const char* c) { return NX_LockDeviceAsync(c, "USB/1", 1, -1); }, "set_access_device",
       "error: attempt to lock/unlock device for non-local device", true},
      {"description", [](const char* c) { return NX_SetDeviceDescriptionAsync(c, "USB/1", "d", -1); },
       "set_dev_name", "error: attempt to change device description for non-local device", true},
      {"status", [](const char* c) { return NX_SetDeviceStatusAsync(c, "USB/1", "lst", -1); }, "set_access_device",
       "error: attempt to set device status for non-local device", true},
      {"status with mode", [](const char* c) { return NX_SetDeviceStatusExAsync(c, "USB/1", "onl", 1, -1); },
       "set_access_device", "error: attempt to set device status for non-local device", true},
      {"disconnect time-out", [](const char* c) { return NX_SetDisconnectTimeoutAsync(c, "USB/1", 30, -1); },
       "set_disconnect_timeout", "error: attempt to set disconnect timeout for non-local device", true},
      {"com port name", [](const char* c) { return NX_SetComportNameAsync(c, "COM/1", "COM3", -1); },
       "set_comport_name", "error: attempt to set_comport_name for local device", false},
  };
  for (const Case& c : cases) {
    for (const char* computer : {"local", "100", "200", "LOCAL", ""}) {
      SCOPED_TRACE(std::string(c.name) + " for '" + computer + "'");
      LogCapture::ClearAll();
      const bool local = std::string(computer) == "local" || std::string(computer) == "100";
      const bool accepted = c.local_only ? local : !local;
      int result = -1;
      const Json::Value sent = Sent([&] { return c.call(computer); }, &result);
      if (accepted) {
        EXPECT_GT(result, 0);
        EXPECT_EQ(ControlDaemonDouble::Word(sent, "cmd"), c.command);
      } else {
        EXPECT_EQ(result, 0);
        EXPECT_TRUE(sent.isNull()) << JSON::ValueToString(sent);
        EXPECT_EQ(log_->Find(c.refusal).size(), 1u);
      }
    }
  }
  // The multi-connection flag of the extended status.
  Json::Value sent = Sent([] { return NX_SetDeviceStatusExAsync("local", "USB/1", "onl", 0, -1); });
  EXPECT_EQ(Untagged(sent), R"({"cmd":"set_access_device","devid":"USB/1","multi":false,"st":"onl"})");
  sent = Sent([] { return NX_SetDeviceStatusAsync("local", "USB/1", "lok", -1); });
  EXPECT_EQ(Untagged(sent), R"({"cmd":"set_access_device","devid":"USB/1","st":"lok"})");
}

// Empty connect parameters take the settings file's defaults, set and read
// through the flat interface; aliases go out as the daemon's words.
TEST_F(NxLibTest, ConnectDefaultsFromTheSettingsFile) {
  Connect();
  struct Case {
    const char* defaults;  // given to NX_SetDefaultConnectParameters; null: none
    const char* device;
    const char* parameters;
    const char* zip;
    const char* restore;  // "true", "false" or "" (not sent)
  };
  const Case cases[] = {
      {nullptr, "USB/1", "", "lz4", "true"},
      {R"({"compress":"bestsize"})", "USB/1", "", "zlib", "true"},
      {R"({"compress":"bestspeed","reconnect":"false"})", "USB/1", "", "lz4", "false"},
      {R"({"compress":"no","reconnect":""})", "USB/1", "", "no", ""},
      {R"({"compress":"bestsize"})", "COM/ttyS1", "", "no", "true"},
      {R"({"compress":"bestsize"})", "USB/1", R"({"compress":"bestspeed"})", "lz4", "true"},
      {R"({"compress":"bestsize"})", "USB/1", "null", "zlib", "true"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.defaults != nullptr ? c.defaults : "built-in") + " " + c.device + " " + c.parameters);
    std::filesystem::remove(CDllModel::GetDllSettingsPath());
    if (c.defaults != nullptr) {
      ASSERT_EQ(NX_SetDefaultConnectParameters(c.defaults), 1);
    }
    HandedText stored;
    ASSERT_EQ(NX_GetDefaultConnectParameters(&stored.text), 1);
    EXPECT_TRUE(ParseJson(stored.str()).isMember("compress")) << stored.str();
    int result = 0;
    const Json::Value sent =
        Sent([&] { return NX_ConnectDeviceLangAsync("200", c.device, c.parameters, "en", -1); }, &result);
    EXPECT_GT(result, 0);
    EXPECT_EQ(ControlDaemonDouble::Word(sent, "zip"), c.zip) << JSON::ValueToString(sent);
    EXPECT_EQ(sent["lang"], "en");
    if (std::string(c.restore).empty()) {
      EXPECT_FALSE(sent.isMember("restore")) << JSON::ValueToString(sent);
    } else {
      EXPECT_EQ(sent["restore"], std::string(c.restore) == "true") << JSON::ValueToString(sent);
    }
  }
  EXPECT_EQ(NX_SetDefaultConnectParameters("not json"), 0);
  EXPECT_EQ(NX_GetDefaultConnectParameters(nullptr), 0);
}

// The command-line tool's forms send what the language forms send with an
// empty language: no "lang".
TEST_F(NxLibTest, FormsWithoutALanguage) {
  Connect();
  GetFlatModel()->SetRemoteTree(ParseJson(R"({"id_comp":"200","devices":[
      {"id_device":"USB/9","connect_info":[{"id_connection":"77","id_comp_client":"100"}]}]})"));
  struct Case {
    std::function<int()> plain;
    std::function<int()> with_language;
  };
  const Case cases[] = {
      {[] { return NX_ConnectDeviceAsync("200", "USB/8", "", -1); },
       [] { return NX_ConnectDeviceLangAsync("200", "USB/8", "", "de", -1); }},
      {[] { return NX_DisconnectDeviceAsync("200", "USB/9", -1); },
       [] { return NX_DisconnectDeviceLangAsync("200", "USB/9", "de", -1); }},
      {[] { return NX_MakeInviteAsync("local", "USB/1", "b@example.com", -1); },
       [] { return NX_MakeInviteLangAsync("local", "USB/1", "b@example.com", "de", -1); }},
      {[] { return NX_DeleteInviteAsync("i", -1); }, [] { return NX_DeleteInviteLangAsync("i", "de", -1); }},
      {[] { return NX_AcceptInviteAsync("i", -1); }, [] { return NX_AcceptInviteLangAsync("i", "de", -1); }},
      {[] { return NX_SetComputerNameAsync("200", "n", -1); },
       [] { return NX_SetComputerNameLangAsync("200", "n", "de", -1); }},
      {[] { return NX_LogoutComputerAsync("200", -1); }, [] { return NX_LogoutComputerLangAsync("200", "de", -1); }},
  };
  for (const Case& c : cases) {
    Json::Value with_language = Sent(c.with_language);
    SCOPED_TRACE(JSON::ValueToString(with_language));
    ASSERT_EQ(with_language["lang"], "de");
    with_language.removeMember("lang");
    EXPECT_EQ(Untagged(Sent(c.plain)), Untagged(with_language));
  }
  EXPECT_EQ(NX_MakeInviteAsync("local", "USB/1", "", -1), 0);
}

// The proxy settings the library read after connecting, as a text the
// caller frees; a null out stores nothing and answers 0.
TEST_F(NxLibTest, ProxySettingsAsAText) {
  Connect();
  HandedText settings;
  ASSERT_EQ(NX_GetProxySettings(&settings.text, 20000), 1);
  const Json::Value read = ParseJson(settings.str());
  EXPECT_EQ(read["proxy_settings"]["proxy_host"], "proxy.example") << settings.str();
  EXPECT_EQ(NX_GetProxySettings(nullptr, 1), 0);
}

#ifdef NX_FLAT_EXIT_PROGRAM
// A C program on the shared library, started against a daemon double whose
// address its settings name.
class NxLibExitTest : public Settings::Testing::TestRoot {
 protected:
  void SetUp() override {
    Settings::Testing::TestRoot::SetUp();
    ASSERT_TRUE(daemon_.Start());
    // The library reads the settings of the program hosting it, whose
    // domain is the program's name.
    using nxplatform::Preferences;
    const std::string domain = std::filesystem::path(NX_FLAT_EXIT_PROGRAM).filename().string();
    ASSERT_TRUE(Preferences::SetValue("gui_host", "127.0.0.1", domain, Preferences::Scope::kAnyUser));
    ASSERT_TRUE(Preferences::SetValue("gui_port", daemon_.PortText(), domain, Preferences::Scope::kAnyUser));
    ASSERT_TRUE(Preferences::Synchronize(domain, Preferences::Scope::kAnyUser));
  }

  Testing::ProgramRun Run(const std::vector<std::string>& args = {}) {
    return Testing::RunProgram(NX_FLAT_EXIT_PROGRAM, args, ControlDaemonDouble::kBound * 3);
  }

  ControlDaemonDouble daemon_;
};

// The program returns from main without DeinitNexalisLib while its TLS link
// to the daemon is up: the library ends before the TLS library's own exit
// clean-up, and the program exits with its own status, not on a signal or a
// sanitizer's report.
TEST_F(NxLibExitTest, ProgramEndingWithoutDeinitExitsCleanly) {
  const Testing::ProgramRun run = Run();
  ASSERT_TRUE(run.ended) << run.out << run.err;
  EXPECT_EQ(run.signal, 0) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  // The link was up: the daemon had the library's request.
  EXPECT_FALSE(daemon_.WaitForRequest("get_proxy_settings").isNull());
}

// The program forks while its link is up and the child ends by exit(): the
// child exits with status 0, and its end leaves the parent's link alone (no
// end of the TLS session reached the daemon on the socket they share), so
// the parent's next request and its answer go over the same link.
TEST_F(NxLibExitTest, ForkedChildExitingLeavesTheParentsLinkAlone) {
  daemon_.SetScript([](ControlDaemonDouble& daemon, const Json::Value& message) {
    ControlDaemonDouble::DefaultScript()(daemon, message);
    if (!message.isMember("err") && ControlDaemonDouble::Word(message, "cmd") == "disconnect_all") {
      daemon.Answer(message);
    }
  });
  const Testing::ProgramRun run = Run({"fork"});
  ASSERT_TRUE(run.ended) << run.out << run.err;
  EXPECT_EQ(run.signal, 0) << run.out << run.err;
  EXPECT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_EQ(daemon_.CountRequests("disconnect_all"), 1u);
  // The parent had the daemon's answer.
  EXPECT_NE(run.out.find("\"error\":\"OK\""), std::string::npos) << run.out;
  EXPECT_EQ(daemon_.Accepted(), 1u);
}
#endif

}  // namespace
}  // namespace nexalis::control
