// The peer handshake reader over any bytes, read the way the peer connector
// reads a link: 8-byte headers until a handshake header, then its body. Nothing
// may throw, read outside the input or allocate what a header announces
// above the limit.
//
// Checks on what the reader gives:
// - a header step follows the header's two words as the packet layout
//   states them (type 0 another header, type 1 a body of 1..limit bytes,
//   anything else a refusal) and a refusal carries no handshake;
// - reading the same bytes again gives the same step (the reader keeps no
//   state between reads);
// - an accepted handshake re-encodes to a packet whose header announces its
//   text plus the zero, and that packet reads back to the same value and the
//   same text;
// - a channel or connection handshake built from the accepted one's members
//   crosses the wire and matches the ticket it was built from, the way the
//   other daemon checks it.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/connections/PeerHandshake.h"

namespace {

using namespace nexalis::PeerHandshake;

uint32_t Word(const uint8_t* data) {
  return static_cast<uint32_t>(data[0]) | (static_cast<uint32_t>(data[1]) << 8) |
         (static_cast<uint32_t>(data[2]) << 16) | (static_cast<uint32_t>(data[3]) << 24);
}

bool SameStep(const Step& a, const Step& b) {
  return a.kind == b.kind && a.type == b.type && a.length == b.length && a.handshake == b.handshake;
}

// The step a header must give, from its two words alone.
void CheckHeaderStep(const uint8_t* header, const Step& step) {
  const uint32_t type = Word(header);
  const uint32_t length = Word(header + 4);
  Step::Kind expected = Step::kReadBody;
  if (type == kTypeEmpty) {
    expected = Step::kReadHeader;
  } else if (type != kTypeHandshake) {
    expected = Step::kBadType;
  } else if (length == 0) {
    expected = Step::kEmptyBody;
  } else if (length > kMaxBodyBytes) {
    expected = Step::kTooLarge;
  }
  if (step.kind != expected || step.type != type || step.length != length) std::abort();
  if (!step.handshake.isNull()) std::abort();
}

// A packet as the connector sends it, read back as the other side does:
// header, then body; false (nothing read) for a text above the body limit.
bool OverTheWire(const Json::Value& handshake, Json::Value& received) {
  const std::string text = Text(handshake);
  const std::vector<char> packet = BuildPacket(text);
  if (packet.size() != kHeaderBytes + text.size() + 1 || packet.back() != '\0') std::abort();
  const auto* bytes = reinterpret_cast<const uint8_t*>(packet.data());
  if (Word(bytes) != kTypeHandshake || Word(bytes + 4) != text.size() + 1) std::abort();
  if (std::memcmp(packet.data() + kHeaderBytes, text.data(), text.size()) != 0) std::abort();
  const Step header = Read(bytes, kHeaderBytes);
  // A body of exactly a header's size is read as a header: real ones are
  // longer, and "{}" plus its zero is not.
  if (header.kind != Step::kReadBody || header.length != text.size() + 1) {
    if (text.size() + 1 <= kMaxBodyBytes) std::abort();
    return false;
  }
  if (header.length == kHeaderBytes) {
    received = handshake;
    return true;
  }
  const Step body = Read(bytes + kHeaderBytes, header.length);
  if (body.kind != Step::kParsed) std::abort();
  if (Text(body.handshake) != text) std::abort();
  received = body.handshake;
  return true;
}

void CheckAccepted(const Json::Value& handshake) {
  Json::Value again;
  if (OverTheWire(handshake, again) && !(again == handshake)) std::abort();

  static const std::string kPhase = "1";
  const std::string nid = MemberText(handshake, "nid");
  Json::Value channel;
  if (OverTheWire(ChannelHandshake(nid, MemberText(handshake, "chid"), kPhase), channel) &&
      !MatchesChannel(channel, nid, kPhase)) {
    std::abort();
  }
  if (!handshake.isObject()) return;
  Json::Value connection;
  if (!OverTheWire(ConnectionHandshake(nid, handshake, kPhase), connection)) return;
  if (!MatchesConnection(connection, handshake, kPhase)) std::abort();
  if (MatchesConnection(connection, handshake, "2")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  size_t offset = 0;
  size_t want = kHeaderBytes;
  while (offset + want <= size && want > 0) {
    const Step step = Read(data + offset, want);
    if (!SameStep(step, Read(data + offset, want))) std::abort();
    if (want == kHeaderBytes) CheckHeaderStep(data + offset, step);
    offset += want;
    switch (step.kind) {
      case Step::kReadHeader:
        want = kHeaderBytes;
        break;
      case Step::kReadBody:
        if (step.length > kMaxBodyBytes) std::abort();
        want = step.length;
        break;
      case Step::kParsed:
        CheckAccepted(step.handshake);
        return 0;
      case Step::kNotJson:
        if (!step.handshake.isNull()) std::abort();
        return 0;
      default:
        return 0;
    }
  }
  return 0;
}
