// The library's check of an e-mail address it is asked to invite: one a
// person could have typed for a mailbox, "name@domain.tld". The account
// service decides whether the mailbox exists; this only keeps out what
// cannot be an address at all ("not-an-email", a name with spaces).
#pragma once

#include <string_view>

namespace nexalis::control {

// A local part of letters, digits and ". _ % + -", one "@", and a domain of
// letters, digits, "." and "-" whose last label, after a ".", holds letters
// only.
bool IsEmailAddress(std::string_view text);

}  // namespace nexalis::control
