// The application's texts read from files: the first byte picks the reader,
// the rest is the file's text.
//   even  the first line of a log file left by an earlier run, read as the
//         rolling log file opens it, and read straight as a stamp
//         ("yyMMdd.HHmmss.SSS", the process's time zone set to UTC);
//   odd   the user's localisation table (<resources>/fz/Localizable.json),
//         looked up beside the development language's own table.
//
// Oracles:
//   - a stamp is read exactly when its 17 characters have the form and
//     their fields are within range; one of a day the calendar has prints
//     back as those 17 characters, any other (before 2100) prints to a stamp
//     that reads back to the same time; the log file keeps what was there and appends
//     a line after it;
//   - a table that is a JSON object gives each of its text members as it
//     stands, and every other key the development language's text (or the
//     key itself); one error line for each member that is not a text, one
//     for a table that is not an object, none otherwise.
#include <json/value.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>

#include "common/core/Logging.h"
#include "common/jsontext/TextReader.h"
#include "fuzz/CountingWriter.h"
#include "fuzz/OwnFolder.h"
#include "gui/app/AppLog.h"
#include "gui/app/RollingLogFile.h"
#include "gui/base/Localizer.h"

namespace {

using nexalis::gui::Localizer;
using nexalis::gui::RollingLogFile;

constexpr size_t kStampChars = 17;  // "yyMMdd.HHmmss.SSS"
constexpr int kLocalizerLogChannel = 0;
constexpr const char* kUserLanguage = "fz";
// The development language's table: one key of its own, one the user's
// table may also hold.
constexpr const char* kNativeTable = R"({"native.only": "N", "shared": "from-en"})";

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "AppTexts_fuzz: %s\n", what);
  std::abort();
}

void Write(const std::filesystem::path& path, const std::string& text) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << text;
  if (!file.flush()) Fail("cannot write a file");
}

std::string ReadAll(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

class World {
 public:
  World() {
    // Stamps are local time: UTC has no hour twice or never.
    if (setenv("TZ", "UTC0", 1) != 0) Fail("cannot set the time zone");
    tzset();
    std::filesystem::create_directories(Resources() / "en");
    std::filesystem::create_directories(Resources() / kUserLanguage);
    Write(Resources() / "en" / "Localizable.json", kNativeTable);
    nexalis::Core::Logging::SetLevel(nexalis::Core::Logging::kError, kLocalizerLogChannel);
    nexalis::Core::Logging::AddWriter(writer_, kLocalizerLogChannel);
  }
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  std::filesystem::path Resources() const { return folder_.Path() / "resources"; }
  std::filesystem::path Logs() const { return folder_.Path() / "logs"; }
  int Lines() const { return writer_->lines; }

 private:
  const nexalis::fuzzing::OwnFolder folder_{"nxtexts-fuzz"};
  // The registry keeps the writer to the end of the process.
  nexalis::fuzzing::CountingWriter* writer_ = new nexalis::fuzzing::CountingWriter;
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int Number(const std::string& text, size_t at, size_t count) {
  int value = 0;
  for (size_t i = 0; i < count; ++i) value = value * 10 + (text[at + i] - '0');
  return value;
}

int DaysIn(int year, int month) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

RollingLogFile::TimePoint FirstOf2100() {
  constexpr time_t kSeconds = 4102444800;  // 2100-01-01 00:00:00 UTC
  return std::chrono::system_clock::from_time_t(kSeconds);
}

void Stamp(const World& world, const std::string& text) {
  // What a stamp is, from its description.
  bool form = text.size() >= kStampChars;
  for (size_t i = 0; form && i < kStampChars; ++i) form = i == 6 || i == 13 ? text[i] == '.' : IsDigit(text[i]);
  bool inRange = false;
  bool real = false;
  if (form) {
    const int year = 2000 + Number(text, 0, 2);
    const int month = Number(text, 2, 2);
    const int day = Number(text, 4, 2);
    const int hour = Number(text, 7, 2);
    const int minute = Number(text, 9, 2);
    const int second = Number(text, 11, 2);
    inRange = month >= 1 && month <= 12 && day >= 1 && day <= 31 && hour <= 23 && minute <= 59 && second <= 60;
    real = inRange && day <= DaysIn(year, month) && second <= 59;
  }
  const std::optional<RollingLogFile::TimePoint> read = RollingLogFile::parseStamp(text);
  if (read.has_value() != inRange) Fail(inRange ? "a stamp was not read" : "a text that is no stamp was read");
  if (read) {
    const std::string printed = RollingLogFile::stamp(*read);
    if (real && printed != text.substr(0, kStampChars)) Fail("a stamp prints back otherwise");
    // Two digits of the year: a time past 2099 (a leap second on the last
    // day of 2099) prints in another century.
    const std::optional<RollingLogFile::TimePoint> again = RollingLogFile::parseStamp(printed);
    if (*read < FirstOf2100() && (!again || *again != *read)) Fail("a printed stamp reads back otherwise");
  }

  // The same text as the first line of a log file an earlier run left.
  const std::string first = text.substr(0, text.find('\n'));
  std::error_code ignored;
  std::filesystem::remove_all(world.Logs(), ignored);
  std::filesystem::create_directories(world.Logs());
  const std::filesystem::path live = world.Logs() / "app.log";
  Write(live, first + "\n");
  RollingLogFile::Limits limits;
  limits.maxAge = std::chrono::hours(24);
  limits.files = 2;
  {
    RollingLogFile file(world.Logs(), "app", ".log", limits);
    // Written at the stamp's own time (or now): the file's age is at most
    // the limit, so the line goes into the same file after the old one.
    file.write(nexalis::gui::kAppLogInfo, read.value_or(std::chrono::system_clock::now()), "fuzz");
  }
  const std::string kept = ReadAll(live);
  if (kept.rfind(first + "\n", 0) != 0) Fail("the log file lost its first line");
  if (kept.size() == first.size() + 1 || kept.back() != '\n') Fail("the log file got no line");
}

void Table(const World& world, const std::string& text) {
  const std::filesystem::path file = world.Resources() / kUserLanguage / "Localizable.json";
  Write(file, text);
  nexalis::gui::LocalizerSettings settings;
  settings.resources = world.Resources();
  settings.preferredLanguages = {kUserLanguage};
  nexalis::gui::ScopedLocalizer scoped(settings);

  Json::Value root;
  const bool object = nexalis::JSON::ParseText(text, root) && root.isObject();
  auto native = [](const std::string& key) -> std::string {
    if (key == "native.only") return "N";
    if (key == "shared") return "from-en";
    return key;
  };
  const int before = world.Lines();
  int expectedLines = object ? 0 : 1;
  if (object) {
    for (const std::string& key : root.getMemberNames()) {
      const Json::Value& value = root[key];
      const std::string found = Localizer::localizedStringForKey(key);
      if (value.isString()) {
        if (found != value.asString()) Fail("a text of the table was not given as it stands");
      } else {
        ++expectedLines;
        if (found != native(key)) Fail("a member that is no text was not looked up in the development language");
      }
    }
  }
  for (const char* key : {"native.only", "shared", "absent"}) {
    if (object && root.isMember(key)) continue;
    if (Localizer::localizedStringForKey(key) != native(key)) Fail("a key the table lacks was not looked up beside it");
  }
  if (world.Lines() - before != expectedLines) Fail("the error lines do not match the table's faults");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World world;
  if (size == 0) return 0;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    Stamp(world, text);
  } else {
    Table(world, text);
  }
  return 0;
}
