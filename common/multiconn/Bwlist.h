// The multi-connection allow and deny lists of a session (from the master
// server's "multiconn" data) or of the application's dongle classification.
// Every operation takes the lists' mutex, so it may be called from any
// thread and a lookup never sees a half-applied update.
//
// Lists JSON: {"diff": true?, "allow": [rule...], "deny": [rule...]}; see
// Rule.h for a rule.
#pragma once

#include <json/json.h>

#include <mutex>

#include "common/multiconn/RulesSet.h"

namespace nexalis::multiconn {

class Bwlist {
 public:
  // Results of FindRule.
  enum Found : int { kAllowed = 0, kDenied = 1, kNotFound = 2 };
  enum class List { kAllow, kDeny };

  // Empties the received rules of both lists (predefined rules stay).
  void Reset();
  // False (and nothing changes) when the value is not an object. With
  // "diff" true, applies "allow" and "deny" as differences, each when
  // present; otherwise replaces each list with its member, emptying the
  // received rules of a list whose member is absent (a member that is not an
  // array leaves its list as it was).
  bool SetNewBwlist(const Json::Value& json);
  // {"allow": [...], "deny": [...]}: the stored JSON of the received rules in
  // key order (predefined rules are not written).
  void ToJson(Json::Value& out) const;
  // kAllowed when the allow list has a matching rule (its func is written
  // through `func` when not null), else kDenied when the deny list has one,
  // else kNotFound.
  int FindRule(int vid, int pid, int rev, int* func) const;

  // Adds a program-made rule to one of the lists (RulesSet::AddPredefinedRule).
  void AddPredefinedRule(List list, int vid, int pid, int rev, int func);

 private:
  mutable std::mutex lock_;
  RulesSet allow_;
  RulesSet deny_;
};

}  // namespace nexalis::multiconn
