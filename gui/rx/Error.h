// What a failed signal carries, and the value of signals that only say
// "now".
#pragma once

#include <string>

#include <json/value.h>

namespace nexalis::gui::rx {

// An error: domain text, code and user information (for a command that timed
// out, the daemon's result object).
struct Error {
  std::string domain;
  int code = 0;
  Json::Value userInfo;

  bool operator==(const Error& other) const {
    return domain == other.domain && code == other.code && userInfo == other.userInfo;
  }
};

// The value of a signal whose events carry nothing but their moment.
struct Unit {
  bool operator==(const Unit&) const { return true; }
};

}  // namespace nexalis::gui::rx
