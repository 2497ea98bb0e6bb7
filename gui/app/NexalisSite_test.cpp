/*
 * Checks the links built for the account and product sites, the rules for host settings and e-mail
 * queries, and what a workspace agrees to open. No browser is involved: a recording workspace is
 * installed as the current one, links are opened through it, and the tests compare the recorded
 * list in order. The installed hosts and the current workspace are shared state, so tests change
 * them under scoped objects that end with the test. The last test relies on no workspace being
 * installed.
 */
#include "gui/app/NexalisSite.h"

#include <gtest/gtest.h>

#include "gui/app/Workspace.h"
#include "gui/testing/RecordingWorkspace.h"

namespace nexalis::gui {
namespace {

using Testing::RecordingWorkspace;

class NexalisSiteTest : public ::testing::Test {
 protected:
  // Members are built in this order and destroyed in reverse, so the recorder exists before it is
  // installed and outlives its installation. The hosts scope also undoes what a test does with
  // configure(), as it puts back the hosts from before the fixture.
  RecordingWorkspace workspace;
  ScopedWorkspace installWorkspace{workspace};
  ScopedSiteHosts installHosts{SiteHosts{"accounts.test:8443", "product.test"}};
};

TEST_F(NexalisSiteTest, LinksAreHttpsOnTheConfiguredHosts) {
  EXPECT_EQ(NexalisSite::loginUserURL(), "https://accounts.test:8443/");
  EXPECT_EQ(NexalisSite::registerUserURL(), "https://accounts.test:8443/user/registration/");
  EXPECT_EQ(NexalisSite::tokenGuideURL(), "https://product.test/wiki/log-in-via-token.html");

  NexalisSite::contactSupport();
  NexalisSite::openHelp();
  NexalisSite::downloadApp();
  NexalisSite::openTokensList();
  EXPECT_EQ(workspace.opened,
            (std::vector<std::string>{
                "https://product.test/contacts/"
                "?utm_source=tarvelonbuildmac&utm_medium=software&utm_campaign=softwaretracking",
                "https://product.test/wiki", "https://product.test/download", "https://product.test/account/tokens"}));
}

TEST_F(NexalisSiteTest, DefaultHostsAreLoopback) {
  // A second scope on top of the fixture's; it ends first, so the two put back their previous
  // hosts in the right order.
  ScopedSiteHosts defaults{SiteHosts{}};
  EXPECT_EQ(NexalisSite::loginUserURL(), "https://127.0.0.1/");
  EXPECT_EQ(NexalisSite::tokenGuideURL(), "https://127.0.0.1/wiki/log-in-via-token.html");
}

TEST_F(NexalisSiteTest, EmailQueryOnlyForAnAddress) {
  // The "+" has to become %2B because a form-style query reads a bare "+" as a space; "@" becomes
  // %40, while letters and dots stay as they are.
  EXPECT_EQ(NexalisSite::queryFromEmail("a.b+c@example.com"), "email=a.b%2Bc%40example.com");
  EXPECT_EQ(NexalisSite::queryFromEmail("not an address"), std::nullopt);
  EXPECT_EQ(NexalisSite::queryFromEmail(""), std::nullopt);

  NexalisSite::openURL("https://accounts.test/user/registration/", "me@example.com");
  // "me@" is not an address, so no query is made and the link opens without even a "?".
  NexalisSite::openURL("https://accounts.test/user/registration/", "me@");
  NexalisSite::openURL("https://accounts.test/");
  NexalisSite::openUrl("https://accounts.test/x", std::nullopt);
  EXPECT_EQ(workspace.opened,
            (std::vector<std::string>{"https://accounts.test/user/registration/?email=me%40example.com",
                                      "https://accounts.test/user/registration/", "https://accounts.test/",
                                      "https://accounts.test/x"}));
}

TEST_F(NexalisSiteTest, HostSettingsAreChecked) {
  struct Case {
    const char* host;
    bool valid;
  };
  // Ports 0 and 65536 lie just outside the range at either end, and "host:" has a colon with no
  // port. ".host" and "a..b" have an empty part beside a dot.
  const Case cases[] = {
      {"127.0.0.1", true},      {"localhost", true},       {"a-b.example.test:443", true}, {"[::1]", true},
      {"[::1]:8443", true},     {"", false},               {"host/path", false},          {"user@host", false},
      {"host:0", false},        {"host:65536", false},     {"host:", false},              {"host?x=1", false},
      {"ho st", false},         {"[::1", false},           {"[::1]x", false},             {".host", false},
      {"a..b", false},          {"host:80:81", false},     {"[zz]", false},               {"host#frag", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(isValidSiteHost(c.host), c.valid);
  }

  // The two hosts are judged separately: the bad account host is refused and the old one stays,
  // yet the good product host is taken although the call answers false.
  EXPECT_FALSE(NexalisSite::configure(SiteHosts{"evil.test/phish?", "[::1]:8443"}));
  EXPECT_EQ(NexalisSite::hosts().accountSite, "accounts.test:8443");
  EXPECT_EQ(NexalisSite::hosts().productSite, "[::1]:8443");
  EXPECT_TRUE(NexalisSite::configure(SiteHosts{"127.0.0.2", "127.0.0.3:9"}));
  EXPECT_EQ(NexalisSite::loginUserURL(), "https://127.0.0.2/");
  EXPECT_EQ(NexalisSite::tokenGuideURL(), "https://127.0.0.3:9/wiki/log-in-via-token.html");
}

TEST(WorkspaceTest, OpensOnlyWebLinksAndMailToAddresses) {
  Testing::RecordingWorkspace workspace;
  ScopedWorkspace install{workspace};
  struct Case {
    const char* url;
    bool opened;
  };
  const Case cases[] = {
      {"https://example.test/", true}, {"HTTP://example.test", true}, {"http://127.0.0.1:8080/a?b=c", true},
      {"file:///etc/passwd", false},   {"javascript:alert(1)", false}, {"mailto:a@b.c", false},
      {"https://", false},             {"ftp://example.test", false},  {"", false},
      {"https://a b", false},          {"https://a\nb", false},        {"example.test", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(isWebLink(c.url), c.opened);
    // The recorder's list grows over the cases, so the count before the call is what shows that a
    // refused link recorded nothing.
    const std::size_t before = workspace.opened.size();
    EXPECT_EQ(CurrentWorkspace().openURL(c.url), c.opened);
    EXPECT_EQ(workspace.opened.size(), before + (c.opened ? 1 : 0));
  }
  workspace.opened.clear();
  EXPECT_TRUE(CurrentWorkspace().composeMail("someone@example.com"));
  // In a mailto link a "?" starts header fields, so this text would add a second recipient if it
  // were accepted as an address.
  EXPECT_FALSE(CurrentWorkspace().composeMail("someone@example.com?cc=x@y.z"));
  EXPECT_FALSE(CurrentWorkspace().composeMail(""));
  EXPECT_EQ(workspace.opened, std::vector<std::string>{"mailto:someone@example.com"});
}

TEST(WorkspaceTest, NothingOpensWithoutAnInstalledWorkspace) {
  // Both arguments are well formed, so the refusal comes from the lack of a workspace.
  EXPECT_FALSE(CurrentWorkspace().openURL("https://example.test/"));
  EXPECT_FALSE(CurrentWorkspace().composeMail("a@b.cd"));
}

}  // namespace
}  // namespace nexalis::gui
