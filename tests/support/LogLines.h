// Test helper: short questions about the lines captured on channel 0.
#pragma once

#include "tests/support/LogCapture.h"

#include <string>

namespace nexalis::Testing {

inline bool Logged(const std::string& fragment) { return !LogCapture::Get().Find(fragment).empty(); }
inline size_t LoggedCount(const std::string& fragment) { return LogCapture::Get().Find(fragment).size(); }

}  // namespace nexalis::Testing
