// Test helper: a local control client of a session, the far end of an
// in-process relay pair (or of any transport, such as a TLS link to the
// daemon's control endpoint), keeping every notification in order and
// answering each with "OK" (or later, or never); and the equality of JSON
// values as texts.
//
//   session (Control) <--relay pair--> ControlClient (test)
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "common/core/WorkLoop.h"
#include "common/json/Connection.h"
#include "common/net/RelaySocket.h"

namespace nexalis::Testing {

// A JSON value as compact text: a number read back from CBOR is unsigned,
// one parsed from a test's text is signed; their texts are equal.
inline std::string CompactText(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  return Json::writeString(builder, value);
}

class SessionControlClient {
 public:
  static constexpr auto kClientWait = std::chrono::seconds(20);

  // How the client answers the notifications it reads.
  enum class Answers {
    kAll,   // each at once
    kHeld,  // kept until AnswerHeld
    kNone,  // none, ever
  };

  SessionControlClient() {
    IO::Transport::Ptr daemonSide = Net::CreateRelayTransport("control:daemon", 0, nullptr);
    IO::Transport::Ptr clientSide = Net::CreateRelayTransport("control:client", 0, daemonSide->GetSocket());
    daemonSocket_ = daemonSide->GetSocket();
    daemonEnd_ = JSON::Connection::Create(daemonSide, "Control", "daemon-test-");
    Start(clientSide);
  }
  // A client over a transport of its own (a TLS link to a daemon's
  // endpoint); it has no daemon end.
  explicit SessionControlClient(IO::Transport::Ptr clientSide, Answers answers = Answers::kAll) : answers_(answers) {
    Start(std::move(clientSide));
  }
  ~SessionControlClient() {
    channel_->Terminate();
    loop_->Terminate(true);
  }
  SessionControlClient(const SessionControlClient&) = delete;
  SessionControlClient& operator=(const SessionControlClient&) = delete;

  JSON::Connection::Ptr DaemonEnd() const { return daemonEnd_; }
  // Bytes the daemon end has written so far.
  uint64_t DaemonBytesSent() const { return daemonSocket_ ? daemonSocket_->GetBytesSent() : 0; }

  // Waits until the channel failed (the daemon closed it).
  bool WaitFailed() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kClientWait, [this] { return failed_; });
  }
  bool Failed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failed_;
  }

  // Answers every notification held so far, in order, and each later one
  // at once.
  void AnswerHeld() {
    loop_->PerformSync([this] {
      std::vector<std::pair<std::string, std::string>> held;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        answers_ = Answers::kAll;
        held.swap(held_);
      }
      for (const auto& [cmd, tag] : held) channel_->Response(cmd, tag, "OK", Json::Value(Json::objectValue));
    });
  }

  // Sends a command; its reply, when one comes, is kept under its "tag".
  void Send(const Json::Value& command) {
    const std::string tag = command["tag"].asString();
    auto keep = [this, tag](const Json::Value& reply) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[tag] = reply;
      }
      changed_.notify_all();
    };
    channel_->Request(command, keep, [keep](const std::string&, const Json::Value& reply) {
      if (reply.isObject() && reply.isMember("err")) keep(reply);
    });
  }
  // Sends a command and waits for its reply; null when none came in time.
  Json::Value Ask(const Json::Value& command) {
    Send(command);
    return ReplyTo(command["tag"].asString());
  }
  // The reply to the tag, waited for; null when none came in time.
  Json::Value ReplyTo(const std::string& tag) {
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait_for(lock, kClientWait, [&] { return replies_.count(tag) > 0; });
    auto found = replies_.find(tag);
    return found == replies_.end() ? Json::Value() : found->second;
  }
  // Whether a reply to the tag has come (no wait).
  bool Replied(const std::string& tag) {
    std::lock_guard<std::mutex> lock(mutex_);
    return replies_.count(tag) > 0;
  }

  // Waits until `count` notifications received from the `from`th one on
  // match. Each notification is looked at once, as it comes. The wait is
  // bounded by progress: it fails once kClientWait passes without a further
  // match, or at once when the channel failed short of the count, so a long
  // stream read on a busy machine has the time it takes while a client
  // dropped or no longer served is caught.
  bool WaitFor(const std::function<bool(const Json::Value&)>& match, size_t count = 1, size_t from = 0) {
    std::unique_lock<std::mutex> lock(mutex_);
    size_t next = from;
    size_t found = 0;
    auto scan = [&] {
      for (; next < received_.size(); ++next) found += match(received_[next]) ? 1 : 0;
    };
    scan();
    while (found < count) {
      if (failed_) return false;
      const size_t had = found;
      if (!changed_.wait_for(lock, kClientWait, [&] {
            scan();
            return found > had || failed_;
          })) {
        return false;
      }
    }
    return true;
  }
  // The notifications with that "cmd", from the `from`th one received.
  std::vector<Json::Value> Of(const std::string& cmd, size_t from = 0) {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Json::Value> found;
    for (size_t i = from; i < received_.size(); ++i) {
      if (received_[i]["cmd"] == cmd) found.push_back(received_[i]);
    }
    return found;
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_.size();
  }
  // Every notification received so far, in order.
  std::vector<Json::Value> Received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void Start(IO::Transport::Ptr clientSide) {
    loop_ = Core::WorkLoop::Create("test:control-client");
    loop_->Launch(1);
    channel_ = JSON::Connection::Create(std::move(clientSide), "Daemon", "gui-test-");
    channel_->Launch(
        [this](const std::string& cmd, const std::string& tag, const Json::Value& message) {
          Answers answers;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            received_.push_back(message);
            answers = answers_;
            if (answers == Answers::kHeld) held_.emplace_back(cmd, tag);
          }
          changed_.notify_all();
          if (answers == Answers::kAll) channel_->Response(cmd, tag, "OK", Json::Value(Json::objectValue));
        },
        [this](const std::error_code&) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            failed_ = true;
          }
          changed_.notify_all();
        },
        loop_);
  }

  Core::WorkLoop::Ptr loop_;
  IO::Socket::Ptr daemonSocket_;
  JSON::Connection::Ptr daemonEnd_;
  JSON::Connection::Ptr channel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Json::Value> received_;
  std::map<std::string, Json::Value> replies_;
  bool failed_ = false;
  Answers answers_ = Answers::kAll;
  std::vector<std::pair<std::string, std::string>> held_;  // (cmd, tag) not yet answered
};

}  // namespace nexalis::Testing
