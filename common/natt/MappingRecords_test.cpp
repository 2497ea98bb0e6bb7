// The stored mapping records: what is restored, what is skipped and why, and
// the text written back.
#include "common/natt/MappingRecords.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include "common/settings/JsonText.h"
#include "tests/support/LogLines.h"

namespace nexalis::Net::NATT {
namespace {

using Testing::LogCapture;

// The end times in these tests are set around this instant: 1700003600 lies 3600 s ahead and is
// still live, 1699999999 lies one second behind and counts as expired.
constexpr time_t kNow = 1700000000;

// The three addresses are fixed, so two records built here share one gateway pair, which the
// duplicate case relies on. The argument is raw JSON for the remaining members, without braces or
// a leading comma.
std::string Record(const std::string& members) {
  return "{\"local_ip\":\"192.168.1.10\",\"gw_ip\":\"192.168.1.1\",\"ext_ip\":\"198.51.100.7\"," + members + "}";
}

TEST(MappingRecordsTest, RestoreKeepsOnlyUsableRecords) {
  struct Case {
    const char* name;
    std::string text;
    size_t restored;
    // Null leaves the log unchecked for that case; it does not assert that nothing was logged.
    const char* warning;
  } cases[] = {
      {"valid", "[" + Record("\"local_port\":5000,\"ext_port\":5001,\"expire_at\":1700003600") + "]", 1, nullptr},
      {"permanent", "[" + Record("\"local_port\":5000,\"ext_port\":5001,\"expire_at\":0") + "]", 1, nullptr},
      {"expired", "[" + Record("\"local_port\":5000,\"ext_port\":5001,\"expire_at\":1699999999") + "]", 0,
       "#upnp Skipped expired port mapping: {"},
      {"other port", "[" + Record("\"local_port\":5002,\"ext_port\":5001,\"expire_at\":0") + "]", 0,
       "#upnp Skipped mapping because we're listening on another port 5000: {"},
      {"second for one gateway",
       "[" + Record("\"local_port\":5000,\"ext_port\":5001,\"expire_at\":0") + "," +
           Record("\"local_port\":5000,\"ext_port\":5009,\"expire_at\":0") + "]",
       1, "#upnp Skipped mapping because we're already have mapping on that gateway: {"},
      {"port as text", "[" + Record("\"local_port\":\"5000\",\"ext_port\":5001,\"expire_at\":0") + "]", 0,
       "#upnp Skipped malformed port mapping"},
      {"port out of range", "[" + Record("\"local_port\":5000,\"ext_port\":65536,\"expire_at\":0") + "]", 0,
       "#upnp Skipped malformed port mapping"},
      {"address not dotted",
       "[{\"local_ip\":\"host\",\"gw_ip\":\"192.168.1.1\",\"ext_ip\":\"198.51.100.7\",\"local_port\":5000,"
       "\"ext_port\":5001,\"expire_at\":0}]",
       0, "#upnp Skipped malformed port mapping"},
      {"element not an object", "[5, \"x\", null]", 0, "#upnp Skipped malformed port mapping"},
      {"not an array", "{\"a\":1}", 0, nullptr},
      {"two characters", "[]", 0, nullptr},
      {"not JSON", "[garbage", 0, nullptr},
      {"nested too deep", std::string(5000, '[') + std::string(5000, ']'), 0,
       "#upnp Skipped port mappings that cannot be read"},
  };
  for (const auto& c : cases) {
    // Several cases expect the same warning text, so one left over from an earlier case would
    // satisfy a later one.
    LogCapture::Get().Clear();
    const auto restored = RestoreMappingRecords(c.text, 5000, kNow);
    EXPECT_EQ(restored.size(), c.restored) << c.name;
    if (c.warning) {
      EXPECT_TRUE(Testing::Logged(c.warning)) << c.name;
    }
  }
  // The table compares only counts and warnings; this pass checks the decoded fields.
  const auto valid =
      RestoreMappingRecords("[" + Record("\"local_port\":5000,\"ext_port\":5001,\"expire_at\":1700003600") + "]", 5000, kNow);
  ASSERT_EQ(valid.size(), 1u);
  EXPECT_EQ(valid[0].local_ip, htonl(0xC0A8010A));
  EXPECT_EQ(valid[0].gw_ip, htonl(0xC0A80101));
  EXPECT_EQ(valid[0].ext_ip, htonl(0xC6336407));
  EXPECT_EQ(valid[0].ext_port, 5001);
  EXPECT_EQ(valid[0].expire_at, 1700003600);
  // The last case of the loop cleared the log and restored nothing, so this line can only come
  // from the call above.
  EXPECT_TRUE(Testing::Logged("#upnp Restored external endpoint '198.51.100.7:5001'"));
}

TEST(MappingRecordsTest, WrittenRecordIsCompactAndRestoresItself) {
  MappingRecord record;
  record.local_ip = htonl(0xC0A8010A);
  record.local_port = 5000;
  record.gw_ip = htonl(0xC0A80101);
  record.ext_ip = htonl(0xC6336407);
  record.ext_port = 41234;
  record.expire_at = 1700003600;
  Json::Value array(Json::arrayValue);
  array.append(MappingRecordJson(record));
  const std::string text = Settings::JsonText::Compact(array);
  // JsonCpp keeps object members sorted by key, so the text is alphabetical whatever the order in
  // which the members were set.
  EXPECT_EQ(text,
            "[{\"expire_at\":1700003600,\"ext_ip\":\"198.51.100.7\",\"ext_port\":41234,\"gw_ip\":\"192.168.1.1\","
            "\"local_ip\":\"192.168.1.10\",\"local_port\":5000}]");
  // The port must equal the record's local port and kNow must lie before its end, or the record
  // would be skipped instead of restored.
  const auto restored = RestoreMappingRecords(text, 5000, kNow);
  ASSERT_EQ(restored.size(), 1u);
  EXPECT_EQ(restored[0].ext_port, 41234);
}

}  // namespace
}  // namespace nexalis::Net::NATT
