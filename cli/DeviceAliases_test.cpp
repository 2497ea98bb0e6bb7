// Device aliases: the hash, the shortening of a computer's hashes to one
// prefix length, the resolution of an ID_DEVICE, and the connection test of
// a device's "connect_info".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cli/Listings.h"
#include "cli/testing/CliTestSupport.h"

namespace nexalis::cli {
namespace {

using testing::AddComputer;
using testing::Array;
using testing::CliTest;
using testing::Object;

// The empty id has a hash of its own. HashDeviceId gives back the id itself when digesting fails,
// so an empty result here would point to that fallback.
TEST(DeviceAliasesTest, HashIsTheLowerCaseHexMd5OfTheId) {
  EXPECT_EQ(HashDeviceId(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(HashDeviceId("abc"), "900150983cd24fb0d6963f7d28e17f72");
  // Every byte counts, a NUL inside included.
  EXPECT_EQ(HashDeviceId(std::string("a\0b", 3)), "70350f6027bce3713f6b76473084309b");
  // The explicit length keeps the NUL and the byte after it in the id. Hashing it as a C string
  // would stop after "a" and make these two equal.
  EXPECT_NE(HashDeviceId(std::string("a\0b", 3)), HashDeviceId("a"));
  // Three ids give two entries, because a repeated id maps to the one hash it already has.
  const auto hashes = HashDeviceIds({"abc", "", "abc"});
  ASSERT_EQ(hashes.size(), 2u);
  EXPECT_EQ(hashes.at("abc"), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(DeviceAliasesTest, IdListIsAnArrayOfTexts) {
  struct Case {
    const char* text;
    bool ok;
    std::vector<std::string> ids;
  };
  // Order and duplicates are kept as they stand in the text. An empty array is a success with no
  // ids, whereas a single entry that is not a text rejects the whole list.
  const Case cases[] = {
      {"[]", true, {}},
      {"[\"b\",\"a\",\"b\"]", true, {"b", "a", "b"}},
      {"{\"a\":\"b\"}", false, {}},
      {"\"a\"", false, {}},
      {"[\"a\",1]", false, {}},
      {"[null]", false, {}},
      {"[[\"a\"]]", false, {}},
      {"", false, {}},
      {"not json", false, {}},
  };
  for (const Case& c : cases) {
    // Starts with an entry in place, so a successful parse has to replace the old content, even
    // when the new list is empty.
    std::vector<std::string> ids = {"left"};
    EXPECT_EQ(ParseIdList(c.text, &ids), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(ids, c.ids) << c.text;
    }
  }
}

TEST(DeviceAliasesTest, ShorteningGrowsThePrefixByTheDuplicatesOfAPass) {
  // Pads the four leading digits of the cases to 32, the length of a whole hash.
  const std::string tail(28, '0');
  struct Case {
    const char* what;
    std::map<std::string, std::string> hashes;
    std::map<std::string, std::string> shorts;
  };
  // A pass lengthens the prefix by the number of repeats it saw, not by one. Three hashes that
  // begin with 59 give two repeats, so the length goes from 2 to 4 and skips 3, although 3 would
  // already part them. Two hashes that share three digits give one repeat per pass, so the length
  // goes 2, 3, 4.
  const Case cases[] = {
      {"no devices", {}, {}},
      {"one device: two characters", {{"a", "59ab" + tail}}, {{"a", "59"}}},
      {"distinct at two", {{"a", "59ab" + tail}, {"b", "66ab" + tail}}, {{"a", "59"}, {"b", "66"}}},
      {"two share two: three", {{"a", "59ab" + tail}, {"b", "59cd" + tail}}, {{"a", "59a"}, {"b", "59c"}}},
      {"two share three: four, one pass at a time",
       {{"a", "59ab" + tail}, {"b", "59ac" + tail}},
       {{"a", "59ab"}, {"b", "59ac"}}},
      {"three share two: four in one pass",
       {{"a", "59ab" + tail}, {"b", "59cd" + tail}, {"c", "59ef" + tail}, {"d", "66ab" + tail}},
       {{"a", "59ab"}, {"b", "59cd"}, {"c", "59ef"}, {"d", "66ab"}}},
      {"a hash shorter than the prefix is taken whole",
       {{"a", "5"}, {"b", "59"}, {"c", "59x"}},
       {{"a", "5"}, {"b", "59"}, {"c", "59x"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(ShortenDeviceHashes(c.hashes), c.shorts) << c.what;
}

TEST(DeviceAliasesTest, ShorteningStopsAtThirtyTwoCharacters) {
  // Stand-in hashes (the device ids themselves) that agree beyond 32
  // characters: the prefixes stay equal at the cap.
  const std::string common(40, 'x');
  // The first two hashes agree in 40 characters, so each pass sees one repeat and the length grows
  // by one from 2 up to 32, where the loop gives up. The third is shorter than the prefix and is
  // kept whole.
  const std::map<std::string, std::string> hashes = {{"a", common + "1"}, {"b", common + "2"}, {"c", "yy"}};
  const auto shorts = ShortenDeviceHashes(hashes);
  EXPECT_EQ(shorts.at("a"), std::string(32, 'x'));
  EXPECT_EQ(shorts.at("b"), std::string(32, 'x'));
  EXPECT_EQ(shorts.at("c"), "yy");

  // Many duplicates jump past the cap: the prefix is capped, not longer.
  std::map<std::string, std::string> many;
  // All 40 hashes share "zz", so the first pass counts 39 repeats and would ask for 41 characters;
  // the cap makes it 32. The hashes have 35 characters, so a missing cap would show as a longer
  // prefix. Repeats remain at 32, since only ten different digits follow the common part.
  for (int i = 0; i < 40; ++i) many["id" + std::to_string(i)] = std::string(30, 'z') + std::to_string(i % 10) + "tail";
  for (const auto& [id, prefix] : ShortenDeviceHashes(many)) EXPECT_EQ(prefix.size(), 32u) << id;
}

TEST(DeviceAliasesTest, ConnectedWhenAnyEntryIsActive) {
  struct Case {
    const char* what;
    Json::Value device;
    bool connected;
  };
  // The words "sharing", "done" and "reconnecting" count as connected, in exactly this spelling,
  // and "connecting" does not yet. The member may be one object or an array of them, where one
  // active entry is enough. Any other shape in the table reads as not connected instead of
  // failing.
  const Case cases[] = {
      {"no connect_info", Object({{"name", "a"}}), false},
      {"one sharing object", Object({{"connect_info", Object({{"status", "sharing"}})}}), true},
      {"done", Object({{"connect_info", Object({{"status", "done"}})}}), true},
      {"reconnecting", Object({{"connect_info", Object({{"status", "reconnecting"}})}}), true},
      {"connecting", Object({{"connect_info", Object({{"status", "connecting"}})}}), false},
      {"none", Object({{"connect_info", Object({{"status", "none"}})}}), false},
      {"array, second active",
       Object({{"connect_info", Array({Object({{"status", "aborted"}}), Object({{"status", "sharing"}})})}}), true},
      {"array, none active",
       Object({{"connect_info", Array({Object({{"status", "aborted"}}), Object({{"status", "disconnecting"}})})}}),
       false},
      {"empty array", Object({{"connect_info", Json::Value(Json::arrayValue)}}), false},
      {"status of another type", Object({{"connect_info", Object({{"status", 1}})}}), false},
      {"connect_info a text", Object({{"connect_info", "sharing"}}), false},
      {"array with a text", Object({{"connect_info", Array({"sharing"})}}), false},
      {"device not an object", Array({Object({{"status", "sharing"}})}), false},
      {"null device", Json::Value(), false},
      {"upper case", Object({{"connect_info", Object({{"status", "SHARING"}})}}), false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsDeviceConnected(c.device), c.connected) << c.what;
}

// Device ids whose hashes suit the cases below.
constexpr const char* kFiveA = "USB/dev-58";   // 546ddc3a...
constexpr const char* kFiveB = "USB/dev-62";   // 5c0e04f0...
constexpr const char* kOther = "USB/mouse";    // a8ca5d12...
// An ID_DEVICE is split at its first dash only, so "41-USB-PORT-1" gives node "41" and keeps the
// other dashes in the device id.
constexpr const char* kDashed = "USB-PORT-1";  // a device id with dashes

class ResolveDeviceAliasTest : public CliTest {
 protected:
  ResolveDeviceAliasTest() {
    AddComputer(fake, "41", Object({{"id_comp", "41"}}),
                {{kFiveA, Object({})}, {kFiveB, Object({})}, {kOther, Object({})}, {kDashed, Object({})}});
  }

  // The output, with the node and device handed back after a "->" line.
  std::string Resolve(const std::string& id_device) {
    CapturedOutput output;
    std::string node = "unset";
    std::string device = "unset";
    if (ResolveDeviceAlias(id_device, &node, &device)) Print("-> %s %s\n", node.c_str(), device.c_str());
    return output.Text();
  }
};

// The table below rests on these digits: two hashes begin with 5 and part at the second digit, so
// "5" is ambiguous while "54" and "5c" are not. If a device id is changed, this test tells that
// the premise broke, not the resolution.
TEST_F(ResolveDeviceAliasTest, PremisesOfTheTable) {
  EXPECT_EQ(HashDeviceId(kFiveA).substr(0, 2), "54");
  EXPECT_EQ(HashDeviceId(kFiveB).substr(0, 2), "5c");
  EXPECT_EQ(HashDeviceId(kOther).substr(0, 2), "a8");
}

TEST_F(ResolveDeviceAliasTest, Table) {
  // One message covers each malformed form: no dash, nothing before the dash, or nothing after it.
  const std::string wrong =
      "ERROR: wrong id device alias;\n"
      "       see \"help --id-device\" for explanations.\n";
  // With one more digit the text is longer than the hash, so it can no longer be a prefix and
  // matches nothing.
  const std::string full_a = HashDeviceId(kFiveA);
  struct Case {
    std::string id_device;
    std::string output;
  };
  // A prefix may have any length from one digit, as "a" shows, as long as one device fits. Hashes
  // and full device ids are both compared with case, so "A8" and "usb/mouse" find nothing.
  const Case cases[] = {
      {"41-54", "-> 41 USB/dev-58\n"},
      {"41-5c", "-> 41 USB/dev-62\n"},
      {"41-a", "-> 41 USB/mouse\n"},
      {"41-" + full_a, "-> 41 USB/dev-58\n"},
      {"41-USB/mouse", "-> 41 USB/mouse\n"},
      {"41-USB-PORT-1", "-> 41 USB-PORT-1\n"},
      {"41-5",
       "ERROR: found more than one device with such id alias. Use "
       "longer id alias.\n"},
      {"41-A8", "ERROR: device not found\n"},
      {"41-5C", "ERROR: device not found\n"},
      {"41-" + full_a + "0", "ERROR: device not found\n"},
      {"41-usb/mouse", "ERROR: device not found\n"},
      {"42-54", "ERROR: device not found\n"},
      {"41", wrong},
      {"41-", wrong},
      {"-54", wrong},
      {"-", wrong},
      {"", wrong},
  };
  for (const Case& c : cases) EXPECT_EQ(Resolve(c.id_device), c.output) << c.id_device;
}

TEST_F(ResolveDeviceAliasTest, TheNodeIdIsPassedOnAsTyped) {
  // The same device list is filed under the word "local". The node must come back as that word and
  // not as "41".
  fake.computer_devices["local"] = fake.computer_devices["41"];
  EXPECT_EQ(Resolve("local-a8"), "-> local USB/mouse\n");
}

TEST_F(ResolveDeviceAliasTest, BadDeviceLists) {
  // The count is judged before the text, so a count of 0 ends as not found although "[]" would
  // parse. In the last case a count of 1 with an empty list passes both checks and then finds no
  // match.
  fake.computer_devices["41"] = {0, "[]"};
  EXPECT_EQ(Resolve("41-a8"), "ERROR: device not found\n");
  fake.computer_devices["41"] = {2, "{\"a\":1}"};
  EXPECT_EQ(Resolve("41-a8"), "ERROR: failed to parse json as list of devices ids\n");
  fake.computer_devices["41"] = {1, "[\"USB/mouse\",7]"};
  EXPECT_EQ(Resolve("41-a8"), "ERROR: failed to parse json as list of devices ids\n");
  fake.computer_devices["41"] = {1, "[]"};
  EXPECT_EQ(Resolve("41-a8"), "ERROR: device not found\n");
}

TEST_F(ResolveDeviceAliasTest, ConnectedById) {
  // One "done" entry makes the device connected. A device with empty information, an unknown
  // device and a reply that does not parse all give false, so a caller cannot tell a failed read
  // from an idle device.
  fake.device_info[{"41", kOther}] = "{\"connect_info\":[{\"status\":\"done\"}]}";
  EXPECT_TRUE(IsDeviceConnectedById("41", kOther));
  EXPECT_FALSE(IsDeviceConnectedById("41", kFiveA));
  EXPECT_FALSE(IsDeviceConnectedById("41", "USB/none"));
  fake.device_info[{"41", kOther}] = "not json";
  EXPECT_FALSE(IsDeviceConnectedById("41", kOther));
}

}  // namespace
}  // namespace nexalis::cli
