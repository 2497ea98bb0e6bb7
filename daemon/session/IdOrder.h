// Order of the master server's ids (node, user, invitation ids): decimal
// texts compared as numbers, so "9" comes before "10"; a text that is not
// all digits sorts after the numbers, by its characters.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <json/value.h>

namespace nexalis {

struct IdLess {
  static bool IsNumber(const std::string& id) {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
  }
  bool operator()(const std::string& a, const std::string& b) const {
    const bool numberA = IsNumber(a);
    const bool numberB = IsNumber(b);
    if (numberA != numberB) return numberA;
    if (numberA && a.size() != b.size()) return a.size() < b.size();
    return a < b;
  }
};

// The member names of an object in id order; empty for any other value.
inline std::vector<std::string> KeysInIdOrder(const Json::Value& object) {
  if (!object.isObject()) return {};
  std::vector<std::string> keys = object.getMemberNames();
  std::sort(keys.begin(), keys.end(), IdLess());
  return keys;
}

}  // namespace nexalis
