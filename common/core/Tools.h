// Small process-wide helpers used everywhere: the thread name printed in log
// lines, wall-clock and monotonic time, sleeping, random numbers, Base64 and
// errno texts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace nexalis::Core::Tools {

constexpr size_t kThreadNameBytes = 128;

// Copies the name into the calling thread's 128-byte buffer (cut to 128 bytes,
// without a terminating zero when that long). The OS thread name is not set.
void SetThreadName(const char* name);

// The calling thread's buffer; when still empty it is first filled with the
// thread's OS name, so unnamed threads still show something useful. Readers
// must read at most kThreadNameBytes bytes.
const char* GetThreadName();

// Milliseconds of the wall clock since the Unix epoch.
int64_t Time();

// Milliseconds of the monotonic clock; never goes back.
int64_t SteadyTime();

// Blocks for whole seconds, measured on the monotonic clock.
void Sleep(long seconds);

// Reseeds the C generator from the wall clock's microseconds times seconds
// and returns rand().
int Random();

namespace Base64 {

// Standard alphabet with "=" padding, no line breaks. False (and text
// unchanged) for an empty input.
bool Encode(const std::vector<unsigned char>& bytes, std::string& text);

// Decodes standard Base64. On success bytes is exactly as long as the text:
// the decoded bytes followed by zeros (peers key their transports with the
// whole vector, so the padding is part of the wire behaviour). False and bytes
// unchanged when nothing decodes.
bool Decode(const std::string& text, std::vector<unsigned char>& bytes);

}  // namespace Base64

namespace Compat {

// The C library's text for a wire errno value (macOS numbering, see Errno.h):
// 60 gives the time-out text on every platform. Empty when there is none.
std::string strerror(int error);

}  // namespace Compat

}  // namespace nexalis::Core::Tools

namespace nexalis::Compat {

// The wire errno vocabulary (Errno.h) offers the text lookup beside its
// numbers.
using Core::Tools::Compat::strerror;

}  // namespace nexalis::Compat
