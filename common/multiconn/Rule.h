// One multi-connection rule: a device pattern (vendor id, product id and
// revision, -1 for any product or revision) with a number carried to the
// session for allowed devices. Rules come from the master server as JSON
// objects, or are added by the program itself (predefined rules).
//
// Rule JSON: {"vid": n (absent: 0), "pid": n (absent: -1), "rev": n
// (absent: -1), "func": n (absent: 1), "st": "del" (difference lists only)}.
// Other members stay in the stored JSON. A member of another type than an
// integer number (or a "st" that is not a text) counts as absent.
#pragma once

#include <json/json.h>

#include <memory>
#include <string>

namespace nexalis::multiconn {

class Rule {
 public:
  using Ptr = std::shared_ptr<Rule>;

  static constexpr int kAnyVendor = 0;  // vid 0 never matches
  static constexpr int kAny = -1;       // pid or rev matching every value
  static constexpr int kDefaultFunc = 1;

  explicit Rule(const Json::Value& json);
  Rule(int vid, int pid, int rev, int func) : vid_(vid), pid_(pid), rev_(rev), func_(func) {}

  // A rule from a JSON object; empty for any other value.
  static Ptr FromJson(const Json::Value& json);
  // A rule made by the program, with a null JSON.
  static Ptr Create(int vid, int pid, int rev, int func);
  // Reads "vid", "pid" and "rev" with their defaults (0, -1, -1).
  static void VprFromJson(const Json::Value& json, int& vid, int& pid, int& rev);

  // Takes a changed rule of the same key: the JSON (without "st") and func.
  void ApplyChanges(const Json::Value& json);

  // Whether a device matches: vid not 0 and equal, pid and rev -1 or equal.
  bool Matches(int vid, int pid, int rev) const;

  int GetVid() const { return vid_; }
  int GetPid() const { return pid_; }
  int GetRev() const { return rev_; }
  int GetFunc() const { return func_; }
  const Json::Value& GetJson() const { return json_; }

 private:
  int vid_;
  int pid_;
  int rev_;
  int func_;
  Json::Value json_;
};

// The rule key: "VID:<vid>/PID:<pid>/REV:<rev>" in signed decimal.
std::string make_id(int vid, int pid, int rev);
// The key of the rule a JSON value describes.
std::string MakeIdFromJsonRule(const Json::Value& json);

}  // namespace nexalis::multiconn
