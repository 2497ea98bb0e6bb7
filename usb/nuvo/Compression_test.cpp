#include "usb/nuvo/Compression.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <zlib.h>

#include <random>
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

}  // namespace
}  // namespace nuvo
