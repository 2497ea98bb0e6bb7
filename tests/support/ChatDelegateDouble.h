// Test support: the session as the chat manager sees it. A real work loop
// runs the manager's timers and notifications; the double records every
// status and message reported, and every "chat_open" the manager sends to
// the master server, whose callbacks a test runs on that loop as the master
// link would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <json/value.h>

#include "common/core/Tools.h"
#include "common/core/WorkLoop.h"
#include "daemon/account/ChatManager.h"

namespace nexalis::Testing {

// Records what a chat manager reports and asks for, gives it preset answers, and lets a test wait
// for what was recorded. The manager's calls and the test's can come from different threads, so
// one mutex guards the records and switches, and each new record wakes the waits through one
// condition variable. Requests to the master are kept with their callbacks in order of arrival; a
// test picks one by index and has its answer run on the loop. The loop starts in the constructor
// and ends in Stop, so answers belong before Stop.
class ChatDelegateDouble : public Session::ChatManager::Delegate {
 public:
  struct Request {
    Json::Value message;
    JSON::Connection::OnAck onAck;
    JSON::Connection::OnResponse onResponse;
    JSON::Connection::OnError onError;
  };

  // The loop's name is built from nid_, not from the parameter, which has already been moved from.
  // This relies on nid_ being declared before loop_, since members are initialised in declaration
  // order.
  explicit ChatDelegateDouble(std::string nid)
      : nid_(std::move(nid)), loop_(Core::WorkLoop::Create(("chat-test:" + nid_).c_str())) {
    loop_->Launch(1);
  }
  ~ChatDelegateDouble() override { Stop(); }

  // Ends the loop, dropping what is queued (before the manager goes).
  void Stop() { loop_->Terminate(true); }

  // ---- Session::Info
  Session::InfoRecord GetSessionInfo() override { return {}; }
  Core::WorkLoop::Ptr GetWorkLoop() override {
    // rfind from position 0 can match only at the start, so this is a prefix test: "recv:x" is
    // held, "x-recv:" is not. Other threads get the loop at once.
    if (std::string(Core::Tools::GetThreadName()).rfind("recv:", 0) == 0) {
      std::unique_lock<std::mutex> lock(mutex_);
      if (holdReaders_) {
        ++held_;
        changed_.notify_all();
        // This wait has no time limit and gives up the mutex meanwhile, so the double's other
        // calls go on. Only HoldReaders(false) lets the thread continue.
        changed_.wait(lock, [this] { return !holdReaders_; });
      }
    }
    return loop_;
  }
  SSL::Context GetSSLContext() override { return {}; }
  std::string GetNodeId() override { return nid_; }
  std::string GetSessionName() override { return "chat-test"; }
  Settings::User::Ptr GetUserSettings() override { return nullptr; }

  // ---- Session::ChatManager::Delegate
  void ChatUpdatedStatus(const std::string& nid, const std::string& status) override {
    std::lock_guard<std::mutex> lock(mutex_);
    statuses_[nid].push_back(status);
    changed_.notify_all();
  }
  void ChatReceivedMessage(const std::string& nid, const Json::Value& entry) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_[nid].push_back(entry);
    changed_.notify_all();
  }
  void ChatUpdatedMessageStatus(const std::string& nid, const std::string& status,
                                const Json::Value& history) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // Overwrites the previous pair, unlike statuses and entries, which pile up: Launched shows
    // just the latest report for a node.
    launched_[nid] = {status, history};
    changed_.notify_all();
  }
  bool ChatRequestsMaster(const Json::Value& request, JSON::Connection::OnAck onAck,
                          JSON::Connection::OnResponse onResponse, JSON::Connection::OnError onError) override {
    std::lock_guard<std::mutex> lock(mutex_);
    // A refused request is not recorded and its callbacks are dropped, so indices count accepted
    // requests only: one refused, then one accepted, leaves the accepted one at index 0.
    if (!masterUp_) return false;
    requests_.push_back({request, std::move(onAck), std::move(onResponse), std::move(onError)});
    changed_.notify_all();
    return true;
  }
  std::string ChatWantsNodeStatus(const std::string& nid) override {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = nodeStatus_.find(nid);
    return found == nodeStatus_.end() ? std::string() : found->second;
  }
  bool ChatWantsSessionActive() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return active_;
  }

  // ---- What a test sets
  void SetNodeStatus(const std::string& nid, const std::string& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    nodeStatus_[nid] = status;
  }
  void SetActive(bool active) {
    std::lock_guard<std::mutex> lock(mutex_);
    active_ = active;
  }
  void SetMasterUp(bool up) {
    std::lock_guard<std::mutex> lock(mutex_);
    masterUp_ = up;
  }

  // While held, a channel's receive thread that asks for the work loop
  // waits there.
  void HoldReaders(bool hold) {
    std::lock_guard<std::mutex> lock(mutex_);
    holdReaders_ = hold;
    changed_.notify_all();
  }
  // held_ only ever grows, so this reports that some reader has been held since construction, not
  // that one is waiting now.
  bool WaitReaderHeld() {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [this] { return held_ > 0; });
  }

  // ---- What a test reads and waits for (bounded waits)
  static constexpr std::chrono::seconds kWait{20};

  std::vector<std::string> Statuses(const std::string& nid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return statuses_[nid];
  }
  std::string LastStatus(const std::string& nid) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto& list = statuses_[nid];
    return list.empty() ? std::string() : list.back();
  }
  // Looks at the newest status only. If "a" is followed by "b" before the waiter wakes, waiting
  // for "a" runs into the time limit, though Statuses still lists both.
  bool WaitStatus(const std::string& nid, const std::string& status) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait,
                             [&] { return !statuses_[nid].empty() && statuses_[nid].back() == status; });
  }
  std::vector<Json::Value> Entries(const std::string& nid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_[nid];
  }
  // Waits for an entry reported for the node that matches.
  bool WaitEntry(const std::string& nid, const std::function<bool(const Json::Value&)>& match) {
    std::unique_lock<std::mutex> lock(mutex_);
    // Each wake-up scans from the first entry, so one reported before the call counts too. match
    // runs with mutex_ held and must not call this object's locking methods, or it would deadlock.
    return changed_.wait_for(lock, kWait, [&] {
      for (const Json::Value& entry : entries_[nid]) {
        if (match(entry)) return true;
      }
      return false;
    });
  }
  bool WaitRequests(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kWait, [&] { return requests_.size() >= count; });
  }
  size_t RequestCount() {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.size();
  }
  // Returns a copy, so the callbacks stay valid when the list grows. An index not yet recorded
  // makes at() throw std::out_of_range; WaitRequests(index + 1) guards against that.
  Request GetRequest(size_t index) {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_.at(index);
  }
  std::pair<std::string, Json::Value> Launched(const std::string& nid) {
    std::lock_guard<std::mutex> lock(mutex_);
    return launched_[nid];
  }

  // Runs a task on the session loop and waits for it.
  void RunOnLoop(const std::function<void()>& task) { loop_->PerformSync(task); }
  // The master's answers to request `index`, delivered on the loop.
  void AnswerAck(size_t index) {
    // The copy is taken first so that the callback runs without mutex_: a callback that leads the
    // manager to report or send another request would otherwise block on it.
    Request request = GetRequest(index);
    RunOnLoop([&] { request.onAck(Json::Value()); });
  }
  void AnswerOk(size_t index) {
    Request request = GetRequest(index);
    RunOnLoop([&] { request.onResponse(Json::Value(Json::objectValue)); });
  }
  void AnswerError(size_t index, const std::string& word) {
    // The word goes to the callback as its first argument, with an empty JSON object as the
    // second.
    Request request = GetRequest(index);
    RunOnLoop([&] { request.onError(word, Json::Value(Json::objectValue)); });
  }

 private:
  const std::string nid_;
  Core::WorkLoop::Ptr loop_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<std::string>> statuses_;
  std::map<std::string, std::vector<Json::Value>> entries_;
  std::map<std::string, std::pair<std::string, Json::Value>> launched_;
  std::vector<Request> requests_;
  std::map<std::string, std::string> nodeStatus_;
  bool active_ = true;
  bool holdReaders_ = false;
  int held_ = 0;
  bool masterUp_ = true;
};

}  // namespace nexalis::Testing
