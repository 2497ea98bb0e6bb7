/*
 * Checks the rule lookup and the stored mode mostly through tables of cases. A rule case starts
 * from a new list, applies its updates in order and then compares its lookups, which cover both
 * what the updates change and what they must leave alone. Separate tests cover the built-in
 * vendors, the logging of an unusable update, and how sharing and the debug flag alter a
 * classification.
 */
#include "gui/model/NXDongleList.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Json.h"
#include "tests/support/LogCapture.h"

namespace nexalis::gui {
namespace {

using Testing::ParseJson;

constexpr uint16_t kListedVendor = 0x046d;  // in the built-in deny list
constexpr uint16_t kOtherVendor = 0x1234;   // in no list
constexpr uint16_t kAnyProduct = 0x0777;

struct Lookup {
  uint16_t vendor;
  uint16_t product;
  uint16_t revision;
  DongleMode expected;
};

struct RulesCase {
  // Becomes part of the generated test name, so it must be unique and use only letters, digits or
  // underscores, as GoogleTest requires.
  const char* name;
  std::vector<const char*> updates;  // "multiconn" objects applied in order; "reset" resets
  std::vector<Lookup> lookups;
};

class DongleRules : public ::testing::TestWithParam<RulesCase> {};

TEST_P(DongleRules, LookupAfterUpdates) {
  NXDongleList list;
  for (const char* update : GetParam().updates) {
    // The bare word is not valid JSON, so this marker cannot be mistaken for an update.
    if (std::string(update) == "reset") {
      list.reset();
    } else {
      list.updateList(ParseJson(update));
    }
  }
  for (const Lookup& lookup : GetParam().lookups) {
    // Lookups do not change the rules, so their order within a case does not matter.
    EXPECT_EQ(list.modeForVendor(lookup.vendor, lookup.product, lookup.revision), lookup.expected)
        << std::hex << "vendor 0x" << lookup.vendor << " product 0x" << lookup.product << " revision 0x"
        << lookup.revision;
  }
}

constexpr DongleMode kNot = DongleMode::notDongle;
constexpr DongleMode kSingle = DongleMode::singleConnection;
constexpr DongleMode kMulti = DongleMode::multiConnection;

// JSON has no hexadecimal numbers, so the rules give ids in decimal: 1133 is 0x046d, 4660 is
// 0x1234, 4661 is 0x1235 and revision 256 is 0x0100. A rule without a revision covers all of them,
// as product 1 at revisions 0 and 0x0200 shows, while one with revision 256 misses 0x0101. Rules
// with vendor 0 or no vendor match nothing. An update without "diff" replaces both received lists,
// so sending only an empty "allow" also drops the earlier deny rule for 4660.
INSTANTIATE_TEST_SUITE_P(
    Cases, DongleRules,
    ::testing::Values(
        RulesCase{"Fresh",
                  {},
                  {{kListedVendor, kAnyProduct, 0, kNot},
                   {kListedVendor, 0xFFFF, 0xFFFF, kNot},
                   {kOtherVendor, 1, 0, kSingle},
                   {0, 0, 0, kSingle}}},
        RulesCase{"AllowBeatsBuiltInDeny",
                  {R"({"allow": [{"vid": 1133}]})"},
                  {{kListedVendor, kAnyProduct, 0, kMulti}, {0x045e, 1, 1, kNot}, {kOtherVendor, 1, 0, kSingle}}},
        RulesCase{"DenyByProduct",
                  {R"({"deny": [{"vid": 4660, "pid": 1}]})"},
                  {{kOtherVendor, 1, 0, kNot}, {kOtherVendor, 1, 0x0200, kNot}, {kOtherVendor, 2, 0, kSingle}}},
        RulesCase{"AllowByRevision",
                  {R"({"allow": [{"vid": 4660, "pid": 2, "rev": 256}]})"},
                  {{kOtherVendor, 2, 0x0100, kMulti}, {kOtherVendor, 2, 0x0101, kSingle}, {kOtherVendor, 3, 0x0100, kSingle}}},
        RulesCase{"VendorZeroNeverMatches",
                  {R"({"allow": [{"vid": 0}], "deny": [{"pid": 5}]})"},
                  {{0, 5, 0, kSingle}, {0, 0, 0, kSingle}}},
        RulesCase{"DiffRemovesAllowRule",
                  {R"({"allow": [{"vid": 1133}]})", R"({"diff": true, "allow": [{"vid": 1133, "st": "del"}]})"},
                  {{kListedVendor, kAnyProduct, 0, kNot}}},
        RulesCase{"DiffAddsAndKeepsOthers",
                  {R"({"allow": [{"vid": 1133}], "deny": [{"vid": 4660}]})",
                   R"({"diff": true, "allow": [{"vid": 4661}]})"},
                  {{kListedVendor, 1, 0, kMulti}, {kOtherVendor, 1, 0, kNot}, {0x1235, 1, 0, kMulti}}},
        RulesCase{"ReplacementEmptiesAMissingList",
                  {R"({"allow": [{"vid": 1133}], "deny": [{"vid": 4660}]})", R"({"allow": []})"},
                  {{kListedVendor, kAnyProduct, 0, kNot}, {kOtherVendor, 1, 0, kSingle}}},
        RulesCase{"ResetKeepsBuiltInRules",
                  {R"({"allow": [{"vid": 4660}], "deny": [{"vid": 4661}]})", "reset"},
                  {{kOtherVendor, 1, 0, kSingle}, {0x1235, 1, 0, kSingle}, {kListedVendor, 1, 0, kNot}}},
        RulesCase{"NotAnObjectChangesNothing",
                  {R"({"allow": [{"vid": 4660}]})", R"([{"vid": 4661}])", R"("allow")", "null"},
                  {{kOtherVendor, 1, 0, kMulti}, {0x1235, 1, 0, kSingle}}}),
    [](const ::testing::TestParamInfo<RulesCase>& info) { return info.param.name; });

TEST(NXDongleList, EveryBuiltInVendorIsDeniedForEveryProductAndRevisionAndSurvivesUpdates) {
  NXDongleList list;
  list.updateList(ParseJson(R"({"allow": [], "deny": []})"));
  // Tries to delete a built-in rule by naming its vendor, 0x046d, after an empty replacement and
  // before a reset. None of the three may remove a built-in denial.
  list.updateList(ParseJson(R"({"diff": true, "deny": [{"vid": 1133, "st": "del"}]})"));
  list.reset();
  for (uint16_t vendor : NXDongleList::known_black_list) {
    // Products 0 and 0xFFFF are the ends of the 16-bit range, so a rule tied to particular
    // products would show up here.
    EXPECT_EQ(list.modeForVendor(vendor, 0, 0), DongleMode::notDongle) << std::hex << vendor;
    EXPECT_EQ(list.modeForVendor(vendor, 0xFFFF, 0x1234), DongleMode::notDongle) << std::hex << vendor;
  }
  // Pins both ends of the table, since the loop above would also pass with entries missing.
  EXPECT_EQ(NXDongleList::known_black_list.front(), 0x045e);
  EXPECT_EQ(NXDongleList::known_black_list.back(), 0x8564);
}

TEST(NXDongleList, AValueThatIsNotAnObjectIsLoggedAsInvalid) {
  auto& capture = nexalis::Testing::LogCapture::Get();
  NXDongleList list;
  list.updateList(ParseJson(R"([1, 2])"));
  auto lines = capture.Find("invalid json: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, Core::Logging::kError);
  // The value is logged in compact form, so the space in the input is gone.
  EXPECT_EQ(lines[0].text, "invalid json: [1,2]");
}

struct StoredCase {
  bool multiconnect;
  DongleMode classified;
  int debugFlags;
  DongleMode expected;
};

TEST(StoredDongleMode, MultiConnectionSharingAndDebugFlags) {
  // Bit 4 decides: 5 contains it and turns notDongle into a single connection, while 3 and 8 do
  // not. Modes other than notDongle come out the same with or without it.
  const StoredCase cases[] = {
      {true, kNot, 0, kMulti},     {true, kSingle, 4, kMulti}, {false, kNot, 0, kNot},
      {false, kNot, 4, kSingle},   {false, kNot, 5, kSingle},  {false, kNot, 3, kNot},
      {false, kNot, 8, kNot},      {false, kSingle, 4, kSingle}, {false, kMulti, 0, kMulti},
      {false, kMulti, 4, kMulti},
  };
  for (const StoredCase& c : cases) {
    // Counts the calls to the classifier, to show that it runs once for a normal device.
    int asked = 0;
    DongleMode mode = StoredDongleMode(
        c.multiconnect,
        [&] {
          ++asked;
          return c.classified;
        },
        c.debugFlags);
    EXPECT_EQ(mode, c.expected) << "multiconnect " << c.multiconnect << " classified "
                                << static_cast<int>(c.classified) << " flags " << c.debugFlags;
    // A device shared as multi-connection is not looked up.
    EXPECT_EQ(asked, c.multiconnect ? 0 : 1);
  }
}

}  // namespace
}  // namespace nexalis::gui
