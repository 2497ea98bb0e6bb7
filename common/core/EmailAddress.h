// The one check of an e-mail address a person typed (to invite someone, to
// log in): an address that mail systems deliver to, "name@domain.tld". The
// account service decides whether the mailbox exists; this only keeps out
// what cannot be an address at all ("not-an-email", "a@b..com", a name with
// spaces). Used by the control library before it sends an invitation and by
// the application's fields, so both judge a text alike.
#pragma once

#include <string_view>

namespace nexalis::Core {

// A local part, one "@" and a domain, all valid UTF-8 without control
// characters, at most 254 bytes in all:
// - the local part is at most 64 bytes of dot-separated words of ASCII
//   letters, digits and "!#$%&'*+-/=?^_`{|}~", or of other Unicode
//   characters (addresses in UTF-8): no leading, trailing or doubled dot;
// - the domain is two or more dot-separated labels of ASCII letters, digits
//   and "-", or of other Unicode characters: each 1 to 63 bytes, none
//   beginning or ending with "-"; the last one is letters only (ASCII or
//   not), or an ASCII-encoded one ("xn--...").
// No Unicode character that shows nothing or is a format character (spaces
// of any width, zero-width characters, direction marks...) is taken, nor
// one drawn as a dot or an "@" (full-width and ideographic full stops, the
// Arabic-Indic zeros, the middle dot, the full-width "@"...): each would let
// an address read as another one. The zero-width non-joiner and joiner are
// the exception where a word of the address needs them, as domain names
// allow them (after a virama, or the non-joiner between joining letters:
// JoinerContext.h).
// Quoted local parts and address literals ("[192.0.2.1]") are not taken.
bool IsEmailAddress(std::string_view text);

}  // namespace nexalis::Core
