/*
 * Pins down the texts and numbers that the vocabulary reads and writes, mostly through tables of
 * inputs with their expected results. Accepted words are checked in both directions, and near
 * misses such as another letter case, a wrong JSON type or a neighbouring integer must give an
 * empty optional. The remaining tests cover the shared Compression instances, merging a setting
 * into existing JSON and the log-in error words.
 */
#include "gui/bridge/Vocabulary.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/Json.h"

namespace nexalis::gui {
namespace {

Json::Value Parse(const std::string& text) { return ::nexalis::Testing::ParseJson(text); }

TEST(VocabularyTest, DevStatusParsesOnlyTheExactShortWords) {
  struct Case {
    const char* raw;
    std::optional<Obj::Device::DevStatus> expected;
  };
  const Case cases[] = {
      {"onl", Obj::Device::DevStatus::online},
      {"off", Obj::Device::DevStatus::offline},
      {"del", Obj::Device::DevStatus::deleted},
      {"lok", Obj::Device::DevStatus::locked},
      {"lst", Obj::Device::DevStatus::listed},
      {"ONL", std::nullopt},
      {"online", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Obj::fromRawValue<Obj::Device::DevStatus>(c.raw), c.expected) << c.raw;
    // Refused texts have no enumerator to convert back, so the reverse check runs only for the
    // five accepted words.
    if (c.expected) {
      EXPECT_STREQ(Obj::rawValue(*c.expected), c.raw);
    }
  }
}

TEST(VocabularyTest, NodeAndInviteStatusesRoundTripAndRefuseOtherTexts) {
  for (auto status :
       {Obj::CompInfo::NodeStatus::online, Obj::CompInfo::NodeStatus::offline, Obj::CompInfo::NodeStatus::deleted}) {
    // A round trip alone would still pass if two words were swapped in the table, which is why
    // literal texts are checked after the loops.
    EXPECT_EQ(Obj::fromRawValue<Obj::CompInfo::NodeStatus>(Obj::rawValue(status)), status);
  }
  for (auto status :
       {Obj::Invite::InviteStatus::created, Obj::Invite::InviteStatus::accepted, Obj::Invite::InviteStatus::deleted}) {
    EXPECT_EQ(Obj::fromRawValue<Obj::Invite::InviteStatus>(Obj::rawValue(status)), status);
  }
  EXPECT_STREQ(Obj::rawValue(Obj::CompInfo::NodeStatus::online), "online");
  EXPECT_STREQ(Obj::rawValue(Obj::Invite::InviteStatus::accepted), "accepted");
  // A new computer's status is absent until the daemon reports one.
  EXPECT_EQ(Obj::fromRawValue<Obj::CompInfo::NodeStatus>(""), std::nullopt);
  EXPECT_EQ(Obj::fromRawValue<Obj::CompInfo::NodeStatus>("Online"), std::nullopt);
  // "del" is a device's word; an invitation says "deleted".
  EXPECT_EQ(Obj::fromRawValue<Obj::Invite::InviteStatus>("del"), std::nullopt);
}

TEST(VocabularyTest, ExternalIpIsReadOnlyFromItsTwoWords) {
  struct Case {
    const char* json;
    std::optional<Obj::CompInfo::ExternalIp> expected;
  };
  const Case cases[] = {
      {R"({"external_ip": "confirmed"})", Obj::CompInfo::ExternalIp::confirmed},
      {R"({"external_ip": "none"})", Obj::CompInfo::ExternalIp::none},
      {R"({"external_ip": "Confirmed"})", std::nullopt},
      {R"({"external_ip": 1})", std::nullopt},
      {R"({"external_ip": null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([])", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Obj::CompInfo{Parse(c.json)}.externalIp(), c.expected) << c.json;
  }
}

TEST(VocabularyTest, CompressionTagAcceptsOnlyItsThreeValues) {
  EXPECT_EQ(CompressionTagFromRawValue(1), CompressionTag::bestSize);
  EXPECT_EQ(CompressionTagFromRawValue(2), CompressionTag::bestSpeed);
  EXPECT_EQ(CompressionTagFromRawValue(3), CompressionTag::none);
  EXPECT_EQ(CompressionTagFromRawValue(0), std::nullopt);
  EXPECT_EQ(CompressionTagFromRawValue(4), std::nullopt);
  // The values just outside 1 to 3 and a negative one are refused, so a stored 0 never turns into
  // a setting.
  EXPECT_EQ(CompressionTagFromRawValue(-1), std::nullopt);
}

TEST(VocabularyTest, CompressionReadsSettingWordsAndAlgorithmNamesAndWritesSettingWords) {
  struct Case {
    const char* text;
    std::optional<CompressionTag> tag;
    // Null in the rows that must be refused, where nothing is written back.
    const char* written;
  };
  const Case cases[] = {
      {"bestsize", CompressionTag::bestSize, "bestsize"},
      {"zlib", CompressionTag::bestSize, "bestsize"},
      {"bestspeed", CompressionTag::bestSpeed, "bestspeed"},
      {"lz4", CompressionTag::bestSpeed, "bestspeed"},
      {"no", CompressionTag::none, "no"},
      {"LZ4", std::nullopt, nullptr},
      {"Zlib", std::nullopt, nullptr},
      {"none", std::nullopt, nullptr},
      {"", std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<Compression> compression = Compression::fromString(c.text);
    // Has to be an assertion that ends the test: the lines below dereference the expected tag,
    // which is empty if a text that should be refused was accepted.
    ASSERT_EQ(compression.has_value(), c.tag.has_value()) << c.text;
    // Skips the refused rows before their null expected word reaches the string concatenation
    // below.
    if (!compression) continue;
    EXPECT_EQ(compression->tag(), *c.tag) << c.text;
    EXPECT_STREQ(compression->stringValue(), c.written) << c.text;
    // For "lz4" the expected object is {"compress": "bestspeed"}: the algorithm name that was read
    // is not the word written.
    EXPECT_EQ(compression->jsonValue(), Parse(std::string(R"({"compress": ")") + c.written + "\"}"));
  }
}

TEST(VocabularyTest, CompressionFromJsonNeedsATextMember) {
  // Comparing the optional with a plain Compression holds only if a value is present and its tag
  // is equal.
  EXPECT_EQ(Compression::fromJson(Parse(R"({"compress": "lz4"})")), Compression::bestSpeed());
  EXPECT_EQ(Compression::fromJson(Parse(R"({"compress": true})")), std::nullopt);
  // The integer 2 is bestSpeed's stored form, but the JSON member must be a text, so it is refused
  // here.
  EXPECT_EQ(Compression::fromJson(Parse(R"({"compress": 2})")), std::nullopt);
  EXPECT_EQ(Compression::fromJson(Parse(R"({"compress": "fast"})")), std::nullopt);
  EXPECT_EQ(Compression::fromJson(Parse(R"({})")), std::nullopt);
  // The word appears as an array element, not as a member name.
  EXPECT_EQ(Compression::fromJson(Parse(R"(["compress"])")), std::nullopt);
  EXPECT_EQ(Compression::fromJson(Json::Value()), std::nullopt);
}

TEST(VocabularyTest, SharedCompressionsAreMadeOnceWithTheirTags) {
  // Compares addresses, so two equal but separate instances would fail.
  EXPECT_EQ(&Compression::bestSpeed(), &Compression::bestSpeed());
  EXPECT_EQ(Compression::bestSpeed().tag(), CompressionTag::bestSpeed);
  EXPECT_EQ(Compression::bestSize().tag(), CompressionTag::bestSize);
  EXPECT_EQ(Compression::none().tag(), CompressionTag::none);
  // A separate object, because the shared instances are handed out as const and setTag cannot be
  // called on them.
  Compression changed(CompressionTag::none);
  changed.setTag(CompressionTag::bestSize);
  EXPECT_EQ(changed, Compression::bestSize());
}

TEST(VocabularyTest, UpdateOverwritesCompressAndKeepsTheOtherMembers) {
  Json::Value parameters = Parse(R"({"compress": "no", "reconnect": "true"})");
  Compression::bestSize().update(parameters);
  EXPECT_EQ(parameters, Parse(R"({"compress": "bestsize", "reconnect": "true"})"));

  // Default construction gives a JSON null, which update turns into an object before writing.
  Json::Value empty;
  Compression::none().update(empty);
  EXPECT_EQ(empty, Parse(R"({"compress": "no"})"));

  // The array must come back unchanged, with neither a conversion nor a new member.
  Json::Value notAnObject = Parse(R"(["keep"])");
  Compression::bestSpeed().update(notAnObject);
  EXPECT_EQ(notAnObject, Parse(R"(["keep"])"));
}

TEST(VocabularyTest, LoginErrorWordsAreTheLibrarysTexts) {
  const std::pair<const char*, const char*> words[] = {
      {NexalisError_KEY_UNKNOWN, "KEY_UNKNOWN"},
      {NexalisError_KEY_DISABLED, "KEY_DISABLED"},
      {NexalisError_KEY_REVOKED, "KEY_REVOKED"},
      {NexalisError_KEY_USED, "KEY_USED"},
      {NexalisError_WRONG_VERSION, "WRONG_VERSION"},
      {NexalisError_master_cant_login, "master_cant_login"},
      {NexalisError_node_blocked, "node_blocked"},
      {NexalisError_only_token_allowed, "only_token_allowed"},
      {NexalisError_unsupported_protocol, "unsupported_protocol"},
      {NexalisError_wrong_platform, "wrong_platform"},
      {NexalisError_disabled, "disabled"},
  };
  // These words are pointers, not arrays like the other texts, so == between two of them would
  // compile and compare addresses; EXPECT_STREQ compares the characters.
  for (const auto& [word, text] : words) EXPECT_STREQ(word, text);
}

}  // namespace
}  // namespace nexalis::gui
