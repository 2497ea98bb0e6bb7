// Where the zero-width non-joiner (U+200C) and joiner (U+200D) belong in a
// word: the contextual rules of internationalised domain names, with the
// Unicode data they need. Scripts with conjuncts (Devanagari, Sinhala...)
// use them after a virama to choose a letter's form, and Persian and other
// scripts of joining letters use the non-joiner to keep two letters apart,
// so real names and addresses hold them; anywhere else they only hide a
// difference between two texts that look the same. Used by the e-mail
// address check.
#pragma once

#include <cstddef>
#include <string_view>

namespace nexalis::Core::JoinerContext {

inline constexpr char32_t kNonJoiner = 0x200C;
inline constexpr char32_t kJoiner = 0x200D;

bool IsJoiner(char32_t c);

// Whether the character is a virama (canonical combining class 9).
bool IsVirama(char32_t c);

// The character's joining type as Unicode gives it ('L' left-joining, 'D'
// dual-joining, 'R' right-joining, 'T' transparent); 'U' for every other
// character (join-causing ones included, which the rules below do not take).
char JoiningType(char32_t c);

// Whether the joiner or non-joiner at `at` of the word stands where it is
// allowed:
// - either of them right after a virama;
// - the non-joiner between a letter joining on the left (L or D) and one
//   joining on the right (R or D), with only transparent characters (T)
//   between each of them and it.
// False for a character at `at` that is neither.
bool Allowed(std::u32string_view word, size_t at);

}  // namespace nexalis::Core::JoinerContext
