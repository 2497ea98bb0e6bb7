// A control library double for nxcli's tests: queries answer from the
// tables below (a missing entry answers "nothing"), commands are recorded
// and answered with a "command_result" event that a thread of the double
// queues and announces through the event callback, as the library's own
// thread does. Install it with ScopedLibrary.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <json/value.h>
#include <json/writer.h>

#include "cli/Library.h"

namespace nexalis::cli::testing {

// Serves queries straight from public tables that a test fills beforehand, and turns each
// asynchronous command into a recorded call and, unless it is refused or given a null answer, a
// queued event. Such a command goes through Start, which hands its event to Deliver; Deliver
// queues it and starts a thread that runs the callback, and GetEvents drains the queue as JSON
// text. The call log, queue, callback and threads share one mutex. An event is announced only if
// the callback was set before the command ran, and JoinDeliveries has to run before anything the
// callback uses goes away.
class FakeLibrary : public ILibrary {
 public:
  struct Call {
    std::string name;
    std::vector<std::string> arguments;
    // Only recorded for the test to check; no wait here is cut short by it.
    int timeout = 0;
  };

  // ---- query answers ----
  bool logged_in = false;
  // Stays -1 until LimitPipeSetUpWait is called, so a test can tell "never asked" from a limit of
  // 0.
  int setup_wait_ms = -1;  // what the tool asked of the queries' set-up wait
  // Successive NX_GetStatus texts; the last one repeats; none: "unset".
  std::deque<std::string> statuses;
  int status_reads = 0;
  // Called at each NX_GetStatus (a test clock's step, for one).
  std::function<void()> on_status_read;
  // The count is returned as stored and is not checked against the text, so a test has to keep the
  // two in step.
  std::map<std::string, std::pair<int, std::string>> computers;  // filter -> (count, text)
  std::map<std::string, std::string> computer_info;
  // Keyed by the exact string the caller passes. AddComputer files the info under "local" or a
  // node id, but the device list and device infos always under the info's "id_comp".
  std::map<std::string, std::pair<int, std::string>> computer_devices;
  std::map<std::pair<std::string, std::string>, std::string> device_info;
  std::map<std::string, std::string> invite_info;
  // An optional that holds an empty text still counts as an answer; only an unset one makes the
  // getter return false.
  std::optional<std::string> email;
  std::optional<std::string> version;
  std::optional<std::string> proxy_settings;
  int proxy_reads = 0;
  std::optional<std::string> default_parameters;
  bool set_default_parameters_ok = true;
  std::vector<std::string> stored_default_parameters;

  // ---- commands ----
  bool refuse_commands = false;
  // The reason a refused call leaves; empty: none.
  std::string refusal_reason;
  bool refuse_events = false;
  // Ids run 7, 8, 9 and so on. Keep it above 0, since Start returns 0 for a refused command.
  int next_id = 7;
  // The event answering a started command; null: no answer. Default: a
  // finished command whose "error" is "OK".
  std::function<Json::Value(int id, const Call& call)> answer;

  ~FakeLibrary() override { JoinDeliveries(); }

  std::vector<Call> Calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }

  // Queues an event and announces it from another thread.
  void Deliver(const Json::Value& event) {
    // The new thread is stored under the same lock, so a callback that calls GetEvents at once
    // waits until this function has returned. With no callback set, the event just stays in the
    // queue.
    std::lock_guard<std::mutex> lock(mutex_);
    queue_.push_back(event);
    EventCallback callback = callback_;
    if (callback != nullptr) deliveries_.emplace_back([callback] { callback(); });
  }

  void JoinDeliveries() {
    std::vector<std::thread> deliveries;
    {
      // The threads are moved out under the lock but joined after it is released: a callback still
      // running may need the mutex in GetEvents, and joining while holding it would deadlock.
      // Threads started after the swap are left for the next call. Never call this from a delivery
      // thread, which would then join itself.
      std::lock_guard<std::mutex> lock(mutex_);
      deliveries.swap(deliveries_);
    }
    for (std::thread& delivery : deliveries) delivery.join();
  }

  static Json::Value Result(int id, const std::string& error, const std::string& status = "finished") {
    Json::Value event(Json::objectValue);
    event["event"] = "command_result";
    event["id_cmd"] = id;
    event["status"] = status;
    event["parameters"] = Json::Value(Json::objectValue);
    event["result"]["error"] = error;
    return event;
  }

  // ---- ILibrary ----
  bool IsLoggedIn() override { return logged_in; }
  void LimitPipeSetUpWait(int ms) override { setup_wait_ms = ms; }
  bool GetStatus(std::string* out) override {
    ++status_reads;
    // Runs before the table is looked at, so the hook may change the statuses that this very read
    // returns.
    if (on_status_read) on_status_read();
    if (statuses.empty()) return false;
    *out = statuses.front();
    // The last text is never popped: with "a" and "b" queued, successive reads give "a", "b", "b".
    if (statuses.size() > 1) statuses.pop_front();
    return true;
  }
  int GetComputers(const std::string& filter, std::string* out) override {
    auto found = computers.find(filter);
    // A filter without an entry gives -1, which keeps it distinct from an entry whose count is 0.
    if (found == computers.end()) {
      *out = "[]";
      return -1;
    }
    *out = found->second.second;
    return found->second.first;
  }
  bool GetComputerInfo(const std::string& computer, std::string* out) override {
    return Lookup(computer_info, computer, out);
  }
  int GetComputerDevices(const std::string& computer, std::string* out) override {
    auto found = computer_devices.find(computer);
    if (found == computer_devices.end()) {
      *out = "";
      return -1;
    }
    *out = found->second.second;
    return found->second.first;
  }
  bool GetDeviceInfo(const std::string& computer, const std::string& device, std::string* out) override {
    return Lookup(device_info, std::make_pair(computer, device), out);
  }
  bool GetInviteInfo(const std::string& invite, std::string* out) override { return Lookup(invite_info, invite, out); }
  bool GetEmail(std::string* out) override { return Take(email, out); }
  bool GetVersion(std::string* out) override { return Take(version, out); }

  bool SetEventCallback(EventCallback callback) override {
    if (refuse_events) return false;
    std::lock_guard<std::mutex> lock(mutex_);
    callback_ = callback;
    return true;
  }
  bool EnableEventsQueue(bool) override { return !refuse_events; }
  bool GetEvents(int count, std::string* out) override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty()) return false;
    Json::Value list(Json::arrayValue);
    // A negative count takes everything. With three events queued and a count of 2, the loop stops
    // once the list holds two and leaves the third for the next call.
    while (!queue_.empty() && (count < 0 || static_cast<int>(list.size()) < count)) {
      list.append(queue_.front());
      queue_.pop_front();
    }
    *out = Json::FastWriter().write(list);
    return true;
  }

  int LoginComputerAsync(const std::string& email_address, const std::string& password, int timeout) override {
    return Start("login", {email_address, password}, timeout);
  }
  int LogoutComputerAsync(const std::string& computer, int timeout) override {
    return Start("logout", {computer}, timeout);
  }
  int SetComputerNameAsync(const std::string& computer, const std::string& name, int timeout) override {
    return Start("set_name", {computer, name}, timeout);
  }
  int ConnectDeviceAsync(const std::string& computer, const std::string& device, const std::string& parameters,
                         int timeout) override {
    return Start("connect", {computer, device, parameters}, timeout);
  }
  int DisconnectDeviceAsync(const std::string& computer, const std::string& device, int timeout) override {
    return Start("disconnect", {computer, device}, timeout);
  }
  int ForgetConnectionAsync(const std::string& computer, const std::string& device, int timeout) override {
    return Start("forget", {computer, device}, timeout);
  }
  int ChangeExistingConnectionParametersAsync(const std::string& computer, const std::string& device,
                                              const std::string& parameters, int timeout) override {
    return Start("change_parameters", {computer, device, parameters}, timeout);
  }
  int SetDeviceDescriptionAsync(const std::string& computer, const std::string& device,
                                const std::string& description, int timeout) override {
    return Start("set_description", {computer, device, description}, timeout);
  }
  int LockDeviceAsync(const std::string& computer, const std::string& device, bool lock, int timeout) override {
    // The flag is recorded as text because a call's arguments are all strings.
    return Start("lock", {computer, device, lock ? "1" : "0"}, timeout);
  }
  int MakeInviteAsync(const std::string& computer, const std::string& device, const std::string& email_address,
                      int timeout) override {
    return Start("invite_add", {computer, device, email_address}, timeout);
  }
  int DeleteInviteAsync(const std::string& invite, int timeout) override {
    return Start("invite_del", {invite}, timeout);
  }
  int AcceptInviteAsync(const std::string& invite, int timeout) override {
    return Start("invite_accept", {invite}, timeout);
  }
  int SetProxySettingsAsync(const std::string& settings, int timeout) override {
    return Start("set_proxy", {settings}, timeout);
  }
  bool GetRefusalReason(std::string* out) override {
    if (refusal_reason.empty()) return false;
    *out = refusal_reason;
    return true;
  }
  bool GetProxySettings(std::string* out, int) override {
    // Counted before the lookup, so reads that find no settings are included.
    ++proxy_reads;
    return Take(proxy_settings, out);
  }
  bool GetDefaultConnectParameters(std::string* out) override { return Take(default_parameters, out); }
  bool SetDefaultConnectParameters(const std::string& parameters) override {
    // Recorded even when the call is set to report failure. The value GetDefaultConnectParameters
    // returns is not touched, so a test that expects to read it back must set it itself.
    stored_default_parameters.push_back(parameters);
    return set_default_parameters_ok;
  }

 private:
  template <typename Map, typename Key>
  static bool Lookup(const Map& map, const Key& key, std::string* out) {
    auto found = map.find(key);
    if (found == map.end()) return false;
    *out = found->second;
    return true;
  }
  static bool Take(const std::optional<std::string>& value, std::string* out) {
    if (!value) return false;
    *out = *value;
    return true;
  }

  int Start(const char* name, std::vector<std::string> arguments, int timeout) {
    Call call{name, std::move(arguments), timeout};
    {
      // This lock covers only the recording. It must be released before Deliver, which takes the
      // same non-recursive mutex, and it leaves the answer function free to use Calls.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(call);
    }
    // Tested after recording, so refused commands still show up in Calls, but they use up no id.
    if (refuse_commands) return 0;
    const int id = next_id++;
    const Json::Value event = answer ? answer(id, call) : Result(id, "OK");
    // The delivery thread may run the callback before this function has returned the id, so the
    // caller can see the result event before it knows which command it belongs to.
    if (!event.isNull()) Deliver(event);
    return id;
  }

  // Guards the four private members below, not the public fields, so tests should set those while
  // no other thread is using the double.
  std::mutex mutex_;
  std::vector<Call> calls_;
  std::deque<Json::Value> queue_;
  EventCallback callback_ = nullptr;
  // Each thread must be joined before this vector is destroyed, as destroying a joinable
  // std::thread ends the process; the destructor sees to it.
  std::vector<std::thread> deliveries_;
};

}  // namespace nexalis::cli::testing
