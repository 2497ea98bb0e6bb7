// What every request to the account web service shares: the callback its
// outcome object is handed to (on the library's loop), and the masking of
// its secrets wherever the library logs a request's parameters, an answer or
// a result. Users: the controller's account operations and the login state
// machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include <json/value.h>

namespace nexalis::control {

// Takes a request's command id and its outcome object.
using FSetCmdResult = std::function<void(uint32_t id, const Json::Value& outcome)>;

// Non-JSON bodies are logged up to this many bytes.
constexpr size_t kMaxLoggedBodyBytes = 512;  // bytes

// A copy of the value with every secret member's value replaced by the
// library's mark (control/SecretMask.h) and the message channels' masks.
Json::Value MaskAccountSecrets(const Json::Value& value);
// An answer body as a log line may show it: a JSON body in compact text with
// its secrets masked; any other body cut to kMaxLoggedBodyBytes, or only its
// length when it holds PEM armour.
std::string AccountBodyForLog(const std::string& body);

}  // namespace nexalis::control
