/*
 * Checks the proxy record's JSON conversion in both directions. A table of inputs is read and
 * compared with expected records, then sample records are written out and read back. Both tests
 * compare through the defaulted operator==, which covers each field of the record. One sample also
 * passes through the daemon's form and back.
 */
#include "control/ProxySettings.h"

#include <gtest/gtest.h>

#include <vector>

#include "control/Converters.h"
#include "tests/support/Json.h"

namespace nexalis::control {
namespace {

using Testing::ParseJson;

ProxySettings Make(bool enabled, const char* type, const char* host, const char* port, const char* dns, bool auth,
                   const char* user, const char* password) {
  // Aggregate initialisation follows the declaration order of the members. Neighbouring texts such
  // as host and port share a type, so reordering them in the struct would still compile but swap
  // their values here.
  return ProxySettings{enabled, type, host, port, dns, auth, user, password};
}

TEST(ProxySettingsTest, JsonToProxySettings) {
  struct Row {
    const char* name;
    const char* json;
    ProxySettings expected;
  };
  // The type shows which path was taken: "none" when "proxy_settings" is absent, empty when it is
  // present without a type. A flag is on only when its text is exactly "true": boolean true
  // counts, "yes" and "TRUE" do not.
  const std::vector<Row> rows = {
      {"empty", "{}", Make(false, "none", "", "", "true", false, "", "")},
      {"not an object", R"(["proxy_settings"])", Make(false, "none", "", "", "true", false, "", "")},
      {"full",
       R"({"proxy_settings": {"enabled": "true", "proxy_type": "http", "proxy_host": "h", "proxy_port": "8080",
                              "proxy_dns": "false"},
           "proxy_auth": {"enabled": "true", "proxy_user": "u", "proxy_passwd": "p"}})",
       Make(true, "http", "h", "8080", "false", true, "u", "p")},
      {"present settings without members", R"({"proxy_settings": {}})", Make(false, "", "", "", "true", false, "", "")},
      {"settings of another type", R"({"proxy_settings": "x"})", Make(false, "", "", "", "true", false, "", "")},
      {"enabled as boolean and number port",
       R"({"proxy_settings": {"enabled": true, "proxy_port": 3128}, "proxy_auth": {"enabled": "yes"}})",
       Make(true, "", "", "3128", "true", false, "", "")},
      {"enabled in capitals", R"({"proxy_settings": {"enabled": "TRUE"}})",
       Make(false, "", "", "", "true", false, "", "")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ProxySettings::Ptr settings;
    ASSERT_NO_THROW(settings = ProxySettings::JsonToProxySettings(ParseJson(row.json)));
    // Must come before the dereference below; a failure ends the whole test, so later rows are not
    // run.
    ASSERT_TRUE(settings);
    EXPECT_EQ(*settings, row.expected);
  }
}

TEST(ProxySettingsTest, JsonRoundTrip) {
  // The last record holds a port that is no number, a non-ASCII host and a quote as password, so
  // it shows that values survive escaping and are not validated.
  for (const ProxySettings& record :
       {Make(false, "none", "", "", "true", false, "", ""), Make(true, "socks5", "h", "1080", "false", true, "u", "p"),
        Make(true, "", "ü", "x", "", false, "", "\"")}) {
    auto settings = std::make_shared<ProxySettings>(record);
    const Json::Value json = ProxySettings::ProxySettingsToJson(settings);
    EXPECT_EQ(*ProxySettings::JsonToProxySettings(json), record);
    // The daemon's form and back keeps what the daemon can hold.
    if (record.type == "socks5") {
      EXPECT_EQ(OldFormatProxySettings(NewFormatProxySettings(json)), json);
    }
  }
  // The flags must come out as texts: the JSON text "false" does not equal the boolean false.
  EXPECT_EQ(ProxySettings::ProxySettingsToJson(ProxySettings::Create()),
            ParseJson(R"({"proxy_settings": {"enabled": "false", "proxy_type": "none", "proxy_host": "",
                                             "proxy_port": "", "proxy_dns": "true"},
                          "proxy_auth": {"enabled": "false", "proxy_user": "", "proxy_passwd": ""}})"));
}

}  // namespace
}  // namespace nexalis::control
