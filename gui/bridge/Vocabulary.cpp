/*
 * Translates between the typed values of the model and the texts or integers that stand for them
 * in event JSON and settings. Status enumerations go through one constant table each, which both
 * directions search, so a word written by rawValue() is also the word fromRawValue() accepts.
 * Compression is different: reading takes two words per compressed case and writing gives just
 * one, so its two directions are written out separately. Unknown or mistyped input ends as an
 * empty optional, not an error.
 */
#include "gui/bridge/Vocabulary.h"

#include <array>
#include <utility>

namespace nexalis::gui {

namespace {

// One enumeration's cases with their raw texts, in the enumeration's order.
template <class E, size_t N>
using RawTable = std::array<std::pair<E, const char*>, N>;

// The size is part of the table's type and is not checked against the enumeration: a new
// enumerator needs a row here, or RawOf gives an empty text for it and Parse cannot produce it.
constexpr RawTable<Obj::CompInfo::NodeStatus, 3> kNodeStatuses = {{
    {Obj::CompInfo::NodeStatus::online, "online"},
    {Obj::CompInfo::NodeStatus::offline, "offline"},
    {Obj::CompInfo::NodeStatus::deleted, "deleted"},
}};
constexpr RawTable<Obj::CompInfo::ExternalIp, 2> kExternalIps = {{
    {Obj::CompInfo::ExternalIp::none, "none"},
    {Obj::CompInfo::ExternalIp::confirmed, "confirmed"},
}};
constexpr RawTable<Obj::Invite::InviteStatus, 3> kInviteStatuses = {{
    {Obj::Invite::InviteStatus::created, "created"},
    {Obj::Invite::InviteStatus::accepted, "accepted"},
    {Obj::Invite::InviteStatus::deleted, "deleted"},
}};
constexpr RawTable<Obj::Device::DevStatus, 5> kDevStatuses = {{
    {Obj::Device::DevStatus::online, NexalisValue_DeviceDevStatus_Online},
    {Obj::Device::DevStatus::offline, NexalisValue_DeviceDevStatus_Offline},
    {Obj::Device::DevStatus::deleted, NexalisValue_DeviceDevStatus_Deleted},
    {Obj::Device::DevStatus::locked, NexalisValue_DeviceDevStatus_Locked},
    {Obj::Device::DevStatus::listed, NexalisValue_DeviceDevStatus_Listed},
}};

template <class E, size_t N>
const char* RawOf(const RawTable<E, N>& table, E value) {
  for (const auto& [item, raw] : table) {
    if (item == value) return raw;
  }
  return "";  // not reached for a valid enumerator
}

// The comparison is by content, since one side is a string_view, so "onl" matches its row while
// "ONL" falls through to nothing.
template <class E, size_t N>
std::optional<E> Parse(const RawTable<E, N>& table, std::string_view raw) {
  for (const auto& [item, text] : table) {
    if (raw == text) return item;
  }
  return std::nullopt;
}

}  // namespace

namespace Obj {

std::optional<CompInfo::ExternalIp> CompInfo::externalIp() const {
  // Looking up a member by name is only valid on an object or null in JsonCpp, so arrays and plain
  // values leave here. A missing member reads as null and is caught by the text check below.
  if (!json.isObject()) return std::nullopt;
  const Json::Value& address = json["external_ip"];
  if (!address.isString()) return std::nullopt;
  return fromRawValue<ExternalIp>(address.asString());
}

const char* rawValue(CompInfo::NodeStatus status) { return RawOf(kNodeStatuses, status); }
const char* rawValue(CompInfo::ExternalIp address) { return RawOf(kExternalIps, address); }
const char* rawValue(Invite::InviteStatus status) { return RawOf(kInviteStatuses, status); }
const char* rawValue(Device::DevStatus status) { return RawOf(kDevStatuses, status); }

// The header declares the primary template without a body, so an enumeration lacking a
// specialization like these fails to link.
template <>
std::optional<CompInfo::NodeStatus> fromRawValue<CompInfo::NodeStatus>(std::string_view raw) {
  return Parse(kNodeStatuses, raw);
}
template <>
std::optional<CompInfo::ExternalIp> fromRawValue<CompInfo::ExternalIp>(std::string_view raw) {
  return Parse(kExternalIps, raw);
}
template <>
std::optional<Invite::InviteStatus> fromRawValue<Invite::InviteStatus>(std::string_view raw) {
  return Parse(kInviteStatuses, raw);
}
template <>
std::optional<Device::DevStatus> fromRawValue<Device::DevStatus>(std::string_view raw) {
  return Parse(kDevStatuses, raw);
}

}  // namespace Obj

std::optional<CompressionTag> CompressionTagFromRawValue(int raw) {
  // Going through the named cases keeps 0 or 4 from becoming a CompressionTag that matches no
  // enumerator, which a bare cast would allow.
  switch (raw) {
    case static_cast<int>(CompressionTag::bestSize):
      return CompressionTag::bestSize;
    case static_cast<int>(CompressionTag::bestSpeed):
      return CompressionTag::bestSpeed;
    case static_cast<int>(CompressionTag::none):
      return CompressionTag::none;
    default:
      return std::nullopt;
  }
}

std::optional<Compression> Compression::fromString(std::string_view text) {
  if (text == NexalisCompression_Bestsize || text == NexalisCompression_Zlib) {
    return Compression(CompressionTag::bestSize);
  }
  if (text == NexalisCompression_Bestspeed || text == NexalisCompression_Lz4) {
    return Compression(CompressionTag::bestSpeed);
  }
  if (text == NexalisCompression_No) return Compression(CompressionTag::none);
  return std::nullopt;
}

std::optional<Compression> Compression::fromJson(const Json::Value& json) {
  if (!json.isObject()) return std::nullopt;
  const Json::Value& word = json[NexalisKey_ConnParams_Compression];
  if (!word.isString()) return std::nullopt;
  return fromString(word.asString());
}

const Compression& Compression::bestSpeed() {
  // Initialized once, on the first call, even when several threads arrive together; callers all
  // get a reference to the same object.
  static const Compression shared(CompressionTag::bestSpeed);
  return shared;
}

const Compression& Compression::bestSize() {
  static const Compression shared(CompressionTag::bestSize);
  return shared;
}

const Compression& Compression::none() {
  static const Compression shared(CompressionTag::none);
  return shared;
}

const char* Compression::stringValue() const {
  switch (tag_) {
    case CompressionTag::bestSize:
      return NexalisCompression_Bestsize;
    case CompressionTag::bestSpeed:
      return NexalisCompression_Bestspeed;
    // Leaves the switch for the final return, which thereby also covers a tag holding none of the
    // three values.
    case CompressionTag::none:
      break;
  }
  return NexalisCompression_No;
}

Json::Value Compression::jsonValue() const {
  Json::Value json(Json::objectValue);
  json[NexalisKey_ConnParams_Compression] = stringValue();
  return json;
}

void Compression::update(Json::Value& json) const {
  // Must come before the object check, or a null value would be turned away instead of filled.
  if (json.isNull()) json = Json::Value(Json::objectValue);
  if (!json.isObject()) return;  // not a dictionary: nothing of it is overwritten
  const Json::Value members = jsonValue();
  // Copies member by member so the target's other entries survive: {"compress": "no", "reconnect":
  // "true"} updated with bestSize changes only "compress".
  for (const std::string& name : members.getMemberNames()) json[name] = members[name];
}

}  // namespace nexalis::gui
