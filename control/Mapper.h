// Field-by-field translation between two JSON layouts: a Mapper reads named
// members of a source object and writes named members of a target object,
// optionally through a value map or a pair of boolean spellings. The
// converters of Converters.h are written with it.
//
// The source comes from the daemon and is never trusted: a source that is
// not an object has no members, a member is read as text without throwing
// whatever its type, and a word that is not in a value map writes nothing.
#pragma once

#include <map>
#include <string>

#include <json/value.h>

namespace nexalis::control {

// The member of an object; null when the value is not an object or has no
// such member.
const Json::Value& MemberOf(const Json::Value& source, const char* key);
// True when the value is an object with that member.
bool HasMember(const Json::Value& source, const char* key);
// A value read as text: a string itself, a number or boolean its JSON text,
// null empty, an array or object its compact JSON text (ValueToString).
// Never throws.
std::string ValueText(const Json::Value& value);

// The two values written for false and for true.
struct JsonBools {
  Json::Value for_false;
  Json::Value for_true;

  const Json::Value& Get(bool truth) const { return truth ? for_true : for_false; }
};
JsonBools false_true_pair(const Json::Value& for_false, const Json::Value& for_true);

extern const JsonBools old_bools;  // the texts "false" and "true" (outward form)
extern const JsonBools new_bools;  // the booleans false and true (daemon form)

// One word to another; a word that is not in the map writes nothing.
using ValueMap = std::map<std::string, std::string>;

// Daemon word to outward word.
extern const ValueMap map_new_node_status;
extern const ValueMap map_new_connection_status;
extern const ValueMap map_new_invite_status;
extern const ValueMap map_new_device_kind;
extern const ValueMap map_new_compression;
extern const ValueMap map_new_proxy_type;
// Outward word to daemon word.
extern const ValueMap map_old_proxy_type;

class Mapper {
 public:
  // Both are borrowed: they must outlive the mapper.
  Mapper(const Json::Value& source, Json::Value& target) : source_(source), target_(target) {}

  // target[to] = source[from], any type, when from is present.
  void copy(const char* to, const char* from);
  // target[to] = map[text of source[from]] when from is present and the
  // map has its word.
  void copy(const char* to, const char* from, const ValueMap& map);
  // target[to] = the bools' value for the truth of source[from]: a boolean,
  // number or null converts; a text is true only when exactly "true";
  // anything else is false.
  void copy_bool(const char* to, const char* from, const JsonBools& bools);
  // target[to] = the bools' value for (text of source[from] == word).
  void copy_equal(const char* to, const char* from, const std::string& word, const JsonBools& bools);
  // copy(to, from) when source[condition] is present and its text is word.
  void copy_if_condition_eq(const char* to, const char* from, const char* condition, const std::string& word);
  // target[to] = initial (an empty object or array); the child maps from
  // source[from] (null when missing) into it.
  Mapper map_child(const char* to, const char* from, const Json::Value& initial);

  const Json::Value& source() const { return source_; }
  Json::Value& target() { return target_; }

 private:
  const Json::Value& source_;
  Json::Value& target_;
};

// Appends an empty object to the mapper's target array and maps from the
// item source into it.
Mapper add_array_item(Mapper& mapper, const Json::Value& item_source);

namespace detail {
// Holds the root's target, made before the Mapper base that refers to it.
struct RootTarget {
  Json::Value root_target{Json::objectValue};
};
}  // namespace detail

// A mapper that owns its target, which starts as an empty object.
class RootMapper : private detail::RootTarget, public Mapper {
 public:
  explicit RootMapper(const Json::Value& source) : detail::RootTarget(), Mapper(source, root_target) {}
  RootMapper(const RootMapper&) = delete;
  RootMapper& operator=(const RootMapper&) = delete;
};

}  // namespace nexalis::control
