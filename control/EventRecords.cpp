/*
 * Builds the events' ids when they are created and their JSON when they are fetched. An event made
 * from a message keeps a trimmed copy of it, while the others store at most an id and ask the
 * controller for their data during rendering. The one-argument GetJson writes the name and then
 * calls the event's own two-argument GetJson to add the rest. Two process-wide atomic counters
 * supply ids where no tag serves as one, so events created on different threads still get
 * different numbers.
 */
#include "control/EventRecords.h"

#include <atomic>

namespace nexalis::control {

namespace {

// Ids of JSON events without a tag, and of chat events: each counter is
// increased first, so the first id is "1".
std::atomic<uint64_t> json_event_counter{0};
std::atomic<uint64_t> chat_event_counter{0};

// The message's "tag" as text: a text as it is, a number or boolean in its
// text form; "" when absent or of a structured type.
std::string TagOf(const Json::Value& message) {
  if (!message.isObject()) return "";
  const Json::Value& tag = message["tag"];
  if (tag.isString() || tag.isNumeric() || tag.isBool()) return tag.asString();
  return "";
}

// The tag 7 and the tag "7" both give the id "7"; an empty, missing or structured tag takes the
// next number.
std::string JsonEventId(const Json::Value& message) {
  std::string tag = TagOf(message);
  if (!tag.empty()) return tag;
  return std::to_string(++json_event_counter);
}

// A copy of the object without the named members; {} for anything else.
Json::Value ObjectWithout(const Json::Value& message, std::initializer_list<const char*> names) {
  // removeMember needs an object, so other types are turned away before the copy.
  if (!message.isObject()) return Json::Value(Json::objectValue);
  Json::Value copy = message;
  for (const char* name : names) copy.removeMember(name);
  return copy;
}

// An object read from the model: {} when it holds none.
Json::Value ObjectOrEmpty(Json::Value value) {
  // Only null is replaced; an array or a text passes through unchanged.
  if (value.isNull()) return Json::Value(Json::objectValue);
  return value;
}

void CopyMembers(const Json::Value& from, Json::Value& out) {
  for (const std::string& name : from.getMemberNames()) out[name] = from[name];
}

}  // namespace

Json::Value IDllEvent::GetJson(IDllEventSource& controller) const {
  Json::Value out(Json::objectValue);
  out["event"] = GetEvent();
  GetJson(controller, out);
  return out;
}

// The id is read from the original message, since the stored copy no longer has the tag.
IDllJsonEvent::IDllJsonEvent(const Json::Value& message)
    : IDllEventWithId(JsonEventId(message)), message_(ObjectWithout(message, {"tag"})) {}

void IDllJsonEvent::GetJson(IDllEventSource&, Json::Value& out) const {
  for (const std::string& name : message_.getMemberNames()) {
    if (name == "command" || name == "tag") continue;
    out[name] = message_[name];
  }
}

IDllEvent::Ptr CDllEventCommand::Create(uint32_t command_id) {
  return std::make_shared<CDllEventCommand>(command_id);
}

CDllEventCommand::CDllEventCommand(uint32_t command_id)
    : IDllEventWithId(std::to_string(command_id)), command_id_(command_id) {}

void CDllEventCommand::GetJson(IDllEventSource& controller, Json::Value& out) const {
  // Widened to 64 bits so that ids above 2147483647 stay positive.
  out["id_cmd"] = Json::Int64(command_id_);
  // Popping consumes the record, so rendering is not repeatable: once the record is gone, the
  // event has empty "parameters" and "result" and no "status".
  Json::Value record = controller.PopCmdResult(command_id_);
  if (!record.isObject() || record.empty()) {
    out["parameters"] = Json::Value(Json::objectValue);
    out["result"] = Json::Value(Json::objectValue);
    return;
  }
  out["status"] = record["status"];
  out["parameters"] = ObjectOrEmpty(record["parameters"]);
  // Unlike "parameters", a "result" that is present but null stays null; only a missing one
  // becomes {}.
  out["result"] = record.isMember("result") ? record["result"] : Json::Value(Json::objectValue);
}

IDllEvent::Ptr CDllEventComputer::Create(const std::string& node_id) {
  return std::make_shared<CDllEventComputer>(node_id);
}

// The id doubles as the key of the node to look up.
void CDllEventComputer::GetJson(IDllEventSource& controller, Json::Value& out) const {
  out["id_comp"] = GetId();
  out["comp_info"] = ObjectOrEmpty(controller.GetNodeTreeAsJsonValue(GetId()));
}

IDllEvent::Ptr CDllEventConnectionStatus::Create(const Json::Value& status) {
  return std::make_shared<CDllEventConnectionStatus>(status);
}

IDllEvent::Ptr CDllEventBanner::Create(const Json::Value& banners) {
  return std::make_shared<CDllEventBanner>(banners);
}

// Nests the whole stored object under one member, so the base class's filter on "command" does not
// apply here.
void CDllEventBanner::GetJson(IDllEventSource&, Json::Value& out) const { out["x_banners"] = Message(); }

IDllEvent::Ptr IDllChatEvent::CreateEvent_ChatMessage(const Json::Value& message) {
  return std::make_shared<IDllChatEvent>(events::kChatMessage, message);
}

IDllEvent::Ptr IDllChatEvent::CreateEvent_ChatStatus(const Json::Value& message) {
  return std::make_shared<IDllChatEvent>(events::kChatStatus, message);
}

// Each construction uses up a number, so two events made from the same message have different ids
// and both stay queued.
IDllChatEvent::IDllChatEvent(std::string name, const Json::Value& message)
    : IDllEventWithId(std::to_string(++chat_event_counter)),
      name_(std::move(name)),
      message_(ObjectWithout(message, {"cmd", "tag", "err"})) {}

void IDllChatEvent::GetJson(IDllEventSource&, Json::Value& out) const { CopyMembers(message_, out); }

void CDllEventLogin::GetJson(IDllEventSource& controller, Json::Value& out) const {
  std::string server_error = controller.GetLoginServerError();
  if (!server_error.empty()) out["server_error"] = server_error;
  std::string comp_name = controller.GetDefaultCompName();
  if (!comp_name.empty()) out["comp_name"] = comp_name;
}

void CDllEventStatus::GetJson(IDllEventSource& controller, Json::Value& out) const {
  out["status"] = ObjectOrEmpty(controller.GetDaemonStatusAsJsonValue());
}

// The controller writes straight into out, so its members sit beside "event" instead of under a
// member of their own.
void CDllEventMiscInfo::GetJson(IDllEventSource& controller, Json::Value& out) const {
  controller.GetMiscInfo(out);
}

void CDllEventMulticonnBwlist::GetJson(IDllEventSource& controller, Json::Value& out) const {
  out["multiconn"] = ObjectOrEmpty(controller.GetMulticonnBwlist());
}

void CDllEventTeamInfo::GetJson(IDllEventSource& controller, Json::Value& out) const {
  out["team"] = ObjectOrEmpty(controller.GetTeamInfo());
}

}  // namespace nexalis::control
