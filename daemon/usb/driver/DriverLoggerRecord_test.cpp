// The driver log reader's records: the line and level each kernel log
// record gives on the driver channel.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/usb/driver/DriverLogger.h"
#include "kext/nuproxy/NuvolinkProtocol.h"
#include "tests/support/LogCapture.h"

namespace nexalis::USB {
namespace {

using nexalis::Testing::LogCapture;

// The record starts zeroed and each copy stops one byte before its field's end, so every text
// keeps a closing zero and longer text is cut. The level is stored unchecked, which lets tests
// build records the reader must refuse.
nuvolink::nuvhci_log_record Record(uint64_t timestamp, uint32_t level, const char* className, const char* function,
                                   const char* message) {
  nuvolink::nuvhci_log_record record{};
  record.timestamp = timestamp;
  record.level = level;
  record.pid = 0;
  // Neither this nor the pid appears in the expected lines below; the text is just the time stamp
  // and the message.
  record.threadId = 7;
  strncpy(record.className, className, sizeof(record.className) - 1);
  strncpy(record.function, function, sizeof(record.function) - 1);
  strncpy(record.message, message, sizeof(record.message) - 1);
  return record;
}

// Worked example: 1234567890123 ns is 1234 s, 567 ms, 890 us and 123 ns, and 1234 modulo 1000
// leaves 234. Seconds are printed without padding, while the other parts always have three digits.
TEST(DriverLogRecord, TheTimeStampIsSplitIntoItsParts) {
  const struct {
    uint64_t timestamp;
    const char* prefix;
  } cases[] = {
      {1234567890123, "[234'567'890'123]: "},
      {0, "[0'000'000'000]: "},
      {1000000000000 + 5, "[0'000'000'005]: "},  // seconds are kept modulo 1000
      {999999999999, "[999'999'999'999]: "},
      {UINT64_MAX, "[73'709'551'615]: "},  // 18446744073 s
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timestamp);
    const nuvolink::nuvhci_log_record record = Record(c.timestamp, 3, "NuvolinkRoot", "start", "hello");
    const std::optional<Driver::Logger::Line> line = Driver::Logger::ReadRecord(&record, sizeof(record));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->text, std::string(c.prefix) + "hello");
  }
}

TEST(DriverLogRecord, LevelsAndNames) {
  // Runs past both ends of the valid range: 0, 5 and 6 must give no line, 1 to 4 must keep their
  // number.
  for (uint32_t level = 0; level <= 6; ++level) {
    SCOPED_TRACE(level);
    const nuvolink::nuvhci_log_record record = Record(1, level, "NuvolinkUserClient", "SendRequest", "m");
    const std::optional<Driver::Logger::Line> line = Driver::Logger::ReadRecord(&record, sizeof(record));
    if (level < 1 || level > 4) {
      EXPECT_FALSE(line);
      // There is no line to dereference for a refused level.
      continue;
    }
    ASSERT_TRUE(line);
    EXPECT_EQ(line->level, static_cast<int>(level));
    EXPECT_EQ(line->name, "NuvolinkUserClient::SendRequest");
  }
}

TEST(DriverLogRecord, OnlyWholeRecordsAreRead) {
  const nuvolink::nuvhci_log_record record = Record(1, 1, "C", "f", "m");
  // One byte longer than the record, so the oversized read below still names memory that exists.
  uint8_t bytes[sizeof(record) + 1] = {};
  memcpy(bytes, &record, sizeof(record));
  EXPECT_FALSE(Driver::Logger::ReadRecord(bytes, sizeof(record) - 1));
  EXPECT_FALSE(Driver::Logger::ReadRecord(bytes, sizeof(record) + 1));
  EXPECT_FALSE(Driver::Logger::ReadRecord(nullptr, sizeof(record)));
  // The same bytes pass at the exact size, which shows that the refusals above came from the size
  // and not the content.
  EXPECT_TRUE(Driver::Logger::ReadRecord(bytes, sizeof(record)));
}

TEST(DriverLogRecord, TextsWithoutTheirZeroEndAtTheirField) {
  // Filled directly because Record() always leaves a closing zero, and this case needs fields with
  // none.
  nuvolink::nuvhci_log_record record{};
  record.level = 2;
  memset(record.className, 'c', sizeof(record.className));
  memset(record.function, 'f', sizeof(record.function));
  memset(record.message, 'm', sizeof(record.message));
  const std::optional<Driver::Logger::Line> line = Driver::Logger::ReadRecord(&record, sizeof(record));
  ASSERT_TRUE(line);
  // 32, 32 and 124 are the full field widths; a reader that ran on into the next field would give
  // longer strings.
  EXPECT_EQ(line->name, std::string(32, 'c') + "::" + std::string(32, 'f'));
  EXPECT_EQ(line->text, "[0'000'000'000]: " + std::string(124, 'm'));
}

TEST(DriverLogRecord, RecordsAreWrittenOnTheDriverChannelAtTheirLevel) {
  LogCapture& capture = LogCapture::Get(Driver::Logger::kLogChannel);
  // Emptied first so that the count below covers just this test's records.
  capture.Clear();
  const nuvolink::nuvhci_log_record debug = Record(1234567890123, 4, "NuvolinkProxy", "start", "started");
  EXPECT_TRUE(Driver::Logger::WriteRecord(&debug, sizeof(debug)));
  // Level 5 sits between two valid records, so writing it by mistake would make three lines and
  // shift the second.
  const nuvolink::nuvhci_log_record unknown = Record(1, 5, "NuvolinkProxy", "start", "not written");
  EXPECT_FALSE(Driver::Logger::WriteRecord(&unknown, sizeof(unknown)));
  const nuvolink::nuvhci_log_record error = Record(2, 1, "NuvolinkUserClient", "SendRequest", "no payload");
  EXPECT_TRUE(Driver::Logger::WriteRecord(&error, sizeof(error)));

  const std::vector<LogCapture::Line> lines = capture.Lines();
  // Stops here on a wrong count, before the lines are indexed.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, 4);
  EXPECT_EQ(lines[0].name, "NuvolinkProxy::start");
  EXPECT_EQ(lines[0].text, "[234'567'890'123]: started");
  EXPECT_EQ(lines[1].level, 1);
  EXPECT_EQ(lines[1].name, "NuvolinkUserClient::SendRequest");
  EXPECT_EQ(lines[1].text, "[0'000'000'002]: no payload");
  capture.Clear();
}

}  // namespace
}  // namespace nexalis::USB
