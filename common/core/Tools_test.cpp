/*
 * Pins down the behaviour callers of the helpers rely on: the edges of the thread-name buffer, the
 * clocks, Base64 in both directions and the errno texts. Most thread-name checks run in a thread
 * of their own, because the buffer is thread-local and a new thread starts with an empty one. The
 * Base64 tests fill the output beforehand, which shows both that success replaces it and that
 * failure leaves it alone.
 */
#include "common/core/Tools.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace nexalis::Core::Tools {
namespace {

std::vector<unsigned char> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

std::string Repeat(const std::string& part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// 127 characters are the longest name that still leaves room for the terminating zero. The order
// matters: the short name comes after the 200-character one, so it compares equal only if the
// buffer was cleared first.
TEST(ThreadName, StoresNamesUpTo128Bytes) {
  std::thread([] {
    const std::string exact(127, 'a');
    SetThreadName(exact.c_str());
    EXPECT_EQ(std::string(GetThreadName()), exact);  // with its terminating zero

    const std::string longer(200, 'b');
    SetThreadName(longer.c_str());
    // Cut to the buffer, without a terminating zero: read at most 128 bytes.
    EXPECT_EQ(std::memcmp(GetThreadName(), longer.data(), kThreadNameBytes), 0);

    SetThreadName("short");
    EXPECT_EQ(std::string(GetThreadName()), "short");  // the rest was cleared
  }).join();
}

// Needs a thread that has not been named yet, since the OS name is read only while the buffer is
// empty. The rename in between shows that the second call returns the stored copy and does not ask
// the OS again.
TEST(ThreadName, UnnamedThreadShowsItsOSNameUntilItNamesItself) {
  std::thread([] {
    ASSERT_EQ(pthread_setname_np(pthread_self(), "os-given"), 0);
    EXPECT_STREQ(GetThreadName(), "os-given");
    ASSERT_EQ(pthread_setname_np(pthread_self(), "renamed"), 0);
    EXPECT_STREQ(GetThreadName(), "os-given");  // kept once read
    SetThreadName("own");
    EXPECT_STREQ(GetThreadName(), "own");
    // Linux limits a thread name to 16 bytes with its terminating zero, and the call fails for a
    // smaller buffer.
    char os_name[16] = {};
    pthread_getname_np(pthread_self(), os_name, sizeof(os_name));
    EXPECT_STREQ(os_name, "renamed");  // SetThreadName leaves the OS name alone
  }).join();
}

TEST(ThreadName, EachThreadHasItsOwn) {
  SetThreadName("first");
  std::thread([] {
    SetThreadName("second");
    EXPECT_STREQ(GetThreadName(), "second");
  }).join();
  // Read after the join, so the other thread has certainly stored its name by now.
  EXPECT_STREQ(GetThreadName(), "first");
}

TEST(Clocks, TimeIsTheWallClockAndSteadyTimeTheMonotonicOne) {
  using namespace std::chrono;
  const int64_t wall = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t steady = duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
  // The two readings are taken one after the other, so they may differ; a second of tolerance
  // absorbs a slow machine.
  EXPECT_LE(std::llabs(Time() - wall), 1000);
  EXPECT_LE(std::llabs(SteadyTime() - steady), 1000);
  int64_t previous = SteadyTime();
  for (int i = 0; i < 1000; ++i) {
    const int64_t now = SteadyTime();
    // Equality must pass, as many of the readings fall within the same millisecond.
    EXPECT_GE(now, previous);
    previous = now;
  }
}

TEST(Clocks, SleepBlocksForWholeSeconds) {
  const int64_t start = SteadyTime();
  // Zero and negative durations must return at once; the one-second bound below would catch a
  // sleep in either call.
  Sleep(0);
  Sleep(-3);
  EXPECT_LT(SteadyTime() - start, 1000);
  Sleep(1);
  EXPECT_GE(SteadyTime() - start, 1000);
}

TEST(Random, StaysInTheCLibraryRange) {
  for (int i = 0; i < 100; ++i) {
    const int value = Random();
    EXPECT_GE(value, 0);
    EXPECT_LE(value, RAND_MAX);
  }
}

// The cases cover all three remainders of a length divided by three. FB FF BF splits into the
// 6-bit values 62, 63, 62, 63 and so reaches the last two characters of the alphabet, while AB AB
// AB splits into 42, 58, 46, 43, "q6ur".
TEST(Base64, EncodesTheStandardAlphabetWithPadding) {
  struct Case {
    std::vector<unsigned char> bytes;
    std::string text;
  } cases[] = {
      {Bytes("f"), "Zg=="},
      {Bytes("fo"), "Zm8="},
      {Bytes("foo"), "Zm9v"},
      {Bytes("foob"), "Zm9vYg=="},
      {Bytes("fooba"), "Zm9vYmE="},
      {Bytes("foobar"), "Zm9vYmFy"},
      {{0x00}, "AA=="},
      {{0xFB, 0xFF, 0xBF}, "+/+/"},
      {std::vector<unsigned char>(60, 0xAB), Repeat("q6ur", 20)},  // 80 characters, one line
  };
  for (const auto& c : cases) {
    // Old content shows that the result replaces the string and is not appended to it.
    std::string text = "old";
    EXPECT_TRUE(Base64::Encode(c.bytes, text));
    EXPECT_EQ(text, c.text);  // no line breaks, however long
  }
  std::string untouched = "old";
  EXPECT_FALSE(Base64::Encode({}, untouched));
  EXPECT_EQ(untouched, "old");
}

TEST(Base64, DecodesToTheTextLengthPaddedWithZeros) {
  // Builds the expected vector: the decoded bytes, then zeros up to the length of the text.
  auto padded = [](std::string bytes, size_t length) {
    std::vector<unsigned char> out(bytes.begin(), bytes.end());
    out.resize(length, 0);
    return out;
  };
  struct Case {
    std::string text;
    std::vector<unsigned char> bytes;
  } cases[] = {
      {"Zg==", padded("f", 4)},
      {"Zm8=", padded("fo", 4)},  // two bytes and two zeros
      {"Zm9v", padded("foo", 4)},
      {"Zm9vYmFy", padded("foobar", 8)},
      {"+/+/", {0xFB, 0xFF, 0xBF, 0x00}},
      {"AA==", {0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    std::vector<unsigned char> bytes = {9, 9};
    EXPECT_TRUE(Base64::Decode(c.text, bytes)) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }

  // A 16-byte key travels as 24 characters and comes back as 24 bytes.
  std::vector<unsigned char> key(16);
  // The values run from 0xF0 to 0xFF, none of them zero, so key bytes cannot be mistaken for the
  // padding checked below.
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<unsigned char>(0xF0 + i);
  std::string text;
  ASSERT_TRUE(Base64::Encode(key, text));
  ASSERT_EQ(text.size(), 24u);
  std::vector<unsigned char> decoded;
  ASSERT_TRUE(Base64::Decode(text, decoded));
  ASSERT_EQ(decoded.size(), 24u);
  EXPECT_TRUE(std::equal(key.begin(), key.end(), decoded.begin()));
  EXPECT_EQ(std::vector<unsigned char>(decoded.begin() + 16, decoded.end()), std::vector<unsigned char>(8, 0));
}

// "Q" holds too few bits for a byte, and the texts with only padding hold none. The last two do
// start with valid data, but a line break or data after the padding rejects the whole text, so no
// partial result may come out.
TEST(Base64, TextThatDecodesToNothingLeavesTheBytes) {
  for (const std::string text : {"", "=", "====", "Q", "!!!!", "Zm9v\nYmFy", "Zg==Zg=="}) {
    std::vector<unsigned char> bytes = {1, 2, 3};
    EXPECT_FALSE(Base64::Decode(text, bytes)) << text;
    EXPECT_EQ(bytes, (std::vector<unsigned char>{1, 2, 3})) << text;
  }
}

// The vector grows by one byte a round, so all remainders modulo three recur. As 37 is odd, its
// multiples modulo 256 repeat only after 256 steps, so 260 rounds include every byte value.
TEST(Base64, EveryLengthAndByteValueSurvivesARoundTrip) {
  std::vector<unsigned char> bytes;
  for (int length = 1; length <= 260; ++length) {
    bytes.push_back(static_cast<unsigned char>((length * 37) & 0xFF));
    std::string text;
    ASSERT_TRUE(Base64::Encode(bytes, text));
    EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
    std::vector<unsigned char> decoded;
    ASSERT_TRUE(Base64::Decode(text, decoded));
    ASSERT_EQ(decoded.size(), text.size());
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), decoded.begin())) << length;
    for (size_t i = bytes.size(); i < decoded.size(); ++i) EXPECT_EQ(decoded[i], 0);
  }
}

// 60, 35, 54 and 38 have other meanings in Linux's own numbering, where 38 is ENOSYS, so a number
// passed on untranslated would give the wrong text. 32 and 2 are the same in both.
TEST(CompatStrerror, TakesWireNumbers) {
  struct Case {
    int wire;
    int native;
  } cases[] = {{60, ETIMEDOUT}, {35, EAGAIN}, {32, EPIPE}, {54, ECONNRESET}, {38, ENOTSOCK}, {2, ENOENT}};
  for (const auto& c : cases) EXPECT_EQ(Compat::strerror(c.wire), std::string(::strerror(c.native))) << c.wire;
  // The literal checks the text itself, which the comparison above takes from the same C library.
  EXPECT_EQ(Compat::strerror(60), "Connection timed out");
  // The wire vocabulary's name is the same function.
  EXPECT_EQ(&nexalis::Compat::strerror, &nexalis::Core::Tools::Compat::strerror);
}

}  // namespace
}  // namespace nexalis::Core::Tools
