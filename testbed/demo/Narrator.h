// What the demo prints: one line at a time, each written with one system
// call so that the lines of the two computers' processes never mix.
#pragma once

#include <string>

namespace nexalis::Demo {

// A line "<who> | <text>"; who is "A", "B" or empty for the narrator's own
// headings and results.
void Say(const char* who, const char* format, ...) __attribute__((format(printf, 2, 3)));
// A heading of one step of the walk-through.
void Step(const char* format, ...) __attribute__((format(printf, 1, 2)));
// A failure: "FAILED: <text>" on standard error.
void Fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

// "1.5 MiB", "512 KiB", "80 B".
std::string Bytes(double bytes);
// Hexadecimal text of the bytes, at most `limit` of them ("..." after).
std::string Hex(const void* data, size_t length, size_t limit = 16);

}  // namespace nexalis::Demo
