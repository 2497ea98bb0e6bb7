// NexalisDll: the application's only road to the control library and,
// through it, to the local daemon.
//
// - It starts the library (InitNexalisLib, once per process for the shared
//   instance) and ends it (stop).
// - Every library operation that returns a command id becomes a command
//   signal: issued once, on the main queue, at the signal's first
//   subscription; its one outcome (the daemon's "result" object, then
//   completion) is replayed to every subscriber, also late ones. Only three
//   cases are errors, each with code -1: domain "0" (bridge not started or
//   the library refused the call), "offline" (cancelAsyncSignals) and the
//   command status, normally "timeout" (user information: the result).
// - When the library's callback fires it pulls all queued events as one JSON
//   array, logs each on the serial queue "us.velmaric.nexalis.ui.dll_events"
//   with secrets masked, paces them ("sleep_before"/"sleep_after") and hands
//   each to its handler on the main queue; handlers call the delegate.
// - For development it replays an array of events instead of the library's.
//
// Commands, handlers and every delegate call run on the main queue; the
// library's callback runs on the library's thread and only queues work.
#pragma once

#include <json/value.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "gui/bridge/NxApi.h"
#include "gui/bridge/SerialQueue.h"
#include "gui/rx/Disposable.h"
#include "gui/rx/MainQueue.h"
#include "gui/rx/Signal.h"

namespace nexalis::gui {

class NexalisDll;

// Receives the daemon's notifications, always on the main queue. Members
// absent from an event arrive as null values.
class NexalisDllDelegate {
 public:
  virtual ~NexalisDllDelegate() = default;
  // "login_required": the event's "server_error".
  virtual void nexalisLoginRequired(NexalisDll& bridge, const Json::Value& serverError) = 0;
  // "status_changed": the "status" object ("pipe", "server", "usb_driver") as found.
  virtual void nexalisService(NexalisDll& bridge, const Json::Value& status) = 0;
  // "computer_changed": the "comp_info" object as found.
  virtual void nexalisComputer(NexalisDll& bridge, const Json::Value& compInfo) = 0;
  // "misc_info": its "email", "server_version" and "nick".
  virtual void nexalisEmailVersionNick(NexalisDll& bridge, const Json::Value& email, const Json::Value& version,
                                       const Json::Value& nick) = 0;
  // "connection_status": the whole event.
  virtual void nexalisConnection(NexalisDll& bridge, const Json::Value& event) = 0;
  // "banner": the "banners" object inside the event's "x_banners" object.
  virtual void nexalisBanners(NexalisDll& bridge, const Json::Value& banners) = 0;
  // A team description; the bridge has no event that calls it.
  virtual void nexalisTeamInfo(NexalisDll& bridge, const Json::Value& teamInfo) = 0;
  // "multiconn_bwlist": the "multiconn" rule lists.
  virtual void nexalisBwList(NexalisDll& bridge, const Json::Value& multiconn) = 0;
  // The message of a failed command (its result's "errmsg"); its signal then
  // sends the result with "error" rewritten to "__errmsg".
  virtual void nexalisCmdErrMsg(NexalisDll& bridge, const std::string& message) = 0;
};

class NexalisDll {
 public:
  using CommandSignal = rx::Signal<Json::Value>;
  // Calls one flat function and returns what it returned (the command id, 0
  // when the library refused).
  using CommandBlock = std::function<int()>;
  // How the serial queue waits for the pacing of replayed events.
  using Sleeper = std::function<void(std::chrono::microseconds)>;
  using EventHandler = std::function<void(NexalisDll&, const Json::Value&)>;

  static constexpr char kEventsQueueLabel[] = "us.velmaric.nexalis.ui.dll_events";
  // The member of a refused command's error information (rx::Error's
  // userInfo) holding the library's reason, when it gave one.
  static constexpr char kRefusalReasonKey[] = "reason";
  // The library's reason carried by a failed command's error; empty when it
  // gave none (a time-out, a lost link, a refusal without a reason).
  static std::string refusalReasonOf(const rx::Error& failure);
  // The replayed batch arrives this long after startWithDelegate.
  static constexpr std::chrono::milliseconds kMockStartDelay{500};
  // The longest pacing pause one event may ask for; a replay file cannot
  // stall the queue for longer than this per pause.
  static constexpr double kMaxPacingSeconds = 3600;

  // The process-wide bridge over the installed library table (installApi)
  // and the installed main queue (rx::Main() at each use). The first call
  // creates it and calls InitNexalisLib exactly once; it is never freed.
  static NexalisDll& instance();
  // The table instance() uses; install it before the first instance() call
  // (the application installs RealNxApi()).
  static void installApi(const NxApi& api);

  // A bridge over that library table, posting to that main queue (nullptr:
  // rx::Main() at each use); the sleeper paces replayed events (empty: the
  // thread really sleeps). Does not call InitNexalisLib.
  explicit NexalisDll(const NxApi& api, rx::MainQueue* mainQueue = nullptr, Sleeper sleeper = {});
  // On the main thread. Results and events still on their way are dropped.
  ~NexalisDll();
  NexalisDll(const NexalisDll&) = delete;
  NexalisDll& operator=(const NexalisDll&) = delete;

  // Life cycle.
  // Stores the delegate (held weakly). Without mocked events it switches the
  // library's events queue on and gives the library its callback; with
  // mocked events it calls nothing in the library and hands the mocked array
  // to handleEvents on the main queue kMockStartDelay later.
  void startWithDelegate(std::weak_ptr<NexalisDllDelegate> delegate);
  // True exactly when a delegate is set (and still alive): the bridge's
  // "ready"; commands are refused until then.
  bool started() const;
  // Ends the library (DeinitNexalisLib).
  void stop();

  // Events.
  // All queued events as one array, or nothing when none is queued or the
  // library's text does not parse (a system-log line says which).
  std::optional<Json::Value> allEvents();
  // Logs and paces the batch on the serial queue, then queues each event's
  // handler to the main queue, in order. Returns at once.
  void handleEvents(const Json::Value& events);
  // Waits until every batch handed to handleEvents so far has been logged
  // and its handlers queued to the main queue (for orderly ends and tests).
  void waitForEventsQueue();
  // What runs for each event name; built once.
  static const std::map<std::string, EventHandler>& makeEventHandlers();

  // Commands.
  // The command wrapper every operation below uses. A command the library
  // refuses fails with its reason under kRefusalReasonKey.
  CommandSignal signalFor(CommandBlock command);
  // {kRefusalReasonKey: the library's reason} of the refusal just made on
  // this thread; null when it gave none.
  Json::Value refusalReason() const;
  // Fails every waiting command signal with domain "offline" and forgets
  // them; their later results are dropped.
  void cancelAsyncSignals();

  CommandSignal connectDevice(const std::string& deviceId, const std::string& nodeId,
                              const std::optional<Json::Value>& parameters);
  CommandSignal disconnect(const std::string& connectionId);
  CommandSignal disconnectAll();
  CommandSignal setDescription(const std::string& description, const std::string& deviceId, const std::string& nodeId);
  CommandSignal unshareDevice(const std::string& deviceId, const std::string& nodeId);
  CommandSignal shareDevice(const std::string& deviceId, const std::string& nodeId, bool multiconnect);
  CommandSignal lock(bool lock, const std::string& deviceId, const std::string& nodeId);
  CommandSignal logoutComputer(const std::string& nodeId);
  CommandSignal loginWithEmail(const std::string& email, const std::string& password);
  CommandSignal loginWithToken(const std::string& token);
  CommandSignal addInvite(const std::string& email, const std::string& deviceId, const std::string& nodeId);
  CommandSignal deleteInvite(const std::string& inviteId);
  CommandSignal getServerVersion();
  // The multi-connection request e-mail with these template parameters.
  CommandSignal sendMulticonnectRequest(const Json::Value& parameters);

  // Development replay, process-wide, set before startWithDelegate. The
  // application reaches it only through an explicit option of its own.
  static void mockEvents(const Json::Value& events);
  // False for an empty or unreadable file or one that is not a JSON array of
  // objects (nothing is stored then).
  static bool mockEventsFromFile(const std::string& path);
  static bool isMocking();
  // Forgets the mocked events.
  static void endMocking();

  // Commands waiting for their result (for tests and diagnostics).
  size_t activeCommandCount() const;

 private:
  static void LibraryCallback();
  void finishCommand(const Json::Value& event);
  void withDelegate(const std::function<void(NexalisDllDelegate&)>& call);
  rx::MainQueue& mainQueue() const;
  void logAndDispatch(const Json::Value& events);
  void pace(const Json::Value& event, const char* member);

  const NxApi& api_;
  rx::MainQueue* const mainQueue_;
  const Sleeper sleeper_;
  // Closures queued to the main queue hold it weakly: once the bridge is
  // gone they do nothing.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);

  mutable std::mutex mutex_;  // guards the delegate and the commands table
  std::weak_ptr<NexalisDllDelegate> delegate_;
  std::map<int, rx::SubscriberPtr<Json::Value>> activeCommands_;

  const std::map<std::string, EventHandler>& eventHandlers_;
  rx::ScopedDisposable mockTimer_;
  SerialQueue queue_{kEventsQueueLabel};  // last: its thread ends first
};

}  // namespace nexalis::gui
