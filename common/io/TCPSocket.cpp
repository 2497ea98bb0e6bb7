/*
 * Carries a byte stream over a connected TCP descriptor with blocking calls, and can build a
 * connected pair over loopback. Reads and writes retry when a signal interrupts them, count the
 * bytes moved and report failures as wire codes. Close only marks the socket and shuts it down,
 * which wakes blocked calls; the descriptor stays open until the destructor. The closed flag,
 * shared by the threads, also decides which code a failing call reports.
 */
#include "common/io/TCPSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>

#include "common/core/Errno.h"

namespace nexalis::IO {

namespace {

// Native errno of a failed socket call as a wire value. EAGAIN is mapped
// here because Linux numbers it 11, which is EDEADLK on the wire.
int WireError(int native) {
  if (native == EAGAIN || native == EWOULDBLOCK) return Compat::kEAGAIN;
  return Compat::ToWire(native);
}

void SetError(int* error, int code) {
  if (error) *error = code;
}

// Closes the descriptor on scope exit unless released.
struct FdGuard {
  // Negative means nothing to close, which is also the state after Release.
  int fd;
  ~FdGuard() {
    if (fd >= 0) ::close(fd);
  }
  int Release() {
    const int result = fd;
    fd = -1;
    return result;
  }
};

}  // namespace

TCPSocket::Ptr TCPSocket::Create(int fd, std::string description) {
  if (fd < 0) return nullptr;
  return Ptr(new TCPSocket(fd, std::move(description)));
}

TCPSocket::TCPSocket(int fd, std::string description) : fd_(fd) {
  SetDescription(std::move(description));
  // TCP_NODELAY sends small writes at once instead of holding them back until earlier data is
  // acknowledged. The result is not checked, as the stream works without the option.
  const int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

TCPSocket::~TCPSocket() {
  // Marks the socket closed and shuts it down first; does nothing more if Close was already
  // called.
  Close();
  ::close(fd_);
}

bool TCPSocket::CreateLoopbackPair(Ptr& client, Ptr& server, int* error) {
  // A lost handshake segment (a namespace that drops a share of its
  // loopback traffic) can leave the connecting end established while the
  // listener never queues the connection: each attempt waits a bounded time
  // for its accept and starts again on a new listener.
  constexpr int kAttempts = 5;
  // With 5 attempts the waits add up to about 15 seconds before the call gives up with ETIMEDOUT.
  constexpr int kAcceptWaitMs = 3000;  // ms
  // Takes errno as an argument, so the value is read before the guards of the returning scope
  // close their descriptors and could change it.
  auto fail = [error](int native) {
    SetError(error, WireError(native));
    return false;
  };
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    FdGuard listener{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
    if (listener.fd < 0) return fail(errno);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads it back into the same
    // address for connect.
    address.sin_port = 0;
    socklen_t address_length = sizeof(address);
    if (::bind(listener.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) return fail(errno);
    if (::listen(listener.fd, 1) != 0) return fail(errno);
    if (::getsockname(listener.fd, reinterpret_cast<sockaddr*>(&address), &address_length) != 0) return fail(errno);
    // Non-blocking, so that connect returns at once with EINPROGRESS and this one thread can go on
    // to wait for the accept with a time limit.
    FdGuard connecting{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (connecting.fd < 0) return fail(errno);
    if (::connect(connecting.fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 &&
        errno != EINPROGRESS) {
      return fail(errno);
    }
    pollfd ready{listener.fd, POLLIN, 0};
    int polled;
    do {
      polled = ::poll(&ready, 1, kAcceptWaitMs);
    } while (polled < 0 && errno == EINTR);
    if (polled < 0) return fail(errno);
    // Leaving the pass closes the listener and the half-made connection, so the next attempt
    // starts from nothing.
    if (polled == 0) continue;
    FdGuard accepted{::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC)};
    if (accepted.fd < 0) return fail(errno);
    // The accepted connection is established on the connecting end too.
    const int flags = ::fcntl(connecting.fd, F_GETFL);
    // Read and Write rely on a blocking descriptor, so the flag used for connecting is taken off
    // again.
    if (flags < 0 || ::fcntl(connecting.fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
    // Release hands the descriptor to the new socket; without it the guard would close it on
    // return as well.
    client = Create(connecting.Release(), "tcp:client");
    server = Create(accepted.Release(), "tcp:server");
    SetError(error, 0);
    return true;
  }
  return fail(ETIMEDOUT);
}

int TCPSocket::Read(void* buffer, size_t length, int* error) {
  SetError(error, 0);
  if (length == 0) return 0;
  if (closed_) {
    SetError(error, Compat::kENOTSOCK);
    return -1;
  }
  ssize_t result;
  do {
    result = ::recv(fd_, buffer, length, 0);
  } while (result < 0 && errno == EINTR);
  if (result > 0) {
    AddBytesReceived(static_cast<uint64_t>(result));
    return static_cast<int>(result);
  }
  // Zero is the end of the stream, caused by the peer or by this side's own Close; the flag tells
  // the two apart.
  if (result == 0) {
    SetError(error, closed_ ? Compat::kENOTSOCK : Compat::kECONNRESET);
    return 0;
  }
  SetError(error, closed_ ? Compat::kENOTSOCK : WireError(errno));
  return -1;
}

int TCPSocket::Write(const void* data, size_t length, int* error) {
  SetError(error, 0);
  if (length == 0) return 0;
  if (closed_) {
    SetError(error, Compat::kENOTSOCK);
    return -1;
  }
  ssize_t result;
  do {
    // MSG_NOSIGNAL makes a write to a broken connection fail with EPIPE instead of raising
    // SIGPIPE, which would end the process by default. The kernel may take fewer bytes than
    // offered.
    result = ::send(fd_, data, length, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  if (result > 0) {
    AddBytesSent(static_cast<uint64_t>(result));
    return static_cast<int>(result);
  }
  SetError(error, closed_ ? Compat::kENOTSOCK : (result == 0 ? Compat::kEPIPE : WireError(errno)));
  return -1;
}

int TCPSocket::WriteGather(const Piece* pieces, size_t count, int* error) {
  SetError(error, 0);
  constexpr size_t kMaxPieces = 8;  // the callers gather a header and a body
  iovec vectors[kMaxPieces];
  size_t used = 0;
  size_t length = 0;
  for (size_t i = 0; i < count && used < kMaxPieces; ++i) {
    // Empty pieces use up no slot. Once 8 slots are filled the rest is left out, and the returned
    // count tells the caller how far the write got.
    if (pieces[i].length == 0) continue;
    vectors[used].iov_base = const_cast<void*>(pieces[i].data);
    vectors[used].iov_len = pieces[i].length;
    length += pieces[i].length;
    ++used;
  }
  if (length == 0) return 0;
  if (closed_) {
    SetError(error, Compat::kENOTSOCK);
    return -1;
  }
  msghdr message{};
  message.msg_iov = vectors;
  message.msg_iovlen = used;
  ssize_t result;
  do {
    result = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
  } while (result < 0 && errno == EINTR);
  if (result > 0) {
    AddBytesSent(static_cast<uint64_t>(result));
    return static_cast<int>(result);
  }
  SetError(error, closed_ ? Compat::kENOTSOCK : (result == 0 ? Compat::kEPIPE : WireError(errno)));
  return -1;
}

bool TCPSocket::IsOpen() { return !closed_; }

void TCPSocket::Close() {
  // The exchange lets just one of several concurrent callers do the shutdown. The flag is set
  // before it, so a call woken by it already sees the socket as closed.
  if (closed_.exchange(true)) return;
  ::shutdown(fd_, SHUT_RDWR);
}

int TCPSocket::GetType() { return kTypeTCP; }

}  // namespace nexalis::IO
