// Declarative schemas of master-protocol messages and their checks.
//
// A command schema (`Cmd`) is an ordered list of command-level checks: the
// command word in "cmd", the tag in "tag", optionally the result word in
// "err", then the parameters, whose values carry nested value checks
// (strings, integers, booleans, enumerations, objects, arrays, maps).
// Checking a message never changes or refuses it: it collects error lines in
// a `Report`, each prefixed with the path of the schema part that found it
// ("/goodbye: reason is missing (key 'reason')"). The caller decides what to
// do with them. No check throws, whatever the JSON types it meets.
//
// Schemas are built once at start-up and then only read, so any number of
// threads may check against them at once; a report serves one run.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <json/value.h>

namespace nexalis::protocolv3::validate {

// The error lines of one check run and the current scope path.
class Report {
 public:
  explicit Report(std::string root = std::string()) : path(std::move(root)) {}

  // Appends "<path>: <text>" with the text formatted printf-style.
  void Add(const char* format, ...) __attribute__((format(printf, 2, 3)));
  bool Clean() const { return lines.empty(); }

  std::vector<std::string> lines;
  std::string path;
};

// Enters one path component for its lifetime: path + "/" + component.
class Scope {
 public:
  Scope(Report& report, const std::string& component);
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

 private:
  Report& report_;
  size_t previous_;
};

// ------------------------------------------------------------ value checks
// Each returns true when the report holds no line at all afterwards.

class Type {
 public:
  virtual ~Type() = default;
  virtual bool Check(const std::string& name, const Json::Value& value, Report& report) const = 0;
};

class String : public Type {
 public:
  explicit String(bool allowEmpty) : allowEmpty_(allowEmpty) {}
  bool Check(const std::string& name, const Json::Value& value, Report& report) const override;

 private:
  bool allowEmpty_;
};

class Int : public Type {
 public:
  Int(bool hasMinimum, int64_t minimum, bool hasMaximum, int64_t maximum)
      : hasMinimum_(hasMinimum), minimum_(minimum), hasMaximum_(hasMaximum), maximum_(maximum) {}
  Int() : Int(false, 0, false, 0) {}
  bool Check(const std::string& name, const Json::Value& value, Report& report) const override;

 private:
  bool hasMinimum_;
  int64_t minimum_;
  bool hasMaximum_;
  int64_t maximum_;
};

class Bool : public Type {
 public:
  bool Check(const std::string& name, const Json::Value& value, Report& report) const override;
};

class StringEnum : public Type {
 public:
  explicit StringEnum(std::vector<const char*> words) : words_(std::move(words)) {}
  bool Check(const std::string& name, const Json::Value& value, Report& report) const override;

 private:
  std::vector<const char*> words_;
};

class IntEnum : public Type {
 public:
  explicit IntEnum(std::vector<int32_t> values) : values_(std::move(values)) {}
  bool Check(const std::string& name, const Json::Value& value, Report& report) const override;

 private:
  std::vector<int32_t> values_;
};

class AnyMember;

// A JSON object with at least one member; its named members are checked in
// the order they were added, under the object schema's own name. Copies
// share the member checks.
class Object : public Type {
 public:
  explicit Object(std::string name) : name_(std::move(name)) {}

  template <class T>
  Object& WithMember(const char* name, const char* key, const T& check, bool optional);

  bool Check(const std::string& name, const Json::Value& value, Report& report) const override;
  const std::string& Name() const { return name_; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<AnyMember>> members_;
};

constexpr int32_t kAnySize = -1;

// The kind, emptiness and size of an array; Array<T> adds the elements.
class AnyArray : public Type {
 public:
  AnyArray(bool allowEmpty, int32_t size) : allowEmpty_(allowEmpty), size_(size) {}
  bool Check(const std::string& name, const Json::Value& value, Report& report) const override;

 private:
  bool allowEmpty_;
  int32_t size_;
};

template <class T>
class Array : public AnyArray {
 public:
  Array(T element, bool allowEmpty, int32_t size) : AnyArray(allowEmpty, size), element_(std::move(element)) {}
  // Elements are visited, as "#0", "#1"..., only while the report is clean.
  bool Check(const std::string& name, const Json::Value& value, Report& report) const override {
    if (!AnyArray::Check(name, value, report)) return false;
    Scope scope(report, name);
    for (Json::ArrayIndex i = 0; i < value.size(); ++i) element_.Check("#" + std::to_string(i), value[i], report);
    return report.Clean();
  }

 private:
  T element_;
};

// A JSON object used as a map from any key to a value; Map<T> checks every
// member value.
class AnyMap : public Type {
 public:
  explicit AnyMap(bool allowEmpty) : allowEmpty_(allowEmpty) {}
  bool Check(const std::string& name, const Json::Value& value, Report& report) const override;

 private:
  bool allowEmpty_;
};

template <class T>
class Map : public AnyMap {
 public:
  Map(T element, bool allowEmpty) : AnyMap(allowEmpty), element_(std::move(element)) {}
  // Members are visited in ascending byte order of their keys, as
  // "key: <key>", only while the report is clean.
  bool Check(const std::string& name, const Json::Value& value, Report& report) const override {
    if (!AnyMap::Check(name, value, report)) return false;
    Scope scope(report, name);
    for (auto it = value.begin(); it != value.end(); ++it) element_.Check("key: " + it.name(), *it, report);
    return report.Clean();
  }

 private:
  T element_;
};

// ----------------------------------------------------------- member checks

// One named member of an object: the presence check. `name` (used in lines)
// and `key` (the member looked up) are constant texts of the program.
class AnyMember {
 public:
  AnyMember(const char* name, const char* key, bool optional) : name_(name), key_(key), optional_(optional) {}
  virtual ~AnyMember() = default;
  // Writes "<name> is missing (key '<key>')" for an absent required member;
  // true when the report holds no line.
  virtual bool Check(const Json::Value& object, Report& report) const;

 protected:
  // The member's value, or null when `object` is no object or lacks it.
  const Json::Value* Find(const Json::Value& object) const;

  const char* name_;
  const char* key_;
  bool optional_;
};

template <class T>
class Member : public AnyMember {
 public:
  Member(const char* name, const char* key, T check, bool optional)
      : AnyMember(name, key, optional), check_(std::move(check)) {}
  // Presence, then the value, which is checked only while the report of the
  // whole run is still clean.
  bool Check(const Json::Value& object, Report& report) const override {
    if (!AnyMember::Check(object, report)) return false;
    const Json::Value* value = Find(object);
    if (value == nullptr) return true;
    return check_.Check(name_, *value, report);
  }

 private:
  T check_;
};

template <class T>
Object& Object::WithMember(const char* name, const char* key, const T& check, bool optional) {
  members_.push_back(std::make_shared<Member<T>>(name, key, check, optional));
  return *this;
}

// ---------------------------------------------------- command-level checks

class CmdMember {
 public:
  virtual ~CmdMember() = default;
  virtual bool Check(const Json::Value& message, Report& report) const = 0;
};

// Reads the meta member `key` ("cmd", "tag", "err") as a non-empty string.
bool ReadMeta(const Json::Value& message, const char* key, Report& report, std::string& word);

// "cmd" is the schema's command word.
class Command : public CmdMember {
 public:
  explicit Command(std::string word) : word_(std::move(word)) {}
  bool Check(const Json::Value& message, Report& report) const override;

 private:
  std::string word_;
};

// "tag" is a non-empty string.
class Tag : public CmdMember {
 public:
  bool Check(const Json::Value& message, Report& report) const override;
};

// "err" is in the valid set (when it is not empty) and not in the invalid
// set (when that is not empty). The sets must not share a word: building one
// that does throws std::invalid_argument("valid and invalid sets overlap").
class Error : public CmdMember {
 public:
  Error(std::set<std::string> valid, std::set<std::string> invalid);
  bool Check(const Json::Value& message, Report& report) const override;

 private:
  std::set<std::string> valid_;
  std::set<std::string> invalid_;
};

// One parameter at the message's top level.
template <class T>
class Param : public CmdMember {
 public:
  explicit Param(Member<T> member) : member_(std::move(member)) {}
  bool Check(const Json::Value& message, Report& report) const override { return member_.Check(message, report); }

 private:
  Member<T> member_;
};

// A command schema: its descriptive name (the first path component of its
// lines) and its checks, starting with Command(word) and Tag.
class Cmd {
 public:
  Cmd(std::string name, const std::string& word);

  Cmd& WithError(const std::set<std::string>& valid, const std::set<std::string>& invalid);
  template <class T>
  Cmd& WithParam(const char* name, const char* key, const T& check, bool optional) {
    checks_.push_back(std::make_shared<Param<T>>(Member<T>(name, key, check, optional)));
    return *this;
  }

  const std::string& Name() const { return name_; }
  const std::vector<std::shared_ptr<CmdMember>>& Checks() const { return checks_; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<CmdMember>> checks_;
};

// Checks a whole message under the schema's name: "empty object" for a
// message without members (or one that is not an object), else every check
// in order. True when the report holds no line.
bool CheckObject(const Cmd& schema, const Json::Value& message, Report& report);

}  // namespace nexalis::protocolv3::validate

namespace nxp_v = nexalis::protocolv3::validate;
