// What the event records read when they are rendered: the controller's
// pending operations, login and misc info, and the library model's state.
// The controller implements it (forwarding the model's reads to its model),
// so an event renders the state at fetch time, not at the time it was queued.
#pragma once

#include <cstdint>
#include <string>

#include <json/value.h>

namespace nexalis::control {

class IDllEventSource {
 public:
  virtual ~IDllEventSource() = default;

  // Removes and returns the record of a pending operation; an empty object
  // when the id is not in the table.
  virtual Json::Value PopCmdResult(uint32_t id) = 0;
  // Adds "email", "server_version" (both always) and "nick" (when not empty).
  virtual void GetMiscInfo(Json::Value& out) = 0;
  // The server error text of the last accepted login request ("" for none).
  virtual std::string GetLoginServerError() = 0;
  // The computer name the daemon proposed ("" for none).
  virtual std::string GetDefaultCompName() = 0;

  // Whether the controller holds its model; without one nothing is fetched.
  virtual bool HasModel() = 0;
  // The tree of one computer: the local one (with "local", "status",
  // "external_ip") or a remote one; {} for an id the model does not hold.
  virtual Json::Value GetNodeTreeAsJsonValue(const std::string& node_id) = 0;
  // {"pipe", "server", "usb_driver", "serial_driver"} in the outward words.
  virtual Json::Value GetDaemonStatusAsJsonValue() = 0;
  // The multi-connection allow and deny lists as the daemon sent them.
  virtual Json::Value GetMulticonnBwlist() = 0;
  // The account's team information as the daemon sent it.
  virtual Json::Value GetTeamInfo() = 0;
};

}  // namespace nexalis::control
