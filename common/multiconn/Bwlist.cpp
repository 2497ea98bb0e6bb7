/*
 * Guards an allow set and a deny set with one mutex, taken before either is touched, because
 * RulesSet has no lock of its own. An update reaches the sets as a replacement or as a difference,
 * chosen by the "diff" member. A lookup asks the allow set first and the deny set only after a
 * miss.
 */
#include "common/multiconn/Bwlist.h"

namespace nexalis::multiconn {

namespace {

constexpr const char* kDiffKey = "diff";
constexpr const char* kAllowKey = "allow";
constexpr const char* kDenyKey = "deny";

void ReplaceRules(RulesSet& set, const Json::Value& json, const char* name) {
  if (json.isMember(name)) {
    set.SetNewRules(json[name]);
  } else {
    set.Clear();
  }
}

Json::Value RulesToJson(const RulesSet& set) {
  Json::Value list(Json::arrayValue);
  for (const auto& [key, rule] : set.GetRules()) list.append(rule->GetJson());
  return list;
}

}  // namespace

void Bwlist::Reset() {
  std::lock_guard<std::mutex> guard(lock_);
  allow_.Clear();
  deny_.Clear();
}

bool Bwlist::SetNewBwlist(const Json::Value& json) {
  if (!json.isObject()) return false;
  std::lock_guard<std::mutex> guard(lock_);
  const Json::Value& diff = json[kDiffKey];
  // An absent "diff" reads as null here and the text "true" is no boolean, so both lead to a full
  // replacement.
  if (diff.isBool() && diff.asBool()) {
    if (json.isMember(kAllowKey)) allow_.ApplyDiff(json[kAllowKey]);
    if (json.isMember(kDenyKey)) deny_.ApplyDiff(json[kDenyKey]);
  } else {
    ReplaceRules(allow_, json, kAllowKey);
    ReplaceRules(deny_, json, kDenyKey);
  }
  return true;
}

void Bwlist::ToJson(Json::Value& out) const {
  std::lock_guard<std::mutex> guard(lock_);
  out = Json::Value(Json::objectValue);
  out[kAllowKey] = RulesToJson(allow_);
  out[kDenyKey] = RulesToJson(deny_);
}

int Bwlist::FindRule(int vid, int pid, int rev, int* func) const {
  std::lock_guard<std::mutex> guard(lock_);
  if (Rule::Ptr rule = allow_.FindRule(vid, pid, rev)) {
    // Read while the lock is held, since a later difference may change this same rule object in
    // place.
    if (func != nullptr) *func = rule->GetFunc();
    return kAllowed;
  }
  if (deny_.FindRule(vid, pid, rev)) return kDenied;
  return kNotFound;
}

void Bwlist::AddPredefinedRule(List list, int vid, int pid, int rev, int func) {
  std::lock_guard<std::mutex> guard(lock_);
  (list == List::kAllow ? allow_ : deny_).AddPredefinedRule(vid, pid, rev, func);
}

}  // namespace nexalis::multiconn

