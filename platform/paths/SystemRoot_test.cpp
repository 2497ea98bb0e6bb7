/*
 * Checks the prefixing of paths through a table of roots, covering unset, empty and slash-ended
 * values as well as relative and empty paths.
 */
#include "platform/paths/SystemRoot.h"

#include <gtest/gtest.h>

#include "tests/support/ProcessState.h"

namespace {

struct RootCase {
  const char* root;  // nullptr: unset
  const char* in;
  const char* out;
};

TEST(SystemRoot, PrefixesAbsolutePathsOnly) {
  const RootCase cases[] = {
      {nullptr, "/Library/Logs/Tarvelon", "/Library/Logs/Tarvelon"},
      {"", "/Library/Logs/Tarvelon", "/Library/Logs/Tarvelon"},
      {"/tmp/pc1", "/Library/Logs/Tarvelon", "/tmp/pc1/Library/Logs/Tarvelon"},
      {"/tmp/pc1///", "/etc/x", "/tmp/pc1/etc/x"},
      {"/tmp/pc1", "relative/x", "relative/x"},
      {"/tmp/pc1", "", ""},
  };
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so each case runs under its own root.
    nexalis::Testing::ScopedEnv root("TARVELON_ROOT", c.root);
    EXPECT_EQ(nxplatform::SystemPath(c.in), c.out) << (c.root ? c.root : "(unset)") << " " << c.in;
  }
}

}  // namespace
