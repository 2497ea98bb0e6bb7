// The daemon settings a control client reads and changes, against a settings
// store under a temporary root: the rules a "set" must pass, what a "get"
// shows, the password that never goes out, and the store file's mode.
#include "daemon/process/DaemonSettings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/settings/Global.h"
#include "common/settings/JsonText.h"
#include "platform/prefs/Preferences.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestRoot.h"

namespace nexalis::Settings::Daemon {
namespace {

using nxplatform::Preferences;

constexpr bool kAnyUser = true;

// What the store holds before each case.
constexpr const char* kOldSettings = R"({"enabled":true,"host":"old.proxy","port":"3128","type":"http"})";
constexpr const char* kOldAuth = R"({"enabled":true,"passwd":"secret","user":"alice"})";
constexpr const char* kOldLink = R"(["rdp"])";

Json::Value Parsed(const std::string& text) {
  Json::Value value;
  EXPECT_TRUE(JsonText::Parse(text, value)) << text;
  return value;
}

std::string Stored(const char* key) { return Global::Get(key, std::string(), kAnyUser); }

class DaemonSettingsTest : public Testing::TestRoot {
 protected:
  void Store(const char* settings, const char* auth, const char* link) {
    Global::Set("proxy_settings", settings, kAnyUser);
    Global::Set("proxy_auth", auth, kAnyUser);
    Global::Set("connect_link", link, kAnyUser);
  }

  void StoreOld() { Store(kOldSettings, kOldAuth, kOldLink); }

  std::string StoreFile() const { return Preferences::StorePath(Global::GetDomain(), Preferences::Scope::kAnyUser); }
};

// "set_all_settings": each object against the same stored settings; a
// refused object changes nothing at all.
TEST_F(DaemonSettingsTest, AppliesOnlyObjectsThatPassEveryRule) {
  constexpr const char* kSame = nullptr;  // the stored text stays
  const struct Case {
    const char* object;
    bool accepted;
    const char* settings;
    const char* auth;
    const char* link;
  } cases[] = {
      // Proxy rules.
      {R"({"proxy":{"settings":{"enabled":true,"host":"h","port":"","type":"http"}}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":true,"host":"","port":"1","type":"http"}}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":true,"host":"h","port":"1","type":"ftp"}}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":true,"host":"h","port":8080,"type":"socks4"}}})", true,
       R"({"enabled":true,"host":"h","port":8080,"type":"socks4"})", kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":false}}})", true, R"({"enabled":false})", kSame, kSame},
      {R"({"proxy":{"settings":{"host":"h"}}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":"yes"}}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":"h:1"}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":true,"host":"h","port":"8080","type":"socks5"},)"
       R"("auth":{"enabled":true,"user":""}}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":false},"auth":"alice"}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":false},"auth":{"enabled":true,"user":"bob","passwd":"pw"}}})", true,
       R"({"enabled":false})", R"({"enabled":true,"passwd":"pw","user":"bob"})", kSame},
      {R"({"proxy":{"settings":{"enabled":false},"auth":{}}})", true, R"({"enabled":false})", kSame, kSame},
      {R"({"proxy":{}})", true, "{}", kSame, kSame},
      {R"({"proxy":"off"})", true, kSame, kSame, kSame},
      // Link rules.
      {R"({"connect_dev":{"link":[]}})", false, kSame, kSame, kSame},
      {R"({"connect_dev":{"link":"udp"}})", false, kSame, kSame, kSame},
      {R"({"connect_dev":{"link":["udp",5]}})", false, kSame, kSame, kSame},
      {R"({"connect_dev":{"link":["udp","direct"]}})", true, kSame, kSame, R"(["udp","direct"])"},
      {R"({"connect_dev":"udp"})", true, kSame, kSame, kSame},
      {R"({"connect_dev":{}})", true, kSame, kSame, kSame},
      // Nothing is stored until every rule passed.
      {R"({"proxy":{"settings":{"enabled":false}},"connect_dev":{"link":["udp",5]}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":true}},"connect_dev":{"link":["udp"]}})", false, kSame, kSame, kSame},
      {R"({"proxy":{"settings":{"enabled":false}},"connect_dev":{"link":["direct2"]}})", true,
       R"({"enabled":false})", kSame, R"(["direct2"])"},
      // Not an object: nothing to store.
      {R"([1,2])", true, kSame, kSame, kSame},
      {R"("proxy")", true, kSame, kSame, kSame},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    StoreOld();
    EXPECT_EQ(ApplySettingsFromGui(Parsed(c.object), Client::kChecked), c.accepted);
    // Stored texts are compact, one line, without a final line feed.
    EXPECT_EQ(Stored("proxy_settings"), c.settings != kSame ? c.settings : kOldSettings);
    EXPECT_EQ(Stored("proxy_auth"), c.auth != kSame ? c.auth : kOldAuth);
    EXPECT_EQ(Stored("connect_link"), c.link != kSame ? c.link : kOldLink);
  }
}

// "get_all_settings" for stored texts, good and bad, and each flag.
TEST_F(DaemonSettingsTest, PreparesWhatIsStoredAndParses) {
  const struct Case {
    const char* settings;
    const char* auth;
    const char* link;
    int flags;
    const char* expected;
    const char* logged;  // an Info line, or none
  } cases[] = {
      {"", "", "", kAllFlags, "{}", nullptr},
      {kOldSettings, kOldAuth, kOldLink, kAllFlags,
       R"({"proxy":{"settings":{"enabled":true,"host":"old.proxy","port":"3128","type":"http"},)"
       R"("auth":{"enabled":true,"passwd":"*****","user":"alice"}},"connect_dev":{"link":["rdp"]}})",
       nullptr},
      {kOldSettings, kOldAuth, kOldLink, kProxyFlag,
       R"({"proxy":{"settings":{"enabled":true,"host":"old.proxy","port":"3128","type":"http"},)"
       R"("auth":{"enabled":true,"passwd":"*****","user":"alice"}}})",
       nullptr},
      {kOldSettings, kOldAuth, kOldLink, kConnectDevFlag, R"({"connect_dev":{"link":["rdp"]}})", nullptr},
      {kOldSettings, kOldAuth, kOldLink, 4, "{}", nullptr},
      {"{not json", kOldAuth, "", kAllFlags, "{}", "Ignore bad global proxy server settings."},
      {"", kOldAuth, "", kAllFlags, "{}", nullptr},
      {R"({"enabled":false})", "{not json", "", kAllFlags, R"({"proxy":{"settings":{"enabled":false},"auth":{}}})",
       "Ignore bad global proxy auth settings."},
      {R"({"enabled":false})", "", "", kAllFlags, R"({"proxy":{"settings":{"enabled":false},"auth":{}}})", nullptr},
      // An empty password says there is none: it is not masked.
      {R"({"enabled":false})", R"({"enabled":false,"passwd":"","user":""})", "", kAllFlags,
       R"({"proxy":{"settings":{"enabled":false},"auth":{"enabled":false,"passwd":"","user":""}}})", nullptr},
      // A password of another type is hidden all the same.
      {R"({"enabled":false})", R"({"passwd":{"text":"secret"}})", "", kAllFlags,
       R"({"proxy":{"settings":{"enabled":false},"auth":{"passwd":"*****"}}})", nullptr},
      {"", "", "[broken", kAllFlags, "{}", "Ignore bad connect link value."},
      {"", "", "[]", kAllFlags, "{}", nullptr},
      {"", "", R"({"link":["udp"]})", kAllFlags, "{}", nullptr},
      {"", "", R"(["zz",7])", kAllFlags, R"({"connect_dev":{"link":["zz",7]}})", nullptr},
  };
  auto& log = nexalis::Testing::LogCapture::Get(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " | " + c.auth + " | " + c.link + " | " + std::to_string(c.flags));
    Store(c.settings, c.auth, c.link);
    log.Clear();
    EXPECT_EQ(PrepareSettingsForGui(c.flags), Parsed(c.expected));
    if (c.logged != nullptr) {
      EXPECT_TRUE(log.Contains(c.logged));
    }
  }
}

// "get_proxy_settings": the pair, each null when it is not read.
TEST_F(DaemonSettingsTest, ProxySettingsForGui) {
  const struct Case {
    const char* settings;
    const char* auth;
    const char* expected;
  } cases[] = {
      {kOldSettings, kOldAuth,
       R"({"settings":{"enabled":true,"host":"old.proxy","port":"3128","type":"http"},)"
       R"("auth":{"enabled":true,"passwd":"*****","user":"alice"}})"},
      {"", kOldAuth, R"({"settings":null,"auth":null})"},
      {"{bad", kOldAuth, R"({"settings":null,"auth":null})"},
      {R"({"enabled":false})", "", R"({"settings":{"enabled":false},"auth":null})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    Store(c.settings, c.auth, "");
    EXPECT_EQ(ProxySettingsForGui(), Parsed(c.expected));
  }
}

// Every control client asks for the proxy settings at its start: settings
// never stored are no fault and are said at debug level only; a stored text
// that does not parse is warned of. The lines of each call, counted at
// every level.
TEST_F(DaemonSettingsTest, ProxySettingsNeverStoredAreNoWarning) {
  const struct Case {
    const char* settings;
    const char* auth;
    std::vector<int> perLevel;  // lines at error, warning, info, debug, verbose
    const char* line;
  } cases[] = {
      {"", "", {0, 0, 0, 1, 0}, "No 'proxy_settings' in Settings."},
      {"", kOldAuth, {0, 0, 0, 1, 0}, "No 'proxy_settings' in Settings."},
      {kOldSettings, "", {0, 0, 0, 1, 0}, "No 'proxy_auth' in Settings."},
      {kOldSettings, kOldAuth, {0, 0, 0, 1, 0}, "Returned Control Proxy Settings and Auth"},
      {"{bad", kOldAuth, {0, 1, 0, 0, 0}, "No 'proxy_settings' in Settings."},
      {kOldSettings, "[1,", {0, 1, 0, 0, 0}, "No 'proxy_auth' in Settings."},
  };
  auto& log = nexalis::Testing::LogCapture::Get(0);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.settings) + " | " + c.auth);
    Store(c.settings, c.auth, "");
    log.Clear();
    ProxySettingsForGui();
    std::vector<int> perLevel(5, 0);
    for (const auto& line : log.Lines()) {
      ASSERT_GE(line.level, 1) << line.text;
      ASSERT_LE(line.level, 5) << line.text;
      ++perLevel[static_cast<size_t>(line.level - 1)];
    }
    EXPECT_EQ(perLevel, c.perLevel);
    EXPECT_TRUE(log.Contains(c.line));
  }
}

// A client sends back what it was given with one member changed: the
// password it never saw stays as stored, through either command.
TEST_F(DaemonSettingsTest, AMaskedPasswordSentBackKeepsTheStoredOne) {
  StoreOld();
  Json::Value all = PrepareSettingsForGui(kAllFlags);
  ASSERT_EQ(all["proxy"]["auth"]["passwd"], kMaskedPassword);
  all["proxy"]["settings"]["host"] = "new.proxy";
  ASSERT_TRUE(ApplySettingsFromGui(all, Client::kChecked));
  EXPECT_EQ(Parsed(Stored("proxy_settings"))["host"], "new.proxy");
  EXPECT_EQ(Stored("proxy_auth"), kOldAuth);

  Json::Value pair = ProxySettingsForGui();
  ASSERT_EQ(pair["auth"]["passwd"], kMaskedPassword);
  pair["auth"]["user"] = "bob";
  pair["cmd"] = "set_proxy_settings";
  ASSERT_TRUE(ApplyProxySettingsFromGui(pair, Client::kChecked));
  EXPECT_EQ(Stored("proxy_auth"), R"({"enabled":true,"passwd":"secret","user":"bob"})");

  // A new password replaces it.
  pair["auth"]["passwd"] = "changed";
  ASSERT_TRUE(ApplyProxySettingsFromGui(pair, Client::kChecked));
  EXPECT_EQ(Parsed(Stored("proxy_auth"))["passwd"], "changed");

  // A mask with no password stored leaves none.
  Store(kOldSettings, "", kOldLink);
  ASSERT_TRUE(ApplySettingsFromGui(
      Parsed(R"({"proxy":{"settings":{"enabled":false},"auth":{"enabled":false,"passwd":"*****"}}})"),
      Client::kChecked));
  EXPECT_EQ(Stored("proxy_auth"), R"({"enabled":false})");
}

// "set_proxy_settings": valid pairs are stored (an absent member as an
// empty text), others change nothing.
TEST_F(DaemonSettingsTest, AppliesValidProxySettings) {
  const struct Case {
    const char* command;
    bool accepted;
    const char* settings;
    const char* auth;
  } cases[] = {
      {R"({"settings":{"enabled":true,"host":"","port":"1","type":"http"}})", false, kOldSettings, kOldAuth},
      {R"({"settings":{"enabled":false},"auth":{"enabled":false}})", true, R"({"enabled":false})",
       R"({"enabled":false})"},
      {R"({"settings":{"enabled":false},"auth":{"enabled":true,"user":""}})", false, kOldSettings, kOldAuth},
      {R"({"settings":{"enabled":"on"}})", false, kOldSettings, kOldAuth},
      {R"({"settings":{"enabled":true,"host":"h","port":"1","type":"socks5"}})", true,
       R"({"enabled":true,"host":"h","port":"1","type":"socks5"})", ""},
      {R"({})", true, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    StoreOld();
    EXPECT_EQ(ApplyProxySettingsFromGui(Parsed(c.command), Client::kChecked), c.accepted);
    EXPECT_EQ(Stored("proxy_settings"), c.settings);
    EXPECT_EQ(Stored("proxy_auth"), c.auth);
  }
}

// A client whose user did not pass identification changes nothing, even
// with an object that would pass every rule.
TEST_F(DaemonSettingsTest, RefusesChangesFromAnUncheckedClient) {
  StoreOld();
  auto& log = nexalis::Testing::LogCapture::Get(0);
  log.Clear();
  EXPECT_FALSE(ApplySettingsFromGui(
      Parsed(R"({"proxy":{"settings":{"enabled":false}},"connect_dev":{"link":["udp"]}})"), Client::kUnchecked));
  EXPECT_FALSE(ApplyProxySettingsFromGui(Parsed(R"({"settings":{"enabled":false},"auth":{"enabled":false}})"),
                                         Client::kUnchecked));
  EXPECT_EQ(Stored("proxy_settings"), kOldSettings);
  EXPECT_EQ(Stored("proxy_auth"), kOldAuth);
  EXPECT_EQ(Stored("connect_link"), kOldLink);
  EXPECT_TRUE(log.Contains("Refused 'set_all_settings' from a client whose user is not identified."));
  EXPECT_TRUE(log.Contains("Refused 'set_proxy_settings' from a client whose user is not identified."));
}

// The preferred paths the session asks for.
TEST_F(DaemonSettingsTest, ConnectLinkKeepsKnownPathWordsInOrder) {
  const struct Case {
    const char* stored;
    const char* expected;
  } cases[] = {
      {"", "null"},
      {"[oops", "null"},
      {R"({"link":["udp"]})", "null"},
      {"[]", "null"},
      {R"(["zz","rdp"])", R"(["rdp"])"},
      {R"(["zz","yy"])", "[]"},
      {R"(["redirector",5,"udp","direct","direct1","direct2","rdp"])",
       R"(["redirector","udp","direct","direct1","direct2","rdp"])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    Global::Set("connect_link", c.stored, kAnyUser);
    EXPECT_EQ(GetConnectLink(), Parsed(c.expected));
  }
}

// The store holds the proxy password: whatever the umask and whatever mode
// an older file had, a change leaves it readable and writable by its owner
// only, replaced whole (no temporary file left beside it).
TEST_F(DaemonSettingsTest, TheStoreFileIsOwnerOnly) {
  const mode_t previous = umask(0);
  struct RestoreUmask {
    mode_t mode;
    ~RestoreUmask() { umask(mode); }
  } restore{previous};

  const std::filesystem::path file = StoreFile();
  std::filesystem::create_directories(file.parent_path());
  chmod(file.parent_path().c_str(), 0700);
  std::ofstream(file) << R"({"proxy_auth":"{\"passwd\":\"old\"}"})";
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);

  ASSERT_TRUE(ApplySettingsFromGui(
      Parsed(R"({"proxy":{"settings":{"enabled":false},"auth":{"enabled":true,"user":"u","passwd":"pw"}}})"),
      Client::kChecked));
  struct stat info {};
  ASSERT_EQ(stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 077, 0u);
  for (const auto& entry : std::filesystem::directory_iterator(file.parent_path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(entry.path() == file || (name.size() >= 5 && name.substr(name.size() - 5) == ".lock")) << name;
    ASSERT_EQ(stat(entry.path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u) << name;
  }
  EXPECT_EQ(Parsed(Stored("proxy_auth"))["passwd"], "pw");
}

// A store that cannot be written (here: a folder others could change, which
// the store refuses) refuses the change with an error line; nothing claims
// success.
TEST_F(DaemonSettingsTest, AStoreThatCannotBeWrittenRefusesTheChange) {
  StoreOld();
  const std::filesystem::path folder = std::filesystem::path(StoreFile()).parent_path();
  ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
  auto& log = nexalis::Testing::LogCapture::Get(0);
  log.Clear();
  EXPECT_FALSE(ApplySettingsFromGui(
      Parsed(R"({"proxy":{"settings":{"enabled":false}},"connect_dev":{"link":["udp"]}})"), Client::kChecked));
  EXPECT_FALSE(ApplyProxySettingsFromGui(Parsed(R"({"settings":{"enabled":false}})"), Client::kChecked));
  EXPECT_TRUE(log.Contains("Cannot store the daemon settings: the settings store cannot be written."));

  // Once the folder is private again, a change is stored whole.
  ASSERT_EQ(chmod(folder.c_str(), 0700), 0);
  EXPECT_TRUE(ApplySettingsFromGui(Parsed(R"({"connect_dev":{"link":["udp"]}})"), Client::kChecked));
  EXPECT_EQ(Stored("connect_link"), R"(["udp"])");
}

}  // namespace
}  // namespace nexalis::Settings::Daemon
