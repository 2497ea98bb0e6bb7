// The testbed programs' command-line parser on a table of command lines: what
// it takes into which target, and what it refuses with which message.
#include "testbed/programs/ProgramArgs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nexalis::testbed {
namespace {

// Puts one fixed declaration of options, a flag and positionals through table rows of command
// lines. Each row is parsed into a fresh Values, and the returned outcome is compared with what
// the row expects; accepted rows compare the written fields as well. Accepted lines, refused lines
// and help requests have separate tests because each kind fills the outcome differently: run set,
// a message on err, or the usage on out. The usage text goes into every parser and is expected
// back unchanged.
constexpr const char* kUsage = "usage: demo-program [--port N] [--listen ADDRESS] [--ping N] [--keep] ROUTER [NAME]\n";

// The values a command line leaves, as a program would declare them.
struct Values {
  // The starting values of port, listen and ping are ones their options refuse: -1 lies below both
  // number ranges and "unset" is no IPv4 address. An untouched field can therefore be told from
  // one set to 0, as by "--port=0".
  int port = -1;
  std::string listen = "unset";
  int64_t ping = -1;
  bool keep = false;
  std::string router;
  std::string name = "unset";
};

ProgramArgs::Outcome Parse(const std::vector<std::string>& line, Values& values) {
  ProgramArgs parser("demo-program", kUsage);
  parser.Option("--port", args::Port(values.port));
  parser.Option("--listen", args::IPv4(values.listen));
  // Both bounds are inclusive: the tables accept 0 and 3600 and refuse 3601.
  parser.Option("--ping", args::Number(values.ping, 0, 3600));
  parser.Flag("--keep", values.keep);
  parser.Positional("ROUTER", args::IPv4(values.router));
  parser.Positional("NAME", args::Text(values.name), false);
  return parser.Parse(line);
}

struct TakenCase {
  const char* name;
  std::vector<std::string> line;
  int port;
  const char* listen;
  int64_t ping;
  bool keep;
  const char* named;
};

// GoogleTest finds this overload through the argument's type and prints the row's name instead of
// the raw bytes of the struct.
void PrintTo(const TakenCase& c, std::ostream* os) { *os << c.name; }

class ProgramArgsTakenTest : public ::testing::TestWithParam<TakenCase> {};

TEST_P(ProgramArgsTakenTest, ValuesReachTheirTargets) {
  const TakenCase& c = GetParam();
  Values values;
  const ProgramArgs::Outcome outcome = Parse(c.line, values);
  // EXPECT rather than ASSERT lets the comparisons below run after a refusal too, so one failure
  // shows both the message and the fields that differ.
  EXPECT_TRUE(outcome.run) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(values.port, c.port);
  EXPECT_EQ(values.listen, c.listen);
  EXPECT_EQ(values.ping, c.ping);
  EXPECT_EQ(values.keep, c.keep);
  EXPECT_EQ(values.router, "10.0.0.1");
  EXPECT_EQ(values.name, c.named);
}

// The port rows include both ends of the range, 0 and 65535. "00080" must give 80: leading zeros
// are skipped and do not turn the number into octal. The function at the end supplies the test
// name suffix, so row names must be unique and hold only characters GoogleTest allows there.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramArgsTakenTest,
    ::testing::Values(TakenCase{"PositionalOnly", {"10.0.0.1"}, -1, "unset", -1, false, "unset"},
                      TakenCase{"Everything",
                                {"--port", "65535", "--listen", "127.0.0.2", "--ping", "0", "--keep", "10.0.0.1", "x"},
                                65535, "127.0.0.2", 0, true, "x"},
                      TakenCase{"ValuesAfterEquals", {"--port=0", "--ping=3600", "10.0.0.1"}, 0, "unset", 3600,
                                false, "unset"},
                      TakenCase{"OptionsAfterPositionals", {"10.0.0.1", "--port", "5002"}, 5002, "unset", -1, false,
                                "unset"},
                      TakenCase{"TheLastOfARepeatedOptionHolds", {"--port", "1", "--port", "2", "10.0.0.1"}, 2,
                                "unset", -1, false, "unset"},
                      TakenCase{"LeadingZeros", {"--port", "00080", "10.0.0.1"}, 80, "unset", -1, false, "unset"}),
    [](const ::testing::TestParamInfo<TakenCase>& info) { return std::string(info.param.name); });

struct RefusedCase {
  const char* name;
  std::vector<std::string> line;
  const char* message;  // the line before the usage
};

void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class ProgramArgsRefusedTest : public ::testing::TestWithParam<RefusedCase> {};

// A refusal names the argument and the reason on one line, then the usage,
// on standard error, and ends with status 2; nothing reaches the targets
// after the refused argument.
TEST_P(ProgramArgsRefusedTest, BadArgumentsAreNamedAndEndWithStatusTwo) {
  const RefusedCase& c = GetParam();
  Values values;
  const ProgramArgs::Outcome outcome = Parse(c.line, values);
  EXPECT_FALSE(outcome.run);
  EXPECT_EQ(outcome.status, ProgramArgs::kUsageStatus);
  EXPECT_EQ(outcome.out, "");
  // Compares the whole text, so a second complaint would fail the test. For the line "--keep" it
  // is "demo-program: missing ROUTER", a line break and the usage.
  EXPECT_EQ(outcome.err, std::string("demo-program: ") + c.message + "\n" + kUsage);
}

// Many rows leave out ROUTER as well, yet expect the message about the option: a bad value must be
// reported before the check for missing positionals. "-1" after "--port" is read as its value, not
// as an unknown option. "--port=" gives an empty value, which is refused as no port number, while
// a final "--port" has no value at all and gets a different message.
INSTANTIATE_TEST_SUITE_P(
    Lines, ProgramArgsRefusedTest,
    ::testing::Values(
        RefusedCase{"PortNotANumber", {"--port", "abc", "10.0.0.1"}, "--port \"abc\": not a port number (0 to 65535)"},
        RefusedCase{"PortAboveRange", {"--port", "99999"}, "--port \"99999\": not a port number (0 to 65535)"},
        RefusedCase{"PortOneAboveRange", {"--port", "65536"}, "--port \"65536\": not a port number (0 to 65535)"},
        RefusedCase{"PortBeyondSixtyFourBits",
                    {"--port", "99999999999999999999999"},
                    "--port \"99999999999999999999999\": not a port number (0 to 65535)"},
        RefusedCase{"PortNegative", {"--port", "-1"}, "--port \"-1\": not a port number (0 to 65535)"},
        RefusedCase{"PortWithSign", {"--port", "+80"}, "--port \"+80\": not a port number (0 to 65535)"},
        RefusedCase{"PortWithBlank", {"--port", " 80"}, "--port \" 80\": not a port number (0 to 65535)"},
        RefusedCase{"PortWithTrailingText", {"--port", "80x"}, "--port \"80x\": not a port number (0 to 65535)"},
        RefusedCase{"PortInHex", {"--port", "0x50"}, "--port \"0x50\": not a port number (0 to 65535)"},
        RefusedCase{"PortEmpty", {"--port="}, "--port \"\": not a port number (0 to 65535)"},
        RefusedCase{"OptionWithoutItsValue", {"10.0.0.1", "--port"}, "--port needs a value"},
        RefusedCase{"AddressNotAnAddress", {"--listen", "garbage"}, "--listen \"garbage\": not an IPv4 address (a.b.c.d)"},
        RefusedCase{"AddressShort", {"--listen", "10.1"}, "--listen \"10.1\": not an IPv4 address (a.b.c.d)"},
        RefusedCase{"AddressIPv6", {"--listen", "::1"}, "--listen \"::1\": not an IPv4 address (a.b.c.d)"},
        RefusedCase{"AddressOutOfRange", {"--listen", "127.0.0.256"},
                    "--listen \"127.0.0.256\": not an IPv4 address (a.b.c.d)"},
        RefusedCase{"NumberAboveItsRange", {"--ping", "3601"}, "--ping \"3601\": not a whole number from 0 to 3600"},
        RefusedCase{"NumberWithFraction", {"--ping", "1.5"}, "--ping \"1.5\": not a whole number from 0 to 3600"},
        RefusedCase{"UnknownOption", {"--pong", "1"}, "unknown option \"--pong\""},
        RefusedCase{"UnknownShortOption", {"-p", "1"}, "unknown option \"-p\""},
        RefusedCase{"FlagWithAValue", {"--keep=yes", "10.0.0.1"}, "--keep takes no value"},
        RefusedCase{"PositionalRefused", {"router"}, "ROUTER \"router\": not an IPv4 address (a.b.c.d)"},
        RefusedCase{"RequiredPositionalMissing", {"--keep"}, "missing ROUTER"},
        RefusedCase{"OptionalPositionalEmpty", {"10.0.0.1", ""}, "NAME \"\": must not be empty"},
        RefusedCase{"OneArgumentTooMany", {"10.0.0.1", "a", "b"}, "unexpected argument \"b\""}),
    [](const ::testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// "--help" (or "-h") prints the usage on standard output and ends with
// status 0, whatever else the line holds after it.
TEST(ProgramArgsTest, HelpPrintsTheUsageAndEndsWithStatusZero) {
  // The lines without ROUTER show that help comes before the check for missing positionals. In the
  // last line "abc" would be refused as a port, but "--help" stands before it and ends the parsing
  // first.
  for (const std::vector<std::string>& line : std::vector<std::vector<std::string>>{
           {"--help"}, {"-h"}, {"10.0.0.1", "--help"}, {"--help", "--port", "abc"}}) {
    Values values;
    const ProgramArgs::Outcome outcome = Parse(line, values);
    EXPECT_FALSE(outcome.run);
    EXPECT_EQ(outcome.status, ProgramArgs::kHelpStatus);
    EXPECT_EQ(outcome.out, kUsage);
    EXPECT_EQ(outcome.err, "");
  }
}

// A refusal found after parsing has the same shape as a parser's.
TEST(ProgramArgsTest, LaterRefusalsLookLikeTheParsers) {
  // Nothing is declared or parsed here: Refusal needs only the program name and the usage given to
  // the constructor.
  ProgramArgs parser("demo-program", kUsage);
  const ProgramArgs::Outcome outcome = parser.Refusal("--ca-cert and --ca-key go together");
  EXPECT_FALSE(outcome.run);
  // The literal pins the number that a calling shell sees, which a comparison with the named
  // constant would not do.
  EXPECT_EQ(outcome.status, 2);
  EXPECT_EQ(outcome.err, std::string("demo-program: --ca-cert and --ca-key go together\n") + kUsage);
}

}  // namespace
}  // namespace nexalis::testbed
