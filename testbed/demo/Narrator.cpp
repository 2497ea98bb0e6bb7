/*
 * Formats and prints the demo's output: Say, Step and Fail build a whole line, prefix and newline
 * included, before handing it to WriteLine. Nothing is buffered between calls, so lines come out
 * in the order of the calls. Fail writes to standard error, the other two to standard output.
 */
#include "testbed/demo/Narrator.h"

#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <string>

namespace nexalis::Demo {
namespace {

constexpr size_t kLineBytes = 1024;

// Goes on after a short write; a write that fails or takes nothing drops the rest of the line.
void WriteLine(int fd, const std::string& line) {
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(fd, data, left);
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

// Text over 1023 bytes is cut here; the callers add the newline afterwards, so a cut line still
// ends with one.
std::string Format(const char* format, va_list args) {
  char buffer[kLineBytes];
  vsnprintf(buffer, sizeof buffer, format, args);
  return buffer;
}

}  // namespace

void Say(const char* who, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  WriteLine(STDOUT_FILENO, (who && *who ? std::string("  ") + who + " | " : std::string("    ")) + text + "\n");
}

void Step(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  WriteLine(STDOUT_FILENO, "\n== " + text + "\n");
}

void Fail(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string text = Format(format, args);
  va_end(args);
  WriteLine(STDERR_FILENO, "FAILED: " + text + "\n");
}

// 1536 gives "1.5 KiB", 80 gives "80 B".
std::string Bytes(double bytes) {
  char buffer[64];
  if (bytes >= 1024.0 * 1024.0) {
    snprintf(buffer, sizeof buffer, "%.1f MiB", bytes / (1024.0 * 1024.0));
  } else if (bytes >= 1024.0) {
    snprintf(buffer, sizeof buffer, "%.1f KiB", bytes / 1024.0);
  } else {
    snprintf(buffer, sizeof buffer, "%.0f B", bytes);
  }
  return buffer;
}

// With a limit of 16, 20 bytes give 16 pairs and " ...".
std::string Hex(const void* data, size_t length, size_t limit) {
  static const char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  for (size_t i = 0; i < length && i < limit; ++i) {
    if (i > 0) text += ' ';
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  if (length > limit) text += " ...";
  return text;
}

}  // namespace nexalis::Demo
