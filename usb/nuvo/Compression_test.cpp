#include "usb/nuvo/Compression.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "usb/nuvo/LittleEndian.h"
#include "tests/support/LogCapture.h"
#include "usb/nuvo/Log.h"

namespace nuvo {
namespace {

using Bytes = std::vector<uint8_t>;

// A compressed body made directly with the library, as a peer would send it.
buffer zlibBody(const Bytes& plain) {
  uLongf size = compressBound(plain.size());
  buffer out = buffer::create(size);
  EXPECT_EQ(::compress(out.data(), &size, plain.data(), plain.size()), Z_OK);
  out.resize(size);
  return out;
}

buffer lz4Body(const Bytes& plain) {
  const int bound = LZ4_compressBound(static_cast<int>(plain.size()));
  buffer out = buffer::create(static_cast<size_t>(bound));
  const int size = LZ4_compress_default(reinterpret_cast<const char*>(plain.data()),
                                        reinterpret_cast<char*>(out.data()), static_cast<int>(plain.size()), bound);
  EXPECT_GT(size, 0);
  out.resize(static_cast<size_t>(size));
  return out;
}

buffer bodyOf(int algorithm, const Bytes& plain) { return algorithm == kCompressZlib ? zlibBody(plain) : lz4Body(plain); }

TEST(CompressionTest, ZerosCompressAndRoundTrip) {
  const Bytes zeros(160, 0);
  for (int algorithm : {kCompressZlib, kCompressLz4}) {
    const uint32_t type = 0;
    buffer parcel = compress(algorithm, &type, zeros.data(), zeros.size());
    ASSERT_FALSE(!parcel) << algorithm;
    const uint32_t c = le::load32(parcel.data() + 20);
    EXPECT_LT(c, 106u);
    EXPECT_EQ(parcel.size(), kParcelPrefixBytes + c);
    EXPECT_EQ(le::load32(parcel.data() + 16), 0x80000000u);
    EXPECT_EQ(Bytes(parcel->begin(), parcel->begin() + 16), Bytes(16, 0));
    buffer expanded = uncompress(algorithm, buffer::fromBytes(parcel.data() + 24, c), 0, nullptr);
    EXPECT_EQ(*expanded, zeros);
  }
}

TEST(CompressionTest, RandomDataIsNotCompressed) {
  std::mt19937 random(3);
  for (size_t n : {160u, 4096u}) {
    Bytes noise(n);
    for (auto& byte : noise) byte = static_cast<uint8_t>(random());
    for (int algorithm : {kCompressZlib, kCompressLz4}) {
      const uint32_t type = 1;
      EXPECT_TRUE(!compress(algorithm, &type, noise.data(), noise.size())) << algorithm << " " << n;
    }
  }
}

TEST(CompressionTest, UnknownAlgorithmsAreRefusedWithALogLine) {
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(kLogChannel);
  log.Clear();
  const Bytes zeros(200, 0);
  const uint32_t type = 0;
  EXPECT_TRUE(!compress(3, &type, zeros.data(), zeros.size()));
  EXPECT_TRUE(log.Contains("do_compress: bad compression algorithm #3"));
  EXPECT_TRUE(!uncompress(3, zlibBody(zeros), 0, nullptr));
  EXPECT_TRUE(log.Contains("uncompress: bad uncompression algorithm #3"));
  EXPECT_TRUE(!uncompress(0, zlibBody(zeros), 0, nullptr));
}

TEST(CompressionTest, OutputGrowsByCountedDoublings) {
  Bytes plain(10000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i / 100);
  for (int algorithm : {kCompressZlib, kCompressLz4}) {
    buffer body = bodyOf(algorithm, plain);
    size_t expected = 0;
    for (size_t size = 2 * body.size(); size < plain.size(); size *= 2) ++expected;
    ASSERT_GT(expected, 0u);
    uint64_t resizes = 0;
    EXPECT_EQ(*uncompress(algorithm, body, 0, &resizes), plain);
    EXPECT_EQ(resizes, expected) << algorithm;
    // A hint of the largest body seen avoids every resize.
    resizes = 0;
    EXPECT_EQ(*uncompress(algorithm, body, 10000, &resizes), plain);
    EXPECT_EQ(resizes, 0u);
  }
}

// Expansion stops at the largest parcel body: exactly the cap is fine, one
// byte more is a broken parcel, and a bomb never grows the output past it.
TEST(CompressionTest, ExpansionIsBoundedByTheLargestParcel) {
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(kLogChannel);
  for (int algorithm : {kCompressZlib, kCompressLz4}) {
    const Bytes atCap(kMaxParcelBodyBytes, 0);
    buffer fits = uncompress(algorithm, bodyOf(algorithm, atCap), 0, nullptr);
    EXPECT_EQ(fits.size(), kMaxParcelBodyBytes);

    const Bytes over(kMaxParcelBodyBytes + 1, 0);
    uint64_t resizes = 0;
    EXPECT_TRUE(!uncompress(algorithm, bodyOf(algorithm, over), 0, &resizes));

    log.Clear();
    const Bytes bomb(4 * kMaxParcelBodyBytes, 0);
    buffer body = bodyOf(algorithm, bomb);
    resizes = 0;
    EXPECT_TRUE(!uncompress(algorithm, body, kMaxParcelBodyBytes * 8, &resizes));
    EXPECT_EQ(resizes, 0u) << "the hint is capped too";
    resizes = 0;
    EXPECT_TRUE(!uncompress(algorithm, body, 0, &resizes));
    size_t doublings = 0;
    for (size_t size = 2 * body.size(); size < kMaxParcelBodyBytes; size *= 2) ++doublings;
    EXPECT_EQ(resizes, doublings) << algorithm;
    EXPECT_FALSE(log.Lines().empty());
    EXPECT_EQ(log.Lines().back().level, 1);
  }
}

// Crafted bombs a peer could send: a 32 KiB zlib stream of 32 MiB of zeros
// and a 68 KiB LZ4 block whose one match runs past the largest parcel. Each
// is refused after at most the doublings up to the cap, with an error line.
Bytes testData(const std::string& name) {
  std::ifstream in(std::string(NX_NUVO_TESTDATA) + "/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(CompressionTest, CraftedBombsStopAtTheLargestParcel) {
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(kLogChannel);
  const struct {
    int algorithm;
    const char* file;
  } bombs[] = {{kCompressZlib, "zlib_bomb"}, {kCompressLz4, "lz4_bomb"}};
  for (const auto& b : bombs) {
    const Bytes bytes = testData(b.file);
    ASSERT_FALSE(bytes.empty()) << b.file;
    const buffer body = buffer::fromBytes(bytes.data(), bytes.size());
    for (size_t hint : {size_t{0}, kMaxParcelBodyBytes * 2}) {
      log.Clear();
      uint64_t resizes = 0;
      buffer plain = uncompress(b.algorithm, body, hint, &resizes);
      EXPECT_TRUE(!plain) << b.file << " hint " << hint;
      EXPECT_EQ(plain.size(), 0u);
      size_t doublings = 0;
      for (size_t size = std::max(2 * body.size(), hint); size < kMaxParcelBodyBytes; size *= 2) ++doublings;
      EXPECT_EQ(resizes, doublings) << b.file << " hint " << hint;
      EXPECT_LE(resizes, static_cast<uint64_t>(kMaxUncompressDoublings));
      ASSERT_FALSE(log.Lines().empty()) << b.file;
      EXPECT_EQ(log.Lines().back().level, 1) << b.file;
    }
  }
}

// A broken LZ4 body cannot be told from a short output, so the output
// grows; it stops at what a body of that size can expand to, not at the
// largest parcel: a small garbage parcel costs little memory. A body that
// expands by the most LZ4 allows still comes out whole.
TEST(CompressionTest, ABrokenLz4BodyGrowsNoFurtherThanItCouldExpand) {
  Bytes plain(3000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 7);
  buffer body = bodyOf(kCompressLz4, plain);
  buffer truncated = buffer::fromBytes(body.data(), body.size() / 2);
  uint64_t resizes = 0;
  EXPECT_TRUE(!uncompress(kCompressLz4, truncated, 0, &resizes));
  size_t expected = 0;
  for (size_t size = 2 * truncated.size(); size < 256 * truncated.size(); size *= 2) ++expected;
  EXPECT_EQ(resizes, expected);

  for (size_t n : {size_t{1} << 10, size_t{1} << 16, size_t{1} << 20}) {
    const Bytes zeros(n, 0);
    EXPECT_EQ(uncompress(kCompressLz4, bodyOf(kCompressLz4, zeros), 0, nullptr).size(), n) << n;
  }
}

TEST(CompressionTest, BrokenBodiesGiveAnEmptyResult) {
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(kLogChannel);
  Bytes plain(3000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i % 7);
  for (int algorithm : {kCompressZlib, kCompressLz4}) {
    buffer body = bodyOf(algorithm, plain);
    buffer truncated = buffer::fromBytes(body.data(), body.size() / 2);
    EXPECT_TRUE(!uncompress(algorithm, truncated, 0, nullptr)) << algorithm;
    buffer garbage = buffer::fromBytes(body.data(), body.size());
    for (size_t i = 0; i < garbage.size(); i += 3) garbage[i] ^= 0x5A;
    buffer result = uncompress(algorithm, garbage, 0, nullptr);
    EXPECT_TRUE(!result || result.size() <= kMaxParcelBodyBytes);
    EXPECT_TRUE(!uncompress(algorithm, buffer::create(), 0, nullptr));
  }
  log.Clear();
  EXPECT_TRUE(!uncompress(kCompressLz4, buffer::fromBytes("\xF0", 1), 0, nullptr));
  EXPECT_TRUE(log.Contains("lz4_uncompress: lz4 error"));
}

// Bodies of the kinds parcels carry, by name: what compresses well, what
// compresses a little, what does not compress at all.
Bytes sample(const std::string& kind, size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out;
  out.reserve(n);
  if (kind == "text") {
    const char* words[] = {"sample ", "sensor ", "42 ", "temperature ", "ok\n", "pressure ", "1013 ", "hPa "};
    while (out.size() < n) {
      const char* word = words[random() % 8];
      out.insert(out.end(), word, word + std::strlen(word));
    }
  } else if (kind == "zeros") {
    out.assign(n, 0);
  } else if (kind == "mixed") {  // half noise, half runs
    while (out.size() < n) {
      const size_t run = 1 + random() % 64;
      const uint8_t byte = static_cast<uint8_t>(random());
      for (size_t i = 0; i < run; ++i) out.push_back(random() % 2 ? byte : static_cast<uint8_t>(random()));
    }
  } else {
    while (out.size() < n) out.push_back(static_cast<uint8_t>(random()));
  }
  out.resize(n);
  return out;
}

// What a peer's one-shot library call makes of the body in two thirds of
// its size: the compressed bytes, or nothing when they do not fit.
Bytes libraryCompressed(int algorithm, const Bytes& body) {
  const size_t cap = 2 * body.size() / 3;
  Bytes out(cap + 1);
  if (algorithm == kCompressZlib) {
    uLongf size = cap;
    if (::compress(out.data(), &size, body.data(), body.size()) != Z_OK) return {};
    out.resize(size);
  } else {
    const int size = LZ4_compress_default(reinterpret_cast<const char*>(body.data()),
                                          reinterpret_cast<char*>(out.data()), static_cast<int>(body.size()),
                                          static_cast<int>(cap));
    if (size <= 0) return {};
    out.resize(static_cast<size_t>(size));
  }
  return out;
}

// A parcel as the request packet writer leaves it: 16 free bytes (not
// necessarily zero), type word, length, body.
buffer parcelOf(uint32_t type, const Bytes& body, uint8_t freeFill = 0) {
  buffer parcel = buffer::create(kParcelPrefixBytes + body.size());
  std::memset(parcel.data(), freeFill, 16);
  le::store32(parcel.data() + 16, type);
  le::store32(parcel.data() + 20, static_cast<uint32_t>(body.size()));
  std::memcpy(parcel.data() + kParcelPrefixBytes, body.data(), body.size());
  return parcel;
}

// The compressed parcel a peer expects: 16 zero bytes, the type word with
// bit 31, the length, the library's bytes.
Bytes expectedParcel(uint32_t type, const Bytes& compressed) {
  Bytes out(kParcelPrefixBytes, 0);
  le::store32(out.data() + 16, type | kCompressedTypeBit);
  le::store32(out.data() + 20, static_cast<uint32_t>(compressed.size()));
  out.insert(out.end(), compressed.begin(), compressed.end());
  return out;
}

// The bytes on the wire are the library's own, whichever way the body is
// compressed and however often the thread's zlib stream was used before:
// a body compresses alike the first time, after others, and again.
TEST(CompressionTest, CompressedBytesAreTheLibrarysOneShotBytes) {
  const struct {
    const char* kind;
    size_t n;
  } bodies[] = {{"text", 160}, {"zeros", 160}, {"text", 4096}, {"mixed", 4096}, {"noise", 4096},
                {"text", 65536}, {"mixed", 65536}, {"zeros", 1 << 20}, {"text", 1 << 20}, {"noise", 1 << 20}};
  for (int algorithm : {kCompressZlib, kCompressLz4}) {
    for (int round = 0; round < 2; ++round) {
      for (const auto& b : bodies) {
        const Bytes body = sample(b.kind, b.n, static_cast<uint32_t>(b.n));
        const Bytes library = libraryCompressed(algorithm, body);
        const std::string what = std::to_string(algorithm) + " " + b.kind + " " + std::to_string(b.n);
        const uint32_t type = 1;

        buffer copy = compress(algorithm, &type, body.data(), body.size());
        buffer parcel = parcelOf(type, body, 0xEE);
        size_t copied = 0;
        const bool kept = compressInPlace(algorithm, &type, parcel, &copied);
        if (library.empty()) {
          EXPECT_TRUE(!copy) << what;
          EXPECT_FALSE(kept) << what;
          EXPECT_EQ(*parcel, *parcelOf(type, body, 0xEE)) << what << ": a body that stays is untouched";
          continue;
        }
        EXPECT_EQ(*copy, expectedParcel(type, library)) << what;
        ASSERT_TRUE(kept) << what;
        EXPECT_EQ(*parcel, expectedParcel(type, library)) << what;
        EXPECT_LE(copied, kParcelPrefixBytes + library.size()) << what;
        EXPECT_EQ(*uncompress(algorithm, buffer::fromBytes(library.data(), library.size()), 0, nullptr), body)
            << what;
      }
    }
  }
}

// In place, a parcel whose length word claims more than it holds is left
// alone; one with bytes past its body has only the body compressed.
TEST(CompressionTest, InPlaceTakesTheBodyTheLengthWordNames) {
  const Bytes body = sample("text", 1000, 5);
  const uint32_t type = 0;
  for (int algorithm : {kCompressZlib, kCompressLz4}) {
    buffer longer = parcelOf(type, body);
    le::store32(longer.data() + 20, 1001);
    const Bytes before(longer->begin(), longer->end());
    EXPECT_FALSE(compressInPlace(algorithm, &type, longer));
    EXPECT_EQ(*longer, before);
    buffer shortParcel = buffer::create(10);
    EXPECT_FALSE(compressInPlace(algorithm, &type, shortParcel));
    EXPECT_EQ(shortParcel.size(), 10u);

    buffer trailing = parcelOf(type, body);
    trailing->insert(trailing->end(), 50, 0x77);
    ASSERT_TRUE(compressInPlace(algorithm, &type, trailing));
    EXPECT_EQ(*trailing, expectedParcel(type, libraryCompressed(algorithm, body)));
  }
}

// Threads compressing and expanding at once each use their own streams and
// areas: every result is the library's.
TEST(CompressionTest, ThreadsCompressAndExpandIndependently) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::vector<int> wrong(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < kRounds; ++round) {
        const int algorithm = (t + round) % 2 == 0 ? kCompressZlib : kCompressLz4;
        const Bytes body = sample(round % 3 == 0 ? "mixed" : "text", 1000 + 4000 * static_cast<size_t>(t) + 100 * round,
                                  static_cast<uint32_t>(t * 100 + round));
        const Bytes library = libraryCompressed(algorithm, body);
        const uint32_t type = 3;
        buffer parcel = parcelOf(type, body);
        const bool kept = compressInPlace(algorithm, &type, parcel);
        if (kept != !library.empty() || (kept && *parcel != expectedParcel(type, library))) ++wrong[t];
        if (!kept) continue;
        buffer back = uncompress(algorithm, buffer::fromBytes(parcel.data() + kParcelPrefixBytes,
                                                              parcel.size() - kParcelPrefixBytes),
                                 body.size() / 2, nullptr);
        if (*back != body) ++wrong[t];
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(kThreads, 0));
}

// zlib bodies expand as zlib's one-shot uncompress() with the output
// doubling from max(2 x size, hint) would: the same bytes or failure, the
// same count of doublings, for whole, cut, trailing and damaged streams.
TEST(CompressionTest, ZlibExpansionMatchesTheOneShotCall) {
  const Bytes plain = sample("text", 50000, 9);
  const buffer wholeBody = zlibBody(plain);
  const Bytes whole(wholeBody->begin(), wholeBody->end());
  Bytes trailing = whole;
  trailing.insert(trailing.end(), {1, 2, 3, 4});
  Bytes badCheck = whole;
  badCheck.back() ^= 1;
  Bytes damaged = whole;
  for (size_t i = 10; i < damaged.size(); i += 97) damaged[i] ^= 0x21;
  const struct {
    const char* name;
    Bytes body;
  } cases[] = {{"whole", whole},
               {"trailing bytes", trailing},
               {"cut", Bytes(whole.begin(), whole.begin() + static_cast<long>(whole.size() / 2))},
               {"cut before the check", Bytes(whole.begin(), whole.end() - 2)},
               {"bad check", badCheck},
               {"damaged", damaged},
               {"bad header", Bytes{0x12, 0x34, 0x56, 0x78}}};
  for (const auto& c : cases) {
    for (size_t hint : {size_t{0}, plain.size() - 1, plain.size(), plain.size() * 3}) {
      // The one-shot reference.
      size_t size = std::min(std::max(2 * c.body.size(), hint), kMaxParcelBodyBytes);
      uint64_t expectedResizes = 0;
      Bytes expected;
      for (;;) {
        Bytes out(size);
        uLongf produced = size;
        const int rc = ::uncompress(out.data(), &produced, c.body.data(), c.body.size());
        if (rc == Z_OK) {
          out.resize(produced);
          expected = out;
        }
        if (rc != Z_BUF_ERROR) break;
        size *= 2;
        ++expectedResizes;
      }
      uint64_t resizes = 0;
      buffer got = uncompress(kCompressZlib, buffer::fromBytes(c.body.data(), c.body.size()), hint, &resizes);
      EXPECT_EQ(*got, expected) << c.name << " hint " << hint;
      EXPECT_EQ(resizes, expectedResizes) << c.name << " hint " << hint;
    }
  }
}

// A small body after large ones (the transport's hint is the largest body
// seen) still expands right, by either algorithm.
TEST(CompressionTest, SmallBodiesAfterALargeHintExpandWhole) {
  for (int algorithm : {kCompressZlib, kCompressLz4}) {
    for (size_t n : {size_t{200}, size_t{5000}, size_t{100000}}) {
      const Bytes plain = sample("text", n, static_cast<uint32_t>(n));
      uint64_t resizes = 0;
      EXPECT_EQ(*uncompress(algorithm, bodyOf(algorithm, plain), kMaxParcelBodyBytes, &resizes), plain)
          << algorithm << " " << n;
      EXPECT_EQ(resizes, 0u);
    }
  }
}

}  // namespace
}  // namespace nuvo
