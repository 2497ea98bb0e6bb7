/*
 * Finds a command by the first word of the command line, hands the remaining words to its handler,
 * and formats the usage and help texts. The command table only supplies names and texts; a command
 * can be found once RegisterCommand has joined its record to a handler in commands_. OptionTable
 * sorts a list of words into options and positional arguments. Errors are printed where they are
 * found, and the caller learns of them from a false result or a status of 1.
 */
#include "cli/CommandLineBase.h"

#include <algorithm>
#include <cstring>

#include "cli/Output.h"

namespace nexalis::cli {

namespace {
// A table without an end record among its first records counts as empty.
constexpr size_t kMaxOptionRecords = 100;
}  // namespace

CCommandLineBase::~CCommandLineBase() = default;

// A name that is not in the table returns false and the handler is dropped. Registering a name
// twice adds a second entry, but lookups stop at the first.
bool CCommandLineBase::RegisterCommand(const std::string& name, Handler handler) {
  for (size_t i = 0; i < table_count_; ++i) {
    const CommandRecord& record = table_[i];
    if (name == record.name) {
      commands_.push_back(CommandEntry{record.name, record.alias, record.summary, record.synopsis,
                                       record.description, std::move(handler)});
      return true;
    }
  }
  return false;
}

// All names are tried before any alias, so an alias can't hide another command's full name. The
// result points into commands_ and stays owned by this object.
const CCommandLineBase::CommandEntry* CCommandLineBase::FindCommand(const std::string& word) const {
  for (const CommandEntry& entry : commands_) {
    if (entry.name == word) return &entry;
  }
  for (const CommandEntry& entry : commands_) {
    if (entry.alias == word) return &entry;
  }
  return nullptr;
}

int CCommandLineBase::Run(Arguments& arguments) {
  if (arguments.empty()) return PrintUsage();
  const CommandEntry* entry = FindCommand(arguments.front());
  if (entry == nullptr) {
    Print("ERROR: Unknown command %s\n", arguments.front().c_str());
    return 1;
  }
  // Changes the caller's list: for "help login" the handler receives only "login".
  arguments.pop_front();
  return entry->handler(arguments);
}

int CCommandLineBase::PrintUsage() {
  size_t width = 0;
  // The longest name sets the column: with "login" and "set-comp-name" the width is 13, so "login"
  // is padded with 8 spaces.
  for (const CommandEntry& entry : commands_) width = std::max(width, entry.name.size());
  Print("Available commands:\n");
  for (const CommandEntry& entry : commands_) {
    Print("    %-*s  %s\n", static_cast<int>(width), entry.name.c_str(), entry.summary.c_str());
  }
  return 0;
}

int CCommandLineBase::FormatCommandHelp(const CommandEntry& entry) const {
  if (!entry.alias.empty()) {
    Print("%s (%s): %s.\n", entry.name.c_str(), entry.alias.c_str(), entry.summary.c_str());
  } else {
    Print("%s: %s.\n", entry.name.c_str(), entry.summary.c_str());
  }
  Print("Usage: %s\n", entry.synopsis.c_str());
  Print("%s\n", IndentText(ToPlainText(entry.description), 4).c_str());
  return 0;
}

std::string CCommandLineBase::ToPlainText(std::string text) {
  ReplaceAll(text, "``", "");
  ReplaceAll(text, "::", ":");
  ReplaceAll(text, "<LF>", "");
  return text;
}

std::string CCommandLineBase::ToDocText(std::string text) {
  ReplaceAll(text, "<LF>", "\n");
  return text;
}

// Every line gets the indent, empty ones included: "a\nb" with 2 becomes "  a\n  b". An empty text
// gives the indent alone.
std::string CCommandLineBase::IndentText(const std::string& text, size_t n) {
  const std::string indent(n, ' ');
  std::string result;
  size_t start = 0;
  while (true) {
    const size_t end = text.find('\n', start);
    result += indent;
    if (end == std::string::npos) {
      result.append(text, start, std::string::npos);
      break;
    }
    result.append(text, start, end + 1 - start);
    start = end + 1;
  }
  return result;
}

void CCommandLineBase::ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  // An empty pattern is found at every position, so the loop would not end.
  if (what.empty()) return;
  size_t at = 0;
  while ((at = text.find(what, at)) != std::string::npos) {
    text.replace(at, what.size(), with);
    // Moving past the inserted text keeps it from being matched again: "::::" becomes "::" and not
    // ":".
    at += with.size();
  }
}

// The table is not copied, so it must outlive this object. The count stays 0 for a null table.
CCommandLineBase::OptionTable::OptionTable(const OptionRecord* table) : table_(table), count_(0) {
  if (table_ == nullptr) return;
  for (size_t i = 0; i < kMaxOptionRecords; ++i) {
    if (table_[i].name == nullptr) {
      count_ = i;
      return;
    }
  }
}

// Starts from empty results, so one table can parse again. After a false result, options read
// before the error remain in parsed_.
bool CCommandLineBase::OptionTable::ParseOptions(const Arguments& arguments) {
  parsed_.clear();
  positional_.clear();
  value_pending_ = false;
  for (const std::string& argument : arguments) {
    const bool option_word = argument.size() >= 2 && argument.compare(0, 2, "--") == 0;
    if (value_pending_) {
      // A separate value can't begin with "--"; such a value has to be joined with "=".
      if (option_word) {
        Print("ERROR: option %s is expecting value\n", current_name_.c_str());
        return false;
      }
      current_value_ = argument;
      value_pending_ = false;
      AddParsedOption(current_name_, current_value_);
    } else if (option_word) {
      if (!FindOption(argument)) return false;
      if (!value_pending_) AddParsedOption(current_name_, current_value_);
    } else {
      positional_.push_back(argument);
    }
  }
  if (value_pending_) {
    Print("ERROR: last option %s expected value but command line is suddenly terminated.\n", current_name_.c_str());
    return false;
  }
  return true;
}

bool CCommandLineBase::OptionTable::FindOption(const std::string& word) {
  const size_t equals = word.find('=');
  std::string name = word;
  bool has_value = false;
  std::string value;
  if (equals != std::string::npos) {
    // The word begins with "--", so an "=" at position 2 means that there is no name, as in
    // "--=x".
    if (equals <= 2) {
      Print("ERROR: wrong option: %s\n", word.c_str());
      return false;
    }
    name = word.substr(0, equals);
    value = word.substr(equals + 1);
    has_value = true;
  }

  std::vector<const OptionRecord*> matches;
  for (size_t i = 0; i < count_; ++i) {
    // Only the typed length is compared, so "--ho" finds "--host".
    if (std::strncmp(table_[i].name, name.c_str(), name.size()) == 0) matches.push_back(&table_[i]);
  }
  if (matches.empty()) {
    Print("ERROR: unknown option: %s\n", word.c_str());
    return false;
  }
  if (matches.size() > 1) {
    Print("ERROR: multiple matches to option %s (", word.c_str());
    for (size_t i = 0; i < matches.size(); ++i) Print("%s%s", i == 0 ? "" : ", ", matches[i]->name);
    Print(")\n");
    return false;
  }

  const OptionRecord& record = *matches.front();
  // The table's full name replaces an abbreviation, so results are stored under one spelling.
  current_name_ = record.name;
  current_value_.clear();
  value_pending_ = false;
  if (record.takes_value) {
    // "--passwd=" has a value, an empty one, and so does not take the next word.
    if (has_value) {
      current_value_ = value;
    } else {
      value_pending_ = true;
    }
  } else if (has_value) {
    Print("ERROR: option %s should not have value, but got: %s\n", record.name, word.c_str());
    return false;
  }
  return true;
}

// The last use wins and moves to the end: "--port=1 --host=h --port=2" leaves host, then port with
// 2.
void CCommandLineBase::OptionTable::AddParsedOption(const std::string& name, const std::string& value) {
  parsed_.erase(std::remove_if(parsed_.begin(), parsed_.end(),
                               [&name](const std::pair<std::string, std::string>& entry) { return entry.first == name; }),
                parsed_.end());
  parsed_.emplace_back(name, value);
}

}  // namespace nexalis::cli
