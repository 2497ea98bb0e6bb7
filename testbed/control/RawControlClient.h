// A raw client of a daemon's local control endpoint, as the control library
// talks to it but without its logic: a TCP connection to "gui_host":"gui_port",
// TLS with anonymous Diffie-Hellman, and the JSON message channel of the
// control link. Requests go out with a tag of their own; every request the
// daemon pushes (notifications, "request_login") is kept in order and
// answered "OK", as the control library answers notifications.
//
//   client (this) --TCP 127.0.0.1, TLS (ADH)--> daemon control endpoint
//
// Used by nx-control, the demo's control client. Thread-safe.
#pragma once

#include <json/value.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/core/WorkLoop.h"
#include "common/json/Connection.h"

namespace nexalis::testbed {

class RawControlClient {
 public:
  struct Options {
    std::string host = "127.0.0.1";
    std::string port;
    // The longest wait for the connection, its handshake, or a reply.
    std::chrono::milliseconds bound{20000};
  };

  // Connected and launched; null with the reason when the connection or the
  // handshake fails.
  static std::unique_ptr<RawControlClient> Connect(const Options& options, std::string* error);
  ~RawControlClient();
  RawControlClient(const RawControlClient&) = delete;
  RawControlClient& operator=(const RawControlClient&) = delete;

  // Sends the request (with a tag of its own when it has none) and waits for
  // its final reply: the reply with its "err", or null with the reason when
  // none came within the bound or the link failed.
  Json::Value Ask(Json::Value request, std::string* error);

  // The first request pushed from index `from` on that matches, waited for
  // within `bound`; null when none came (or the link failed first).
  Json::Value WaitPush(const std::function<bool(const Json::Value&)>& match, std::chrono::milliseconds bound,
                       size_t from = 0);
  // Every request the daemon pushed so far, in order.
  std::vector<Json::Value> Pushes();
  // The link's failure; empty while it works.
  std::string Failure();

 private:
  RawControlClient() = default;

  Options options_;
  Core::WorkLoop::Ptr loop_;
  JSON::Connection::Ptr channel_;
  uint64_t tags_ = 0;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> pushes_;
  std::map<std::string, Json::Value> replies_;
  std::string failure_;
};

}  // namespace nexalis::testbed
