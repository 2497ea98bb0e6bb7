// Socket helpers shared by the connector, the acceptor, the probes and the
// session code: host/port splitting, name resolution, time-outs, blocking
// mode, keep-alive and numeric address texts.
#pragma once

#include <netdb.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace nexalis::Net::Tools {

// Inside the code -1 means "no socket"; descriptor 0 is a valid socket.
constexpr int kNoSocket = -1;

constexpr int kKeepAliveProbes = 9;
constexpr size_t kHostTextBytes = 1025;
constexpr size_t kServiceTextBytes = 32;

// "[host]:port" or "host:port" -> host and port; a text without ':' goes into
// port and leaves host unchanged. Always true.
bool SplitHostPort(const std::string& text, std::string& host, std::string& port);

// getaddrinfo (passive, stream) with IPv6 when host contains ':', else IPv4.
// Empty on failure; the list is freed with the last holder.
std::shared_ptr<addrinfo> GetAddrInfoPtr(const std::string& host, const std::string& port);

bool SetSocketTimeouts(int descriptor, int ms);
bool SetSocketBlocking(int descriptor, bool blocking);
// Keep-alive on, first probe after idle ms, then every interval ms, 9 probes.
bool SetSocketKeepAlive(int descriptor, int idleMs, int intervalMs);
// Connection-establishment time-out. Linux has no such per-socket option: the
// connector bounds its connects itself (non-blocking connect and poll), so
// here the descriptor is only checked.
bool SetSocketUserTimeout(int descriptor, int ms);
// Bounds how long a connected link that stops answering (no reset, no
// acknowledgement) goes unnoticed: with TCP_USER_TIMEOUT, data sent and not
// acknowledged, or keep-alive probes unanswered, for ms fail the socket
// (reads and writes then give ETIMEDOUT); the keep-alive idle time and
// interval are lowered to at most half of ms, so that an idle link is
// probed in time. Keep-alive must be on. ms of 0 or less changes nothing.
bool SetSocketDeadLinkTimeout(int descriptor, int ms);
bool SockAddrToString(const sockaddr* address, socklen_t length, std::string& host, std::string& port);

// Starts a thread running task and returns it; throws std::system_error when
// the system gives no thread (std::thread's contract). The acceptor and the
// connector take one in their options, so that tests can make thread
// creation fail as it does under a thread limit.
using ThreadStarter = std::function<std::thread(std::function<void()> task)>;
std::thread StartThread(std::function<void()> task);

}  // namespace nexalis::Net::Tools
