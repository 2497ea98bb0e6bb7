#include "common/udt/UDTTransport.h"

#include <udt/udt.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "common/core/Logging.h"
#include "common/core/Semaphore.h"
#include "common/core/Tools.h"
#include "common/natt/Tools.h"
#include "common/udt/UDTPathControl.h"
#include "common/udt/UDTSocket.h"

namespace nexalis::IO {

namespace {

using boost::asio::ip::address_v4;

constexpr size_t kAcceptAddressBytes = 128;

// Every option of a connection is set here, before it carries a byte:
// UDT's setsockopt takes the socket's send lock, which a sender blocked in
// UDT::send holds. A connection accepted by a listener takes the listener's.
void SetOptions(UDTSOCKET socket) {
  const int mss = Net::kUDTMSS;
  const int buffer = Net::kUDTBufferBytes;
  const bool blocking = true;
  // UDT's default linger (180 s) holds UDT::close while unacknowledged data
  // waits: on a dead path, or one whose peer closed first, that is the whole
  // time, on whichever thread closes. Nothing a closed path did not deliver
  // is needed (the parcels are sent again on the next path).
  const linger none{0, 0};
  CCCFactory<Net::UDTPathControl> control;
  UDT::setsockopt(socket, 0, UDT_MSS, &mss, sizeof(mss));
  UDT::setsockopt(socket, 0, UDT_SNDBUF, &buffer, sizeof(buffer));
  UDT::setsockopt(socket, 0, UDT_RCVBUF, &buffer, sizeof(buffer));
  UDT::setsockopt(socket, 0, UDT_SNDSYN, &blocking, sizeof(blocking));
  UDT::setsockopt(socket, 0, UDT_RCVSYN, &blocking, sizeof(blocking));
  UDT::setsockopt(socket, 0, UDT_LINGER, &none, sizeof(none));
  UDT::setsockopt(socket, 0, UDT_CC, &control, sizeof(control));
}

// How long the Master waits for one asynchronous connect attempt. UDT sends
// its requests for 3 s and stops within a quarter second after that, but
// says nothing when it gives up (its poller never reports the error), so the
// wait ends at this time limit, with room for a receiving thread that takes
// a late answer late.
constexpr int64_t kConnectAttemptMs = 5000;
// Longest single wait for the attempt's outcome.
constexpr int64_t kConnectLookMs = 100;

// Waits for UDT's asynchronous connect of `socket` (watched by `poller` for
// writing): true once connected, false at the time limit.
bool AwaitConnected(UDTSOCKET socket, int poller) {
  const int64_t deadline = Core::Tools::SteadyTime() + kConnectAttemptMs;
  for (;;) {
    if (UDT::getsockstate(socket) == CONNECTED) return true;
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (left <= 0) return false;
    std::set<UDTSOCKET> writable;
    UDT::epoll_wait(poller, nullptr, &writable, std::min(left, kConnectLookMs));
    // UDT makes the socket writable just before it marks it connected.
    if (writable.count(socket) != 0 && UDT::getsockstate(socket) != CONNECTED) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
}

// One connect attempt; true when connected, else the UDT error code in
// *code (0 when UDT gave up without one).
bool ConnectOnce(UDTSOCKET socket, const addrinfo& to, int* code) {
  *code = 0;
  const int poller = UDT::epoll_create();
  const int events = UDT_EPOLL_OUT;
  UDT::epoll_add_usock(poller, socket, &events);
  bool connected = UDT::connect(socket, to.ai_addr, static_cast<int>(to.ai_addrlen)) != UDT::ERROR;
  if (!connected) {
    *code = UDT::getlasterror_code();
    connected = *code == Net::kUDTErrorConnected && UDT::getsockstate(socket) == CONNECTED;
  } else if (!AwaitConnected(socket, poller)) {
    connected = false;
    *code = Net::kUDTErrorTimeout;
  }
  UDT::epoll_release(poller);
  return connected;
}

// Master: connects, trying again (attempts in all) when UDT times out or
// finds no server. Returns the connected socket, or UDT::INVALID_SOCK with
// every socket it made closed; `socket`, bound to `udp`, becomes its own.
//
// The connect is UDT's asynchronous one, so that UDT's receiving thread
// itself takes the handshake's answer and registers the connection before
// it reads the next datagram. The blocking connect takes the answer on the
// calling thread and registers the connection with the receiving thread,
// which meanwhile may read the peer's first data packet and drop it: the
// Slave's start-up answer, which follows the handshake at once, and which
// UDT never sends again while the Master's blocks keep coming.
//
// An attempt that failed leaves its socket unable to connect again, so the
// next attempt takes a new UDT socket, bound to the same UDP socket while
// the old one still holds it: UDT gives it the old one's channel (found by
// its port, which no other UDP socket of the process shares: see
// NATT::Tools::CreateBoundUDPSocket).
UDTSOCKET Connect(UDTSOCKET socket, int udp, const std::string& host, const std::string& port, int attempts) {
  NX_LOGGER(0);
  addrinfo hints{};
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int resolved = getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  if (resolved != 0 || found == nullptr) {
    logger.Error("getaddrinfo(%s, %s) failed: %d", host.c_str(), port.c_str(), resolved);
    UDT::close(socket);
    return UDT::INVALID_SOCK;
  }
  const std::unique_ptr<addrinfo, void (*)(addrinfo*)> results(found, freeaddrinfo);
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) {
      const UDTSOCKET next = UDT::socket(AF_INET, SOCK_STREAM, 0);
      if (next == UDT::INVALID_SOCK) {
        logger.Error("UDT::socket() failed: %s", UDT::getlasterror_desc());
        break;
      }
      SetOptions(next);
      if (UDT::bind2(next, udp) == UDT::ERROR) {
        logger.Error("UDT::bind2() failed: %s", UDT::getlasterror_desc());
        UDT::close(next);
        break;
      }
      UDT::close(socket);
      socket = next;
    }
    logger.Debug("Performing UDT's connect: %s:%s", host.c_str(), port.c_str());
    const bool async = false;
    UDT::setsockopt(socket, 0, UDT_RCVSYN, &async, sizeof(async));
    int code = 0;
    if (ConnectOnce(socket, *found, &code)) {
      const bool sync = true;
      UDT::setsockopt(socket, 0, UDT_RCVSYN, &sync, sizeof(sync));
      logger.Debug("UDT's connect complete");
      return socket;
    }
    if (code != Net::kUDTErrorTimeout && code != Net::kUDTErrorNoServer) {
      logger.Error("UDT::connect(%s, %s): %d: %s", host.c_str(), port.c_str(), code, UDT::getlasterror_desc());
    }
  }
  logger.Error("UDT::connect(%s, %s) not connected after %d attempts", host.c_str(), port.c_str(), attempts);
  UDT::close(socket);
  return UDT::INVALID_SOCK;
}

// Slave: accepts until the expected peer connects or the time limit passes;
// a connection from any other endpoint is closed and waited past. Returns
// the accepted socket or UDT::INVALID_SOCK. The listening socket is closed.
UDTSOCKET Accept(UDTSOCKET listener, const address_v4& remote, unsigned short remotePort, int timeoutMs) {
  NX_LOGGER(0);
  if (UDT::listen(listener, Net::kUDTListenBacklog) == UDT::ERROR) {
    logger.Error("UDT::listen() failed: %s", UDT::getlasterror_desc());
    UDT::close(listener);
    return UDT::INVALID_SOCK;
  }
  logger.Debug("Waiting for UDT's incomming connection");
  const bool blocking = false;
  UDT::setsockopt(listener, 0, UDT_RCVSYN, &blocking, sizeof(blocking));
  const int poller = UDT::epoll_create();
  const int events = UDT_EPOLL_IN | UDT_EPOLL_ERR;
  UDT::epoll_add_usock(poller, listener, &events);
  const int64_t deadline = Core::Tools::SteadyTime() + timeoutMs;
  UDTSOCKET accepted = UDT::INVALID_SOCK;
  while (accepted == UDT::INVALID_SOCK) {
    const int64_t left = deadline - Core::Tools::SteadyTime();
    if (left <= 0) {
      logger.Error("UDT::accept() failed: no connection from %s:%d within %d ms", remote.to_string().c_str(),
                   remotePort, timeoutMs);
      break;
    }
    std::set<UDTSOCKET> readable;
    UDT::epoll_wait(poller, &readable, nullptr, left);
    sockaddr_storage peer{};
    int length = static_cast<int>(std::min(sizeof(peer), kAcceptAddressBytes));
    const UDTSOCKET candidate = UDT::accept(listener, reinterpret_cast<sockaddr*>(&peer), &length);
    if (candidate == UDT::INVALID_SOCK) {
      if (UDT::getlasterror_code() == CUDTException::EASYNCRCV) continue;  // nothing yet
      logger.Error("UDT::accept() failed: %s", UDT::getlasterror_desc());
      break;
    }
    char host[NI_MAXHOST] = "";
    char service[NI_MAXSERV] = "";
    getnameinfo(reinterpret_cast<sockaddr*>(&peer), static_cast<socklen_t>(length), host, sizeof(host), service,
                sizeof(service), NI_NUMERICHOST | NI_NUMERICSERV);
    const auto* in = reinterpret_cast<const sockaddr_in*>(&peer);
    // Only the peer the master server named may take this path.
    if (peer.ss_family != AF_INET || ntohl(in->sin_addr.s_addr) != remote.to_uint() ||
        ntohs(in->sin_port) != remotePort) {
      logger.Error("Refused UDT's incomming connection from %s:%s (expected %s:%d)", host, service,
                   remote.to_string().c_str(), remotePort);
      UDT::close(candidate);
      continue;
    }
    logger.Debug("Got UDT's incomming connection: %s:%s", host, service);
    accepted = candidate;
  }
  UDT::epoll_release(poller);
  UDT::close(listener);
  if (accepted != UDT::INVALID_SOCK) {
    const bool sync = true;  // the listener's non-blocking mode is inherited
    UDT::setsockopt(accepted, 0, UDT_RCVSYN, &sync, sizeof(sync));
  }
  return accepted;
}

// Connects the UDP socket to the peer's endpoint: the system then drops
// datagrams from anywhere else, while UDT's own sends name the peer anyway.
bool ConnectChannel(int udp, const address_v4& remote, unsigned short remotePort) {
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(remote.to_uint());
  peer.sin_port = htons(remotePort);
  return udp >= 0 && connect(udp, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
}

}  // namespace

Transport::Ptr CreateUDTTransport(int udp, const address_v4& local, unsigned short local_port,
                                  const address_v4& remote, unsigned short remote_port) {
  return CreateUDTTransport(udp, local, local_port, remote, remote_port, Net::UDTOptions{});
}

Transport::Ptr CreateUDTTransport(int udp, const address_v4& local, unsigned short local_port,
                                  const address_v4& remote, unsigned short remote_port,
                                  const Net::UDTOptions& options, Net::UDTStep* failed) {
  NX_LOGGER(0);
  Net::UDTStep unused = Net::UDTStep::kNone;
  Net::UDTStep& step = failed != nullptr ? *failed : unused;
  step = Net::UDTStep::kNone;
  const bool master =
      remote.to_uint() < local.to_uint() || (remote.to_uint() == local.to_uint() && remote_port < local_port);
  const std::string remoteHost = remote.to_string();
  const std::string remotePort = std::to_string(remote_port);
  logger.Debug("Establishing UDT %s connection: %s:%d -> %s:%d", master ? "Master" : "Slave",
               local.to_string().c_str(), local_port, remoteHost.c_str(), remote_port);

  Net::StartUDT();
  UDTSOCKET socket = UDT::socket(AF_INET, SOCK_STREAM, 0);
  if (socket == UDT::INVALID_SOCK) {
    logger.Error("UDT::socket() failed: %s", UDT::getlasterror_desc());
    if (udp >= 0) close(udp);
    step = Net::UDTStep::kSocket;
    return nullptr;
  }
  SetOptions(socket);
  udp = Net::MoveToUDTChannelRange(udp);
  // Only the peer's datagrams are read on the path's socket: a stranger's
  // never reach UDT, nor count as the peer being heard (UDTSocket).
  if (!ConnectChannel(udp, remote, remote_port)) {
    const int error = errno;
    logger.Warning("Cannot tie the UDP socket of UDT to %s:%d: %d", remoteHost.c_str(), remote_port, error);
  }
  if (UDT::bind2(socket, udp) == UDT::ERROR) {
    logger.Error("UDT::bind2() failed: %s", UDT::getlasterror_desc());
    UDT::close(socket);
    if (udp >= 0) close(udp);
    step = Net::UDTStep::kSocket;
    return nullptr;
  }
  if (master) {
    socket = Connect(socket, udp, remoteHost, remotePort, options.connect_attempts);
    step = Net::UDTStep::kConnect;
  } else {
    socket = Accept(socket, remote, remote_port, options.accept_timeout_ms);
    step = Net::UDTStep::kAccept;
  }
  if (socket == UDT::INVALID_SOCK) return nullptr;

  auto udtSocket = Net::UDTSocket::Create(remoteHost + ":" + remotePort, socket, udp, options.dead_link_ms);
  Transport::Ptr transport = Transport::Create(udtSocket);
  if (!transport) {
    step = Net::UDTStep::kSocket;
    return nullptr;
  }
  const bool started = master ? Net::MasterStartup(transport, options) : Net::SlaveStartup(transport, options);
  if (!started) {
    logger.Info("UDT counters of '%s': %s", udtSocket->GetDescription().c_str(), udtSocket->DescribeCounters().c_str());
    transport->Shutdown();
    step = Net::UDTStep::kStartup;
    return nullptr;
  }
  step = Net::UDTStep::kNone;
  // Blocks the Master sent before it saw the answer would otherwise reach
  // whoever reads the stream next (a round trip above the Master's interval
  // leaves some).
  if (!master) udtSocket->DiscardStartupBlocks(options.master_sends - 1);
  return transport;
}

bool AwaitAcknowledged(const Transport::Ptr& transport, int timeoutMs) {
  if (!transport) return true;
  auto udt = std::dynamic_pointer_cast<Net::UDTSocket>(transport->GetSocket());
  return !udt || udt->AwaitAcknowledged(timeoutMs);
}

}  // namespace nexalis::IO

namespace nexalis::Net {

const char* DescribeUDTStep(UDTStep step) {
  switch (step) {
    case UDTStep::kNone:
      return "no failure";
    case UDTStep::kSocket:
      return "UDT could not take the punched socket";
    case UDTStep::kConnect:
      return "UDT's connect got no answer from the peer";
    case UDTStep::kAccept:
      return "no UDT connection came from the peer in time";
    case UDTStep::kStartup:
      return "the start-up exchange over UDT did not complete";
  }
  return "unknown step";
}

namespace {

// The process that started UDT; only it stops UDT at exit.
pid_t g_udtProcess = 0;

void StopUDT() {
  if (getpid() == g_udtProcess) UDT::cleanup();
}

}  // namespace

void StartUDT() {
  static std::once_flag started;
  std::call_once(started, [] {
    UDT::startup();
    g_udtProcess = getpid();
    // Registered after the library's static state was made, so it runs
    // before that state is destroyed.
    std::atexit(StopUDT);
  });
}

namespace {

constexpr rlim_t kMinChannelRangeLimit = 64;  // descriptors; below it nothing is moved

}  // namespace

// Channels take numbers from the upper half of the descriptor limit, which
// socket(), open() and accept() (lowest free number first) reach only in a
// process with half its limit in use, each the next number of a rotating
// cursor: a number comes back to a channel only after the whole upper half
// was handed out.
int MoveToUDTChannelRange(int udp) {
  NX_LOGGER(0);
  static std::atomic<unsigned> cursor{0};
  rlimit limit{};
  if (udp < 0 || getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur < kMinChannelRangeLimit) return udp;
  const rlim_t top = limit.rlim_cur == RLIM_INFINITY ? rlim_t{1} << 16 : std::min<rlim_t>(limit.rlim_cur, 1 << 16);
  const int low = static_cast<int>(top / 2);
  const int span = static_cast<int>(top) - low;
  const int from = low + static_cast<int>(cursor.fetch_add(1) % static_cast<unsigned>(span));
  int moved = fcntl(udp, F_DUPFD_CLOEXEC, from);
  if (moved < 0) moved = fcntl(udp, F_DUPFD_CLOEXEC, low);  // the rest of the range is in use
  if (moved < 0) {
    const int error = errno;
    logger.Warning("Keeping UDT's UDP socket at descriptor %d: %d", udp, error);
    return udp;
  }
  // Its port stays taken while UDT's channel holds the moved descriptor.
  NATT::Tools::KeepPortTaken(moved);
  close(udp);
  return moved;
}

namespace {

// One start-up wait: the outcome of the receive that ends it.
struct Startup {
  Core::Semaphore done;
  std::atomic<bool> ok{false};
};

}  // namespace

bool MasterStartup(const IO::Transport::Ptr& transport, const UDTOptions& options) {
  NX_LOGGER(0);
  logger.Info("UDT-specific Master handshake started");
  auto startup = std::make_shared<Startup>();
  transport->RecvExact(kStartupBlockBytes, [startup](const char*, size_t length, int error) {
    startup->ok = error == 0 && length == kStartupBlockBytes;
    startup->done.Signal();
  });
  const char zeros[kStartupBlockBytes] = {};
  for (int n = options.master_sends;; --n) {
    transport->Send(zeros, sizeof(zeros));
    if (n <= 1) break;
    if (startup->done.Wait(options.master_interval_ms)) {
      // A failed read is no answer: the stream does not work.
      if (n - 1 > 1 && startup->ok) {
        logger.Info("UDT-specific Master handshake complete");
        return true;
      }
      break;
    }
  }
  logger.Error("Failed to complete UDT-specific Master handshake in time");
  return false;
}

bool SlaveStartup(const IO::Transport::Ptr& transport, const UDTOptions& options) {
  NX_LOGGER(0);
  logger.Info("UDT-specific Slave handshake started");
  auto startup = std::make_shared<Startup>();
  std::weak_ptr<IO::Transport> weak = transport;
  transport->RecvExact(kStartupBlockBytes, [startup, weak](const char*, size_t length, int error) {
    if (error == 0 && length == kStartupBlockBytes) {
      const char zeros[kStartupBlockBytes] = {};
      auto self = weak.lock();
      int sendError = 0;
      startup->ok = self && self->Send(zeros, sizeof(zeros), sendError) == static_cast<int>(sizeof(zeros));
    }
    startup->done.Signal();
  });
  if (startup->done.Wait(options.slave_timeout_ms) && startup->ok) {
    logger.Info("UDT-specific Slave handshake complete");
    return true;
  }
  logger.Error("Failed to complete UDT-specific Slave handshake in time");
  return false;
}

}  // namespace nexalis::Net
