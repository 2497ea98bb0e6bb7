// Client identification over real loopback connections made in this
// process: the client end belongs to this process's user, or, when the test
// runs as root, to a child that connects as another user.
#include "platform/peeruser/PeerUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

namespace nxplatform {
namespace {

constexpr int kResetWait = 10000;  // ms; a bound on the kernel delivering a loopback reset
constexpr uid_t kOtherUid = 65534;  // the conventional unprivileged "nobody"

struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int value) : fd(value) {}
  Fd(Fd&& other) noexcept : fd(other.fd) { other.fd = -1; }
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd, other.fd);
    return *this;
  }
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Topology: one listener on a loopback address (port chosen by the system),
// one client connected to it, the accepted end.
enum class Family { kIPv4, kIPv6, kMapped };  // kMapped: IPv4 client, dual-stack IPv6 listener

struct Connection {
  Fd listener, client, accepted;
};

// Empty when the loopback address of `family` is not available here.
std::optional<sockaddr_storage> Listen(Family family, Fd* listener) {
  sockaddr_storage address{};
  socklen_t length;
  if (family == Family::kIPv4) {
    auto& in = reinterpret_cast<sockaddr_in&>(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof(in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(address);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = family == Family::kIPv6 ? in6addr_loopback : in6addr_any;
    length = sizeof(in6);
  }
  *listener = Fd(socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener->fd < 0) return std::nullopt;
  if (family != Family::kIPv4) {
    const int v6_only = family == Family::kIPv6 ? 1 : 0;
    setsockopt(listener->fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6_only, sizeof(v6_only));
  }
  if (bind(listener->fd, reinterpret_cast<sockaddr*>(&address), length) != 0) return std::nullopt;
  if (listen(listener->fd, 4) != 0) return std::nullopt;
  length = sizeof(address);
  getsockname(listener->fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (family == Family::kMapped) {
    // The client reaches the dual-stack listener over IPv4.
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = reinterpret_cast<sockaddr_in6&>(address).sin6_port;
    address = {};
    std::memcpy(&address, &in, sizeof(in));
  }
  return address;
}

socklen_t LengthOf(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

std::optional<Connection> Connect(Family family) {
  Connection connection;
  const auto address = Listen(family, &connection.listener);
  if (!address) return std::nullopt;
  connection.client = Fd(socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_GE(connection.client.fd, 0);
  EXPECT_EQ(connect(connection.client.fd, reinterpret_cast<const sockaddr*>(&*address), LengthOf(*address)), 0)
      << std::strerror(errno);
  connection.accepted = Fd(accept4(connection.listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_GE(connection.accepted.fd, 0) << std::strerror(errno);
  return connection;
}

const char* NameOf(Family family) {
  switch (family) {
    case Family::kIPv4: return "IPv4";
    case Family::kIPv6: return "IPv6";
    case Family::kMapped: return "IPv4 client of a dual-stack listener";
  }
  return "";
}

// Each family through each source: both must name this process's user.
TEST(PeerUserTest, FindsTheClientsUserThroughEachSource) {
  for (Family family : {Family::kIPv4, Family::kIPv6, Family::kMapped}) {
    SCOPED_TRACE(NameOf(family));
    auto connection = Connect(family);
    if (!connection) {
      ASSERT_NE(family, Family::kIPv4) << "IPv4 loopback is always there";
      std::printf("skipped: no %s loopback here\n", NameOf(family));
      continue;
    }
    PeerUser::Tuple tuple;
    std::string error;
    ASSERT_TRUE(PeerUser::TupleOf(connection->accepted.fd, &tuple, &error)) << error;
    EXPECT_EQ(tuple.family, family == Family::kIPv4 ? AF_INET : AF_INET6);

    const PeerUser::Result diag = PeerUser::FromSockDiag(tuple);
    ASSERT_TRUE(diag.found) << diag.error;
    EXPECT_EQ(diag.uid, getuid());
    EXPECT_TRUE(diag.held);

    const PeerUser::Result table = PeerUser::FromProcNet(tuple, "/proc/net");
    ASSERT_TRUE(table.found) << table.error;
    EXPECT_EQ(table.uid, getuid());
    EXPECT_TRUE(table.held);

    const PeerUser::Result both = PeerUser::ClientUid(connection->accepted.fd);
    ASSERT_TRUE(both.found) << both.error;
    EXPECT_EQ(both.uid, getuid());
    EXPECT_TRUE(both.held);
  }
}

// From the client's side the lookup finds the server's end: owned by the
// listener's user from the start, held only once the server accepted it.
TEST(PeerUserTest, TheServersEndIsHeldOnceAccepted) {
  for (Family family : {Family::kIPv4, Family::kIPv6}) {
    SCOPED_TRACE(NameOf(family));
    Fd listener;
    const auto address = Listen(family, &listener);
    if (!address) {
      ASSERT_NE(family, Family::kIPv4) << "IPv4 loopback is always there";
      std::printf("skipped: no %s loopback here\n", NameOf(family));
      continue;
    }
    Fd client(socket(address->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client.fd, reinterpret_cast<const sockaddr*>(&*address), LengthOf(*address)), 0)
        << std::strerror(errno);
    PeerUser::Tuple tuple;
    std::string error;
    ASSERT_TRUE(PeerUser::TupleOf(client.fd, &tuple, &error)) << error;
    for (const bool accepted : {false, true}) {
      SCOPED_TRACE(accepted ? "accepted" : "in the listener's queue");
      Fd taken;
      if (accepted) {
        taken = Fd(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
        ASSERT_GE(taken.fd, 0) << std::strerror(errno);
      }
      const PeerUser::Result results[] = {PeerUser::FromSockDiag(tuple), PeerUser::FromProcNet(tuple, "/proc/net"),
                                          PeerUser::ClientUid(client.fd)};
      for (const PeerUser::Result& result : results) {
        ASSERT_TRUE(result.found) << result.error;
        EXPECT_EQ(result.uid, getuid());
        EXPECT_EQ(result.held, accepted);
      }
    }
  }
}

// A client end no socket has is not found, even when a listener sits on
// that address and port (the kernel's exact lookup falls back to it).
TEST(PeerUserTest, AListenerIsNeverTakenForTheClient) {
  auto connection = Connect(Family::kIPv4);
  ASSERT_TRUE(connection);
  PeerUser::Tuple tuple;
  std::string error;
  ASSERT_TRUE(PeerUser::TupleOf(connection->accepted.fd, &tuple, &error)) << error;
  // The listener's port as the client port: no connected socket has it.
  tuple.peer_port = tuple.local_port;
  const PeerUser::Result diag = PeerUser::FromSockDiag(tuple);
  EXPECT_FALSE(diag.found);
  EXPECT_NE(diag.error.find("no socket"), std::string::npos) << diag.error;
  const PeerUser::Result table = PeerUser::FromProcNet(tuple, "/proc/net");
  EXPECT_FALSE(table.found);
  EXPECT_NE(table.error.find("no socket"), std::string::npos) << table.error;
}

// Descriptors that are not a connected TCP socket give a reason, no uid.
TEST(PeerUserTest, RefusesDescriptorsThatAreNotConnectedTcp) {
  int pipe_ends[2];
  ASSERT_EQ(pipe2(pipe_ends, O_CLOEXEC), 0);
  Fd read_end(pipe_ends[0]), write_end(pipe_ends[1]);
  int pair[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  Fd unix_a(pair[0]), unix_b(pair[1]);
  Fd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  Fd unconnected(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  Fd listener;
  ASSERT_TRUE(Listen(Family::kIPv4, &listener));
  int closed = dup(unconnected.fd);
  ASSERT_GE(closed, 0);
  close(closed);

  const struct {
    const char* name;
    int fd;
  } cases[] = {
      {"pipe", read_end.fd},          {"unix stream socket", unix_a.fd},
      {"UDP socket", udp.fd},         {"unconnected TCP socket", unconnected.fd},
      {"listening socket", listener.fd}, {"closed descriptor", closed},
      {"negative descriptor", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PeerUser::Result result = PeerUser::ClientUid(c.fd);
    EXPECT_FALSE(result.found);
    EXPECT_FALSE(result.error.empty());
  }
}

// A client that reset the connection leaves the accepted end without a
// peer: no uid, a reason.
TEST(PeerUserTest, AResetClientHasNoUser) {
  auto connection = Connect(Family::kIPv4);
  ASSERT_TRUE(connection);
  const linger reset{1, 0};
  ASSERT_EQ(setsockopt(connection->client.fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset)), 0);
  connection->client = Fd();
  pollfd wait{connection->accepted.fd, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, kResetWait), 1);
  char byte;
  ASSERT_EQ(recv(connection->accepted.fd, &byte, 1, 0), -1);
  EXPECT_EQ(errno, ECONNRESET);
  const PeerUser::Result result = PeerUser::ClientUid(connection->accepted.fd);
  EXPECT_FALSE(result.found);
  EXPECT_FALSE(result.error.empty());
}

// The TCP tables: malformed rows are skipped, the matching row gives its
// uid, a missing folder says so.
TEST(PeerUserTest, ReadsTheTcpTableRows) {
  std::string folder = (std::filesystem::temp_directory_path() / "nxpeeruser.XXXXXX").string();
  ASSERT_NE(mkdtemp(folder.data()), nullptr);
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } cleanup{folder};

  PeerUser::Tuple tuple;
  tuple.family = AF_INET;
  const in_addr_t loopback = htonl(INADDR_LOOPBACK);
  std::memcpy(tuple.local, &loopback, 4);
  std::memcpy(tuple.peer, &loopback, 4);
  tuple.local_port = 5000;
  tuple.peer_port = 40000;
  uint32_t word;
  std::memcpy(&word, &loopback, 4);
  char address[16];
  std::snprintf(address, sizeof(address), "%08X", word);
  const std::string a = address;
  {
    std::ofstream table(folder + "/tcp");
    table << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
          << "   0: " << a << ":1388 00000000:0000 0A 00000000:00000000 00:00000000 00000000     7        0 1\n"
          << "   1: garbage\n"
          << "   2: " << a << ":9C40 " << a << ":1388 01 00000000:00000000 00:00000000 00000000   x12        0 2\n"
          << "   3: " << a << ":9C4 " << a << ":1388 01 00000000:00000000 00:00000000 00000000     9        0 3\n"
          << "   4: " << a << ":9C40 " << a << ":1388 01 00000000:00000000 00:00000000 00000000  1234        0 4\n"
          // Port 40001: a socket its owner closed (TIME-WAIT, no inode).
          << "   5: " << a << ":9C41 " << a << ":1388 06 00000000:00000000 03:00000000 00000000     0        0 0\n";
  }
  const PeerUser::Result found = PeerUser::FromProcNet(tuple, folder);
  ASSERT_TRUE(found.found) << found.error;
  EXPECT_EQ(found.uid, 1234u);
  EXPECT_TRUE(found.held);
  // The same row with no inode and no listener of its port: a connection
  // no process holds yet, and none that could own it (its uid column is
  // what Linux 6.1 writes for a socket without a file, not an owner).
  {
    std::ofstream table(folder + "/tcp");
    table << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
          << "   0: " << a << ":9C40 " << a << ":1388 01 00000000:00000000 00:00000000 00000000  1234        0 0\n"
          // Port 40001 as before: closed by its owner.
          << "   1: " << a << ":9C41 " << a << ":1388 06 00000000:00000000 03:00000000 00000000     0        0 0\n";
  }
  const PeerUser::Result queued = PeerUser::FromProcNet(tuple, folder);
  EXPECT_FALSE(queued.found) << "uid " << queued.uid;
  EXPECT_FALSE(queued.gone);
  EXPECT_NE(queued.error.find("no listener"), std::string::npos) << queued.error;

  PeerUser::Tuple closed = tuple;
  closed.peer_port = 40001;
  const PeerUser::Result ownerless = PeerUser::FromProcNet(closed, folder);
  EXPECT_FALSE(ownerless.found);
  EXPECT_TRUE(ownerless.gone);
  EXPECT_NE(ownerless.error.find("closed by its owner"), std::string::npos) << ownerless.error;

  PeerUser::Tuple absent = tuple;
  absent.peer_port = 40002;
  const PeerUser::Result none = PeerUser::FromProcNet(absent, folder);
  EXPECT_FALSE(none.found);
  EXPECT_TRUE(none.gone);

  const PeerUser::Result missing = PeerUser::FromProcNet(tuple, folder + "/absent");
  EXPECT_FALSE(missing.found);
  EXPECT_FALSE(missing.gone);
  EXPECT_NE(missing.error.find("cannot read"), std::string::npos) << missing.error;
}

// ---- the kernel's answers as Linux 6.1 gives them ----

// One socket as both sources report it: the socket diagnostics' message and
// the TCP table's row. Linux 6.1 reports uid 0 and inode 0 for every socket
// without a file, a connection waiting in its listener's queue among them.
struct KernelSocket {
  int family;           // AF_INET or AF_INET6
  const char* local;    // address text of the socket's own end
  uint16_t local_port;
  const char* remote;   // "" for a listener
  uint16_t remote_port;
  int state;            // TCP_ESTABLISHED, TCP_LISTEN, ...
  uid_t uid;
  uint64_t inode;
};

void AddressBytes(int family, const char* text, uint8_t* bytes) {
  std::memset(bytes, 0, 16);
  if (*text != '\0') {
    ASSERT_EQ(inet_pton(family, text, bytes), 1) << text;
  }
}

// A table row: address words as the kernel prints them (native integers).
std::string Row(size_t slot, const KernelSocket& socket) {
  const size_t words = socket.family == AF_INET6 ? 4 : 1;
  auto end = [words, &socket](const char* text, uint16_t port) {
    uint8_t bytes[16];
    AddressBytes(socket.family, text, bytes);
    std::string out;
    for (size_t i = 0; i < words; ++i) {
      uint32_t word;
      std::memcpy(&word, bytes + 4 * i, 4);
      char hex[9];
      std::snprintf(hex, sizeof(hex), "%08X", word);
      out += hex;
    }
    char port_hex[6];
    std::snprintf(port_hex, sizeof(port_hex), ":%04X", port);
    return out + port_hex;
  };
  char line[400];
  std::snprintf(line, sizeof(line), "%4zu: %s %s %02X 00000000:00000000 00:00000000 00000000 %5u        0 %llu\n",
                slot, end(socket.local, socket.local_port).c_str(), end(socket.remote, socket.remote_port).c_str(),
                socket.state, static_cast<unsigned>(socket.uid), static_cast<unsigned long long>(socket.inode));
  return line;
}

std::string Table(const std::vector<KernelSocket>& sockets, int family) {
  std::string text = "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
  size_t slot = 0;
  for (const KernelSocket& socket : sockets) {
    if (socket.family == family) text += Row(slot++, socket);
  }
  return text;
}

// The socket diagnostics of a kernel that has these sockets: an exact
// lookup answers the socket of that tuple (or ENOENT), a dump the sockets of
// the family and states asked for.
class FakeDiag : public PeerUser::DiagChannel {
 public:
  explicit FakeDiag(std::vector<KernelSocket> sockets) : sockets_(std::move(sockets)) {}

  bool Send(const void* data, size_t length, std::string* error) override {
    struct Request {
      nlmsghdr header;
      inet_diag_req_v2 body;
    };
    if (length != sizeof(Request)) {
      *error = "unexpected request";
      return false;
    }
    Request request;
    std::memcpy(&request, data, sizeof(request));
    replies_.clear();
    const bool dump = (request.header.nlmsg_flags & NLM_F_DUMP) != 0;
    if (dump) ++dumps;
    for (const KernelSocket& socket : sockets_) {
      if (socket.family != request.body.sdiag_family) continue;
      if ((request.body.idiag_states & (1u << socket.state)) == 0) continue;
      inet_diag_msg message{};
      message.idiag_family = static_cast<uint8_t>(socket.family);
      message.idiag_state = static_cast<uint8_t>(socket.state);
      message.id.idiag_sport = htons(socket.local_port);
      message.id.idiag_dport = htons(socket.remote_port);
      AddressBytes(socket.family, socket.local, reinterpret_cast<uint8_t*>(message.id.idiag_src));
      AddressBytes(socket.family, socket.remote, reinterpret_cast<uint8_t*>(message.id.idiag_dst));
      message.idiag_uid = socket.uid;
      message.idiag_inode = static_cast<uint32_t>(socket.inode);
      if (!dump && (message.id.idiag_sport != request.body.id.idiag_sport ||
                    message.id.idiag_dport != request.body.id.idiag_dport ||
                    std::memcmp(message.id.idiag_src, request.body.id.idiag_src, 16) != 0 ||
                    std::memcmp(message.id.idiag_dst, request.body.id.idiag_dst, 16) != 0)) {
        continue;
      }
      Add(request.header.nlmsg_seq, SOCK_DIAG_BY_FAMILY, &message, sizeof(message));
      if (!dump) return true;
    }
    if (dump) {
      const int done = 0;
      Add(request.header.nlmsg_seq, NLMSG_DONE, &done, sizeof(done));
    } else {
      nlmsgerr failure{};
      failure.error = -ENOENT;
      Add(request.header.nlmsg_seq, NLMSG_ERROR, &failure, sizeof(failure));
    }
    return true;
  }

  bool Receive(std::string* datagram, std::string* error) override {
    if (replies_.empty()) {
      *error = "no reply";
      return false;
    }
    *datagram = replies_.front();
    replies_.erase(replies_.begin());
    return true;
  }

  int dumps = 0;

 private:
  void Add(uint32_t sequence, uint16_t type, const void* body, size_t length) {
    std::string datagram(NLMSG_SPACE(length), '\0');
    auto* header = reinterpret_cast<nlmsghdr*>(datagram.data());
    header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(length));
    header->nlmsg_type = type;
    header->nlmsg_seq = sequence;
    std::memcpy(NLMSG_DATA(header), body, length);
    replies_.push_back(datagram);
  }

  std::vector<KernelSocket> sockets_;
  std::vector<std::string> replies_;
};

constexpr uint16_t kServer = 5000;

// The client's side of a connection to the daemon's port as Linux 6.1
// reports it, through each source: the server's end is trusted to the uid
// of a socket that has an owner (the end once held, else the listener on
// its address and port), never to the uid 0 reported for a socket without
// a file. Other users' listeners on the port are how a local user takes
// the daemon's place while it is down.
TEST(PeerUserTest, TheServersEndAsLinux61ReportsIt) {
  constexpr uid_t kRoot = 0;
  constexpr uint16_t kClient = 40000;
  // The server's end of the client's connection, by its state and inode.
  const KernelSocket queued{AF_INET, "127.0.0.1", kServer, "127.0.0.1", kClient, TCP_ESTABLISHED, kRoot, 0};
  const KernelSocket half_open{AF_INET, "127.0.0.1", kServer, "127.0.0.1", kClient, TCP_SYN_RECV, kRoot, 0};
  const KernelSocket held_by_other{AF_INET, "127.0.0.1", kServer, "127.0.0.1", kClient, TCP_ESTABLISHED, kOtherUid, 91};
  const KernelSocket held_by_root{AF_INET, "127.0.0.1", kServer, "127.0.0.1", kClient, TCP_ESTABLISHED, kRoot, 92};
  const KernelSocket closed{AF_INET, "127.0.0.1", kServer, "127.0.0.1", kClient, TCP_FIN_WAIT1, kRoot, 0};
  // The client's own end (it always has a file).
  const KernelSocket client{AF_INET, "127.0.0.1", kClient, "127.0.0.1", kServer, TCP_ESTABLISHED, kRoot, 93};
  auto listener = [](int family, const char* address, uid_t uid, uint64_t inode = 90, uint16_t port = kServer) {
    return KernelSocket{family, address, port, family == AF_INET6 ? "::" : "0.0.0.0", 0, TCP_LISTEN, uid, inode};
  };
  struct Case {
    const char* name;
    std::vector<KernelSocket> sockets;
    bool found;
    uid_t uid;
    bool held;
  };
  const Case cases[] = {
      {"another user's listener, connection not yet accepted",
       {client, queued, listener(AF_INET, "127.0.0.1", kOtherUid)}, true, kOtherUid, false},
      {"another user's listener, half open", {client, half_open, listener(AF_INET, "127.0.0.1", kOtherUid)}, true,
       kOtherUid, false},
      {"another user's wildcard listener", {client, queued, listener(AF_INET, "0.0.0.0", kOtherUid)}, true,
       kOtherUid, false},
      {"another user's dual-stack listener", {client, queued, listener(AF_INET6, "::", kOtherUid)}, true, kOtherUid,
       false},
      {"another user's listener, accepted", {client, held_by_other, listener(AF_INET, "127.0.0.1", kOtherUid)}, true,
       kOtherUid, true},
      {"root's listener, not yet accepted", {client, queued, listener(AF_INET, "127.0.0.1", kRoot)}, true, kRoot,
       false},
      {"root's listener and an IPv6-only listener of another user",
       {client, queued, listener(AF_INET, "127.0.0.1", kRoot), listener(AF_INET6, "::", kOtherUid)}, true, kRoot,
       false},
      {"root's listener, accepted", {client, held_by_root, listener(AF_INET, "127.0.0.1", kRoot)}, true, kRoot, true},
      {"no listener", {client, queued}, false, 0, false},
      {"root listens on another port", {client, queued, listener(AF_INET, "127.0.0.1", kRoot, 90, kServer + 1)},
       false, 0, false},
      {"root listens on another address", {client, queued, listener(AF_INET, "127.0.0.2", kRoot)}, false, 0, false},
      {"listeners of two users", {client, queued, listener(AF_INET, "0.0.0.0", kRoot),
                                  listener(AF_INET, "127.0.0.1", kOtherUid)}, false, 0, false},
      {"a listener without a file", {client, queued, listener(AF_INET, "127.0.0.1", kRoot, 0)}, false, 0, false},
      {"closed by its owner", {client, closed, listener(AF_INET, "127.0.0.1", kRoot)}, false, 0, false},
  };
  PeerUser::Tuple tuple;  // the client's side: its own end first
  tuple.family = AF_INET;
  AddressBytes(AF_INET, "127.0.0.1", tuple.local);
  AddressBytes(AF_INET, "127.0.0.1", tuple.peer);
  tuple.local_port = kClient;
  tuple.peer_port = kServer;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeDiag diag(c.sockets);
    const std::string tcp = Table(c.sockets, AF_INET), tcp6 = Table(c.sockets, AF_INET6);
    const PeerUser::Result results[] = {
        PeerUser::FromSockDiag(tuple, diag),
        PeerUser::FromTables(tuple, [&](const std::string& name, std::string* text) {
          *text = name == "tcp" ? tcp : tcp6;
          return true;
        }),
    };
    for (const PeerUser::Result& result : results) {
      SCOPED_TRACE(&result == &results[0] ? "socket diagnostics" : "TCP tables\n" + tcp + tcp6);
      EXPECT_EQ(result.found, c.found) << result.error;
      if (!result.found) continue;
      EXPECT_EQ(result.uid, c.uid);
      EXPECT_EQ(result.held, c.held);
    }
  }
}

// A client that closed its end before the server looked has no owner any
// more (the kernel names root for such a socket, whoever opened it): each
// source finds no user and says the client is gone.
TEST(PeerUserTest, AClientThatClosedItsEndHasNoUser) {
  auto connection = Connect(Family::kIPv4);
  ASSERT_TRUE(connection);
  PeerUser::Tuple tuple;
  std::string error;
  ASSERT_TRUE(PeerUser::TupleOf(connection->accepted.fd, &tuple, &error)) << error;
  connection->client = Fd();
  // The accepted end reads the end of the stream: the client's FIN came.
  pollfd wait{connection->accepted.fd, POLLIN, 0};
  ASSERT_EQ(poll(&wait, 1, kResetWait), 1);
  char byte;
  ASSERT_EQ(recv(connection->accepted.fd, &byte, 1, 0), 0);

  const PeerUser::Result diag = PeerUser::FromSockDiag(tuple);
  EXPECT_FALSE(diag.found) << "uid " << diag.uid;
  EXPECT_TRUE(diag.gone) << diag.error;
  const PeerUser::Result table = PeerUser::FromProcNet(tuple, "/proc/net");
  EXPECT_FALSE(table.found) << "uid " << table.uid;
  EXPECT_TRUE(table.gone) << table.error;
  const PeerUser::Result both = PeerUser::ClientUid(connection->accepted.fd);
  EXPECT_FALSE(both.found) << "uid " << both.uid;
  EXPECT_TRUE(both.gone) << both.error;
}

// Run as root, a child process connects as another user: the accepted end
// names that user, not the server's.
TEST(PeerUserTest, NamesAnotherUsersClient) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Fd listener;
  const auto address = Listen(Family::kIPv4, &listener);
  ASSERT_TRUE(address);
  int hold[2];
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  Fd hold_read(hold[0]), hold_write(hold[1]);

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls: the parent has other threads.
    if (syscall(SYS_setresgid, kOtherUid, kOtherUid, kOtherUid) != 0) _exit(2);
    if (syscall(SYS_setresuid, kOtherUid, kOtherUid, kOtherUid) != 0) _exit(3);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr*>(&*address), sizeof(sockaddr_in)) != 0) _exit(4);
    close(hold[1]);
    char byte;
    while (read(hold[0], &byte, 1) < 0 && errno == EINTR) {
    }
    _exit(0);
  }
  hold_read = Fd();
  Fd accepted(accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);

  PeerUser::Tuple tuple;
  std::string error;
  ASSERT_TRUE(PeerUser::TupleOf(accepted.fd, &tuple, &error)) << error;
  const PeerUser::Result diag = PeerUser::FromSockDiag(tuple);
  const PeerUser::Result table = PeerUser::FromProcNet(tuple, "/proc/net");
  const PeerUser::Result both = PeerUser::ClientUid(accepted.fd);
  hold_write = Fd();  // lets the child end
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  ASSERT_TRUE(diag.found) << diag.error;
  EXPECT_EQ(diag.uid, kOtherUid);
  ASSERT_TRUE(table.found) << table.error;
  EXPECT_EQ(table.uid, kOtherUid);
  ASSERT_TRUE(both.found) << both.error;
  EXPECT_EQ(both.uid, kOtherUid);
}

// Run as root, a child process listens as another user and accepts only
// when told: from the client's side, the server's end is that user's both
// while it waits in the queue (its listener's owner) and once accepted.
TEST(PeerUserTest, NamesTheServersUserBeforeAndAfterItAccepts) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  int ports[2], go[2];
  ASSERT_EQ(pipe2(ports, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(go, O_CLOEXEC), 0);
  Fd ports_read(ports[0]), ports_write(ports[1]), go_read(go[0]), go_write(go[1]);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only async-signal-safe calls: the parent has other threads.
    close(ports[0]);
    close(go[1]);
    if (syscall(SYS_setresgid, kOtherUid, kOtherUid, kOtherUid) != 0) _exit(2);
    if (syscall(SYS_setresuid, kOtherUid, kOtherUid, kOtherUid) != 0) _exit(3);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      _exit(4);
    }
    if (write(ports[1], &address.sin_port, sizeof(address.sin_port)) != sizeof(address.sin_port)) _exit(5);
    char byte;
    if (read(go[0], &byte, 1) != 1) _exit(6);
    const int accepted = accept(fd, nullptr, nullptr);
    if (accepted < 0) _exit(7);
    while (read(go[0], &byte, 1) > 0) {
    }
    _exit(0);
  }
  ports_write = Fd();
  go_read = Fd();
  in_port_t port = 0;
  ASSERT_EQ(read(ports_read.fd, &port, sizeof(port)), static_cast<ssize_t>(sizeof(port)));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = port;
  Fd client(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(connect(client.fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0)
      << std::strerror(errno);
  PeerUser::Tuple tuple;
  std::string error;
  ASSERT_TRUE(PeerUser::TupleOf(client.fd, &tuple, &error)) << error;
  const PeerUser::Result waiting[] = {PeerUser::FromSockDiag(tuple), PeerUser::FromProcNet(tuple, "/proc/net"),
                                      PeerUser::ClientUid(client.fd)};
  ASSERT_EQ(write(go_write.fd, "a", 1), 1);  // the child accepts now
  PeerUser::Result taken;
  for (int look = 0; look < 1000 && !taken.held; ++look) {
    taken = PeerUser::ClientUid(client.fd);
    if (!taken.held) poll(nullptr, 0, 10);
  }
  go_write = Fd();  // lets the child end
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  for (const PeerUser::Result& result : waiting) {
    ASSERT_TRUE(result.found) << result.error;
    EXPECT_EQ(result.uid, kOtherUid);
    EXPECT_FALSE(result.held);
  }
  ASSERT_TRUE(taken.found) << taken.error;
  EXPECT_TRUE(taken.held);
  EXPECT_EQ(taken.uid, kOtherUid);
}

}  // namespace
}  // namespace nxplatform
