/*
 * Checks the mapper by feeding it small JSON texts and comparing the whole target, or single
 * members of it, with the expected result. Tables of rows cover the JSON types a member may have,
 * and SCOPED_TRACE or the streamed value names the failing row. Comparing whole targets also
 * catches members that should not have been written.
 */
#include "control/Mapper.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/Json.h"

namespace nexalis::control {
namespace {

using Testing::ParseJson;

// copy_bool and copy_equal for every JSON type of the source member.
TEST(MapperTest, BooleanReadings) {
  // The expected values are texts because both calls use old_bools, so a real JSON boolean in the
  // target would fail the comparison.
  struct Row {
    const char* value;  // the source member "v"
    const char* as_bool;
    const char* equals_udp;
  };
  // The least obvious rows are "True" and "1", which are false because a text must match "true"
  // exactly, and ["udp"], which is unequal to udp because its text includes the brackets and
  // quotes.
  const std::vector<Row> rows = {
      {"true", "true", "false"},   {"false", "false", "false"}, {"1", "true", "false"},
      {"0", "false", "false"},     {"-2.5", "true", "false"},   {"null", "false", "false"},
      {R"("true")", "true", "false"}, {R"("True")", "false", "false"}, {R"("1")", "false", "false"},
      {R"("udp")", "false", "true"}, {R"(["udp"])", "false", "false"}, {R"({"udp": 1})", "false", "false"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.value);
    const Json::Value source = ParseJson(std::string(R"({"v": )") + row.value + "}");
    RootMapper mapper(source);
    mapper.copy_bool("b", "v", old_bools);
    mapper.copy_equal("e", "v", "udp", old_bools);
    EXPECT_EQ(mapper.target()["b"], row.as_bool);
    EXPECT_EQ(mapper.target()["e"], row.equals_udp);
  }
}

TEST(MapperTest, MissingMembersWriteNothing) {
  // The last text does have w, the member to be copied under "e", so it shows that a missing
  // condition alone stops copy_if_condition_eq.
  for (const char* text : {"{}", "null", "[]", R"("v")", "5", R"({"w": 1})"}) {
    SCOPED_TRACE(text);
    const Json::Value source = ParseJson(text);
    RootMapper mapper(source);
    mapper.copy("a", "v");
    mapper.copy("b", "v", map_new_node_status);
    mapper.copy_bool("c", "v", new_bools);
    mapper.copy_equal("d", "v", "x", new_bools);
    mapper.copy_if_condition_eq("e", "w", "v", "x");
    EXPECT_EQ(mapper.target(), Json::Value(Json::objectValue));
  }
}

TEST(MapperTest, ValueMapsAndConditions) {
  const Json::Value source = ParseJson(R"({"st": "onl", "n": 1, "link": "redirector", "redid": {"r": 1}})");
  RootMapper mapper(source);
  mapper.copy("status", "st", map_new_node_status);
  mapper.copy("number", "n", map_new_node_status);  // "1" is no word of the map
  // Both conditional copies read the same redid; link is "redirector", so "red" is written and
  // "udp" is not.
  mapper.copy_if_condition_eq("red", "redid", "link", "redirector");
  mapper.copy_if_condition_eq("udp", "redid", "link", "udp");
  EXPECT_EQ(mapper.target(), ParseJson(R"({"status": "online", "red": {"r": 1}})"));
}

TEST(MapperTest, ChildrenAndArrayItems) {
  const Json::Value source = ParseJson(R"({"list": [{"k": 1}, {"k": 2}], "obj": {"k": 3}})");
  RootMapper root(source);
  Mapper list = root.map_child("items", "list", Json::Value(Json::arrayValue));
  // add_array_item takes its mapper by non-const reference, hence the named list; the item mapper
  // it returns can be a temporary because it writes directly into the array.
  for (const Json::Value& element : list.source()) add_array_item(list, element).copy("key", "k");
  root.map_child("child", "obj", Json::Value(Json::objectValue)).copy("key", "k");
  // A missing source still creates the child, so "none" ends up as {} rather than being absent.
  root.map_child("none", "missing", Json::Value(Json::objectValue)).copy("key", "k");
  EXPECT_EQ(root.target(),
            ParseJson(R"({"items": [{"key": 1}, {"key": 2}], "child": {"key": 3}, "none": {}})"));
}

TEST(MapperTest, ValueText) {
  struct Row {
    const char* value;
    const char* text;
  };
  // In the last row b comes before a in the input but after it in the text, because jsoncpp keeps
  // object members sorted by key.
  for (const Row& row : std::vector<Row>{{"null", ""},
                                         {R"("a b")", "a b"},
                                         {"true", "true"},
                                         {"12", "12"},
                                         {"-3", "-3"},
                                         {R"({"b": 1, "a": [1, "x"]})", R"({"a":[1,"x"],"b":1})"}}) {
    EXPECT_EQ(ValueText(ParseJson(row.value)), row.text) << row.value;
  }
}

}  // namespace
}  // namespace nexalis::control
