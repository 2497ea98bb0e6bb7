/*
 * Runs the schema checks on parsed JSON and gathers problems as lines in a Report. CheckObject
 * opens the command's scope and calls its checks in order; parameters lead to member checks, these
 * to value checks, and objects go on to their own members under a further Scope. The Report is the
 * shared state: its lines tell whether anything has failed so far, its path where the run stands.
 * Value checks answer for the whole report, not just for themselves, so one early line keeps later
 * values from being examined.
 */
#include "common/protocol/Validate.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace nexalis::protocolv3::validate {

namespace {

// The JSON library's value-type number, as lines print it: 0 null, 1 signed,
// 2 unsigned, 3 real, 4 string, 5 boolean, 6 array, 7 object.
int Kind(const Json::Value& value) {
  return static_cast<int>(value.type());
}

// An integral JSON number: an integer, or a real without fraction from -2^63
// up to below 2^64. `above` marks values beyond the signed 64-bit range,
// which exceed every limit a schema can set.
struct Integral {
  int64_t value = 0;
  // While this is set, value stays 0, so callers must test it before comparing value.
  bool above = false;
  std::string text;
};

bool ReadIntegral(const Json::Value& v, Integral& out) {
  if (!v.isIntegral()) return false;
  // An integral number outside int64_t is at least 2^63 and so not negative, which is why the
  // unsigned read below fits. For 2^63 the text becomes "9223372036854775808".
  if (v.isInt64()) {
    out.value = v.asInt64();
    out.text = std::to_string(out.value);
  } else {
    out.above = true;
    out.text = std::to_string(v.asUInt64());
  }
  return true;
}

// Always returns false, so that a check can report and leave in one statement.
bool WrongType(const std::string& name, const Json::Value& value, Report& report) {
  report.Add("%s has wrong type: %d", name.c_str(), Kind(value));
  return false;
}

}  // namespace

// ------------------------------------------------------------------ report

void Report::Add(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  // The first pass only measures. It uses up the list it is given, so it gets the copy and args
  // stays fresh for the second pass.
  int size = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text;
  if (size > 0) {
    // vsnprintf also writes a closing zero: a text of 9 characters needs 10 bytes, and the later
    // resize drops the extra one.
    text.resize(static_cast<size_t>(size) + 1);
    std::vsnprintf(text.data(), text.size(), format, args);
    text.resize(static_cast<size_t>(size));
  }
  va_end(args);
  // Runs even when the text is empty, so every call leaves the report unclean.
  lines.push_back(path + ": " + text);
}

// The old length is read before the body appends. From "/login" it is 6, the point to which
// "/login/os" is cut back.
Scope::Scope(Report& report, const std::string& component) : report_(report), previous_(report.path.size()) {
  report_.path += '/';
  report_.path += component;
}

Scope::~Scope() {
  // Cutting by length works only when scopes end in the reverse order of their start, as local
  // variables do.
  report_.path.resize(previous_);
}

// ------------------------------------------------------------ value checks

bool String::Check(const std::string& name, const Json::Value& value, Report& report) const {
  if (!value.isString()) return WrongType(name, value, report);
  const char* begin = nullptr;
  const char* end = nullptr;
  value.getString(&begin, &end);
  if (begin == end && !allowEmpty_) report.Add("%s is empty", name.c_str());
  return report.Clean();
}

bool Int::Check(const std::string& name, const Json::Value& value, Report& report) const {
  Integral x;
  if (!ReadIntegral(value, x)) return WrongType(name, value, report);
  // A number above the signed range must skip this branch, or its value of 0 would look lower than
  // a minimum of 3. It goes to the maximum test instead.
  if (hasMinimum_ && !x.above && x.value < minimum_) {
    report.Add("%s minValue violation: %s < %lld", name.c_str(), x.text.c_str(), static_cast<long long>(minimum_));
  } else if (hasMaximum_ && (x.above || x.value > maximum_)) {
    report.Add("%s maxValue violation: %s > %lld", name.c_str(), x.text.c_str(), static_cast<long long>(maximum_));
  }
  return report.Clean();
}

bool Bool::Check(const std::string& name, const Json::Value& value, Report& report) const {
  if (!value.isBool()) return WrongType(name, value, report);
  return report.Clean();
}

bool StringEnum::Check(const std::string& name, const Json::Value& value, Report& report) const {
  if (!value.isString()) return WrongType(name, value, report);
  const char* begin = nullptr;
  const char* end = nullptr;
  value.getString(&begin, &end);
  size_t size = static_cast<size_t>(end - begin);
  for (const char* word : words_) {
    // Testing the length first stops "us" from matching "usb" and keeps memcmp within both texts.
    if (std::strlen(word) == size && std::memcmp(word, begin, size) == 0) return report.Clean();
  }
  report.Add("%s has invalid value: %s", name.c_str(), std::string(begin, size).c_str());
  return false;
}

bool IntEnum::Check(const std::string& name, const Json::Value& value, Report& report) const {
  Integral x;
  if (!ReadIntegral(value, x)) return WrongType(name, value, report);
  // Without this test a number that is too large, whose value is 0, would match an allowed 0.
  if (!x.above) {
    for (int32_t allowed : values_) {
      if (x.value == allowed) return report.Clean();
    }
  }
  report.Add("%s has invalid value: %s", name.c_str(), x.text.c_str());
  return false;
}

bool Object::Check(const std::string& name, const Json::Value& value, Report& report) const {
  if (!value.isObject()) return WrongType(name, value, report);
  // Leaving here gives one line instead of one for each required member.
  if (value.empty()) {
    report.Add("%s is empty object (%s)", name.c_str(), name_.c_str());
    return false;
  }
  // The path takes the schema's own name, not the caller's: a member error inside element "#1" of
  // invites is placed under "invites/invite".
  Scope scope(report, name_);
  // The loop goes on after a failure, but then adds lines only for required members that are
  // absent, since Member stops before the value once the report has a line.
  for (const auto& member : members_) member->Check(value, report);
  return report.Clean();
}

bool AnyArray::Check(const std::string& name, const Json::Value& value, Report& report) const {
  if (!value.isArray()) return WrongType(name, value, report);
  Json::ArrayIndex count = value.size();
  if (count == 0 && !allowEmpty_) {
    report.Add("%s is empty", name.c_str());
    return false;
  }
  // A wrong size leaves the report unclean, so the result below is false and Array does not visit
  // the elements.
  if (size_ != kAnySize && static_cast<int64_t>(count) != size_) report.Add("%s should be size of %d", name.c_str(), size_);
  return report.Clean();
}

bool AnyMap::Check(const std::string& name, const Json::Value& value, Report& report) const {
  if (!value.isObject()) return WrongType(name, value, report);
  if (value.empty() && !allowEmpty_) report.Add("%s is empty", name.c_str());
  return report.Clean();
}

// ----------------------------------------------------------- member checks

const Json::Value* AnyMember::Find(const Json::Value& object) const {
  // The library's find accepts only an object or null, so other types are turned away first.
  if (!object.isObject()) return nullptr;
  // A member that holds JSON null is found and counts as present; a String check then reports
  // wrong type 0.
  return object.find(key_, key_ + std::strlen(key_));
}

bool AnyMember::Check(const Json::Value& object, Report& report) const {
  if (!optional_ && Find(object) == nullptr) report.Add("%s is missing (key '%s')", name_, key_);
  return report.Clean();
}

// ---------------------------------------------------- command-level checks

bool ReadMeta(const Json::Value& message, const char* key, Report& report, std::string& word) {
  // The result concerns this one member, not the whole report, so the tag is still read after a
  // wrong command. word is set only on success.
  const Json::Value* value = message.isObject() ? message.find(key, key + std::strlen(key)) : nullptr;
  if (value == nullptr) {
    report.Add("missing meta <%s>", key);
    return false;
  }
  if (!value->isString()) {
    report.Add("%s has wrong type: %d", key, Kind(*value));
    return false;
  }
  const char* begin = nullptr;
  const char* end = nullptr;
  value->getString(&begin, &end);
  if (begin == end) {
    report.Add("%s is empty", key);
    return false;
  }
  word.assign(begin, end);
  return true;
}

bool Command::Check(const Json::Value& message, Report& report) const {
  std::string word;
  if (!ReadMeta(message, "cmd", report, word)) return false;
  if (word != word_) report.Add("wrong command %s", word.c_str());
  return report.Clean();
}

bool Tag::Check(const Json::Value& message, Report& report) const {
  std::string word;
  return ReadMeta(message, "tag", report, word);
}

Error::Error(std::set<std::string> valid, std::set<std::string> invalid)
    : valid_(std::move(valid)), invalid_(std::move(invalid)) {
  // Checked once at construction, so Check can rely on the sets having no word in common. An empty
  // set overlaps with nothing.
  for (const auto& word : valid_) {
    if (invalid_.count(word) != 0) throw std::invalid_argument("valid and invalid sets overlap");
  }
}

bool Error::Check(const Json::Value& message, Report& report) const {
  std::string word;
  if (!ReadMeta(message, "err", report, word)) return false;
  if (!valid_.empty() && valid_.count(word) == 0) {
    report.Add("error is not in valid set: %s", word.c_str());
  } else if (!invalid_.empty() && invalid_.count(word) != 0) {
    report.Add("error is in invalid set: %s", word.c_str());
  }
  return report.Clean();
}

Cmd::Cmd(std::string name, const std::string& word) : name_(std::move(name)) {
  // These come first, so "cmd" and "tag" lines precede those of WithError and WithParam, which
  // append in call order.
  checks_.push_back(std::make_shared<Command>(word));
  checks_.push_back(std::make_shared<Tag>());
}

Cmd& Cmd::WithError(const std::set<std::string>& valid, const std::set<std::string>& invalid) {
  checks_.push_back(std::make_shared<Error>(valid, invalid));
  return *this;
}

bool CheckObject(const Cmd& schema, const Json::Value& message, Report& report) {
  {
    Scope scope(report, schema.Name());
    if (!message.isObject() || message.empty()) {
      report.Add("empty object");
    } else {
      // Results are ignored so that one run lists all the absent required parameters.
      for (const auto& check : schema.Checks()) check->Check(message, report);
    }
  }
  return report.Clean();
}

}  // namespace nexalis::protocolv3::validate
