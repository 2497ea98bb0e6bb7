// Test double of a JSON message channel: records every message sent on it
// and sends nothing. For code that only sends on a channel it is given (the
// control library's command manager).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/json/Connection.h"

namespace nexalis::Testing {

class RecordingConnection : public JSON::Connection {
 public:
  bool Launch(OnRequest, OnFailure, Core::WorkLoop::Ptr) override { return true; }
  void Terminate() override {}
  bool Send(const Json::Value& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(message);
    return true;
  }
  void Ping(int64_t, bool) override {}
  void Request(const Json::Value& message, OnResponse, OnError) override { Send(message); }
  void Request(const Json::Value& message, OnAck, OnResponse, OnError) override { Send(message); }
  void Response(const std::string& cmd, const std::string& tag, const std::string& error,
                const JSON::Object& members) override {
    Json::Value reply = members.isObject() ? members : Json::Value(Json::objectValue);
    reply["cmd"] = cmd;
    reply["tag"] = tag;
    reply["err"] = error;
    Send(reply);
  }

  std::vector<Json::Value> Sent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return sent_;
  }
  // The messages sent with that "cmd" (answers included).
  std::vector<Json::Value> SentWith(const std::string& cmd) {
    std::vector<Json::Value> found;
    for (const Json::Value& message : Sent()) {
      if (message["cmd"].isString() && message["cmd"].asString() == cmd) found.push_back(message);
    }
    return found;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.clear();
  }

 private:
  std::mutex mutex_;
  std::vector<Json::Value> sent_;
};

}  // namespace nexalis::Testing
