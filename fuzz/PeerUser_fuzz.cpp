// The server's end of a control connection as the kernel reports it, read
// from the client's side by `PeerUser`: TCP table text (/proc/net/tcp and
// tcp6) or socket-diagnostic answers, each as any kernel, or anyone who can
// fake them, might give.
//
// Input: byte 0 picks the source (bit 0: 0 the tables, 1 the socket
// diagnostics) and the connection's family (bits 1-2: 0 IPv4, 1 IPv6,
// 2 IPv4 through an IPv6 socket). For the tables the rest is the "tcp" text,
// then after a form feed the "tcp6" text (unreadable without one). For the
// socket diagnostics the rest is the datagrams the kernel answers, in order,
// each a 16-bit little-endian length and its bytes.
//
// Oracle: only a socket with a file has an owner the kernel can state. The
// uid reported for a socket without one (inode 0) never changes the result:
// the same input with each such uid replaced (by 0, root, the uid Linux 6.1
// reports, or else by another) gives the same answer. A uid found is one
// reported for a socket with a file.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <cstdint>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "platform/peeruser/PeerUser.h"

namespace {

using nxplatform::PeerUser;

constexpr uint16_t kClientPort = 40000;
constexpr uint16_t kServerPort = 5000;
constexpr uid_t kReplacement = 65534;

PeerUser::Tuple TupleOf(int kind) {
  PeerUser::Tuple tuple;
  tuple.local_port = kClientPort;
  tuple.peer_port = kServerPort;
  if (kind == 0) {
    tuple.family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", tuple.local);
    inet_pton(AF_INET, "127.0.0.1", tuple.peer);
  } else {
    tuple.family = AF_INET6;
    const char* address = kind == 1 ? "::1" : "::ffff:127.0.0.1";
    inet_pton(AF_INET6, address, tuple.local);
    inet_pton(AF_INET6, address, tuple.peer);
  }
  return tuple;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::vector<std::string> Tokens(const std::string& line) {
  std::vector<std::string> tokens;
  size_t at = 0;
  while (at < line.size()) {
    while (at < line.size() && IsSpace(line[at])) ++at;
    const size_t start = at;
    while (at < line.size() && !IsSpace(line[at])) ++at;
    if (at > start) tokens.push_back(line.substr(start, at - start));
  }
  return tokens;
}

bool AllDigits(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool IsZero(const std::string& text) { return AllDigits(text) && text.find_first_not_of('0') == std::string::npos; }

// The table with each row without a file given another uid; the uids of the
// rows with one gathered.
std::string TableWithOwnerlessUidsReplaced(const std::string& table, std::set<uint64_t>* owned) {
  std::string out;
  size_t start = 0;
  while (start <= table.size()) {
    size_t end = table.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = table.size();
    std::string line = table.substr(start, end - start);
    const std::vector<std::string> tokens = Tokens(line);
    if (tokens.size() >= 10 && IsZero(tokens[9])) {
      line.clear();
      for (size_t i = 0; i < tokens.size(); ++i) {
        if (i > 0) line += ' ';
        line += i == 7 ? (IsZero(tokens[7]) ? std::to_string(kReplacement) : "0") : tokens[i];
      }
    } else if (tokens.size() >= 10 && AllDigits(tokens[9]) && AllDigits(tokens[7]) && tokens[7].size() <= 20) {
      owned->insert(std::strtoull(tokens[7].c_str(), nullptr, 10));
    }
    out += line;
    if (last) break;
    out += '\n';
    start = end + 1;
  }
  return out;
}

// The socket diagnostics answering the given datagrams in order, whatever
// was asked.
class Replies : public PeerUser::DiagChannel {
 public:
  explicit Replies(const std::vector<std::string>& datagrams) : datagrams_(datagrams) {}
  bool Send(const void*, size_t, std::string*) override { return true; }
  bool Receive(std::string* datagram, std::string* error) override {
    if (next_ >= datagrams_.size()) {
      *error = "no more replies";
      return false;
    }
    *datagram = datagrams_[next_++];
    return true;
  }

 private:
  const std::vector<std::string>& datagrams_;
  size_t next_ = 0;
};

// Each diagnostic message of a socket without a file given another uid,
// walked as netlink messages are; the uids of those with one gathered.
std::string DatagramWithOwnerlessUidsReplaced(std::string datagram, std::set<uint64_t>* owned) {
  int remaining = static_cast<int>(datagram.size());
  for (auto* message = reinterpret_cast<nlmsghdr*>(datagram.data());
       remaining >= static_cast<int>(sizeof(nlmsghdr)) && message->nlmsg_len >= sizeof(nlmsghdr) &&
       message->nlmsg_len <= static_cast<unsigned>(remaining);
       message = NLMSG_NEXT(message, remaining)) {
    if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY || message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      continue;
    }
    auto* found = static_cast<inet_diag_msg*>(NLMSG_DATA(message));
    if (found->idiag_inode == 0) {
      found->idiag_uid = found->idiag_uid == 0 ? kReplacement : 0;
    } else {
      owned->insert(found->idiag_uid);
    }
  }
  return datagram;
}

void ExpectSame(const PeerUser::Result& a, const PeerUser::Result& b) {
  if (a.found != b.found || a.gone != b.gone) std::abort();
  if (a.found && (a.uid != b.uid || a.held != b.held)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool diag = (data[0] & 1) != 0;
  const int kind = (data[0] >> 1) & 3;
  if (kind > 2) return 0;
  const PeerUser::Tuple tuple = TupleOf(kind);
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::set<uint64_t> owned;
  PeerUser::Result as_given, replaced;
  if (diag) {
    std::vector<std::string> datagrams, others;
    for (size_t at = 0; at + 2 <= rest.size();) {
      const size_t length =
          static_cast<uint8_t>(rest[at]) | (static_cast<size_t>(static_cast<uint8_t>(rest[at + 1])) << 8);
      at += 2;
      datagrams.push_back(rest.substr(at, length));
      at += std::min(length, rest.size() - at);
    }
    for (const std::string& datagram : datagrams) others.push_back(DatagramWithOwnerlessUidsReplaced(datagram, &owned));
    Replies given(datagrams), changed(others);
    as_given = PeerUser::FromSockDiag(tuple, given);
    replaced = PeerUser::FromSockDiag(tuple, changed);
  } else {
    const size_t feed = rest.find('\f');
    const std::string tcp = rest.substr(0, feed);
    const bool has_tcp6 = feed != std::string::npos;
    const std::string tcp6 = has_tcp6 ? rest.substr(feed + 1) : std::string();
    const std::string other_tcp = TableWithOwnerlessUidsReplaced(tcp, &owned);
    const std::string other_tcp6 = TableWithOwnerlessUidsReplaced(tcp6, &owned);
    auto reader = [has_tcp6](const std::string& first, const std::string& second) {
      return [has_tcp6, first, second](const std::string& name, std::string* text) {
        if (name == "tcp") {
          *text = first;
          return true;
        }
        if (name != "tcp6" || !has_tcp6) return false;
        *text = second;
        return true;
      };
    };
    as_given = PeerUser::FromTables(tuple, reader(tcp, tcp6));
    replaced = PeerUser::FromTables(tuple, reader(other_tcp, other_tcp6));
  }
  ExpectSame(as_given, replaced);
  if (as_given.found && owned.count(as_given.uid) == 0) std::abort();
  // Not found always says why.
  if (!as_given.found && as_given.error.empty()) std::abort();
  return 0;
}
