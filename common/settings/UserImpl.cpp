/*
 * Keeps one account's settings in memory and moves them between typed fields and a JSON document.
 * Construction picks the account's record out of the "users" document and Load spreads it over the
 * fields, with defaults for missing or wrongly typed values; after that the getters and setters
 * work on memory alone. Save gathers the fields through BuildRecord and merges them into a freshly
 * read document, and Remove deletes a stored record. Persist saves only after a pending-connection
 * change, so other changes wait for the next Save. Logout reasons bypass the record and are
 * written at once to their own document.
 */
#include "common/settings/UserImpl.h"

#include "common/core/Logging.h"
#include "common/devid/DevId.h"
#include "common/platform/Platform.h"
#include "common/settings/JsonText.h"
#include "common/settings/UserDb.h"

#include <limits>

namespace nexalis::Settings {

namespace {

using JsonText::Member;
using JsonText::StringOr;

// Stands for "no mappings": Load fills it in when the record has none, and BuildRecord leaves it
// out of the stored record again.
constexpr const char* kEmptyMappings = "[]";
// The "st" value that hides an invite from GetInvites and shows it in GetDeletedInvites; the
// invite itself stays in the map and is stored.
constexpr const char* kDeleted = "deleted";

// Stored record members.
constexpr const char* kEmail = "email";
constexpr const char* kIdUser = "id_user";
constexpr const char* kHid = "hid";
constexpr const char* kNodeName = "nodename";
constexpr const char* kKind = "kind";
constexpr const char* kIdent = "ident";
constexpr const char* kP2pPort = "p2p_port";
constexpr const char* kActivity = "activity";
constexpr const char* kNodeId = "node_id";
constexpr const char* kTeamNick = "team_nick";
constexpr const char* kMappingsDb = "mappings_db";
constexpr const char* kLockedDevices = "locked_devices";
constexpr const char* kSharedDevices = "shared_devices";
constexpr const char* kMultiDevices = "multi_devices";
constexpr const char* kDeviceDescriptions = "device_descriptions";
constexpr const char* kDisconnectTimeouts = "disconnect_timeouts";
constexpr const char* kPendingConnections = "pending_connections";
constexpr const char* kComPortNames = "comport_virtual_names";
constexpr const char* kInvites = "invites";
constexpr const char* kNodeNames = "node_names";

// Pending record members: stored and handed-out forms.
constexpr const char* kInfo = "info";
constexpr const char* kDevId = "devid";
constexpr const char* kNidServer = "nid_server";
constexpr const char* kZip = "zip";
constexpr const char* kRedid = "redid";
constexpr const char* kKeepDev = "keepdev";
// These two names appear only in what HandOut returns; "info", "devid" and "nid_server" appear
// only in the stored record, while the other three are used in both.
constexpr const char* kDevInfo = "dev_info";
constexpr const char* kConnParams = "conn_params";

// Invite members.
constexpr const char* kInvId = "invid";
constexpr const char* kSt = "st";

// Reads the entries of an object whose values pass `accept`, converted by
// `convert`; entries of any other type are left out.
template <typename T, typename Accept, typename Convert>
std::map<std::string, T> ReadMap(const Json::Value& object, Accept accept, Convert convert) {
  // With IsBool as the test, {"a": true, "b": 1} gives just {"a": true}. The test runs before the
  // conversion, so asString or asInt is not called on a value of a type it cannot convert.
  std::map<std::string, T> result;
  if (!object.isObject()) return result;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (accept(*it)) result[it.name()] = convert(*it);
  }
  return result;
}

// Two-level object: only outer members that are objects are read.
template <typename T, typename Accept, typename Convert>
std::map<std::string, std::map<std::string, T>> ReadNestedMap(const Json::Value& object, Accept accept,
                                                               Convert convert) {
  std::map<std::string, std::map<std::string, T>> result;
  if (!object.isObject()) return result;
  for (auto it = object.begin(); it != object.end(); ++it) {
    if (!it->isObject()) continue;
    auto inner = ReadMap<T>(*it, accept, convert);
    // An outer name whose inner map came out empty is dropped. The delete operations keep the same
    // rule, so an empty outer map means there is nothing to store.
    if (!inner.empty()) result[it.name()] = std::move(inner);
  }
  return result;
}

// Works for any map from names to values a Json::Value can be made from: bool, int, string or
// another Json::Value.
template <typename Map>
Json::Value ToObject(const Map& map) {
  Json::Value object(Json::objectValue);
  for (const auto& [name, value] : map) object[name] = value;
  return object;
}

template <typename Map>
Json::Value ToNestedObject(const Map& map) {
  Json::Value object(Json::objectValue);
  for (const auto& [name, inner] : map) object[name] = ToObject(inner);
  return object;
}

// The stored record of a pending connection.
Json::Value MakeStoredPending(const NodeId& node, const DevId& dev, const Json::Value& info,
                              const Json::Value& params) {
  Json::Value stored(Json::objectValue);
  stored[kInfo] = info;
  // The device and node repeat the two map keys under which the record is filed; HandOut does not
  // pass them on.
  stored[kDevId] = dev;
  stored[kNidServer] = node;
  stored[kZip] = Member(params, kZip);
  // An optional member is copied only when given, so that "absent" and "present but null" stay
  // different through storing and handing out.
  if (params.isObject() && params.isMember(kRedid)) stored[kRedid] = params[kRedid];
  if (params.isObject() && params.isMember(kKeepDev)) stored[kKeepDev] = params[kKeepDev];
  return stored;
}

// The handed-out form of a stored pending record.
Json::Value HandOut(const Json::Value& stored) {
  // The record must be an object, as isMember is not allowed on other values. Load admits only
  // objects and MakeStoredPending builds one, so the entries of pending_ meet this.
  Json::Value params(Json::objectValue);
  params[kZip] = Member(stored, kZip);
  if (stored.isMember(kRedid)) params[kRedid] = stored[kRedid];
  if (stored.isMember(kKeepDev)) params[kKeepDev] = stored[kKeepDev];
  Json::Value result(Json::objectValue);
  result[kDevInfo] = Member(stored, kInfo);
  result[kConnParams] = params;
  return result;
}

// Test and conversion pairs for ReadMap and ReadNestedMap. IsInt also checks the range, so
// 3000000000 is left out rather than making asInt throw.
bool IsObject(const Json::Value& value) { return value.isObject(); }
Json::Value Copy(const Json::Value& value) { return value; }
bool IsString(const Json::Value& value) { return value.isString(); }
std::string AsString(const Json::Value& value) { return value.asString(); }
bool IsBool(const Json::Value& value) { return value.isBool(); }
bool AsBool(const Json::Value& value) { return value.asBool(); }
bool IsInt(const Json::Value& value) { return value.isInt(); }
int AsInt(const Json::Value& value) { return value.asInt(); }

// Whether an invite's "invid", as text, equals the id; a missing "invid"
// counts as empty, an array or object never matches.
bool InviteIdEquals(const Json::Value& invite, const std::string& id) {
  std::string text;
  if (!JsonText::ScalarText(Member(invite, kInvId), text)) return false;
  return text == id;
}

bool IsDeletedInvite(const Json::Value& invite) {
  // Only the string counts: a missing "st", or one of another type, leaves the invite live. The
  // type is tested first because asString throws on an array or object.
  const Json::Value& st = Member(invite, kSt);
  return st.isString() && st.asString() == kDeleted;
}

}  // namespace

// Static, so that the delegating constructor can call it before the object exists. The mutex is
// released on return, so the record is loaded from a copy without holding it.
Json::Value UserImpl::ReadUsers() {
  std::lock_guard<std::mutex> guard(UserDb::UsersMutex());
  return UserDb::ReadUsersLocked();
}

UserImpl::UserImpl(const std::string& key, const std::string& email) : UserImpl(key, email, ReadUsers()) {}

UserImpl::UserImpl(const std::string& key, const std::string& email, const Json::Value& users) : key_(key) {
  // The record of the given account, else of the key's current one. The
  // record's e-mail is the address it is stored under, so that saving it
  // writes back to the same account even when the record is new.
  std::string address = email;
  // For an entry {"email": "A", "A": {..}, "B": {..}}, an empty address loads A and "B" loads B.
  // With "C" no record is found, so the fields get their defaults and a later Save adds C beside
  // the other two.
  Json::Value record;
  const Json::Value& entry = Member(users, key);
  if (entry.isObject()) {
    if (address.empty()) address = StringOr(Member(entry, kEmail));
    record = Member(entry, address);
  }
  // Set without the main lock, because no other thread can have the object during construction.
  email_ = address;
  Load(record);
}

// Expects a fresh object: it replaces all fields but the key and the address. A record that is
// missing altogether is read like one with no members, so a new account needs no separate path.
void UserImpl::Load(const Json::Value& record) {
  const Json::Value& port = Member(record, kP2pPort);
  const Json::Value& activity = Member(record, kActivity);
  const Json::Value& mappings = Member(record, kMappingsDb);
  {
    std::lock_guard<std::mutex> guard(main_);
    id_user_ = StringOr(Member(record, kIdUser));
    hid_ = StringOr(Member(record, kHid));
    nodename_ = StringOr(Member(record, kNodeName));
    kind_ = StringOr(Member(record, kKind));
    ident_ = StringOr(Member(record, kIdent));
    // The range is checked before the cast, which would otherwise wrap: 70000 would become 4464. A
    // negative, too large or non-numeric port is read as 0.
    p2p_port_ = port.isUInt() && port.asUInt() <= std::numeric_limits<uint16_t>::max()
                    ? static_cast<uint16_t>(port.asUInt())
                    : 0;
    // Only a JSON true switches this on; a number such as 1 does not.
    activity_ = activity.isBool() && activity.asBool();
    node_id_ = StringOr(Member(record, kNodeId));
    team_nick_ = StringOr(Member(record, kTeamNick));
    // The mapping records are a JSON list; one stored as an array (not as its
    // text) is turned back into its text.
    mappings_db_ = mappings.isString()                         ? mappings.asString()
                   : mappings.isArray() || mappings.isObject() ? JsonText::Compact(mappings)
                                                               : std::string();
    // Gives readers of a freshly loaded record a valid JSON list even when nothing was stored.
    if (mappings_db_.empty()) mappings_db_ = kEmptyMappings;
  }
  {
    std::lock_guard<std::mutex> guard(locked_mutex_);
    locked_devices_ = ReadMap<bool>(Member(record, kLockedDevices), IsBool, AsBool);
  }
  {
    std::lock_guard<std::mutex> guard(shared_devices_mutex_);
    shared_devices_ = ReadMap<bool>(Member(record, kSharedDevices), IsBool, AsBool);
  }
  {
    std::lock_guard<std::mutex> guard(multi_mutex_);
    multi_devices_ = ReadMap<bool>(Member(record, kMultiDevices), IsBool, AsBool);
  }
  {
    std::lock_guard<std::mutex> guard(descriptions_mutex_);
    descriptions_ = ReadMap<std::string>(Member(record, kDeviceDescriptions), IsString, AsString);
  }
  {
    std::lock_guard<std::mutex> guard(timeouts_mutex_);
    disconnect_timeouts_ = ReadMap<int>(Member(record, kDisconnectTimeouts), IsInt, AsInt);
  }
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    pending_ = ReadNestedMap<Json::Value>(Member(record, kPendingConnections), IsObject, Copy);
  }
  {
    std::lock_guard<std::mutex> guard(comports_mutex_);
    comport_names_ = ReadNestedMap<std::string>(Member(record, kComPortNames), IsString, AsString);
  }
  {
    std::lock_guard<std::mutex> guard(invites_mutex_);
    invites_ = ReadNestedMap<Json::Value>(Member(record, kInvites), IsObject, Copy);
  }
  {
    std::lock_guard<std::mutex> guard(node_names_mutex_);
    node_names_ = ReadMap<std::string>(Member(record, kNodeNames), IsString, AsString);
    node_names_changed_ = false;
  }
  // The fields now equal what is stored, so Persist has nothing to write until a pending
  // connection changes.
  modified_ = false;
}

// Builds the record that Load reads back. The locks are taken one after another, so a change
// spanning two collections may be caught half done. It also clears the node-name change flag, so
// call it only when the result is going to be written.
Json::Value UserImpl::BuildRecord() {
  Json::Value record(Json::objectValue);
  {
    std::lock_guard<std::mutex> guard(main_);
    record[kEmail] = email_;
    record[kIdUser] = id_user_;
    // Left out when empty, since Load turns a missing member into the same empty string. The
    // address, user id, port, activity and node id are written even at their defaults.
    if (!hid_.empty()) record[kHid] = hid_;
    if (!nodename_.empty()) record[kNodeName] = nodename_;
    if (!kind_.empty()) record[kKind] = kind_;
    if (!ident_.empty()) record[kIdent] = ident_;
    record[kP2pPort] = Json::UInt(p2p_port_);
    record[kActivity] = activity_;
    record[kNodeId] = node_id_;
    if (!team_nick_.empty()) record[kTeamNick] = team_nick_;
    if (!mappings_db_.empty() && mappings_db_ != kEmptyMappings) record[kMappingsDb] = mappings_db_;
  }
  {
    std::lock_guard<std::mutex> guard(locked_mutex_);
    if (!locked_devices_.empty()) record[kLockedDevices] = ToObject(locked_devices_);
  }
  {
    std::lock_guard<std::mutex> guard(shared_devices_mutex_);
    if (!shared_devices_.empty()) record[kSharedDevices] = ToObject(shared_devices_);
  }
  {
    std::lock_guard<std::mutex> guard(multi_mutex_);
    if (!multi_devices_.empty()) record[kMultiDevices] = ToObject(multi_devices_);
  }
  {
    std::lock_guard<std::mutex> guard(descriptions_mutex_);
    // Empty texts are skipped because GetDeviceDescription adds an empty entry for a device it
    // does not know. If only such entries exist, the whole member is left out.
    Json::Value descriptions(Json::objectValue);
    for (const auto& [dev, text] : descriptions_) {
      if (!text.empty()) descriptions[dev] = text;
    }
    if (!descriptions.empty()) record[kDeviceDescriptions] = descriptions;
  }
  {
    std::lock_guard<std::mutex> guard(timeouts_mutex_);
    if (!disconnect_timeouts_.empty()) record[kDisconnectTimeouts] = ToObject(disconnect_timeouts_);
  }
  {
    std::lock_guard<std::mutex> guard(pending_mutex_);
    if (!pending_.empty()) record[kPendingConnections] = ToNestedObject(pending_);
  }
  {
    std::lock_guard<std::mutex> guard(comports_mutex_);
    if (!comport_names_.empty()) record[kComPortNames] = ToNestedObject(comport_names_);
  }
  {
    std::lock_guard<std::mutex> guard(invites_mutex_);
    // Deleted invites are written too, so the mark survives a reload.
    if (!invites_.empty()) record[kInvites] = ToNestedObject(invites_);
  }
  {
    // Copied and marked saved in one hold, so a name set meanwhile still
    // counts as changed.
    std::lock_guard<std::mutex> guard(node_names_mutex_);
    if (!node_names_.empty()) record[kNodeNames] = ToObject(node_names_);
    node_names_changed_ = false;
  }
  return record;
}

void UserImpl::Save() {
  // The record is copied under the "users" mutex too: a copy taken outside it
  // could be written after a later save of the same record from another
  // thread, putting back an older state over a change already stored.
  std::lock_guard<std::mutex> guard(UserDb::UsersMutex());
  // Cleared before the copy: a pending-connection change made while saving
  // marks the record again.
  modified_ = false;
  Json::Value record = BuildRecord();
  // Taken from the copied record and not from email_: a SetEmail running between the two reads
  // could otherwise file the record under an address that differs from the one inside it.
  std::string email = StringOr(record[kEmail]);
  // Read again under the mutex, so that other keys, and other accounts of this key, keep what was
  // last stored for them.
  Json::Value users = UserDb::ReadUsersLocked();
  Json::Value& entry = users[key_];
  // A new key starts as null, and an entry of another type cannot take members, so both are
  // replaced by an empty object.
  if (!entry.isObject()) entry = Json::Value(Json::objectValue);
  // Makes this the key's current account, the one loaded when a UserImpl is made with an empty
  // address.
  entry[kEmail] = email;
  entry[email] = record;
  UserDb::WriteUsersLocked(users);
}

// Deletes the account that the store names as current, which need not be the address held in
// email_. Other accounts stay, and so does the "email" member. The fields in memory are untouched,
// so a later Save stores the record again.
void UserImpl::Remove() {
  std::lock_guard<std::mutex> guard(UserDb::UsersMutex());
  Json::Value users = UserDb::ReadUsersLocked();
  // Membership is tested first because users[key_] would add a null entry for an unknown key.
  if (!users.isMember(key_) || !users[key_].isObject()) return;
  Json::Value& entry = users[key_];
  std::string current = StringOr(Member(entry, kEmail));
  if (!entry.isMember(current)) return;
  entry.removeMember(current, nullptr);  // the whole address: it may hold a zero byte
  UserDb::WriteUsersLocked(users);
}

// A changed setting or node name alone does not set the flag, so it is not written from here. When
// the flag is set, Save writes the whole record, those changes included.
void UserImpl::Persist() {
  if (modified_) Save();
}

void UserImpl::PendingConnection_Create(const NodeId& node, const DevId& dev, const Json::Value& info,
                                        const Json::Value& params) {
  NX_LOGGER(0);
  logger.Debug("#reconnect create: node %s dev_id %s", node.c_str(), dev.c_str());
  std::lock_guard<std::mutex> guard(pending_mutex_);
  // Replaces an earlier record of the same node and device as a whole, unlike
  // PendingConnection_Update, which edits one that exists.
  pending_[node][dev] = MakeStoredPending(node, dev, info, params);
  // Set while the pending mutex is held. Save clears the flag before BuildRecord takes this mutex,
  // so a change that misses the copy leaves the flag set for the next Persist.
  modified_ = true;
}

// The result has the form node, then device, then the handed-out record. Whatever the caller had
// in the argument is discarded, and it becomes an empty object when nothing is pending.
void UserImpl::PendingConnection_GetAll(Json::Value& all) {
  std::lock_guard<std::mutex> guard(pending_mutex_);
  all = Json::Value(Json::objectValue);
  for (const auto& [node, records] : pending_) {
    if (records.empty()) continue;
    Json::Value devices(Json::objectValue);
    for (const auto& [dev, stored] : records) devices[dev] = HandOut(stored);
    all[node] = devices;
  }
}

// On false the caller's record is left as it was. The lookups use find, so asking about an unknown
// node adds no empty entry.
bool UserImpl::PendingConnection_Get(const NodeId& node, const DevId& dev, Json::Value& record) {
  std::lock_guard<std::mutex> guard(pending_mutex_);
  auto found = pending_.find(node);
  if (found == pending_.end()) return false;
  auto stored = found->second.find(dev);
  if (stored == found->second.end()) return false;
  record = HandOut(stored->second);
  return true;
}

// Changes only a record that exists and returns false otherwise; the stored device and node
// members stay as created.
bool UserImpl::PendingConnection_Update(const NodeId& node, const DevId& dev, const Json::Value& info,
                                        const Json::Value& params) {
  NX_LOGGER(0);
  logger.Debug("#reconnect update: node %s dev_id %s", node.c_str(), dev.c_str());
  std::lock_guard<std::mutex> guard(pending_mutex_);
  auto found = pending_.find(node);
  if (found == pending_.end()) return false;
  auto stored = found->second.find(dev);
  if (stored == found->second.end()) return false;
  Json::Value& record = stored->second;
  record[kInfo] = info;
  record[kZip] = Member(params, kZip);
  // Members missing from the new parameters are removed, so that old values do not linger: a
  // stored "redid" is gone after an update whose parameters hold only "zip".
  for (const char* member : {kRedid, kKeepDev}) {
    if (params.isObject() && params.isMember(member)) {
      record[member] = params[member];
    } else {
      record.removeMember(member);
    }
  }
  modified_ = true;
  return true;
}

bool UserImpl::PendingConnection_Delete(const NodeId& node, const DevId& dev) {
  NX_LOGGER(0);
  logger.Debug("#reconnect delete: node %s dev_id %s", node.c_str(), dev.c_str());
  std::lock_guard<std::mutex> guard(pending_mutex_);
  auto found = pending_.find(node);
  // erase returns the number of records removed, so 0 means the device was not pending under this
  // node and nothing needs saving.
  if (found == pending_.end() || found->second.erase(dev) == 0) return false;
  // Keeps nodes without records out of the map, so that BuildRecord can tell from pending_.empty()
  // whether to write the member.
  if (found->second.empty()) pending_.erase(found);
  modified_ = true;
  return true;
}

// Defines a getter and setter pair for a field guarded by the main lock. The getter returns a copy
// made under the lock, so the caller's value is not affected by later changes.
#define NX_SCALAR_ACCESSORS(Get, Set, Type, field)  \
  Type UserImpl::Get() {                            \
    std::lock_guard<std::mutex> guard(main_);       \
    return field;                                   \
  }                                                 \
  void UserImpl::Set(const Type& value) {           \
    std::lock_guard<std::mutex> guard(main_);       \
    field = value;                                  \
  }

// A new address decides where the next Save files the record; the one stored under the old address
// is not removed by that.
NX_SCALAR_ACCESSORS(GetEmail, SetEmail, std::string, email_)
NX_SCALAR_ACCESSORS(GetUserId, SetUserId, std::string, id_user_)
NX_SCALAR_ACCESSORS(GetTeamNick, SetTeamNick, std::string, team_nick_)
NX_SCALAR_ACCESSORS(GetNodeId, SetNodeId, std::string, node_id_)
NX_SCALAR_ACCESSORS(GetHid, SetHid, std::string, hid_)
NX_SCALAR_ACCESSORS(GetKind, SetKind, std::string, kind_)
NX_SCALAR_ACCESSORS(GetIdent, SetIdent, std::string, ident_)
NX_SCALAR_ACCESSORS(GetMappingsDb, SetMappingsDb, std::string, mappings_db_)

#undef NX_SCALAR_ACCESSORS

std::string UserImpl::GetLocalNodeName() {
  {
    // The inner scope releases the lock before the host name is asked for, so other scalar
    // accessors do not wait on that call.
    std::lock_guard<std::mutex> guard(main_);
    if (!nodename_.empty()) return nodename_;
  }
  // The host name is not kept in nodename_, so it does not get into the stored record.
  return Platform::GetHostName();
}

void UserImpl::SetLocalNodeName(const std::string& name) {
  std::lock_guard<std::mutex> guard(main_);
  nodename_ = name;
}

bool UserImpl::GetActivity() {
  std::lock_guard<std::mutex> guard(main_);
  return activity_;
}

void UserImpl::SetActivity(bool activity) {
  std::lock_guard<std::mutex> guard(main_);
  activity_ = activity;
}

uint16_t UserImpl::GetP2pPort() {
  std::lock_guard<std::mutex> guard(main_);
  return p2p_port_;
}

void UserImpl::SetP2pPort(uint16_t port) {
  std::lock_guard<std::mutex> guard(main_);
  p2p_port_ = port;
}

// An unknown node gives an empty string, and the lookup adds no entry that would count towards the
// limit in SetNodeName.
std::string UserImpl::GetNodeName(const NodeId& node) {
  std::lock_guard<std::mutex> guard(node_names_mutex_);
  auto found = node_names_.find(node);
  return found != node_names_.end() ? found->second : std::string();
}

// Returns true only when the map changed. Node names have their own change flag, which the caller
// can read through AreNodeNamesChanged to decide on a Save.
bool UserImpl::SetNodeName(const NodeId& node, const std::string& name) {
  std::lock_guard<std::mutex> guard(node_names_mutex_);
  auto found = node_names_.find(node);
  // Tested before the limits, so repeating a known name neither sets the change flag nor counts as
  // a refusal.
  if (found != node_names_.end() && found->second == name) return false;
  // The count limit applies to new nodes only: with kMaxNodeNames names kept, a known node can
  // still be renamed. A name of exactly kMaxNodeNameBytes bytes is accepted.
  if (name.size() > kMaxNodeNameBytes || (found == node_names_.end() && node_names_.size() >= kMaxNodeNames)) {
    NX_LOGGER(0);
    if (refused_names_.Count()) {
      logger.Warning("Name of node %s not stored: %zu bytes (at most %zu), %zu names kept (at most %zu).",
                     Core::Logging::Excerpt(node).c_str(), name.size(), kMaxNodeNameBytes, node_names_.size(),
                     kMaxNodeNames);
    }
    return false;
  }
  node_names_[node] = name;
  node_names_changed_ = true;
  return true;
}

// Stays true until BuildRecord copies the names for a save.
bool UserImpl::AreNodeNamesChanged() {
  std::lock_guard<std::mutex> guard(node_names_mutex_);
  return node_names_changed_;
}

// Filed under the key alone, so the accounts of one key share a single reason. It takes effect in
// the store at once, without a Save.
void UserImpl::SetLogoutReason(const std::string& reason) {
  std::lock_guard<std::mutex> guard(UserDb::LogoutReasonsMutex());
  Json::Value reasons = UserDb::ReadLogoutReasonsLocked();
  if (reason.empty()) {
    reasons.removeMember(key_, nullptr);  // by the whole key: removeMember(key_) stops at a zero byte
  } else {
    reasons[key_] = reason;
  }
  UserDb::WriteLogoutReasonsLocked(reasons);
}

// A device without an entry counts as unlocked.
bool UserImpl::IsDeviceLocked(const DevId& dev) {
  std::lock_guard<std::mutex> guard(locked_mutex_);
  auto found = locked_devices_.find(dev);
  return found != locked_devices_.end() && found->second;
}

void UserImpl::SetDeviceLocked(const DevId& dev, bool locked, bool onlyIfAbsent) {
  std::lock_guard<std::mutex> guard(locked_mutex_);
  if (onlyIfAbsent) {
    // emplace does nothing when the device already has an entry, even one saying false: with false
    // stored, a call with locked true leaves it unlocked.
    locked_devices_.emplace(dev, locked);
  } else {
    locked_devices_[dev] = locked;
  }
}

std::string UserImpl::GetDeviceDescription(const DevId& dev) {
  std::lock_guard<std::mutex> guard(descriptions_mutex_);
  // The index operator adds an empty entry for an unknown device, so this read changes the map and
  // needs the lock for that as well.
  return descriptions_[dev];
}

void UserImpl::SetDeviceDescription(const DevId& dev, const std::string& description) {
  std::lock_guard<std::mutex> guard(descriptions_mutex_);
  descriptions_[dev] = description;
}

// Gives 0 for a device without an entry, so a stored 0 and no entry look the same to the caller.
int UserImpl::GetDisconnectTimeout(const DevId& dev) {
  std::lock_guard<std::mutex> guard(timeouts_mutex_);
  auto found = disconnect_timeouts_.find(dev);
  return found != disconnect_timeouts_.end() ? found->second : 0;
}

void UserImpl::SetDisconnectTimeout(const DevId& dev, int timeout) {
  std::lock_guard<std::mutex> guard(timeouts_mutex_);
  disconnect_timeouts_[dev] = timeout;
}

bool UserImpl::IsDeviceShared(const DevId& dev) {
  std::lock_guard<std::mutex> guard(shared_devices_mutex_);
  auto found = shared_devices_.find(dev);
  return found != shared_devices_.end() && found->second;
}

void UserImpl::SetDeviceShared(const DevId& dev, bool shared) {
  std::lock_guard<std::mutex> guard(shared_devices_mutex_);
  shared_devices_[dev] = shared;
}

bool UserImpl::IsDeviceMulti(const DevId& dev) {
  std::lock_guard<std::mutex> guard(multi_mutex_);
  auto found = multi_devices_.find(dev);
  // Unlike the locked and shared flags, this one defaults to true: a device without an entry
  // counts as multi.
  return found == multi_devices_.end() || found->second;
}

void UserImpl::SetDeviceMulti(const DevId& dev, bool multi) {
  std::lock_guard<std::mutex> guard(multi_mutex_);
  // A false must be kept as an entry; erasing it instead would bring back the default of true.
  multi_devices_[dev] = multi;
}

// The map is keyed by node first and port second, the reverse of the parameter order.
std::string UserImpl::GetComPortName(const DevId& port, const NodeId& node) {
  {
    std::lock_guard<std::mutex> guard(comports_mutex_);
    auto found = comport_names_.find(node);
    if (found != comport_names_.end()) {
      auto name = found->second.find(port);
      if (name != found->second.end()) return name->second;
    }
  }
  // Reached when no name is stored for the port on this node; the id is made from the port alone,
  // after the lock is released.
  return nexalis::DevId::MakeComId(port);
}

void UserImpl::SetComPortName(const DevId& port, const NodeId& node, const std::string& name) {
  std::lock_guard<std::mutex> guard(comports_mutex_);
  // An empty name means "forget the stored one", after which GetComPortName falls back to the made
  // id.
  if (!name.empty()) {
    comport_names_[node][port] = name;
    return;
  }
  auto found = comport_names_.find(node);
  if (found == comport_names_.end()) return;
  found->second.erase(port);
  // A node left without port names is dropped, so that an empty map still means there is nothing
  // to store.
  if (found->second.empty()) comport_names_.erase(found);
}

void UserImpl::SetInvite(const std::string& outer, const std::string& inner, const Json::Value& invite) {
  std::lock_guard<std::mutex> guard(invites_mutex_);
  // Replaces an invite already filed under the same two names, its deleted mark included. Only
  // objects survive a reload, as Load leaves out anything else.
  invites_[outer][inner] = invite;
}

// Really erases the entry, whereas MarkInviteDeleted keeps it; names that are not found are
// ignored.
void UserImpl::RemoveInvite(const std::string& outer, const std::string& inner) {
  std::lock_guard<std::mutex> guard(invites_mutex_);
  auto found = invites_.find(outer);
  if (found == invites_.end()) return;
  found->second.erase(inner);
  if (found->second.empty()) invites_.erase(found);
}

// The id is the "invid" inside the invite and not one of the map keys, so the invites are searched
// in key order and the first match goes.
void UserImpl::RemoveInviteById(const std::string& id) {
  std::lock_guard<std::mutex> guard(invites_mutex_);
  for (auto outer = invites_.begin(); outer != invites_.end(); ++outer) {
    for (auto inner = outer->second.begin(); inner != outer->second.end(); ++inner) {
      if (!InviteIdEquals(inner->second, id)) continue;
      outer->second.erase(inner);
      if (outer->second.empty()) invites_.erase(outer);
      // Must leave at once: the erase has invalidated the iterators the two loops stand on.
      // Further invites with the same id therefore stay.
      return;
    }
  }
}

void UserImpl::MarkInviteDeleted(const std::string& id) {
  std::lock_guard<std::mutex> guard(invites_mutex_);
  for (auto& [outer, inner] : invites_) {
    for (auto& [name, invite] : inner) {
      // Setting a member by name is only allowed on an object, hence the type test before the
      // match.
      if (!invite.isObject() || !InviteIdEquals(invite, id)) continue;
      // The previous "st" value is overwritten and the other members stay, so GetDeletedInvites
      // can still return the full invite.
      invite[kSt] = kDeleted;
      return;
    }
  }
}

// An outer name is created only with its first live invite, so one whose invites are all deleted
// does not appear in the result.
Invites UserImpl::GetInvites() {
  std::lock_guard<std::mutex> guard(invites_mutex_);
  Invites result;
  for (const auto& [outer, inner] : invites_) {
    for (const auto& [name, invite] : inner) {
      if (!IsDeletedInvite(invite)) result[outer][name] = invite;
    }
  }
  return result;
}

// Covers one outer name, and an unknown one gives an empty map. The invites are copies and remain
// stored until removed.
InviteMap UserImpl::GetDeletedInvites(const std::string& outer) {
  std::lock_guard<std::mutex> guard(invites_mutex_);
  InviteMap result;
  auto found = invites_.find(outer);
  if (found == invites_.end()) return result;
  for (const auto& [name, invite] : found->second) {
    if (IsDeletedInvite(invite)) result[name] = invite;
  }
  return result;
}

}  // namespace nexalis::Settings
