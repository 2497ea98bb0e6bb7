// The About window's version text and its one question for the server's
// version.
#include "gui/app/AboutWindow.h"

#include <gtest/gtest.h>

#include "gui/testing/ModelTesting.h"

namespace nexalis::gui {
namespace {

// An empty server version must give the same single line as an absent one, so that the label never
// stands there without a number.
TEST(AboutVersionTextTest, SecondLineOnlyWithAServerVersion) {
  struct Case {
    std::optional<std::string> server;
    const char* text;
  };
  for (const Case& c : {Case{std::nullopt, "Tarvelon version 1.8 (15012)"}, Case{"", "Tarvelon version 1.8 (15012)"},
                        Case{"4.2.1", "Tarvelon version 1.8 (15012)\nServer version 4.2.1"}}) {
    EXPECT_EQ(aboutVersionText("Tarvelon version", "1.8", "15012", c.server), c.text);
  }
}

// Runs the question against a fake library: asked() counts the calls that reached it, and answer()
// plays back the daemon's reply as an event.
class AskServerVersionTest : public ::testing::Test {
 protected:
  // The result is pasted into the event unquoted, so it must itself be valid JSON. The id has to
  // be the one the question was given.
  void answer(int commandId, const std::string& result, const std::string& status = "finished") {
    harness.replayText(R"([{"event": "command_result", "id_cmd": )" + std::to_string(commandId) + R"(, "status": ")" +
                       status + R"(", "parameters": {}, "result": )" + result + "}]");
  }
  size_t asked() { return harness.fake.callsOf("NX_GetServerVersionAsync").size(); }

  Testing::ModelHarness harness;
};

TEST_F(AskServerVersionTest, AsksOnlyWhenUnknown) {
  harness.model().serverVersion.set("4.2");
  rx::ScopedDisposable known = askServerVersionIfUnknown(harness.model(), &harness.bridge);
  // The queue is drained before counting, so a call that was posted rather than made at once is
  // counted too.
  harness.queue.runPending();
  EXPECT_EQ(asked(), 0u);
  // The empty string is treated as unknown, so the count goes from 0 to 1 here.
  harness.model().serverVersion.set("");
  rx::ScopedDisposable empty = askServerVersionIfUnknown(harness.model(), &harness.bridge);
  harness.queue.runPending();
  EXPECT_EQ(asked(), 1u);
  // Without a bridge nothing can be asked.
  harness.model().serverVersion.set(std::nullopt);
  rx::ScopedDisposable none = askServerVersionIfUnknown(harness.model(), nullptr);
  harness.queue.runPending();
  // Still the one call from the empty case above.
  EXPECT_EQ(asked(), 1u);
}

TEST_F(AskServerVersionTest, StoresOnlyAnOKNonEmptyVersion) {
  struct Case {
    const char* name;
    const char* result;
    const char* status;
    std::optional<std::string> stored;
  };
  // The timeout case carries a perfectly good result, so only its status can keep the version out
  // of the model.
  for (const Case& c : {Case{"ok", R"({"error": "OK", "server_version": "4.2.1"})", "finished", "4.2.1"},
                        Case{"error word", R"({"error": "FAIL", "server_version": "4.2.1"})", "finished", {}},
                        Case{"empty", R"({"error": "OK", "server_version": ""})", "finished", {}},
                        Case{"number", R"({"error": "OK", "server_version": 4})", "finished", {}},
                        Case{"timeout", R"({"error": "OK", "server_version": "4.2.1"})", "timeout", {}}}) {
    SCOPED_TRACE(c.name);
    // Without this reset the "4.2.1" stored by the first case would count as known and the later
    // cases would ask nothing.
    harness.model().serverVersion.set(std::nullopt);
    // Fixes the id of the coming question so that the answer for 40 below reaches it.
    harness.fake.setNextCommandId(40);
    rx::ScopedDisposable question = askServerVersionIfUnknown(harness.model(), &harness.bridge);
    harness.queue.runPending();
    answer(40, c.result, c.status);
    EXPECT_EQ(harness.model().serverVersion.get(), c.stored);
  }
}

}  // namespace
}  // namespace nexalis::gui
