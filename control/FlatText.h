// Texts across the flat function interface: C strings taken from the
// caller, and copies handed back that the caller releases with free().
#pragma once

#include <string>

#include <json/value.h>

namespace nexalis::control {

// The bytes of a C string up to its NUL, unchanged; a null pointer gives an
// empty text. The first takes ids and keys, the second user texts (UTF-8).
std::string nxs_to_ascii(const char* text);
std::string nxs_to_utf8(const char* text);

// Stores a strdup() copy of the text in *out; false, writing nothing, when
// out is null or the copy cannot be made.
bool copy_result(const std::string& text, const char** out);
// The same with the value's compact one-line JSON text.
bool copy_result(const Json::Value& value, const char** out);

}  // namespace nexalis::control
