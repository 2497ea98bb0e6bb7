// One list of multi-connection rules: the rules received from the master
// server (replaced whole or changed by a difference list) and the rules the
// program adds itself (predefined; never touched by the server's lists).
// No lock: guarded by its owner (Bwlist).
#pragma once

#include <json/json.h>

#include <map>
#include <string>

#include "common/multiconn/Rule.h"

namespace nexalis::multiconn {

class RulesSet {
 public:
  // Keys in plain byte order, so "VID:1234/PID:-1/..." comes before
  // "VID:1234/PID:5/...": a vendor's wildcard rule is met first.
  using Map = std::map<std::string, Rule::Ptr>;

  // An array replaces the received rules with its object elements (a later
  // element of the same key wins); any other value changes nothing.
  void SetNewRules(const Json::Value& list);
  // An array of object elements changes the received rules: "st" "del"
  // removes the rule of that key, another element adds a rule or changes the
  // one of its key. Any other value, and non-object elements, are ignored.
  void ApplyDiff(const Json::Value& list);
  // Stores a program-made rule, replacing one of the same key.
  void AddPredefinedRule(int vid, int pid, int rev, int func);
  // Empties the received rules.
  void Clear() { rules_.clear(); }

  // The first rule in key order that matches, received rules before
  // predefined ones; empty when none.
  Rule::Ptr FindRule(int vid, int pid, int rev) const;

  const Map& GetRules() const { return rules_; }
  const Map& GetPredefined() const { return predefined_; }

 private:
  Map rules_;
  Map predefined_;
};

}  // namespace nexalis::multiconn
