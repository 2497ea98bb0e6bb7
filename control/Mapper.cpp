/*
 * Moves named members from a parsed JSON source into a target value, one call per field, changing
 * words and boolean spellings on the way. The lookup helpers turn a missing member or a non-object
 * into null or false, and the copy methods test for presence first, so an absent member leaves the
 * target untouched. Child mappers write straight into the parent's target, so no step merges
 * results back. The constant tables decide which words get through.
 */
#include "control/Mapper.h"

#include "control/JsonValueText.h"
#include "control/ControlProtocolWords.h"
#include "control/DaemonWords.h"

namespace nexalis::control {

namespace daemon = protocolv3::daemon;
namespace outward = control_protocol;

// The result refers into source or to jsoncpp's shared null, so nested lookups can be chained
// without checks, but it must not be kept longer than source.
const Json::Value& MemberOf(const Json::Value& source, const char* key) {
  if (!source.isObject()) return Json::Value::nullSingleton();
  const Json::Value* found = source.find(key, key + std::char_traits<char>::length(key));
  return found != nullptr ? *found : Json::Value::nullSingleton();
}

// Present is not the same as non-null: {"v": null} gives true here, although MemberOf returns null
// both for it and for a missing v.
bool HasMember(const Json::Value& source, const char* key) {
  return source.isObject() && source.find(key, key + std::char_traits<char>::length(key)) != nullptr;
}

std::string ValueText(const Json::Value& value) {
  switch (value.type()) {
    case Json::nullValue:
      return {};
    case Json::stringValue:
      return value.asString();
    case Json::booleanValue:
      return value.asBool() ? outward::kTrue : outward::kFalse;
    default:
      return JSON::ValueToString(value);
  }
}

JsonBools false_true_pair(const Json::Value& for_false, const Json::Value& for_true) {
  return JsonBools{for_false, for_true};
}

const JsonBools old_bools = false_true_pair(Json::Value(outward::kFalse), Json::Value(outward::kTrue));
const JsonBools new_bools = false_true_pair(Json::Value(false), Json::Value(true));

const ValueMap map_new_node_status = {
    {daemon::kOnl, outward::kOnline},
    {daemon::kOff, outward::kOffline},
    {daemon::kDel, outward::kDeleted},
};
// Words that stay the same still need an entry, because the mapped copy drops a word it cannot
// find.
const ValueMap map_new_connection_status = {
    {daemon::kConnecting, daemon::kConnecting},       {daemon::kSharing, daemon::kSharing},
    {daemon::kShared, outward::kDone},                {daemon::kReconnecting, daemon::kReconnecting},
    {daemon::kDisconnecting, daemon::kDisconnecting}, {daemon::kDeleted, outward::kAborted},
};
const ValueMap map_new_invite_status = {
    {daemon::kCreated, daemon::kCreated},
    {daemon::kAccepted, daemon::kAccepted},
    {daemon::kDeleted, daemon::kDeleted},
};
const ValueMap map_new_device_kind = {
    {daemon::kUsb, outward::kUsbDevice},
    {daemon::kSer, outward::kComPort},
};
// The daemon's words are kept: never the aliases "bestspeed" or "bestsize".
const ValueMap map_new_compression = {
    {daemon::kNo, daemon::kNo},
    {daemon::kLz4, daemon::kLz4},
    {daemon::kZlib, daemon::kZlib},
};
const ValueMap map_new_proxy_type = {
    {daemon::kNone, daemon::kNone},
    {daemon::kHttp, daemon::kHttp},
    {daemon::kSocks4, daemon::kSocks4},
    {daemon::kSocks5, daemon::kSocks5},
};
// Reusing the forward table works because each word in it maps to itself; a pair of two different
// words would need a real inverse. This must stay below map_new_proxy_type, since globals in one
// file are initialised in order of definition.
const ValueMap map_old_proxy_type = map_new_proxy_type;

void Mapper::copy(const char* to, const char* from) {
  if (!HasMember(source_, from)) return;
  target_[to] = MemberOf(source_, from);
}

void Mapper::copy(const char* to, const char* from, const ValueMap& map) {
  if (!HasMember(source_, from)) return;
  auto found = map.find(ValueText(MemberOf(source_, from)));
  if (found != map.end()) target_[to] = found->second;
}

void Mapper::copy_bool(const char* to, const char* from, const JsonBools& bools) {
  if (!HasMember(source_, from)) return;
  const Json::Value& value = MemberOf(source_, from);
  bool truth = false;
  // asBool throws on text, arrays and objects, so it is reached just for these types: -2.5 gives
  // true, a present null gives false.
  if (value.isBool() || value.isNumeric() || value.isNull()) {
    truth = value.asBool();
  } else if (value.isString()) {
    truth = value.asString() == outward::kTrue;
  }
  target_[to] = bools.Get(truth);
}

void Mapper::copy_equal(const char* to, const char* from, const std::string& word, const JsonBools& bools) {
  if (!HasMember(source_, from)) return;
  target_[to] = bools.Get(ValueText(MemberOf(source_, from)) == word);
}

void Mapper::copy_if_condition_eq(const char* to, const char* from, const char* condition, const std::string& word) {
  // The presence test matters for an empty word: a missing condition also reads as "" and would
  // match it.
  if (!HasMember(source_, condition) || ValueText(MemberOf(source_, condition)) != word) return;
  copy(to, from);
}

Mapper Mapper::map_child(const char* to, const char* from, const Json::Value& initial) {
  // child refers to the slot inside target_, and whatever stood there before is replaced, even
  // when the source has no such member.
  Json::Value& child = target_[to];
  child = initial;
  return Mapper(MemberOf(source_, from), child);
}

Mapper add_array_item(Mapper& mapper, const Json::Value& item_source) {
  // append returns the stored element itself, so later writes through the new mapper land in the
  // array.
  Json::Value& item = mapper.target().append(Json::Value(Json::objectValue));
  return Mapper(item_source, item);
}

}  // namespace nexalis::control
