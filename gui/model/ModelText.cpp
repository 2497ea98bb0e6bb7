/*
 * Looks up JSON members with a null fallback and fills placeholders in texts.
 */
#include "gui/model/ModelText.h"

#include "gui/model/JsonText.h"

namespace nexalis::gui::modeltext {

namespace {
// Outlives every call, because Member hands out a reference to it.
const Json::Value kNull;
}  // namespace

const Json::Value& Member(const Json::Value& object, const char* key) {
  const Json::Value* found = JsonMember(object, key);
  return found != nullptr ? *found : kNull;
}

std::string ReplaceAll(std::string text, const std::string& placeholder, const std::string& value) {
  // An empty placeholder matches everywhere, so the loop would not end.
  if (placeholder.empty()) return text;
  size_t at = 0;
  while ((at = text.find(placeholder, at)) != std::string::npos) {
    text.replace(at, placeholder.size(), value);
    // Steps over the inserted value: replacing "a" by "aa" would otherwise match its own result
    // forever.
    at += value.size();
  }
  return text;
}

}  // namespace nexalis::gui::modeltext
