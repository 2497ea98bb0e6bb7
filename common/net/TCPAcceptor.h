// A listening TCP socket with an accept thread. Each accepted client is handed
// to the owner's callback, with TCP_NODELAY and keep-alive set, on a
// short-lived thread of its own (never the accept thread); several callbacks
// may run at once and the receiver owns the descriptor. At most
// Options::maxHandOvers hand-overs run at once, and at most
// Options::maxHandOversPerAddress for one client address; a client beyond
// them, or one for which no thread can be started, is closed and logged. So
// silent clients from one address cannot hold every hand-over while others
// wait. An owner whose clients speak first (a TLS server) can also have a
// client that sends nothing within Options::firstBytesTimeoutMs closed before
// its callback. An owner that admits only some clients (Options::admit)
// has each client checked on the accept thread, before it takes a
// hand-over: a refused client is closed at once and holds nothing. The
// accepted clients of one address (or admit key), and those of them closed
// for its hand-overs or for sending nothing, are logged once, then counted
// and summed up every Options::logSummaryMs, so that no client can fill the
// log by connecting in a loop.
//
// Users: the daemon (control endpoint, RDP channel endpoint) and the device
// connections (direct links from peers).
#pragma once

#include "common/net/Tools.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace nexalis::Net {

class TCPAcceptor {
 public:
  using Ptr = std::shared_ptr<TCPAcceptor>;
  // (descriptor, "[host]:port" of the client, "[0.0.0.0]:0" when unknown)
  using OnAccept = std::function<void(int descriptor, const std::string& description)>;
  // Checks a client as it is accepted (on the accept thread, so it must be
  // quick): nullopt refuses it (the acceptor closes it at once); otherwise
  // the key under which its hand-overs are bounded by
  // Options::maxHandOversPerAddress instead of its address.
  using Admit = std::function<std::optional<std::string>(int descriptor, const std::string& description)>;

  static constexpr int kBacklog = 10;
  // ms, after running out of descriptors or threads
  static constexpr int64_t kRetryInterval = 1000;
  // Hand-overs (OnAccept calls, TLS handshakes among them) running at once;
  // a client accepted beyond it is closed at once, so a flood of silent
  // clients cannot exhaust the process's threads and descriptors.
  static constexpr size_t kMaxHandOvers = 64;
  // Hand-overs running at once for clients of one address.
  static constexpr size_t kMaxHandOversPerAddress = 8;
  // ms a client may take to send its first bytes, for owners whose clients
  // speak first; 0: no limit (the default: a control client may wait for
  // the server).
  static constexpr int64_t kFirstBytesTimeout = 5000;  // ms
  static constexpr int64_t kNoFirstBytesLimit = 0;
  static constexpr int kKeepAliveIdle = 10000;     // ms
  static constexpr int kKeepAliveInterval = 1000;  // ms
  static constexpr int kUserTimeout = 10000;       // ms
  // An accepted link that stops answering fails after this long (see
  // Tools::SetSocketDeadLinkTimeout).
  static constexpr int kDeadLinkTimeout = 20000;  // ms
  // How often the count of one address's (or key's) accepted clients is
  // said while they keep coming; its first one is logged at once.
  static constexpr int64_t kLogSummaryInterval = 10000;  // ms

  struct Options {
    int64_t retryIntervalMs = kRetryInterval;
    size_t maxHandOvers = kMaxHandOvers;
    // Per client address, or per key that admit gives.
    size_t maxHandOversPerAddress = kMaxHandOversPerAddress;
    // Empty: every client is admitted, keyed by its address.
    Admit admit;
    int64_t firstBytesTimeoutMs = kNoFirstBytesLimit;
    int deadLinkMs = kDeadLinkTimeout;  // 0: the system's limits
    // With reuse: also SO_REUSEPORT, which on Linux lets another listener
    // of the same user bind the same port and share its clients. false:
    // SO_REUSEADDR only, so a port that is listened on cannot be opened
    // again (a restart still gets its port back from TIME_WAIT).
    bool sharePort = true;
    int64_t logSummaryMs = kLogSummaryInterval;
    // Starts the accept thread and every hand-over thread.
    Tools::ThreadStarter startThread = Tools::StartThread;
  };

  static Ptr Create();
  static Ptr Create(const Options& options);

  virtual ~TCPAcceptor() = default;
  // Listens on host:port (IPv6 when host contains ':') and starts the accept
  // thread; a listening acceptor is restarted. False with nothing left open
  // on failure.
  virtual bool Launch(OnAccept onAccept, const std::string& host, const std::string& port, bool reuse) = 0;
  // Stops accepting, closes the listening socket and waits for the accept
  // thread. Hand-over threads still running finish their one callback.
  virtual void Terminate() = 0;
  // The bound port (useful after listening on port "0"); empty when idle.
  virtual std::string GetPort() const = 0;
};

}  // namespace nexalis::Net
