// The handshake two daemons exchange over a fresh peer link, before the link
// is handed to its use: each side proves that the link belongs to the ticket
// the master server gave it. Packet (little-endian, as the machines are):
//
//   offset 0  u32  type: 1 handshake text follows; 0 empty header, read
//                  another header; any other value fails the link
//   offset 4  u32  body length: the JSON text's length plus 1
//   offset 8  n    the JSON text (compact, members sorted), then one zero
//
// Channel handshake:    {"chid", "nid", "phase"}
// Connection handshake: {"cid", "devid", "nid", "nid_client", "nid_server",
//                        "phase", "restore", "zip"}
//
// Nothing here touches a transport: the peer connector feeds what it read
// and sends what is built, so the reader is tested and fuzzed on bytes.
#pragma once

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace nexalis::PeerHandshake {

constexpr uint32_t kTypeEmpty = 0;      // header only; another header follows
constexpr uint32_t kTypeHandshake = 1;  // header, then the JSON body
constexpr size_t kHeaderBytes = 8;
// Largest body accepted: far above any real handshake (a few hundred bytes),
// so that a peer cannot make the reader allocate what it announces.
constexpr uint32_t kMaxBodyBytes = 64 * 1024;  // bytes

struct Header {
  uint32_t type = 0;
  uint32_t length = 0;
};

// The header at data (kHeaderBytes bytes).
Header ParseHeader(const uint8_t* data);

// The whole packet for a JSON text: header (type 1, length text + 1), text,
// a zero byte.
std::vector<char> BuildPacket(const std::string& text);
// An empty header (type 0, length 0).
std::vector<char> BuildEmptyHeader();

// What the reader does with one completed read of `length` bytes (error 0).
struct Step {
  enum Kind {
    kReadHeader,  // an empty header: read another 8-byte header
    kReadBody,    // a handshake header: read `length` bytes of body
    kBadType,     // a header of another type (type holds it): the link fails
    kTooLarge,    // a handshake header above the limit: the link fails
    kEmptyBody,   // a handshake header announcing no body: as a failed read
    kParsed,      // a body that parsed as JSON (in `handshake`)
    kNotJson,     // a body that did not parse: the link is dropped
  };
  Kind kind = kReadHeader;
  uint32_t type = 0;
  uint32_t length = 0;
  Json::Value handshake;
};

// A read of exactly 8 bytes is a header, any other length a body (a body of
// 8 bytes is therefore taken as a header; real handshakes are longer). The
// body's text ends at its first zero byte.
Step Read(const uint8_t* data, size_t length, uint32_t maxBodyBytes = kMaxBodyBytes);

// A member as handshake text: a string itself, a number in decimal, a
// boolean "true"/"false", an array or object its compact JSON text, a
// missing member or null "".
std::string MemberText(const Json::Value& object, const char* key);
// A member as boolean: false unless it is the boolean true.
bool MemberBool(const Json::Value& object, const char* key);

// The compact text of a handshake (no blanks, no line end, members by name).
std::string Text(const Json::Value& handshake);

Json::Value ChannelHandshake(const std::string& nodeId, const std::string& chid, const std::string& phase);
// parameters: the master command that registered the connection's ticket.
Json::Value ConnectionHandshake(const std::string& nodeId, const Json::Value& parameters, const std::string& phase);

// Whether a received handshake matches a channel ticket ("nid" the ticket's
// peer, "phase" the ticket's phase).
bool MatchesChannel(const Json::Value& handshake, const std::string& peerNodeId, const std::string& phase);
// Whether a received handshake matches a connection ticket: "devid",
// "nid_client", "nid_server" and "zip" as text, "restore" as boolean, and
// "phase"; "nid" is not compared.
bool MatchesConnection(const Json::Value& handshake, const Json::Value& parameters, const std::string& phase);

}  // namespace nexalis::PeerHandshake
