/*
 * Checks three parts of command handling without a session: the choice of protocol version, the
 * command table and the texts of schema findings. The version test runs a table of offers, each
 * starting from its own version in use, and compares the outcome, the refusal and the logged line.
 * The other tests query the shared table and has_errors directly.
 */
#include "daemon/session/MasterCommands.h"

#include <gtest/gtest.h>

#include "common/protocol/Schemas.h"
#include "tests/support/Json.h"
#include "tests/support/LogLines.h"

namespace nexalis {
namespace {

using Testing::Logged;
using Testing::ParseJson;

struct ProtoCase {
  const char* proto;  // JSON text
  int before;         // version in use before the "hello"
  int after;          // version in use after it
  bool refused;
  const char* logged;  // error line, or null
};

// An unreadable element ends the scan: "[4, \"x\", 5]" keeps 4, never reaches 5 and is refused.
// "[3, 7]" settles on 3, which is refused as below the minimum 4. 4294967300 is 2^32 + 4, so
// cutting it to 32 bits would wrongly yield the supported 4.
TEST(ChooseProtocolVersionTest, OffersTable) {
  const ProtoCase cases[] = {
      {"5", 3, 5, false, nullptr},
      {"4", 3, 4, false, nullptr},
      {"3", 5, 3, true, nullptr},
      {"[3, 4, 5]", 3, 5, false, nullptr},
      {"[5, 3]", 3, 5, false, nullptr},
      {"[3, 7]", 3, 3, true, nullptr},
      {"[4, \"x\", 5]", 3, 4, true, "unknown protocol array value: \"x\""},
      {"[\"x\", 5]", 4, 4, true, "unknown protocol array value: \"x\""},
      {"[4, 5.5]", 3, 4, true, "unknown protocol array value: 5.5"},
      {"[]", 5, 5, true, nullptr},
      {"2", 4, 4, true, nullptr},
      {"4294967300", 4, 4, true, nullptr},
      {"18446744073709551615", 4, 4, true, "unknown protocol value: 18446744073709551615"},
      {"[4, 1e300]", 3, 4, true, "unknown protocol array value: 1"},
      // Mended: whole real numbers were taken as versions.
      {"5.0", 3, 3, true, "unknown protocol value: 5.0"},
      {"4.0", 5, 5, true, "unknown protocol value: 4.0"},
      {"[4, 5.0]", 3, 4, true, "unknown protocol array value: 5.0"},
      {"[5.0, 4]", 3, 3, true, "unknown protocol array value: 5.0"},
      {"\"5\"", 4, 4, true, "unknown protocol value: \"5\""},
      {"{\"v\": 5}", 3, 3, true, "unknown protocol value: {\"v\":5}"},
      {"true", 3, 3, true, "unknown protocol value: true"},
      {"null", 5, 5, true, "unknown protocol value: null"},
  };
  const std::set<int> supported = {3, 4, 5};
  for (const ProtoCase& c : cases) {
    // The capture is shared by all rows, so a line left by an earlier row could satisfy this one's
    // check.
    Testing::LogCapture::Get().Clear();
    int version = c.before;
    EXPECT_EQ(ChooseProtocolVersion(ParseJson(c.proto), supported, 4, version), c.refused) << c.proto;
    EXPECT_EQ(version, c.after) << c.proto;
    // A null here makes no claim about the log.
    if (c.logged) {
      EXPECT_TRUE(Logged(c.logged)) << c.proto;
    }
  }
}

TEST(MasterCommandTableTest, HoldsItsWords) {
  const MasterCommandTable& table = GetMasterCommandTable();
  for (const char* word : {"hello", "goodbye", "ping", "banner", "multiconn", "team", "inf_acc"}) {
    EXPECT_EQ(table.count(word), 1u) << word;
  }
  EXPECT_EQ(table.count("inf_nod"), 0u);  // node data reaches sessions inside "inf_acc" only
}

TEST(MasterCommandTableTest, GoodbyeFindingsAreTexts) {
  EXPECT_TRUE(has_errors(nxp_v::goodbye_schema, ParseJson(R"({"cmd": "goodbye", "tag": "t", "reason": "x"})")).empty());
  // The finding names the schema and the key, and the whole list is compared, so a second finding
  // would fail the test.
  EXPECT_EQ(has_errors(nxp_v::goodbye_schema, ParseJson(R"({"cmd": "goodbye", "tag": "t"})")),
            std::vector<std::string>{"/goodbye: reason is missing (key 'reason')"});
}

}  // namespace
}  // namespace nexalis
