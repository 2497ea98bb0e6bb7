// The listings show-local, show-remote and show-invite against one set of
// library answers, compared with the golden files under
// cli/golden/listings/ (NX_UPDATE_GOLDEN=1 rewrites them), their option
// checks, and replies of the wrong shape.
#include "cli/Listings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "cli/testing/CliTestSupport.h"

namespace nexalis::cli {
namespace {

using testing::AddComputer;
using testing::Array;
using testing::CliTest;
using testing::JsonText;
using testing::Object;
using testing::RunResult;

// The directory comes from NX_CLI_SOURCE_DIR, set outside this code, so the goldens are read and
// rewritten there and not in the directory the test runs from. "local" gives "<source
// dir>/golden/listings/local.txt".
std::string GoldenPath(const std::string& name) {
  return std::string(NX_CLI_SOURCE_DIR) + "/golden/listings/" + name + ".txt";
}

// Opened as binary so that line ends come back byte for byte as ExpectGolden wrote them. A file
// that can't be opened gives an empty text, not an error, so a missing golden appears as a
// mismatch against "".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// All three members are texts here. An invite whose id is a number, like the printer's below, has
// to be built with Object directly.
Json::Value Invite(const char* id, const char* email, const char* status) {
  return Object({{"id_invite", id}, {"email", email}, {"status", status}});
}

// The account's computers as the library describes them.
class ListingsTest : public CliTest {
 protected:
  // GoogleTest makes a new fixture for each test, so each one begins with the full set of answers
  // and may change it freely.
  ListingsTest() { FillAnswers(); }

  // Also called again by BadReplies before each case, so it must rebuild everything a case may
  // have changed. It restores these four maps and nothing else: a test that sets other state of
  // the fake, such as logged_in, can't count on this to undo it.
  void FillAnswers() {
    // Emptied before filling, so that no entry added or altered by an earlier case outlives the
    // refill.
    fake.computer_info.clear();
    fake.computer_devices.clear();
    fake.device_info.clear();
    fake.computers.clear();
    // This computer: a locked mouse, a connected keyboard with a
    // description and two invites, a serial port with its invites as an
    // object keyed by their ids, and an offline printer with one invite
    // object whose id is a number.
    AddComputer(
        fake, "local",
        Object({{"local", true},
                {"id_comp", "41"},
                {"comp_name", "my-computer"},
                {"status", "online"},
                {"external_ip", "confirmed"},
                {"devices", 4}}),
        {
            {"USB/mouse", Object({{"name", "USB-PS/2 Optical Mouse"}, {"status", "lok"}})},
            {"USB/keyboard", Object({{"name", "USB Multimedia Keyboard"},
                                     {"description", "office keyboard"},
                                     {"status", "onl"},
                                     {"connect_info", Array({Object({{"status", "aborted"}, {"id_comp_client", "99"}}),
                                                             Object({{"status", "sharing"},
                                                                     {"id_connection", "17"},
                                                                     {"id_comp_client", "77"},
                                                                     {"id_redirector", ""},
                                                                     {"is_udp", "true"},
                                                                     {"compress", "lz4"}})})},
                                     {"invites", Array({Invite("i1", "ann@example.com", "created"),
                                                        Invite("i2", "bob@example.com", "accepted")})}})},
            {"COM/serial", Object({{"name", "USB to Serial"},
                                   {"status", "onl"},
                                   {"invites", Object({{"i3", Invite("i3", "eve@example.com", "deleted")}})}})},
            {"USB/printer",
             Object({{"name", "Printer"},
                     {"status", "off"},
                     {"invites", Object({{"id_invite", 12}, {"email", "fay@example.com"}, {"status", "created"}})}})},
        });

    // Remote computers: one online with devices (three of whose hashes
    // share two characters), one online without devices, one offline
    // without devices and one offline with a device waiting to reconnect.
    const Json::Value office =
        Object({{"id_comp", "52"}, {"comp_name", "office-pc"}, {"status", "online"}, {"devices", 5}});
    // "devices" has to equal the number of devices given, here 5, because the listing compares the
    // two. The ids matter as well: the hashes of dev-0, dev-63 and dev-493 begin b5d, b57 and b5b,
    // so two digits name three devices and the third tells them apart. Renaming one of these
    // devices changes its hash, and with it the goldens and the aliases in TheShownAliasesResolve.
    AddComputer(
        fake, "52", office,
        {
            {"USB/disk", Object({{"name", "Disk"},
                                 {"status", "onl"},
                                 {"connect_info", Object({{"status", "done"},
                                                          {"id_connection", 5},
                                                          {"id_comp_client", "41"},
                                                          {"id_redirector", "r1"},
                                                          {"is_udp", "false"},
                                                          {"compress", "zlib"}})},
                                 {"invites", Array({Invite("i4", "ann@example.com", "accepted")})}})},
            {"USB/cam", Object({{"name", "Camera"}, {"description", "door"}, {"status", "lok"}})},
            {"USB/dev-0", Object({{"name", "Hub A"}, {"status", "onl"}})},
            {"USB/dev-63", Object({{"name", "Hub B"}, {"status", "onl"}})},
            {"USB/dev-493", Object({{"name", "Hub C"},
                                    {"status", "onl"},
                                    {"connect_info", Object({{"status", "connecting"}, {"id_comp_client", "41"}})}})},
        });
    // Online with nothing to list, the counterpart of computer 60, which is offline. BadReplies
    // also breaks the answers of this computer to see how a failure after computer 52 is reported.
    const Json::Value lab = Object({{"id_comp", "53"}, {"comp_name", "lab-pc"}, {"status", "online"}, {"devices", 0}});
    AddComputer(fake, "53", lab, {});
    // OfflineComputerWithoutDevicesIsOneLine relies on both the "offline" status and the zero
    // device count.
    const Json::Value old =
        Object({{"id_comp", "60"}, {"comp_name", "old-laptop"}, {"status", "offline"}, {"devices", 0}});
    AddComputer(fake, "60", old, {});
    // Its connection leaves out "is_udp" and "id_redirector", and the goldens that list it still
    // expect status 0, so those members are optional.
    const Json::Value travel =
        Object({{"id_comp", "61"}, {"comp_name", "travel"}, {"status", "offline"}, {"devices", 1}});
    // Here "connect_info" is a single object, while the keyboard has an array of them; the
    // listings have to take both forms.
    AddComputer(fake, "61", travel,
                {{"USB/dongle", Object({{"name", "Dongle"},
                                        {"status", "off"},
                                        {"connect_info", Object({{"status", "reconnecting"},
                                                                 {"id_connection", "23"},
                                                                 {"id_comp_client", "41"},
                                                                 {"compress", "no"}})}})}});
    // Each entry holds a count and the JSON text of the id list, keyed by the filter asked for.
    // The count must equal the length of the list, or the listing stops with a mismatch error. The
    // lists are written by hand, apart from each computer's "status", so a computer that changes
    // state or is added needs its id and the counts changed here too: 52 and 53 are online, 60 and
    // 61 offline, and "remote" holds all four.
    fake.computers["remote"] = {4, "[\"52\",\"53\",\"60\",\"61\"]"};
    fake.computers["online-remote"] = {2, "[\"52\",\"53\"]"};
    fake.computers["offline-remote"] = {2, "[\"60\",\"61\"]"};

    // Other accounts' computers reached through invites.
    AddComputer(fake, "70",
                Object({{"id_comp", "70"},
                        {"comp_name", "carol-pc"},
                        {"status", "online"},
                        {"email", "carol@example.com"},
                        {"devices", 2}}),
                {
                    {"USB/scanner", Object({{"name", "Scanner"},
                                            {"status", "onl"},
                                            {"invites", Array({Invite("i7", "me@example.com", "created")})}})},
                    {"USB/tablet", Object({{"name", "Tablet"},
                                           {"description", "drawing"},
                                           {"status", "onl"},
                                           {"connect_info", Array({Object({{"status", "sharing"},
                                                                           {"id_connection", "31"},
                                                                           {"id_comp_client", "41"},
                                                                           {"is_udp", true},
                                                                           {"compress", "lz4"}})})},
                                           {"invites", Object({{"i8", Invite("i8", "me@example.com", "accepted")}})}})},
                });
    // A computer from another account needs an "email", and its device needs at least one invite;
    // BadReplies takes each away from this computer in turn and expects an error. Having a single
    // device keeps those cases simple.
    AddComputer(fake, "71",
                Object({{"id_comp", "71"},
                        {"comp_name", "dave-pc"},
                        {"status", "offline"},
                        {"email", "dave@example.com"},
                        {"devices", 1}}),
                {{"USB/key", Object({{"name", "Key"},
                                     {"status", "off"},
                                     {"invites", Array({Invite("i9", "me@example.com", "accepted")})}})}});
    // The same split as for the remote computers: "other" is the online list and the offline list
    // together, with counts 2 = 1 + 1.
    fake.computers["other"] = {2, "[\"70\",\"71\"]"};
    fake.computers["online-other"] = {1, "[\"70\"]"};
    fake.computers["offline-other"] = {1, "[\"71\"]"};
  }

  // The status is checked in both modes, but the output is compared only when NX_UPDATE_GOLDEN is
  // not "1". An update run therefore says nothing about the text, and the changed golden files
  // have to be read before they are kept.
  void ExpectGolden(const std::string& name, const RunResult& result) {
    EXPECT_EQ(result.status, 0) << name;
    const std::string path = GoldenPath(name);
    const char* update = std::getenv("NX_UPDATE_GOLDEN");
    // Only the exact value "1" rewrites the files; unset, empty or "0" compares as usual. The null
    // test must come first, because building a std::string from a null pointer is undefined.
    if (update != nullptr && std::string(update) == "1") {
      // The stream is a temporary, so the file is flushed and closed at the end of this statement.
      // Binary mode matches ReadFile.
      std::ofstream(path, std::ios::binary) << result.output;
      return;
    }
    EXPECT_EQ(result.output, ReadFile(path)) << "golden " << path;
  }
};

// Each case runs one command line against the unchanged answers. A new case needs its own golden
// name, since two cases sharing one would overwrite each other in an update run.
TEST_F(ListingsTest, Goldens) {
  struct Case {
    const char* golden;
    std::vector<std::string> words;
  };
  // The short command names shl, shr and shi are mixed in so that they are covered without goldens
  // of their own kind.
  const Case cases[] = {
      {"local", {"show-local"}},
      {"local-verbose", {"show-local", "--verbose"}},
      {"local-no-devices", {"show-local", "--no-devices"}},
      {"local-no-invites", {"shl", "--no-invites", "--verbose"}},
      {"remote", {"show-remote"}},
      {"remote-verbose", {"show-remote", "--verbose"}},
      {"remote-no-devices", {"show-remote", "--no-devices"}},
      {"remote-no-invites", {"shr", "--no-invites"}},
      {"remote-online", {"show-remote", "--online"}},
      {"remote-offline", {"show-remote", "--offline"}},
      {"remote-offline-verbose", {"show-remote", "--offline", "--verbose"}},
      {"invite", {"show-invite"}},
      {"invite-verbose", {"show-invite", "--verbose"}},
      {"invite-no-devices", {"shi", "--no-devices"}},
      {"invite-online", {"show-invite", "--online"}},
      {"invite-offline", {"show-invite", "--offline"}},
  };
  // ExpectGolden uses checks that don't stop the test, so one run reports all the listings that
  // differ, and an update run gets through the whole table.
  for (const Case& c : cases) ExpectGolden(c.golden, Run(c.words));
}

// Giving both state options has to select the same computers as giving neither: four for
// show-remote, not the two of the last option read. Order and repetition must not matter either,
// hence the second command line with --offline twice.
TEST_F(ListingsTest, BothStatesListLikeNone) {
  const RunResult plain = Run({"show-remote"});
  EXPECT_EQ(Run({"show-remote", "--online", "--offline"}).output, plain.output);
  EXPECT_EQ(Run({"show-remote", "--offline", "--online", "--offline"}).output, plain.output);
  EXPECT_EQ(Run({"show-invite", "--offline", "--online"}).output, Run({"show-invite"}).output);
}

TEST_F(ListingsTest, OfflineComputerWithoutDevicesIsOneLine) {
  // Narrowed to computer 60 alone, so the whole output can be compared with a single line. The
  // count goes down to 1 together with the list to keep the two equal.
  fake.computers["offline-remote"] = {1, "[\"60\"]"};
  // These options pull in opposite directions, more detail and less, yet neither may add a line or
  // a heading when there are no devices to show.
  for (const char* option : {"--verbose", "--no-devices"}) {
    const RunResult result = Run({"show-remote", "--offline", option});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "60\tRemote computer 'old-laptop' [OFFLINE]\n") << option;
  }
}

TEST_F(ListingsTest, NoComputers) {
  struct Case {
    std::vector<std::string> words;
    // The key in fake.computers that the command line is expected to ask for; only this entry is
    // emptied for the case.
    const char* filter;
    const char* output;
  };
  const Case cases[] = {
      {{"show-remote"}, "remote", "This account has no remote computers\n"},
      {{"show-remote", "--online"}, "online-remote", "This account has no remote computers which are online\n"},
      {{"show-remote", "--offline"}, "offline-remote", "This account has no remote computers which are offline\n"},
      {{"show-invite"}, "other", "There is no invites from other accounts\n"},
      {{"show-invite", "--online"}, "online-other", "There is no invites from other accounts which are online\n"},
      {{"show-invite", "--offline"}, "offline-other", "There is no invites from other accounts which are offline\n"},
  };
  for (const Case& c : cases) {
    // The count and the list are emptied together, so this is a valid answer that holds nothing
    // and not a mismatch. Nothing is refilled between cases, so the filters emptied earlier stay
    // empty.
    fake.computers[c.filter] = {0, "[]"};
    const RunResult result = Run(c.words);
    // An account with nothing to list is a normal result: the message goes with status 0, unlike
    // the ERROR lines of BadReplies.
    EXPECT_EQ(result.status, 0) << c.filter;
    EXPECT_EQ(result.output, c.output) << c.filter;
  }
}

// Names, descriptions and addresses that hold control characters (heard
// from peers, or stored before such names were refused) are shown on their
// own line, each control character as an escape.
TEST_F(ListingsTest, NamesWithControlCharactersStayOnTheirLine) {
  // One value in its three forms: as FillAnswers has it, as the altered answer carries it, and as
  // the listing must print it. For a tab, "stored" is a backslash and a t that the JSON parser
  // turns into a real tab, and "shown" is a backslash and a t that reach the output as they are.
  struct Swap {
    std::string clean;
    std::string stored;  // as JSON text
    std::string shown;
  };
  // Tab, line feed and carriage return have short escapes; other control characters are written as
  // one \x escape for each UTF-8 byte. So U+2028 becomes \xE2\x80\xA8, U+0085 becomes \xC2\x85,
  // and from ESC followed by "[1m" only the ESC byte is escaped. U+2028 is a line separator and
  // not a control code in the narrow sense, but it must be escaped too.
  const Swap swaps[] = {
      {"my-computer", "my\\tcomputer", "my\\tcomputer"},
      {"office-pc", "office\\tpc\\n2nd line", "office\\tpc\\n2nd line"},
      {"Camera", "Cam\\u001b[1mera", "Cam\\x1B[1mera"},
      {"door", "do\\u2028or", "do\\xE2\\x80\\xA8or"},
      {"ann@example.com", "ann@example.com\\r", "ann@example.com\\r"},
      {"carol@example.com", "carol\\n@example.com", "carol\\n@example.com"},
      {"carol-pc", "carol\\u0085pc", "carol\\xC2\\x85pc"},
  };
  // The search goes on after the inserted text, not inside it. This is needed because a
  // replacement can contain what it replaces: the address with \r added still begins with the old
  // address, and searching again from the same place would never end.
  auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  const std::vector<std::vector<std::string>> listings = {
      {"show-local"}, {"show-local", "--verbose"}, {"show-remote"}, {"show-remote", "--verbose"}, {"show-invite"},
      {"show-invite", "--verbose"}};
  // The expected texts are made from the clean listings, so this loop has to run before the
  // answers are altered below. It makes the test strict: apart from the escaped values, the output
  // must be the same byte for byte, including columns and line count.
  std::vector<std::string> expected;
  for (const std::vector<std::string>& words : listings) {
    std::string output = Run(words).output;
    for (const Swap& swap : swaps) output = replaced(output, swap.clean, swap.shown);
    expected.push_back(output);
  }
  // The answers are kept as JSON text and are edited in place through the reference. The quotes
  // around the search text limit the change to whole JSON strings, so "door" is replaced as a
  // description but would not be touched inside a longer value.
  for (auto& [key, text] : fake.computer_info) {
    for (const Swap& swap : swaps) text = replaced(text, "\"" + swap.clean + "\"", "\"" + swap.stored + "\"");
  }
  // Only the stored texts change, not the keys that hold the device ids. The hashes made from
  // those ids stay the same, so the aliases at the start of the lines still match the expected
  // output.
  for (auto& [key, text] : fake.device_info) {
    for (const Swap& swap : swaps) text = replaced(text, "\"" + swap.clean + "\"", "\"" + swap.stored + "\"");
  }
  for (size_t i = 0; i < listings.size(); ++i) {
    SCOPED_TRACE(listings[i].back());
    const RunResult result = Run(listings[i]);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, expected[i]);
  }
}

// The output is compared whole, so a refused command line prints its one error and no part of a
// listing.
TEST_F(ListingsTest, OptionChecks) {
  struct Case {
    std::vector<std::string> words;
    const char* output;
  };
  // Options are matched exactly and for each command: "--verb" is no short form of --verbose, "=1"
  // is not split off, and "--" does not end the options. Words that don't begin with two dashes,
  // such as "52", "-v" and the empty word, count as extra arguments instead.
  const Case cases[] = {
      {{"show-local", "--online"}, "ERROR: unknown option --online\n"},
      {{"show-local", "--offline"}, "ERROR: unknown option --offline\n"},
      {{"show-invite", "--no-invites"}, "ERROR: unknown option --no-invites\n"},
      {{"show-remote", "--verb"}, "ERROR: unknown option --verb\n"},
      {{"show-remote", "--verbose=1"}, "ERROR: unknown option --verbose=1\n"},
      {{"show-remote", "--"}, "ERROR: unknown option --\n"},
      {{"show-remote", "52"}, "ERROR: extra arguments detected.\n"},
      {{"show-local", "--verbose", "-v"}, "ERROR: extra arguments detected.\n"},
      {{"show-invite", ""}, "ERROR: extra arguments detected.\n"},
  };
  for (const Case& c : cases) {
    const RunResult result = Run(c.words);
    EXPECT_EQ(result.status, 1) << *c.words.begin();
    EXPECT_EQ(result.output, c.output) << *c.words.begin();
  }
}

// The check for a login comes before any listing output: all the answers are still filled in, yet
// each command may print only the error.
TEST_F(ListingsTest, ServiceNotReady) {
  fake.logged_in = false;
  fake.statuses = {"{\"pipe\":\"connected\",\"server\":\"login_required\"}"};
  for (const char* command : {"show-local", "show-remote", "show-invite"}) {
    const RunResult result = Run({command});
    EXPECT_EQ(result.status, 1) << command;
    EXPECT_EQ(result.output, "ERROR: need to login to central server\n") << command;
  }
}

// Replies that are missing or of the wrong shape end the listing with one
// error line after what was already printed.
TEST_F(ListingsTest, BadReplies) {
  // "what" only labels a failed check. "change" damages the freshly filled answers, and
  // "last_line" is the expected end of the output without its newline; an empty one marks a case
  // that must succeed.
  struct Case {
    const char* what;
    std::vector<std::string> words;
    std::function<void(testing::FakeLibrary&)> change;
    const char* last_line;
  };
  // Replaces the whole answer for one device, so members left out of the text are really absent.
  // The cases capture this helper by reference, which holds because they run inside this same
  // function.
  const auto device = [](testing::FakeLibrary& fake, const char* node, const char* id, const std::string& text) {
    fake.device_info[{node, id}] = text;
  };
  // Each case breaks one thing, so that its message can be traced to one check. This computer's
  // info is kept under "local", but its devices are kept under its id "41", which is why the cases
  // for show-local use both keys.
  const Case cases[] = {
      {"no local info",
       {"show-local"},
       [](auto& f) { f.computer_info.erase("local"); },
       "ERROR: can't get info about local computer."},
      {"local info not json",
       {"show-local"},
       [](auto& f) { f.computer_info["local"] = "{"; },
       "ERROR: bad data format with local computer info."},
      {"local info an array",
       {"show-local"},
       [](auto& f) { f.computer_info["local"] = "[1]"; },
       "ERROR: bad data format with local computer info."},
      {"local flag a text",
       {"show-local"},
       [](auto& f) { f.computer_info["local"] = "{\"local\":\"true\",\"id_comp\":\"41\"}"; },
       "ERROR: bad data format with local computer info."},
      {"device count a text",
       {"show-local"},
       [](auto& f) { f.computer_info["local"] = "{\"local\":true,\"id_comp\":\"41\",\"devices\":\"4\"}"; },
       "ERROR: bad data format with local computer info."},
      {"name a number",
       {"show-local"},
       [](auto& f) { f.computer_info["local"] = "{\"local\":true,\"id_comp\":\"41\",\"comp_name\":7}"; },
       "ERROR: bad data format with local computer info."},
      {"not the local computer",
       {"show-local"},
       [](auto& f) { f.computer_info["local"] = "{\"id_comp\":\"41\",\"devices\":4}"; },
       "ERROR: wrong data returned."},
      {"device count changed",
       {"show-local"},
       [](auto& f) { f.computer_devices["41"].first = 3; },
       "Wrong number of devices: 3"},
      {"device list not a list",
       {"show-local"},
       [](auto& f) { f.computer_devices["41"].second = "{}"; },
       "ERROR: failed to parse json as list of devices ids"},
      {"device list shorter",
       {"show-local"},
       [](auto& f) { f.computer_devices["41"].second = "[\"USB/mouse\"]"; },
       "ERROR: number of devices mismatch"},
      {"device info missing",
       {"show-local"},
       [](auto& f) {
         // The device list still names the printer, so the counts agree and the failure comes only
         // when its info is read.
         f.device_info.erase({"41", "USB/printer"});
       },
       "ERROR: failed to read info about device"},
      {"device info not json",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "nope"); },
       "ERROR: failed to parse info about device"},
      {"device info an array",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "[]"); },
       "ERROR: failed to parse info about device"},
      {"device name a number",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "{\"name\":5}"); },
       "ERROR: failed to parse info about device"},
      {"device status an object",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "{\"status\":{}}"); },
       "ERROR: failed to parse info about device"},
      {"connect_info a text",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "{\"connect_info\":\"sharing\"}"); },
       "ERROR: failed to parse info about device"},
      {"connect_info with a number",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "{\"connect_info\":[1]}"); },
       "ERROR: failed to parse info about device"},
      {"connection status a number",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "{\"connect_info\":{\"status\":1}}"); },
       "ERROR: failed to parse info about device"},
      {"connection client a number",
       {"show-local"},
       [&](auto& f) {
         // The client id has to be a text, though "id_connection" may be a number, as in the
         // answer for USB/disk. The other members are kept valid so that the client id alone is at
         // fault.
         device(f, "41", "USB/printer", "{\"connect_info\":{\"status\":\"done\",\"id_comp_client\":4}}");
       },
       "ERROR: failed to parse info about device"},
      {"is_udp a number",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "{\"connect_info\":{\"status\":\"done\",\"is_udp\":1}}"); },
       "ERROR: failed to parse info about device"},
      {"invites a number",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "{\"invites\":3}"); },
       "ERROR: failed to parse info about device"},
      {"an invite a text",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "{\"invites\":[\"i1\"]}"); },
       "ERROR: failed to parse info about device"},
      {"an invite's email a number",
       {"show-local"},
       [&](auto& f) { device(f, "41", "USB/printer", "{\"invites\":[{\"id_invite\":\"i1\",\"email\":1}]}"); },
       "ERROR: failed to parse info about device"},
      {"no computer list",
       {"show-remote"},
       [](auto& f) { f.computers.erase("remote"); },
       "ERROR: can't get list of remote computers"},
      {"no invite list",
       {"show-invite"},
       [](auto& f) { f.computers.erase("other"); },
       "ERROR: can't get list of remote computers"},
      {"computer list not a list",
       {"show-remote"},
       [](auto& f) { f.computers["remote"].second = "\"52\""; },
       "ERROR: can't parse list of remote computers"},
      {"computer list of numbers",
       {"show-remote"},
       [](auto& f) {
         // The count matches the two entries, so the refusal comes from ParseIdList, which takes
         // only texts, and not from the length check.
         f.computers["remote"] = {2, "[52,53]"};
       },
       "ERROR: can't parse list of remote computers"},
      {"computer list longer",
       {"show-remote"},
       [](auto& f) { f.computers["remote"].first = 3; },
       "ERROR: number of remote computers mismatch"},
      {"remote info missing",
       {"show-remote"},
       [](auto& f) { f.computer_info.erase("53"); },
       "ERROR: can't get info about remote computer 53"},
      {"remote info not json",
       {"show-remote"},
       [](auto& f) { f.computer_info["53"] = "x"; },
       "ERROR: can't parse info about remote computer 53"},
      {"remote status a number",
       {"show-remote"},
       [](auto& f) { f.computer_info["53"] = "{\"status\":0}"; },
       "ERROR: can't parse info about remote computer 53"},
      {"remote device count negative",
       {"show-remote"},
       [](auto& f) { f.computer_info["53"] = "{\"status\":\"online\",\"devices\":-1}"; },
       ""},
      {"other computer without email",
       {"show-invite"},
       [](auto& f) { f.computer_info["71"] = "{\"status\":\"offline\",\"devices\":1}"; },
       "ERROR: remote computer 71 from other account has no user email."},
      {"other computer email a number",
       {"show-invite"},
       [](auto& f) { f.computer_info["71"] = "{\"email\":5}"; },
       "ERROR: can't parse info about remote computer 71"},
      {"invite device without invites",
       {"show-invite"},
       [&](auto& f) { device(f, "71", "USB/key", "{\"name\":\"Key\"}"); },
       "ERROR: no detailed info about invite from other account"},
      {"invite device with an empty list",
       {"show-invite"},
       [&](auto& f) { device(f, "71", "USB/key", "{\"invites\":[]}"); },
       "ERROR: no detailed info about invite from other account"},
  };
  for (const Case& c : cases) {
    // Without this the damage would add up, and a later case could stop at an earlier case's
    // error.
    FillAnswers();
    c.change(fake);
    const RunResult result = Run(c.words);
    const std::string expected = std::string(c.last_line) + "\n";
    // An empty last_line stands for success and is tested before the tail comparison, which would
    // otherwise look for a lone newline and status 1.
    if (*c.last_line == '\0') {
      // Not an error: a count below one lists no devices.
      EXPECT_EQ(result.status, 0) << c.what;
    } else {
      EXPECT_EQ(result.status, 1) << c.what;
      // Guards the subtraction below: both sizes are unsigned, so a shorter output would wrap
      // round to a huge start and substr would throw. As an ASSERT it leaves the test at once, and
      // the remaining cases are not run.
      ASSERT_GE(result.output.size(), expected.size()) << c.what;
      // Only the tail is compared, because lines printed before the failure are kept. For "Wrong
      // number of devices: 3" plus its newline, the last 27 bytes must match; whatever a listing
      // printed earlier, such as the heading or computer 52, is left to the goldens.
      EXPECT_EQ(result.output.substr(result.output.size() - expected.size()), expected) << c.what;
    }
  }
}

// Calls ResolveDeviceAlias directly, without Run, to check the way back from an alias to a device
// id.
TEST_F(ListingsTest, TheShownAliasesResolve) {
  struct Case {
    const char* id_device;
    const char* device;
  };
  // The part before the dash is the computer and the rest a prefix of the device's hash. Its
  // length may vary: "52-b57" has three digits and "52-b5de" four, and on computers 41 and 61 two
  // are enough.
  const Case cases[] = {
      {"52-98fa", "USB/disk"},    {"52-b5de", "USB/dev-0"}, {"52-b57", "USB/dev-63"},
      {"52-b5b8", "USB/dev-493"}, {"41-a8", "USB/mouse"},   {"61-7a", "USB/dongle"},
  };
  for (const Case& c : cases) {
    // Made anew for each case, and gone before the next one begins, so the check for an empty text
    // covers one call. Success must print nothing.
    CapturedOutput output;
    std::string node;
    std::string device;
    EXPECT_TRUE(ResolveDeviceAlias(c.id_device, &node, &device)) << c.id_device;
    EXPECT_EQ(device, c.device);
    EXPECT_EQ(output.Text(), "");
  }
  CapturedOutput output;
  std::string node;
  std::string device;
  // The prefix b5 fits dev-0, dev-63 and dev-493, so the call must refuse rather than pick one of
  // them; the cases above show that one more digit is enough.
  EXPECT_FALSE(ResolveDeviceAlias("52-b5", &node, &device));
  EXPECT_EQ(output.Text(), "ERROR: found more than one device with such id alias. Use longer id alias.\n");
}

}  // namespace
}  // namespace nexalis::cli
