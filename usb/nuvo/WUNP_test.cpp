#include "usb/nuvo/WUNP.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "usb/nuvo/Compression.h"
#include "usb/nuvo/LittleEndian.h"
#include "tests/support/LogCapture.h"
#include "usb/nuvo/Log.h"

namespace nuvo {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes hex(const std::string& text) {
  Bytes out;
  std::string digits;
  for (char c : text) {
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    out.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return out;
}

WUNP_in::Ptr samplePacket(size_t dataBytes) {
  WUNP_in::Ptr p = WUNP_in::make();
  p->spare = true;
  p->is64 = true;
  p->isoch = true;
  p->autoIn = true;
  p->Irp = 0x11223344;
  p->Status = 0xC0000001;
  p->Information = 0x0102030405060708;
  p->Cancel = 5;
  p->IndefService = 0xA0B0C0D0;
  p->MajorFunction = 0x0F;
  p->MinorFunction = 0x02;
  for (size_t i = 0; i < kParametersBytes; ++i) p->Parameters[i] = static_cast<uint8_t>(0x20 + i);
  p->data = buffer::create(dataBytes);
  for (size_t i = 0; i < dataBytes; ++i) p->data[i] = static_cast<uint8_t>(i % 4);
  return p;
}

// The parcel of samplePacket(n) for a client request, byte by byte.
Bytes goldenParcel(const std::string& lengths, const std::string& dataLength, size_t dataBytes) {
  Bytes out = hex("00000000 00000000 00000000 00000000");  // reserved
  Bytes tail = hex(lengths +
                   "01000000 00000000"                     // spare flag
                   "13 000000"                             // flags: 64-bit, isochronous, auto-in
                   "44332211"                              // Irp
                   "010000C0"                              // Status
                   "00000000"
                   "08070605 04030201"                     // Information
                   "05000000"                              // Cancel
                   "D0C0B0A0"                              // IndefService
                   "0F 02 000000000000"                    // MajorFunction, MinorFunction
                   "20212223 24252627 28292A2B 2C2D2E2F"   // Parameters 0-15
                   "30313233 34353637 38393A3B 3C3D3E3F"); // Parameters 16-31
  out.insert(out.end(), tail.begin(), tail.end());
  Bytes rest = hex(dataLength + "00000000");
  out.insert(out.end(), rest.begin(), rest.end());
  for (size_t i = 0; i < dataBytes; ++i) out.push_back(static_cast<uint8_t>(i % 4));
  return out;
}

TEST(WunpSerializeTest, GoldenBytesWithoutCompression) {
  struct Case {
    size_t data;
    std::string lengths;  // type word, body length, buffer size twice
    std::string dataLength;
  };
  const Case cases[] = {
      {0, "00000000 60000000 78000000 78000000", "00000000"},
      {63, "00000000 9F000000 B7000000 B7000000", "3F000000"},
      {64, "00000000 A0000000 B8000000 B8000000", "40000000"},
  };
  for (const Case& c : cases) {
    size_t out = 12345;
    buffer parcel = serializeWunp(*samplePacket(c.data), kCompressNone, kDirectionClient, out);
    EXPECT_EQ(*parcel, goldenParcel(c.lengths, c.dataLength, c.data)) << c.data << " data bytes";
    EXPECT_EQ(out, 12345u) << "no compression tried";
  }
  // An answer (direction 0) carries type word 1.
  size_t out = 0;
  buffer answer = serializeWunp(*samplePacket(0), kCompressNone, kDirectionServer, out);
  EXPECT_EQ(le::load32(answer.data() + 16), 1u);
}

TEST(WunpSerializeTest, CompressionStartsAt160ByteBodies) {
  for (int algorithm : {kCompressZlib, kCompressLz4}) {
    // 63 data bytes: a 159-byte body, never compressed, output length untouched.
    size_t out = 12345;
    buffer parcel = serializeWunp(*samplePacket(63), algorithm, kDirectionClient, out);
    EXPECT_EQ(*parcel, goldenParcel("00000000 9F000000 B7000000 B7000000", "3F000000", 63));
    EXPECT_EQ(out, 12345u);

    // 64 data bytes: a 160-byte body that shrinks below two thirds.
    out = 0;
    const Bytes plain = goldenParcel("00000000 A0000000 B8000000 B8000000", "40000000", 64);
    buffer compressed = serializeWunp(*samplePacket(64), algorithm, kDirectionServer, out);
    EXPECT_EQ(out, 160u);
    ASSERT_GT(compressed.size(), kParcelPrefixBytes);
    const uint32_t c = le::load32(compressed.data() + 20);
    EXPECT_EQ(compressed.size(), kParcelPrefixBytes + c);
    EXPECT_LE(c, 106u);
    EXPECT_EQ(Bytes(compressed->begin(), compressed->begin() + 16), Bytes(16, 0));
    EXPECT_EQ(le::load32(compressed.data() + 16), 0x80000001u);  // answer type word with bit 31

    buffer body = buffer::fromBytes(compressed.data() + kParcelPrefixBytes, c);
    buffer expanded = uncompress(algorithm, body, 0, nullptr);
    const Bytes expectedBody(plain.begin() + 24, plain.end());  // the body is the same either way
    EXPECT_EQ(*expanded, expectedBody) << "algorithm " << algorithm;

    // An incompressible body stays as it is and says so.
    WUNP_in::Ptr noisy = samplePacket(4096);
    std::mt19937 random(7);
    for (auto& byte : *noisy->data) byte = static_cast<uint8_t>(random());
    out = 0;
    buffer kept = serializeWunp(*noisy, algorithm, kDirectionClient, out);
    EXPECT_EQ(out, static_cast<size_t>(-1));
    EXPECT_EQ(kept.size(), 120u + 4096u);
    EXPECT_EQ(le::load32(kept.data() + 16), 0u);
  }
}

// Builds a received body: a 96-byte header with the given data length word,
// followed by `present` data bytes.
Bytes body(uint32_t dataLengthWord, size_t present) {
  Bytes b(kWunpHeaderBytes + present, 0);
  le::store32(b.data() + kOffDataLength, dataLengthWord);
  for (size_t i = 0; i < present; ++i) b[kWunpHeaderBytes + i] = static_cast<uint8_t>(0xA0 + i);
  return b;
}

TEST(WunpReceiveTest, ReceiveRules) {
  // Bodies shorter than the header carry no packet.
  for (size_t size : {0u, 1u, 16u, 88u, 95u}) {
    const Bytes b(size, 0x55);
    EXPECT_EQ(receiveWunp(b.data(), b.size()), nullptr) << size;
  }
  EXPECT_EQ(receiveWunp(nullptr, 200), nullptr);

  // The data is min(data length word, bytes after the header).
  struct Case {
    const char* what;
    uint32_t word;
    size_t present;
    size_t data;
  };
  const Case cases[] = {
      {"header only, word says more", 10, 0, 0},
      {"exact", 10, 10, 10},
      {"body longer than the word", 10, 20, 10},
      {"word larger than the body", 10, 5, 5},
      {"word at its maximum", 0xFFFFFFFF, 7, 7},
      {"word 0 with bytes after", 0, 12, 0},
  };
  for (const Case& c : cases) {
    const Bytes b = body(c.word, c.present);
    WUNP_in::Ptr p = receiveWunp(b.data(), b.size());
    ASSERT_NE(p, nullptr) << c.what;
    ASSERT_EQ(p->data.size(), c.data) << c.what;
    for (size_t i = 0; i < c.data; ++i) EXPECT_EQ(p->data[i], 0xA0 + i) << c.what;
    // Read as a header and the data after it (the transport's plain parcels):
    // the same packet, its data the very buffer given.
    buffer data = buffer::fromBytes(b.data() + kWunpHeaderBytes, b.size() - kWunpHeaderBytes);
    const uint8_t* given = data.data();
    WUNP_in::Ptr split = receiveWunp(b.data(), data);
    ASSERT_NE(split, nullptr) << c.what;
    ASSERT_EQ(split->data.size(), c.data) << c.what;
    if (c.data > 0) {
      EXPECT_EQ(split->data.data(), given) << c.what;
      EXPECT_EQ(*split->data, *p->data) << c.what;
    }
    EXPECT_EQ(split->Irp, p->Irp) << c.what;
    EXPECT_EQ(0, std::memcmp(split->Parameters, p->Parameters, kParametersBytes)) << c.what;
  }
}

TEST(WunpReceiveTest, HeaderFieldsRoundTripAndIndefServiceIsNotRead) {
  WUNP_in::Ptr sent = samplePacket(33);
  size_t out = 0;
  buffer parcel = serializeWunp(*sent, kCompressNone, kDirectionClient, out);
  WUNP_in::Ptr got = receiveWunp(parcel.data() + 24, parcel.size() - 24);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bufferSize[0], 120u + 33u);
  EXPECT_EQ(got->bufferSize[1], 120u + 33u);
  EXPECT_TRUE(got->spare);
  EXPECT_EQ(got->flags(), sent->flags());
  EXPECT_EQ(got->Irp, sent->Irp);
  EXPECT_EQ(got->Status, sent->Status);
  EXPECT_EQ(got->Information, sent->Information);
  EXPECT_EQ(got->Cancel, sent->Cancel);
  EXPECT_EQ(got->IndefService, 0u);
  EXPECT_EQ(got->MajorFunction, sent->MajorFunction);
  EXPECT_EQ(got->MinorFunction, sent->MinorFunction);
  EXPECT_EQ(0, std::memcmp(got->Parameters, sent->Parameters, kParametersBytes));
  EXPECT_EQ(*got->data, *sent->data);

  // Spare word 2 reads as set; unknown flag bits are dropped.
  Bytes b = body(0, 0);
  b[kOffSpare] = 2;
  b[kOffFlags] = 0xFF;
  got = receiveWunp(b.data(), b.size());
  EXPECT_TRUE(got->spare);
  EXPECT_EQ(got->flags(), 0x17);
}

// A URB packet whose data holds `size` bytes with the header's Length `length`.
WUNP_in::Ptr urbPacket(bool is64, size_t size, uint16_t length) {
  WUNP_in::Ptr p = WUNP_in::make();
  p->is64 = is64;
  p->Irp = 9;
  p->MajorFunction = kIrpMjInternalDeviceControl;
  p->setIoControlCode(0x220003);
  p->data = buffer::create(size);
  if (size >= 2) le::store16(p->data.data(), length);
  return p;
}

TEST(WunpUrbTest, AccessCheck) {
  struct Case {
    bool is64;
    size_t size;
    uint16_t length;
    bool ok;
  };
  const Case cases[] = {
      {false, 0, 0, false},  {false, 15, 15, false}, {false, 16, 16, true},  {false, 16, 17, false},
      {false, 80, 72, true}, {true, 23, 16, false},  {true, 24, 24, true},   {true, 24, 40, false},
      {true, 140, 140, true},
  };
  for (const Case& c : cases) {
    WUNP_in::Ptr p = urbPacket(c.is64, c.size, c.length);
    UrbViews quiet = urbAccess(*p, kQuietCheck);
    EXPECT_EQ(p->Status, 0u) << "a quiet check leaves the packet alone";
    UrbViews views = urbAccess(*p, "test");
    EXPECT_EQ(static_cast<bool>(selectedUrb(quiet)), c.ok);
    EXPECT_EQ(static_cast<bool>(views.first), c.ok && !c.is64) << c.size;
    EXPECT_EQ(static_cast<bool>(views.second), c.ok && c.is64) << c.size;
    EXPECT_EQ(p->Status, c.ok ? 0u : 0xC000000Du);
    EXPECT_EQ(hasURB(*p), c.ok);
  }
}

// The line shows the Length word whenever its two bytes lie inside the data,
// also when the data is shorter than the header.
TEST(WunpUrbTest, FailedCheckLogsItsLine) {
  struct Case {
    bool is64;
    size_t size;
    uint16_t length;
    const char* line;
  } cases[] = {
      {true, 0, 0, "probe: buffer size(0) less than UrbHeader(0) or UrbHeader.Length(0), irp 9"},
      {false, 1, 0, "probe: buffer size(1) less than UrbHeader(16) or UrbHeader.Length(0), irp 9"},
      {false, 2, 0x5A5A, "probe: buffer size(2) less than UrbHeader(16) or UrbHeader.Length(23130), irp 9"},
      {false, 15, 15, "probe: buffer size(15) less than UrbHeader(16) or UrbHeader.Length(15), irp 9"},
      {true, 23, 24, "probe: buffer size(23) less than UrbHeader(24) or UrbHeader.Length(24), irp 9"},
      {false, 20, 72, "probe: buffer size(20) less than UrbHeader(16) or UrbHeader.Length(72), irp 9"},
  };
  nexalis::Testing::LogCapture& log = nexalis::Testing::LogCapture::Get(kLogChannel);
  for (const Case& c : cases) {
    log.Clear();
    WUNP_in::Ptr p = urbPacket(c.is64, c.size, c.length);
    urbAccess(*p, "probe");
    EXPECT_TRUE(log.Contains(c.line)) << c.line;
  }
}

TEST(WunpUrbTest, HasUrbNeedsInternalControlAndSubmitFunction) {
  WUNP_in::Ptr p = urbPacket(true, 40, 40);
  EXPECT_TRUE(hasURB(*p));
  p->setIoControlCode(0x220013);  // another internal USB control
  EXPECT_FALSE(hasURB(*p));
  p->setIoControlCode(0x220003);
  p->MajorFunction = kIrpMjPnp;
  EXPECT_FALSE(hasURB(*p));
}

TEST(WunpUrbTest, SetUrbStatusMapsToNtStatus) {
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 0},
      {0xC0000E00, 0xC00000BB},
      {0xC0007000, 0xC000000E},
      {0xC0010000, 0xC0000120},
      {0xC0000004, 0xC0000001},  // stall
      {0x80000300, 0xC0000001},
  };
  for (bool is64 : {false, true}) {
    for (const auto& [usbd, nt] : cases) {
      WUNP_in::Ptr p = urbPacket(is64, 24, 24);
      WUNP_in::Ptr same = setUrbStatus(p, usbd);
      EXPECT_EQ(same, p);
      EXPECT_EQ(p->Status, nt);
      EXPECT_EQ(le::load32(p->data.data() + 4), usbd);
    }
  }
  // Without a URB the packet keeps STATUS_INVALID_PARAMETER, even for USBD success.
  WUNP_in::Ptr none = urbPacket(false, 8, 8);
  setUrbStatus(none, 0);
  EXPECT_EQ(none->Status, 0xC000000Du);
}

TEST(WunpUrbTest, TransferLengthIsWrittenOnlyInsideTheData) {
  WUNP_in::Ptr p32 = urbPacket(false, 72, 72);
  EXPECT_TRUE(setTransferLength(*p32, 512));
  EXPECT_EQ(le::load32(p32->data.data() + 24), 512u);
  WUNP_in::Ptr p64 = urbPacket(true, 128, 128);
  EXPECT_TRUE(setTransferLength(*p64, 513));
  EXPECT_EQ(le::load32(p64->data.data() + 36), 513u);
  // A peer's URB that is only a header: the field lies past the data.
  WUNP_in::Ptr header32 = urbPacket(false, 16, 16);
  EXPECT_FALSE(setTransferLength(*header32, 1));
  WUNP_in::Ptr header64 = urbPacket(true, 24, 24);
  EXPECT_FALSE(setTransferLength(*header64, 1));
  EXPECT_EQ(header64->data.size(), 24u);
}

TEST(WunpUrbTest, BoundedFieldAccess) {
  WUNP_in::Ptr p = urbPacket(true, 40, 40);
  UrbView urb = selectedUrb(urbAccess(*p, "test"));
  EXPECT_TRUE(urb.setU64(32, 0x1122334455667788));
  EXPECT_EQ(urb.u64(32), 0x1122334455667788u);
  EXPECT_FALSE(urb.fits(33, 8));
  EXPECT_EQ(urb.u64(33), 0u);
  EXPECT_EQ(urb.u32(37), 0u);
  EXPECT_FALSE(urb.setU32(SIZE_MAX - 1, 1));
  EXPECT_TRUE(urb.fits(36, 4));
  EXPECT_EQ(urb.u32(36), 0x11223344u);
}

// The fixed fields of a URB are bounded like any other: a view shorter than
// the header reads 0 and writes nothing, whoever made it.
TEST(WunpUrbTest, FixedFieldsOfAShortViewStayInside) {
  uint8_t bytes[8] = {0x50, 0, 0x09, 0, 0xAA, 0xAA, 0xAA, 0xAA};
  const UrbView three(bytes, 3, true);
  EXPECT_EQ(three.Length(), 0x50u);
  EXPECT_EQ(three.Function(), 0u);  // bytes 2-3: only byte 2 is inside
  EXPECT_EQ(three.Status(), 0u);
  EXPECT_FALSE(three.setStatus(0xC0000004));
  EXPECT_EQ(bytes[4], 0xAA);
  EXPECT_EQ(three.TransferBufferLength(), 0u);
  EXPECT_FALSE(three.setTransferBufferLength(1));
  uint8_t setup[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_FALSE(three.SetupPacket(setup));
  EXPECT_EQ(setup[0], 0);
  EXPECT_EQ(three.trailing(), (std::pair<uint8_t*, size_t>{nullptr, 0}));  // Length 0x50 passes the view
  const UrbView none;
  EXPECT_FALSE(none);
  EXPECT_EQ(none.Length(), 0u);
  EXPECT_FALSE(none.setStatus(1));

  // A peer's pipe index far beyond the record reads 0 instead of wrapping.
  uint8_t record[48] = {};
  const UsbdInterfaceInformation entry(record, sizeof record, true);
  EXPECT_TRUE(entry.pipeFits(0));
  EXPECT_FALSE(entry.pipeFits(1));
  EXPECT_EQ(entry.PipeHandle(SIZE_MAX / 24 + 1), 0u);
  EXPECT_FALSE(entry.setPipeFlags(0xFFFFFFFFu, 1));
}

TEST(WunpUrbTest, InterfaceRecordLengths) {
  struct Case {
    bool is64;
    uint32_t pipes;
    uint32_t expected;
    uint64_t length;
  };
  const Case cases[] = {
      {false, 1, 9, 36},  {false, 3, 0, 76},   {false, 0, 2, 56},  {false, 0, 0, 16},
      {true, 1, 9, 48},   {true, 3, 0, 96},    {true, 0, 2, 72},   {true, 0, 0, 24},
      {true, 0xFFFFFFFF, 0, 48 + 24 * uint64_t{0xFFFFFFFE}},  // a peer's count does not wrap
  };
  for (const Case& c : cases) {
    EXPECT_EQ(interfaceRecordLength(c.is64, c.pipes, c.expected), c.length) << c.pipes << " " << c.expected;
  }

  // A select-configuration URB (64-bit) with records of 2 and 0 (expected 1) pipes.
  WUNP_in::Ptr p = urbPacket(true, 40 + 72 + 48, 40 + 72 + 48);
  le::store32(p->data.data() + 40 + 16, 2);
  le::store32(p->data.data() + 40 + 72 + 16, 0);
  UrbView urb = selectedUrb(urbAccess(*p, "test"));
  EXPECT_EQ(selectConfigurationUrbLength(urb, {5, 1}), std::optional<uint64_t>(160));
  EXPECT_EQ(selectConfigurationUrbLength(urb, {}), std::optional<uint64_t>(40));
  // A third record would start past the data: no length.
  EXPECT_EQ(selectConfigurationUrbLength(urb, {5, 1, 1}), std::nullopt);
  // A peer's huge pipe count moves the next record out of reach instead of wrapping.
  le::store32(p->data.data() + 40 + 16, 0xFFFFFFFF);
  EXPECT_EQ(selectConfigurationUrbLength(urb, {5, 1}), std::nullopt);

  // A select-interface URB (32-bit): record at 20 with 1 pipe.
  WUNP_in::Ptr q = urbPacket(false, 56, 56);
  le::store32(q->data.data() + 20 + 12, 1);
  EXPECT_EQ(selectInterfaceUrbLength(selectedUrb(urbAccess(*q, "test")), 4), std::optional<uint64_t>(56));
  WUNP_in::Ptr shortUrb = urbPacket(false, 30, 30);
  EXPECT_EQ(selectInterfaceUrbLength(selectedUrb(urbAccess(*shortUrb, "test")), 4), std::nullopt);

  // Transfer bytes follow the URB's Length.
  WUNP_in::Ptr transfer = urbPacket(false, 80 + 5, 80);
  auto [bytes, count] = selectedUrb(urbAccess(*transfer, "test")).trailing();
  EXPECT_EQ(bytes, transfer->data.data() + 80);
  EXPECT_EQ(count, 5u);
}

// The path a packet takes between two daemons: serialized by a translator,
// compressed as a whole body by the sending transport (which adds its
// algorithm bit), expanded by the receiving transport with the largest body
// seen as the hint, and read by the receive rules.
TEST(WunpTransportTest, PacketsSurviveTransportCompression) {
  size_t largest = 0;
  uint64_t resizes = 0;
  for (int algorithm : {kCompressZlib, kCompressLz4}) {
    for (size_t n : {0u, 63u, 64u, 512u, 4096u, 65536u}) {
      WUNP_in::Ptr sent = samplePacket(n);
      size_t out = 0;
      buffer parcel = serializeWunp(*sent, kCompressNone, kDirectionClient, out);
      const uint32_t bodyLength = le::load32(parcel.data() + 20);
      buffer wire = parcel;
      if (bodyLength >= kCompressMinBodyBytes) {
        const uint32_t type = le::load32(parcel.data() + 16);
        buffer compressed = compress(algorithm, &type, parcel.data() + kParcelPrefixBytes, bodyLength);
        if (!!compressed) {
          le::store32(compressed.data() + 16, type | kCompressedTypeBit | (algorithm == kCompressLz4 ? 0x20 : 0x10));
          wire = compressed;
        }
      }
      // Receiving side.
      const uint32_t type = le::load32(wire.data() + 16);
      buffer body = buffer::fromBytes(wire.data() + kParcelPrefixBytes, wire.size() - kParcelPrefixBytes);
      if ((type & kCompressedTypeBit) != 0) {
        ASSERT_TRUE((type & 0x30) != 0);
        body = uncompress((type & 0x20) != 0 ? kCompressLz4 : kCompressZlib, body, largest, &resizes);
      }
      largest = std::max(largest, body.size());
      WUNP_in::Ptr got = receiveWunp(body);
      ASSERT_TRUE(got) << n;
      EXPECT_EQ(got->Irp, sent->Irp);
      EXPECT_EQ(got->flags(), sent->flags());
      EXPECT_EQ(*got->data, *sent->data) << "algorithm " << algorithm << ", " << n << " bytes";
    }
  }
}

TEST(WunpInTest, PoolServesManyThreads) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      std::vector<WUNP_in::Ptr> held;
      for (int i = 0; i < 5000; ++i) {
        held.push_back(WUNP_in::make());
        held.back()->Irp = static_cast<uint32_t>(i);
        if (held.size() > 50) held.erase(held.begin(), held.begin() + 25);
      }
    });
  }
  for (auto& thread : threads) thread.join();
}

TEST(WunpInTest, ResetKeepsOrRenewsStorage) {
  WUNP_in::Ptr p = samplePacket(100);
  p->extra = buffer::create(50);
  p->callback = [](const WUNP_in::Ptr& q) { return q; };
  const uint8_t* storage = p->data.data();
  p->reset();
  EXPECT_EQ(p->Information, 0u);
  EXPECT_EQ(p->Status, 0u);
  EXPECT_TRUE(!p->data);
  EXPECT_TRUE(!p->extra);
  EXPECT_EQ(p->data.data(), storage);
  EXPECT_FALSE(p->callback);
  EXPECT_EQ(p->Irp, 0x11223344u);

  buffer old = p->data;
  p->Status = 3;
  p->callback = [](const WUNP_in::Ptr& q) { return q; };
  p->reset(WUNP_in::Storage::Fresh);
  EXPECT_FALSE(p->data.shares(old));
  EXPECT_FALSE(p->callback);
  EXPECT_EQ(p->Status, 3u);
}

TEST(WunpInTest, PoolRecyclesObjects) {
  std::vector<WUNP_in::Ptr> packets;
  for (int i = 0; i < 100; ++i) packets.push_back(WUNP_in::make());
  const WUNP_in* last = packets.back().get();
  packets.pop_back();
  EXPECT_EQ(WUNP_in::make().get(), last);  // the freed block is handed out again
  // Plain new and delete go through the pool too.
  auto* raw = new WUNP_in();
  delete raw;
}

TEST(WunpTest, CallRecordAndRawParcel) {
  WUNP_in::Ptr p = WUNP_in::make();
  p->data = buffer::create(47);
  EXPECT_EQ(callRecord(*p), nullptr);
  p->data = buffer::create(48);
  EXPECT_EQ(callRecord(*p), p->data.data());

  const uint8_t text[] = {'a', 'b', 'c'};
  buffer parcel = makeParcel(4, buffer::fromBytes(text, 3));
  EXPECT_EQ(*parcel, hex("00000000000000000000000000000000 04000000 03000000 616263"));
}

}  // namespace
}  // namespace nuvo
