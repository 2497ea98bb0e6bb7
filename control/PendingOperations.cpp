/*
 * Keeps a JSON record for each started operation, from its creation until the host fetches the
 * completion. A record begins with only "parameters"; a result or a time-out adds "status", and
 * "result" when there is one, and then the id alone is queued as an event. PopCmdResult later
 * hands the record over and removes it. The table and the id counter share mutex_, which is not
 * recursive, so methods that lock it are called only after the caller has released it.
 */
#include "control/PendingOperations.h"

#include <utility>

#include "control/EventRecords.h"

namespace nexalis::control {

namespace {

constexpr const char* kStatusFinished = "finished";
constexpr const char* kStatusTimeout = "timeout";
constexpr const char* kCommandSetProxySettings = "SetProxySettings";
constexpr const char* kCommandLogoutComputer = "LogoutComputer";
constexpr const char* kCommandConnectDevice = "ConnectDevice";
constexpr const char* kCommandDisconnectDevice = "DisconnectDevice";
constexpr const char* kIdConnection = "id_connection";
constexpr const char* kErrorOk = "OK";

// The member as text when it is one; "" otherwise.
std::string TextMember(const Json::Value& object, const char* name) {
  if (!object.isObject()) return "";
  const Json::Value& member = object[name];
  return member.isString() ? member.asString() : "";
}

}  // namespace

// A first_id of 0 or above kMaxCmdId falls back to 1, because 0 is what ConfirmAsyncCommandStarted
// returns for a failed start.
PendingOperations::PendingOperations(Delegate& delegate, EventsQueue& events, uint32_t first_id)
    : delegate_(delegate), events_(events), next_id_(first_id >= 1 && first_id <= kMaxCmdId ? first_id : 1) {}

uint32_t PendingOperations::GetNextCmdId() {
  std::lock_guard<std::mutex> lock(mutex_);
  const uint32_t id = next_id_;
  // After 2147483647 comes 1, so 0 is never handed out as an id.
  next_id_ = id >= kMaxCmdId ? 1 : id + 1;
  return id;
}

uint32_t PendingOperations::CreateAsyncCommand(const std::string& name, int timeout, Json::Value parameters) {
  // Null or other non-object parameters become {}, since the members below can only be set on an
  // object.
  if (!parameters.isObject()) parameters = Json::Value(Json::objectValue);
  parameters["command"] = name;
  parameters["timeout"] = timeout;
  Json::Value record(Json::objectValue);
  record["parameters"] = std::move(parameters);
  // Taken before the lock below: GetNextCmdId locks mutex_ itself and would deadlock under it.
  const uint32_t id = GetNextCmdId();
  std::lock_guard<std::mutex> lock(mutex_);
  table_[id] = std::move(record);
  return id;
}

uint32_t PendingOperations::ConfirmAsyncCommandStarted(uint32_t id, bool started) {
  if (started) return id;
  std::lock_guard<std::mutex> lock(mutex_);
  table_.erase(id);
  return 0;
}

void PendingOperations::SetCmdResult(uint32_t id, const Json::Value& result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = table_.find(id);
    if (found == table_.end()) return;
    Json::Value& record = found->second;
    record["status"] = kStatusFinished;
    record["result"] = result;
    // Only the exact string "OK" starts a follow-up; "ok", ["OK"] or a result that is no object
    // still finishes the operation without one.
    if (TextMember(result, "error") == kErrorOk) {
      const Json::Value& parameters = record["parameters"];
      const std::string command = TextMember(parameters, "command");
      if (command == kCommandSetProxySettings) {
        delegate_.OnProxySettingsAnswer(parameters);
      } else if (command == kCommandLogoutComputer) {
        delegate_.OnLogoutNode(TextMember(parameters, "id_comp"));
      } else if (command == kCommandConnectDevice) {
        delegate_.OnConnectAnswer(TextMember(parameters, "id_comp_server"), TextMember(parameters, "id_device"),
                                  TextMember(result, kIdConnection));
      } else if (command == kCommandDisconnectDevice) {
        delegate_.OnDisconnectAnswer(TextMember(parameters, kIdConnection));
      }
    }
  }
  // Outside the block above, because AnnounceCompletion may lock mutex_ to erase the record.
  AnnounceCompletion(id);
}

void PendingOperations::SetCmdTimeout(uint32_t id, const Json::Value& result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = table_.find(id);
    if (found == table_.end()) return;
    Json::Value& record = found->second;
    // A pending record has no "status", which TextMember reads as "".
    if (!TextMember(record, "status").empty()) return;  // a result that came first wins
    record["status"] = kStatusTimeout;
    if (result.isObject()) record["result"] = result;
  }
  AnnounceCompletion(id);
}

void PendingOperations::AnnounceCompletion(uint32_t id) {
  if (events_.AddEvent(CDllEventCommand::Create(id))) return;
  std::lock_guard<std::mutex> lock(mutex_);
  table_.erase(id);
}

Json::Value PendingOperations::PopCmdResult(uint32_t id) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = table_.find(id);
  if (found == table_.end()) return Json::Value(Json::objectValue);
  // Moved out first, as the erase destroys the map's element.
  Json::Value record = std::move(found->second);
  table_.erase(found);
  return record;
}

size_t PendingOperations::GetPendingCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  return table_.size();
}

}  // namespace nexalis::control
