// Test support for the control library's events: a timer on a clock the test
// advances (no sleeps), and an event source with fixed state standing in for
// the controller and its model.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

#include "control/EventRecordsSource.h"
#include "control/EventsQueue.h"

namespace nexalis::Testing {

// Tasks are due at now + delay on a clock that only Advance moves; they run
// on the thread that advances, in due order, ties in scheduling order.
class ManualTimer : public control::EventsQueue::Timer {
 public:
  uint64_t Schedule(int64_t delay_ms, std::function<void()> task) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const uint64_t id = ++last_id_;
    tasks_.emplace(Key{now_ + delay_ms, id}, std::move(task));
    return id;
  }

  void Cancel(uint64_t& id) override {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
      if (it->first.id == id) {
        tasks_.erase(it);
        break;
      }
    }
    id = 0;
  }

  // Moves the clock forward by ms, running every task that falls due.
  void Advance(int64_t ms) {
    int64_t target;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      target = now_ + ms;
    }
    for (;;) {
      std::function<void()> task;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (tasks_.empty() || tasks_.begin()->first.due > target) {
          now_ = target;
          return;
        }
        now_ = tasks_.begin()->first.due;
        task = std::move(tasks_.begin()->second);
        tasks_.erase(tasks_.begin());
      }
      task();
    }
  }

  int64_t Now() {
    std::lock_guard<std::mutex> lock(mutex_);
    return now_;
  }

  size_t QueuedTasks() {
    std::lock_guard<std::mutex> lock(mutex_);
    return tasks_.size();
  }

 private:
  struct Key {
    int64_t due;
    uint64_t id;
    bool operator<(const Key& other) const { return due != other.due ? due < other.due : id < other.id; }
  };
  std::mutex mutex_;
  int64_t now_ = 0;
  uint64_t last_id_ = 0;
  std::map<Key, std::function<void()>> tasks_;
};

// The controller and model as the events see them: fixed members the test
// sets, and a pending table reached through a function the test supplies.
class FakeEventSource : public control::IDllEventSource {
 public:
  std::function<Json::Value(uint32_t)> pop_cmd_result;  // empty: every id unknown
  Json::Value misc_info{Json::objectValue};
  std::string login_server_error;
  std::string default_comp_name;
  bool has_model = true;
  std::map<std::string, Json::Value> node_trees;
  Json::Value daemon_status;
  Json::Value multiconn;
  Json::Value team;

  Json::Value PopCmdResult(uint32_t id) override {
    if (pop_cmd_result) return pop_cmd_result(id);
    return Json::Value(Json::objectValue);
  }
  void GetMiscInfo(Json::Value& out) override {
    for (const std::string& name : misc_info.getMemberNames()) out[name] = misc_info[name];
  }
  std::string GetLoginServerError() override { return login_server_error; }
  std::string GetDefaultCompName() override { return default_comp_name; }
  bool HasModel() override { return has_model; }
  Json::Value GetNodeTreeAsJsonValue(const std::string& node_id) override {
    auto found = node_trees.find(node_id);
    return found == node_trees.end() ? Json::Value(Json::objectValue) : found->second;
  }
  Json::Value GetDaemonStatusAsJsonValue() override { return daemon_status; }
  Json::Value GetMulticonnBwlist() override { return multiconn; }
  Json::Value GetTeamInfo() override { return team; }
};

}  // namespace nexalis::Testing
