/*
 * Keeps a client's in-memory picture of the daemon (pipe and server status, this computer's tree,
 * the remote trees, invites, banners, lists) and answers queries about it as JSON text. Incoming
 * reports are stored under a mutex or in atomics, then an event is raised and the callbacks run
 * with no lock held. The command-line queries first wait, for a limited time, on those events and
 * then read the same state, so a lock is taken after the waits. Losing the pipe forgets the
 * account's data and lowers the data events. The default connection parameters live apart, in a
 * settings file that is read again on each access.
 */
#include "control/DllModel.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>
#include <memory>
#include <utility>

#include <json/writer.h>

#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "common/settings/Paths.h"
#include "control/ControlProtocolWords.h"
#include "control/Converters.h"
#include "control/JsonValueText.h"
#include "control/Mapper.h"
#include "control/RefusalReason.h"

namespace nexalis::protocol {

namespace {
constexpr const char* kBestSize = "bestsize";
constexpr const char* kBestSpeed = "bestspeed";
constexpr const char* kZlib = "zlib";
constexpr const char* kLz4 = "lz4";
}  // namespace

// Maps the two alias words to compressor names: "bestsize" gives "zlib" and "bestspeed" gives
// "lz4". Any other value, such as "zlib" itself or an empty text, comes back unchanged, so
// converting twice does no harm.
std::string ConvertCompressAliasToReal(const std::string& value) {
  if (value == kBestSize) return kZlib;
  if (value == kBestSpeed) return kLz4;
  return value;
}

}  // namespace nexalis::protocol

namespace nexalis::control {

namespace outward = control_protocol;

namespace {

constexpr int kLogChannel = 0;

// The settings file and what it holds.
constexpr const char* kSettingsFileName = "nexalis.cfg";
// This is the alias, not a compressor name; ConvertCompressAliasToReal turns it into "lz4".
constexpr const char* kDefaultCompress = "bestspeed";
// The default is the text "true", not a JSON boolean; readers go through ScalarText, which accepts
// both forms.
constexpr const char* kDefaultReconnect = "true";
// A settings file is a few lines; anything larger is not read.
constexpr off_t kMaxConfigFileBytes = 1 << 20;  // bytes
// The styled writer's indentation, one level.
constexpr const char* kStyledIndentation = "   ";

// The "status" object of "status_changed": member names and value words.
constexpr const char* kStatusPipe = "pipe";
constexpr const char* kStatusServer = "server";
constexpr const char* kStatusUsbDriver = "usb_driver";
constexpr const char* kStatusSerialDriver = "serial_driver";
constexpr const char* kPipeDisconnected = "disconnected";
constexpr const char* kPipeConnected = "connected";
constexpr const char* kPipeBroken = "broken";
constexpr const char* kPipeBusy = "busy";
constexpr const char* kServerWaiting = "waiting";
constexpr const char* kServerLoginRequired = "login_required";
constexpr const char* kServerDisconnected = "disconnected";
constexpr const char* kServerConnected = "connected";
constexpr const char* kServerUpgradeRequired = "server_upgrade_required";
constexpr const char* kDriverOk = "OK";
constexpr const char* kDriverError = "error";

// Tree members the model adds, and the invite records' members.
constexpr const char* kLocal = "local";
constexpr const char* kFrom = "from";
constexpr const char* kTo = "to";

// The computer filter's kinds and the dash between a state and a kind.
constexpr char kFilterDash = '-';
constexpr const char* kKindLocal = "local";
constexpr const char* kKindRemote = "remote";
constexpr const char* kKindOther = "other";
constexpr const char* kKindMy = "my";
constexpr const char* kKindAll = "all";

// Banner notifications and banners.
constexpr const char* kPartial = "partial";
constexpr const char* kBanners = "banners";
constexpr const char* kValid = "valid";

// A text member; "" when the value is not an object, the member is missing
// or it is not a text.
std::string TextMember(const Json::Value& object, const char* key) {
  const Json::Value& member = MemberOf(object, key);
  return member.isString() ? member.asString() : std::string();
}

// A scalar read as text: a text as it is, a boolean "true" or "false", a
// number its JSON text; "" for anything else.
std::string ScalarText(const Json::Value& value) {
  if (value.isString() || value.isBool() || value.isNumeric()) return ValueText(value);
  return {};
}

// The objects of an array member; none when the member is not an array.
std::vector<const Json::Value*> ObjectElements(const Json::Value& object, const char* key) {
  std::vector<const Json::Value*> elements;
  const Json::Value& list = MemberOf(object, key);
  if (!list.isArray()) return elements;
  for (const Json::Value& element : list) {
    if (element.isObject()) elements.push_back(&element);
  }
  return elements;
}

// A stored copy of a tree: without "tag".
Json::Value StoredTree(const Json::Value& tree) {
  Json::Value copy = tree;
  if (copy.isObject()) copy.removeMember(outward::kTag);
  return copy;
}

// The device of a tree whose "id_device" is the given id; null when none.
const Json::Value* FindDevice(const Json::Value& tree, const std::string& device_id) {
  for (const Json::Value* device : ObjectElements(tree, outward::kDevices)) {
    if (TextMember(*device, outward::kIdDevice) == device_id) return device;
  }
  return nullptr;
}

// One invite record per invite of every device of the tree, keyed by the
// invite id; from and to name the sharing and the invited account (to
// empty: the invite's own "email").
std::map<std::string, Json::Value> InvitesOfTree(const Json::Value& tree, const std::string& node_id,
                                                 const std::string& from, const std::string& to) {
  NX_LOGGER(kLogChannel);
  std::map<std::string, Json::Value> index;
  for (const Json::Value* device : ObjectElements(tree, outward::kDevices)) {
    const std::string device_id = TextMember(*device, outward::kIdDevice);
    for (const Json::Value* invite : ObjectElements(*device, outward::kInvites)) {
      const std::string invite_id = TextMember(*invite, outward::kIdInvite);
      if (invite_id.empty()) {
        logger.Warning("Computer '%s', device '%s': an invite without a text id is left out", node_id.c_str(),
                       device_id.c_str());
        continue;
      }
      Json::Value record(Json::objectValue);
      record[kFrom] = from;
      record[kTo] = to.empty() ? TextMember(*invite, outward::kEmail) : to;
      record[outward::kIdComp] = node_id;
      record[outward::kIdDevice] = device_id;
      record[outward::kStatus] = TextMember(*invite, outward::kStatus);
      // An invite id met twice in one tree keeps the later record, since the map holds one entry
      // per id.
      index[invite_id] = std::move(record);
    }
  }
  return index;
}

// "compress" and "reconnect" with their default values.
Json::Value DefaultParametersObject() {
  Json::Value defaults(Json::objectValue);
  defaults[outward::kCompress] = kDefaultCompress;
  defaults[outward::kReconnect] = kDefaultReconnect;
  return defaults;
}

// Whether a member name of the value, at any depth, holds a NUL character.
bool HasNameWithNul(const Json::Value& value) {
  if (value.isObject()) {
    for (auto member = value.begin(); member != value.end(); ++member) {
      if (member.name().find('\0') != std::string::npos || HasNameWithNul(*member)) return true;
    }
  } else if (value.isArray()) {
    for (const Json::Value& element : value) {
      if (HasNameWithNul(element)) return true;
    }
  }
  return false;
}

// The value pretty-printed by the styled writer. That writer cuts a member
// name at its first NUL, which would change the name (or make two members
// of one name); such a value is written by the stream writer with the same
// indentation, which keeps every name whole.
std::string StyledText(const Json::Value& value) {
  // The ordinary case stays with the styled writer; the recursive check runs first because the cut
  // name could not be recognised in the finished text.
  if (!HasNameWithNul(value)) {
    Json::StyledWriter writer;
    return writer.write(value);
  }
  Json::StreamWriterBuilder builder;
  builder["indentation"] = kStyledIndentation;
  // The stream writer ends without a line break and the styled writer with one; adding it gives
  // both paths the same ending.
  return Json::writeString(builder, value) + "\n";
}

// The settings path a test chose ("" for the data directory's file), and the
// guard that makes each read-modify-write of the file whole.
std::mutex settings_mutex;
// Guarded by settings_mutex, which GetDllSettingsPath takes for a moment to read it.
std::string settings_path_for_test;

// The stored default parameters as an object: the file's object when it
// reads and parses as one; null otherwise.
Json::Value ReadStoredParametersLocked(const std::string& path) {
  NX_LOGGER(kLogChannel);
  std::string text;
  if (!CConfigFile(path).ReadFile(&text)) return Json::Value();
  Json::Value stored;
  if (!JSON::StringToValue(text, stored) || !stored.isObject()) {
    logger.Warning("Settings file '%s' does not hold a JSON object: the default parameters are used", path.c_str());
    return Json::Value();
  }
  return stored;
}

// A member of the default connection parameters as text; "" when they do
// not parse.
std::string DefaultParameter(const char* key) {
  Json::Value parameters;
  if (!JSON::StringToValue(CDllModel::GetDefaultConnectParameters(), parameters)) return {};
  return ScalarText(MemberOf(parameters, key));
}

}  // namespace

// ---- CConfigFile ----

bool CConfigFile::ReadFile(std::string* out) const {
  NX_LOGGER(kLogChannel);
  if (out == nullptr) return false;
  // The unique_ptr closes the file on every return below.
  std::unique_ptr<FILE, int (*)(FILE*)> file(std::fopen(path_.c_str(), "rb"), &std::fclose);
  if (!file) return false;
  struct stat info {};
  // A directory or device has no useful size, so anything but a regular file is refused before
  // st_size is looked at.
  if (fstat(fileno(file.get()), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  if (info.st_size == 0) {
    out->clear();
    return true;
  }
  // The limit itself is still accepted: 1048576 bytes are read, 1048577 are not. The check also
  // bounds the allocation that follows.
  if (info.st_size > kMaxConfigFileBytes) {
    logger.Warning("File '%s' has %lld bytes, more than the %lld read: not read", path_.c_str(),
                   static_cast<long long>(info.st_size), static_cast<long long>(kMaxConfigFileBytes));
    return false;
  }
  std::string text(static_cast<size_t>(info.st_size), '\0');
  const size_t read = std::fread(text.data(), 1, text.size(), file.get());
  if (read == 0) return false;
  // A file that shrank after fstat gives fewer bytes than asked for; without the resize the text
  // would end in NUL characters.
  text.resize(read);
  *out = std::move(text);
  return true;
}

// Opening with "wb" empties an existing file, so the text has to be the complete new content.
bool CConfigFile::WriteFile(const std::string& text) const {
  FILE* file = std::fopen(path_.c_str(), "wb");
  if (file == nullptr) return false;
  const size_t written = std::fwrite(text.data(), 1, text.size(), file);
  // The handle is closed even after a short write, and the result of fclose counts because
  // buffered bytes may reach the disk only then: a full disk can let fwrite report every byte and
  // still fail here.
  const bool closed = std::fclose(file) == 0;
  return written == text.size() && closed;
}

// ---- CDllModel: life cycle and callbacks ----

CDllModel::Ptr CDllModel::Create() { return Ptr(new CDllModel()); }

CDllModel::~CDllModel() { ResetAllCallbacks(); }

void CDllModel::SetStatusChangedCallback(std::function<void()> callback) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  status_changed_ = std::move(callback);
}

void CDllModel::SetNodeChangedCallback(std::function<void(const std::string&)> callback) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  node_changed_ = std::move(callback);
}

// The functions are swapped into locals so that their destructors run with callbacks_mutex_ free;
// a captured object whose destructor comes back to this model would otherwise block on it. It does
// not wait for a call in progress, which runs on its own copy.
void CDllModel::ResetAllCallbacks() {
  std::function<void()> status_changed;
  std::function<void(const std::string&)> node_changed;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    status_changed.swap(status_changed_);
    node_changed.swap(node_changed_);
  }
  // What the functions captured is released outside the guard.
}

// The function is copied under the lock and called outside it, so a callback may query the model
// or replace the callbacks without a deadlock. Callers must likewise hold none of the model's
// mutexes here.
void CDllModel::FireStatusChanged() {
  std::function<void()> callback;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callback = status_changed_;
  }
  if (callback) callback();
}

// An empty id is dropped, so callers may pass the local id before it is known.
void CDllModel::MaybeFireNodeChangedCallback(const std::string& node_id) {
  if (node_id.empty()) return;
  std::function<void(const std::string&)> callback;
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callback = node_changed_;
  }
  if (callback) callback(node_id);
}

// ---- status ----

void CDllModel::OnPipeConnected(bool connected) { SetNewPipeStatus(connected ? EPS_connected : EPS_disconnected); }

// Stores the pipe status, wakes waiting queries, tells the callback on a real change, and then
// adjusts the set-up window. Only a disconnect forgets the trees and account data; a busy pipe
// keeps them. A repeated status still raises the event but tells nobody.
void CDllModel::SetNewPipeStatus(int32_t status) {
  if (pipe_status_.load() != status) {
    // The broken mark belongs to the previous status. Clearing it before the new status is stored
    // keeps a reader that already sees "connected" from pairing it with the old mark.
    pipe_broken_.store(false);
    pipe_status_.store(status);
    pipe_status_event_.Update(true);
    FireStatusChanged();
  } else {
    pipe_status_event_.Update(true);
  }
  if (status == EPS_disconnected) ForgetAll();
  if (status == EPS_connected) {
    // The daemon tells a new client its status first thing: a set-up ends
    // with it, or at the first-status wait from now. Queries already waiting
    // wake to the new deadline.
    {
      std::lock_guard<std::mutex> lock(setup_mutex_);
      // A pipe that came up without an announced set-up has no deadline to move and nobody to
      // wake.
      if (!setting_up_) return;
      setup_deadline_ = std::chrono::steady_clock::now() + std::chrono::milliseconds(first_status_wait_ms_.load());
    }
    setup_ended_.notify_all();
  } else {
    EndPipeSetUp();
  }
}

// Opens the set-up window in which queries wait for the daemon, at most wait_ms from now; a
// negative wait counts as 0.
void CDllModel::OnPipeSettingUp(int64_t wait_ms) {
  // This has to come before setting_up_ is set: a disconnected status ends any set-up in progress,
  // so in the other order it would close the window just opened. It also needs setup_mutex_
  // itself, so it runs before the lock.
  SetNewPipeStatus(EPS_disconnected);
  std::lock_guard<std::mutex> lock(setup_mutex_);
  setting_up_ = true;
  setup_started_ = std::chrono::steady_clock::now();
  setup_deadline_ = setup_started_ + std::chrono::milliseconds(std::max<int64_t>(wait_ms, 0));
}

// A guard object whose destructor ends the set-up. The server status setters declare it first, so
// it is destroyed last, on early returns too, and queries waiting for the set-up wake only after
// the new status is stored.
CDllModel::ServerStatusTold::~ServerStatusTold() { model.EndPipeSetUp(); }

// Harmless when no set-up is under way. The notification comes after the lock is released, so a
// woken query does not at once block on setup_mutex_.
void CDllModel::EndPipeSetUp() {
  {
    std::lock_guard<std::mutex> lock(setup_mutex_);
    if (!setting_up_) return;
    setting_up_ = false;
  }
  setup_ended_.notify_all();
}

bool CDllModel::IsPipeSettingUp() {
  std::lock_guard<std::mutex> lock(setup_mutex_);
  return setting_up_;
}

// Returns when the set-up ends or its time runs out; in the second case setting_up_ stays true,
// which IsFirstStatusOverdue reads later.
void CDllModel::WaitForPipeSetUp() {
  std::unique_lock<std::mutex> lock(setup_mutex_);
  // The deadline moves when the pipe comes up (to the first-status wait).
  while (setting_up_) {
    // Worked out anew on each round, because a wake-up may mean a moved deadline or nothing at
    // all, not only the end of the set-up.
    const std::chrono::steady_clock::time_point end = SetUpWaitEndLocked();
    if (std::chrono::steady_clock::now() >= end) return;
    setup_ended_.wait_until(lock, end);
  }
}

// The caller holds setup_mutex_. A negative own wait means no limit of its own; otherwise the
// earlier end wins. With a set-up started at 0 ms and a deadline of 10000, an own wait of 3000
// ends at 3000. If the pipe comes up at 1000 with a first-status wait of 5000, the deadline
// becomes 6000 and the end stays 3000, since it is counted from the start.
std::chrono::steady_clock::time_point CDllModel::SetUpWaitEndLocked() const {
  const int64_t own_ms = setup_wait_ms_.load();
  if (own_ms < 0) return setup_deadline_;
  return std::min(setup_deadline_, setup_started_ + std::chrono::milliseconds(own_ms));
}

// True when the pipe is up, the set-up is still open and its wait is over, that is, when no server
// status came in time.
bool CDllModel::IsFirstStatusOverdue() {
  std::lock_guard<std::mutex> lock(setup_mutex_);
  return setting_up_ && pipe_status_.load() == EPS_connected &&
         std::chrono::steady_clock::now() >= SetUpWaitEndLocked();
}

void CDllModel::SetPipeBroken(bool broken) {
  // The exchange makes test and set one step, so of two threads reporting the same change only one
  // goes on to tell it.
  if (pipe_broken_.exchange(broken) == broken) return;
  pipe_status_event_.Update(true);
  FireStatusChanged();
}

void CDllModel::SetRequestLogin() {
  const ServerStatusTold told(*this);
  server_status_.store(ESS_login_required);
  server_status_event_.Update(true);
  FireStatusChanged();
}

void CDllModel::SetRequiredSoftwareUpgrade() {
  const ServerStatusTold told(*this);
  server_status_.store(ESS_upgrade_required);
  server_status_event_.Update(true);
  FireStatusChanged();
}

// Goes back to waiting for a server status. Repeating it is silent, though the guard above still
// ends a set-up.
void CDllModel::SetUnknownServerStatus() {
  const ServerStatusTold told(*this);
  if (server_status_.exchange(ESS_waiting) == ESS_waiting) return;
  server_status_event_.Update(true);
  FireStatusChanged();
}

// Turns the online flag into a server status and tells only real changes. Going online drops the
// remote trees, going offline marks the local tree. An offline report does not touch
// server_status_event_, so it does not by itself release a query waiting there.
void CDllModel::SetLocalNodeOnline(bool online) {
  const ServerStatusTold told(*this);
  const int32_t old_status = server_status_.load();
  int32_t new_status = online ? ESS_online : ESS_offline;
  // An offline report does not hide that the server wants an upgrade; the
  // local tree still goes offline.
  if (!online && old_status == ESS_upgrade_required) {
    // The new status now equals the old one, so the check below returns with no callback; the tree
    // has to be marked here because the offline branch further down is not reached.
    new_status = ESS_upgrade_required;
    SetLocalTreeOffline();
  }
  if (new_status == old_status) {
    // A repeated online report raises the event again but keeps the remote trees, which are still
    // current.
    if (online) server_status_event_.Update(true);
    return;
  }
  server_status_.store(new_status);
  if (online) {
    // Trees from before the link came up are dropped before the event and the callback, so that
    // whoever they wake does not list the earlier computers as present.
    ForgetAllRemoteNodes();
    server_status_event_.Update(true);
  } else {
    SetLocalTreeOffline();
  }
  FireStatusChanged();
}

void CDllModel::SetUsbDriverOk(bool ok) {
  if (usb_driver_ok_.exchange(ok) != ok) FireStatusChanged();
}

void CDllModel::SetSerialDriverOk(bool ok) {
  if (serial_driver_ok_.exchange(ok) != ok) FireStatusChanged();
}

// Builds the status from what is stored, without waiting. The values are separate atomics, so a
// change made meanwhile may show in one member and not yet in another.
Json::Value CDllModel::GetDaemonStatusAsJsonValue() {
  const int32_t pipe_status = pipe_status_.load();
  const bool pipe_broken = pipe_broken_.load();
  Json::Value status(Json::objectValue);
  switch (pipe_status) {
    case EPS_connected:
      // The broken mark shows only on a connected pipe; in the other states the pipe's own word is
      // told.
      status[kStatusPipe] = pipe_broken ? kPipeBroken : kPipeConnected;
      break;
    case EPS_busy:
      status[kStatusPipe] = kPipeBusy;
      break;
    // A status not told yet reads as disconnected here; GetDaemonStatusAsJson handles that case
    // before it calls this.
    default:
      status[kStatusPipe] = kPipeDisconnected;
      break;
  }
  switch (server_status_.load()) {
    case ESS_login_required:
      status[kStatusServer] = kServerLoginRequired;
      break;
    case ESS_offline:
      status[kStatusServer] = kServerDisconnected;
      break;
    case ESS_online:
      status[kStatusServer] = kServerConnected;
      break;
    case ESS_upgrade_required:
      status[kStatusServer] = kServerUpgradeRequired;
      break;
    default:
      status[kStatusServer] = kServerWaiting;
      break;
  }
  status[kStatusUsbDriver] = usb_driver_ok_.load() ? kDriverOk : kDriverError;
  status[kStatusSerialDriver] = serial_driver_ok_.load() ? kDriverOk : kDriverError;
  return status;
}

int32_t CDllModel::GetPipeStatus() const { return pipe_status_.load(); }

bool CDllModel::IsPipeBroken() const { return pipe_broken_.load(); }

int32_t CDllModel::GetServerStatus() const { return server_status_.load(); }

void CDllModel::SetAccountEmail(const std::string& email) {
  {
    std::lock_guard<std::mutex> lock(email_mutex_);
    account_email_ = email;
  }
  // The event follows the value: clearing the e-mail lowers it, so that the next account query
  // waits for a new one.
  account_email_event_.Update(!email.empty());
}

std::string CDllModel::GetAccountEmail() {
  std::lock_guard<std::mutex> lock(email_mutex_);
  return account_email_;
}

// ---- trees ----

void CDllModel::SetLocalNodeInfo(const std::string& node_id, const std::string& name) {
  {
    std::lock_guard<std::mutex> lock(tree_mutex_);
    // The name is taken even when the id is empty, but such a call then returns without raising
    // the event, because queries wait for the id.
    if (!name.empty()) local_comp_name_ = name;
    if (node_id.empty()) return;
    local_node_id_ = node_id;
    // If this computer was stored as a remote one before its id was known, it would be listed
    // twice; GetNodeIds adds the local id and the remote ones without comparing them.
    remote_trees_.erase(node_id);
  }
  local_node_info_event_.Update(true);
}

// Takes effect at once in GetLocalNodeInfoAsJson, but enters the stored tree only with the next
// SetLocalTree.
void CDllModel::SetLocalNodeExtIp(bool confirmed) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  external_ip_ = confirmed ? outward::kConfirmed : outward::kNone;
}

std::string CDllModel::GetLocalNodeId() {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  return local_node_id_;
}

std::string CDllModel::GetLocalCompName() {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  return local_comp_name_;
}

bool CDllModel::IsLocalNodeId(const std::string& id) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // The check for empty matters before the local id is known: without it an empty id would equal
  // the empty local_node_id_.
  return !id.empty() && id == local_node_id_;
}

// Stores this computer's tree with the local, online and external address marks, rebuilds its
// invites, and tells the change after the lock is released. What to tell is gathered in locals
// under the lock, because a callback may read the model again.
void CDllModel::SetLocalTree(const Json::Value& tree) {
  bool changed;
  bool was_empty;
  std::string local_id;
  std::vector<std::string> remote_ids;
  {
    std::lock_guard<std::mutex> lock(tree_mutex_);
    Json::Value copy = StoredTree(tree);
    if (copy.isObject()) {
      copy[kLocal] = true;
      copy[outward::kStatus] = outward::kOnline;
      copy[outward::kExternalIp] = external_ip_;
    }
    local_id = local_node_id_;
    // This takes email_mutex_ while tree_mutex_ is held, as SetRemoteTree and ForgetAll also do.
    // The order must stay that way round: taking tree_mutex_ with email_mutex_ held could
    // deadlock.
    const std::string email = GetAccountEmail();
    std::map<std::string, Json::Value> invites;
    if (!local_id.empty() && !email.empty()) invites = InvitesOfTree(copy, local_id, email, "");

    // Compared after the marks are added. The same tree sent again is no change, but after
    // SetLocalTreeOffline it is one, since the stored status then differs from online.
    changed = copy != local_tree_;
    // Has to be read before the move replaces local_tree_; it decides whether the held-back remote
    // changes are told below.
    was_empty = local_tree_.empty();
    local_tree_ = std::move(copy);
    if (changed) UpdateKnownNodesIdsLocked(TextMember(local_tree_, outward::kIdComp));
    if (was_empty) {
      for (const auto& remote : remote_trees_) remote_ids.push_back(remote.first);
    }
    // Without an account e-mail the map is empty, and storing it clears the earlier invites of
    // this computer.
    if (!local_id.empty()) invites_[local_id] = std::move(invites);
  }
  local_tree_event_.Update(true);
  if (changed) MaybeFireNodeChangedCallback(local_id);
  // The remote computers can now be shown relative to this one.
  for (const std::string& id : remote_ids) MaybeFireNodeChangedCallback(id);
}

// Stores one remote computer's tree, strikes the computer off the awaited list and rebuilds its
// invites. The change is told outside the lock, and only once a local tree exists.
void CDllModel::SetRemoteTree(const Json::Value& tree) {
  NX_LOGGER(kLogChannel);
  const std::string id = TextMember(tree, outward::kIdComp);
  if (id.empty()) {
    logger.Warning("A computer's tree without a text \"%s\" is ignored", outward::kIdComp);
    return;
  }
  bool changed;
  bool local_tree_empty;
  {
    std::lock_guard<std::mutex> lock(tree_mutex_);
    // This computer's tree comes through SetLocalTree; stored here as well, it would appear twice.
    if (id == local_node_id_) return;
    Json::Value copy = StoredTree(tree);
    auto stored = remote_trees_.find(id);
    // Has to be worked out before the next line, whose operator[] creates the entry and would make
    // a first tree look already known. A first tree counts as changed.
    changed = stored == remote_trees_.end() || stored->second != copy;
    Json::Value& kept = remote_trees_[id];
    kept = std::move(copy);
    if (changed) UpdateKnownNodesIdsLocked(id);

    const std::string email = GetAccountEmail();
    if (!email.empty() && HasMember(kept, outward::kDevices)) {
      // The computer of another account shares with this one; a computer
      // of this account shares with the invited e-mails.
      const std::string computer_email = TextMember(kept, outward::kEmail);
      invites_[id] = computer_email.empty() ? InvitesOfTree(kept, id, email, "")
                                            : InvitesOfTree(kept, id, computer_email, email);
    } else {
      invites_.erase(id);
    }
    local_tree_empty = local_tree_.empty();
  }
  // Remote changes that arrive before the local tree are told when it comes.
  if (changed && !local_tree_empty) MaybeFireNodeChangedCallback(id);
}

// Marks the stored tree and takes this computer's invites out of the index. It fires nothing
// itself; SetLocalNodeOnline tells the status where that changes.
void CDllModel::SetLocalTreeOffline() {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  if (!local_tree_.isObject() || local_tree_.empty()) return;
  local_tree_[outward::kStatus] = outward::kOffline;
  invites_.erase(local_node_id_);
}

void CDllModel::ForgetAllRemoteNodes() {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  remote_trees_.clear();
}

// Rebuilds the set of computers whose trees are still awaited. With the list a, b, c, where a is
// this computer and b's tree is already stored, the set becomes just c; the event is lowered and
// rises when c's tree arrives. An empty list, or a value that is no array, leaves nothing to wait
// for.
void CDllModel::SetKnownNodesIds(const Json::Value& list) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  announced_.clear();
  if (list.isArray()) {
    for (const Json::Value& id : list) {
      if (id.isString() && !id.asString().empty()) announced_.insert(id.asString());
    }
  }
  announced_.erase(local_node_id_);
  for (const auto& remote : remote_trees_) announced_.erase(remote.first);
  // A tree that came before the list set the event early: the list decides.
  known_nodes_event_.Update(announced_.empty());
}

void CDllModel::UpdateKnownNodesIds(const std::string& id) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  UpdateKnownNodesIdsLocked(id);
}

// The caller holds tree_mutex_. An id that is not in the set is harmless, but with an empty set
// the event is raised all the same, which is how a tree can raise it before the list has come.
void CDllModel::UpdateKnownNodesIdsLocked(const std::string& id) {
  announced_.erase(id);
  if (announced_.empty()) known_nodes_event_.Update(true);
}

void CDllModel::UpdateNodeName(const std::string& node_id, const std::string& name) {
  if (node_id.empty()) return;
  // True when the tree's "comp_name" was set to the name.
  auto rename = [&name](Json::Value& tree) {
    if (!tree.isObject()) return false;
    const Json::Value& current = MemberOf(tree, outward::kCompName);
    const bool differs = !(current.isString() && current.asString() == name);
    // A missing name and an empty new name mean the same, so no empty member is added and no
    // change is told.
    const bool both_empty = name.empty() && TextMember(tree, outward::kCompName).empty();
    if (!differs || both_empty) return false;
    tree[outward::kCompName] = name;
    return true;
  };
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(tree_mutex_);
    if (node_id == local_node_id_) {
      local_comp_name_ = name;
      // Only a change in a stored tree is told; local_comp_name_ is updated even when there is no
      // tree yet.
      changed = rename(local_tree_);
    } else {
      auto stored = remote_trees_.find(node_id);
      if (stored != remote_trees_.end()) changed = rename(stored->second);
    }
  }
  if (changed) MaybeFireNodeChangedCallback(node_id);
}

void CDllModel::RemoveNode(const std::string& node_id) {
  // IsLocalNodeId releases tree_mutex_ before ForgetAll takes it. Any other id changes nothing.
  if (IsLocalNodeId(node_id)) ForgetAll();
}

// Returns a copy, so the caller may use it without the lock. An unknown computer, or a local tree
// that has not come yet, gives an empty object instead of null.
Json::Value CDllModel::GetNodeTreeAsJsonValue(const std::string& node_id) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  if (!node_id.empty() && node_id == local_node_id_) {
    return local_tree_.isNull() ? Json::Value(Json::objectValue) : local_tree_;
  }
  auto stored = remote_trees_.find(node_id);
  if (stored != remote_trees_.end()) return stored->second;
  return Json::Value(Json::objectValue);
}

std::vector<std::string> CDllModel::GetNodeIds() {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  std::vector<std::string> ids;
  // This computer is listed once its tree has come, not as soon as its id is known.
  if (!local_node_id_.empty() && !local_tree_.isNull()) ids.push_back(local_node_id_);
  for (const auto& remote : remote_trees_) ids.push_back(remote.first);
  return ids;
}

// Finds the connection to act on for a device. An answered connection recorded for the pair wins
// over the tree; otherwise the device's entries are searched. Returns "" when the computer, the
// device or a usable entry is missing.
std::string CDllModel::GetConnectionIdByDevice(const std::string& node_id, const std::string& device_id) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  auto answered = answered_connections_.find({node_id, device_id});
  if (answered != answered_connections_.end()) return answered->second;
  const Json::Value* tree = nullptr;
  if (!node_id.empty() && node_id == local_node_id_) {
    tree = &local_tree_;
  } else {
    auto stored = remote_trees_.find(node_id);
    if (stored != remote_trees_.end()) tree = &stored->second;
  }
  if (tree == nullptr) return {};
  const Json::Value* device = FindDevice(*tree, device_id);
  if (device == nullptr) return {};
  // A device shared with several computers: this computer's own connection
  // first (the one the caller can act on), else the first one listed.
  std::string first;
  for (const Json::Value& entry : ConnectInfoEntries(*device)) {
    const std::string connection_id = TextMember(entry, outward::kIdConnection);
    // An ended connection may still stand in the stored tree until the next one arrives, so its id
    // is checked against ended_connections_ as well. With entries c1 for another computer, c2
    // aborted and c3 for this computer the result is c3; without c3 it is c1.
    if (connection_id.empty() || ended_connections_.count(connection_id) != 0 ||
        TextMember(entry, outward::kStatus) == outward::kAborted) {
      continue;
    }
    if (!local_node_id_.empty() && TextMember(entry, outward::kIdCompClient) == local_node_id_) return connection_id;
    if (first.empty()) first = connection_id;
  }
  return first;
}

void CDllModel::SetAnsweredConnection(const std::string& node_id, const std::string& device_id,
                                      const std::string& connection_id) {
  if (connection_id.empty()) return;
  std::lock_guard<std::mutex> lock(tree_mutex_);
  // A later answer for the same computer and device replaces the earlier one.
  answered_connections_[{node_id, device_id}] = connection_id;
}

void CDllModel::ForgetAnsweredConnection(const std::string& connection_id) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  ForgetAnsweredConnectionLocked(connection_id);
}

// The id stays in ended_connections_ until ForgetAll, so a tree that still lists the connection
// cannot bring it back.
void CDllModel::SetConnectionEnded(const std::string& connection_id) {
  if (connection_id.empty()) return;
  std::lock_guard<std::mutex> lock(tree_mutex_);
  ended_connections_.insert(connection_id);
  ForgetAnsweredConnectionLocked(connection_id);
}

// The caller holds tree_mutex_. The whole map is walked because it is keyed by computer and
// device, not by connection; erase returns the next entry, which keeps the loop valid while it
// removes.
void CDllModel::ForgetAnsweredConnectionLocked(const std::string& connection_id) {
  for (auto it = answered_connections_.begin(); it != answered_connections_.end();) {
    it = it->second == connection_id ? answered_connections_.erase(it) : std::next(it);
  }
}

// Every device of this computer counts without a look at the tree. For a remote device, one of its
// connection entries must name this computer as the client.
bool CDllModel::IsMyConnection(const std::string& node_id, const std::string& device_id) {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  if (local_node_id_.empty()) return false;
  if (node_id == local_node_id_) return true;
  auto stored = remote_trees_.find(node_id);
  if (stored == remote_trees_.end()) return false;
  const Json::Value* device = FindDevice(stored->second, device_id);
  if (device == nullptr) return false;
  for (const Json::Value& entry : ConnectInfoEntries(*device)) {
    if (TextMember(entry, outward::kIdCompClient) == local_node_id_) return true;
  }
  return false;
}

Json::Value CDllModel::GetInvitesIndexAsJsonValue() {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  Json::Value index(Json::objectValue);
  for (const auto& [node_id, invites] : invites_) {
    Json::Value& node = index[node_id];
    // Makes a computer without invites appear as an empty object, where operator[] alone would
    // leave null.
    node = Json::Value(Json::objectValue);
    for (const auto& [invite_id, record] : invites) node[invite_id] = record;
  }
  return index;
}

// Drops what belongs to the daemon session and lowers the data events, so that later queries wait
// for fresh data. Server status, driver flags and banners are kept. The e-mail, list and team
// mutexes are taken while tree_mutex_ is held, so code holding one of those must not take
// tree_mutex_.
void CDllModel::ForgetAll() {
  std::lock_guard<std::mutex> lock(tree_mutex_);
  local_node_info_event_.Update(false);
  local_tree_event_.Update(false);
  known_nodes_event_.Update(false);
  local_node_id_.clear();
  local_comp_name_.clear();
  external_ip_ = outward::kNone;
  local_tree_ = Json::Value();
  SetAccountEmail("");
  remote_trees_.clear();
  announced_.clear();
  invites_.clear();
  answered_connections_.clear();
  ended_connections_.clear();
  ClearMulticonnBwlist();
  ClearTeamInfo();
}

// ---- the command-line tool's queries ----

void CDllModel::SetQueryWaits(const QueryWaits& waits) {
  status_wait_ms_.store(waits.status_ms);
  data_wait_ms_.store(waits.data_ms);
  account_wait_ms_.store(waits.account_ms);
  first_status_wait_ms_.store(waits.first_status_ms);
  local_tree_wait_ms_.store(waits.local_tree_ms);
  setup_wait_ms_.store(waits.setup_ms);
}

CDllModel::QueryWaits CDllModel::GetQueryWaits() const {
  QueryWaits waits;
  waits.status_ms = status_wait_ms_.load();
  waits.data_ms = data_wait_ms_.load();
  waits.account_ms = account_wait_ms_.load();
  waits.first_status_ms = first_status_wait_ms_.load();
  waits.local_tree_ms = local_tree_wait_ms_.load();
  waits.setup_ms = setup_wait_ms_.load();
  return waits;
}

// Splits at the single dash: "x-remote" gives state "x" and kind "remote", while "my" gives an
// empty state and kind "my". An empty filter, "-my", "x-" and "a-b-c" are refused, and the outputs
// are then left as they were.
bool CDllModel::SplitNodesFilter(const std::string& filter, std::string& state, std::string& kind) {
  if (filter.empty()) return false;
  const size_t dash = filter.find(kFilterDash);
  if (dash == std::string::npos) {
    state.clear();
    kind = filter;
    return true;
  }
  if (dash == 0 || dash + 1 == filter.size() || filter.find(kFilterDash, dash + 1) != std::string::npos) {
    return false;
  }
  state = filter.substr(0, dash);
  kind = filter.substr(dash + 1);
  return true;
}

// Turns the filter into flags. "remote" alone sets remote with both online and offline, since no
// state means either one; words are matched exactly. out is written only on success.
bool CDllModel::ParseNodesFilter(const std::string& filter, NodesFilter& out) {
  std::string state;
  std::string kind;
  if (!SplitNodesFilter(filter, state, kind)) return false;
  NodesFilter parsed;
  if (kind == kKindLocal) {
    // A state is refused with the kind "local" alone, though "my" and "all", which include this
    // computer, accept one.
    if (!state.empty()) return false;
    parsed.local = true;
  } else if (kind == kKindRemote) {
    parsed.remote = true;
  } else if (kind == kKindOther) {
    parsed.other = true;
  } else if (kind == kKindMy) {
    parsed.local = parsed.remote = true;
  } else if (kind == kKindAll) {
    parsed.local = parsed.remote = parsed.other = true;
  } else {
    return false;
  }
  if (state.empty()) {
    parsed.online = parsed.offline = true;
  } else if (state == outward::kOnline) {
    parsed.online = true;
  } else if (state == outward::kOffline) {
    parsed.offline = true;
  } else {
    return false;
  }
  out = parsed;
  return true;
}

// Devices without a text id are left out, so the device counts in the info queries match these
// lists.
std::vector<std::string> CDllModel::DeviceIdsOf(const Json::Value& tree) {
  std::vector<std::string> ids;
  for (const Json::Value* device : ObjectElements(tree, outward::kDevices)) {
    std::string id = TextMember(*device, outward::kIdDevice);
    if (!id.empty()) ids.push_back(std::move(id));
  }
  return ids;
}

// Waits for the set-up first, then up to the status wait for the pipe and again up to the status
// wait for the server, so one call can take longer than status_wait_ms_. Must not be called with
// setup_mutex_ held.
bool CDllModel::WaitForData() {
  WaitForPipeSetUp();
  const int64_t wait_ms = status_wait_ms_.load();
  if (!pipe_status_event_.WaitFor(wait_ms)) return false;
  // Without a pipe no server status can come: waiting for it would only
  // lengthen every poll of a caller while the daemon is away.
  if (pipe_status_.load() != EPS_connected) return server_status_event_.IsSet();
  return server_status_event_.WaitFor(wait_ms);
}

void CDllModel::WaitForLocalTree() {
  // Once the daemon told this computer's node over a working pipe, the
  // library has asked for the local list: the tree is on its way, however
  // long a loaded machine takes to bring it.
  const bool owed = pipe_status_.load() == EPS_connected && !pipe_broken_.load() && !GetLocalNodeId().empty();
  // The longer wait applies only when a tree can be expected; otherwise the ordinary data wait
  // keeps the query short. The result is ignored, and callers answer from whatever is stored.
  local_tree_event_.WaitFor(owed ? local_tree_wait_ms_.load() : data_wait_ms_.load());
}

void CDllModel::WaitForAccountData() {
  // A new client hears of the account (this computer's node and e-mail,
  // the account's computers and their trees) just after the status that
  // says it is online: a caller that goes on to ask about them, such as a
  // one-shot command, finds them complete.
  if (server_status_.load() != ESS_online) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(account_wait_ms_.load());
  known_nodes_event_.WaitFor(account_wait_ms_.load());
  // Both waits share one deadline. With an account wait of 2000 ms, of which the computer list
  // took 1500, the e-mail gets the remaining 500.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  account_email_event_.WaitFor(left.count());
}

bool CDllModel::IsLoggedIn() {
  // WaitForData stands first so that the flags after it are read once the wait is over. Being
  // logged in also needs both driver flags, not only a working pipe and an online server.
  const bool logged_in = WaitForData() && pipe_status_.load() == EPS_connected && !pipe_broken_.load() &&
                         server_status_.load() == ESS_online && usb_driver_ok_.load() && serial_driver_ok_.load();
  // The answer is fixed before this wait; account data that comes late does not change it.
  if (logged_in) WaitForAccountData();
  return logged_in;
}

std::string CDllModel::GetDaemonStatusAsJson() {
  WaitForData();  // what has arrived by then is told
  WaitForAccountData();
  // An empty text means no pipe status has been told at all, which differs from the told state
  // "disconnected".
  if (pipe_status_.load() == EPS_unknown) return {};
  Json::Value status = GetDaemonStatusAsJsonValue();
  // A daemon that set up the pipe but never told its first status is the
  // local service not answering (its main loop hangs while its acceptors
  // work), not a missing central server.
  if (IsFirstStatusOverdue()) {
    status[kStatusPipe] = kPipeDisconnected;
    return JSON::ValueToString(status);
  }
  // Connected, a server status the daemon has not told yet (a new client on
  // a loaded machine) reads as not connected, which a caller polls again,
  // not as the daemon's own word "waiting".
  if (pipe_status_.load() == EPS_connected && !server_status_event_.IsSet() && server_status_.load() == ESS_waiting) {
    status[kStatusServer] = kServerDisconnected;
  }
  return JSON::ValueToString(status);
}

// Waits first and locks afterwards: SetLocalTree needs tree_mutex_ to deliver what is waited for,
// and WaitForLocalTree takes that mutex itself. The busy check is repeated because the pipe may
// change during the second wait. Without a local id the answer is an empty text.
std::string CDllModel::GetLocalNodeInfoAsJson() {
  WaitForData();
  if (IsPipeBusy()) return {};
  WaitForLocalTree();
  if (IsPipeBusy()) return {};
  const bool online = server_status_.load() == ESS_online;
  std::lock_guard<std::mutex> lock(tree_mutex_);
  if (local_node_id_.empty()) return {};
  Json::Value info(Json::objectValue);
  info[kLocal] = true;
  info[outward::kStatus] = online ? outward::kOnline : outward::kOffline;
  info[outward::kIdComp] = local_node_id_;
  info[outward::kCompName] = local_comp_name_;
  info[outward::kExternalIp] = external_ip_;
  info[outward::kDevices] = static_cast<Json::UInt>(DeviceIdsOf(local_tree_).size());
  return JSON::ValueToString(info);
}

// Answers for remote computers only; this computer's id is not among remote_trees_ and gives an
// empty text.
std::string CDllModel::GetNodeInfoAsJson(const std::string& node_id) {
  if (!IsPipeOrServerConnected()) return {};
  std::lock_guard<std::mutex> lock(tree_mutex_);
  auto stored = remote_trees_.find(node_id);
  if (stored == remote_trees_.end()) return {};
  const Json::Value& tree = stored->second;
  // Text members only; one of another type is told as absent (null).
  auto text_or_null = [&tree](const char* key) {
    const Json::Value& member = MemberOf(tree, key);
    return member.isString() ? member : Json::Value();
  };
  Json::Value info(Json::objectValue);
  info[outward::kIdComp] = node_id;
  info[outward::kCompName] = text_or_null(outward::kCompName);
  info[outward::kStatus] = text_or_null(outward::kStatus);
  info[outward::kExternalIp] = text_or_null(outward::kExternalIp);
  // The e-mail is left out altogether when it is no text, while the members above are then told as
  // null.
  if (MemberOf(tree, outward::kEmail).isString()) info[outward::kEmail] = MemberOf(tree, outward::kEmail);
  info[outward::kDevices] = static_cast<Json::UInt>(DeviceIdsOf(tree).size());
  return JSON::ValueToString(info);
}

std::string CDllModel::GetLocalDeviceInfoAsJson(const std::string& device_id) {
  WaitForLocalTree();
  if (IsPipeBusy() || device_id.empty()) return {};
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Json::Value* device = FindDevice(local_tree_, device_id);
  return device != nullptr ? JSON::ValueToString(*device) : std::string();
}

std::string CDllModel::GetNodeDeviceInfoAsJson(const std::string& node_id, const std::string& device_id) {
  if (!IsPipeOrServerConnected() || device_id.empty()) return {};
  std::lock_guard<std::mutex> lock(tree_mutex_);
  auto stored = remote_trees_.find(node_id);
  if (stored == remote_trees_.end()) return {};
  const Json::Value* device = FindDevice(stored->second, device_id);
  return device != nullptr ? JSON::ValueToString(*device) : std::string();
}

// Looks in this computer's invites first and then in the others in order of their ids, so an id
// found under several computers is answered from the local record.
std::string CDllModel::GetInviteInfoAsJson(const std::string& invite_id) {
  WaitForLocalTree();
  if (!IsPipeOrServerConnected() || invite_id.empty()) return {};
  std::lock_guard<std::mutex> lock(tree_mutex_);
  const Json::Value* record = nullptr;
  auto find_in = [&invite_id](const std::map<std::string, Json::Value>& table) -> const Json::Value* {
    auto found = table.find(invite_id);
    return found != table.end() ? &found->second : nullptr;
  };
  auto local = invites_.find(local_node_id_);
  if (!local_node_id_.empty() && local != invites_.end()) record = find_in(local->second);
  // The loop stops at the first hit and does not run at all when the local search found one. The
  // record pointer leads into invites_, so the answer is built under the same lock.
  for (auto node = invites_.begin(); record == nullptr && node != invites_.end(); ++node) {
    if (node != local) record = find_in(node->second);
  }
  if (record == nullptr) return {};
  // The index keeps who shares with whom; the invite is told with the
  // invited address as its "email", as the device's own invites are.
  Json::Value invite(Json::objectValue);
  invite[outward::kIdInvite] = invite_id;
  invite[outward::kEmail] = TextMember(*record, kTo);
  invite[outward::kStatus] = TextMember(*record, outward::kStatus);
  invite[kFrom] = TextMember(*record, kFrom);
  invite[outward::kIdComp] = TextMember(*record, outward::kIdComp);
  invite[outward::kIdDevice] = TextMember(*record, outward::kIdDevice);
  return JSON::ValueToString(invite);
}

namespace {

// The ids as a JSON array text.
std::string IdListText(const std::vector<std::string>& ids) {
  Json::Value list(Json::arrayValue);
  for (const std::string& id : ids) list.append(id);
  return JSON::ValueToString(list);
}

}  // namespace

// Returns the number of ids, or -1 for no answer, in which case out is left untouched. A local
// tree that has not come gives 0 and an empty list, not -1.
int CDllModel::GetLocalDeviceIdsAsJson(std::string& out) {
  WaitForLocalTree();
  if (IsPipeBusy()) return -1;
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(tree_mutex_);
    ids = DeviceIdsOf(local_tree_);
  }
  out = IdListText(ids);
  return static_cast<int>(ids.size());
}

int CDllModel::GetNodeDeviceIdsAsJson(const std::string& node_id, std::string& out) {
  if (!IsPipeOrServerConnected()) return -1;
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(tree_mutex_);
    auto stored = remote_trees_.find(node_id);
    // An unknown computer gives -1, which sets it apart from a known one without devices, which
    // gives 0.
    if (stored == remote_trees_.end()) return -1;
    ids = DeviceIdsOf(stored->second);
  }
  out = IdListText(ids);
  return static_cast<int>(ids.size());
}

// The caller holds tree_mutex_. Computers marked deleted are skipped; one whose status is neither
// online nor offline passes whatever state the filter asks for.
void CDllModel::AppendRemoteNodeIdsLocked(const NodesFilter& selected, std::vector<std::string>& ids) {
  for (const auto& [node_id, tree] : remote_trees_) {
    const std::string status = TextMember(tree, outward::kStatus);
    if (status == outward::kDeleted) continue;
    if (status == outward::kOnline && !selected.online) continue;
    if (status == outward::kOffline && !selected.offline) continue;
    // A non-empty e-mail in the tree marks a computer of another account, so "other" selects it
    // and "remote" does not.
    const bool other_account = !TextMember(tree, outward::kEmail).empty();
    if (other_account ? selected.other : selected.remote) ids.push_back(node_id);
  }
}

// Returns the number of ids, or -1 for a bad filter or no usable source. With the server link
// down, "remote" gives -1, while "my" gives just this computer, if its id is known.
int CDllModel::GetNodesAsJson(const std::string& filter, std::string& out) {
  NodesFilter selected;
  if (!ParseNodesFilter(filter, selected)) return -1;
  local_node_info_event_.WaitFor(data_wait_ms_.load());
  if (selected.local) WaitForLocalTree();

  std::vector<std::string> ids;
  // Read once, after the waits, so that the local and the remote part of the answer rest on the
  // same state.
  const bool server_connected = server_status_.load() == ESS_online;
  {
    std::lock_guard<std::mutex> lock(tree_mutex_);
    if (selected.local) {
      if (local_node_id_.empty() && !server_connected) return -1;
      // This computer is online while the server link is up; a state in
      // the filter applies to it as to the others.
      if (!local_node_id_.empty() && (server_connected ? selected.online : selected.offline)) {
        ids.push_back(local_node_id_);
      }
    } else if (!server_connected) {
      return -1;
    }
    // Without the server link the other computers are not told.
    if (server_connected) AppendRemoteNodeIdsLocked(selected, ids);
  }
  out = IdListText(ids);
  return static_cast<int>(ids.size());
}

// ---- banners, lists, team ----

Json::Value CDllModel::UpdateBanners(const Json::Value& notification) {
  const Json::Value& banners = MemberOf(notification, kBanners);
  if (ValueText(MemberOf(notification, kPartial)) == outward::kTrue) return MergeBanners(banners);
  return ResetBanners(banners);
}

Json::Value CDllModel::MergeBanners(const Json::Value& banners) {
  Json::Value changed(Json::objectValue);
  if (!banners.isObject()) return changed;
  std::lock_guard<std::mutex> lock(banners_mutex_);
  if (!banners_.isObject()) banners_ = Json::Value(Json::objectValue);
  for (const std::string& key : banners.getMemberNames()) {
    const Json::Value& banner = banners[key];
    // Searching by a character range keeps names with a NUL whole and, unlike operator[], adds no
    // member.
    const Json::Value* stored = banners_.find(key.data(), key.data() + key.size());
    // A known banner is skipped when it is equal, an unknown one when it is null. A null for a
    // known banner is stored and reported as a change.
    if (stored != nullptr ? *stored == banner : banner.isNull()) continue;
    banners_[key] = banner;
    changed[key] = banner;
  }
  return changed;
}

// Reports each stored banner as no longer valid and then lays the new set over that. With A and B
// stored and B and C given, the result holds A with the mark and B and C as given, and B and C are
// stored. Unlike in a merge, an unchanged banner is reported too.
Json::Value CDllModel::ResetBanners(const Json::Value& banners) {
  std::lock_guard<std::mutex> lock(banners_mutex_);
  if (!banners_.isObject()) banners_ = Json::Value(Json::objectValue);
  Json::Value result(Json::objectValue);
  for (const std::string& key : banners_.getMemberNames()) {
    Json::Value gone = banners_[key];
    // A banner that is not an object cannot carry the mark; it is reported
    // as an object of the mark alone.
    if (!gone.isObject()) gone = Json::Value(Json::objectValue);
    gone[kValid] = outward::kFalse;
    result[key] = std::move(gone);
  }
  if (banners.isObject()) {
    banners_ = banners;
    // Runs after the marks are set, so a banner present in both sets ends up as given and not as
    // withdrawn.
    for (const std::string& key : banners.getMemberNames()) result[key] = banners[key];
  } else {
    banners_ = Json::Value(Json::objectValue);
  }
  return result;
}

Json::Value CDllModel::GetBanners() const {
  std::lock_guard<std::mutex> lock(banners_mutex_);
  return banners_;
}

void CDllModel::SetMulticonnBwlist(const Json::Value& json) {
  std::lock_guard<std::mutex> lock(multiconn_mutex_);
  multiconn_ = json;
}

Json::Value CDllModel::GetMutliconnBwlistAsJsonValue() {
  std::lock_guard<std::mutex> lock(multiconn_mutex_);
  // A stored value of another type is kept as it came but told as an empty object, so callers can
  // rely on getting an object.
  return multiconn_.isObject() ? multiconn_ : Json::Value(Json::objectValue);
}

void CDllModel::ClearMulticonnBwlist() {
  std::lock_guard<std::mutex> lock(multiconn_mutex_);
  multiconn_ = Json::Value(Json::objectValue);
}

void CDllModel::SetTeamInfo(const Json::Value& json) {
  std::lock_guard<std::mutex> lock(team_mutex_);
  team_ = json;
}

Json::Value CDllModel::GetTeamInfoAsJsonValue() {
  std::lock_guard<std::mutex> lock(team_mutex_);
  return team_.isObject() ? team_ : Json::Value(Json::objectValue);
}

void CDllModel::ClearTeamInfo() {
  std::lock_guard<std::mutex> lock(team_mutex_);
  team_ = Json::Value(Json::objectValue);
}

// ---- the settings file ----

void CDllModel::SetDllSettingsPathForTest(const std::string& path) {
  std::lock_guard<std::mutex> lock(settings_mutex);
  settings_path_for_test = path;
}

// Takes settings_mutex briefly, so it must be called before the caller locks it; the two parameter
// methods below fetch the path first for that reason.
std::string CDllModel::GetDllSettingsPath() {
  NX_LOGGER(kLogChannel);
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    if (!settings_path_for_test.empty()) return settings_path_for_test;
  }
  std::string directory;
  try {
    directory = Settings::Paths::GetData(Platform::IsLaunchedAsRoot());
  } catch (const std::filesystem::filesystem_error& error) {
    logger.Warning("No data directory (%s): the settings file is in the current directory", error.what());
  }
  // With no data directory, the bare name is a path relative to the current directory.
  if (directory.empty()) return kSettingsFileName;
  return (std::filesystem::path(directory) / kSettingsFileName).string();
}

std::string CDllModel::DefaultDefaultConnectParameters() { return JSON::ValueToString(DefaultParametersObject()); }

// Returns the stored parameters, with missing defaults filled in, as text: a file holding only
// "reconnect" comes back with "compress" set to "bestspeed". The file is not rewritten. With no
// usable file the plain defaults are returned.
std::string CDllModel::GetDefaultConnectParameters() {
  const std::string path = GetDllSettingsPath();
  if (path.empty()) return {};
  Json::Value stored;
  {
    std::lock_guard<std::mutex> lock(settings_mutex);
    stored = ReadStoredParametersLocked(path);
  }
  if (stored.isNull()) return DefaultDefaultConnectParameters();
  Json::Value defaults;
  if (!JSON::StringToValue(DefaultDefaultConnectParameters(), defaults) || !defaults.isObject()) return {};
  for (const std::string& key : defaults.getMemberNames()) {
    // Only absent members are filled in; one that is stored, even as null, is kept.
    if (!stored.isMember(key)) stored[key] = defaults[key];
  }
  return StyledText(stored);
}

// Merges the given members into the stored ones and writes the whole object back. Giving only
// "reconnect" leaves a stored "compress" and any other member as they are. On input that is no
// object, or a failed write, the refusal reason is set and the result is false.
bool CDllModel::SetDefaultConnectParameters(const std::string& parameters) {
  NX_LOGGER(kLogChannel);
  const std::string path = GetDllSettingsPath();
  if (path.empty()) return true;
  Json::Value given;
  if (!JSON::StringToValue(parameters, given) || !given.isObject()) {
    logger.Warning("Default connection parameters that are not a JSON object are not stored");
    SetRefusalReason("error: default connection parameters are not a JSON object");
    return false;
  }
  // Held from the read to the write: if two callers both read before either wrote, the second
  // write would undo the first one's change.
  std::lock_guard<std::mutex> lock(settings_mutex);
  // An unreadable or damaged file is written anew from the defaults.
  Json::Value stored = ReadStoredParametersLocked(path);
  if (stored.isNull() && (!JSON::StringToValue(DefaultDefaultConnectParameters(), stored) || !stored.isObject())) {
    return false;
  }
  // The merge covers the top level only; a member that is itself an object is replaced as a whole.
  for (const std::string& key : given.getMemberNames()) stored[key] = given[key];
  if (!CConfigFile(path).WriteFile(StyledText(stored))) {
    logger.Warning("Settings file '%s' could not be written", path.c_str());
    SetRefusalReason("error: settings file '" + path + "' could not be written");
    return false;
  }
  return true;
}

// Returns the word as stored, so the default comes back as "bestspeed" and not as "lz4".
std::string CDllModel::GetDefaultCompress() { return DefaultParameter(outward::kCompress); }

std::string CDllModel::GetDefaultReconnect() { return DefaultParameter(outward::kReconnect); }

}  // namespace nexalis::control
