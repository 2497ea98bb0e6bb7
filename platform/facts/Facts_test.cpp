/*
 * Checks the machine id format on its own, then the fact getters against a temporary system root.
 * The fixture creates the root, points TARVELON_ROOT at it and writes the facts file there, so
 * each test decides what is overridden. Tests that fall through to the real machine compare with
 * what it reports, or only check that the override was not taken.
 */
#include "platform/facts/Facts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

using nxplatform::Facts;
namespace fs = std::filesystem;

TEST(Facts, FormatMachineId) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: refused
  } cases[] = {
      {"0123456789abcdef0123456789abcdef\n", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"  0123456789ABCDEF0123456789abcdef  ", "01234567-89AB-CDEF-0123-456789ABCDEF"},
      {"0123456789abcdef0123456789abcde\n", nullptr},
      {"0123456789abcdef0123456789abcdef0", nullptr},
      {"0123456789abcdeg0123456789abcdef", nullptr},
      {"01234567-89ab-cdef-0123-456789abcdef", nullptr},
      {"", nullptr},
  };
  // The refused inputs have 31 digits, 33 digits, a letter g, hyphens already in place, and no
  // text. The accepted ones show that blanks are trimmed and letters raised to upper case.
  for (const auto& c : cases) {
    auto out = Facts::FormatMachineId(c.in);
    if (c.out == nullptr) {
      EXPECT_FALSE(out.has_value()) << c.in;
    } else {
      EXPECT_EQ(out.value_or("(none)"), c.out) << c.in;
    }
  }
}

class FactsRootTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "facts.XXXXXX").string();
    // mkdtemp writes the final name over the X characters, so it needs the string's own buffer and
    // not a constant.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    fs::create_directories(root_ / "etc");
    setenv("TARVELON_ROOT", root_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("TARVELON_ROOT");
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
  void WriteFacts(const std::string& text) {
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the mode changes. Setting 0644 outright matters under a umask such as 0002, which would
    // leave the file group-writable and therefore ignored.
    std::ofstream(root_ / "etc/tarvelon-facts.json") << text;
    chmod((root_ / "etc/tarvelon-facts.json").c_str(), 0644);
  }

  fs::path root_;
};

TEST_F(FactsRootTest, OverridesPlayAnotherComputer) {
  WriteFacts(R"({"hardware_uuid": "11111111-2222-3333-4444-555555555555", "console_user": "alice",
                 "system_version": "12.6.1", "host_name": "pc-one"})");
  int error = -1;
  EXPECT_EQ(Facts::HardwareUuid().value_or(""), "11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(Facts::ConsoleUser().value_or(""), "alice");
  EXPECT_EQ(Facts::SystemVersion().value_or(""), "12.6.1");
  EXPECT_EQ(Facts::HostName(&error).value_or(""), "pc-one");
  EXPECT_EQ(error, 0);
}

// A member that is present but empty must not fall back to Linux or to the default version. The
// host name's error stays 0, as no system call failed.
TEST_F(FactsRootTest, EmptyOverridesStandForUnknownFacts) {
  WriteFacts(R"({"hardware_uuid": "", "console_user": "", "system_version": "", "host_name": ""})");
  int error = -1;
  EXPECT_FALSE(Facts::HardwareUuid().has_value());
  EXPECT_FALSE(Facts::ConsoleUser().has_value());
  EXPECT_FALSE(Facts::SystemVersion().has_value());
  EXPECT_FALSE(Facts::HostName(&error).has_value());
  EXPECT_EQ(error, 0);
}

TEST_F(FactsRootTest, BadOverridesFallBackToTheDefaults) {
  char host[256] = {};
  ASSERT_EQ(gethostname(host, sizeof(host) - 1), 0);
  std::string expected_host = std::string(host).substr(0, std::string(host).find('.'));
  // A text nested deeper than the JSON library's stack limit used to make it
  // throw out of the facts reader.
  const std::string texts[] = {"{not json", "[]", R"({"host_name": 5, "system_version": ["12"]})",
                               "{\"host_name\": " + std::string(1001, '[')};
  // Each text fails at a different point: the syntax, the top-level type, the type of the members
  // and the nesting depth. The message on stderr shows that the file was read and rejected, not
  // just missed.
  for (const std::string& text : texts) {
    WriteFacts(text);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(Facts::HostName(nullptr).value_or(""), expected_host) << text.substr(0, 20);
    EXPECT_EQ(Facts::SystemVersion().value_or(""), Facts::kDefaultSystemVersion) << text.substr(0, 20);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("platform: ignoring"))
        << text.substr(0, 20);
  }
}

TEST_F(FactsRootTest, OverrideFileWritableByOthersIsIgnored) {
  WriteFacts(R"({"console_user": "mallory", "host_name": "spoofed"})");
  chmod((root_ / "etc/tarvelon-facts.json").c_str(), 0666);
  ::testing::internal::CaptureStderr();
  // The real user and host depend on the machine, so the test can only demand that the values from
  // the file are absent.
  EXPECT_NE(Facts::ConsoleUser().value_or(""), "mallory");
  EXPECT_NE(Facts::HostName(nullptr).value_or(""), "spoofed");
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), ::testing::HasSubstr("writable by other users"));
}

// Mended: without an override the kernel release (6.1.0 on the build
// machine) was taken for the macOS version.
TEST_F(FactsRootTest, SystemVersionWithoutOverrideIsAMacOSVersion) {
  EXPECT_EQ(Facts::SystemVersion().value_or(""), "12.0.0");
  WriteFacts(R"({"host_name": "pc-one"})");
  EXPECT_EQ(Facts::SystemVersion().value_or(""), "12.0.0");
  WriteFacts(R"({"system_version": "13.4.1"})");
  EXPECT_EQ(Facts::SystemVersion().value_or(""), "13.4.1");
}

TEST_F(FactsRootTest, HardwareUuidFromMachineId) {
  std::ifstream in("/etc/machine-id");
  std::string id;
  if (!(in >> id)) GTEST_SKIP() << "no /etc/machine-id";
  // The temporary root holds no facts file, so the id comes from the machine's own
  // /etc/machine-id, which is not looked up below that root.
  auto uuid = Facts::HardwareUuid();
  ASSERT_TRUE(uuid.has_value());
  EXPECT_EQ(uuid, Facts::FormatMachineId(id));
}

}  // namespace
