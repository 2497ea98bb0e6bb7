/*
 * Checks the text helpers in both directions, C strings coming in and allocated copies going out,
 * and then the fields that ConnectParameters::Create fills from its arguments.
 */
#include "control/FlatText.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "control/ConnectParameters.h"
#include "control/DaemonWords.h"
#include "tests/support/Json.h"

namespace nexalis::control {
namespace {

TEST(FlatTextTest, CopyResult) {
  EXPECT_FALSE(copy_result(std::string("x"), nullptr));
  EXPECT_FALSE(copy_result(Json::Value(1), nullptr));

  const char* text = nullptr;
  ASSERT_TRUE(copy_result(std::string("ünïcode"), &text));
  EXPECT_STREQ(text, "ünïcode");
  // The copy comes from strdup(), so free() must release it; the cast only removes the const that
  // the out type adds.
  free(const_cast<char*>(text));

  const char* json = nullptr;
  ASSERT_TRUE(copy_result(Testing::ParseJson(R"({"b": [1, 2], "a": "é"})"), &json));
  EXPECT_STREQ(json, R"({"a":"\u00e9","b":[1,2]})");  // compact, sorted, no final line feed
  free(const_cast<char*>(json));
}

TEST(FlatTextTest, CStringsKeepTheirBytes) {
  EXPECT_EQ(nxs_to_ascii("dev/1"), "dev/1");
  // The escapes spell two-byte UTF-8 characters, which must come back as the same five bytes.
  EXPECT_EQ(nxs_to_utf8("\xc3\xa9t\xc3\xa9"), "\xc3\xa9t\xc3\xa9");
  EXPECT_EQ(nxs_to_utf8("\xff\xfe"), "\xff\xfe");  // not re-encoded, even when not UTF-8
  EXPECT_EQ(nxs_to_ascii(nullptr), "");
  EXPECT_EQ(nxs_to_utf8(nullptr), "");
}

TEST(FlatTextTest, ConnectParametersDefaults) {
  // The compression argument is the daemon's default word, so the check below also pins that
  // default to "lz4".
  auto parameters = ConnectParameters::Create("d", "1", "2", protocolv3::daemon::GetDefaultCompressionAsStr(),
                                              "crypt_ssl", "");
  EXPECT_EQ(parameters->compression, "lz4");
  EXPECT_EQ(parameters->server_node_id, "1");
  EXPECT_EQ(parameters->client_node_id, "2");
  EXPECT_FALSE(parameters->keep_device);
  EXPECT_TRUE(parameters->link.isNull());
}

}  // namespace
}  // namespace nexalis::control
