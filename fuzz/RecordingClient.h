// A message channel for fuzz targets that plays the far end of a session's
// channel (a control client, or the master server's link): it keeps the
// handlers the session launched it with, and records every reply, request
// and notice the session sends, with the handlers of each request, so that
// the target can answer them.
#pragma once

#include <json/value.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/json/Connection.h"

namespace nexalis::fuzzing {

class RecordingClient : public JSON::Connection {
 public:
  struct Reply {
    std::string cmd;
    std::string tag;
    std::string err;
    Json::Value members;
  };
  struct Sent {
    Json::Value message;
    OnAck onAck;
    OnResponse onResponse;
    OnError onError;
  };

  bool Launch(OnRequest onRequest, OnFailure onFailure, Core::WorkLoop::Ptr) override {
    std::lock_guard<std::mutex> lock(mutex_);
    onRequest_ = std::move(onRequest);
    onFailure_ = std::move(onFailure);
    return true;
  }
  void Terminate() override {}
  bool Send(const Json::Value& message) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(Sent{message, nullptr, nullptr, nullptr});
    return true;
  }
  void Ping(int64_t, bool) override {}
  void Request(const Json::Value& message, OnResponse onResponse, OnError onError) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(Sent{message, nullptr, std::move(onResponse), std::move(onError)});
  }
  void Request(const Json::Value& message, OnAck onAck, OnResponse onResponse, OnError onError) override {
    std::lock_guard<std::mutex> lock(mutex_);
    sent_.push_back(Sent{message, std::move(onAck), std::move(onResponse), std::move(onError)});
  }
  void Response(const std::string& cmd, const std::string& tag, const std::string& error,
                const JSON::Object& members) override {
    std::lock_guard<std::mutex> lock(mutex_);
    replies_.push_back(Reply{cmd, tag, error, members});
  }

  // The handler of requests from this end, as the session launched it.
  OnRequest RequestHandler() {
    std::lock_guard<std::mutex> lock(mutex_);
    return onRequest_;
  }
  // What was sent since the last call.
  std::vector<Reply> TakeReplies() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Reply> taken;
    taken.swap(replies_);
    return taken;
  }
  std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Sent> taken;
    taken.swap(sent_);
    return taken;
  }

 private:
  std::mutex mutex_;
  OnRequest onRequest_;
  OnFailure onFailure_;
  std::vector<Reply> replies_;
  std::vector<Sent> sent_;
};

}  // namespace nexalis::fuzzing
