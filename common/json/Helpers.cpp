/*
 * Helpers around a message channel: they send requests and replies, log the outcome and read
 * optional members of a JSON message. SendRequest fills in logging handlers where the caller gave
 * none, and a successful reply goes through MaskPasswords on a private copy before it is written.
 * The member readers test the type first and do not convert, so a value of the wrong type counts
 * as absent.
 */
#include "common/json/Helpers.h"

#include <cstring>

#include "common/core/Logging.h"
#include "common/core/SecretNames.h"

namespace nexalis::JSON {

namespace {

constexpr int kLogChannel = 0;

// "'s " after a non-empty owner name, so lines read "Master's 'login' ...".
const char* Possessive(const std::string& name) { return name.empty() ? "" : "'s "; }

}  // namespace

namespace passwords {

// Works depth first. Only a member name can mark a secret, so a bare scalar stays as it is: the
// text "passwd" is unchanged, while [{"passwd":"p"},3] becomes [{"passwd":"*****"},3].
void masker(Json::Value& value) {
  if (value.isArray()) {
    for (Json::Value& element : value) masker(element);
    return;
  }
  if (!value.isObject()) return;
  // The names come as a separate list, so replacing members during the loop cannot disturb the
  // iteration.
  for (const std::string& name : value.getMemberNames()) {
    Json::Value& member = value[name];
    if (Core::IsSecretName(name)) {
      member = kMask;  // whatever it holds: an object or array may hold the secret's text
    } else if (member.isObject() || member.isArray()) {
      masker(member);
    }
  }
}

}  // namespace passwords

void MaskPasswords(Json::Value& value) { passwords::masker(value); }

const Connection::OnResponse kLogOkResponse;
const Connection::OnError kLogErrorResponse;

namespace {
// The error word of a request that its channel's Terminate ended.
constexpr const char* kTransportIsDeadError = "transport is dead";
}  // namespace

void LogOkResponse(const std::string& name, const std::string& command, const Json::Value& response) {
  NX_LOGGER(kLogChannel);
  // Tested before the copy below, so a large reply is neither copied nor formatted while debug
  // lines are off.
  if (!logger.IsEnabled(Core::Logging::kDebug)) return;
  // Masking works in place, and the caller still needs the real values.
  Json::Value masked = response;
  MaskPasswords(masked);
  logger.Debug("%s%s'%s' request completed successfuly. response: %s", name.c_str(), Possessive(name),
               command.c_str(), masked.toStyledString().c_str());
}

void LogErrorResponse(const std::string& name, const std::string& command, const std::string& error,
                      int end_level) {
  NX_LOGGER(kLogChannel);
  // A request that its channel's end left unanswered ("transport is dead",
  // a peer or client that closed) is no error of its own.
  const int level = error == kTransportIsDeadError ? end_level : Core::Logging::kError;
  logger.Log(level, "%s%s'%s' request failed with error: %s", name.c_str(), Possessive(name), command.c_str(),
             Core::Logging::Excerpt(error).c_str());
}

bool SendRequest(const std::string& name, Connection::Ptr connection, const Connection::Parameters& request,
                 Connection::OnResponse on_response, Connection::OnError on_error) {
  NX_LOGGER(kLogChannel);
  const std::string command = TextOf(request, "cmd");
  if (!on_response) {
    // Captures copies, since the handler may run after this call's arguments are gone.
    on_response = [name, command](const Json::Value& reply) { LogOkResponse(name, command, reply); };
  }
  if (!on_error) {
    // Leaves end_level at its default, so "transport is dead" is logged at kInfo and any other
    // error at kError.
    on_error = [name, command](const std::string& error, const Json::Value&) {
      LogErrorResponse(name, command, error);
    };
  }
  // On this path neither handler runs; the caller learns of the failure only from the result.
  if (!connection) {
    logger.Error("No %s%sconnection to send the command '%s' to.", name.c_str(), name.empty() ? "" : " ",
                 Core::Logging::Excerpt(command).c_str());
    return false;
  }
  connection->Request(request, std::move(on_response), std::move(on_error));
  // The request was handed over; its outcome arrives through the handlers.
  return true;
}

bool SendResponse(const std::string& name, Connection::Ptr connection, const Json::Value& request,
                  const std::string& error, const Connection::Parameters& members) {
  NX_LOGGER(kLogChannel);
  if (!connection) {
    logger.Error("No %s%sconnection to send the answer to command '%s' to.", name.c_str(),
                 name.empty() ? "" : " ", Core::Logging::Excerpt(TextOf(request, "cmd")).c_str());
    return false;
  }
  // A null or other non-object value counts as no members, because the named assignments below
  // need an object.
  Json::Value reply = members.isObject() ? members : Json::Value(Json::objectValue);
  const Json::Value null;
  // Set after the copy, so these three win over members of the same name. The "cmd" and "tag" keep
  // the type they had in the request and are null when it lacks them.
  reply["cmd"] = request.isObject() ? request.get("cmd", null) : null;
  reply["tag"] = request.isObject() ? request.get("tag", null) : null;
  reply["err"] = error;
  connection->Send(reply);
  return true;
}

bool MaybeGetBoolFromJson(const Json::Value& object, const char* key, bool fallback) {
  if (!object.isObject()) return fallback;
  // Reading a const object yields null for a missing key and adds nothing, so an absent member
  // fails the type test below.
  const Json::Value& value = object[key];
  return value.isBool() ? value.asBool() : fallback;
}

std::string TextOf(const Json::Value& object, const char* key) {
  if (!object.isObject()) return {};
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : std::string();
}

std::string MaybeGetStringFromJson(const Json::Value& object, const char* key, const std::string& fallback) {
  if (!object.isObject()) return fallback;
  const Json::Value& value = object[key];
  return value.isString() ? value.asString() : fallback;
}

Json::Value MakeArray(const Json::Value& element) {
  Json::Value array(Json::arrayValue);
  array.append(element);
  return array;
}

}  // namespace nexalis::JSON
