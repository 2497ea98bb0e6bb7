// The daemon's messages as the control library reads them, and what the
// library then hands nxcli and the application.
//
// The library side: one controller with its model and events queue on a
// manual clock, and one command manager over a recorded pipe; every message
// goes to CCommandManager::ParseInThread as the pipe's channel hands it on
// (an object whose "cmd" and "tag" are texts, as its text), so it reaches the
// notification handlers, the answer handlers of the commands the library
// sent, and the converters between them. Each input is a list of lines,
//   <kind byte> <argument byte> <text>
// kind % 4:
//   0  a notification: the text is the message; an argument (its low 7
//      bits) below the number of notification words sets its "cmd" to one
//      of them; with a kind byte of 0x80 and up the text goes to
//      ParseInThread as it stands when it is not JSON or is a message the
//      channel passes on
//   1  an answer to the n-th command waiting (argument, its low 7 bits):
//      the text is the message, given that command's "tag" (and "err": "OK"
//      when it has none)
//   (for 0 and 1, argument bit 7 makes every text of the message but its
//   "cmd", "tag" and "err" at least 64 bytes long by repeating it)
//   2  the library sends one of its commands (argument), with the text's
//      pieces between '|' as its values
//   3  the clock moves on (argument x 50 ms): time-outs and deferred sends
//      fire
// After each line the events are fetched; every input ends with the waiting
// commands cleared as a dropped pipe clears them, then nxcli's listings run
// over what the library holds and the application's bridge gets the input's
// events in one batch.
//
// Oracles, after each line (the last two once an input):
//   - every notification is answered exactly once, "OK" under its own "cmd"
//     and "tag"; an answer is never answered; what the library sends is
//     a message that frames and reads back;
//   - an answer ends its command: it waits no more;
//   - text that is not JSON is dropped: nothing is sent and every command
//     still waits;
//   - the events read as a JSON array of objects (no text when none is
//     queued); a chat event carries the daemon's members as they came, its
//     "event" among them, so no more is asked of an event's members here
//     than of nxcli and the application, which read them;
//   - the queries nxcli and the application ask give JSON of their kind (a
//     list of node or device ids, an object for a node, device or
//     invitation);
//   - nxcli's listings (show-local, show-remote, show-invite, each with
//     devices, verbose and invitations) print over those queries without
//     failing, and the application's bridge hands every event to its model
//     feed, which writes the application's model, without failing.
#include <json/value.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/Executor.h"
#include "cli/Library.h"
#include "cli/Listings.h"
#include "cli/Output.h"
#include "common/core/Logging.h"
#include "common/json/FrameReader.h"
#include "control/CommandManager.h"
#include "control/ConnectParameters.h"
#include "control/DllController.h"
#include "control/DllModel.h"
#include "control/JsonValueText.h"
#include "control/ProxySettings.h"
#include "control/query/Queries.h"
#include "fuzz/ChannelCommands.h"
#include "fuzz/RecordingClient.h"
#include "fuzz/Utf8Text.h"
#include "gui/bridge/NexalisDll.h"
#include "gui/model/Model.h"
#include "gui/model/ModelEventFeed.h"
#include "gui/testing/ManualMainQueue.h"
#include "tests/support/EventsQueueDoubles.h"

namespace {

using namespace nexalis;
using control::CCommandManager;
using control::CDllController;

// The notifications the library has handlers for, and one it has not.
const std::vector<std::string> kWords = {
    "node_info",      "notify_list_devs",  "banner",      "request_login", "required_software_upgrade",
    "service_status", "connection_status", "chat_msg",    "chat_status",   "multiconn_bwlist",
    "team",           "unknown_notice"};
constexpr int64_t kStepMs = 50;
constexpr uint8_t kRawKind = 0x80;  // and up, with kind % 4 == 0: text as it stands
constexpr uint8_t kStretch = 0x80;  // argument bit of kinds 0 and 1: every text made long
constexpr size_t kStretchedBytes = 64;  // at least, by repeating the text
constexpr int kCommandTimeoutMs = 60000;

[[noreturn]] void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

// The daemon's end of the pipe: what the library sends on it.
using Pipe = fuzzing::RecordingClient;

// nxcli's library: its queries go to the target's controller, its commands
// are refused.
class CliLibrary : public cli::ILibrary {
 public:
  explicit CliLibrary(CDllController::Ptr controller) : controller_(std::move(controller)) {}

  bool IsLoggedIn() override { return control::query::IsLoggedIn(controller_) == 1; }
  void LimitPipeSetUpWait(int ms) override { control::query::LimitPipeSetUpWait(controller_, ms); }
  bool GetStatus(std::string* out) override { return Take(control::query::GetStatus(controller_, Out()), out) > 0; }
  int GetComputers(const std::string& filter, std::string* out) override {
    return Take(control::query::GetComputers(controller_, filter, Out()), out);
  }
  bool GetComputerInfo(const std::string& computer, std::string* out) override {
    return Take(control::query::GetComputerInfo(controller_, computer, Out()), out) > 0;
  }
  int GetComputerDevices(const std::string& computer, std::string* out) override {
    return Take(control::query::GetComputerDevices(controller_, computer, Out()), out);
  }
  bool GetDeviceInfo(const std::string& computer, const std::string& device, std::string* out) override {
    return Take(control::query::GetDeviceInfo(controller_, computer, device, Out()), out) > 0;
  }
  bool GetInviteInfo(const std::string& invite, std::string* out) override {
    return Take(control::query::GetInviteInfo(controller_, invite, Out()), out) > 0;
  }
  bool GetEmail(std::string* out) override { return Take(control::query::GetEmail(controller_, Out()), out) > 0; }
  bool GetVersion(std::string* out) override { return Take(control::query::GetVersion(Out()), out) > 0; }
  bool SetEventCallback(EventCallback) override { return false; }
  bool EnableEventsQueue(bool) override { return false; }
  bool GetEvents(int, std::string*) override { return false; }
  int LoginComputerAsync(const std::string&, const std::string&, int) override { return 0; }
  int LogoutComputerAsync(const std::string&, int) override { return 0; }
  int SetComputerNameAsync(const std::string&, const std::string&, int) override { return 0; }
  int ConnectDeviceAsync(const std::string&, const std::string&, const std::string&, int) override { return 0; }
  int DisconnectDeviceAsync(const std::string&, const std::string&, int) override { return 0; }
  int ForgetConnectionAsync(const std::string&, const std::string&, int) override { return 0; }
  int ChangeExistingConnectionParametersAsync(const std::string&, const std::string&, const std::string&,
                                              int) override {
    return 0;
  }
  int SetDeviceDescriptionAsync(const std::string&, const std::string&, const std::string&, int) override {
    return 0;
  }
  int LockDeviceAsync(const std::string&, const std::string&, bool, int) override { return 0; }
  int MakeInviteAsync(const std::string&, const std::string&, const std::string&, int) override { return 0; }
  int DeleteInviteAsync(const std::string&, int) override { return 0; }
  int AcceptInviteAsync(const std::string&, int) override { return 0; }
  int SetProxySettingsAsync(const std::string&, int) override { return 0; }
  bool GetRefusalReason(std::string*) override { return false; }
  bool GetProxySettings(std::string*, int) override { return false; }
  bool GetDefaultConnectParameters(std::string*) override { return false; }
  bool SetDefaultConnectParameters(const std::string&) override { return false; }

 private:
  char** Out() {
    text_ = nullptr;
    return &text_;
  }
  // The query's result; its text (freed) into out.
  int Take(int result, std::string* out) {
    if (text_ != nullptr) {
      if (out != nullptr) *out = text_;
      std::free(text_);
      text_ = nullptr;
    }
    return result;
  }

  CDllController::Ptr controller_;
  char* text_ = nullptr;
};

// The library table of the application's bridge: only what starting it and
// handing it events call.
void Init() {}
void Deinit() {}
int SetCallback(NX_EventCallback) { return 1; }
int EnableQueue(NX_BOOL) { return 1; }
NX_BOOL GetNoEvents(int, char**) { return 0; }

gui::NxApi BridgeTable() {
  gui::NxApi api{};
  api.InitNexalisLib = Init;
  api.DeinitNexalisLib = Deinit;
  api.NX_SetEventCallback = SetCallback;
  api.NX_EnableEventsQueue = EnableQueue;
  api.NX_GetEvents = GetNoEvents;
  return api;
}

struct World {
  std::shared_ptr<Testing::ManualTimer> timer = std::make_shared<Testing::ManualTimer>();
  CDllController::Ptr controller;
  std::shared_ptr<control::CDllModel> model;
  CCommandManager::Ptr manager;
  std::shared_ptr<Pipe> pipe = std::make_shared<Pipe>();
  std::unique_ptr<CliLibrary> cli;
  gui::Testing::ManualMainQueue mainQueue;
  gui::NxApi table = BridgeTable();
  std::unique_ptr<gui::NexalisDll> bridge;
  std::shared_ptr<gui::ModelEventFeed> feed = std::make_shared<gui::ModelEventFeed>();
  // nxcli polls for the daemon's readiness without pauses.
  std::unique_ptr<cli::ScopedTiming> timing;
};

World& TheWorld() {
  static World* world = [] {
    Core::Logging::SetLevel(0, 0);  // log lines cost more than the messages
    auto* made = new World();
    CDllController::Options options;
    options.scheduler = made->timer;
    options.clock = [] { return int64_t{1000}; };
    made->controller = CDllController::Create(options);
    made->model = control::CDllModel::Create();
    made->controller->SetModel(made->model);
    made->controller->EnableEventsQueue(true);
    made->manager = CCommandManager::Create(made->controller.get());
    made->cli = std::make_unique<CliLibrary>(made->controller);
    cli::Timing timing;
    timing.poll_scale = 0;
    timing.pause = [](std::chrono::duration<double, std::milli>) {};
    made->timing = std::make_unique<cli::ScopedTiming>(timing);
    made->bridge = std::make_unique<gui::NexalisDll>(made->table, &made->mainQueue, [](std::chrono::microseconds) {});
    made->bridge->startWithDelegate(made->feed);
    return made;
  }();
  return *world;
}

// The pieces of a text between '|'.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> pieces;
  size_t at = 0;
  for (;;) {
    const size_t bar = text.find('|', at);
    pieces.push_back(text.substr(at, bar == std::string::npos ? std::string::npos : bar - at));
    if (bar == std::string::npos) break;
    at = bar + 1;
  }
  pieces.resize(std::max<size_t>(pieces.size(), 4));
  return pieces;
}

// Sends one of the library's commands; the tags it was sent under.
void SendCommand(World& world, uint8_t which, const std::string& text) {
  const std::vector<std::string> v = Pieces(text);
  CDllController& controller = *world.controller;
  CCommandManager& manager = *world.manager;
  const JSON::Connection::Ptr pipe = world.pipe;
  Json::Value parameters(Json::objectValue);
  parameters["values"] = text;
  auto operation = [&](const char* name) {
    const uint32_t id = controller.CreateAsyncCommand(name, kCommandTimeoutMs, parameters);
    controller.ConfirmAsyncCommandStarted(id, true);
    return id;
  };
  Json::Value json;
  std::string error;
  if (!JSON::JsonDecoder(v[3].data(), v[3].size(), json, error)) json = Json::Value();
  switch (which % 19) {
    case 0:
      manager.SendCommand_GetLocalListDev(pipe);
      break;
    case 1:
      manager.SendCommand_GetProxySettings(pipe, -1);
      break;
    case 2: {
      auto connect = control::ConnectParameters::Create(v[0], v[1], v[2], "lz4", CDllController::kEncryption,
                                                        (which & 32) != 0 ? "true" : "");
      connect->link = json;
      manager.SendCommand_Connect(pipe, connect, "en", -1, operation("ConnectDevice"));
      break;
    }
    case 3:
      manager.SendCommand_Disconnect(pipe, v[0], "en", -1, operation("DisconnectDevice"));
      break;
    case 4:
      manager.SendCommand_ChangeConnectionParameters(pipe, v[0], json, -1, operation("ChangeConnectionParameters"));
      break;
    case 5:
      manager.SendCommand_ForgetConnection(pipe, v[0], v[1], -1, operation("ForgetConnection"));
      break;
    case 6:
      manager.SendCommand_AddInvite(pipe, v[0], v[1], v[2], "en", -1, operation("MakeInvite"));
      break;
    case 7:
      manager.SendCommand_DelInvite(pipe, v[0], "en", -1, operation("DeleteInvite"));
      break;
    case 8:
      manager.SendCommand_AcceptInvite(pipe, v[0], "en", -1, operation("AcceptInvite"));
      break;
    case 9:
      manager.SendCommand_SendEmail(pipe, v[0], json, -1, operation("SendEmail"));
      break;
    case 10:
      manager.SendCommand_SetDeviceDescription(pipe, v[0], v[1], -1, operation("SetDeviceDescription"));
      break;
    case 11:
      manager.SendCommand_SetDeviceStatus(pipe, v[0], v[1], v[2], -1, operation("SetDeviceStatus"));
      break;
    case 12:
      manager.SendCommand_SetDisconnectTimeout(pipe, v[0], std::atoi(v[1].c_str()), -1,
                                               operation("SetDisconnectTimeout"));
      break;
    case 13:
      manager.SendCommand_SetComportName(pipe, v[0], v[1], v[2], -1, operation("SetComportName"));
      break;
    case 14:
      manager.SendCommand_SetComputerName(pipe, v[0], v[1], "en", -1, operation("SetComputerName"));
      break;
    case 15:
      manager.SendCommand_DeleteNode(pipe, v[0], "en", -1, operation("LogoutComputer"));
      break;
    case 16:
      manager.SendCommand_SetProxySettings(pipe, control::ProxySettings::JsonToProxySettings(json), -1,
                                           operation("SetProxySettings"));
      break;
    case 17:
      manager.SendCommand_DisconnectAll(pipe, operation("DisconnectAll"));
      break;
    default: {
      const uint32_t id = operation("LoginComputer");
      CDllController* owner = &controller;
      manager.SendCommand_SetCertificate(
          pipe, v[0], v[1], v[2], -1, id,
          [owner](uint32_t done, const Json::Value& answer) { owner->SetCmdResult(done, answer); },
          [owner](uint32_t done, bool) { owner->SetCmdTimeout(done); });
      break;
    }
  }
}

// What the library sent: commands (kept with their tags, in order) and
// answers to notifications.
struct Sent {
  std::vector<Json::Value> answers;
};

Sent TakeSent(World& world, std::vector<std::string>& tags) {
  Sent sent;
  for (const Pipe::Sent& each : world.pipe->TakeSent()) {
    const Json::Value& message = each.message;
    if (!message.isObject()) Fail("a message sent that is no object");
    fuzzing::CheckFrames(message);
    if (message.isMember("err")) {
      sent.answers.push_back(message);
      continue;
    }
    if (!message["tag"].isString() || !message["cmd"].isString()) Fail("a command sent without its word or tag as texts");
    tags.push_back(message["tag"].asString());
  }
  if (!world.pipe->TakeReplies().empty()) Fail("a reply sent outside a message");  // answers go out as messages
  return sent;
}

bool IsTextList(const std::string& text) {
  Json::Value list;
  if (!JSON::StringToValue(text, list) || !list.isArray()) return false;
  for (const Json::Value& id : list) {
    if (!id.isString()) return false;
  }
  return true;
}

bool IsObjectText(const std::string& text) {
  Json::Value object;
  return JSON::StringToValue(text, object) && object.isObject();
}

// The queries of nxcli and the application give JSON of their kind.
void CheckQueries(World& world) {
  CDllController& controller = *world.controller;
  std::string text;
  for (const char* filter : {"", "all", "online", "offline", "invite"}) {
    text.clear();
    if (controller.GetNodes(filter, text) >= 0 && !IsTextList(text)) Fail("a node list that is no list of texts");
  }
  std::vector<std::string> nodes;
  Json::Value list;
  text.clear();
  if (controller.GetNodes("", text) >= 0 && JSON::StringToValue(text, list)) {
    for (const Json::Value& id : list) nodes.push_back(id.asString());
  }
  text.clear();
  if (controller.GetLocalNodeInfo(text) == 1 && !text.empty() && !IsObjectText(text)) Fail("this computer's description that is no object");
  text.clear();
  if (controller.GetLocalDeviceIds(text) >= 0 && !IsTextList(text)) Fail("a device list that is no list of texts");
  for (const std::string& node : nodes) {
    text.clear();
    if (controller.GetNodeInfo(node, text) == 1 && !text.empty() && !IsObjectText(text)) Fail("a node's description that is no object");
    text.clear();
    if (controller.GetNodeDeviceIds(node, text) < 0) continue;
    Json::Value devices;
    if (!JSON::StringToValue(text, devices) || !devices.isArray()) Fail("a node's device list that is no array");
    for (const Json::Value& device : devices) {
      if (!device.isString()) Fail("a device id that is no text");
      text.clear();
      if (controller.GetNodeDeviceInfo(node, device.asString(), text) == 1 && !text.empty() && !IsObjectText(text)) {
        Fail("a device's description that is no object");
      }
    }
  }
}

// The events read as the library's users read them.
Json::Value CheckEvents(World& world) {
  const std::string text = world.controller->GetEvents(-1);
  Json::Value events(Json::arrayValue);
  if (text.empty()) return events;  // none queued
  if (!JSON::StringToValue(text, events) || !events.isArray()) Fail("events that are no JSON array");
  for (const Json::Value& event : events) {
    if (!event.isObject()) {
      std::fprintf(stderr, "an event that is no object: %s\n", JSON::ValueToString(event).c_str());
      std::abort();
    }
  }
  return events;
}

// nxcli's listings and the application's model over what the library holds.
void RunUsers(World& world, const Json::Value& events) {
  {
    cli::ScopedLibrary library(*world.cli);
    cli::CapturedOutput output;
    cli::ShowLocalComputer(true, true, true);
    cli::ShowRemoteComputers(true, true, true, true, true);
    cli::ShowInviteComputers(true, true, true, true);
  }
  if (events.empty()) return;
  world.bridge->handleEvents(events);
  world.bridge->waitForEventsQueue();
  world.mainQueue.runPending();
}

// Makes every text of the value (not the top level's "cmd", "tag" and "err") at
// least kStretchedBytes long by repeating it: a text that grows past a
// buffer's size is one bit away from any seed.
void Stretch(Json::Value& value, bool top) {
  if (value.isString()) {
    const std::string text = value.asString();
    if (text.empty()) return;
    std::string longer = text;
    while (longer.size() < kStretchedBytes) longer += text;
    value = longer;
    return;
  }
  if (value.isArray()) {
    for (Json::Value& element : value) Stretch(element, false);
    return;
  }
  if (!value.isObject()) return;
  for (const std::string& name : value.getMemberNames()) {
    if (top && (name == "cmd" || name == "tag" || name == "err")) continue;
    Stretch(value[name], false);
  }
}

// Text as it came: text that does not read as JSON is dropped without a
// word and ends no command. Text that reads as JSON reaches the library only
// as a message the channel passes on; one with "err" is not answered.
void RawText(World& world, const std::string& text, std::vector<std::string>& waiting) {
  Json::Value message;
  const bool json = JSON::StringToValue(text, message);
  std::string reason;
  if (json && (!JSON::IsChannelMessage(message, reason) || !fuzzing::IsUtf8(message["tag"].asString()) ||
               !fuzzing::IsUtf8(message["cmd"].asString()))) {
    return;
  }
  const std::vector<std::string> before = waiting;
  world.manager->ParseInThread(world.pipe, text);
  const Sent sent = TakeSent(world, waiting);
  if (!json) {
    if (waiting.size() != before.size()) Fail("text that is no JSON made the library send");
    if (!sent.answers.empty()) Fail("text that is no JSON was answered");
    for (const std::string& tag : before) {
      if (!world.manager->IsWaiting(tag)) Fail("text that is no JSON ended a command");
    }
  } else if (message.isMember("err") && !sent.answers.empty()) {
    Fail("an answer was answered");
  }
}

void RunLine(World& world, uint8_t kind, uint8_t argument, const char* text, size_t size,
             std::vector<std::string>& waiting, Json::Value& batch) {
  switch (kind % 4) {
    case 0:
      if (kind >= kRawKind) {
        RawText(world, std::string(text, size), waiting);
        break;
      }
      [[fallthrough]];
    case 1: {
      Json::Value message;
      std::string error;
      if (!JSON::JsonDecoder(text, size, message, error) || !message.isObject()) return;
      const bool answer = kind % 4 == 1;
      if (answer) {
        if (waiting.empty()) return;
        const size_t which = (argument & ~kStretch) % waiting.size();
        message["tag"] = waiting[which];
        if (!message.isMember("err")) message["err"] = "OK";
        waiting.erase(waiting.begin() + static_cast<long>(which));
      } else if ((argument & ~kStretch) < kWords.size()) {
        message["cmd"] = kWords[argument & ~kStretch];
      }
      if ((argument & kStretch) != 0) Stretch(message, true);
      std::string reason;
      if (!JSON::IsChannelMessage(message, reason)) return;  // the channel drops it
      const std::string tag = message["tag"].asString();
      // The daemon's words and tags are its own UTF-8 texts (the library
      // hands a message on as text, where anything else becomes U+FFFD).
      if (!fuzzing::IsUtf8(tag) || !fuzzing::IsUtf8(message["cmd"].asString())) return;
      world.manager->ParseInThread(world.pipe, JSON::ValueToString(message));
      const Sent sent = TakeSent(world, waiting);
      if (answer || message.isMember("err")) {
        if (!sent.answers.empty()) Fail("an answer was answered");
        if (world.manager->IsWaiting(tag)) Fail("an answer left its command waiting");
      } else {
        if (sent.answers.size() != 1) Fail("a notification not answered exactly once");
        const Json::Value& ok = sent.answers.front();
        if (ok["cmd"] != message["cmd"] || ok["tag"] != message["tag"] || ok["err"] != "OK") {
          Fail("a notification answered under another word or tag");
        }
      }
      break;
    }
    case 2:
      SendCommand(world, argument, std::string(text, size));
      if (!TakeSent(world, waiting).answers.empty()) Fail("an answer sent with a command");
      break;
    default:
      world.timer->Advance(argument * kStepMs);
      if (!TakeSent(world, waiting).answers.empty()) Fail("an answer sent as time passed");
      break;
  }
  // What no longer waits (answered, timed out) cannot be answered again.
  std::vector<std::string> still;
  for (const std::string& tag : waiting) {
    if (world.manager->IsWaiting(tag)) still.push_back(tag);
  }
  waiting.swap(still);
  CheckQueries(world);
  for (const Json::Value& event : CheckEvents(world)) batch.append(event);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  // Each input starts from a library model, a command manager and an
  // application model of its own, without commands waiting or events
  // queued.
  world.model = control::CDllModel::Create();
  // The pipe is up (the daemon's messages come on it), and queries answer
  // with what has come without waiting for more.
  world.model->SetNewPipeStatus(control::CDllModel::EPS_connected);
  control::CDllModel::QueryWaits none;
  none.status_ms = none.data_ms = none.account_ms = none.first_status_ms = none.local_tree_ms = 0;
  world.model->SetQueryWaits(none);
  world.controller->SetModel(world.model);
  world.manager = CCommandManager::Create(world.controller.get());
  gui::ScopedModel model;
  std::vector<std::string> waiting;
  Json::Value batch(Json::arrayValue);  // the input's events, in order
  fuzzing::ForEachLine(data, size, [&](uint8_t kind, uint8_t argument, const char* text, size_t length) {
    RunLine(world, kind, argument, text, length, waiting, batch);
  });
  world.manager->ClearAllWaitingCommands();
  // Every operation's own time-out, and the events' debounce.
  world.timer->Advance(2 * kCommandTimeoutMs);
  for (const Json::Value& event : CheckEvents(world)) batch.append(event);
  RunUsers(world, batch);
  world.pipe->TakeSent();
  world.pipe->TakeReplies();
  return 0;
}
