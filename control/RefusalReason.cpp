/*
 * Keeps one text per thread, so no lock is needed; the returned reference shows that thread's
 * later changes.
 */
#include "control/RefusalReason.h"

namespace nexalis::control {

namespace {

thread_local std::string refusal_reason;

}  // namespace

void SetRefusalReason(const std::string& line) { refusal_reason = line; }

void ClearRefusalReason() { refusal_reason.clear(); }

const std::string& GetRefusalReason() { return refusal_reason; }

}  // namespace nexalis::control
