// A local process of another user connecting in a loop, as a test of an
// endpoint's log needs it: a forked child becomes uid kOtherUid (root only)
// and connects to loopback ports again and again, while the parent may do
// the same as itself. Everything the child runs is async-signal-safe: the
// parent has other threads.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <initializer_list>

namespace nexalis::Testing {

// The user "nobody": neither root nor any console user.
inline constexpr uid_t kOtherUid = 65534;

// Becomes kOtherUid for good (root only); false when it cannot.
inline bool BecomeOtherUser() {
  return syscall(SYS_setresgid, kOtherUid, kOtherUid, kOtherUid) == 0 &&
         syscall(SYS_setresuid, kOtherUid, kOtherUid, kOtherUid) == 0;
}

// A TCP connection to 127.0.0.1:`port`, -1 when none.
inline int ConnectLoopback(uint16_t port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0) return fd;
  if (fd >= 0) close(fd);
  return -1;
}

// A connection to 127.0.0.1:`port` that says a byte (an endpoint waits for
// a client's first bytes) and waits until the other end closes it; false
// when it could not connect or say its byte.
inline bool ConnectSayingAByte(uint16_t port) {
  const int fd = ConnectLoopback(port);
  if (fd < 0) return false;
  char byte = 'x';
  const bool said = write(fd, &byte, 1) == 1;
  while (read(fd, &byte, 1) > 0) {
  }
  close(fd);
  return said;
}

// Forks a child that becomes kOtherUid and makes `connections` connections
// (ConnectSayingAByte) to each of `ports` in turn, ending within
// `limitSeconds`. Its exit status: 0 when every one was made, 2 when it
// could not become the user, 4 when a connection failed. -1 when no child.
inline pid_t ForkOtherUserFlood(std::initializer_list<uint16_t> ports, int connections, unsigned limitSeconds) {
  const pid_t child = fork();
  if (child != 0) return child;
  alarm(limitSeconds);
  if (!BecomeOtherUser()) _exit(2);
  for (int i = 0; i < connections; ++i) {
    for (uint16_t port : ports) {
      if (!ConnectSayingAByte(port)) _exit(4);
    }
  }
  _exit(0);
}

// The child's exit status once it ended, -1 when it did not exit.
inline int ExitStatusOf(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace nexalis::Testing
