// Readers of the event JSON and texts used by the application model, device
// rows and event feed (beside the shared readers of JsonText.h).
#pragma once

#include <json/value.h>

#include <string>

namespace nexalis::gui::modeltext {

// The log channel of the application's model.
constexpr int kLogChannel = 0;

// The member of an object; a null value when the value is not an object or
// has no such member (never throws).
const Json::Value& Member(const Json::Value& object, const char* key);
// Every occurrence of the placeholder replaced by the value.
std::string ReplaceAll(std::string text, const std::string& placeholder, const std::string& value);

}  // namespace nexalis::gui::modeltext
