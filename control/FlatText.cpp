/*
 * Turns incoming C strings into std::string and outgoing texts into heap copies; the JSON overload
 * serialises first and leaves the allocation to the string one.
 */
#include "control/FlatText.h"

#include <cstring>

#include "control/JsonValueText.h"

namespace nexalis::control {

std::string nxs_to_ascii(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

std::string nxs_to_utf8(const char* text) { return text != nullptr ? std::string(text) : std::string(); }

bool copy_result(const std::string& text, const char** out) {
  if (out == nullptr) return false;
  char* copy = strdup(text.c_str());
  if (copy == nullptr) return false;
  *out = copy;
  return true;
}

bool copy_result(const Json::Value& value, const char** out) {
  // Checked before the call so a null out costs no serialisation.
  if (out == nullptr) return false;
  return copy_result(JSON::ValueToString(value), out);
}

}  // namespace nexalis::control
