// Free helpers for the owners of message channels: sending requests and
// replies with uniform log lines, reading optional members, and hiding
// secret members before a message reaches a log.
#pragma once

#include <string>

#include <json/value.h>

#include "common/core/Logging.h"
#include "common/core/SecretNames.h"
#include "common/json/Connection.h"

namespace nexalis::JSON {

namespace passwords {

// Members whose values are hidden in logs: the system's one list of secret
// names (Core::kSecretNames), compared without regard to letter case.
// "certificate" and "ident" carry identities with their private key; "key"
// and "token" are account access tokens and "csr" a computer's certificate
// request, which the control library's channel receives from the daemon.
inline constexpr const auto& fields_should_be_masked = Core::kSecretNames;
constexpr const char* kMask = "*****";

// Replaces, in place and at any depth (objects and arrays), the value of
// every member named in fields_should_be_masked (in any letter case) with kMask, whatever its
// type (an object or an array is replaced whole).
void masker(Json::Value& value);

}  // namespace passwords

// Same as passwords::masker.
void MaskPasswords(Json::Value& value);

// Empty handlers: passing them (or any empty handler) to SendRequest selects
// LogOkResponse and LogErrorResponse.
extern const Connection::OnResponse kLogOkResponse;
extern const Connection::OnError kLogErrorResponse;

// Debug line for a successful reply (masked before it is logged).
void LogOkResponse(const std::string& name, const std::string& command, const Json::Value& response);
// Error line for a failed request; one that the channel's end left
// unanswered ("transport is dead") is said at `end_level` (Connection::Options).
void LogErrorResponse(const std::string& name, const std::string& command, const std::string& error,
                      int end_level = Core::Logging::kInfo);

// Sends a request through the channel; empty handlers log the outcome. The
// name only labels log lines. False (logged) without a channel.
bool SendRequest(const std::string& name, Connection::Ptr connection, const Connection::Parameters& request,
                 Connection::OnResponse on_response, Connection::OnError on_error);

// Replies to a received request: the members with its "cmd" and "tag" and
// "err" = error, written with the channel's Send. True when a channel was
// given, whatever the send's result.
bool SendResponse(const std::string& name, Connection::Ptr connection, const Json::Value& request,
                  const std::string& error, const Connection::Parameters& members);

// The member's boolean, or the fallback when absent or of another type.
bool MaybeGetBoolFromJson(const Json::Value& object, const char* key, bool fallback);
// The member's text; empty when absent, of another type, or when the value
// is not an object. Never throws.
std::string TextOf(const Json::Value& object, const char* key);
// The member's text, or the fallback when absent or of another type.
std::string MaybeGetStringFromJson(const Json::Value& object, const char* key, const std::string& fallback);
// A one-element array.
Json::Value MakeArray(const Json::Value& element);

}  // namespace nexalis::JSON
