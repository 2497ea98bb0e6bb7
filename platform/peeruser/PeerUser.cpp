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
constexpr size_t kDiagReplyBytes = 8192;  // one inet_diag_msg with no attributes fits many times over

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

// One exact lookup of the client's socket. The request names the socket
// from its own side: its source is the client end, its destination the
// accepted end.
PeerUser::Result QueryDiag(const PeerUser::Tuple& tuple) {
  Descriptor socket_fd(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (socket_fd.get() < 0) return NotFound(ErrnoText("socket diagnostics: netlink socket", errno));

  struct {
    nlmsghdr header;
    inet_diag_req_v2 body;
  } request{};
  constexpr uint32_t kSequence = 1;
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.header.nlmsg_seq = kSequence;
  request.body.sdiag_family = static_cast<uint8_t>(tuple.family);
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0u;
  request.body.id.idiag_sport = htons(tuple.peer_port);
  request.body.id.idiag_dport = htons(tuple.local_port);
  const size_t address_bytes = tuple.family == AF_INET6 ? 16 : 4;
  std::memcpy(request.body.id.idiag_src, tuple.peer, address_bytes);
  std::memcpy(request.body.id.idiag_dst, tuple.local, address_bytes);
  request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(socket_fd.get(), &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) != static_cast<ssize_t>(sizeof(request))) {
    return NotFound(ErrnoText("socket diagnostics: send", errno));
  }

  alignas(nlmsghdr) char reply[kDiagReplyBytes];
  for (;;) {
    pollfd wait{socket_fd.get(), POLLIN, 0};
    const int ready = poll(&wait, 1, kDiagReplyTimeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return NotFound("socket diagnostics: no reply from the kernel");
    const ssize_t length = recv(socket_fd.get(), reply, sizeof(reply), 0);
    if (length < 0) {
      if (errno == EINTR) continue;
      return NotFound(ErrnoText("socket diagnostics: receive", errno));
    }
    int remaining = static_cast<int>(length);
    for (auto* message = reinterpret_cast<nlmsghdr*>(reply); NetlinkMessageFits(message, remaining);
         message = NLMSG_NEXT(message, remaining)) {
      if (message->nlmsg_seq != kSequence) continue;
      if (message->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(message));
        if (message->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) {
          return NotFound("socket diagnostics: short error reply");
        }
        // ENOENT: the kernel has no socket of that tuple.
        if (-error->error == ENOENT) {
          return Gone("socket diagnostics: no socket " + TupleText(tuple) + " (" + std::strerror(-error->error) + ")");
        }
        return NotFound("socket diagnostics: no socket " + TupleText(tuple) + " (" +
                        std::strerror(-error->error) + ")");
      }
      if (message->nlmsg_type == NLMSG_DONE) {
        return Gone("socket diagnostics: no socket " + TupleText(tuple));
      }
      if (message->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (message->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) {
        return NotFound("socket diagnostics: short reply");
      }
      const auto* found = static_cast<const inet_diag_msg*>(NLMSG_DATA(message));
      // Without a connected socket of this tuple the kernel's lookup falls
      // back to a listener on the client's address and port: that socket
      // is not the client, and its owner says nothing about it.
      if (found->id.idiag_sport != request.body.id.idiag_sport ||
          found->id.idiag_dport != request.body.id.idiag_dport ||
          std::memcmp(found->id.idiag_dst, request.body.id.idiag_dst, address_bytes) != 0) {
        return Gone("socket diagnostics: no socket " + TupleText(tuple) + " (only another one matched)");
      }
      // A socket no process holds has no inode: a connection still in its
      // listener's accept queue (established, not yet taken), or one its
      // owner closed.
      if (found->idiag_inode == 0) {
        if (found->idiag_state == TCP_ESTABLISHED || found->idiag_state == TCP_SYN_RECV) {
          return Found(found->idiag_uid, false);
        }
        return Gone("socket diagnostics: socket " + TupleText(tuple) + " was closed by its owner");
      }
      return Found(found->idiag_uid, true);
    }
  }
}

// Hex digits of one /proc table address word: the 32-bit word as the
// kernel holds it, printed as a native integer.
bool ParseWords(const std::string& hex, uint8_t* bytes, size_t words) {
  if (hex.size() != words * 8) return false;
  for (size_t i = 0; i < words; ++i) {
    uint32_t word = 0;
    for (size_t j = 0; j < 8; ++j) {
      const char c = hex[i * 8 + j];
      uint32_t digit;
      if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
      else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
      else return false;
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
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9') digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F') digit = static_cast<uint32_t>(c - 'A' + 10);
    else if (c >= 'a' && c <= 'f') digit = static_cast<uint32_t>(c - 'a' + 10);
    else return false;
    value = (value << 4) | digit;
  }
  *port = static_cast<uint16_t>(value);
  return true;
}

// What a table search met.
enum class Row { kNone, kOwned, kQueued, kClosed };

// Searches one table for the client's socket: its local end is the
// accepted socket's peer. Row layout: "sl local rem st tx:rx tr:when
// retrnsmt uid timeout inode ...". A row with inode 0 is a socket no process
// holds: established (or half open), it waits in its listener's accept
// queue (kQueued); in any other state its owner closed it (kClosed), and its
// uid column says nothing of who opened it.
Row SearchTable(const std::string& path, const PeerUser::Tuple& tuple, uid_t* uid, bool* readable) {
  std::ifstream table(path);
  if (!table) return Row::kNone;
  *readable = true;
  const size_t words = tuple.family == AF_INET6 ? 4 : 1;
  const size_t address_bytes = words * 4;
  std::string line;
  std::getline(table, line);  // the header
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, owner, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner >> timeout >> inode)) {
      continue;
    }
    uint8_t local_address[16] = {}, remote_address[16] = {};
    uint16_t local_port = 0, remote_port = 0;
    if (!ParseEnd(local, words, local_address, &local_port) ||
        !ParseEnd(remote, words, remote_address, &remote_port)) {
      continue;
    }
    if (local_port != tuple.peer_port || remote_port != tuple.local_port ||
        std::memcmp(local_address, tuple.peer, address_bytes) != 0 ||
        std::memcmp(remote_address, tuple.local, address_bytes) != 0) {
      continue;
    }
    // States 01 (established) and 03 (SYN received) are a connection not
    // yet accepted.
    const bool queued = state == "01" || state == "03";
    if (inode == "0" && !queued) return Row::kClosed;
    char* end = nullptr;
    errno = 0;
    const unsigned long value = std::strtoul(owner.c_str(), &end, 10);
    if (errno != 0 || end == owner.c_str() || *end != '\0' || value > static_cast<uid_t>(-1)) continue;
    *uid = static_cast<uid_t>(value);
    return inode == "0" ? Row::kQueued : Row::kOwned;
  }
  return Row::kNone;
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
  return QueryDiag(BothMapped(tuple) ? Unmapped(tuple) : tuple);
}

PeerUser::Result PeerUser::FromProcNet(const Tuple& tuple, const std::string& table_dir) {
  uid_t uid = 0;
  bool readable = false;
  Row row = Row::kNone;
  if (tuple.family == AF_INET6) {
    // A mapped client end is listed in the IPv4 table when the client used
    // an IPv4 socket, in the IPv6 table when it used an IPv6 one.
    if (BothMapped(tuple)) row = SearchTable(table_dir + "/tcp", Unmapped(tuple), &uid, &readable);
    if (row == Row::kNone) row = SearchTable(table_dir + "/tcp6", tuple, &uid, &readable);
  } else {
    row = SearchTable(table_dir + "/tcp", tuple, &uid, &readable);
  }
  if (row == Row::kOwned || row == Row::kQueued) return Found(uid, row == Row::kOwned);
  if (row == Row::kClosed) return Gone("TCP tables: socket " + TupleText(tuple) + " was closed by its owner");
  return readable ? Gone("TCP tables: no socket " + TupleText(tuple)) : NotFound("TCP tables: cannot read " + table_dir);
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
