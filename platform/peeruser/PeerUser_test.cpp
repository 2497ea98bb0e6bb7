// Client identification over real loopback connections made in this
// process: the client end belongs to this process's user, or, when the test
// runs as root, to a child that connects as another user.
#include "platform/peeruser/PeerUser.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>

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
  // The same row with no inode: a connection no process holds yet.
  {
    std::ofstream table(folder + "/tcp");
    table << "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
          << "   0: " << a << ":9C40 " << a << ":1388 01 00000000:00000000 00:00000000 00000000  1234        0 0\n"
          // Port 40001 as before: closed by its owner.
          << "   1: " << a << ":9C41 " << a << ":1388 06 00000000:00000000 03:00000000 00000000     0        0 0\n";
  }
  const PeerUser::Result queued = PeerUser::FromProcNet(tuple, folder);
  ASSERT_TRUE(queued.found) << queued.error;
  EXPECT_EQ(queued.uid, 1234u);
  EXPECT_FALSE(queued.held);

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

}  // namespace
}  // namespace nxplatform
