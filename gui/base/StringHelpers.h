// Small text helpers the pages and models share: whole-text checks of e-mail
// addresses and tokens, percent-encoding for link queries, placeholder
// filling, joining with a separator, version ordering, the strict check of
// URL texts and "mailto:" addresses.
#pragma once

#include <optional>
#include <string>

namespace nexalis::gui {

// The whole text is an e-mail address as the control library takes one
// (Core::IsEmailAddress): what mail systems deliver to, UTF-8 addresses
// among them.
bool isValidEmailAddress(const std::string& text);

// Strict: exactly 32 or 40 ASCII letters and digits (what the application
// uses). Not strict: at least one.
bool isValidToken(const std::string& text, bool strict = true);

// The text's UTF-8 bytes percent-encoded: only ASCII letters, digits and
// "-._~" stay as they are, so "!*'();:@&=+$,/?%#[]" and spaces are encoded
// too (hex digits in upper case).
std::string urlEncoded(const std::string& text);

// The "mailto:" address of a valid e-mail address (isValidEmailAddress), the
// address percent-encoded except for its "@"; none for any other text, so a
// text from outside never adds headers or recipients to a mail.
std::optional<std::string> mailtoURL(const std::string& address);

// The strict acceptance of a URL text, relative references included: not
// empty, made only of characters allowed in a URL (ASCII letters, digits and
// "-._~!*'();:@&=+$,/?#[]"), every "%" followed by two hex digits and at most
// one "#". "word", "example.com" and "https://example.com/a?b" pass; texts
// with a space, a quote, "<", ">", "{", "}", "|", "\", "^", "`", a control
// character or non-ASCII bytes do not.
bool isURLString(const std::string& text);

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
