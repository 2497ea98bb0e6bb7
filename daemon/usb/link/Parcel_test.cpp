// The parcel layout on its own: the sending steps on a packet buffer, the
// receiving steps on a body, and the reader on a byte string.
#include "daemon/usb/link/Parcel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/usb/link/ParcelReader.h"
#include "daemon/usb/link/Rc4.h"
#include "usb/nuvo/LittleEndian.h"
#include "usb/nuvo/WUNP.h"

namespace nexalis::USB {
namespace {

namespace le = nuvo::le;

nuvo::buffer Packet(size_t dataBytes, uint8_t direction, uint8_t fill) {
  nuvo::WUNP_in::Ptr packet = nuvo::WUNP_in::make();
  packet->Irp = 9;
  packet->data = nuvo::buffer::create(dataBytes);
  for (size_t i = 0; i < dataBytes; ++i) packet->data[i] = fill;
  size_t unused = 0;
  return nuvo::serializeWunp(*packet, 0, direction, unused);
}

uint32_t TypeOf(const nuvo::buffer& parcel) { return le::load32(parcel.data() + parcel::kFreeBytes); }
uint32_t LengthOf(const nuvo::buffer& parcel) { return le::load32(parcel.data() + parcel::kFreeBytes + 4); }
std::vector<uint8_t> BodyOf(const nuvo::buffer& parcel) {
  return {parcel.data() + parcel::kFreeBytes + parcel::kHeaderBytes, parcel.data() + parcel.size()};
}

// What the sending steps make of a request (kind 0) or response (kind 1).
TEST(Parcel, SendingStepsCompressEncipherAndMapTheKind) {
  struct Case {
    const char* name;
    size_t dataBytes;
    uint8_t direction;
    int compression;
    std::string key;
    uint32_t type;
  };
  const Case cases[] = {
      {"request, plain", 300, nuvo::kDirectionClient, 0, "", 2},
      {"response, plain", 300, nuvo::kDirectionServer, 0, "", 3},
      {"request, zlib", 300, nuvo::kDirectionClient, 1, "", 0x80000012},
      {"response, LZ4", 300, nuvo::kDirectionServer, 2, "", 0x80000023},
      {"request, enciphered", 300, nuvo::kDirectionClient, 0, "Key", 0x40000002},
      {"request, LZ4 and enciphered", 300, nuvo::kDirectionClient, 2, "Key", 0xC0000022},
      // 96 + 4 = 100 bytes: never compressed.
      {"100-byte body, LZ4 asked", 4, nuvo::kDirectionClient, 2, "", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const nuvo::buffer original = Packet(c.dataBytes, c.direction, 0x5A);
    const std::vector<uint8_t> plainBody = BodyOf(original);
    nuvo::buffer parcel = nuvo::buffer::fromBytes(original.data(), original.size());
    ASSERT_TRUE(parcel::PreparePacket(parcel, c.compression, c.key));
    EXPECT_EQ(TypeOf(parcel), c.type);
    EXPECT_EQ(LengthOf(parcel), parcel.size() - parcel::kFreeBytes - parcel::kHeaderBytes);
    // The receiving steps give the body back.
    nuvo::buffer body = nuvo::buffer::fromBytes(parcel.data() + 24, parcel.size() - 24);
    uint64_t regrowths = 0;
    nuvo::buffer decoded = parcel::DecodeBody(TypeOf(parcel), body, c.key, 0, &regrowths);
    EXPECT_EQ(std::vector<uint8_t>(decoded.data(), decoded.data() + decoded.size()), plainBody);
    if ((c.type & parcel::kFlagCompressed) != 0) {
      EXPECT_LT(LengthOf(parcel), plainBody.size() * 2 / 3 + 1);
    }
  }
}

// A 160-byte body is compressed only when it shrinks to 106 bytes or less;
// kinds 4 and up are not sent.
TEST(Parcel, CompressionNeedsAGainAndHighKindsStay) {
  // 160 bytes that do not compress (a pseudo-random fill).
  nuvo::buffer random = Packet(64, nuvo::kDirectionClient, 0);
  for (size_t i = 24 + 96; i < random.size(); ++i) random[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
  for (size_t i = 24; i < 24 + 96; ++i) random[i] = static_cast<uint8_t>((i * 40503u) >> 3);
  nuvo::buffer parcel = random;
  ASSERT_TRUE(parcel::PreparePacket(parcel, 2, ""));
  EXPECT_EQ(TypeOf(parcel), 2u);
  EXPECT_EQ(LengthOf(parcel), 160u);

  nuvo::buffer zeros = Packet(64, nuvo::kDirectionClient, 0);
  ASSERT_TRUE(parcel::PreparePacket(zeros, 1, ""));
  EXPECT_EQ(TypeOf(zeros), 0x80000012u);
  EXPECT_LE(LengthOf(zeros), 106u);

  nuvo::buffer name = Packet(8, nuvo::kDirectionClient, 1);
  le::store32(name.data() + parcel::kFreeBytes, 4);  // the device-name string's kind
  EXPECT_FALSE(parcel::PreparePacket(name, 0, ""));
}

// A packet's head alone (its data sent from a buffer of its own) gets the
// same kind mapping as the whole parcel, and its bytes equal the whole
// parcel's first ones; a head whose length does not end with the data
// given, or of a kind that stays on this computer, is refused unchanged.
TEST(Parcel, APacketHeadIsMappedAsTheWholeParcel) {
  for (uint8_t direction : {nuvo::kDirectionClient, nuvo::kDirectionServer}) {
    nuvo::WUNP_in::Ptr packet = nuvo::WUNP_in::make();
    packet->Irp = 9;
    packet->data = nuvo::buffer::create(5000);
    for (size_t i = 0; i < packet->data.size(); ++i) packet->data[i] = static_cast<uint8_t>(i);
    size_t unused = 0;
    nuvo::buffer whole = nuvo::serializeWunp(*packet, 0, direction, unused);
    nuvo::buffer head = nuvo::serializeWunpHead(*packet, direction);
    ASSERT_EQ(head.size(), nuvo::kWunpParcelHeaderBytes);
    ASSERT_TRUE(parcel::PreparePacket(whole, 0, ""));
    ASSERT_TRUE(parcel::PreparePacketHead(head, packet->data.size()));
    EXPECT_TRUE(std::equal(head.data(), head.data() + head.size(), whole.data()));
    EXPECT_TRUE(std::equal(packet->data.data(), packet->data.data() + packet->data.size(), whole.data() + head.size()));

    nuvo::buffer wrong = nuvo::serializeWunpHead(*packet, direction);
    const std::vector<uint8_t> before(wrong.data(), wrong.data() + wrong.size());
    EXPECT_FALSE(parcel::PreparePacketHead(wrong, packet->data.size() - 1));
    EXPECT_FALSE(parcel::PreparePacketHead(wrong, packet->data.size() + 1));
    le::store32(wrong.data() + parcel::kFreeBytes, 4);  // a kind of this computer's own
    EXPECT_FALSE(parcel::PreparePacketHead(wrong, packet->data.size()));
    le::store32(wrong.data() + parcel::kFreeBytes, le::load32(before.data() + parcel::kFreeBytes));
    EXPECT_TRUE(std::equal(before.begin(), before.end(), wrong.data()));
  }
  nuvo::buffer tiny = nuvo::buffer::create(parcel::kFreeBytes);
  EXPECT_FALSE(parcel::PreparePacketHead(tiny, 0));
}

TEST(Parcel, ControlParcelsAndTheirAlgorithms) {
  EXPECT_EQ(parcel::SetCompressType(0), 0x00000007u);
  EXPECT_EQ(parcel::SetCompressType(1), 0x80000017u);
  EXPECT_EQ(parcel::SetCompressType(2), 0x80000027u);
  EXPECT_EQ(parcel::SetCompressAlgorithm(0x80000027), 2);
  EXPECT_EQ(parcel::SetCompressAlgorithm(0x80000017), 1);
  EXPECT_EQ(parcel::SetCompressAlgorithm(0x80000037), 2);  // LZ4 wins over zlib
  EXPECT_EQ(parcel::SetCompressAlgorithm(0x00000017), 0);  // bit 31 clear: none
  EXPECT_EQ(parcel::SetCompressAlgorithm(0x80000007), 0);
  nuvo::buffer reset = parcel::MakeControlParcel(parcel::kTypeReset);
  parcel::WriteNumberedPrefix(reset, 0x0102030405060708ull);
  const std::vector<uint8_t> expected{13, 0, 0, 0, 16, 0, 0, 0, 8, 7, 6, 5, 4, 3, 2, 1, 6, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::vector<uint8_t>(reset.data(), reset.data() + reset.size()), expected);
  EXPECT_EQ(parcel::Classify(0x2, 1), parcel::Dispatch::kPacket);
  EXPECT_EQ(parcel::Classify(0x80000013, 1), parcel::Dispatch::kPacket);
  EXPECT_EQ(parcel::Classify(0x2, 0), parcel::Dispatch::kPacketSizeError);
  EXPECT_EQ(parcel::Classify(0x6, 1), parcel::Dispatch::kResetSizeError);
  EXPECT_EQ(parcel::Classify(0x80000027, 0), parcel::Dispatch::kSetCompress);
  EXPECT_EQ(parcel::Classify(0x7, 2), parcel::Dispatch::kSetCompressSizeError);
  EXPECT_EQ(parcel::Classify(0x5, 0), parcel::Dispatch::kUnknown);
  EXPECT_EQ(parcel::Classify(0x1, 9), parcel::Dispatch::kUnknown);
}

// An enciphered parcel with an empty body is neither deciphered nor expanded.
TEST(Parcel, AnEmptyBodyIsLeftAlone) {
  uint64_t regrowths = 0;
  nuvo::buffer empty = parcel::DecodeBody(0xC0000022, nuvo::buffer::create(), "Key", 0, &regrowths);
  EXPECT_TRUE(empty.empty());
  EXPECT_EQ(regrowths, 0u);
}

// The reader over a byte string.
class Bytes : public ParcelReader::Source, public ParcelReader::Handler {
 public:
  explicit Bytes(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}

  size_t ReadExact(void* buffer, size_t n, int& error) override {
    largestRead = std::max(largestRead, n);
    const size_t take = std::min(n, bytes_.size() - at_);
    std::memcpy(buffer, bytes_.data() + at_, take);
    at_ += take;
    error = take < n ? 32 : 0;
    return take;
  }
  void OnHeader() override { ++headers; }
  bool StillCurrent() override { return true; }
  void OnAcknowledged(uint64_t number) override { acks.push_back(number); }
  ParcelReader::Number OnNumbered(uint64_t number) override {
    numbers.push_back(number);
    return number == 99 ? ParcelReader::Number::kRefused : ParcelReader::Number::kAccepted;
  }
  bool OnParcel(uint32_t type, nuvo::buffer body, uint64_t number) override {
    parcels.push_back({type, body.size(), number});
    lastBody.assign(body.data(), body.data() + body.size());
    return true;
  }
  size_t consumed() const { return at_; }

  struct Seen {
    uint32_t type;
    size_t bytes;
    uint64_t number;
  };
  int headers = 0;
  std::vector<uint64_t> acks, numbers;
  std::vector<Seen> parcels;
  std::vector<uint8_t> lastBody;
  size_t largestRead = 0;  // bytes asked for at once

 private:
  std::vector<uint8_t> bytes_;
  size_t at_ = 0;
};

std::vector<uint8_t> Header(uint32_t type, uint32_t length) {
  std::vector<uint8_t> bytes(8);
  le::store32(bytes.data(), type);
  le::store32(bytes.data() + 4, length);
  return bytes;
}
std::vector<uint8_t> operator+(std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
std::vector<uint8_t> U64(uint64_t v) {
  std::vector<uint8_t> bytes(8);
  le::store64(bytes.data(), v);
  return bytes;
}

// A handler that takes plain request packets as header and data.
class SplitBytes : public Bytes {
 public:
  using Bytes::Bytes;
  bool OnPacket(uint32_t type, const uint8_t* header, nuvo::buffer data, uint64_t number) override {
    packets.push_back({type, data.size(), number});
    lastHeader.assign(header, header + nuvo::kWunpHeaderBytes);
    lastData.assign(data.data(), data.data() + data.size());
    return true;
  }
  std::vector<Seen> packets;
  std::vector<uint8_t> lastHeader, lastData;
};

// Plain request and response packets reach the handler as the packet's
// header and its data; every other parcel whole, and a handler that takes
// only whole parcels gets those too, byte for byte.
TEST(ParcelReader, PlainRequestPacketsComeAsHeaderAndData) {
  struct Case {
    const char* what;
    uint32_t type;
    size_t length;
    bool split;
  };
  const Case cases[] = {
      {"request", parcel::kKindRequest, nuvo::kWunpHeaderBytes + 300, true},
      {"response", parcel::kKindResponse, nuvo::kWunpHeaderBytes + 70000, true},
      {"header only", parcel::kKindRequest, nuvo::kWunpHeaderBytes, true},
      {"shorter than a header", parcel::kKindRequest, nuvo::kWunpHeaderBytes - 1, false},
      {"enciphered", parcel::kKindRequest | parcel::kFlagEnciphered, 300, false},
      {"compressed", parcel::kKindResponse | parcel::kFlagCompressed | parcel::kFlagLz4, 300, false},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> body(c.length);
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i * 7);
    const std::vector<uint8_t> bytes = Header(13, 16 + static_cast<uint32_t>(c.length)) + U64(5) +
                                       Header(c.type, static_cast<uint32_t>(c.length)) + body;
    SplitBytes split(bytes);
    ParcelReader splitReader(split, split);
    ASSERT_EQ(splitReader.ReadOne(), ParcelReader::Result::kContinue) << c.what;
    EXPECT_EQ(split.consumed(), bytes.size()) << c.what;
    if (c.split) {
      ASSERT_EQ(split.packets.size(), 1u) << c.what;
      EXPECT_TRUE(split.parcels.empty()) << c.what;
      EXPECT_EQ(split.packets[0].type, c.type) << c.what;
      EXPECT_EQ(split.packets[0].number, 5u) << c.what;
      EXPECT_EQ(split.lastHeader + split.lastData, body) << c.what;
    } else {
      ASSERT_EQ(split.parcels.size(), 1u) << c.what;
      EXPECT_TRUE(split.packets.empty()) << c.what;
      EXPECT_EQ(split.lastBody, body) << c.what;
    }
    Bytes whole(bytes);
    ParcelReader wholeReader(whole, whole);
    ASSERT_EQ(wholeReader.ReadOne(), ParcelReader::Result::kContinue) << c.what;
    ASSERT_EQ(whole.parcels.size(), 1u) << c.what;
    EXPECT_EQ(whole.parcels[0].type, c.type) << c.what;
    EXPECT_EQ(whole.parcels[0].number, 5u) << c.what;
    EXPECT_EQ(whole.lastBody, body) << c.what;
  }
}

// A plain packet cut off in its header or its data is a failure, handed to no one.
TEST(ParcelReader, APlainPacketCutOffIsAFailure) {
  for (size_t sent : {size_t{0}, size_t{40}, nuvo::kWunpHeaderBytes, nuvo::kWunpHeaderBytes + 10}) {
    std::vector<uint8_t> body(sent, 1);
    SplitBytes split(Header(parcel::kKindRequest, static_cast<uint32_t>(nuvo::kWunpHeaderBytes + 20)) + body);
    ParcelReader reader(split, split);
    EXPECT_EQ(reader.ReadOne(), ParcelReader::Result::kFailure) << sent;
    EXPECT_TRUE(split.packets.empty()) << sent;
    EXPECT_TRUE(split.parcels.empty()) << sent;
  }
}

TEST(ParcelReader, ReadsAcknowledgementsNumberedAndPlainParcels) {
  const std::vector<uint8_t> four{1, 2, 3, 4};
  Bytes stream(Header(14, 24) + U64(3) + U64(4) + U64(5) +     // one acknowledgement of three numbers
               Header(13, 16 + 4) + U64(6) + Header(2, 4) + four +  // a numbered request packet
               Header(13, 16 + 4) + U64(7) + Header(3, 4) + four +  // a numbered response packet
               Header(0x80000027, 0));                              // SetCompress, not numbered
  ParcelReader reader(stream, stream);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(reader.ReadOne(), ParcelReader::Result::kContinue) << i;
  EXPECT_EQ(stream.acks, (std::vector<uint64_t>{3, 4, 5}));
  EXPECT_EQ(stream.numbers, (std::vector<uint64_t>{6, 7}));
  ASSERT_EQ(stream.parcels.size(), 3u);
  EXPECT_EQ(stream.parcels[0].type, 2u);
  EXPECT_EQ(stream.parcels[0].number, 6u);
  EXPECT_EQ(stream.parcels[1].number, 7u);
  EXPECT_EQ(stream.parcels[2].bytes, 0u);
  EXPECT_EQ(stream.parcels[2].number, 0u);
  EXPECT_EQ(stream.headers, 6);
  // The end of the stream is a failure of the stream, not of the peer.
  EXPECT_EQ(reader.ReadOne(), ParcelReader::Result::kFailure);
  EXPECT_EQ(reader.GetError(), "socket error 32 or no data (0)");
}

TEST(ParcelReader, BrokenParcelsAreRefusedBeforeTheirBodiesAreRead) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    ParcelReader::Result result;
    const char* error;
    size_t consumed;  // bytes read before the verdict
  };
  const std::vector<uint8_t> one{1};
  const Case cases[] = {
      {"number 0 in a prefix", Header(13, 20) + U64(0) + Header(2, 4), ParcelReader::Result::kProtocolError,
       "we don't expect number 0", 16},
      {"number 0 in an acknowledgement", Header(14, 16) + U64(9) + U64(0), ParcelReader::Result::kProtocolError,
       "we don't expect number 0", 24},
      {"acknowledgement of 12 bytes", Header(14, 12) + U64(1), ParcelReader::Result::kFailure,
       "wrong size for numbered ack", 8},
      {"empty acknowledgement", Header(14, 0), ParcelReader::Result::kFailure, "wrong size for numbered ack", 8},
      {"body over the limit", Header(2, (16u << 20) + 1) + one, ParcelReader::Result::kProtocolError,
       "parcel body of 16777217 bytes is over the limit of 16777216", 8},
      {"length with bit 31", Header(0x80000012, 0x80000010) + one, ParcelReader::Result::kProtocolError,
       "parcel body of 2147483664 bytes is over the limit of 16777216", 8},
      {"acknowledgement over the limit", Header(14, (16u << 20) + 8) + U64(1), ParcelReader::Result::kProtocolError,
       "acknowledgement of 16777224 bytes is over the limit of 16777216", 8},
      {"number refused by the received set", Header(13, 20) + U64(99) + Header(2, 4),
       ParcelReader::Result::kProtocolError, "parcel number 99 is too far ahead of the first missing one", 16},
      {"short body", Header(2, 4) + one, ParcelReader::Result::kFailure, "socket error 32 or no data (1)", 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes stream(c.bytes);
    ParcelReader reader(stream, stream);
    EXPECT_EQ(reader.ReadOne(), c.result);
    EXPECT_EQ(reader.GetError(), c.error);
    EXPECT_EQ(stream.consumed(), c.consumed);
    EXPECT_TRUE(stream.parcels.empty());
  }
}

// A body is read as it comes: one of several pieces arrives whole, and a
// peer that announces the largest body and sends a little makes the reader
// ask (and hold a buffer) for no more than the first piece.
TEST(ParcelReader, ABodyGrowsWithTheBytesThatCome) {
  std::vector<uint8_t> large(5 * ParcelReader::kFirstBodyPieceBytes + 123);
  for (size_t i = 0; i < large.size(); ++i) large[i] = static_cast<uint8_t>(i * 31 + i / 251);
  Bytes whole(Header(2, static_cast<uint32_t>(large.size())) + large);
  ParcelReader reader(whole, whole);
  ASSERT_EQ(reader.ReadOne(), ParcelReader::Result::kContinue);
  EXPECT_EQ(whole.lastBody, large);

  Bytes announced(Header(2, 16u << 20) + std::vector<uint8_t>(100, 7));
  ParcelReader cut(announced, announced);
  EXPECT_EQ(cut.ReadOne(), ParcelReader::Result::kFailure);
  EXPECT_EQ(cut.GetError(), "socket error 32 or no data (100)");
  EXPECT_LE(announced.largestRead, ParcelReader::kFirstBodyPieceBytes);
}

}  // namespace
}  // namespace nexalis::USB
