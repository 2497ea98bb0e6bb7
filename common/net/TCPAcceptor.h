// A listening TCP socket with an accept thread. Each accepted client is handed
// to the owner's callback, with TCP_NODELAY and keep-alive set, on a
// short-lived thread of its own (never the accept thread); several callbacks
// may run at once and the receiver owns the descriptor.
//
// Users: the daemon (control endpoint, RDP channel endpoint) and the device
// connections (direct links from peers).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace nexalis::Net {

class TCPAcceptor {
 public:
  using Ptr = std::shared_ptr<TCPAcceptor>;
  // (descriptor, "[host]:port" of the client, "[0.0.0.0]:0" when unknown)
  using OnAccept = std::function<void(int descriptor, const std::string& description)>;

  static constexpr int kBacklog = 10;
  static constexpr int64_t kRetryInterval = 1000;  // ms, after running out of descriptors
  static constexpr int kKeepAliveIdle = 10000;     // ms
  static constexpr int kKeepAliveInterval = 1000;  // ms
  static constexpr int kUserTimeout = 10000;       // ms

  struct Options {
    int64_t retryIntervalMs = kRetryInterval;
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
