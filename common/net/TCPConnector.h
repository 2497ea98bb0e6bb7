// Outgoing TCP connections: the first reachable endpoint of an ordered list
// (one found answering meanwhile, see Prefer, is dialled next), directly or through the HTTP, SOCKS4(a) or SOCKS5 proxy of the settings
// "proxy_settings" and "proxy_auth", on a worker thread per Connect, with a
// time limit on every TCP connect and on every proxy reply. The result
// (descriptor, description) arrives on the worker thread; -1 means no endpoint
// could be reached.
//
// Users: the session core (master link), the device connections (peers) and
// the control library (daemon, account web service).
#pragma once

#include "common/net/Tools.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>

namespace nexalis::Net {

class TCPConnector {
 public:
  enum Proxy : int { ProxyIfEnabled = 0, DirectThenProxy = 1, DirectOnly = 2 };

  using Ptr = std::shared_ptr<TCPConnector>;
  using Endpoints = std::deque<std::pair<std::string, std::string>>;  // (host, port), tried in order
  using OnConnect = std::function<void(int descriptor, const std::string& description)>;

  static constexpr int64_t kConnectTimeout = 30000;     // ms, every TCP connect
  static constexpr int64_t kProxyReplyTimeout = 30000;  // ms, every proxy reply
  static constexpr int kKeepAliveIdle = 10000;          // ms
  static constexpr int kKeepAliveInterval = 1000;       // ms
  static constexpr int kUserTimeout = 10000;            // ms
  // A connected link that stops answering fails after this long (see
  // Tools::SetSocketDeadLinkTimeout), rather than after the system's
  // retransmission limit of about 15 minutes.
  static constexpr int kDeadLinkTimeout = 20000;  // ms

  struct Options {
    std::string proxySettings;  // text of "proxy_settings"
    std::string proxyAuth;      // text of "proxy_auth"
    int64_t connectTimeoutMs = kConnectTimeout;
    int64_t proxyReplyTimeoutMs = kProxyReplyTimeout;
    int deadLinkMs = kDeadLinkTimeout;  // 0: the system's limits
    // Starts the worker of each Connect.
    Tools::ThreadStarter startThread = Tools::StartThread;
  };

  // Reads "proxy_settings" and "proxy_auth" from the settings store now;
  // later changes do not affect this connector.
  static Ptr Create(Proxy proxy);
  static Ptr Create(Proxy proxy, const Options& options);

  virtual ~TCPConnector() = default;
  // False, with nothing called, on bad arguments or when no worker thread
  // could be started.
  virtual bool Connect(const std::string& host, const std::string& port, OnConnect onConnect) = 0;
  virtual bool Connect(const Endpoints& endpoints, OnConnect onConnect) = 0;
  // An endpoint found answering (a probe reached the peer there): the
  // worker of the most recent Connect, while it dials others that may never
  // answer, gives up its present dial and dials this one next, then goes
  // on with the rest. False when no worker dials or the endpoint is not one
  // it has yet to try; true, with nothing changed, when it dials it now.
  virtual bool Prefer(const std::string& host, const std::string& port) = 0;
  // Waits for the most recent worker (not when called from it).
  virtual void Terminate() = 0;
};

}  // namespace nexalis::Net
