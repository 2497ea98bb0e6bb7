// One device connection of the account: which computer uses which device,
// over which path, in which state. The application model keeps one object
// per connection id (Model::connections). Two reports feed it: the
// "connect_info" entries of a computer's device objects (applied by the
// device update) and the "connection_status" events (applied by the model).
// Because the daemon repeats "connection_status" for every connection, the
// connection also decides when a repeated status is worth a log line.
// Main thread only; nothing here is observed.
#pragma once

#include <json/value.h>

#include <chrono>
#include <optional>
#include <string>

#include "gui/bridge/Vocabulary.h"

namespace nexalis::gui {

class Connection {
 public:
  // How long an unchanged status first stays out of the log; each repeat
  // that is logged doubles it.
  static constexpr std::chrono::duration<double> kInitialQuietPeriod{1.0};

  explicit Connection(std::string connId);

  // "id_connection" of an event or a "connect_info" entry when it is a text.
  static std::optional<std::string> idFromJson(const Json::Value& json);

  // Applies one "connect_info" entry: status, relay, UDP flag, compression,
  // client computer and e-mail. `device` and `reconnect` are not touched.
  void updateFromConnInfo(const Json::Value& entry);
  // Applies one "connection_status" event: takes the device id the first
  // time, refuses (logs) an event for another device, then takes "status"
  // and "reconnect" when present and usable.
  void updateFromConnStatus(const Json::Value& event);
  // Whether the model should log this "connection_status" event: a change
  // is logged at once; an unchanged event again after 1 s, 2 s, 4 s, ...
  // (clock: rx::CurrentClock()).
  bool shouldLog(const Json::Value& connStatus);

  const std::string& connId() const { return connId_; }
  // Node id of the computer that uses the device.
  const std::string& client() const { return client_; }
  // Node id of the other side. A device report names only the client
  // computer ("id_comp_client"), so this equals client(); readers accept a
  // connection when client() or server() is the node they ask about.
  const std::string& server() const { return server_; }
  // Device id, set by the first "connection_status" and never changed.
  const std::string& device() const { return device_; }
  // E-mail of the account that uses the device.
  const std::string& email() const { return email_; }
  // "connecting", "done", "aborted", "sharing", "disconnecting", "reconnecting".
  const std::string& status() const { return status_; }

  // "[R] " over a relay, "[U] " over UDP, "[R][U] " for both, "" otherwise.
  std::string netMode() const;
  // "Conn #<id> @ '<device>' @ <email>/ <client> <> <server> <netMode> R|."
  // with each computer as its name in the model ("nil" when unknown) and its
  // id in square brackets.
  std::string debugDescription() const;

 private:
  const std::string connId_;
  std::string client_;
  std::string server_;
  std::string device_;
  std::string email_;
  std::optional<Compression> compression_;
  std::string redirector_;
  bool udp_ = false;
  bool reconnect_ = false;
  std::string status_;
  std::optional<Json::Value> prevStatus_;
  std::chrono::system_clock::time_point lastLogged_;
  std::chrono::duration<double> quietPeriod_ = kInitialQuietPeriod;
};

}  // namespace nexalis::gui
