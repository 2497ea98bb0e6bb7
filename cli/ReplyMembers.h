// Reads of the members of the library's JSON replies (computers, devices,
// connections, invites) for the device commands and the listings. A reply
// comes from outside the tool, so every read checks the member's type: an
// absent (or null) member reads as empty, 0 or false; a member of another
// type makes the read fail, and the caller reports the reply as malformed.
#pragma once

#include <json/value.h>

#include <string>
#include <vector>

namespace nexalis::cli {

// The member, or null when the value is not an object or lacks it.
inline const Json::Value& MemberOf(const Json::Value& object, const char* key) {
  static const Json::Value kNull;
  if (!object.isObject()) return kNull;
  const Json::Value* found = object.find(key, key + std::char_traits<char>::length(key));
  return found != nullptr ? *found : kNull;
}

inline bool ReadText(const Json::Value& object, const char* key, std::string* out) {
  const Json::Value& member = MemberOf(object, key);
  if (member.isNull()) {
    out->clear();
    return true;
  }
  if (!member.isString()) return false;
  *out = member.asString();
  return true;
}

inline bool ReadInt(const Json::Value& object, const char* key, int* out) {
  const Json::Value& member = MemberOf(object, key);
  if (member.isNull()) {
    *out = 0;
    return true;
  }
  if (!member.isInt()) return false;
  *out = member.asInt();
  return true;
}

inline bool ReadBool(const Json::Value& object, const char* key, bool* out) {
  const Json::Value& member = MemberOf(object, key);
  if (member.isNull()) {
    *out = false;
    return true;
  }
  if (!member.isBool()) return false;
  *out = member.asBool();
  return true;
}

// An identifier the library may write as text or as a whole number
// ("id_connection").
inline bool ReadId(const Json::Value& object, const char* key, std::string* out) {
  const Json::Value& member = MemberOf(object, key);
  if (member.isIntegral() && !member.isBool()) {
    *out = member.isUInt64() ? std::to_string(member.asUInt64()) : std::to_string(member.asInt64());
    return true;
  }
  return ReadText(object, key, out);
}

// The entries of a device's "connect_info": one object is a list of one, an
// array gives its elements in order. False when the member is of another
// type or an element is not an object.
inline bool ConnectionEntries(const Json::Value& device, std::vector<const Json::Value*>* entries) {
  entries->clear();
  const Json::Value& list = MemberOf(device, "connect_info");
  if (list.isNull()) return true;
  if (list.isObject()) {
    entries->push_back(&list);
    return true;
  }
  if (!list.isArray()) return false;
  for (const Json::Value& entry : list) {
    if (!entry.isObject()) return false;
    entries->push_back(&entry);
  }
  return true;
}

// A connection entry that stands for an active connection.
inline bool IsActiveConnectionStatus(const std::string& status) {
  return status == "sharing" || status == "done" || status == "reconnecting";
}

// The first active entry of a well-formed "connect_info", null when there is
// none or the member is malformed.
inline const Json::Value* FindActiveConnection(const Json::Value& device) {
  std::vector<const Json::Value*> entries;
  if (!ConnectionEntries(device, &entries)) return nullptr;
  for (const Json::Value* entry : entries) {
    std::string status;
    if (ReadText(*entry, "status", &status) && IsActiveConnectionStatus(status)) return entry;
  }
  return nullptr;
}

}  // namespace nexalis::cli
