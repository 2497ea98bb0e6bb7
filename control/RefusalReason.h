// Why the calling thread's latest command call was refused: the line the
// library logged for it. The flat interface clears it when a command call
// starts and hands it out after a refusal, so a program can tell its user
// more than "not started". One text per thread: calls on other threads do
// not touch it.
#pragma once

#include <string>

namespace nexalis::control {

// Records `line` as the reason of the refusal under way on this thread.
void SetRefusalReason(const std::string& line);
// Forgets this thread's reason (a new call starts).
void ClearRefusalReason();
// This thread's reason; empty when the latest call gave none.
const std::string& GetRefusalReason();

}  // namespace nexalis::control
