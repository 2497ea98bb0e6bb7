// Test helper: short questions about the lines captured on channel 0.
#pragma once

#include "tests/support/LogCapture.h"

#include <string>
#include <vector>

namespace nexalis::Testing {

inline bool Logged(const std::string& fragment) { return !LogCapture::Get().Find(fragment).empty(); }
inline size_t LoggedCount(const std::string& fragment) { return LogCapture::Get().Find(fragment).size(); }

// The last `count` captured lines, each with its time, thread and logger's
// name, for a failure message.
inline std::string LogTail(size_t count = 60) {
  const std::vector<LogCapture::Line> lines = LogCapture::Get().Lines();
  std::string text;
  for (size_t i = lines.size() > count ? lines.size() - count : 0; i < lines.size(); ++i) {
    text += std::to_string(lines[i].timeMs) + " [" + lines[i].thread + "] " + lines[i].name + ": " + lines[i].text + "\n";
  }
  return text;
}

}  // namespace nexalis::Testing
