/*
 * Sends printed text through one shared stream pointer that a CapturedOutput swaps for a memory
 * stream, so nested captures must end in reverse order of creation.
 */
#include "cli/Output.h"

#include <cstdarg>
#include <cstdlib>

namespace nexalis::cli {

namespace {
std::FILE* current = nullptr;  // null: standard output
}

std::FILE* Out() { return current != nullptr ? current : stdout; }

void Print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::vfprintf(Out(), format, args);
  va_end(args);
}

CapturedOutput::CapturedOutput() : previous_(current), stream_(open_memstream(&buffer_, &size_)) {
  if (stream_ != nullptr) current = stream_;
}

CapturedOutput::~CapturedOutput() {
  current = previous_;
  // Closing can still update buffer_, so the free comes after it.
  if (stream_ != nullptr) std::fclose(stream_);
  std::free(buffer_);
}

std::string CapturedOutput::Text() {
  if (stream_ == nullptr) return {};
  // The flush brings buffer_ and size_ up to date.
  std::fflush(stream_);
  return std::string(buffer_, size_);
}

}  // namespace nexalis::cli
