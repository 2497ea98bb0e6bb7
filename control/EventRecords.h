// The events the library hands its user, one small object per event. Each
// knows its name and its de-duplication id; it renders its JSON only when it
// is fetched, reading the controller and the model at that moment (so a
// queued event always shows the latest state). The events queue holds them.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <json/value.h>

#include "control/EventRecordsSource.h"

namespace nexalis::control {

// Event names: the "event" member of each event object.
namespace events {
constexpr const char* kCommandResult = "command_result";
constexpr const char* kComputerChanged = "computer_changed";
constexpr const char* kConnectionStatus = "connection_status";
constexpr const char* kBanner = "banner";
constexpr const char* kChatMessage = "chat_message";
constexpr const char* kChatStatus = "chat_status";
constexpr const char* kLoginRequired = "login_required";
constexpr const char* kStatusChanged = "status_changed";
constexpr const char* kMiscInfo = "misc_info";
constexpr const char* kMulticonnBwlist = "multiconn_bwlist";
constexpr const char* kTeamInfo = "team_info";
}  // namespace events

class IDllEvent {
 public:
  using Ptr = std::shared_ptr<IDllEvent>;

  virtual ~IDllEvent() = default;
  // The event's name, the value of its "event" member.
  virtual std::string GetEvent() const = 0;
  // Two queued events with the same name and id are one.
  virtual std::string GetId() const = 0;
  // Adds the event's members to out (a member named "event" replaces the name).
  virtual void GetJson(IDllEventSource& controller, Json::Value& out) const = 0;

  // The whole event object: "event" first, then the members above.
  Json::Value GetJson(IDllEventSource& controller) const;
};

class IDllEventWithId : public IDllEvent {
 public:
  explicit IDllEventWithId(std::string id) : id_(std::move(id)) {}
  std::string GetId() const override { return id_; }

 private:
  std::string id_;
};

// Events that exist once: their id is always "", so the queue holds at most
// one of each name.
class IDllSingletonEvent : public IDllEvent {
 public:
  std::string GetId() const override { return ""; }
};

// An event made from a JSON object: it keeps a copy without "tag" and takes
// the tag as its id, or a fresh number from a process-wide counter when the
// tag is empty (so such events are never merged).
class IDllJsonEvent : public IDllEventWithId {
 public:
  explicit IDllJsonEvent(const Json::Value& message);
  // Every stored member except "command" and "tag".
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;

 protected:
  const Json::Value& Message() const { return message_; }

 private:
  Json::Value message_;
};

// "command_result": the outcome of one operation, taken out of the pending
// table when rendered.
class CDllEventCommand : public IDllEventWithId {
 public:
  static IDllEvent::Ptr Create(uint32_t command_id);
  explicit CDllEventCommand(uint32_t command_id);
  std::string GetEvent() const override { return events::kCommandResult; }
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;
  uint32_t GetCmdId() const { return command_id_; }

 private:
  uint32_t command_id_;
};

// "computer_changed": the tree of one computer at fetch time.
class CDllEventComputer : public IDllEventWithId {
 public:
  static IDllEvent::Ptr Create(const std::string& node_id);
  explicit CDllEventComputer(const std::string& node_id) : IDllEventWithId(node_id) {}
  std::string GetEvent() const override { return events::kComputerChanged; }
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;
};

// "connection_status": one converted notification of a device connection.
class CDllEventConnectionStatus : public IDllJsonEvent {
 public:
  static IDllEvent::Ptr Create(const Json::Value& status);
  using IDllJsonEvent::IDllJsonEvent;
  std::string GetEvent() const override { return events::kConnectionStatus; }
};

// "banner": {"x_banners": the object the controller made of the changed banners}.
class CDllEventBanner : public IDllJsonEvent {
 public:
  static IDllEvent::Ptr Create(const Json::Value& banners);
  using IDllJsonEvent::IDllJsonEvent;
  std::string GetEvent() const override { return events::kBanner; }
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;
};

// "chat_message" and "chat_status": the daemon's notification without its
// "cmd", "tag" and "err"; ids from a second process-wide counter.
class IDllChatEvent : public IDllEventWithId {
 public:
  static IDllEvent::Ptr CreateEvent_ChatMessage(const Json::Value& message);
  static IDllEvent::Ptr CreateEvent_ChatStatus(const Json::Value& message);
  IDllChatEvent(std::string name, const Json::Value& message);
  std::string GetEvent() const override { return name_; }
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;

 private:
  std::string name_;
  Json::Value message_;
};

// "login_required": "server_error" and "comp_name", each only when not empty.
class CDllEventLogin : public IDllSingletonEvent {
 public:
  std::string GetEvent() const override { return events::kLoginRequired; }
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;
};

// "status_changed": {"status": the model's pipe, server and driver states}.
class CDllEventStatus : public IDllSingletonEvent {
 public:
  std::string GetEvent() const override { return events::kStatusChanged; }
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;
};

// "misc_info": the account e-mail, server version and nick.
class CDllEventMiscInfo : public IDllSingletonEvent {
 public:
  std::string GetEvent() const override { return events::kMiscInfo; }
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;
};

// "multiconn_bwlist": {"multiconn": the allow and deny lists}.
class CDllEventMulticonnBwlist : public IDllSingletonEvent {
 public:
  std::string GetEvent() const override { return events::kMulticonnBwlist; }
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;
};

// "team_info": {"team": the account's team information}.
class CDllEventTeamInfo : public IDllSingletonEvent {
 public:
  std::string GetEvent() const override { return events::kTeamInfo; }
  void GetJson(IDllEventSource& controller, Json::Value& out) const override;
};

}  // namespace nexalis::control
