/*
 * Handles commands that arrive as numbered files in a folder and are answered by files beside
 * them. PendingTestCommands() lists the command files in number order, ParseTestCommand() turns
 * the text of one into a TestCommand or a reason for refusing it, and AnswerTestCommand() replaces
 * the command file with its answer. IsPrivateFolder() tells whether only the current user has
 * access to the folder. The functions share no state besides the two file extensions.
 */
#include "gui/app/TestInput.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>

namespace nexalis::gui {

namespace {

constexpr char kCommandExtension[] = ".cmd";
constexpr char kAnswerExtension[] = ".done";
constexpr size_t kMaxNameBytes = 200;  // an object name or a file stem

bool IsPlainName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    // The cast matters: isalnum is undefined for negative values, which plain char can hold for
    // bytes above 0x7F.
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == ':' ||
           c == '@';
  });
}

// Any text of printable characters.
bool IsObjectName(const std::string& name) {
  if (name.empty() || name.size() > kMaxNameBytes) return false;
  // Bytes from 0x80 up pass, so names in UTF-8 are accepted; the length limit counts bytes, not
  // characters.
  return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x20 && c != 0x7F; });
}

}  // namespace

std::optional<TestCommand> ParseTestCommand(const std::string& text, std::string* error) {
  auto fail = [error](const std::string& reason) -> std::optional<TestCommand> {
    if (error != nullptr) *error = reason;
    return std::nullopt;
  };
  // Lines: the verb, then one argument a line.
  std::vector<std::string> lines;
  size_t start = 0;
  // A final line break adds no empty line. An empty text for "type" thus needs a line break of its
  // own: "type\nfield\n\n" gives three lines, while "type\nfield\n" gives two and is refused.
  while (start < text.size()) {
    const size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (lines.empty()) return fail("no command");
  const std::string& verb = lines.front();
  const std::vector<std::string> arguments(lines.begin() + 1, lines.end());
  TestCommand command;
  if (verb == "click" || verb == "find") {
    if (arguments.empty()) return fail(verb + ": no object name");
    for (const std::string& name : arguments) {
      if (!IsObjectName(name)) return fail("bad object name: " + name);
    }
    command.kind = verb == "click" ? TestCommand::Kind::click : TestCommand::Kind::find;
    command.path = arguments;
    return command;
  }
  if (verb == "type" || verb == "paste") {
    // The names, then the text on the last line (any characters but
    // control ones; it may be empty).
    if (arguments.size() < 2) return fail(verb + ": object names and a text");
    // Stops before the last argument, which is the text and has its own check.
    for (size_t i = 0; i + 1 < arguments.size(); ++i) {
      if (!IsObjectName(arguments[i])) return fail("bad object name: " + arguments[i]);
    }
    const std::string& text = arguments.back();
    if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
      return fail(verb + ": a control character in the text");
    }
    command.kind = verb == "type" ? TestCommand::Kind::type : TestCommand::Kind::paste;
    command.path.assign(arguments.begin(), arguments.end() - 1);
    command.text = text;
    return command;
  }
  if (verb == "shot") {
    // A file stem: no folders, no way out of the pictures' folder.
    if (arguments.size() != 1 || !IsPlainName(arguments[0]) || arguments[0].find("..") != std::string::npos) {
      return fail("shot: one plain picture name");
    }
    command.kind = TestCommand::Kind::shot;
    command.name = arguments[0];
    return command;
  }
  return fail("unknown command: " + verb);
}

std::vector<std::filesystem::path> PendingTestCommands(const std::filesystem::path& folder) {
  std::vector<std::pair<unsigned long long, std::filesystem::path>> numbered;
  std::error_code failed;
  // A folder that cannot be opened gives an end iterator, so the result is an empty list.
  for (const auto& entry : std::filesystem::directory_iterator(folder, failed)) {
    const std::filesystem::path& path = entry.path();
    if (path.extension() != kCommandExtension) continue;
    const std::string stem = path.stem().string();
    // At most 18 digits always fit an unsigned long long, so stoull below cannot throw.
    if (stem.empty() || stem.size() > 18 ||
        !std::all_of(stem.begin(), stem.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; })) {
      continue;
    }
    numbered.emplace_back(std::stoull(stem), path);
  }
  // Sorted by value, so 9.cmd comes before 10.cmd, which sorting by name would reverse. Equal
  // numbers such as 7 and 07 fall back to the path.
  std::sort(numbered.begin(), numbered.end());
  std::vector<std::filesystem::path> files;
  for (auto& [number, path] : numbered) files.push_back(std::move(path));
  return files;
}

bool IsPrivateFolder(const std::filesystem::path& folder, std::string* error) {
  struct stat facts {};
  // lstat does not follow links, so a symbolic link to a folder is refused.
  if (lstat(folder.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode)) {
    if (error != nullptr) *error = "not a folder: " + folder.string();
    return false;
  }
  // Any permission bit for group or others is enough to refuse: 0700 passes, 0750 does not.
  if (facts.st_uid != geteuid() || (facts.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
    if (error != nullptr) *error = "the folder must be this user's and closed to others: " + folder.string();
    return false;
  }
  return true;
}

void AnswerTestCommand(const std::filesystem::path& commandFile, const std::string& answer) {
  std::filesystem::path done = commandFile;
  done.replace_extension(kAnswerExtension);
  const std::filesystem::path temp = done.string() + ".tmp";
  {
    // For 7.cmd this writes 7.done.tmp. The inner scope closes the stream, so the answer is
    // written out before the rename.
    std::ofstream file(temp, std::ios::trunc);
    file << answer << "\n";
  }
  std::error_code ignored;
  // Removed before the rename, so by the time the answer appears under its final name the command
  // is no longer listed as pending. The rename makes the answer appear in one step, never half
  // written.
  std::filesystem::remove(commandFile, ignored);
  std::filesystem::rename(temp, done, ignored);
}

}  // namespace nexalis::gui
