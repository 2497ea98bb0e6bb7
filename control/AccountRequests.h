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

// A copy of the value with every secret member's value (Core::IsSecretName,
// in any letter case) replaced by the message channels' mark.
Json::Value MaskAccountSecrets(const Json::Value& value);
// An answer body as a log line may show it: a JSON body in compact text with
// its secrets masked; of any other body only its length.
std::string AccountBodyForLog(const std::string& body);

}  // namespace nexalis::control
