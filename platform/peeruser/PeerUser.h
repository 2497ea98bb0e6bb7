// Stand-in for the local control endpoint's client identification: given the
// descriptor a server accepted on a loopback TCP listener, the uid of the
// user that owns the client's end of that connection.
//
// The client's end is the socket whose local address is the accepted
// socket's peer and whose peer is the accepted socket's local address. The
// kernel's socket diagnostics (an inet_diag request over NETLINK_SOCK_DIAG
// for that exact 4-tuple) name its owner; when netlink is not available or
// does not find it, the TCP tables in /proc/net/tcp and /proc/net/tcp6 are
// searched for the same 4-tuple. Both only see sockets of the caller's
// network namespace, and both report uids as the caller's user namespace
// sees them.
//
// A client socket that its owner already closed (it lingers in FIN-WAIT or
// TIME-WAIT, without a file and so without an inode) has no owner any more:
// the kernel reports uid 0 for it, which says nothing about who opened it.
// Such a socket, like one that is gone altogether, is not found (`gone`).
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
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
    uid_t uid = 0;       // valid when found
    // When found: a process holds the socket (it has a file). A connection
    // that still waits in its listener's accept queue has none yet: seen
    // from the client's side, its server has not taken it.
    bool held = false;
    std::string error;   // when not found: what failed, for the caller's log line
    // When not found: the sources answered, and the client's socket is gone
    // or its owner closed it (the client left); false when a source failed.
    bool gone = false;
  };

  // The uid owning the client end of the accepted TCP connection `fd`.
  // Not found (with a reason) for a descriptor that is not a connected TCP
  // socket, or when neither source knows the client's socket. Given a
  // client's own descriptor, the same lookup finds the server's end: the
  // owner of its listener, and whether the server has accepted it yet.
  static Result ClientUid(int fd);

  // The two ends of `fd`; false (with a reason) when it is not a connected
  // IPv4 or IPv6 TCP socket.
  static bool TupleOf(int fd, Tuple* tuple, std::string* error);

  // The two sources, for tests and for callers that want only one.
  static Result FromSockDiag(const Tuple& tuple);
  // `table_dir` holds the "tcp" and "tcp6" tables ("/proc/net" normally).
  static Result FromProcNet(const Tuple& tuple, const std::string& table_dir);
};

}  // namespace nxplatform
