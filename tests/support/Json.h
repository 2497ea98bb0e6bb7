// Test support: JSON texts written in tests, parsed as the system's peers
// would send them.
#pragma once

#include <json/json.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace nexalis::Testing {

// Parses a JSON text a test wrote; a text that does not parse fails the test.
inline Json::Value ParseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value value;
  std::string errors;
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text << errors;
  return value;
}

}  // namespace nexalis::Testing
