// The peer handshake reader over any bytes, read the way the peer connector
// reads a link: 8-byte headers until a handshake header, then its body; the
// parsed handshake is then checked against a ticket of each kind. Nothing
// may throw, read outside the input or allocate what a header announces
// above the limit.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "daemon/connections/PeerHandshake.h"

namespace {

Json::Value Ticket() {
  Json::Value parameters;
  parameters["cid"] = "1042";
  parameters["devid"] = "USB/VID_1234&PID_5678&REV_0100";
  parameters["nid_client"] = "100001";
  parameters["nid_server"] = "100002";
  parameters["zip"] = "lz4";
  parameters["restore"] = false;
  return parameters;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace nexalis::PeerHandshake;
  static const Json::Value ticket = Ticket();
  size_t offset = 0;
  size_t want = kHeaderBytes;
  while (offset + want <= size && want > 0) {
    const Step step = Read(data + offset, want);
    offset += want;
    switch (step.kind) {
      case Step::kReadHeader:
        want = kHeaderBytes;
        break;
      case Step::kReadBody:
        if (step.length > kMaxBodyBytes) std::abort();
        want = step.length;
        break;
      case Step::kParsed: {
        const std::string text = Text(step.handshake);
        (void)MemberText(step.handshake, "chid");
        (void)MatchesConnection(step.handshake, ticket, "1");
        (void)MatchesChannel(step.handshake, "100002", "1");
        (void)text;
        return 0;
      }
      default:
        return 0;
    }
  }
  return 0;
}
