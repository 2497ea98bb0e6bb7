// Input for the process tests (the program's --test-input DIR): the test
// drops one command per file into a folder of its own, the program carries
// each out as a person would (a click is a mouse press and release on the
// window, at the centre of the control) and answers in a file beside it.
//
//   test writes  DIR/<n>.cmd     "click\n<name>\n[<name>\n...]", "shot\n<file stem>\n"
//                                or "find\n<name>\n..." (as click, without the click)
//                                or "type\n<name>\n...\n<text>\n" (a click into the field, then
//                                the text key by key), "paste\n<name>\n...\n<text>\n" (a click
//                                into it, the text on the clipboard, then the paste keys)
//   program      DIR/<n>.done    "ok" or "error: <reason>"; the .cmd file is removed
//
// The verb and each argument take one line. The names of a click find a
// shown widget by its object name, then each further name among that one's
// descendants. The folder must belong to the user and
// be closed to everyone else, so no other account can drive the program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace nexalis::gui {

struct TestCommand {
  enum class Kind { click, find, shot, type, paste };
  Kind kind = Kind::click;
  std::vector<std::string> path;  // click, find, type, paste: object names, outermost first
  std::string name;               // shot: the picture's file stem
  std::string text;               // type, paste: the characters (one line)
  bool operator==(const TestCommand&) const = default;
};

// The command of one file's text, or nothing with the reason.
std::optional<TestCommand> ParseTestCommand(const std::string& text, std::string* error);

// The command files waiting in the folder, in the order of their numbers.
std::vector<std::filesystem::path> PendingTestCommands(const std::filesystem::path& folder);

// Whether the folder may drive the program: a directory (not a link) owned
// by this process's user with no access for group or others.
bool IsPrivateFolder(const std::filesystem::path& folder, std::string* error);

// Writes the answer of a command file (atomically, beside it) and removes
// the command file.
void AnswerTestCommand(const std::filesystem::path& commandFile, const std::string& answer);

}  // namespace nexalis::gui
