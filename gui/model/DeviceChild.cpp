/*
 * Builds the invitation counter's text by filling the count into a localised template.
 */
#include "gui/model/DeviceChild.h"

#include "gui/base/Localizer.h"

namespace nexalis::gui {

namespace {
constexpr const char* kCounterKey = "device/connections.counter";
constexpr const char* kCountPlaceholder = "{count}";
}  // namespace

std::string InviteCount::description() const {
  std::string text = Localizer::localizedStringForKey(kCounterKey);
  const std::string placeholder = kCountPlaceholder;
  const std::string count = std::to_string(invites);
  // The search resumes after the inserted digits, so they are not scanned again: with 7,
  // "{{count}}" becomes "{7}".
  for (size_t at = text.find(placeholder); at != std::string::npos; at = text.find(placeholder, at + count.size())) {
    text.replace(at, placeholder.size(), count);
  }
  return text;
}

}  // namespace nexalis::gui
