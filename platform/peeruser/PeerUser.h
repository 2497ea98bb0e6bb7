// Stand-in for the local control endpoint's client identification: given the
// descriptor a server accepted on a loopback TCP listener, the uid of the
// user that owns the client's end of that connection; given a client's
// descriptor, the same for the server's end.
//
// The other end is the socket whose local address is the descriptor's peer
// and whose peer is the descriptor's local address. The kernel's socket
// diagnostics (an inet_diag request over NETLINK_SOCK_DIAG for that exact
// 4-tuple) name its owner; when netlink is not available or does not find
// it, the TCP tables in /proc/net/tcp and /proc/net/tcp6 are searched for
// the same 4-tuple. Both only see sockets of the caller's network namespace,
// and both report uids as the caller's user namespace sees them.
//
// Only a socket with a file (an inode) has an owner the kernel can state.
// For a socket without one the kernel reports a uid that says nothing of
// who made it: root on Linux 6.1 (`sock_i_uid()` of a socket without a
// file), its listener's owner on later kernels. So that uid is never used:
// - A connection that still waits in its listener's accept queue (no file
//   yet) belongs to that listener: the owner is the one of the listening
//   socket on its address and port (state LISTEN, which always has a file).
//   Two users cannot listen on overlapping addresses of one port, and
//   closing a listener drops its queue: the end is looked up again after its
//   listener, and still queued then, the listener seen is the one holding it.
// - A socket its owner already closed (it lingers in FIN-WAIT or TIME-WAIT)
//   has no owner any more: like one that is gone altogether, it is not found
//   (`gone`).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace nxplatform {

class PeerUser {
 public:
  // The two ends of a connection as the accepted socket sees them.
  struct Tuple {
    int family = 0;          // AF_INET or AF_INET6 (the accepted socket's family)
    uint8_t local[16] = {};  // network byte order; IPv4 in the first 4
    uint8_t peer[16] = {};
    uint16_t local_port = 0;  // host order
    uint16_t peer_port = 0;
  };

  struct Result {
    bool found = false;
    // When found: the owner of the socket when it is held, else of the
    // listener whose queue it waits in.
    uid_t uid = 0;
    // When found: a process holds the socket (it has a file). A connection
    // that still waits in its listener's accept queue has none yet: seen
    // from the client's side, its server has not taken it.
    bool held = false;
    std::string error;   // when not found: what failed, for the caller's log line
    // When not found: the sources answered, and the client's socket is gone
    // or its owner closed it (the client left); false when a source failed.
    bool gone = false;
  };

  // One conversation with the kernel's socket diagnostics: requests, each
  // followed by the datagrams of its answer. Tests and the fuzz target give
  // the answers of other kernels.
  class DiagChannel {
   public:
    virtual ~DiagChannel() = default;
    // Sends one netlink request; false with a reason.
    virtual bool Send(const void* request, size_t length, std::string* error) = 0;
    // The next datagram; false with a reason when none comes.
    virtual bool Receive(std::string* datagram, std::string* error) = 0;
  };
  // The whole text of one TCP table ("tcp" or "tcp6"); false when it cannot
  // be read.
  using TableReader = std::function<bool(const std::string& name, std::string* text)>;

  // The uid owning the client end of the accepted TCP connection `fd`.
  // Not found (with a reason) for a descriptor that is not a connected TCP
  // socket, or when neither source knows the client's socket or its owner.
  // Given a client's own descriptor, the same lookup finds the server's
  // end: its owner (its listener's while it waits in the queue), and
  // whether the server has accepted it yet.
  static Result ClientUid(int fd);

  // The two ends of `fd`; false (with a reason) when it is not a connected
  // IPv4 or IPv6 TCP socket.
  static bool TupleOf(int fd, Tuple* tuple, std::string* error);

  // The two sources, for tests and for callers that want only one.
  static Result FromSockDiag(const Tuple& tuple);
  static Result FromSockDiag(const Tuple& tuple, DiagChannel& channel);
  // `table_dir` holds the "tcp" and "tcp6" tables ("/proc/net" normally).
  static Result FromProcNet(const Tuple& tuple, const std::string& table_dir);
  static Result FromTables(const Tuple& tuple, const TableReader& read);
};

}  // namespace nxplatform
