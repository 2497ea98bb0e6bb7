// Names people give things (a computer's name, a device's description):
// what makes one that nobody could mean or read, checked where a client sets
// it (the control library and the daemon), and a one-line form of any name
// for showing it, since names already stored or heard from peers are shown
// as they came.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nexalis::Core::NameText {

enum class Problem {
  kNone,
  kEmpty,    // no bytes at all
  kInvalid,  // not valid UTF-8 (a stray, cut or overlong sequence, a surrogate)
  kBlank,    // no visible character: only spaces (ASCII or Unicode) and
             // invisible characters (zero-width joiners, Hangul fillers,
             // variation selectors...)
  kControl,  // a control character: C0 (tab, line feed...), DEL, C1, a
             // Unicode line or paragraph separator, or a direction control
             // (U+061C, U+200E, U+200F, U+202A..U+202E, U+2066..U+2069),
             // which would reorder whatever is shown after the name
};

// What is wrong with a name; kNone for one a person could mean. Invalid
// UTF-8 is named first, then a control character, then blankness: "\t" is a
// control character.
Problem Check(std::string_view name);

// Whether the text holds a control character as Check counts them.
bool HasControlCharacter(std::string_view text);

// The character classes Check uses, for other checks of typed text (an
// e-mail address): a control character (kControl's list); a character that
// shows nothing (every Unicode space, the no-break ones included, and the
// invisible characters kBlank names); a format character (Unicode's
// category Cf: the direction controls, zero-width characters, the soft
// hyphen, the Arabic and Syriac number signs, interlinear annotation
// marks, tags...).
bool IsControlCharacter(uint32_t code_point);
bool IsInvisibleCharacter(uint32_t code_point);
bool IsFormatCharacter(uint32_t code_point);

// The length of the valid UTF-8 sequence at `at` and its code point; 0 when
// the bytes there are no valid sequence (or `at` is past the end).
size_t DecodeUtf8(std::string_view text, size_t at, uint32_t& code_point);

// Whether the whole text is valid UTF-8.
bool IsValidUtf8(std::string_view text);

// The text on one line: each control character and each byte of invalid
// UTF-8 written as an escape ("\t", "\n", "\r", any other as "\xNN" for each
// of its bytes; "\\" stays as it is); everything else unchanged.
std::string OneLine(std::string_view text);

}  // namespace nexalis::Core::NameText
