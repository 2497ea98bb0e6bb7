// The command framework of nxcli: a list of commands registered against a
// static table of help texts, found by name then alias, dispatched with the
// arguments after the command word; the help block and its markup; and the
// option parser the handlers share ("--name", "--name=value" or "--name
// value", any unique prefix of a name).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace nexalis::cli {

// The arguments after the program name (after the command word once a
// handler runs); handlers may read and remove elements.
using Arguments = std::deque<std::string>;

// One option: its name with the leading "--" and whether it takes a value.
// A table ends with a record whose name is null.
struct OptionRecord {
  const char* name;
  bool takes_value;
};

class CCommandLineBase {
 public:
  using Handler = std::function<int(Arguments&)>;

  // One row of the static command table; absent texts are "".
  struct CommandRecord {
    const char* name;
    const char* alias;
    const char* summary;
    const char* synopsis;
    const char* description;
  };

  struct CommandEntry {
    std::string name;
    std::string alias;
    std::string summary;
    std::string synopsis;
    std::string description;
    Handler handler;
  };

  virtual ~CCommandLineBase();

  virtual int PrintUsage();
  virtual void InitCommands() {}

  // Adds the command whose table record has this name; false, and nothing
  // added, when the table has none.
  bool RegisterCommand(const std::string& name, Handler handler);
  // By exact name first, then by exact alias; null when neither matches.
  const CommandEntry* FindCommand(const std::string& word) const;
  int Run(Arguments& arguments);
  int FormatCommandHelp(const CommandEntry& entry) const;

  static std::string ToPlainText(std::string text);
  static std::string ToDocText(std::string text);
  static std::string IndentText(const std::string& text, size_t n);
  static void ReplaceAll(std::string& text, const std::string& what, const std::string& with);

  // The parser of one handler call.
  class OptionTable {
   public:
    explicit OptionTable(const OptionRecord* table);
    // False (after printing why) on a bad option or a missing value.
    bool ParseOptions(const Arguments& arguments);
    bool FindOption(const std::string& word);
    void AddParsedOption(const std::string& name, const std::string& value);
    // Each option once, with the value of its last occurrence, in the
    // order of the last occurrences.
    const std::vector<std::pair<std::string, std::string>>& Parsed() const { return parsed_; }
    const std::vector<std::string>& Positional() const { return positional_; }

   private:
    const OptionRecord* table_;
    size_t count_;
    std::vector<std::pair<std::string, std::string>> parsed_;
    std::vector<std::string> positional_;
    std::string current_name_;
    std::string current_value_;
    bool value_pending_ = false;
  };

 protected:
  CCommandLineBase(const CommandRecord* table, size_t count) : table_(table), table_count_(count) {}
  const std::list<CommandEntry>& Commands() const { return commands_; }

 private:
  const CommandRecord* table_;
  size_t table_count_;
  std::list<CommandEntry> commands_;
};

}  // namespace nexalis::cli
