// Test double of the daemon's local control endpoint, for the control
// library: a loopback listener (127.0.0.1, a port of the system's choice or
// a given one, so a test can restart the "daemon" on the same port), the
// server side of TLS with anonymous Diffie-Hellman as the daemon's endpoint
// does it, and the JSON message channel. It records every message the
// library sends and answers by a script the test may change at any time.
//
//   library --TCP 127.0.0.1, TLS (ADH)--> double (accept thread: handshake)
//                                          channel handlers on "daemon-double"
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <json/value.h>

#include "common/core/WorkLoop.h"
#include "common/json/Connection.h"
#include "common/ssl/SSL.h"
#include "common/ssl/SSLSocket.h"

namespace nexalis::Testing {

class ControlDaemonDouble {
 public:
  // Runs for every message received (after it was recorded), on the
  // double's loop.
  using Script = std::function<void(ControlDaemonDouble& daemon, const Json::Value& message)>;

  static constexpr std::chrono::milliseconds kBound{20000};  // a wait that fails the test, not a timing
  static constexpr int kContextBits = 1024;

  // Answers "get_proxy_settings" and "get_local_list_dev" with the members
  // below; everything else is only recorded.
  static Script DefaultScript() {
    return [](ControlDaemonDouble& daemon, const Json::Value& message) {
      const std::string cmd = Word(message, "cmd");
      if (message.isMember("err")) return;
      if (cmd == "get_proxy_settings") daemon.Answer(message, daemon.ProxySettings());
      if (cmd == "get_local_list_dev") daemon.Answer(message, daemon.LocalList());
    };
  }

  explicit ControlDaemonDouble(Script script = DefaultScript()) : script_(std::move(script)) {
    SSL::Initialize();
    loop_ = Core::WorkLoop::Create("daemon-double");
    loop_->Launch(1);
  }
  ~ControlDaemonDouble() {
    Stop();
    loop_->Terminate(true);
    SSL::Cleanup();  // the pair of the constructor's Initialize
  }
  ControlDaemonDouble(const ControlDaemonDouble&) = delete;
  ControlDaemonDouble& operator=(const ControlDaemonDouble&) = delete;

  // Listens on 127.0.0.1:port (0: the system's choice); false when the
  // port cannot be bound.
  bool Start(int port = 0) {
    if (!context_) context_ = SSL::CreateContextDH(kContextBits);
    if (!context_) return false;
    listener_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    socklen_t length = sizeof(address);
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || listen(listener_, 16) != 0 ||
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      close(listener_);
      listener_ = -1;
      return false;
    }
    port_ = ntohs(address.sin_port);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = false;
    }
    acceptor_ = std::thread([this, listener = listener_] { AcceptLoop(listener); });
    return true;
  }

  // Closes the listener and every client, as a daemon that exits.
  void Stop() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      stopping_ = true;
      changed_.notify_all();
    }
    if (listener_ >= 0) shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) close(listener_);
    listener_ = -1;
    DropClients();
  }

  // Ends the links of every client (the listener stays).
  void DropClients() {
    std::vector<JSON::Connection::Ptr> clients;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      clients.swap(clients_);
      current_.reset();
    }
    for (const JSON::Connection::Ptr& client : clients) client->Terminate();
  }

  int Port() const { return port_; }
  std::string PortText() const { return std::to_string(port_); }

  // Each client taken from the listener waits this long before its TLS
  // handshake, as with a loaded daemon that is slow to answer; Stop ends
  // the wait.
  void SetHandshakeDelay(std::chrono::milliseconds delay) {
    std::lock_guard<std::mutex> lock(mutex_);
    handshake_delay_ = delay;
  }

  void SetScript(Script script) {
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = std::move(script);
  }
  // What the default script answers.
  void SetProxySettings(const Json::Value& members) {
    std::lock_guard<std::mutex> lock(mutex_);
    proxy_settings_ = members;
  }
  Json::Value ProxySettings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return proxy_settings_;
  }
  void SetLocalList(const Json::Value& members) {
    std::lock_guard<std::mutex> lock(mutex_);
    local_list_ = members;
  }
  Json::Value LocalList() {
    std::lock_guard<std::mutex> lock(mutex_);
    return local_list_;
  }

  // Every message received so far, from every client, in order.
  std::vector<Json::Value> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }
  // The index the next received message will have.
  size_t ReceivedCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  // The first message from index `from` on that matches; null when none
  // came within the bound.
  Json::Value WaitFor(const std::function<bool(const Json::Value&)>& match, size_t from = 0,
                      std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    Json::Value found;
    changed_.wait_for(lock, bound, [&] {
      for (size_t i = from; i < received_.size(); ++i) {
        if (match(received_[i])) {
          found = received_[i];
          return true;
        }
      }
      return false;
    });
    return found;
  }
  // The first request (no "err") with that command word from index `from` on.
  Json::Value WaitForRequest(const std::string& cmd, size_t from = 0, std::chrono::milliseconds bound = kBound) {
    return WaitFor([&](const Json::Value& m) { return !m.isMember("err") && Word(m, "cmd") == cmd; }, from, bound);
  }
  // The first answer (with "err") with that tag.
  Json::Value WaitForAnswer(const std::string& tag, size_t from = 0) {
    return WaitFor([&](const Json::Value& m) { return m.isMember("err") && Word(m, "tag") == tag; }, from);
  }
  size_t CountRequests(const std::string& cmd) {
    size_t n = 0;
    for (const Json::Value& m : Received()) n += !m.isMember("err") && Word(m, "cmd") == cmd;
    return n;
  }

  // Clients whose TLS handshake completed.
  size_t Accepted() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
  }
  bool WaitAccepted(size_t count, std::chrono::milliseconds bound = kBound) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return accepted_ >= count; });
  }

  // Sends a message to the latest client; false without one.
  bool Push(const Json::Value& message) {
    JSON::Connection::Ptr client;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      client = current_;
    }
    return client && client->Send(message);
  }
  // Answers a request: the members with its "cmd" and "tag" and the word.
  bool Answer(const Json::Value& request, const Json::Value& members = Json::Value(Json::objectValue),
              const std::string& err = "OK") {
    Json::Value reply = members.isObject() ? members : Json::Value(Json::objectValue);
    reply["cmd"] = request["cmd"];
    reply["tag"] = request["tag"];
    reply["err"] = err;
    return Push(reply);
  }

  static std::string Word(const Json::Value& message, const char* key) {
    const Json::Value& value = message.isObject() ? message[key] : Json::Value::nullSingleton();
    return value.isString() ? value.asString() : std::string();
  }

 private:
  void AcceptLoop(int listener) {
    for (;;) {
      const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait_for(lock, handshake_delay_, [this] { return stopping_; });
      }
      IO::Transport::Ptr transport = IO::CreateSSLTransport("daemon-double", fd, context_, true);
      if (!transport) {
        close(fd);
        continue;
      }
      JSON::Connection::Ptr client = JSON::Connection::Create(transport, "Control", "daemon-double-");
      {
        // Before it reads: the script answers the first message on it.
        std::lock_guard<std::mutex> lock(mutex_);
        clients_.push_back(client);
        current_ = client;
        ++accepted_;
        changed_.notify_all();
      }
      std::weak_ptr<JSON::Connection> weak = client;
      client->Launch(
          [this](const std::string&, const std::string&, const Json::Value& message) { OnMessage(message); },
          [weak](const std::error_code&) {
            if (JSON::Connection::Ptr self = weak.lock()) self->Terminate();
          },
          loop_);
    }
  }

  void OnMessage(const Json::Value& message) {
    Script script;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      received_.push_back(message);
      script = script_;
      changed_.notify_all();
    }
    if (script) script(*this, message);
  }

  Core::WorkLoop::Ptr loop_;
  SSL::Context context_;
  int listener_ = -1;
  int port_ = 0;
  std::thread acceptor_;

  std::mutex mutex_;
  std::condition_variable changed_;
  Script script_;
  Json::Value proxy_settings_ = DefaultProxySettings();
  Json::Value local_list_ = DefaultLocalList();
  std::vector<Json::Value> received_;
  std::vector<JSON::Connection::Ptr> clients_;
  JSON::Connection::Ptr current_;
  size_t accepted_ = 0;
  std::chrono::milliseconds handshake_delay_{0};
  bool stopping_ = false;

  static Json::Value DefaultProxySettings() {
    Json::Value members(Json::objectValue);
    members["settings"]["enabled"] = true;
    members["settings"]["type"] = "http";
    members["settings"]["host"] = "proxy.example";
    members["settings"]["port"] = "3128";
    members["auth"]["enabled"] = false;
    return members;
  }
  static Json::Value DefaultLocalList() {
    Json::Value members(Json::objectValue);
    members["nid"] = "100";
    members["name"] = "double";
    members["devs"] = Json::Value(Json::objectValue);
    return members;
  }
};

}  // namespace nexalis::Testing
