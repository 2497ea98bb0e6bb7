#include "common/core/Logging.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <memory>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/core/Semaphore.h"
#include "common/core/Tools.h"
#include "common/core/WorkLoop.h"

namespace nexalis::Core::Logging {
namespace {

namespace fs = std::filesystem;

// The registry has no removal and is shared by the whole process, so every
// test takes channels of its own.
int FreshChannel() {
  static std::atomic<int> next{70000};
  return next++;
}

// Records each message formatted, without a header.
class CapturingWriter : public Writer {
 public:
  struct Entry {
    int level;
    std::string name;
    std::string text;
  };

  void VLog(int level, const char* name, const char* format, va_list args) override {
    char buffer[1024];
    std::vsnprintf(buffer, sizeof(buffer), format, args);
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({level, name ? name : "", buffer});
  }

  std::vector<Entry> Entries() {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_;
  }

  std::vector<int> Levels() {
    std::vector<int> levels;
    for (const auto& entry : Entries()) levels.push_back(entry.level);
    return levels;
  }

 private:
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

class TempDir {
 public:
  TempDir() {
    std::string templ = (fs::temp_directory_path() / "nx_logging_XXXXXX").string();
    path_ = ::mkdtemp(templ.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  return content.str();
}

std::vector<std::string> ReadLines(const fs::path& path) {
  std::vector<std::string> lines;
  std::istringstream in(ReadFile(path));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The message of a line: what follows the 50-column name and its blank.
std::string MessageOf(const std::string& line) {
  static const std::regex kHeader(R"(^\d{8}\.\d{6}\.\d{3} \S{3} +\S* (?:[0-9A-F]{2}|--) .{50,}? )");
  std::smatch match;
  if (!std::regex_search(line, match, kHeader)) return "<no header: " + line + ">";
  return line.substr(match.length(0));
}

std::vector<std::string> MessagesIn(const fs::path& path) {
  std::vector<std::string> messages;
  if (!fs::exists(path)) return messages;
  for (const auto& line : ReadLines(path)) messages.push_back(MessageOf(line));
  return messages;
}

// Whether a whole line is the time stamp, a blank and what `rest` matches.
bool MatchesLine(const std::string& line, const std::string& rest) {
  return std::regex_match(line, std::regex(R"(\d{8}\.\d{6}\.\d{3} )" + rest));
}

// Logs through a writer without the compiler's format checks, so tests can
// hand it formats that fail at run time.
void WriteThrough(Writer& writer, int level, const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  writer.VLog(level, name, format, args);
  va_end(args);
}

TEST(LoggingName, ShortensPrettyNames) {
  const std::string long_plain(200, 'n');
  struct Case {
    std::string pretty;
    std::string expected;
  } cases[] = {
      {"virtual bool nexalis::Settings::UserImpl::PendingConnection_Delete(const nexalis::Settings::NodeId &, "
       "const nexalis::Settings::DevId &)",
       "Settings::UserImpl::PendingConnection_Delete"},
      {"UniFQID::Ptr nexalis::FQIDCache::GetFQID(const nexalis::DevId &)", "FQIDCache::GetFQID"},
      {"static void nexalis::Net::Info::Mac::OnSCPreferencesUpdated(SCPreferencesRef, SCPreferencesNotification, "
       "void *)",
       "Net::Info::Mac::OnSCPreferencesUpdated"},
      // The first blank lies inside the parentheses: no return type to drop.
      {"nexalis::SessionImpl::SessionImpl(Settings::User::Ptr, nexalis::Session::OnLogout)",
       "SessionImpl::SessionImpl"},
      {"conn_id:17", "conn_id:17"},
      {"hub_id:3", "hub_id:3"},
      {"const std::string &nexalis::Settings::User::GetName() const", "Settings::User::GetName"},
      {"void *nexalis::Pool::Alloc(size_t)", "Pool::Alloc"},
      {"static int nexalis::Tools::Count()", "Tools::Count"},
      {"nexalis::Core::WorkLoop::Launch(int)::<lambda()>", "Core::WorkLoop::Launch"},
      {"int main(int, char **)", "main"},
      // A prefix is dropped only when at least two characters follow it.
      {"nexalis::ab", "ab"},
      {"nexalis::a", "nexalis::a"},
      // Without "(" a long name stays whole; with one it is cut to 127.
      {long_plain, long_plain},
      {"void " + std::string(200, 'f') + "(int)", std::string(127, 'f')},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ShortenName(c.pretty.c_str()), c.expected) << c.pretty;
    EXPECT_EQ(Logger(c.pretty.c_str(), 0).GetName(), c.expected) << c.pretty;
  }
  EXPECT_EQ(ShortenName(nullptr), "");
  EXPECT_EQ(Logger(nullptr, 0).GetName(), "");
}

}  // namespace

// A real pretty name from the compiler, inside the product namespace.
namespace Probe {
void NameOfThisFunction(std::string* name) {
  NX_LOGGER(0);
  *name = logger.GetName();
}
}  // namespace Probe

namespace {

TEST(LoggingName, MacroUsesTheCallersPrettyName) {
  std::string name;
  Probe::NameOfThisFunction(&name);
  EXPECT_EQ(name, "Core::Logging::Probe::NameOfThisFunction");
}

TEST(LoggingLevels, ChannelLevelSelectsWhatIsWritten) {
  struct Case {
    int level;  // -1: no level set
    std::vector<int> written;
  } cases[] = {
      {-1, {}},
      {0, {}},
      {1, {1}},
      {2, {1, 2}},
      {3, {1, 2, 3}},
      {4, {1, 2, 3, 4}},
      {5, {1, 2, 3, 4, 5}},
      {9, {1, 2, 3, 4, 5}},
  };
  for (const auto& c : cases) {
    const int channel = FreshChannel();
    CapturingWriter writer;
    AddWriter(&writer, channel);
    if (c.level >= 0) SetLevel(c.level, channel);
    EXPECT_EQ(GetLevel(channel), std::max(c.level, 0));
    Logger logger("Probe::Levels", channel);
    logger.Error("e");
    logger.Warning("w");
    logger.Info("i");
    logger.Debug("d");
    logger.Verbose("v");
    EXPECT_EQ(writer.Levels(), c.written) << "level " << c.level;
  }
}

TEST(LoggingLevels, LoggerKeepsTheLevelItReadAtConstruction) {
  const int channel = FreshChannel();
  CapturingWriter writer;
  AddWriter(&writer, channel);
  SetLevel(1, channel);
  Logger before("Probe::Before", channel);
  SetLevel(5, channel);
  Logger after("Probe::After", channel);

  before.Info("not written");
  before.Error("from before");
  after.Verbose("from after");
  SetLevel(0, channel);
  after.Debug("still written: the level was read at construction");

  const auto entries = writer.Entries();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].text, "from before");
  EXPECT_EQ(entries[0].name, "Probe::Before");
  EXPECT_EQ(entries[1].text, "from after");
  EXPECT_EQ(entries[2].level, kDebug);
  EXPECT_EQ(before.GetLevel(), 1);
  EXPECT_EQ(after.GetLevel(), 5);
}

}  // namespace
namespace Probe {
// One call site logging on a channel chosen by the caller.
void LogFromOneCallSite(int channel, const char* text) {
  NX_LOGGER(channel);
  logger.Info("%s", text);
}
}  // namespace Probe
namespace {

// The call-site form shortens its name once but reads the level at every
// call, on mirrored (low) channels, on negative ones and on high ones.
TEST(LoggingLevels, CallSiteLoggersFollowLevelChangesOnEveryChannelKind) {
  for (const int channel : {kMirroredChannels - 1, -17, kMirroredChannels, FreshChannel()}) {
    const int saved = GetLevel(channel);
    CapturingWriter writer;
    AddWriter(&writer, channel);
    SetLevel(0, channel);
    Probe::LogFromOneCallSite(channel, "off");
    SetLevel(kInfo, channel);
    Probe::LogFromOneCallSite(channel, "on");
    SetLevel(kWarning, channel);
    Probe::LogFromOneCallSite(channel, "off again");
    SetLevel(saved, channel);
    const auto entries = writer.Entries();
    ASSERT_EQ(entries.size(), 1u) << "channel " << channel;
    EXPECT_EQ(entries[0].text, "on");
    EXPECT_EQ(entries[0].name, "Core::Logging::Probe::LogFromOneCallSite");
  }
}

TEST(LoggingName, CopiedLoggersKeepTheirNames) {
  Logger own("Probe::Own", 0);
  Logger copy(own);
  Logger assigned("Probe::Other", 0);
  assigned = own;
  own = Logger("Probe::Changed", 0);
  EXPECT_EQ(copy.GetName(), "Probe::Own");
  EXPECT_EQ(assigned.GetName(), "Probe::Own");
  EXPECT_EQ(own.GetName(), "Probe::Changed");
  static const CallSite site("void Probe::Site()");  // call sites live for the process
  Logger borrowed(site, 0);
  Logger borrowed_copy(borrowed);
  EXPECT_EQ(borrowed_copy.GetName(), "Probe::Site");
  EXPECT_EQ(&borrowed_copy.GetName(), &site.GetName());
}

}  // namespace
namespace Probe {
// The forms taking a va_list, as a caller's variadic function hands them on.
void LogThroughLogV(Logger& logger, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.LogV(level, format, args);
  va_end(args);
}
void LogThroughVLog(Logger& logger, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  logger.VLog(level, "Probe::Named", format, args);
  va_end(args);
}
void LogThroughChannel(int channel, int level, const char* format, ...) {
  va_list args;
  va_start(args, format);
  WriteToChannel(channel, level, "Probe::Bridge", format, args);
  va_end(args);
}
}  // namespace Probe
namespace {

// Log, LogV and VLog take the level from the caller and write only what the
// logger's level admits, as Error ... Verbose do: at every channel level,
// each of the three forms writes exactly the lines at or below it.
TEST(LoggingLevels, EveryEntryPointTestsTheLoggersLevel) {
  const int channel_levels[] = {-1, 0, kError, kWarning, kInfo, kDebug, kVerbose};
  for (const int channel_level : channel_levels) {
    SCOPED_TRACE("channel level " + std::to_string(channel_level));
    const int channel = FreshChannel();
    CapturingWriter writer;
    AddWriter(&writer, channel);
    if (channel_level >= 0) SetLevel(channel_level, channel);
    Logger logger("Probe::Entry", channel);
    std::vector<std::string> expected;
    for (int level = kError; level <= kVerbose; ++level) {
      logger.Log(level, "Log %d", level);
      Probe::LogThroughLogV(logger, level, "LogV %d", level);
      Probe::LogThroughVLog(logger, level, "VLog %d", level);
      if (level > channel_level) continue;
      for (const char* form : {"Log", "LogV", "VLog"}) expected.push_back(std::string(form) + " " + std::to_string(level));
    }
    std::vector<std::string> written;
    for (const auto& entry : writer.Entries()) {
      written.push_back(entry.text);
      EXPECT_EQ(entry.level, std::stoi(entry.text.substr(entry.text.find(' ') + 1))) << entry.text;
      EXPECT_EQ(entry.name, entry.text.rfind("VLog", 0) == 0 ? "Probe::Named" : "Probe::Entry") << entry.text;
    }
    EXPECT_EQ(written, expected);
  }
}

// A bridge that applied a level of its own hands its lines to the channel's
// writers whatever the channel's level.
TEST(LoggingRegistry, WriteToChannelReachesTheWritersWhateverTheLevel) {
  const int channel = FreshChannel();
  CapturingWriter writer;
  AddWriter(&writer, channel);
  Probe::LogThroughChannel(channel, kDebug, "unset %d", 1);
  SetLevel(kError, channel);
  Probe::LogThroughChannel(channel, kVerbose, "below %d", 2);
  const auto entries = writer.Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].text, "unset 1");
  EXPECT_EQ(entries[0].level, kDebug);
  EXPECT_EQ(entries[0].name, "Probe::Bridge");
  EXPECT_EQ(entries[1].text, "below 2");
  EXPECT_EQ(entries[1].level, kVerbose);
  Probe::LogThroughChannel(FreshChannel(), kError, "a channel without writers drops it");
}

TEST(LoggingRegistry, EveryWriterOfTheChannelGetsItsOwnArguments) {
  const int channel = FreshChannel();
  const int other = FreshChannel();
  CapturingWriter first, second, elsewhere;
  AddWriter(&first, channel);
  AddWriter(&second, channel);
  AddWriter(&first, channel);  // a writer is in a channel's set once
  AddWriter(&first, other);    // and may serve several channels
  AddWriter(&elsewhere, other);
  AddWriter(nullptr, channel);
  SetLevel(3, channel);
  EXPECT_TRUE(Initialized());

  Logger logger("Probe::Dispatch", channel);
  logger.Info("%s=%d %s", "answer", 42, "done");
  for (CapturingWriter* writer : {&first, &second}) {
    const auto entries = writer->Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].text, "answer=42 done");
  }
  EXPECT_TRUE(elsewhere.Entries().empty());

  // A channel without writers drops the message.
  const int empty = FreshChannel();
  SetLevel(5, empty);
  Logger("Probe::Nowhere", empty).Error("nobody listens");
}

class FileWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { Tools::SetThreadName("logging-test"); }

  TempDir dir_;
};

TEST_F(FileWriterTest, LineHeaderHasTheFixedColumns) {
  FileWriter writer;
  const fs::path file = dir_.path() / "line.log";
  writer.SetFilename(file);
  const int64_t before = Tools::Time() / 1000;
  WriteThrough(writer, kInfo, "Probe::Header", "hello %s", "world");
  WriteThrough(writer, 7, "Probe::Header", "odd level");
  WriteThrough(writer, kError, std::string(60, 'N').c_str(), "long name");
  Tools::SetThreadName(std::string(45, 'T').c_str());
  WriteThrough(writer, kVerbose, "V", "long thread");
  const int64_t after = Tools::Time() / 1000;

  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 4u);
  const std::regex info(R"(^(\d{8}\.\d{6})\.\d{3} INF {27}logging-test -- Probe::Header {37} hello world$)");
  std::smatch match;
  ASSERT_TRUE(std::regex_match(lines[0], match, info)) << lines[0];
  EXPECT_TRUE(MatchesLine(lines[1], R"(\?\?\? {27}logging-test -- Probe::Header {37} odd level)")) << lines[1];
  // Longer names are printed whole.
  EXPECT_TRUE(MatchesLine(lines[2], R"(ERR {27}logging-test -- N{60} long name)")) << lines[2];
  EXPECT_TRUE(MatchesLine(lines[3], R"(VRB T{45} -- V {49} long thread)")) << lines[3];

  // The time is the local time of the wall clock.
  struct tm parsed {};
  ASSERT_NE(strptime(match[1].str().c_str(), "%Y%m%d.%H%M%S", &parsed), nullptr);
  parsed.tm_isdst = -1;
  const int64_t stamp = static_cast<int64_t>(mktime(&parsed));
  EXPECT_GE(stamp, before - 1);
  EXPECT_LE(stamp, after + 1);

  // The size counts every byte written.
  EXPECT_EQ(static_cast<uintmax_t>(writer.GetSize()), fs::file_size(file));
}

TEST_F(FileWriterTest, WorkerLinesCarryTheLoopNameAndIteration) {
  FileWriter writer;
  const fs::path file = dir_.path() / "loop.log";
  writer.SetFilename(file);
  auto loop = WorkLoop::Create("wl:conn_id:12");
  loop->Launch(1);
  constexpr int kTasks = 257;
  for (int i = 0; i < kTasks; ++i) {
    loop->Perform([&writer] { WriteThrough(writer, kDebug, "Probe::Loop", "task"); });
  }
  loop->Terminate(false);

  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), static_cast<size_t>(kTasks));
  const std::regex pattern(R"(^\d{8}\.\d{6}\.\d{3} DBG {26}wl:conn_id:12 ([0-9A-F]{2}) Probe::Loop {39} task$)");
  std::vector<std::string> iterations;
  for (const auto& line : lines) {
    std::smatch match;
    ASSERT_TRUE(std::regex_match(line, match, pattern)) << line;
    iterations.push_back(match[1]);
  }
  EXPECT_EQ(iterations[0], "01");
  EXPECT_EQ(iterations[254], "FF");
  EXPECT_EQ(iterations[255], "01");  // never "00"
  EXPECT_EQ(iterations[256], "02");
}

TEST_F(FileWriterTest, OverlongMessageIsCutAndEndsWithANewline) {
  FileWriter writer;
  const fs::path file = dir_.path() / "long.log";
  writer.SetFilename(file);
  const std::string huge(40000, 'x');
  WriteThrough(writer, kInfo, "Probe::Long", "%s", huge.c_str());
  WriteThrough(writer, kInfo, "Probe::Long", "after");

  const std::string content = ReadFile(file);
  const size_t first_end = content.find('\n');
  ASSERT_NE(first_end, std::string::npos);
  const size_t first_length = first_end + 1;
  EXPECT_LE(first_length, kLineBufferBytes - 2);
  EXPECT_GT(first_length, kLineBufferBytes - 4);
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0]), std::string(MessageOf(lines[0]).size(), 'x'));
  EXPECT_EQ(MessageOf(lines[1]), "after");
  EXPECT_EQ(static_cast<uintmax_t>(writer.GetSize()), fs::file_size(file));
}

TEST_F(FileWriterTest, FailedFormattingWritesTheOverflowText) {
  FileWriter writer;
  const fs::path file = dir_.path() / "fail.log";
  writer.SetFilename(file);
  // A wide character the C locale cannot convert makes the formatting fail.
  const wchar_t euro[] = {0x20AC, 0};
  WriteThrough(writer, kWarning, "Probe::Fail", "%ls", euro);
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(MessageOf(lines[0]), "<buffer overflow error>: %ls");
}

TEST_F(FileWriterTest, MessageWithAZeroByteEndsThere) {
  FileWriter writer;
  const fs::path file = dir_.path() / "zero.log";
  writer.SetFilename(file);
  WriteThrough(writer, kInfo, "Probe::Zero", "ab%ccd", 0);
  WriteThrough(writer, kInfo, "Probe::Zero", "next");
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(MessageOf(lines[0]), "ab");
  EXPECT_EQ(MessageOf(lines[1]), "next");
  EXPECT_EQ(static_cast<uintmax_t>(writer.GetSize()), fs::file_size(file));
}

// Whatever a message holds, one call is one line: a newline (a forged
// line after it), a carriage return, an escape sequence and other control
// characters are written escaped; an overlong message with them is still
// cut within the line's room.
TEST_F(FileWriterTest, ControlCharactersAreEscapedSoOneCallIsOneLine) {
  FileWriter writer;
  const fs::path file = dir_.path() / "forged.log";
  writer.SetFilename(file);
  const std::string forged = "tag\n20991231.235959.999 ERR FORGED-LINE deleted\r\t\x1b[2J\x7f end";
  WriteThrough(writer, kInfo, "Probe::Forged", "got {%s}", forged.c_str());
  std::string many;
  for (int i = 0; i < 20000; ++i) many += "\n";
  WriteThrough(writer, kInfo, "Probe::Forged", "%s", many.c_str());
  WriteThrough(writer, kInfo, "Probe::Forged", "after");

  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(MessageOf(lines[0]), "got {tag\\n20991231.235959.999 ERR FORGED-LINE deleted\\r\\t\\x1B[2J\\x7F end}");
  EXPECT_EQ(MessageOf(lines[1]).substr(0, 6), "\\n\\n\\n");
  EXPECT_LE(lines[1].size() + 1, kLineBufferBytes - 2);
  EXPECT_EQ(MessageOf(lines[2]), "after");
  EXPECT_EQ(static_cast<uintmax_t>(writer.GetSize()), fs::file_size(file));
}

// A text from outside as a log line shows it: escaped, and cut after the
// bytes allowed, never inside a character.
TEST(LoggingExcerpt, EscapesAndCutsAtACharactersStart) {
  const struct {
    std::string text;
    size_t max;
    std::string shown;
  } cases[] = {
      {"plain", 64, "plain"},
      {"a\nb\x01", 64, "a\\nb\\x01"},
      {"a\\nb\\", 64, "a\\\\nb\\\\"},  // a literal backslash is told from an escape
      {std::string(100, 'x'), 10, std::string(10, 'x') + "..."},
      {"ab\xC3\xA9" "cd", 3, "ab..."},                  // é would be cut in two
      {"ab\xE2\x82\xAC" "cd", 4, "ab..."},              // so would €
      {"ab\xE2\x82\xAC" "cd", 5, "ab\xE2\x82\xAC..."},  // whole
      {"", 4, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Excerpt(c.text, c.max), c.shown);
  }
  EXPECT_EQ(Excerpt(std::string(1000, 'y')).size(), kExcerptChars + 3);
}

// The request tags the daemon makes stay whole with the longest host name
// (255 bytes), their counter included, so that a reply is matched to its
// request; a longer text is still cut.
TEST(LoggingExcerpt, TheDaemonsOwnTagsStayWhole) {
  const std::string host(255, 'h');
  for (const std::string prefix : {"gui-", "master-"}) {
    const std::string tag = prefix + host + "-9223372036854775807-18446744073709551615";
    EXPECT_EQ(Excerpt(tag, kTagExcerptChars), tag);
  }
  EXPECT_EQ(Excerpt(std::string(1000, 't'), kTagExcerptChars), std::string(kTagExcerptChars, 't') + "...");
}

TEST_F(FileWriterTest, UnopenableFileDropsLines) {
  FileWriter writer;
  writer.SetFilename(dir_.path() / "missing" / "x.log");
  EXPECT_EQ(writer.GetSize(), 0);
  WriteThrough(writer, kError, "Probe::Missing", "dropped");
  EXPECT_EQ(writer.GetSize(), 0);
  EXPECT_FALSE(fs::exists(dir_.path() / "missing"));
}

TEST_F(FileWriterTest, AppendsToAnExistingFileAndCountsItsSize) {
  const fs::path file = dir_.path() / "existing.log";
  std::ofstream(file) << "earlier line\n";
  FileWriter writer;
  writer.SetFilename(file);
  EXPECT_EQ(writer.GetSize(), 13);
  WriteThrough(writer, kInfo, "Probe::Append", "later");
  const auto lines = ReadLines(file);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "earlier line");
  EXPECT_EQ(MessageOf(lines[1]), "later");
  EXPECT_EQ(static_cast<uintmax_t>(writer.GetSize()), fs::file_size(file));
}

TEST_F(FileWriterTest, NewLogFileModeDependsOnTheUser) {
  const mode_t old_mask = ::umask(0);
  FileWriter writer;
  const fs::path file = dir_.path() / "mode.log";
  writer.SetFilename(file);
  ::umask(old_mask);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // A root process keeps its logs to itself; others create them as fopen would.
  EXPECT_EQ(st.st_mode & 0777, ::geteuid() == 0 ? 0600u : 0666u);
}

// Mended: a root process's log kept the mode it had (0644: readable by every
// user) and a symbolic link in its place was followed, so the daemon wrote
// (and rotation truncated) wherever it pointed. Under umask 0 too, root's
// logs are 0600 and a link, or anything but a regular file, is refused.
TEST_F(FileWriterTest, RootLogsArePrivateAndNeverFollowALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "the modes asked of a root process";
  const mode_t old_mask = ::umask(0);
  // An existing log readable by others is made private.
  const fs::path existing = dir_.path() / "existing.log";
  std::ofstream(existing) << "earlier\n";
  ::chmod(existing.c_str(), 0644);
  FileWriter writer;
  writer.SetFilename(existing);
  // A rotating writer's fresh files too.
  std::unique_ptr<RotatingFileWriter> rotating(CreateRotatingFileWriter(dir_.path() / "daemon.log", 100, 2));
  for (int i = 0; i < 5; ++i) WriteThrough(*rotating, kInfo, "Probe::Mode", "line %d", i);
  ::umask(old_mask);
  EXPECT_TRUE(writer.IsOpen());
  for (const fs::path& file : {existing, dir_.path() / "daemon.log", dir_.path() / "daemon.1.log"}) {
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << file;
  }

  // A symbolic link in the log's place: refused, the target untouched, by
  // the writer and by its rotation alike.
  const fs::path target = dir_.path() / "target";
  std::ofstream(target) << "keep me\n";
  const fs::path link = dir_.path() / "linked.log";
  fs::create_symlink(target, link);
  FileWriter linked;
  linked.SetFilename(link);
  EXPECT_FALSE(linked.IsOpen());
  EXPECT_EQ(linked.GetOpenError(), ELOOP);
  WriteThrough(linked, kError, "Probe::Link", "must not land");
  RotatingFileWriter::TruncateFile(link);
  std::unique_ptr<RotatingFileWriter> rotatingLinked(CreateRotatingFileWriter(link, 10, 0));
  EXPECT_FALSE(rotatingLinked->IsOpen());
  rotatingLinked->Rotate();
  EXPECT_EQ(ReadLines(target), std::vector<std::string>{"keep me"});

  // A FIFO would block the open: refused as no regular file.
  const fs::path fifo = dir_.path() / "fifo.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileWriter piped;
  piped.SetFilename(fifo);
  EXPECT_FALSE(piped.IsOpen());
  EXPECT_EQ(piped.GetOpenError(), EINVAL);
}

TEST(StderrWriter, IsOneWriterOnStandardError) {
  FileWriter* writer = GetStderrWriter();
  ASSERT_NE(writer, nullptr);
  EXPECT_EQ(writer, GetStderrWriter());
  const int size_before = writer->GetSize();
  const int channel = FreshChannel();
  AddWriter(writer, channel);
  SetLevel(1, channel);
  testing::internal::CaptureStderr();
  Logger("Probe::Stderr", channel).Error("to standard error");
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_EQ(writer->GetSize() - size_before, static_cast<int>(out.size()));
  EXPECT_NE(out.find("Probe::Stderr"), std::string::npos) << out;
  EXPECT_NE(out.find(" to standard error\n"), std::string::npos) << out;
}

// Rotation. Every line of these tests has the same length: the header has
// fixed columns and the messages are "line NN".
class RotatingWriterTest : public ::testing::Test {
 protected:
  void SetUp() override { Tools::SetThreadName("rotation-test"); }

  static void WriteLines(Writer& writer, int first, int last) {
    for (int i = first; i <= last; ++i) WriteThrough(writer, kInfo, "Probe::Rotate", "line %02d", i);
  }

  // One line's length in bytes.
  int LineBytes() {
    TempDir scratch;
    FileWriter writer;
    writer.SetFilename(scratch.path() / "measure.log");
    WriteLines(writer, 0, 0);
    return writer.GetSize();
  }

  std::vector<std::string> Messages(const fs::path& file) { return MessagesIn(file); }

  size_t FileCount() {
    return static_cast<size_t>(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()));
  }

  TempDir dir_;
};

TEST_F(RotatingWriterTest, NamesOfLiveFileAndBackups) {
  struct Case {
    std::string file;
    std::string live, first_backup;
  } cases[] = {
      {"daemon.log", "daemon.log", "daemon.1.log"},
      {"a.b.c", "a.b.c", "a.b.1.c"},
      {"noext", "noext", "noext.1"},
      {".hidden", ".hidden", ".1.hidden"},
  };
  for (const auto& c : cases) {
    std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(dir_.path() / c.file, 1000, 2));
    EXPECT_EQ(writer->GetFullPath(), dir_.path() / c.live);
    EXPECT_EQ(writer->GetBackupPath(1), dir_.path() / c.first_backup);
    EXPECT_TRUE(fs::exists(dir_.path() / c.live)) << c.file;
  }
  std::unique_ptr<RotatingFileWriter> cli(CreateRotatingFileWriter(dir_.path(), "cli", ".log", 1048576, 3));
  EXPECT_EQ(cli->GetFullPath(), dir_.path() / "cli.log");
  EXPECT_EQ(cli->GetBackupPath(3), dir_.path() / "cli.3.log");
}

TEST_F(RotatingWriterTest, HundredByteMaximumWithTwoBackups) {
  // Every line is longer than 100 bytes, so each line rotates right after it
  // is written: the live file is left empty and the newest line is backup 1.
  std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(dir_.path() / "daemon.log", 100, 2));
  const fs::path live = dir_.path() / "daemon.log";
  const fs::path b1 = dir_.path() / "daemon.1.log";
  const fs::path b2 = dir_.path() / "daemon.2.log";
  ASSERT_GT(LineBytes(), 100);

  WriteLines(*writer, 1, 1);
  EXPECT_EQ(Messages(live), std::vector<std::string>{});
  EXPECT_EQ(Messages(b1), std::vector<std::string>{"line 01"});
  EXPECT_FALSE(fs::exists(b2));

  WriteLines(*writer, 2, 2);
  EXPECT_EQ(Messages(b1), std::vector<std::string>{"line 02"});
  EXPECT_EQ(Messages(b2), std::vector<std::string>{"line 01"});

  WriteLines(*writer, 3, 3);  // line 01 is gone: only two backups are kept
  EXPECT_EQ(Messages(live), std::vector<std::string>{});
  EXPECT_EQ(Messages(b1), std::vector<std::string>{"line 03"});
  EXPECT_EQ(Messages(b2), std::vector<std::string>{"line 02"});
  EXPECT_EQ(FileCount(), 3u);
  EXPECT_EQ(writer->GetSize(), 0);
}

TEST_F(RotatingWriterTest, RotatesAfterTheLineThatPassesTheMaximum) {
  const int line = LineBytes();
  struct Case {
    int max_bytes;
    // Where lines 1..7 are after writing them: live, backup 1, backup 2.
    std::vector<std::string> live, b1, b2;
  } cases[] = {
      // Exactly two lines fit: the size must exceed the maximum to rotate.
      {2 * line, {"line 07"}, {"line 04", "line 05", "line 06"}, {"line 01", "line 02", "line 03"}},
      {2 * line - 1, {"line 07"}, {"line 05", "line 06"}, {"line 03", "line 04"}},
      {2 * line - line / 2, {"line 07"}, {"line 05", "line 06"}, {"line 03", "line 04"}},
      {line, {"line 07"}, {"line 05", "line 06"}, {"line 03", "line 04"}},
      {3 * line, {"line 05", "line 06", "line 07"}, {"line 01", "line 02", "line 03", "line 04"}, {}},
      // Every line passes the maximum.
      {line - 1, {}, {"line 07"}, {"line 06"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(dir.path(), "d", ".log", c.max_bytes, 2));
    WriteLines(*writer, 1, 7);
    EXPECT_EQ(MessagesIn(dir.path() / "d.log"), c.live) << "max " << c.max_bytes;
    EXPECT_EQ(MessagesIn(dir.path() / "d.1.log"), c.b1) << "max " << c.max_bytes;
    EXPECT_EQ(MessagesIn(dir.path() / "d.2.log"), c.b2) << "max " << c.max_bytes;
    EXPECT_FALSE(fs::exists(dir.path() / "d.3.log"));
    EXPECT_EQ(static_cast<uintmax_t>(writer->GetSize()), fs::file_size(dir.path() / "d.log"));
  }
}

TEST_F(RotatingWriterTest, FileAtTheMaximumRotatesAtCreation) {
  struct Case {
    int existing_bytes;
    bool rotates;
  } cases[] = {{100, true}, {150, true}, {99, false}, {0, false}};
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path live = dir.path() / "daemon.log";
    std::ofstream(live) << std::string(static_cast<size_t>(c.existing_bytes), 'a');
    std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(live, 100, 2));
    if (c.rotates) {
      EXPECT_EQ(fs::file_size(live), 0u) << c.existing_bytes;
      EXPECT_EQ(fs::file_size(dir.path() / "daemon.1.log"), static_cast<uintmax_t>(c.existing_bytes));
      EXPECT_EQ(writer->GetSize(), 0);
    } else {
      EXPECT_EQ(fs::file_size(live), static_cast<uintmax_t>(c.existing_bytes));
      EXPECT_FALSE(fs::exists(dir.path() / "daemon.1.log"));
      EXPECT_EQ(writer->GetSize(), c.existing_bytes);
    }
  }
}

TEST_F(RotatingWriterTest, NoBackupsTruncatesTheOneFile) {
  const int line = LineBytes();
  std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(dir_.path(), "solo", ".log", 2 * line, 0));
  const fs::path live = dir_.path() / "solo.log";
  WriteLines(*writer, 1, 2);
  EXPECT_EQ(Messages(live), (std::vector<std::string>{"line 01", "line 02"}));
  WriteLines(*writer, 3, 3);  // passes the maximum: the file is emptied
  EXPECT_EQ(fs::file_size(live), 0u);
  WriteLines(*writer, 4, 4);
  EXPECT_EQ(Messages(live), std::vector<std::string>{"line 04"});
  EXPECT_EQ(FileCount(), 1u);
}

TEST_F(RotatingWriterTest, ExplicitRotateAlwaysRotates) {
  std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(dir_.path() / "daemon.log", 100000, 2));
  WriteLines(*writer, 1, 1);
  writer->Rotate();
  EXPECT_EQ(MessagesIn(dir_.path() / "daemon.1.log"), std::vector<std::string>{"line 01"});
  EXPECT_EQ(writer->GetSize(), 0);
  WriteLines(*writer, 2, 2);
  EXPECT_EQ(Messages(dir_.path() / "daemon.log"), std::vector<std::string>{"line 02"});
}

TEST_F(RotatingWriterTest, MissingBackupInTheMiddleIsSkipped) {
  std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(dir_.path() / "daemon.log", 100000, 3));
  std::ofstream(dir_.path() / "daemon.3.log") << "oldest\n";
  WriteLines(*writer, 1, 1);
  writer->Rotate();  // backup 2 is missing: backup 3 is removed, the live file becomes 1
  EXPECT_FALSE(fs::exists(dir_.path() / "daemon.3.log"));
  EXPECT_FALSE(fs::exists(dir_.path() / "daemon.2.log"));
  EXPECT_EQ(Messages(dir_.path() / "daemon.1.log"), std::vector<std::string>{"line 01"});
}

TEST_F(RotatingWriterTest, ConcurrentWritersLoseNoLineAndNeverRotateTwice) {
  constexpr int kThreads = 4;
  constexpr int kLinesPerThread = 100;
  constexpr int kBackups = 1000;  // enough that nothing is removed
  const int line = LineBytes();
  const int max_bytes = 5 * line;
  std::unique_ptr<RotatingFileWriter> writer(CreateRotatingFileWriter(dir_.path(), "c", ".log", max_bytes, kBackups));

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&writer, t] {
      Tools::SetThreadName("rotation-test");
      for (int i = 0; i < kLinesPerThread; ++i) WriteThrough(*writer, kInfo, "Probe::Rotate", "t%d %02d", t, i);
    });
  }
  for (auto& thread : threads) thread.join();

  size_t lines = 0;
  for (const auto& entry : fs::directory_iterator(dir_.path())) {
    const auto messages = MessagesIn(entry.path());
    for (const auto& message : messages) {
      EXPECT_TRUE(std::regex_match(message, std::regex(R"(t\d \d\d)"))) << message;
    }
    lines += messages.size();
    if (entry.path().filename() != "c.log") {
      // A backup is only made from a file above the maximum: a second
      // rotation right after the first would leave a small or empty one.
      EXPECT_GT(fs::file_size(entry.path()), static_cast<uintmax_t>(max_bytes)) << entry.path();
    }
  }
  EXPECT_EQ(lines, static_cast<size_t>(kThreads * kLinesPerThread));
}

// Forks `processes` children, each with a thread named `threadName` and a
// writer of its own from `makeWriter`; they all start `write` at once, and
// each must exit cleanly. Use with ASSERT_NO_FATAL_FAILURE.
void WriteFromSeveralProcesses(int processes, const char* threadName, const std::function<Writer*()>& makeWriter,
                               const std::function<void(Writer&, int)>& write) {
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  std::vector<pid_t> children;
  for (int p = 0; p < processes; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(gate[1]);
      Tools::SetThreadName(threadName);
      Writer* writer = makeWriter();
      char byte;
      (void)!::read(gate[0], &byte, 1);  // every process starts writing at once
      write(*writer, p);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  ::close(gate[0]);
  ::close(gate[1]);
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
}

// Several processes write one log at once, each with a writer of its own
// (as concurrent nxcli runs write cli.log): each fill of the file is rotated
// once, so every backup is a full one, and only what the backup count drops
// is lost: with room for everything, nothing; with two backups, the oldest
// lines of each process and nothing after them.
TEST_F(RotatingWriterTest, WritersInSeveralProcessesRotateOncePerFill) {
  constexpr int kProcesses = 6;
  constexpr int kLinesPerProcess = 150;
  const int line = LineBytes();
  const int max_bytes = 12 * line;
  struct Case {
    int backups;
    bool keepsAll;
  } cases[] = {{1000, true}, {2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE("backups " + std::to_string(c.backups));
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFromSeveralProcesses(
        kProcesses, "rotation-test",
        [&]() -> Writer* { return CreateRotatingFileWriter(dir.path(), "cli", ".log", max_bytes, c.backups); },
        [&](Writer& writer, int p) {
          for (int i = 0; i < kLinesPerProcess; ++i) WriteThrough(writer, kInfo, "Probe::Rotate", "p%d %03d", p, i);
        }));

    std::vector<std::vector<int>> kept(kProcesses);
    int backups = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      for (const std::string& message : MessagesIn(entry.path())) {
        int p = -1;
        int i = -1;
        ASSERT_EQ(std::sscanf(message.c_str(), "p%d %d", &p, &i), 2) << message;
        ASSERT_TRUE(p >= 0 && p < kProcesses) << message;
        kept[static_cast<size_t>(p)].push_back(i);
      }
      if (entry.path().filename() == "cli.log") continue;
      ++backups;
      // A backup is made only of a file above the maximum: a second rotation
      // of one fill would leave a small one and drop history.
      EXPECT_GT(fs::file_size(entry.path()), static_cast<uintmax_t>(max_bytes)) << entry.path();
    }
    if (!c.keepsAll) {
      EXPECT_EQ(backups, c.backups);
    }
    size_t keptLines = 0;
    for (int p = 0; p < kProcesses; ++p) {
      std::vector<int>& lines = kept[static_cast<size_t>(p)];
      std::sort(lines.begin(), lines.end());
      SCOPED_TRACE("process " + std::to_string(p));
      keptLines += lines.size();
      if (c.keepsAll) {
        ASSERT_EQ(lines.size(), static_cast<size_t>(kLinesPerProcess));
      }
      // What is kept of a process is its last lines, each once (none of a
      // process that ended before the fills that are kept).
      if (lines.empty()) continue;
      EXPECT_EQ(lines.back(), kLinesPerProcess - 1);
      for (size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k], kLinesPerProcess - static_cast<int>(lines.size()) + static_cast<int>(k));
      }
    }
    // Every backup is a full one: more than the maximum each.
    EXPECT_GT(keptLines * static_cast<size_t>(line), static_cast<size_t>(backups * max_bytes));
  }
}

// Several processes append long lines to one file at once, each with a
// writer of its own (as concurrent nxcli runs write cli.log): each line
// reaches the file in one write, so every line is found whole, never torn
// by another process's line. Lines longer than a stdio buffer, up to the
// line buffer, and messages longer than that (cut to it); plain and
// rotating writers alike.
TEST(SeveralProcessesOneFile, LongLinesStayWhole) {
  constexpr int kProcesses = 8;
  constexpr int kLinesPerProcess = 60;
  const size_t kSizes[] = {4097, 5000, 8191, 9000, 16384, 24000, 32000, 70000, 100000};
  struct Case {
    const char* writer;
    int max_bytes;  // 0: a plain writer
  } cases[] = {{"plain", 0}, {"rotating", 1 << 30}, {"rotating often", 512 << 10}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.writer);
    TempDir dir;
    ASSERT_NO_FATAL_FAILURE(WriteFromSeveralProcesses(
        kProcesses, "several-test",
        [&]() -> Writer* {
          if (c.max_bytes != 0) return CreateRotatingFileWriter(dir.path(), "cli", ".log", c.max_bytes, 1000);
          auto* plain = new FileWriter();
          plain->SetFilename(dir.path() / "cli.log");
          return plain;
        },
        [&](Writer& writer, int p) {
          for (int i = 0; i < kLinesPerProcess; ++i) {
            const size_t size = kSizes[static_cast<size_t>(p + i) % std::size(kSizes)];
            const std::string filler(size, static_cast<char>('a' + p));
            WriteThrough(writer, kInfo, "Probe::Long", "p%d i%d n%zu %s", p, i, size, filler.c_str());
          }
        }));

    std::vector<std::vector<int>> seen(kProcesses, std::vector<int>(kLinesPerProcess, 0));
    size_t torn = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
      for (const std::string& line : ReadLines(entry.path())) {
        // The header, then "p<p> i<i> n<size> " and the filler.
        const size_t name = line.find(" Probe::Long ");
        const size_t start = name == std::string::npos ? std::string::npos : line.find_first_not_of(' ', name + 12);
        int p = -1;
        int i = -1;
        size_t size = 0;
        int prefix = 0;
        if (start == std::string::npos ||
            std::sscanf(line.c_str() + start, "p%d i%d n%zu %n", &p, &i, &size, &prefix) != 3 || prefix == 0 ||
            p < 0 || p >= kProcesses || i < 0 || i >= kLinesPerProcess) {
          ++torn;
          continue;
        }
        const std::string filler = line.substr(start + static_cast<size_t>(prefix));
        const bool pure = filler.find_first_not_of(static_cast<char>('a' + p)) == std::string::npos;
        // Whole: the filler as long as written, or cut at the line buffer's end.
        const bool whole = filler.size() == size ||
                           (size > filler.size() && line.size() + 1 > kLineBufferBytes - 4 &&
                            line.size() + 1 <= kLineBufferBytes - 2);
        if (!pure || !whole) {
          ++torn;
          continue;
        }
        ++seen[static_cast<size_t>(p)][static_cast<size_t>(i)];
      }
    }
    EXPECT_EQ(torn, 0u);
    // Each line is there once, whole.
    std::string wrong;
    for (int p = 0; p < kProcesses; ++p) {
      for (int i = 0; i < kLinesPerProcess; ++i) {
        const int count = seen[static_cast<size_t>(p)][static_cast<size_t>(i)];
        if (count != 1) wrong += " p" + std::to_string(p) + " i" + std::to_string(i) + ":" + std::to_string(count);
      }
    }
    EXPECT_EQ(wrong, "");
  }
}

TEST_F(RotatingWriterTest, RegisteredOnAChannelThroughALogger) {
  const int channel = FreshChannel();
  // Attached writers live until the process ends.
  RotatingFileWriter* writer = CreateRotatingFileWriter(dir_.path() / "daemon.log", 10485760, 5);
  AddWriter(writer, channel);
  SetLevel(3, channel);
  Logger logger("virtual void nexalis::Probe::Run(int)", channel);
  logger.Info("value %d", 5);
  logger.Debug("not at level 3");
  const auto lines = ReadLines(dir_.path() / "daemon.log");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(MatchesLine(lines[0], R"(INF {26}rotation-test -- Probe::Run {40} value 5)")) << lines[0];
}

}  // namespace
}  // namespace nexalis::Core::Logging
