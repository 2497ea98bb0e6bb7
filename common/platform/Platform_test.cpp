/*
 * Runs the Platform getters against a facts file written under the test root and against the
 * property list embedded in the test program. Tests that need machine facts write the file first
 * and then call the getter; rewriting the file within a test shows which values are cached and
 * which are read again. The pure text helpers are tested without the fixture, as they depend on no
 * machine state.
 */
#include "common/platform/Platform.h"

#include "tests/support/TestRoot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

namespace {

using nexalis::Platform;
using ::testing::HasSubstr;

class PlatformTest : public nexalis::Settings::Testing::TestRoot {
 protected:
  void WriteFacts(const std::string& json) {
    std::filesystem::create_directories(root_ / "etc");
    // The temporary stream closes at the end of the statement, so the text is complete before a
    // getter reads it. A second call replaces the earlier facts entirely.
    std::ofstream(root_ / "etc/tarvelon-facts.json") << json;
    // Sets the mode explicitly, so it does not depend on the umask of the test run.
    chmod((root_ / "etc/tarvelon-facts.json").c_str(), 0644);
  }
};

TEST_F(PlatformTest, ProductFactsComeFromTheEmbeddedPropertyList) {
  // The expected values must match the property list built into this test program.
  EXPECT_EQ(Platform::GetProductVersion(), "1.8.15012");
  EXPECT_EQ(Platform::GetUserAgent(), "Nexalis/1.8.15012 (Macintosh; Intel Mac OS X)");
  EXPECT_EQ(Platform::GetSystemType(), "OSX");
  EXPECT_EQ(Platform::GetInfoDictionary()["CFBundleName"], "nx_core_tests");
  EXPECT_TRUE(Platform::Is64BitSystem());
  EXPECT_TRUE(Platform::IsIPv6Supported());
}

TEST_F(PlatformTest, ProductVersionNeedsBothKeys) {
  // The row with 1.8 as a number shows that a key of the wrong type counts as missing. Unparsable
  // text and no text at all both become a null dictionary and give the same message.
  struct Case {
    const char* plist;  // nullptr: none embedded
    const char* version;
    const char* message;
  } cases[] = {
      {R"({"CFBundleShortVersionString": "1.8", "CFBundleVersion": "15012"})", "1.8.15012", nullptr},
      {R"({"CFBundleShortVersionString": "1.8"})", "0", "should contain both"},
      {R"({"CFBundleVersion": "15012"})", "0", "should contain both"},
      {R"({"CFBundleShortVersionString": 1.8, "CFBundleVersion": "1"})", "0", "should contain both"},
      {"not a plist", "0", "should be bundled or embedded"},
      {nullptr, "0", "should be bundled or embedded"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    // Calls the helpers directly because GetProductVersion keeps its first result and could not be
    // run once per row.
    EXPECT_EQ(Platform::MakeProductVersion(Platform::ParseInfoDictionary(c.plist)), c.version);
    std::string log = ::testing::internal::GetCapturedStderr();
    if (c.message == nullptr) {
      // A complete property list must write nothing to standard error.
      EXPECT_EQ(log, "");
    } else {
      // A substring match, because a null dictionary writes two lines. The null plist is replaced
      // by a text, as a null char pointer must not be streamed.
      EXPECT_THAT(log, HasSubstr(c.message)) << (c.plist ? c.plist : "(none)");
    }
  }
}

TEST_F(PlatformTest, OSVersionPartsFollowTheSystemVersion) {
  struct Case {
    const char* version;  // nullptr: the machine cannot tell
    const char* text;
    int major, minor, patch;
  } cases[] = {
      {"12.6.1", "12.6.1", 12, 6, 1}, {"13.4", "13.4", 13, 4, 0},   {"11", "11", 11, 0, 0},
      {"10.16.2.9", "10.16.2.9", 10, 16, 2}, {"beta", "beta", 10, 9, 0}, {nullptr, "10.0", 10, 9, 0},
  };
  for (const auto& c : cases) {
    // The null row writes an empty version, which is expected to read as unknown and give "10.0".
    WriteFacts(std::string(R"({"system_version": ")") + (c.version ? c.version : "") + "\"}");
    EXPECT_EQ(Platform::GetSystemVersion(), c.text);
    EXPECT_EQ(Platform::GetOSMajorVersion(), c.major) << c.text;
    EXPECT_EQ(Platform::GetOSMinorVersion(), c.minor) << c.text;
    EXPECT_EQ(Platform::GetOSPatchVersion(), c.patch) << c.text;
  }
}

// Mended: without a facts file the build machine's kernel release (6.1.0)
// was taken for the system version, so the major version read 6.
TEST_F(PlatformTest, WithoutFactsTheSystemIsAMacOSVersion) {
  // No facts are written first, so this value is the default of the facts source and not
  // Platform's own fallback "10.0".
  EXPECT_EQ(Platform::GetSystemVersion(), "12.0.0");
  EXPECT_EQ(Platform::GetOSMajorVersion(), 12);
  EXPECT_EQ(Platform::GetOSMinorVersion(), 0);
  EXPECT_EQ(Platform::GetOSPatchVersion(), 0);
}

TEST_F(PlatformTest, ConsoleUser) {
  WriteFacts(R"({"console_user": "alice"})");
  // Starts at a value other than 0, so the check below proves that the call wrote to it.
  int session = 7;
  EXPECT_EQ(Platform::GetConsoleUserForSocket(3, &session), "alice");
  EXPECT_EQ(session, 0);
  WriteFacts(R"({"console_user": ""})");
  EXPECT_EQ(Platform::GetConsoleUser(), "root");
  // A null session pointer must be accepted.
  EXPECT_EQ(Platform::GetConsoleUserForSocket(3, nullptr), "root");
}

TEST_F(PlatformTest, HostNameRetriesUntilItSucceedsThenStays) {
  WriteFacts(R"({"host_name": ""})");
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(Platform::GetHostName(), "localhost");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(),
              HasSubstr("platform: Unable to get local hostname with SystemConfiguration"));
  // The failed reading above must not have been cached, so the new name is seen at once. After
  // that success, "pc-two" goes unnoticed.
  WriteFacts(R"({"host_name": "pc-one"})");
  EXPECT_EQ(Platform::GetHostName(), "pc-one");
  WriteFacts(R"({"host_name": "pc-two"})");
  EXPECT_EQ(Platform::GetHostName(), "pc-one");
}

TEST_F(PlatformTest, HardwareIdIsCutTo64BytesAndCached) {
  // 70 characters are 6 over the limit, so the result must be the first 64.
  WriteFacts(R"({"hardware_uuid": ")" + std::string(70, 'A') + "\"}");
  EXPECT_EQ(Platform::GetHardwareId(), std::string(64, 'A'));
  WriteFacts(R"({"hardware_uuid": "11111111-2222-3333-4444-555555555555"})");
  // Still the old id although the file now holds another: the second call must not read the
  // machine.
  EXPECT_EQ(Platform::GetHardwareId(), std::string(64, 'A'));
}

TEST(PlatformText, ToAsciiReplacesEachOtherCharacter) {
  EXPECT_EQ(Platform::ToAscii("Mac-mini"), "Mac-mini");
  // The two-byte and the three-byte character each shrink to a single "?".
  EXPECT_EQ(Platform::ToAscii("J\xC3\xBCrgen\xE2\x80\x99s"), "J?rgen?s");
  EXPECT_EQ(Platform::ToAscii("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), "??");
}

TEST(PlatformText, ParseOSVersion) {
  // Presets that no successful parse can produce, so the -1 check after the three failures shows
  // that the outputs were not written.
  int major = -1, minor = -1, patch = -1;
  EXPECT_FALSE(Platform::ParseOSVersion("", major, minor, patch));
  EXPECT_FALSE(Platform::ParseOSVersion("v13", major, minor, patch));
  // Larger than INT_MAX, so the first part is rejected even where it fits into a long.
  EXPECT_FALSE(Platform::ParseOSVersion("99999999999", major, minor, patch));
  EXPECT_EQ(major, -1);
  // Parsing stops at the space: the build text is ignored and patch becomes 0, replacing the
  // preset -1.
  EXPECT_TRUE(Platform::ParseOSVersion("14.2 (23C64)", major, minor, patch));
  EXPECT_EQ(major, 14);
  EXPECT_EQ(minor, 2);
  EXPECT_EQ(patch, 0);
}

}  // namespace
