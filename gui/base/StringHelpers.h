// Small text helpers the pages and models share: whole-text checks of e-mail
// addresses and tokens, percent-encoding for link queries, placeholder
// filling, joining with a separator and version ordering.
#pragma once

#include <optional>
#include <string>

namespace nexalis::gui {

// The whole text is an address of the form
// [A-Za-z0-9._%+-]+ "@" [A-Za-z0-9.-]+ "." [A-Za-z]+.
bool isValidEmailAddress(const std::string& text);

// Strict: exactly 32 or 40 ASCII letters and digits (what the application
// uses). Not strict: at least one.
bool isValidToken(const std::string& text, bool strict = true);

// The text's UTF-8 bytes percent-encoded: only ASCII letters, digits and
// "-._~" stay as they are, so "!*'();:@&=+$,/?%#[]" and spaces are encoded
// too (hex digits in upper case).
std::string urlEncoded(const std::string& text);

// Every occurrence of the placeholder replaced by the value; no value
// removes them. An empty placeholder leaves the text as it is.
std::string replacingPlaceholder(const std::string& text, const std::string& placeholder,
                                 const std::optional<std::string>& value);

// The second when the first is absent, the first when the second is absent,
// else first, separator and second.
std::optional<std::string> join(const std::optional<std::string>& first, const std::optional<std::string>& second,
                                const std::string& separator);

// Orders texts byte by byte, except that runs of digits compare by their
// numeric value ("1.10" after "1.9"). Negative, zero or positive.
int compareNumerically(const std::string& left, const std::string& right);

}  // namespace nexalis::gui
