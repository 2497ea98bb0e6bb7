#include "common/multiconn/Rule.h"

namespace nexalis::multiconn {

namespace {

// An integer member of an object, or the default when the value is not an
// object, the member is absent or it is not an integer that fits an int.
int IntMember(const Json::Value& json, const char* name, int fallback) {
  if (!json.isObject()) return fallback;
  const Json::Value* member = json.find(name, name + std::char_traits<char>::length(name));
  if (member == nullptr || !member->isInt()) return fallback;
  return member->asInt();
}

}  // namespace

Rule::Rule(const Json::Value& json) : json_(json) {
  VprFromJson(json, vid_, pid_, rev_);
  func_ = IntMember(json, "func", kDefaultFunc);
}

Rule::Ptr Rule::FromJson(const Json::Value& json) {
  if (!json.isObject()) return nullptr;
  return std::make_shared<Rule>(json);
}

Rule::Ptr Rule::Create(int vid, int pid, int rev, int func) { return std::make_shared<Rule>(vid, pid, rev, func); }

void Rule::VprFromJson(const Json::Value& json, int& vid, int& pid, int& rev) {
  vid = IntMember(json, "vid", kAnyVendor);
  pid = IntMember(json, "pid", kAny);
  rev = IntMember(json, "rev", kAny);
}

void Rule::ApplyChanges(const Json::Value& json) {
  json_ = json;
  if (json_.isObject()) json_.removeMember("st");
  func_ = IntMember(json, "func", kDefaultFunc);
}

bool Rule::Matches(int vid, int pid, int rev) const {
  return vid != kAnyVendor && vid == vid_ && (pid_ == kAny || pid_ == pid) && (rev_ == kAny || rev_ == rev);
}

std::string make_id(int vid, int pid, int rev) {
  return "VID:" + std::to_string(vid) + "/PID:" + std::to_string(pid) + "/REV:" + std::to_string(rev);
}

std::string MakeIdFromJsonRule(const Json::Value& json) {
  int vid = 0;
  int pid = 0;
  int rev = 0;
  Rule::VprFromJson(json, vid, pid, rev);
  return make_id(vid, pid, rev);
}

}  // namespace nexalis::multiconn
