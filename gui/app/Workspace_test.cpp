/*
 * Checks by a table which addresses count as web addresses, and with two fake workspaces that
 * nested installations are undone in reverse order.
 */
#include "gui/app/Workspace.h"

#include <gtest/gtest.h>

#include "gui/testing/FakeWorkspace.h"

namespace nexalis::gui {
namespace {

TEST(Workspace, OnlyWebAddressesAreOpened) {
  // The refused rows cover other schemes, a missing "//", nothing after it, and a space or newline
  // inside.
  struct Case {
    const char* url;
    bool web;
  } cases[] = {
      {"https://velmaric.us/support", true},
      {"http://127.0.0.1:8080/x?y=1#z", true},
      {"HTTPS://velmaric.us", true},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"mailto:support@velmaric.us", false},
      {"ftp://velmaric.us", false},
      {"https:velmaric.us", false},
      {"https://", false},
      {"https:///path", false},
      {"https://velmaric.us/a b", false},
      {"https://velmaric.us/\n", false},
      {"velmaric.us", false},
      {"", false},
      {"support", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsWebAddress(c.url), c.web) << c.url;
}

TEST(Workspace, InstalledWorkspaceIsScoped) {
  EXPECT_EQ(InstalledWorkspace(), nullptr);
  // Declared before the guards, so both outlive them; a guard holds only a pointer.
  Testing::FakeWorkspace outer, inner;
  {
    ScopedWorkspace installOuter(outer);
    EXPECT_EQ(InstalledWorkspace(), &outer);
    {
      ScopedWorkspace installInner(inner);
      EXPECT_EQ(InstalledWorkspace(), &inner);
    }
    // The inner guard has ended here and must bring back outer, not clear the installation.
    EXPECT_EQ(InstalledWorkspace(), &outer);
  }
  EXPECT_EQ(InstalledWorkspace(), nullptr);
}

}  // namespace
}  // namespace nexalis::gui
