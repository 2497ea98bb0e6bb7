// Client identification by socket owner: an exact inet_diag lookup first,
// the /proc TCP tables second.
#include "platform/peeruser/PeerUser.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/netlink/MessageFits.h"

namespace nxplatform {
namespace {

constexpr int kDiagReplyTimeout = 2000;  // ms; the kernel answers at once
// bytes; one datagram of an answer (a dump's are at most a page or 8 KiB)
constexpr size_t kDiagReplyBytes = 32768;

// The IPv4-mapped IPv6 prefix ::ffff:0:0/96.
constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool IsMapped(const uint8_t* address) {
  return std::memcmp(address, kMappedPrefix, sizeof(kMappedPrefix)) == 0;
}

// The tuple in IPv4 form when both addresses of an IPv6 tuple are mapped
// IPv4 addresses (a dual-stack listener accepting an IPv4 client).
PeerUser::Tuple Unmapped(const PeerUser::Tuple& tuple) {
  PeerUser::Tuple v4 = tuple;
  v4.family = AF_INET;
  std::memset(v4.local, 0, sizeof(v4.local));
  std::memset(v4.peer, 0, sizeof(v4.peer));
  std::memcpy(v4.local, tuple.local + 12, 4);
  std::memcpy(v4.peer, tuple.peer + 12, 4);
  return v4;
}

bool BothMapped(const PeerUser::Tuple& tuple) {
  return tuple.family == AF_INET6 && IsMapped(tuple.local) && IsMapped(tuple.peer);
}

std::string EndText(int family, const uint8_t* address, uint16_t port) {
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, address, text, sizeof(text));
  return family == AF_INET6 ? "[" + std::string(text) + "]:" + std::to_string(port)
                            : std::string(text) + ":" + std::to_string(port);
}

// "client -> server", the client end first.
std::string TupleText(const PeerUser::Tuple& tuple) {
  return EndText(tuple.family, tuple.peer, tuple.peer_port) + " -> " +
         EndText(tuple.family, tuple.local, tuple.local_port);
}

PeerUser::Result NotFound(std::string error) {
  PeerUser::Result result;
  result.error = std::move(error);
  return result;
}

PeerUser::Result Gone(std::string error) {
  PeerUser::Result result = NotFound(std::move(error));
  result.gone = true;
  return result;
}

PeerUser::Result Found(uid_t uid, bool held) {
  PeerUser::Result result;
  result.found = true;
  result.uid = uid;
  result.held = held;
  return result;
}

std::string ErrnoText(const char* operation, int error) {
  return std::string(operation) + ": " + std::strerror(error);
}

class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The kernel's socket diagnostics over one netlink socket.
class KernelDiag : public PeerUser::DiagChannel {
 public:
  KernelDiag() : socket_(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)), error_(errno) {}

  bool Send(const void* request, size_t length, std::string* error) override {
    if (socket_.get() < 0) {
      *error = ErrnoText("socket diagnostics: netlink socket", error_);
      return false;
    }
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(socket_.get(), request, length, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
        static_cast<ssize_t>(length)) {
      *error = ErrnoText("socket diagnostics: send", errno);
      return false;
    }
    return true;
  }

  bool Receive(std::string* datagram, std::string* error) override {
    alignas(nlmsghdr) char reply[kDiagReplyBytes];
    for (;;) {
      pollfd wait{socket_.get(), POLLIN, 0};
      const int ready = poll(&wait, 1, kDiagReplyTimeout);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        *error = "socket diagnostics: no reply from the kernel";
        return false;
      }
      // MSG_TRUNC: the datagram's whole length, to tell one cut short.
      const ssize_t length = recv(socket_.get(), reply, sizeof(reply), MSG_TRUNC);
      if (length < 0) {
        if (errno == EINTR) continue;
        *error = ErrnoText("socket diagnostics: receive", errno);
        return false;
      }
      if (static_cast<size_t>(length) > sizeof(reply)) {
        *error = "socket diagnostics: a reply larger than " + std::to_string(sizeof(reply)) + " bytes";
        return false;
      }
      datagram->assign(reply, static_cast<size_t>(length));
      return true;
    }
  }

 private:
  Descriptor socket_;
  int error_;
};

// What a source tells of the other end of the connection.
struct EndSeen {
  enum Kind {
    kFailed,  // the source did not answer (error says why)
    kNone,    // no socket of that tuple
    kClosed,  // its owner closed it: it has no owner any more
    kQueued,  // no file yet: it waits in its listener's accept queue
    kHeld,    // a process holds it; uid is its owner
  };
  Kind kind = kFailed;
  uid_t uid = 0;
  std::string error;
};

// What a source tells of the listeners that can hold the other end.
struct ListenersSeen {
  bool answered = false;  // else error says why
  bool found = false;     // listeners of one owner, each with a file
  uid_t uid = 0;
  std::string error;
};

// A listener's address as one of the other end's: its own or the wildcard
// of its family; an IPv6 listener takes an IPv4 end on "::" or on the end's
// mapped address. An IPv6 listener is counted for an IPv4 end only when no
// IPv4 listener is (`ipv6_for_ipv4`): it then is the one that can hold it
// (a dual-stack listener), since two users cannot both listen on
// overlapping addresses of one port.
enum class Match { kNo, kIPv4, kIPv6 };

Match ListenerMatches(int end_family, const uint8_t* end_address, int family, const uint8_t* address) {
  static const uint8_t kAny[16] = {};
  if (end_family == AF_INET) {
    if (family == AF_INET) {
      return std::memcmp(address, end_address, 4) == 0 || std::memcmp(address, kAny, 4) == 0 ? Match::kIPv4
                                                                                            : Match::kNo;
    }
    if (std::memcmp(address, kAny, 16) == 0) return Match::kIPv6;
    return IsMapped(address) && std::memcmp(address + 12, end_address, 4) == 0 ? Match::kIPv6 : Match::kNo;
  }
  if (family != AF_INET6) return Match::kNo;
  return std::memcmp(address, end_address, 16) == 0 || std::memcmp(address, kAny, 16) == 0 ? Match::kIPv6
                                                                                          : Match::kNo;
}

// Gathers the listeners of the other end's port, one at a time, and tells
// their owner: one uid, every one with a file. IPv4 listeners rule out
// IPv6 ones for an IPv4 end.
class ListenerVotes {
 public:
  ListenerVotes(int end_family, const uint8_t* end_address) : end_family_(end_family) {
    std::memcpy(end_address_, end_address, end_family == AF_INET6 ? 16 : 4);
  }
  void Add(int family, const uint8_t* address, uid_t uid, uint64_t inode) {
    const Match match = ListenerMatches(end_family_, end_address_, family, address);
    if (match == Match::kNo) return;
    Vote& vote = match == Match::kIPv4 ? ipv4_ : ipv6_;
    if (inode == 0) {
      vote.ownerless = true;
      return;
    }
    if (vote.count == 0) {
      vote.uid = uid;
    } else if (vote.uid != uid) {
      vote.several = true;
    }
    ++vote.count;
  }
  ListenersSeen Seen(const std::string& where) const {
    const Vote& vote = ipv4_.count > 0 || ipv4_.ownerless ? ipv4_ : ipv6_;
    ListenersSeen seen;
    seen.answered = true;
    if (vote.ownerless) {
      seen.error = where + ": a listener without an owner";
    } else if (vote.several) {
      seen.error = where + ": listeners of several users";
    } else if (vote.count == 0) {
      seen.error = where + ": no listener";
    } else {
      seen.found = true;
      seen.uid = vote.uid;
    }
    return seen;
  }

 private:
  struct Vote {
    size_t count = 0;  // listeners with a file
    uid_t uid = 0;     // their owner
    bool several = false;
    bool ownerless = false;
  };
  int end_family_;
  uint8_t end_address_[16] = {};
  Vote ipv4_, ipv6_;
};

// The decision both sources share: the other end's owner when a process
// holds it; while it waits in a queue, the owner of the listener holding
// it, made sure of by a second look at the end after the listeners (closing
// a listener drops its queue, and a listener of another user cannot be
// bound while it listens). Never the uid reported for a socket without a
// file.
PeerUser::Result Decide(const std::function<EndSeen()>& look_end, const std::function<ListenersSeen()>& look_listeners) {
  EndSeen end = look_end();
  ListenersSeen listeners;
  if (end.kind == EndSeen::kQueued) {
    listeners = look_listeners();
    if (!listeners.answered) return NotFound(listeners.error);
    if (!listeners.found) return NotFound(listeners.error + " to own the waiting connection");
    end = look_end();
  }
  switch (end.kind) {
    case EndSeen::kFailed: return NotFound(end.error);
    case EndSeen::kNone:
    case EndSeen::kClosed: return Gone(end.error);
    case EndSeen::kQueued: return Found(listeners.uid, false);
    case EndSeen::kHeld: return Found(end.uid, true);
  }
  return NotFound(end.error);
}

// ---- socket diagnostics ----

constexpr uint32_t kEndSequence = 1;
constexpr uint32_t kListenersSequence = 2;

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// A request for TCP sockets of `family` in `states`; the caller names them.
DiagRequest MakeDiagRequest(uint16_t flags, uint32_t sequence, int family, uint32_t states) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = flags;
  request.header.nlmsg_seq = sequence;
  request.body.sdiag_family = static_cast<uint8_t>(family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = states;
  return request;
}

// One exact lookup of the other end. The request names the socket from its
// own side: its source is the other end, its destination this end.
EndSeen LookEndDiag(PeerUser::DiagChannel& channel, const PeerUser::Tuple& tuple) {
  DiagRequest request = MakeDiagRequest(NLM_F_REQUEST, kEndSequence, tuple.family, ~0u);
  request.body.id.idiag_sport = htons(tuple.peer_port);
  request.body.id.idiag_dport = htons(tuple.local_port);
  const size_t address_bytes = tuple.family == AF_INET6 ? 16 : 4;
  std::memcpy(request.body.id.idiag_src, tuple.peer, address_bytes);
  std::memcpy(request.body.id.idiag_dst, tuple.local, address_bytes);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  EndSeen seen;
  if (!channel.Send(&request, sizeof(request), &seen.error)) return seen;
  const std::string text = TupleText(tuple);
  std::string datagram;
  for (;;) {
    if (!channel.Receive(&datagram, &seen.error)) return seen;
    int remaining = static_cast<int>(datagram.size());
    for (auto* message = reinterpret_cast<nlmsghdr*>(datagram.data()); NetlinkMessageFits(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != kEndSequence) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          seen.error = "socket diagnostics: short error reply";
          return seen;
        }
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        // ENOENT: the kernel has no socket of that tuple.
        seen.kind = -error->error == ENOENT ? EndSeen::kNone : EndSeen::kFailed;
        seen.error = "socket diagnostics: no socket " + text + " (" + std::strerror(-error->error) + ")";
        return seen;
      }
      if (message->nlmsg_type == NLMSG_DONE) {
        seen.kind = EndSeen::kNone;
        seen.error = "socket diagnostics: no socket " + text;
        return seen;
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        seen.error = "socket diagnostics: short reply";
        return seen;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // Without a connected socket of this tuple the kernel's lookup falls
      // back to a listener on the other end's address and port: that
      // socket is not the other end.
      if (found->id.idiag_sport != request.body.id.idiag_sport ||
          found->id.idiag_dport != request.body.id.idiag_dport ||
          std::memcmp(found->id.idiag_dst, request.body.id.idiag_dst, address_bytes) != 0) {
        seen.kind = EndSeen::kNone;
        seen.error = "socket diagnostics: no socket " + text + " (only another one matched)";
        return seen;
      }
      // A socket no process holds has no inode: a connection still in its
      // listener's accept queue (established, or half open), or one its
      // owner closed. Its uid says nothing of either.
      if (found->idiag_inode == 0) {
        const bool queued = found->idiag_state == TCP_ESTABLISHED || found->idiag_state == TCP_SYN_RECV;
        seen.kind = queued ? EndSeen::kQueued : EndSeen::kClosed;
        seen.error = "socket diagnostics: socket " + text + (queued ? " waits in its listener's queue"
                                                                    : " was closed by its owner");
        return seen;
      }
      seen.kind = EndSeen::kHeld;
      seen.uid = found->idiag_uid;
      return seen;
    }
  }
}

// The listening sockets of one family on the other end's port, all of
// them (a dump; the kernel keeps those of the port).
bool DumpListenersDiag(PeerUser::DiagChannel& channel, int family, uint16_t port, ListenerVotes* votes,
                       std::string* error) {
  DiagRequest request = MakeDiagRequest(NLM_F_REQUEST | NLM_F_DUMP, kListenersSequence, family, 1u << TCP_LISTEN);
  request.body.id.idiag_sport = htons(port);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  if (!channel.Send(&request, sizeof(request), error)) return false;
  std::string datagram;
  for (;;) {
    if (!channel.Receive(&datagram, error)) return false;
    int remaining = static_cast<int>(datagram.size());
    for (auto* message = reinterpret_cast<nlmsghdr*>(datagram.data()); NetlinkMessageFits(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != kListenersSequence) continue;
      if (message->nlmsg_type == NLMSG_DONE) return true;
      if (message->nlmsg_type == NLMSG_ERROR) {
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          *error = "socket diagnostics: short error reply";
        } else {
          const auto* failure = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
          *error = std::string("socket diagnostics: listeners: ") + std::strerror(-failure->error);
        }
        return false;
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        *error = "socket diagnostics: short reply";
        return false;
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      if (found->idiag_state != TCP_LISTEN || ntohs(found->id.idiag_sport) != port) continue;
      if (found->idiag_family != AF_INET && found->idiag_family != AF_INET6) continue;
      uint8_t address[16] = {};
      std::memcpy(address, found->id.idiag_src, found->idiag_family == AF_INET6 ? 16 : 4);
      votes->Add(found->idiag_family, address, found->idiag_uid, found->idiag_inode);
    }
  }
}

// The other end in the mapped-free form the kernel keys IPv4 sockets by.
PeerUser::Tuple DiagForm(const PeerUser::Tuple& tuple) { return BothMapped(tuple) ? Unmapped(tuple) : tuple; }

ListenersSeen LookListenersDiag(PeerUser::DiagChannel& channel, const PeerUser::Tuple& tuple) {
  ListenerVotes votes(tuple.family, tuple.peer);
  ListenersSeen seen;
  if (!DumpListenersDiag(channel, tuple.family, tuple.peer_port, &votes, &seen.error)) return seen;
  if (tuple.family == AF_INET) {
    // A dual-stack IPv6 listener holds IPv4 connections too.
    const ListenersSeen ipv4 = votes.Seen("socket diagnostics");
    if (ipv4.found) return ipv4;
    if (!DumpListenersDiag(channel, AF_INET6, tuple.peer_port, &votes, &seen.error)) return seen;
  }
  return votes.Seen("socket diagnostics: port " + std::to_string(tuple.peer_port));
}

// ---- the TCP tables ----

bool HexDigit(char c, uint32_t* digit) {
  if (c >= '0' && c <= '9') *digit = static_cast<uint32_t>(c - '0');
  else if (c >= 'A' && c <= 'F') *digit = static_cast<uint32_t>(c - 'A' + 10);
  else if (c >= 'a' && c <= 'f') *digit = static_cast<uint32_t>(c - 'a' + 10);
  else return false;
  return true;
}

// Hex digits of one /proc table address word: the 32-bit word as the
// kernel holds it, printed as a native integer.
bool ParseWords(const std::string& hex, uint8_t* bytes, size_t words) {
  if (hex.size() != words * 8) return false;
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = 0;
    for (size_t j = 0; j < 8; ++j) {
      uint32_t digit;
      if (!HexDigit(hex[i * 8 + j], &digit)) return false;
      word = (word << 4) | digit;
    }
    std::memcpy(bytes + i * 4, &word, 4);
  }
  return true;
}

// "0100007F:1F90": address words, a colon, the port in hex (host order).
bool ParseEnd(const std::string& text, size_t words, uint8_t* address, uint16_t* port) {
  const size_t colon = text.find(':');
  if (colon == std::string::npos || colon + 5 != text.size()) return false;
  if (!ParseWords(text.substr(0, colon), address, words)) return false;
  uint32_t value = 0;
  for (size_t i = colon + 1; i < text.size(); ++i) {
    uint32_t digit;
    if (!HexDigit(text[i], &digit)) return false;
    value = (value << 4) | digit;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

// A decimal column of digits only; false for anything else or too large.
bool ParseDecimal(const std::string& text, uint64_t limit, uint64_t* value) {
  if (text.empty() || text.size() > 20) return false;
  uint64_t result = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (result > (limit - digit) / 10) return false;
    result = result * 10 + digit;
  }
  *value = result;
  return true;
}

// One row of a table: "sl local rem st tx:rx tr:when retrnsmt uid timeout
// inode ...". False for a row that does not read.
struct TableRow {
  uint8_t local[16] = {}, remote[16] = {};
  uint16_t local_port = 0, remote_port = 0;
  std::string state;
  std::string uid;  // read only for a socket with a file
  uint64_t inode = 0;
};

bool ParseRow(const std::string& line, size_t words, TableRow* row) {
  std::istringstream fields(line);
  std::string slot, local, remote, queues, timer, retransmits, timeout, inode;
  if (!(fields >> slot >> local >> remote >> row->state >> queues >> timer >> retransmits >> row->uid >> timeout >>
        inode)) {
    return false;
  }
  return ParseEnd(local, words, row->local, &row->local_port) &&
         ParseEnd(remote, words, row->remote, &row->remote_port) &&
         ParseDecimal(inode, UINT64_MAX, &row->inode);
}

bool RowUid(const TableRow& row, uid_t* uid) {
  uint64_t value = 0;
  if (!ParseDecimal(row.uid, static_cast<uid_t>(-1), &value)) return false;
  *uid = static_cast<uid_t>(value);
  return true;
}

// Searches one table's text for the other end: its local end is this end's
// peer. A row with inode 0 is a socket no process holds: established (01)
// or half open (03), it waits in its listener's accept queue; in any other
// state its owner closed it. Its uid column is not read.
EndSeen SearchTable(const std::string& text, const PeerUser::Tuple& tuple) {
  const size_t words = tuple.family == AF_INET6 ? 4 : 1;
  const size_t address_bytes = words * 4;
  std::istringstream table(text);
  std::string line;
  std::getline(table, line);  // the header
  EndSeen seen;
  seen.kind = EndSeen::kNone;
  while (std::getline(table, line)) {
    TableRow row;
    if (!ParseRow(line, words, &row)) continue;
    if (row.local_port != tuple.peer_port || row.remote_port != tuple.local_port ||
        std::memcmp(row.local, tuple.peer, address_bytes) != 0 ||
        std::memcmp(row.remote, tuple.local, address_bytes) != 0) {
      continue;
    }
    if (row.inode == 0) {
      seen.kind = row.state == "01" || row.state == "03" ? EndSeen::kQueued : EndSeen::kClosed;
      return seen;
    }
    if (!RowUid(row, &seen.uid)) continue;
    seen.kind = EndSeen::kHeld;
    return seen;
  }
  return seen;
}

// The listening sockets (state 0A) of one table on `port`.
void SearchListeners(const std::string& text, int family, uint16_t port, ListenerVotes* votes) {
  const size_t words = family == AF_INET6 ? 4 : 1;
  std::istringstream table(text);
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    TableRow row;
    if (!ParseRow(line, words, &row) || row.state != "0A" || row.local_port != port) continue;
    uid_t uid = 0;
    if (row.inode != 0 && !RowUid(row, &uid)) continue;
    votes->Add(family, row.local, uid, row.inode);
  }
}

}  // namespace

bool PeerUser::TupleOf(int fd, Tuple* tuple, std::string* error) {
  int type = 0, protocol = 0;
  socklen_t length = sizeof(type);
  if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &length) != 0) {
    *error = ErrnoText("not a socket", errno);
    return false;
  }
  length = sizeof(protocol);
  if (type != SOCK_STREAM || getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &protocol, &length) != 0 ||
      protocol != IPPROTO_TCP) {
    *error = "not a TCP socket";
    return false;
  }
  sockaddr_storage local{}, peer{};
  socklen_t local_length = sizeof(local), peer_length = sizeof(peer);
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) {
    *error = ErrnoText("local address", errno);
    return false;
  }
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
    *error = ErrnoText("peer address", errno);
    return false;
  }
  *tuple = Tuple{};
  tuple->family = local.ss_family;
  if (local.ss_family == AF_INET && peer.ss_family == AF_INET) {
    const auto& l = reinterpret_cast<const sockaddr_in&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in&>(peer);
    std::memcpy(tuple->local, &l.sin_addr, 4);
    std::memcpy(tuple->peer, &p.sin_addr, 4);
    tuple->local_port = ntohs(l.sin_port);
    tuple->peer_port = ntohs(p.sin_port);
    return true;
  }
  if (local.ss_family == AF_INET6 && peer.ss_family == AF_INET6) {
    const auto& l = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& p = reinterpret_cast<const sockaddr_in6&>(peer);
    std::memcpy(tuple->local, &l.sin6_addr, 16);
    std::memcpy(tuple->peer, &p.sin6_addr, 16);
    tuple->local_port = ntohs(l.sin6_port);
    tuple->peer_port = ntohs(p.sin6_port);
    return true;
  }
  *error = "not an IPv4 or IPv6 socket";
  return false;
}

PeerUser::Result PeerUser::FromSockDiag(const Tuple& tuple) {
  KernelDiag channel;
  return FromSockDiag(tuple, channel);
}

PeerUser::Result PeerUser::FromSockDiag(const Tuple& tuple, DiagChannel& channel) {
  const Tuple form = DiagForm(tuple);
  return Decide([&] { return LookEndDiag(channel, form); }, [&] { return LookListenersDiag(channel, form); });
}

PeerUser::Result PeerUser::FromProcNet(const Tuple& tuple, const std::string& table_dir) {
  return FromTables(tuple, [&table_dir](const std::string& name, std::string* text) {
    std::ifstream table(table_dir + "/" + name);
    if (!table) return false;
    std::ostringstream whole;
    whole << table.rdbuf();
    *text = whole.str();
    return true;
  });
}

PeerUser::Result PeerUser::FromTables(const Tuple& tuple, const TableReader& read) {
  const std::string text = TupleText(tuple);
  auto look_end = [&]() {
    // A mapped other end is listed in the IPv4 table when it is an IPv4
    // socket, in the IPv6 table when it is an IPv6 one.
    bool readable = false;
    std::string table;
    EndSeen seen;
    seen.kind = EndSeen::kNone;
    if (tuple.family == AF_INET6) {
      if (BothMapped(tuple) && read("tcp", &table)) {
        readable = true;
        seen = SearchTable(table, Unmapped(tuple));
      }
      if (seen.kind == EndSeen::kNone && read("tcp6", &table)) {
        readable = true;
        seen = SearchTable(table, tuple);
      }
    } else if (read("tcp", &table)) {
      readable = true;
      seen = SearchTable(table, tuple);
    }
    switch (seen.kind) {
      case EndSeen::kNone:
        if (!readable) seen.kind = EndSeen::kFailed;
        seen.error = readable ? "TCP tables: no socket " + text : "TCP tables: cannot read them";
        break;
      case EndSeen::kClosed: seen.error = "TCP tables: socket " + text + " was closed by its owner"; break;
      default: break;
    }
    return seen;
  };
  auto look_listeners = [&]() {
    const Tuple form = DiagForm(tuple);
    ListenerVotes votes(form.family, form.peer);
    ListenersSeen seen;
    std::string table;
    bool readable = false;
    if (form.family == AF_INET && read("tcp", &table)) {
      readable = true;
      SearchListeners(table, AF_INET, form.peer_port, &votes);
    }
    if (read("tcp6", &table)) {
      readable = true;
      SearchListeners(table, AF_INET6, form.peer_port, &votes);
    }
    if (!readable) {
      seen.error = "TCP tables: cannot read them";
      return seen;
    }
    return votes.Seen("TCP tables: port " + std::to_string(form.peer_port));
  };
  return Decide(look_end, look_listeners);
}

PeerUser::Result PeerUser::ClientUid(int fd) {
  Tuple tuple;
  std::string error;
  if (!TupleOf(fd, &tuple, &error)) return NotFound(error);
  Result diag = FromSockDiag(tuple);
  if (diag.found) return diag;
  Result table = FromProcNet(tuple, "/proc/net");
  if (table.found) return table;
  Result result = NotFound(diag.error + "; " + table.error);
  result.gone = diag.gone && table.gone;
  return result;
}

}  // namespace nxplatform
