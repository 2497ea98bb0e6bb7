/*
 * Table-driven checks of the page rules, the offline grace, the launch decision and the login
 * marker reader. The current time is passed in as a fixed value and the marker question as a
 * callback, so the rows need neither the clock nor an installed daemon package. The marker rows
 * also compare the log lines, which a recording sink collects afresh for each row.
 */
#include "gui/app/PageChoice.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "gui/app/AppLogTesting.h"

namespace nexalis::gui {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Ages in the tables are counted back from this fixed instant, so a limit can be hit to the
// millisecond.
const WallTime kNow = WallTime(seconds(1767225600));

TEST(PageChoiceTest, FirstMatchingRuleWins) {
  struct Case {
    const char* what;
    PageChoiceFacts facts;
    PageChoice expected;
  };
  // The arguments follow the order of the fields in PageChoiceFacts, which keeps a row short.
  auto facts = [](bool daemon, bool upgrade, bool login, std::optional<bool> server, std::optional<WallTime> date,
                  bool devices) {
    PageChoiceFacts f;
    f.daemonConnected = daemon;
    f.upgradeRequired = upgrade;
    f.loginRequested = login;
    f.serverLoggedIn = server;
    f.loginDate = date;
    f.hasSharedDevices = devices;
    return f;
  };
  // The early rows also set facts that later rules would match, so they fail if the order of the
  // rules changes. Against the default grace of 30 s, a log-in 10 s ago gives the please-wait page
  // and one 31 s ago the server-error page. With the server logged in the date no longer matters:
  // 100 s ago still gives the devices page.
  const Case cases[] = {
      {"daemon gone beats everything", facts(false, true, true, true, kNow, true), PageChoice::kNoDaemon},
      {"upgrade beats the log-in", facts(true, true, true, true, kNow, true), PageChoice::kUpgrade},
      {"log-in request", facts(true, false, true, true, kNow, true), PageChoice::kLogin},
      {"no server link, never logged in", facts(true, false, false, std::nullopt, std::nullopt, true),
       PageChoice::kNoServer},
      {"server asks a log-in, logged in 10 s ago", facts(true, false, false, false, kNow - seconds(10), false),
       PageChoice::kPleaseWait},
      {"no server link, logged in 10 s ago", facts(true, false, false, std::nullopt, kNow - seconds(10), false),
       PageChoice::kPleaseWait},
      {"no server link, logged in 31 s ago", facts(true, false, false, std::nullopt, kNow - seconds(31), false),
       PageChoice::kNoServer},
      {"logged in with shared devices", facts(true, false, false, true, kNow - seconds(100), true),
       PageChoice::kDevices},
      {"logged in without devices", facts(true, false, false, true, std::nullopt, false), PageChoice::kNoDevices},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Comparing names makes a failure print words; the std::string makes it a comparison of text,
    // not of pointers.
    EXPECT_EQ(PageChoiceName(ChoosePageAfterSplash(c.facts, kNow)), std::string(PageChoiceName(c.expected)));
  }
}

TEST(PageChoiceTest, OfflinePageOnlyMoreThanThirtySecondsAfterTheLogin) {
  struct Case {
    std::optional<WallTime> loginDate;
    bool offline;
  };
  // The limit is strict: an age of 30000 ms is within the grace, 30001 ms is not. A date 5 s ahead
  // gives a negative age, which cannot exceed it.
  const Case cases[] = {
      {std::nullopt, true},
      {kNow, false},
      {kNow - seconds(30), false},  // exactly 30 s: not yet
      {kNow - seconds(30) - milliseconds(1), true},
      {kNow + seconds(5), false},  // a date ahead of the clock
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShowOfflinePage(c.loginDate, kNow), c.offline)
        << (c.loginDate ? std::chrono::duration_cast<milliseconds>(kNow - *c.loginDate).count() : -1);
  }
  // The grace is a parameter.
  EXPECT_TRUE(ShowOfflinePage(kNow - seconds(2), kNow, seconds(1)));
}

TEST(PageChoiceTest, DaemonPackageCheck) {
  struct Case {
    const char* what;
    bool noSetup;
    std::optional<std::string> installed;
    bool loggedIn;
    DaemonPackageState expected;
    bool asksMarker;
  };
  // Text order would get two rows wrong: it puts 1.10.1 before 1.8.15012 and 1.8.9999 after it.
  const Case cases[] = {
      {"--no-setup without a package", true, std::nullopt, true, DaemonPackageState::kYes, false},
      {"--no-setup with an old package", true, "1.0", false, DaemonPackageState::kYes, false},
      {"same version", false, "1.8.15012", false, DaemonPackageState::kYes, false},
      {"newer version", false, "1.10.1", false, DaemonPackageState::kYes, false},
      {"older version (numeric order)", false, "1.8.9999", true, DaemonPackageState::kNo, false},
      {"absent, was logged in", false, std::nullopt, true, DaemonPackageState::kNo, true},
      {"absent, never logged in", false, std::nullopt, false, DaemonPackageState::kNone, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Set by the callback, to prove that the marker is consulted for an absent package and left
    // alone otherwise.
    bool asked = false;
    EXPECT_EQ(IsLastVersionInstalled(c.noSetup, c.installed, "1.8.15012",
                                     [&] {
                                       asked = true;
                                       return c.loggedIn;
                                     }),
              c.expected);
    EXPECT_EQ(asked, c.asksMarker);
  }
}

TEST(PageChoiceTest, DaemonLoginMarker) {
  struct Case {
    std::optional<std::string> text;
    bool loggedIn;
    const char* line;  // "" when none
  };
  // Text that does not parse, or whose top level is not an object, gives the 'users' line; an
  // object without a real boolean gives the other one. The number 1 and the string "yes" are not
  // accepted as true.
  const Case cases[] = {
      {R"({"logged_in": true})", true, ""},
      {R"({"logged_in": false})", false, ""},
      {std::nullopt, false, "INFO no daemon preferences found"},
      {"", false, "INFO No/bad 'users' key in preferences"},
      {"{not json", false, "INFO No/bad 'users' key in preferences"},
      {"[true]", false, "INFO No/bad 'users' key in preferences"},
      {"{}", false, "INFO Invalid user preferences json"},
      {R"({"logged_in": "yes"})", false, "INFO Invalid user preferences json"},
      {R"({"logged_in": 1})", false, "INFO Invalid user preferences json"},
      // Nested deeper than the JSON reader's stack limit, which throws.
      {"{\"logged_in\": " + std::string(1001, '['), false, "INFO No/bad 'users' key in preferences"},
      {std::string(1001, '{'), false, "INFO No/bad 'users' key in preferences"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.value_or("(nothing)"));
    auto sink = std::make_shared<Testing::RecordingSink>();
    ScopedAppLogSink scoped(sink);
    EXPECT_EQ(WasDaemonLoggedIn(c.text), c.loggedIn);
    // The whole list is compared, so a surplus log line fails the row too.
    const std::vector<std::string> expected =
        std::string(c.line).empty() ? std::vector<std::string>{} : std::vector<std::string>{c.line};
    EXPECT_EQ(sink->lines(), expected);
  }
}

}  // namespace
}  // namespace nexalis::gui
