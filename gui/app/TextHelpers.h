// Placeholder filling with values of any kind: texts as they are, numbers
// through their usual text ("3", "1.5"), no value removes the placeholder.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "gui/base/StringHelpers.h"

namespace nexalis::gui {

// A number's text: integers in decimal, other numbers with up to 15
// significant digits and no trailing zeros.
std::string numberText(double value);

inline std::string s(const std::string& text, const std::string& placeholder, const std::optional<std::string>& value) {
  return replacingPlaceholder(text, placeholder, value);
}

inline std::string s(const std::string& text, const std::string& placeholder, const char* value) {
  return replacingPlaceholder(text, placeholder, value ? std::optional<std::string>(value) : std::nullopt);
}

template <class Number, std::enable_if_t<std::is_arithmetic_v<Number> && !std::is_same_v<Number, bool>, int> = 0>
std::string s(const std::string& text, const std::string& placeholder, Number value) {
  if constexpr (std::is_integral_v<Number>) {
    return replacingPlaceholder(text, placeholder, std::to_string(value));
  } else {
    return replacingPlaceholder(text, placeholder, numberText(static_cast<double>(value)));
  }
}

}  // namespace nexalis::gui
