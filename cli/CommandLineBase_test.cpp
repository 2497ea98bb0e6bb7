/*
 * Checks the command framework through its visible results: return codes, parsed options and the
 * exact text printed, which a CapturedOutput object collects while the code runs. The parser cases
 * share one table, so a new rule becomes a new row. The command tests derive a small class with
 * its own static table and handlers that log their calls, which shows registration, lookup and
 * dispatch.
 */
#include "cli/CommandLineBase.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "cli/Output.h"

namespace nexalis::cli {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Matching starts at the first character, so "--auto" fits "--auto-reconnect" but not
// "--no-auto-reconnect". The ambiguity message lists names in the order of these records.
const OptionRecord kConnectOptions[] = {
    {"--compression", true}, {"--auto-reconnect", false}, {"--no-auto-reconnect", false}, {nullptr, false}};
const OptionRecord kProxyLikeOptions[] = {{"--enable", false}, {"--disable", false}, {"--host", true}, {nullptr, false}};

struct ParseCase {
  const char* title;
  const OptionRecord* table;
  Arguments arguments;
  bool ok;
  Pairs parsed;
  std::vector<std::string> positional;
  std::string output;
};

TEST(OptionTableTest, ParsesTheCasesOfTheTable) {
  // For the repeated option, "--compression=no" is recorded first, then the flag; the later
  // "--compression" takes "bestsize", drops the old pair and goes to the end. A caller that
  // applies the pairs in order thus gets last-one-wins, also between opposite flags.
  const std::vector<ParseCase> cases = {
      {"prefix with inline value", kConnectOptions, {"--comp=bestsize"}, true, {{"--compression", "bestsize"}}, {}, ""},
      {"unique prefix of a flag", kConnectOptions, {"--auto"}, true, {{"--auto-reconnect", ""}}, {}, ""},
      {"two dashes alone match every option", kConnectOptions, {"--"}, false, {}, {},
       "ERROR: multiple matches to option -- (--compression, --auto-reconnect, --no-auto-reconnect)\n"},
      {"value missing at the end", kConnectOptions, {"--compression"}, false, {}, {},
       "ERROR: last option --compression expected value but command line is suddenly terminated.\n"},
      {"option where a value is due", kConnectOptions, {"--compression", "--auto-reconnect"}, false, {}, {},
       "ERROR: option --compression is expecting value\n"},
      {"value as next argument", kConnectOptions, {"--compression", "no"}, true, {{"--compression", "no"}}, {}, ""},
      {"value inline", kConnectOptions, {"--compression=no"}, true, {{"--compression", "no"}}, {}, ""},
      {"single dash argument is a value", kConnectOptions, {"--compression", "-x"}, true, {{"--compression", "-x"}},
       {}, ""},
      {"empty inline value", kConnectOptions, {"--compression="}, true, {{"--compression", ""}}, {}, ""},
      {"further equals signs belong to the value", kConnectOptions, {"--compression=a=b"}, true,
       {{"--compression", "a=b"}}, {}, ""},
      {"both reconnect flags, the later last", kConnectOptions, {"--auto-reconnect", "--no-auto-reconnect"}, true,
       {{"--auto-reconnect", ""}, {"--no-auto-reconnect", ""}}, {}, ""},
      {"a repeated option keeps its last value at its last place", kConnectOptions,
       {"--compression=no", "--auto-reconnect", "--compression", "bestsize"}, true,
       {{"--auto-reconnect", ""}, {"--compression", "bestsize"}}, {}, ""},
      {"equals sign at index 2", kConnectOptions, {"--=x"}, false, {}, {}, "ERROR: wrong option: --=x\n"},
      {"unknown option", kConnectOptions, {"--verbose"}, false, {}, {}, "ERROR: unknown option: --verbose\n"},
      {"unknown option with a value", kConnectOptions, {"--zz=1"}, false, {}, {}, "ERROR: unknown option: --zz=1\n"},
      {"flag with a value", kProxyLikeOptions, {"--enable=1"}, false, {}, {},
       "ERROR: option --enable should not have value, but got: --enable=1\n"},
      {"an exact name has no precedence over a longer one", kProxyLikeOptions, {"--"}, false, {}, {},
       "ERROR: multiple matches to option -- (--enable, --disable, --host)\n"},
      {"positional arguments in order, short and single-dash ones included", kConnectOptions,
       {"a", "-", "-b", "", "--auto", "c"}, true, {{"--auto-reconnect", ""}}, {"a", "-", "-b", "", "c"}, ""},
      {"nothing", kConnectOptions, {}, true, {}, {}, ""},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.title);
    CapturedOutput output;
    CCommandLineBase::OptionTable table(c.table);
    EXPECT_EQ(table.ParseOptions(c.arguments), c.ok);
    EXPECT_EQ(output.Text(), c.output);
    // On failure just the return value and the message are checked; what the table holds by then
    // is left open.
    if (c.ok) {
      EXPECT_EQ(table.Parsed(), c.parsed);
      EXPECT_EQ(table.Positional(), c.positional);
    }
  }
}

TEST(OptionTableTest, ParsingAgainStartsAfresh) {
  CapturedOutput output;
  CCommandLineBase::OptionTable table(kConnectOptions);
  ASSERT_TRUE(table.ParseOptions({"x", "--auto"}));
  // Ends while a value is still due. If that state outlived the call, the next parse would swallow
  // "y" as the value of "--compression" instead of listing it as positional.
  ASSERT_FALSE(table.ParseOptions({"--compression"}));
  ASSERT_TRUE(table.ParseOptions({"y"}));
  EXPECT_TRUE(table.Parsed().empty());
  EXPECT_EQ(table.Positional(), std::vector<std::string>{"y"});
}

TEST(OptionTableTest, ATableWithoutAnEndAmongItsFirstHundredRecordsIsEmpty) {
  // The search for the null record gives up after 100 records, and 101 real ones keep that search
  // inside the array. The table then counts as empty, so even its own "--x" is unknown.
  std::vector<OptionRecord> endless(101, OptionRecord{"--x", false});
  CapturedOutput output;
  CCommandLineBase::OptionTable table(endless.data());
  EXPECT_FALSE(table.ParseOptions({"--x"}));
  EXPECT_EQ(output.Text(), "ERROR: unknown option: --x\n");

  std::vector<OptionRecord> hundred(100, OptionRecord{"--x", false});
  hundred.front().name = "--only";
  // The end record sits at index 99, the last place still searched. "--on" fits just the first
  // record, so success shows that the table was counted.
  hundred.back() = OptionRecord{nullptr, false};
  CCommandLineBase::OptionTable counted(hundred.data());
  EXPECT_TRUE(counted.ParseOptions({"--on"}));
}

TEST(HelpMarkupTest, ConvertsAndIndents) {
  // Plain text turns "::" into ":" and drops the backquotes and "<LF>"; the documentation form
  // keeps the first two and turns "<LF>" into a line break, giving the blank line that parts
  // paragraphs.
  EXPECT_EQ(CCommandLineBase::ToPlainText("run ``a``::\n<LF>b ``c``"), "run a:\nb c");
  EXPECT_EQ(CCommandLineBase::ToDocText("run ``a``::\n<LF>b"), "run ``a``::\n\nb");
  EXPECT_EQ(CCommandLineBase::ToPlainText(":::"), "::");
  EXPECT_EQ(CCommandLineBase::IndentText("", 4), "    ");
  EXPECT_EQ(CCommandLineBase::IndentText("a\nb", 2), "  a\n  b");
  EXPECT_EQ(CCommandLineBase::IndentText("a\n", 2), "  a\n  ");
  EXPECT_EQ(CCommandLineBase::IndentText("\n\n", 1), " \n \n ");

  std::string text = "aaa";
  CCommandLineBase::ReplaceAll(text, "aa", "b");
  EXPECT_EQ(text, "ba");
  // Would not end if the search went back over inserted text, as "aa" contains "a".
  text = "aa";
  CCommandLineBase::ReplaceAll(text, "a", "aa");
  EXPECT_EQ(text, "aaaa");
  text = "abc";
  CCommandLineBase::ReplaceAll(text, "", "x");
  EXPECT_EQ(text, "abc");
}

// A small command set over its own table.
class TestCommands : public CCommandLineBase {
 public:
  // The second row's alias equals the first row's name, which the lookup test needs to tell name
  // matches from alias matches. The count given to the base constructor must follow the number of
  // rows.
  static constexpr CommandRecord kTable[] = {
      {"first", "", "First command", "first", ""},
      {"second", "first", "Second command", "second", "Text ``x``::\n<LF>y"},
      {"a-long-name", "al", "Third", "a-long-name", ""},
  };
  TestCommands() : CCommandLineBase(kTable, 3) {}
  std::vector<std::string> ran;
  bool Register(const std::string& name) {
    // The result is 10 plus the number of remaining arguments, so it differs from the 0 and 1 that
    // Run gives for no command and for an unknown one.
    return RegisterCommand(name, [this, name](Arguments& arguments) {
      ran.push_back(name);
      for (const std::string& argument : arguments) ran.push_back(argument);
      return static_cast<int>(arguments.size()) + 10;
    });
  }
};

TEST(CommandFrameworkTest, RegistersFindsAndDispatches) {
  TestCommands commands;
  EXPECT_FALSE(commands.Register("missing"));
  // "second" goes in before "first", so a lookup that tested name and alias in a single pass would
  // stop at the wrong entry.
  EXPECT_TRUE(commands.Register("second"));
  EXPECT_TRUE(commands.Register("first"));
  EXPECT_TRUE(commands.Register("a-long-name"));

  // A name wins over an equal alias of an earlier entry.
  ASSERT_NE(commands.FindCommand("first"), nullptr);
  EXPECT_EQ(commands.FindCommand("first")->name, "first");
  EXPECT_EQ(commands.FindCommand("al")->name, "a-long-name");
  EXPECT_EQ(commands.FindCommand("sec"), nullptr);
  EXPECT_EQ(commands.FindCommand("AL"), nullptr);
  // An empty word finds the first entry without an alias.
  EXPECT_EQ(commands.FindCommand("")->name, "first");

  CapturedOutput output;
  Arguments arguments{"al", "x", "--y"};
  // Run takes "al" off the front, so the handler sees two arguments and returns 10 + 2.
  EXPECT_EQ(commands.Run(arguments), 12);
  EXPECT_EQ(commands.ran, (std::vector<std::string>{"a-long-name", "x", "--y"}));
  Arguments unknown{"nope", "x"};
  EXPECT_EQ(commands.Run(unknown), 1);
  EXPECT_EQ(output.Text(), "ERROR: Unknown command nope\n");
}

TEST(CommandFrameworkTest, BaseUsageAndHelpBlock) {
  TestCommands commands;
  commands.Register("second");
  commands.Register("a-long-name");
  CapturedOutput output;
  Arguments none;
  EXPECT_EQ(commands.Run(none), 0);
  // Summaries line up: the 6 letters of "second" get 7 spaces, the 11 characters of "a-long-name"
  // get 2. The row "first" is not registered here and so not listed.
  EXPECT_EQ(output.Text(),
            "Available commands:\n"
            "    second       Second command\n"
            "    a-long-name  Third\n");

  CapturedOutput block;
  EXPECT_EQ(commands.FormatCommandHelp(*commands.FindCommand("second")), 0);
  EXPECT_EQ(block.Text(), "second (first): Second command.\nUsage: second\n    Text x:\n    y\n");
  CapturedOutput empty;
  commands.FormatCommandHelp(*commands.FindCommand("al"));
  EXPECT_EQ(empty.Text(), "a-long-name (al): Third.\nUsage: a-long-name\n    \n");
}

}  // namespace
}  // namespace nexalis::cli
