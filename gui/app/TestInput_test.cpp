/*
 * Checks the reader of test commands and the folder handling around it. One table runs command
 * texts through ParseTestCommand. The fixture tests each get a fresh temporary folder, put real
 * files in it and then look at the pending commands, the answer file or the verdict on the
 * folder's privacy.
 */
#include "gui/app/TestInput.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace nexalis::gui {
namespace {

TEST(TestInputTest, ReadsClicksAndShotsAndRefusesTheRest) {
  using Kind = TestCommand::Kind;
  struct Case {
    const char* text;
    // Empty when the text must be refused. The error is then the exact reason; for an accepted
    // text it must stay "".
    std::optional<TestCommand> command;
    const char* error;
  };
  // The last newline may be missing, as in "find\nrow\nbutton". For type and paste the last line
  // is the text, so "type\nemailEdit\n" leaves no object name and is refused.
  const Case cases[] = {
      {"click\ndevice:USB/VID_1&PID_2 x\nexpander\n", TestCommand{Kind::click, {"device:USB/VID_1&PID_2 x", "expander"}, "", ""}, ""},
      {"click\naction:d1:connect", TestCommand{Kind::click, {"action:d1:connect"}, "", ""}, ""},
      {"shot\nconnected\n", TestCommand{Kind::shot, {}, "connected", ""}, ""},
      {"shot\n../escape\n", std::nullopt, "shot: one plain picture name"},
      {"shot\na/b\n", std::nullopt, "shot: one plain picture name"},
      {"shot\na\nb\n", std::nullopt, "shot: one plain picture name"},
      {"click\na\n\nb\n", std::nullopt, "bad object name: "},
      {"click\na\tb\n", std::nullopt, "bad object name: a\tb"},
      {"click\n", std::nullopt, "click: no object name"},
      {"find\nrow\nbutton", TestCommand{Kind::find, {"row", "button"}, "", ""}, ""},
      {"find", std::nullopt, "find: no object name"},
      {"type\nemailEdit\nann@example.com\n", TestCommand{Kind::type, {"emailEdit"}, "", "ann@example.com"}, ""},
      {"type\nwindow\npasswordEdit\npass word\n", TestCommand{Kind::type, {"window", "passwordEdit"}, "", "pass word"}, ""},
      {"paste\nemailEdit\nabc\n", TestCommand{Kind::paste, {"emailEdit"}, "", "abc"}, ""},
      {"type\nemailEdit\n", std::nullopt, "type: object names and a text"},
      {"paste\nemailEdit\na\tb\n", std::nullopt, "paste: a control character in the text"},
      {"press\nx\n", std::nullopt, "unknown command: press"},
      {"", std::nullopt, "no command"},
  };
  for (const Case& c : cases) {
    std::string error;
    EXPECT_EQ(ParseTestCommand(c.text, &error), c.command) << c.text;
    EXPECT_EQ(error, c.error) << c.text;
  }
}

class TestInputFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the unique name over the X's in place, so it needs a mutable buffer, and
    // folder_ is set only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "testinput.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
  // The temporary stream closes at the end of the statement, so the file is complete when Touch
  // returns.
  void Touch(const std::string& name, const std::string& text = "") { std::ofstream(folder_ / name) << text; }
  std::filesystem::path folder_;
};

TEST_F(TestInputFolder, CommandsWaitInTheOrderOfTheirNumbers) {
  // Sorted as text, "10.cmd" would come before "2.cmd"; by number it comes last. The other four
  // names must be passed over.
  for (const char* name : {"10.cmd", "9.cmd", "2.cmd", "3.done", "x.cmd", "4.cmd.tmp", "-1.cmd"}) Touch(name);
  std::vector<std::string> names;
  for (const auto& path : PendingTestCommands(folder_)) names.push_back(path.filename().string());
  EXPECT_EQ(names, (std::vector<std::string>{"2.cmd", "9.cmd", "10.cmd"}));
  EXPECT_TRUE(PendingTestCommands(folder_ / "missing").empty());
}

TEST_F(TestInputFolder, AnAnswerReplacesItsCommand) {
  Touch("5.cmd", "click x");
  AnswerTestCommand(folder_ / "5.cmd", "error: no shown widget x");
  EXPECT_FALSE(std::filesystem::exists(folder_ / "5.cmd"));
  std::ifstream file(folder_ / "5.done");
  std::stringstream text;
  text << file.rdbuf();
  EXPECT_EQ(text.str(), "error: no shown widget x\n");
}

TEST_F(TestInputFolder, OnlyAPrivateFolderOfThisUserDrivesTheProgram) {
  std::string error;
  EXPECT_TRUE(IsPrivateFolder(folder_, &error)) << error;  // mkdtemp: 0700
  ASSERT_EQ(chmod(folder_.c_str(), 0750), 0);
  EXPECT_FALSE(IsPrivateFolder(folder_, &error));
  EXPECT_NE(error.find("closed to others"), std::string::npos);
  // Private again, so that the refusals below come from the file and the link and not from the
  // mode.
  ASSERT_EQ(chmod(folder_.c_str(), 0700), 0);
  Touch("file");
  EXPECT_FALSE(IsPrivateFolder(folder_ / "file", &error));
  // The link leads to a folder that would pass by itself, so following it would give the wrong
  // answer.
  std::filesystem::create_directory_symlink(folder_, folder_ / "link");
  EXPECT_FALSE(IsPrivateFolder(folder_ / "link", &error));
  EXPECT_EQ(error, "not a folder: " + (folder_ / "link").string());
}

}  // namespace
}  // namespace nexalis::gui
