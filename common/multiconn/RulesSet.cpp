/*
 * Keeps rules in maps keyed by the text of their vendor, product and revision, so an update
 * addresses one exact pattern, while a lookup walks the keys in order until a pattern matches.
 * List updates write only the received map; a lookup falls back to the predefined one.
 */
#include "common/multiconn/RulesSet.h"

namespace nexalis::multiconn {

namespace {

constexpr const char* kStateKey = "st";
constexpr const char* kStateDeleted = "del";

bool IsDeletion(const Json::Value& rule) {
  // The rule must be an object, which ApplyDiff checks first; an absent "st" reads as null and is
  // no deletion.
  const Json::Value& state = rule[kStateKey];
  return state.isString() && state.asString() == kStateDeleted;
}

Rule::Ptr FindIn(const RulesSet::Map& map, int vid, int pid, int rev) {
  for (const auto& [key, rule] : map) {
    if (rule->Matches(vid, pid, rev)) return rule;
  }
  return nullptr;
}

}  // namespace

void RulesSet::SetNewRules(const Json::Value& list) {
  if (!list.isArray()) return;
  rules_.clear();
  for (const Json::Value& element : list) {
    Rule::Ptr rule = Rule::FromJson(element);
    if (rule) rules_[make_id(rule->GetVid(), rule->GetPid(), rule->GetRev())] = rule;
  }
}

void RulesSet::ApplyDiff(const Json::Value& list) {
  if (!list.isArray()) return;
  for (const Json::Value& element : list) {
    if (!element.isObject()) continue;
    std::string key = MakeIdFromJsonRule(element);
    if (IsDeletion(element)) {
      rules_.erase(key);
      continue;
    }
    auto found = rules_.find(key);
    if (found == rules_.end()) {
      rules_.emplace(key, Rule::FromJson(element));
    } else {
      // Changes the shared object, so a Ptr handed out earlier sees the new func and JSON. Its
      // vendor, product and revision stay, so the map key still fits.
      found->second->ApplyChanges(element);
    }
  }
}

void RulesSet::AddPredefinedRule(int vid, int pid, int rev, int func) {
  predefined_[make_id(vid, pid, rev)] = Rule::Create(vid, pid, rev, func);
}

Rule::Ptr RulesSet::FindRule(int vid, int pid, int rev) const {
  if (Rule::Ptr rule = FindIn(rules_, vid, pid, rev)) return rule;
  return FindIn(predefined_, vid, pid, rev);
}

}  // namespace nexalis::multiconn
