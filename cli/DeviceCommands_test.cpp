// The device, connection and invite commands run through the command set
// against the library double: their option and argument checks, their own
// refusals before any request, the request each one sends, and how its
// result is reported.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "cli/Commands.h"
#include "cli/Listings.h"
#include "cli/testing/CliTestSupport.h"

namespace nexalis::cli {
namespace {

using testing::AddComputer;
using testing::Array;
using testing::CliTest;
using testing::FakeLibrary;
using testing::Object;
using testing::ParseText;
using testing::RunResult;

// Device ids and their ID_DEVICE in the listings (the first two hash
// characters).
constexpr const char* kMouse = "USB/mouse";        // 41-a8, locked
constexpr const char* kKeyboard = "USB/keyboard";  // 41-9d, online
constexpr const char* kDisk = "USB/disk";          // 52-98, connected
constexpr const char* kCam = "USB/cam";            // 52-f7, not connected
constexpr const char* kPrinter = "USB/printer";    // 41-60, offline

// Fixture holding two computers with their devices, an account address and two invites in the
// library double. A test runs a command line, compares status and output, then calls NewCalls to
// see which requests went out. Tests change the double's fields freely before a run;
// InviteRefusals calls FillAnswers again to undo such changes between its cases.
class DeviceCommandsTest : public CliTest {
 protected:
  DeviceCommandsTest() { FillAnswers(); }

  // Puts computers, devices, device infos, invites and the account address back to a known state.
  // The four maps are emptied first, so an entry that a case altered, added or erased cannot reach
  // the next case. The login state, the answer function and the recorded calls are left as they
  // are.
  void FillAnswers() {
    fake.computer_info.clear();
    fake.computer_devices.clear();
    fake.device_info.clear();
    fake.invite_info.clear();
    AddComputer(fake, "local", Object({{"local", true}, {"id_comp", "41"}, {"devices", 3}}),
                {{kMouse, Object({{"status", "lok"}})},
                 {kKeyboard, Object({{"status", "onl"}})},
                 {kPrinter, Object({{"status", "off"}})}});
    // The two devices differ in connection state and in the shape of connect_info. The disk has an
    // array whose entries are aborted and reconnecting, and the commands treat it as connected.
    // The camera has a single object saying connecting, which does not count as connected, so
    // connect-device accepts it and change-existing-connection-params refuses it.
    AddComputer(
        fake, "52", Object({{"id_comp", "52"}, {"devices", 2}}),
        {{kDisk,
          Object({{"status", "onl"},
                  {"connect_info", Array({Object({{"status", "aborted"}}), Object({{"status", "reconnecting"}})})}})},
         {kCam, Object({{"status", "onl"}, {"connect_info", Object({{"status", "connecting"}})}})}});
    // Mixed case on purpose: send-invite compares addresses without regard to case, while
    // accept-invite compares them exactly, and the tests need an address that tells the two apart.
    fake.email = "Me@Example.com";
    fake.invite_info["inv-from-carol"] = "{\"id_invite\":\"inv-from-carol\",\"from\":\"carol@example.com\"}";
    fake.invite_info["inv-mine"] = "{\"id_invite\":\"inv-mine\",\"from\":\"Me@Example.com\"}";
    // "local" names this computer too.
    fake.computer_devices["local"] = fake.computer_devices["41"];
  }

  // The requests sent since the last look.
  std::vector<FakeLibrary::Call> NewCalls() {
    // Takes everything from index seen_ on and moves seen_ to the end, so each request is returned
    // once. With three calls recorded and seen_ at 2, it returns the third and sets seen_ to 3.
    // This relies on the recorded list only growing during a test.
    const auto calls = fake.Calls();
    std::vector<FakeLibrary::Call> added(calls.begin() + static_cast<long>(seen_), calls.end());
    seen_ = calls.size();
    return added;
  }

  // Makes the double finish each later request with this error word until fake.answer is set
  // again. The word is captured by value because the function outlives this call.
  void AnswerWith(const std::string& error) {
    fake.answer = [error](int id, const FakeLibrary::Call&) { return FakeLibrary::Result(id, error); };
  }

  // The output of a command refused with an error line and its help block.
  std::string Refusal(const std::string& line, const std::string& command) { return line + "\n" + HelpOf(command); }

 private:
  // How many recorded requests NewCalls has already handed out; never more than the number
  // recorded.
  size_t seen_ = 0;
};

// These words need no library, so the test stands outside the fixture. ParseCompression takes the
// empty word as well as the three names, and it neither folds case nor trims blanks: `no ` with a
// trailing blank is refused.
TEST(DeviceCommandWordsTest, CompressionAndAddressWords) {
  for (const char* word : {"", "bestspeed", "bestsize", "no"}) {
    EXPECT_TRUE(CCommandLineDevKit::ParseCompression(word)) << word;
  }
  for (const char* word : {"BestSpeed", "zlib", "lz4", "none", " no", "no ", "best"}) {
    EXPECT_FALSE(CCommandLineDevKit::ParseCompression(word)) << word;
  }
  // Two empty texts are equal, and a shorter text that is a prefix of the other is not. A trailing
  // blank counts as a difference.
  EXPECT_TRUE(EqualsIgnoreCase("Me@Example.COM", "me@example.com"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("me@example.com", "me@example.co"));
  EXPECT_FALSE(EqualsIgnoreCase("me@example.com ", "me@example.com"));
  // The second bytes, 0x89 and 0xa9, lie 0x20 apart, the same distance as between an ASCII capital
  // and its small letter. Folding by that bit without first checking for A to Z would make these
  // two equal.
  EXPECT_FALSE(EqualsIgnoreCase("\xc3\x89",
                                "\xc3\xa9"));  // bytes, not letters beyond ASCII
}

// Only options that were given reach the parameter text, and of a repeated or contradicting option
// the last one wins. The device may come before or after the options, and may be written as the
// two-character hash, the whole hash or the plain device id; each form must end up as the same
// computer and device.
TEST_F(DeviceCommandsTest, ConnectSendsTheChosenParameters) {
  struct Case {
    std::vector<std::string> words;
    const char* parameters;
  };
  // Note the empty compression value: it is accepted but adds no member, so the text stays `{}`.
  // `cond` and `--comp` are shorter spellings that must act like the full ones. The reconnect
  // choice travels as the text \"true\" or \"false\", not as a JSON boolean.
  const Case cases[] = {
      {{"connect-device", "52-f7"}, "{}"},
      {{"connect-device", "52-f7", "--compression="}, "{}"},
      {{"cond", "--compression", "no", "52-f7"}, "{\"compress\":\"no\"}"},
      {{"connect-device", "52-f7", "--comp=bestsize"}, "{\"compress\":\"bestsize\"}"},
      {{"connect-device", "52-f7", "--compression=bestspeed", "--compression=bestsize"}, "{\"compress\":\"bestsize\"}"},
      {{"connect-device", "52-f7", "--auto-reconnect"}, "{\"reconnect\":\"true\"}"},
      {{"connect-device", "52-f7", "--auto-reconnect", "--no-auto-reconnect"}, "{\"reconnect\":\"false\"}"},
      {{"connect-device", "52-f7", "--no-auto-reconnect", "--auto-reconnect"}, "{\"reconnect\":\"true\"}"},
      {{"connect-device", "--compression=bestspeed", "--no-auto-reconnect", "52-" + HashDeviceId(kCam)},
       "{\"compress\":\"bestspeed\",\"reconnect\":\"false\"}"},
      {{"connect-device", "52-USB/cam"}, "{}"},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.words);
    EXPECT_EQ(result.status, 0) << c.parameters;
    EXPECT_EQ(result.output, "Success\n") << c.parameters;
    const auto calls = NewCalls();
    // An ASSERT, since the lines below read calls[0], which does not exist when nothing was sent.
    ASSERT_EQ(calls.size(), 1u) << c.parameters;
    EXPECT_EQ(calls[0].name, "connect");
    // The parameters are compared as text, so the order of members and the absence of blanks
    // matter: compress comes before reconnect, whatever the order on the command line.
    EXPECT_EQ(calls[0].arguments, (std::vector<std::string>{"52", kCam, c.parameters}));
    EXPECT_EQ(calls[0].timeout, -1);
  }
}

// Mistakes in the command line itself print the error line followed by the command's help, and end
// with status 1. The device ids used here exist, so the refusal comes from the words and not from
// a lookup.
TEST_F(DeviceCommandsTest, ConnectOptionChecks) {
  struct Case {
    std::vector<std::string> words;
    std::string output;
  };
  // A missing device and a second device give the same line. `--compression` as the last word has
  // no value to take and gets its own message, unlike `--compression=`, which supplies an empty
  // value and is valid.
  const Case cases[] = {
      {{"connect-device", "52-f7", "--compression=fast"}, Refusal("ERROR: wrong compression value.", "connect-device")},
      {{"connect-device", "52-f7", "--compression=BestSize"},
       Refusal("ERROR: wrong compression value.", "connect-device")},
      {{"connect-device", "52-f7", "52-98"}, Refusal("ERROR: expected 1 mandatory argument.", "connect-device")},
      {{"connect-device"}, Refusal("ERROR: expected 1 mandatory argument.", "connect-device")},
      {{"connect-device", "--auto-reconnect"}, Refusal("ERROR: expected 1 mandatory argument.", "connect-device")},
      {{"connect-device", "52-f7", "--compression"},
       "ERROR: last option --compression expected value but command line is "
       "suddenly terminated.\n" +
           HelpOf("connect-device")},
      {{"connect-device", "52-f7", "--verbose"}, "ERROR: unknown option: --verbose\n" + HelpOf("connect-device")},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.words);
    EXPECT_EQ(result.status, 1) << c.output;
    EXPECT_EQ(result.output, c.output);
  }
  // One look after the loop covers all the cases, because NewCalls has not been called before in
  // this test.
  EXPECT_TRUE(NewCalls().empty());
}

// Here the words are well formed but the device does not suit. These refusals print no help block,
// which sets them apart from those in ConnectOptionChecks.
TEST_F(DeviceCommandsTest, ConnectRefusals) {
  struct Case {
    std::string id_device;
    std::string output;
  };
  // `52` has no device part, so it fails as an alias before any lookup. `52-00` names a known
  // computer without such a device and `99-98` an unknown computer; both are reported as a device
  // not found. The disk is refused under its hash and under its plain id.
  const Case cases[] = {
      {"52-98", "ERROR: device is already connected.\n"},
      {"52-USB/disk", "ERROR: device is already connected.\n"},
      {"52",
       "ERROR: wrong id device alias;\n       see \"help --id-device\" "
       "for explanations.\n"},
      {"52-00", "ERROR: device not found\n"},
      {"99-98", "ERROR: device not found\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = Run({"connect-device", c.id_device});
    EXPECT_EQ(result.status, 1) << c.id_device;
    EXPECT_EQ(result.output, c.output) << c.id_device;
  }
  EXPECT_TRUE(NewCalls().empty());
}

// A finished command with any word but `OK` fails, and the comparison is exact: `ok` is reported
// as an error. Only no_driver adds a second line, which says whether the remote or the local
// computer lacks the drivers.
TEST_F(DeviceCommandsTest, ConnectReportsTheErrorWord) {
  struct Case {
    const char* what;
    bool logged_in;
    const char* usb_driver;
    const char* error;
    const char* second_line;
  };
  const char* const kRemote = "Remote computer does not have virtual USB/COM drivers installed.\n";
  const char* const kLocal = "Local computer does not have virtual USB/COM drivers installed.\n";
  // The local computer is blamed only when the status gives its usb_driver as `error`. With `OK`
  // there, the same no_driver answer points to the remote computer, whether or not the double
  // reports a login.
  const Case cases[] = {
      {"refused", true, "OK", "access_denied", ""},
      {"lower-case ok", true, "OK", "ok", ""},
      {"no driver, logged in", true, "OK", "no_driver", kRemote},
      {"no driver, this computer's driver works", false, "OK", "no_driver", kRemote},
      {"no driver, this computer's driver is missing", false, "error", "no_driver", kLocal},
  };
  for (const Case& c : cases) {
    fake.logged_in = c.logged_in;
    // Pipe and server both read connected, so the wait for the service succeeds even in the cases
    // with logged_in false, and the command still gets as far as its request.
    fake.statuses = {std::string("{\"pipe\":\"connected\",\"server\":"
                                 "\"connected\",\"usb_driver\":\"") +
                     c.usb_driver + "\",\"serial_driver\":\"OK\"}"};
    AnswerWith(c.error);
    const RunResult result = Run({"connect-device", "52-f7"});
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.output, std::string("ERROR: command finished with error: ") + c.error + "\n" + c.second_line)
        << c.what;
  }
}

// Goes backwards through the stages of a command: an answer without a usable word, then a request
// the library will not take, then events that cannot be switched on. Each has its own message and
// status 1.
TEST_F(DeviceCommandsTest, ConnectWithoutAnAnswerWordOrACommand) {
  fake.answer = [](int id, const FakeLibrary::Call&) {
    Json::Value event = FakeLibrary::Result(id, "OK");
    // A number where the word belongs counts as no word. The error line then ends right after the
    // colon and blank, and the command must not pass for a success.
    event["result"]["error"] = 5;
    return event;
  };
  RunResult result = Run({"connect-device", "52-f7"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "ERROR: command finished with error: \n");

  fake.answer = [](int id, const FakeLibrary::Call&) {
    Json::Value event = FakeLibrary::Result(id, "OK");
    event["result"].removeMember("error");
    return event;
  };
  result = Run({"connect-device", "52-f7"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "ERROR: command finished with error: \n");

  fake.refuse_commands = true;
  result = Run({"connect-device", "52-f7"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "ERROR: Can't execute command.\n");

  // refuse_commands is still set, so getting the engine message instead of the previous one shows
  // that events are switched on before the request is tried.
  fake.refuse_events = true;
  // Earlier steps of this test have already sent requests, so the check compares the count before
  // and after instead of expecting an empty list.
  const size_t calls_before = fake.Calls().size();
  result = Run({"connect-device", "52-f7"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "ERROR: internal engine error.\n");
  EXPECT_EQ(fake.Calls().size(), calls_before);
}

// Every command in the list must stop at the service check. logged_in has to be false, because
// WaitServiceReady returns at once for a logged-in library and would not look at the status; a
// busy pipe then ends the wait at the first poll, without a pause.
TEST_F(DeviceCommandsTest, NotReadyRefusesBeforeAnyRequest) {
  fake.logged_in = false;
  fake.statuses = {"{\"pipe\":\"busy\",\"server\":\"connected\"}"};
  // The ids and invites all exist in FillAnswers, so an unknown device or invite cannot be the
  // cause of the refusal.
  const std::vector<std::vector<std::string>> commands = {
      {"connect-device", "52-f7"},
      {"disconnect-device", "52-98"},
      {"set-device-description", "41-9d", "x"},
      {"clear-device-description", "41-9d"},
      {"lock-device", "41-9d"},
      {"unlock-device", "41-a8"},
      {"change-existing-connection-params", "52-98"},
      {"forget-connection", "52-98"},
      {"send-invite", "41-9d", "ann@example.com"},
      {"accept-invite", "inv-from-carol"},
      {"delete-invite", "inv-from-carol"},
  };
  for (const auto& words : commands) {
    const RunResult result = Run(words);
    EXPECT_EQ(result.status, 1) << words[0];
    EXPECT_EQ(result.output, "ERROR: local service is busy: taken by some other application\n") << words[0];
  }
  EXPECT_TRUE(NewCalls().empty());
}

// Ties each command line to the library call it makes, with the arguments in order. Every run must
// send exactly one request and print only the success line.
TEST_F(DeviceCommandsTest, CommandsSendTheirRequest) {
  struct Case {
    std::vector<std::string> words;
    const char* call;
    std::vector<std::string> arguments;
  };
  // Some commands share a call: clearing a description sets an empty one, and lock and unlock
  // differ only in the last argument, 1 or 0. Without an option, `ccp` sends an empty compress
  // member, whereas connect-device leaves the member out. Disconnecting does not require a
  // connection: the keyboard has none and its request is still sent. An own invite may be deleted,
  // though it cannot be accepted.
  const Case cases[] = {
      {{"disconnect-device", "52-98"}, "disconnect", {"52", kDisk}},
      {{"disd", "41-9d"}, "disconnect", {"41", kKeyboard}},
      {{"set-device-description", "local-9d", "desk keyboard"},
       "set_description",
       {"local", kKeyboard, "desk keyboard"}},
      {{"clear-device-description", "41-9d"}, "set_description", {"41", kKeyboard, ""}},
      {{"lock-device", "41-9d"}, "lock", {"41", kKeyboard, "1"}},
      {{"unlock-device", "41-a8"}, "lock", {"41", kMouse, "0"}},
      {{"forget-connection", "52-f7"}, "forget", {"52", kCam}},
      {{"change-existing-connection-params", "52-98", "--compression=bestsize"},
       "change_parameters",
       {"52", kDisk, "{\"compress\":\"bestsize\"}"}},
      {{"ccp", "52-98"}, "change_parameters", {"52", kDisk, "{\"compress\":\"\"}"}},
      {{"ccp", "--compression", "no", "--compression=bestspeed", "52-98"},
       "change_parameters",
       {"52", kDisk, "{\"compress\":\"bestspeed\"}"}},
      {{"send-invite", "41-9d", "ann@example.com"}, "invite_add", {"41", kKeyboard, "ann@example.com"}},
      {{"accept-invite", "inv-from-carol"}, "invite_accept", {"inv-from-carol"}},
      {{"delete-invite", "inv-mine"}, "invite_del", {"inv-mine"}},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.words);
    EXPECT_EQ(result.status, 0) << c.words[0];
    EXPECT_EQ(result.output, "Success\n") << c.words[0];
    const auto calls = NewCalls();
    ASSERT_EQ(calls.size(), 1u) << c.words[0];
    EXPECT_EQ(calls[0].name, c.call);
    EXPECT_EQ(calls[0].arguments, c.arguments) << c.words[0];
    EXPECT_EQ(calls[0].timeout, -1);
  }

  // A request that was sent but finished with another word must give status 1 and show that word.
  AnswerWith("no_connection");
  const RunResult result = Run({"disconnect-device", "52-98"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "ERROR: command finished with error: no_connection\n");
}

// Parameters can be changed only on a connected device. The camera, still connecting, and the
// printer, without any connect_info, are both refused without help, while mistakes in the words
// bring the help block. Unlike connect-device, this command does not know `--auto-reconnect`.
TEST_F(DeviceCommandsTest, ChangeParametersChecks) {
  struct Case {
    std::vector<std::string> words;
    std::string output;
  };
  const Case cases[] = {
      {{"change-existing-connection-params", "52-f7", "--compression=no"}, "ERROR: device is not connected.\n"},
      {{"change-existing-connection-params", "41-60"}, "ERROR: device is not connected.\n"},
      {{"change-existing-connection-params", "52-98", "--compression=zlib"},
       Refusal("ERROR: wrong compression value.", "change-existing-connection-params")},
      {{"change-existing-connection-params"},
       Refusal("ERROR: expected at least 1 mandatory argument.", "change-existing-connection-params")},
      {{"change-existing-connection-params", "52-98", "52-f7"},
       Refusal("ERROR: expected at least 1 mandatory argument.", "change-existing-connection-params")},
      {{"change-existing-connection-params", "52-98", "--auto-reconnect"},
       "ERROR: unknown option: --auto-reconnect\n" + HelpOf("change-existing-connection-params")},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.words);
    EXPECT_EQ(result.status, 1) << c.output;
    EXPECT_EQ(result.output, c.output);
  }
  EXPECT_TRUE(NewCalls().empty());
}

// Each case starts from the standard answers, alters at most one of them and expects a single
// error line with no request sent.
TEST_F(DeviceCommandsTest, InviteRefusals) {
  struct Case {
    const char* what;
    std::vector<std::string> words;
    // Applied after FillAnswers and before the run, so it can break one answer for this case
    // alone.
    std::function<void(FakeLibrary&)> change;
    const char* output;
  };
  const auto nothing = [](FakeLibrary&) {};
  // To send an invite the device must have the status `onl`; offline, locked and absent statuses
  // all give the same locked message. Accepting needs the sender and the account address, and an
  // invite whose sender equals that address exactly is refused.
  const Case cases[] = {
      {"own address in other case",
       {"send-invite", "41-9d", "me@example.COM"},
       nothing,
       "ERROR: Unable to send invite to yourself\n"},
      {"offline device", {"send-invite", "41-60", "ann@example.com"}, nothing, "ERROR: device is locked\n"},
      {"locked device", {"send-invite", "41-a8", "ann@example.com"}, nothing, "ERROR: device is locked\n"},
      {"device without status",
       {"send-invite", "41-9d", "ann@example.com"},
       [](FakeLibrary& f) {
         // Readable JSON without a status: this is judged as a device that is not available, not
         // as a parse failure.
         f.device_info[{"41", kKeyboard}] = "{}";
       },
       "ERROR: device is locked\n"},
      {"device info gone",
       {"send-invite", "41-9d", "ann@example.com"},
       [](FakeLibrary& f) {
         // The computer's listing still names the keyboard, so `41-9d` resolves and only the later
         // read of its info fails.
         f.device_info.erase({"41", kKeyboard});
       },
       "ERROR: device not found\n"},
      {"device info not json",
       {"send-invite", "41-9d", "ann@example.com"},
       [](FakeLibrary& f) {
         // An object that is never closed, so the text cannot be parsed at all.
         f.device_info[{"41", kKeyboard}] = "{";
       },
       "ERROR: failed to parse info about device\n"},
      {"device status a number",
       {"send-invite", "41-9d", "ann@example.com"},
       [](FakeLibrary& f) {
         // Valid JSON, but the status is not a text. It is reported like unreadable info, not like
         // a missing status.
         f.device_info[{"41", kKeyboard}] = "{\"status\":1}";
       },
       "ERROR: failed to parse info about device\n"},
      {"no account address",
       {"send-invite", "41-9d", "ann@example.com"},
       [](FakeLibrary& f) { f.email.reset(); },
       "ERROR: Unable to get email from library\n"},
      {"accept own invite",
       {"accept-invite", "inv-mine"},
       nothing,
       "ERROR: can't accept invite sent to other account\n"},
      {"accept unknown invite", {"accept-invite", "inv-none"}, nothing, "ERROR: invite not found\n"},
      {"accept without account address",
       {"accept-invite", "inv-from-carol"},
       [](FakeLibrary& f) { f.email.reset(); },
       "ERROR: Unable to get email from library\n"},
      {"accept invite not json",
       {"accept-invite", "inv-from-carol"},
       [](FakeLibrary& f) { f.invite_info["inv-from-carol"] = "[x"; },
       "ERROR: failed to parse info about device\n"},
      {"accept invite of the wrong shape",
       {"accept-invite", "inv-from-carol"},
       [](FakeLibrary& f) { f.invite_info["inv-from-carol"] = "{\"from\":[]}"; },
       "ERROR: failed to parse info about device\n"},
      {"delete unknown invite", {"delete-invite", "inv-none"}, nothing, "ERROR: invite not found\n"},
  };
  for (const Case& c : cases) {
    // Must come before the change: the previous case may have erased the keyboard's info or reset
    // the account address, and its error would then show up here instead.
    FillAnswers();
    c.change(fake);
    const RunResult result = Run(c.words);
    EXPECT_EQ(result.status, 1) << c.what;
    EXPECT_EQ(result.output, c.output) << c.what;
    EXPECT_TRUE(NewCalls().empty()) << c.what;
  }
}

TEST_F(DeviceCommandsTest, AnInviteFromTheOwnAddressInOtherCaseCanBeAccepted) {
  // The sender is compared exactly; the daemon judges the rest.
  fake.invite_info["inv-case"] = "{\"from\":\"me@example.com\"}";
  const RunResult result = Run({"accept-invite", "inv-case"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(NewCalls().size(), 1u);
}

// Without options the command prints the stored defaults. A member that is absent gets a sentence
// of its own and is no error, while text that is unreadable, not an object or holds a wrong type
// ends with status 1.
TEST_F(DeviceCommandsTest, DefaultParametersShown) {
  struct Case {
    const char* what;
    // Empty when the library cannot deliver the defaults at all, which differs from `{}`, where it
    // delivers them and none is set.
    std::optional<std::string> stored;
    int status;
    const char* output;
  };
  const Case cases[] = {
      {"stored", "{\"compress\":\"bestspeed\",\"reconnect\":\"true\"}", 0,
       "compression: bestspeed\nauto reconnect: true\n"},
      {"nothing stored", "{}", 0,
       "compression: no default compression set.\nauto reconnect: no default "
       "reconnect option set.\n"},
      {"only reconnect", "{\"reconnect\":\"false\"}", 0,
       "compression: no default compression set.\nauto reconnect: false\n"},
      {"unreadable", std::nullopt, 1, "ERROR: Can't read default compression.\n"},
      {"not json", "compress=no", 1, "ERROR: Can't parse default compression.\n"},
      {"not an object", "[\"no\"]", 1, "ERROR: Can't parse default compression.\n"},
      {"reconnect a boolean", "{\"reconnect\":true}", 1, "ERROR: Can't parse default compression.\n"},
  };
  // Shown without asking whether the service is ready.
  fake.logged_in = false;
  for (const Case& c : cases) {
    fake.default_parameters = c.stored;
    const RunResult result = Run({"default-connect-parameters"});
    EXPECT_EQ(result.status, c.status) << c.what;
    EXPECT_EQ(result.output, c.output) << c.what;
  }
  // The zero tells something only because logged_in is false: a logged-in library would let
  // WaitServiceReady return before reading any status.
  EXPECT_EQ(fake.status_reads, 0);
}

// With at least one option the command stores new defaults instead of printing them. The text
// holds just the options of this run: `--no-auto-reconnect` alone stores no compress member, and
// an empty compression value stores `{}`.
TEST_F(DeviceCommandsTest, DefaultParametersSet) {
  struct Case {
    std::vector<std::string> words;
    const char* stored;
  };
  const Case cases[] = {
      {{"default-connect-parameters", "--no-auto-reconnect"}, "{\"reconnect\":\"false\"}"},
      {{"dcp", "--compression=bestsize", "--auto-reconnect"}, "{\"compress\":\"bestsize\",\"reconnect\":\"true\"}"},
      {{"dcp", "--compression="}, "{}"},
  };
  fake.logged_in = false;
  for (const Case& c : cases) {
    // The double collects the stored texts in a list, so it is emptied to let each case expect
    // exactly one entry.
    fake.stored_default_parameters.clear();
    const RunResult result = Run(c.words);
    EXPECT_EQ(result.status, 0) << c.stored;
    EXPECT_EQ(result.output, "default connect parameters have been changed.\n") << c.stored;
    EXPECT_EQ(fake.stored_default_parameters, std::vector<std::string>{c.stored});
  }

  fake.set_default_parameters_ok = false;
  RunResult result = Run({"dcp", "--compression=no"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "ERROR: can't set default connect parameters.\n");
  // With the library's reason under it.
  fake.refusal_reason = "error: settings file '/x/nx.json' could not be written";
  result = Run({"dcp", "--compression=no"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output,
            "ERROR: can't set default connect parameters.\nerror: settings file '/x/nx.json' could not be written\n");
  fake.refusal_reason.clear();

  // Emptied here so that the check at the end speaks only for the three refused command lines
  // below.
  fake.stored_default_parameters.clear();
  const std::string help = HelpOf("default-connect-parameters");
  result = Run({"dcp", "--compression=fast"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "ERROR: wrong compression value.\n" + help);
  // `--auto-reconnect` takes no value, so `yes` remains as a plain word, and this command accepts
  // none.
  result = Run({"dcp", "--auto-reconnect", "yes"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "ERROR: extra arguments detected.\n" + help);
  result = Run({"dcp", "--x"});
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "ERROR: unknown option: --x\n" + help);
  EXPECT_TRUE(fake.stored_default_parameters.empty());
  EXPECT_EQ(fake.status_reads, 0);
}

}  // namespace
}  // namespace nexalis::cli
