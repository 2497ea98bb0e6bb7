// The peer handshake's bytes, its members and its checks, and the relay
// greeting's bytes.
#include "daemon/connections/PeerHandshake.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "daemon/connections/DeviceConnector.h"
#include "daemon/connections/RelayGreeting.h"

namespace nexalis::PeerHandshake {
namespace {

// The command both ends share in these tests. "cmd" and "symmetric_key" are in it so that the
// packet test can show they stay out of the handshake.
Json::Value Parameters() {
  Json::Value parameters;
  parameters["cmd"] = "conn_tcp";
  parameters["cid"] = "1042";
  parameters["devid"] = "USB/VID_0781&PID_5567&REV_0100&SN_4C530001";
  parameters["nid_client"] = "100001";
  parameters["nid_server"] = "100002";
  parameters["zip"] = "lz4";
  parameters["restore"] = false;
  parameters["symmetric_key"] = "q83vEjRWeJq83vEjRWeJqw==";
  return parameters;
}

// Copies by range, not as a C string, so the zero bytes in headers and at the packet's end survive
// the comparison.
std::string Bytes(const std::vector<char>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(PeerHandshakeTest, ConnectionPacketBytes) {
  // "nid" comes from the first argument, the sender's own id; the other members except "phase"
  // come from the command.
  const Json::Value handshake = ConnectionHandshake("100001", Parameters(), "3");
  const std::string text = Text(handshake);
  // Compact, members by name; the key is not part of it.
  EXPECT_EQ(text,
            "{\"cid\":\"1042\",\"devid\":\"USB/VID_0781&PID_5567&REV_0100&SN_4C530001\",\"nid\":\"100001\","
            "\"nid_client\":\"100001\",\"nid_server\":\"100002\",\"phase\":\"3\",\"restore\":false,\"zip\":\"lz4\"}");
  const std::string packet = Bytes(BuildPacket(text));
  ASSERT_EQ(packet.size(), 8 + text.size() + 1);
  // The announced length counts the closing zero: this text has 166 characters, so the length is
  // 167, bytes A7 00 00 00. Writing two length bytes is enough while the packet stays below 65536.
  const uint32_t length = static_cast<uint32_t>(text.size() + 1);
  const char header[8] = {1, 0, 0, 0, static_cast<char>(length & 0xFF), static_cast<char>(length >> 8), 0, 0};
  // The count of 8 is needed: without it the string would end at the header's first zero, after
  // one byte.
  EXPECT_EQ(packet.substr(0, 8), std::string(header, 8));
  EXPECT_EQ(packet.substr(8, text.size()), text);
  EXPECT_EQ(packet.back(), '\0');
  EXPECT_EQ(Bytes(BuildEmptyHeader()), std::string(8, '\0'));
  EXPECT_EQ(Text(ChannelHandshake("100002", "1043", "1")), "{\"chid\":\"1043\",\"nid\":\"100002\",\"phase\":\"1\"}");
}

TEST(PeerHandshakeTest, MembersAsText) {
  Json::Value object;
  object["text"] = "a b";
  object["number"] = 1042;
  object["negative"] = -7;
  object["yes"] = true;
  object["no"] = false;
  // A member that is present but null must read the same as one that is absent.
  object["null"] = Json::Value();
  object["list"][0] = 1;
  object["list"][1] = "x";
  const std::pair<const char*, const char*> cases[] = {{"text", "a b"}, {"number", "1042"},   {"negative", "-7"},
                                                       {"yes", "true"}, {"no", "false"},      {"null", ""},
                                                       {"missing", ""}, {"list", "[1,\"x\"]"}};
  for (const auto& [key, expected] : cases) EXPECT_EQ(MemberText(object, key), expected) << key;
  // A value that is not an object has no members to look up, so the answer is the empty text, not
  // a JsonCpp failure.
  EXPECT_EQ(MemberText(Json::Value("scalar"), "x"), "");
  EXPECT_FALSE(MemberBool(object, "text"));
  EXPECT_TRUE(MemberBool(object, "yes"));
  // A number in the command becomes text in the handshake.
  Json::Value numbers = Parameters();
  // The master may send an id as a number; the peer compares text, so 1042 has to leave as "1042",
  // while "restore" stays a boolean.
  numbers["cid"] = 1042;
  numbers["restore"] = true;
  const Json::Value handshake = ConnectionHandshake("100001", numbers, "1");
  EXPECT_EQ(handshake["cid"].asString(), "1042");
  EXPECT_TRUE(handshake["restore"].asBool());
}

TEST(PeerHandshakeTest, ReaderSteps) {
  // Writes both fields low byte first and reads them with a limit of 1000 instead of the default,
  // so the cases below can sit right on the boundary.
  auto header = [](uint32_t type, uint32_t length) {
    uint8_t bytes[8];
    for (int i = 0; i < 4; ++i) {
      bytes[i] = static_cast<uint8_t>(type >> (8 * i));
      bytes[4 + i] = static_cast<uint8_t>(length >> (8 * i));
    }
    return Read(bytes, sizeof(bytes), 1000);
  };
  EXPECT_EQ(header(0, 0).kind, Step::kReadHeader);
  // With type 0 the length is ignored: no body is read, even when 99 is announced.
  EXPECT_EQ(header(0, 99).kind, Step::kReadHeader);
  EXPECT_EQ(header(1, 0).kind, Step::kEmptyBody);
  // The limit is inclusive: 1000 is accepted and 1001 refused.
  EXPECT_EQ(header(1, 1000).kind, Step::kReadBody);
  EXPECT_EQ(header(1, 1000).length, 1000u);
  EXPECT_EQ(header(1, 1001).kind, Step::kTooLarge);
  // The length must be compared unsigned; as a signed 32-bit number this one would be -1 and pass
  // under the limit.
  EXPECT_EQ(header(1, 0xFFFFFFFF).kind, Step::kTooLarge);
  Step foreign = header(7, 12);
  EXPECT_EQ(foreign.kind, Step::kBadType);
  EXPECT_EQ(foreign.type, 7u);
  // All 32 bits of the type count: the low byte here is 1, as in a real handshake, and the header
  // is still refused.
  EXPECT_EQ(header(0x80000001, 12).kind, Step::kBadType);

  // The zero is appended by hand because a literal's own terminator is not part of the string's
  // size. That makes 13 bytes, so the read is taken as a body.
  const std::string body = std::string("{\"chid\":\"9\"}") + '\0';
  Step parsed = Read(reinterpret_cast<const uint8_t*>(body.data()), body.size());
  ASSERT_EQ(parsed.kind, Step::kParsed);
  EXPECT_EQ(parsed.handshake["chid"].asString(), "9");
  // The text ends at its zero byte; what follows is not read.
  const std::string trailing = std::string("{\"chid\":\"9\"}") + '\0' + "garbage";
  EXPECT_EQ(Read(reinterpret_cast<const uint8_t*>(trailing.data()), trailing.size()).kind, Step::kParsed);
  // The cut text is 8 characters, 9 bytes with its zero; without the zero it would be taken as a
  // header and never reach the JSON parser.
  const std::string broken = std::string("{\"chid\":") + '\0';
  EXPECT_EQ(Read(reinterpret_cast<const uint8_t*>(broken.data()), broken.size()).kind, Step::kNotJson);
  // A body of exactly 8 bytes reads as a header.
  const std::string eight = std::string("{\"a\":1}") + '\0';
  ASSERT_EQ(eight.size(), 8u);
  // The first four bytes, {"a", read little-endian as type 0x2261227B, which is neither 0 nor 1.
  EXPECT_EQ(Read(reinterpret_cast<const uint8_t*>(eight.data()), eight.size()).kind, Step::kBadType);
}

TEST(PeerHandshakeTest, Checks) {
  const Json::Value parameters = Parameters();
  // The handshake as node 100002 would send it; each case below alters one member of it and checks
  // it against the unaltered command.
  const Json::Value mine = ConnectionHandshake("100002", parameters, "1");
  EXPECT_TRUE(MatchesConnection(mine, parameters, "1"));
  struct Case {
    const char* what;
    const char* key;
    Json::Value value;
    bool matches;
  };
  const Case cases[] = {
      {"nid is not compared", "nid", "999999", true},
      {"zip", "zip", "zlib", false},
      {"devid", "devid", "USB/VID_0781&PID_5567&REV_0100&SN_OTHER", false},
      {"nid_client", "nid_client", "100003", false},
      {"nid_server", "nid_server", "100003", false},
      {"phase", "phase", "2", false},
      {"restore", "restore", true, false},
      {"restore as text", "restore", "false", true},  // not the boolean true: reads false
      {"cid is the ticket's key", "cid", "7", true},
  };
  for (const Case& c : cases) {
    // A fresh copy for each case, so that one case's change cannot decide the result of the next.
    Json::Value changed = mine;
    changed[c.key] = c.value;
    EXPECT_EQ(MatchesConnection(changed, parameters, "1"), c.matches) << c.what;
  }
  // Members of a non-object read as empty text, which the filled members of the handshake do not
  // equal.
  EXPECT_FALSE(MatchesConnection(mine, Json::Value("not an object"), "1"));
  const Json::Value channel = ChannelHandshake("100002", "1043", "5");
  EXPECT_TRUE(MatchesChannel(channel, "100002", "5"));
  EXPECT_FALSE(MatchesChannel(channel, "100001", "5"));
  EXPECT_FALSE(MatchesChannel(channel, "100002", "4"));
}

TEST(RelayGreetingTest, GreetingAndAnswerBytes) {
  const RelayGreeting::Bytes greeting = RelayGreeting::BuildGreeting("100001", "100002", "1042");
  // The ids in hexadecimal, low byte first: 100001 is 0x186A1, 100002 is 0x186A2 and the ticket
  // 1042 is 0x412.
  const uint8_t expected[32] = {1,    0,    0,    0, 0, 0, 0, 0, 0xA1, 0x86, 0x01, 0, 0, 0, 0, 0,
                                0xA2, 0x86, 0x01, 0, 0, 0, 0, 0, 0x12, 0x04, 0,    0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(greeting.data(), expected, sizeof(expected)), 0);
  EXPECT_EQ(RelayGreeting::IdNumber("18446744073709551615"), UINT64_MAX);
  // Refused ids give 0: empty text, a stray letter, a sign, the largest 64-bit number plus one,
  // and a leading blank.
  for (const char* bad : {"", "12a", "-1", "18446744073709551616", " 1"}) {
    EXPECT_EQ(RelayGreeting::IdNumber(bad), 0u) << bad;
  }
  uint8_t answer[32] = {0, 0, 1, 0};
  // Copies the 15 characters without a terminator; the name still ends there because the rest of
  // the array is zero.
  std::memcpy(answer + 4, "127.0.0.1:40312", 15);
  RelayGreeting::Answer parsed = RelayGreeting::ParseAnswer(answer);
  EXPECT_EQ(parsed.status, 0);
  EXPECT_EQ(parsed.master, 1);
  EXPECT_EQ(parsed.peerName, "127.0.0.1:40312");
  // A name without its zero is cut at 27 bytes.
  std::memset(answer + 4, 'n', 28);
  answer[0] = 2;
  parsed = RelayGreeting::ParseAnswer(answer);
  EXPECT_EQ(parsed.status, 2);
  EXPECT_EQ(parsed.peerName, std::string(27, 'n'));
}

// Listening ports tried after a taken one stay within 100 above it and
// never wrap to 0.
TEST(ListenPortTest, NextPortStaysNearAndNeverZero) {
  // From 65500 a step of up to 100 can pass the top of the range, and from 65535 every step does.
  for (uint16_t start : {uint16_t{5000}, uint16_t{65500}, uint16_t{65535}, uint16_t{1}}) {
    for (int i = 0; i < 500; ++i) {
      const uint16_t next = Session::DeviceConnector::NextListenPort(start);
      EXPECT_NE(next, 0) << start;
      // The subtraction is done in int and goes negative after a wrap; adding 65536 first keeps
      // the remainder positive. From 65535 to 4 it is -65531 + 65536 = 5.
      const int step = (next - start + 65536) % 65536;
      EXPECT_GE(step, 1) << start;
      EXPECT_LE(step, 101) << start;  // 100 at most, one more when 0 is passed over
    }
  }
}

}  // namespace
}  // namespace nexalis::PeerHandshake
