/*
 * Frames, reads and compares the JSON handshake that two peers exchange over a new link. A packet
 * is a header of two 32-bit words, type then length, followed by zero-terminated JSON text. The
 * receiver hands in one buffer at a time and follows the returned step: read another header, read
 * a body of the given length, use the parsed handshake, or give up. No state is kept between
 * calls. The builders and matchers convert members by the same rules, so both sides compare like
 * with like.
 */
#include "daemon/connections/PeerHandshake.h"

#include <cstring>

#include "common/settings/JsonText.h"

namespace nexalis::PeerHandshake {

namespace {

// Lowest byte first: 01 02 00 00 gives 0x0201, or 513. Each byte is widened before its shift,
// since a promoted signed int could overflow at 24.
uint32_t ReadU32(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

void WriteU32(char* out, uint32_t value) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

}  // namespace

Header ParseHeader(const uint8_t* data) {
  Header header;
  header.type = ReadU32(data);
  header.length = ReadU32(data + 4);
  return header;
}

// The length word counts the closing zero, which comes from the vector's zero fill: 20 bytes of
// text announce 21.
std::vector<char> BuildPacket(const std::string& text) {
  std::vector<char> packet(kHeaderBytes + text.size() + 1, 0);
  WriteU32(packet.data(), kTypeHandshake);
  WriteU32(packet.data() + 4, static_cast<uint32_t>(text.size() + 1));
  std::memcpy(packet.data() + kHeaderBytes, text.data(), text.size());
  return packet;
}

std::vector<char> BuildEmptyHeader() {
  std::vector<char> header(kHeaderBytes, 0);
  WriteU32(header.data(), kTypeEmpty);
  return header;
}

Step Read(const uint8_t* data, size_t length, uint32_t maxBodyBytes) {
  Step step;
  if (length == kHeaderBytes) {
    const Header header = ParseHeader(data);
    step.type = header.type;
    step.length = header.length;
    if (header.type == kTypeEmpty) {
      // The length word is ignored here, as no body follows this type.
      step.kind = Step::kReadHeader;
    } else if (header.type != kTypeHandshake) {
      step.kind = Step::kBadType;
    } else if (header.length == 0) {
      step.kind = Step::kEmptyBody;
    } else if (header.length > maxBodyBytes) {
      // Checked before the body is requested, so a peer's length cannot exceed the caller's limit;
      // a length equal to it passes.
      step.kind = Step::kTooLarge;
    } else {
      step.kind = Step::kReadBody;
    }
    return step;
  }
  const char* text = reinterpret_cast<const char*>(data);
  // Bytes after the first zero are ignored; without a zero the whole buffer is parsed.
  const void* zero = std::memchr(text, 0, length);
  const size_t textLength = zero ? static_cast<size_t>(static_cast<const char*>(zero) - text) : length;
  step.kind = Settings::JsonText::Parse(std::string(text, textLength), step.handshake) ? Step::kParsed : Step::kNotJson;
  return step;
}

// A missing member, a null and an empty string all give empty text, so they compare as equal.
std::string MemberText(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  const Json::Value& value = object[key];
  if (value.isString()) return value.asString();
  if (value.isBool()) return value.asBool() ? "true" : "false";
  if (value.isNull()) return {};
  return Settings::JsonText::Compact(value);
}

// Only a JSON true counts; the string "true" or the number 1 gives false.
bool MemberBool(const Json::Value& object, const char* key) {
  if (!object.isObject()) return false;
  const Json::Value& value = object[key];
  return value.isBool() && value.asBool();
}

std::string Text(const Json::Value& handshake) { return Settings::JsonText::Compact(handshake); }

Json::Value ChannelHandshake(const std::string& nodeId, const std::string& chid, const std::string& phase) {
  Json::Value handshake(Json::objectValue);
  handshake["nid"] = nodeId;
  handshake["chid"] = chid;
  handshake["phase"] = phase;
  return handshake;
}

Json::Value ConnectionHandshake(const std::string& nodeId, const Json::Value& parameters, const std::string& phase) {
  Json::Value handshake(Json::objectValue);
  handshake["nid"] = nodeId;
  handshake["cid"] = MemberText(parameters, "cid");
  handshake["devid"] = MemberText(parameters, "devid");
  handshake["nid_client"] = MemberText(parameters, "nid_client");
  handshake["nid_server"] = MemberText(parameters, "nid_server");
  handshake["zip"] = MemberText(parameters, "zip");
  handshake["restore"] = MemberBool(parameters, "restore");
  handshake["phase"] = phase;
  return handshake;
}

bool MatchesChannel(const Json::Value& handshake, const std::string& peerNodeId, const std::string& phase) {
  return MemberText(handshake, "nid") == peerNodeId && MemberText(handshake, "phase") == phase;
}

bool MatchesConnection(const Json::Value& handshake, const Json::Value& parameters, const std::string& phase) {
  // Without this check, absent parameters would read as empty texts and could match a handshake
  // that lacks the same members.
  if (!parameters.isObject()) return false;
  for (const char* key : {"devid", "nid_client", "nid_server", "zip"}) {
    if (MemberText(handshake, key) != MemberText(parameters, key)) return false;
  }
  return MemberBool(handshake, "restore") == MemberBool(parameters, "restore") &&
         MemberText(handshake, "phase") == phase;
}

}  // namespace nexalis::PeerHandshake
