/*
 * Turns the control library's callback and C strings into delegate calls and command signals. The
 * callback fetches the pending events as JSON; they are logged and paced on a private queue, then
 * posted one by one to the main queue, where a handler calls the delegate or settles a command. A
 * command reaches the library when its signal is subscribed to, and its id is kept with the
 * subscriber until a result with that id arrives or all are cancelled. Commands need a live
 * delegate, so startWithDelegate comes first. The life_ token stops posted work from touching a
 * destroyed bridge, and mutex_ guards the delegate and the waiting commands.
 */
#include "gui/bridge/NexalisDll.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>
#include <utility>

#include "common/core/Logging.h"
#include "common/jsontext/TextReader.h"
#include "gui/bridge/NXJson.h"
#include "gui/bridge/SanitizePasswords.h"
#include "gui/bridge/Vocabulary.h"

namespace nexalis::gui {

namespace {

constexpr int kLogChannel = 0;
constexpr char kLanguage[] = "en";
constexpr int kDefaultTimeout = -1;  // the command's own default
constexpr int kErrorCode = -1;
constexpr char kDomainNotStarted[] = "0";
constexpr char kDomainOffline[] = "offline";
constexpr char kEventKey[] = "event";
constexpr char kSleepBefore[] = "sleep_before";
constexpr char kSleepAfter[] = "sleep_after";

// The library's callback takes no context: it reaches the bridge that last
// gave it to the library. The lock keeps that bridge alive while the
// callback runs.
struct CallbackTarget {
  std::mutex mutex;
  NexalisDll* bridge = nullptr;
};
CallbackTarget& Target() {
  static auto* target = new CallbackTarget();  // the library's thread may outlive statics
  return *target;
}

// Shared by all bridges. The optional tells "not mocking" from mocking with an empty array, which
// still keeps startWithDelegate away from the library.
struct MockState {
  std::mutex mutex;
  std::optional<Json::Value> events;
};
MockState& Mock() {
  static auto* state = new MockState();
  return *state;
}

struct DefaultApi {
  std::mutex mutex;
  const NxApi* api = nullptr;
};
DefaultApi& Installed() {
  static auto* installed = new DefaultApi();
  return *installed;
}

rx::Error MakeError(std::string domain, Json::Value userInfo = Json::Value()) {
  return rx::Error{std::move(domain), kErrorCode, std::move(userInfo)};
}

// The text of a member as the log shows it.
std::string Text(const Json::Value& value) { return NXJson::json(SanitizePasswords(value)); }

// Strict JSON for replay files: no comments, no trailing commas, nothing
// after the value.
constexpr JSON::TextSyntax kStrict{false, false, false, false};

}  // namespace

// Life cycle.

NexalisDll& NexalisDll::instance() {
  // The static initialiser runs once even if several threads call first. The bridge is never
  // deleted, so references to it stay valid until the process ends.
  static NexalisDll* shared = [] {
    const NxApi* api = nullptr;
    {
      std::lock_guard<std::mutex> lock(Installed().mutex);
      api = Installed().api;
    }
    // The method returns a reference and has no way to report a missing table, so installApi must
    // have been called before.
    if (api == nullptr) {
      std::fprintf(stderr, "NexalisDll::instance: no library table installed (installApi)\n");
      std::abort();
    }
    auto* bridge = new NexalisDll(*api);
    api->InitNexalisLib();
    return bridge;
  }();
  return *shared;
}

void NexalisDll::installApi(const NxApi& api) {
  std::lock_guard<std::mutex> lock(Installed().mutex);
  // Only the address is kept, so the table must still exist when instance() reads it. That happens
  // once: a later installation does not reach a shared bridge already made.
  Installed().api = &api;
}

// Without a main queue the bridge uses rx::Main(), and without a sleeper it really sleeps; passing
// both lets a caller control where handlers run and how pauses pass.
NexalisDll::NexalisDll(const NxApi& api, rx::MainQueue* mainQueue, Sleeper sleeper)
    : api_(api),
      mainQueue_(mainQueue),
      sleeper_(sleeper ? std::move(sleeper)
                       : Sleeper([](std::chrono::microseconds pause) { std::this_thread::sleep_for(pause); })),
      eventHandlers_(makeEventHandlers()) {}

NexalisDll::~NexalisDll() {
  {
    // Taking this lock waits for a library callback in progress, and after the pointer is cleared
    // no new one can reach this bridge. A bridge started later is the target by then and keeps its
    // place.
    std::lock_guard<std::mutex> lock(Target().mutex);
    if (Target().bridge == this) Target().bridge = nullptr;
  }
  mockTimer_.reset();
  // Event blocks on the queue use this directly, so they have to finish before the members go.
  // They may still post handlers to the main queue; resetting life_ afterwards turns those into
  // no-ops.
  queue_.sync();
  life_.reset();
}

void NexalisDll::startWithDelegate(std::weak_ptr<NexalisDllDelegate> delegate) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    delegate_ = std::move(delegate);
  }
  std::optional<Json::Value> mocked;
  {
    std::lock_guard<std::mutex> lock(Mock().mutex);
    mocked = Mock().events;
  }
  // When mocking, the events are delivered once after a delay and the library's callback is never
  // registered by this call. The closure owns its copy, so ending the mocking later does not
  // change what it delivers.
  if (mocked) {
    std::weak_ptr<int> life = life_;
    mockTimer_.reset(mainQueue().postAfter(kMockStartDelay, [this, life, events = std::move(*mocked)] {
      if (life.lock()) handleEvents(events);
    }));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(Target().mutex);
    // Set before the callback is registered, so that the very first callback already finds its
    // bridge.
    Target().bridge = this;
  }
  api_.NX_EnableEventsQueue(1);
  api_.NX_SetEventCallback(&NexalisDll::LibraryCallback);
}

bool NexalisDll::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  // There is no separate flag: a bridge stops counting as started as soon as its delegate is
  // destroyed.
  return !delegate_.expired();
}

void NexalisDll::stop() { api_.DeinitNexalisLib(); }

rx::MainQueue& NexalisDll::mainQueue() const { return mainQueue_ ? *mainQueue_ : rx::Main(); }

void NexalisDll::LibraryCallback() {
  std::lock_guard<std::mutex> lock(Target().mutex);
  NexalisDll* bridge = Target().bridge;
  if (bridge == nullptr) return;
  // Runs on the library's thread with the target lock held. That is short, because handleEvents
  // only queues the work and no handler or pause runs under the lock.
  if (std::optional<Json::Value> events = bridge->allEvents()) bridge->handleEvents(*events);
}

// Events.

std::optional<Json::Value> NexalisDll::allEvents() {
  char* text = nullptr;
  // A zero return means there is nothing to read. Otherwise the text now belongs to this side, and
  // fromOwnedJson frees it even when parsing fails.
  if (!api_.NX_GetEvents(-1, &text)) return std::nullopt;
  return NXJson::fromOwnedJson(text, Json::arrayValue);
}

void NexalisDll::handleEvents(const Json::Value& events) {
  std::weak_ptr<int> life = life_;
  // The events are copied into the block, because the caller's value may be gone when it runs.
  queue_.async([this, life, events] {
    if (!events.isArray()) {
      NX_LOGGER(kLogChannel);
      logger.Error("events are not an array: %s", Text(events).c_str());
      return;
    }
    for (const Json::Value& event : events) {
      NX_LOGGER(kLogChannel);
      const bool isObject = event.isObject();
      // Looking up a member of a number or an array is an error in jsoncpp, so the name is read
      // only from an object. Anything else keeps a null name and ends up as an unknown event.
      const Json::Value name = isObject ? event[kEventKey] : Json::Value();
      if (name.isString() && name.asString() == NexalisEvent_ConnectionStatus) {
        logger.Info("event: connection_status");
      } else {
        logger.Info("%s", Text(event).c_str());
      }
      // The pause holds up this queue, not the main one, and delays both this event and those
      // after it. Unknown events are paced too.
      pace(event, kSleepBefore);
      const auto handler = name.isString() ? eventHandlers_.find(name.asString()) : eventHandlers_.end();
      if (handler != eventHandlers_.end()) {
        // The handler and the event are copied, since the loop will have moved on when the main
        // queue gets to them. The token is checked there, right before the bridge is used.
        mainQueue().post([this, life, call = handler->second, event] {
          if (life.lock()) call(*this, event);
        });
      } else {
        logger.Error("unknown event: %s", Text(event).c_str());
      }
      pace(event, kSleepAfter);
    }
  });
}

void NexalisDll::pace(const Json::Value& event, const char* member) {
  if (!event.isObject()) return;
  const Json::Value& value = event[member];
  if (!value.isNumeric()) return;
  double seconds = value.asDouble();
  // NaN, infinity, zero and negative values mean no pause.
  if (!std::isfinite(seconds) || seconds <= 0) return;
  if (seconds > kMaxPacingSeconds) {
    NX_LOGGER(kLogChannel);
    logger.Warning("%s of %g s shortened to %g s", member, seconds, kMaxPacingSeconds);
    seconds = kMaxPacingSeconds;
  }
  // Converts to whole microseconds: 0.25 becomes 250000, and anything below one microsecond is cut
  // to 0.
  sleeper_(std::chrono::microseconds(static_cast<int64_t>(seconds * 1e6)));
}

// Waits for the events queued so far to be logged, paced and posted, but not for their handlers,
// which run on the main queue.
void NexalisDll::waitForEventsQueue() { queue_.sync(); }

const std::map<std::string, NexalisDll::EventHandler>& NexalisDll::makeEventHandlers() {
  // One table serves every bridge, which is why each handler receives the bridge as an argument
  // instead of capturing it.
  static const auto* handlers = new std::map<std::string, EventHandler>{
      {NexalisEvent_LoginRequired,
       [](NexalisDll& bridge, const Json::Value& event) {
         bridge.withDelegate([&](NexalisDllDelegate& delegate) {
           // A member missing from the event reaches the delegate as JSON null, because a const
           // lookup returns null instead of adding the member. The handlers below rely on this
           // too, except where they check first.
           delegate.nexalisLoginRequired(bridge, event[NexalisKey_Event_ServerError]);
         });
       }},
      {NexalisEvent_StatusChanged,
       [](NexalisDll& bridge, const Json::Value& event) {
         bridge.withDelegate([&](NexalisDllDelegate& delegate) {
           delegate.nexalisService(bridge, event[NexalisKey_Event_DaemonStatus]);
         });
       }},
      {NexalisEvent_ComputerChanged,
       [](NexalisDll& bridge, const Json::Value& event) {
         bridge.withDelegate(
             [&](NexalisDllDelegate& delegate) { delegate.nexalisComputer(bridge, event[NexalisKey_Event_CompInfo]); });
       }},
      {NexalisEvent_CommandResult, [](NexalisDll& bridge, const Json::Value& event) { bridge.finishCommand(event); }},
      {NexalisEvent_MiscInfo,
       [](NexalisDll& bridge, const Json::Value& event) {
         bridge.withDelegate([&](NexalisDllDelegate& delegate) {
           delegate.nexalisEmailVersionNick(bridge, event[NexalisKey_Event_Email],
                                            event[NexalisKey_Event_ServerVersion], event[NexalisKey_Event_Nick]);
         });
       }},
      {NexalisEvent_ConnectionStatus,
       [](NexalisDll& bridge, const Json::Value& event) {
         bridge.withDelegate([&](NexalisDllDelegate& delegate) { delegate.nexalisConnection(bridge, event); });
       }},
      {NexalisEvent_Banner,
       [](NexalisDll& bridge, const Json::Value& event) {
         const Json::Value& container = event[NexalisKey_Event_XBanners];
         // The order matters: the inner member may be looked up only once the container is known
         // to be an object.
         if (!container.isObject() || !container[NexalisKey_XBanners_Banners].isObject()) {
           NX_LOGGER(kLogChannel);
           logger.Error("broken `banners` event: %s", Text(event).c_str());
           return;
         }
         bridge.withDelegate([&](NexalisDllDelegate& delegate) {
           delegate.nexalisBanners(bridge, container[NexalisKey_XBanners_Banners]);
         });
       }},
      {NexalisEvent_MulticonnBwlist,
       [](NexalisDll& bridge, const Json::Value& event) {
         // Absent and null are both refused; a value of any other type is passed on for the
         // delegate to interpret.
         if (!event.isMember(NexalisKey_Event_Multiconn) || event[NexalisKey_Event_Multiconn].isNull()) {
           NX_LOGGER(kLogChannel);
           logger.Error("broken `multiconn_bwlist` event: %s", Text(event).c_str());
           return;
         }
         bridge.withDelegate(
             [&](NexalisDllDelegate& delegate) { delegate.nexalisBwList(bridge, event[NexalisKey_Event_Multiconn]); });
       }},
  };
  return *handlers;
}

void NexalisDll::withDelegate(const std::function<void(NexalisDllDelegate&)>& call) {
  std::shared_ptr<NexalisDllDelegate> delegate;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The shared pointer keeps the delegate alive during the call, and the call is made after the
    // lock is released. A delegate can therefore start a command or ask started(), which take the
    // same mutex, without a deadlock.
    delegate = delegate_.lock();
  }
  if (delegate) call(*delegate);
}

// Commands.

std::string NexalisDll::refusalReasonOf(const rx::Error& failure) {
  if (!failure.userInfo.isObject()) return std::string();
  const Json::Value& reason = failure.userInfo[kRefusalReasonKey];
  return reason.isString() ? reason.asString() : std::string();
}

Json::Value NexalisDll::refusalReason() const {
  // Asked on the thread that made the call: the library keeps one reason
  // per thread.
  char* text = nullptr;
  // The table may lack this function, and a zero return or a null text also means no reason; the
  // error then carries null as its userInfo.
  if (api_.NX_GetRefusalReason == nullptr || api_.NX_GetRefusalReason(&text) == 0 || text == nullptr) {
    return Json::Value();
  }
  Json::Value info(Json::objectValue);
  // The assignment copies the text, so the library's buffer can be freed right after it.
  info[kRefusalReasonKey] = text;
  std::free(text);
  return info;
}

NexalisDll::CommandSignal NexalisDll::signalFor(CommandBlock command) {
  // Checked when the signal is made. The life_ check inside covers the later moment of
  // subscription, when the bridge may be gone.
  if (!started()) return CommandSignal::fail(MakeError(kDomainNotStarted));
  std::weak_ptr<int> life = life_;
  return CommandSignal::create([this, life, command = std::move(command)](rx::SubscriberPtr<Json::Value> subscriber) {
           if (!life.lock()) {
             subscriber->sendError(MakeError(kDomainNotStarted));
             return rx::Disposable();
           }
           const int id = command();
           // An id of 0 means the library did not take the command, so no result will follow and
           // the subscriber must be failed here.
           if (id == 0) {
             subscriber->sendError(MakeError(kDomainNotStarted, refusalReason()));
             return rx::Disposable();
           }
           std::lock_guard<std::mutex> lock(mutex_);
           // The id is known only after the library has returned. A result that arrives in between
           // is not lost: finishCommand runs on the main queue as well and has to wait until this
           // block ends.
           activeCommands_[id] = subscriber;
           return rx::Disposable();
         })
      .subscribeOn(mainQueue())
      .replayLazily();
}

void NexalisDll::finishCommand(const Json::Value& event) {
  const Json::Value& idValue = event[NexalisKey_Event_IdCmd];
  if (!idValue.isInt()) return;
  rx::SubscriberPtr<Json::Value> subscriber;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto found = activeCommands_.find(idValue.asInt());
    if (found == activeCommands_.end()) return;  // never issued here, or already cancelled
    // Moving the subscriber out and erasing the entry under the lock means a command is settled at
    // most once. The subscriber is called later without the lock, so its reaction may issue the
    // next command.
    subscriber = std::move(found->second);
    activeCommands_.erase(found);
  }
  Json::Value result = event[NexalisKey_Event_Result];
  const Json::Value& status = event[NexalisKey_Event_CommandStatus];
  // A command that did not finish becomes an error whose domain is the status text, or empty if
  // the status is not a string, with the result as userInfo.
  if (!(status.isString() && status.asString() == NexalisCmdStatus_Finished)) {
    subscriber->sendError(MakeError(status.isString() ? status.asString() : std::string(), result));
    return;
  }
  if (result.isObject()) {
    const Json::Value& read = result;  // reads through a const view never add members
    const Json::Value& error = read[NexalisKey_CmdResult_Error];
    const bool ok = error.isString() && error.asString() == NexalisError_Ok;
    const Json::Value& message = read[NexalisKey_Event_Errmsg];
    // A finished command can still report a failure. If the error is not NexalisError_Ok, or is
    // missing, and a message is present, the delegate gets the message and the subscriber sees
    // NexalisError_Errmsg in place of the original error. Without a message the result goes on
    // unchanged.
    if (!ok && !message.isNull()) {
      const std::string text = message.isString() ? message.asString() : NXJson::json(message);
      withDelegate([&](NexalisDllDelegate& delegate) { delegate.nexalisCmdErrMsg(*this, text); });
      result[NexalisKey_CmdResult_Error] = NexalisError_Errmsg;
    }
  }
  // Failures of finished commands arrive here too, as a value rather than an error, so subscribers
  // must inspect the result.
  subscriber->sendNext(result);
  subscriber->sendCompleted();
}

void NexalisDll::cancelAsyncSignals() {
  std::map<int, rx::SubscriberPtr<Json::Value>> waiting;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Empties the table in one step, so the subscribers can be failed without the lock. Results
    // that come later for these ids find no entry and are dropped.
    waiting.swap(activeCommands_);
  }
  for (auto& [id, subscriber] : waiting) subscriber->sendError(MakeError(kDomainOffline));
}

size_t NexalisDll::activeCommandCount() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return activeCommands_.size();
}

NexalisDll::CommandSignal NexalisDll::connectDevice(const std::string& deviceId, const std::string& nodeId,
                                                    const std::optional<Json::Value>& parameters) {
  // The library is given an empty object, "{}", when there are no parameters or they are null.
  const std::string text =
      parameters && !parameters->isNull() ? NXJson::json(*parameters) : NXJson::json(Json::Value(Json::objectValue));
  const NxApi& api = api_;
  return signalFor([&api, deviceId, nodeId, text] {
    // The library takes the node before the device, the reverse of this method's parameters. Both
    // are strings, so a mix-up would still compile. The texts are captured by value because the
    // call happens only on subscription.
    return api.NX_ConnectDeviceLangAsync(nodeId.c_str(), deviceId.c_str(), text.c_str(), kLanguage, kDefaultTimeout);
  });
}

NexalisDll::CommandSignal NexalisDll::disconnect(const std::string& connectionId) {
  const NxApi& api = api_;
  return signalFor([&api, connectionId] {
    return api.NX_DisconnectByConnIdLangAsync(connectionId.c_str(), kLanguage, kDefaultTimeout);
  });
}

NexalisDll::CommandSignal NexalisDll::disconnectAll() {
  const NxApi& api = api_;
  return signalFor([&api] { return api.NX_DisconnectAll(); });
}

NexalisDll::CommandSignal NexalisDll::setDescription(const std::string& description, const std::string& deviceId,
                                                     const std::string& nodeId) {
  const NxApi& api = api_;
  return signalFor([&api, description, deviceId, nodeId] {
    return api.NX_SetDeviceDescriptionAsync(nodeId.c_str(), deviceId.c_str(), description.c_str(), kDefaultTimeout);
  });
}

NexalisDll::CommandSignal NexalisDll::unshareDevice(const std::string& deviceId, const std::string& nodeId) {
  const NxApi& api = api_;
  return signalFor([&api, deviceId, nodeId] {
    // Unsharing is a change of status to listed, while sharing sets the status to online through
    // the extended call that also takes the multiconnect flag.
    return api.NX_SetDeviceStatusAsync(nodeId.c_str(), deviceId.c_str(), NexalisValue_DeviceDevStatus_Listed,
                                       kDefaultTimeout);
  });
}

NexalisDll::CommandSignal NexalisDll::shareDevice(const std::string& deviceId, const std::string& nodeId,
                                                  bool multiconnect) {
  const NxApi& api = api_;
  return signalFor([&api, deviceId, nodeId, multiconnect] {
    return api.NX_SetDeviceStatusExAsync(nodeId.c_str(), deviceId.c_str(), NexalisValue_DeviceDevStatus_Online,
                                         multiconnect ? 1 : 0, kDefaultTimeout);
  });
}

NexalisDll::CommandSignal NexalisDll::lock(bool lock, const std::string& deviceId, const std::string& nodeId) {
  const NxApi& api = api_;
  return signalFor([&api, lock, deviceId, nodeId] {
    return api.NX_LockDeviceAsync(nodeId.c_str(), deviceId.c_str(), lock ? 1 : 0, kDefaultTimeout);
  });
}

NexalisDll::CommandSignal NexalisDll::logoutComputer(const std::string& nodeId) {
  const NxApi& api = api_;
  return signalFor(
      [&api, nodeId] { return api.NX_LogoutComputerLangAsync(nodeId.c_str(), kLanguage, kDefaultTimeout); });
}

NexalisDll::CommandSignal NexalisDll::loginWithEmail(const std::string& email, const std::string& password) {
  const NxApi& api = api_;
  return signalFor([&api, email, password] {
    return api.NX_LoginComputerLangAsync(email.c_str(), password.c_str(), kLanguage, kDefaultTimeout);
  });
}

NexalisDll::CommandSignal NexalisDll::loginWithToken(const std::string& token) {
  const NxApi& api = api_;
  return signalFor(
      [&api, token] { return api.NX_LoginComputerByTokenLangAsync(token.c_str(), kLanguage, kDefaultTimeout); });
}

NexalisDll::CommandSignal NexalisDll::addInvite(const std::string& email, const std::string& deviceId,
                                                const std::string& nodeId) {
  const NxApi& api = api_;
  return signalFor([&api, email, deviceId, nodeId] {
    // The order here is node, device, then e-mail, again different from the parameters.
    return api.NX_MakeInviteLangAsync(nodeId.c_str(), deviceId.c_str(), email.c_str(), kLanguage, kDefaultTimeout);
  });
}

NexalisDll::CommandSignal NexalisDll::deleteInvite(const std::string& inviteId) {
  const NxApi& api = api_;
  return signalFor(
      [&api, inviteId] { return api.NX_DeleteInviteLangAsync(inviteId.c_str(), kLanguage, kDefaultTimeout); });
}

NexalisDll::CommandSignal NexalisDll::getServerVersion() {
  const NxApi& api = api_;
  return signalFor([&api] { return api.NX_GetServerVersionAsync(kDefaultTimeout); });
}

NexalisDll::CommandSignal NexalisDll::sendMulticonnectRequest(const Json::Value& parameters) {
  // Serialised now rather than in the block, so later changes to the caller's value do not reach
  // the request.
  const std::string text = NXJson::json(parameters);
  const NxApi& api = api_;
  return signalFor([&api, text] {
    return api.NX_SendEmailAsync(NexalisValue_EmailTemplateName_DongleMulticonnectRequest, text.c_str(),
                                 kDefaultTimeout);
  });
}

// Development replay.

void NexalisDll::mockEvents(const Json::Value& events) {
  std::lock_guard<std::mutex> lock(Mock().mutex);
  // Read by the next startWithDelegate; a bridge that has already started is not affected.
  Mock().events = events;
}

bool NexalisDll::mockEventsFromFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) return false;
  const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  // A file that is empty or cannot be opened fails without a log line; the failures below each log
  // one.
  if (text.empty()) return false;
  NX_LOGGER(kLogChannel);
  Json::Value events;
  std::string reason;
  if (!JSON::ParseText(text, events, kStrict, &reason)) {
    logger.Error("events file %s is not JSON: %s", path.c_str(), reason.c_str());
    return false;
  }
  if (!events.isArray()) {
    logger.Error("events file %s is not an array of events", path.c_str());
    return false;
  }
  // Every entry is checked before anything is stored, so a bad file leaves earlier mock events in
  // place. An empty array passes.
  for (const Json::Value& event : events) {
    if (!event.isObject()) {
      logger.Error("events file %s holds an event that is not an object", path.c_str());
      return false;
    }
  }
  mockEvents(events);
  return true;
}

bool NexalisDll::isMocking() {
  std::lock_guard<std::mutex> lock(Mock().mutex);
  return Mock().events.has_value();
}

void NexalisDll::endMocking() {
  std::lock_guard<std::mutex> lock(Mock().mutex);
  Mock().events.reset();
}

}  // namespace nexalis::gui
