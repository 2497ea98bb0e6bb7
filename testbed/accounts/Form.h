// The account web service double's reading of a request body: a
// form-encoded list of name=value pairs (order and repeated names kept), and
// the check of its "token" signature, computed here independently of the
// control library so that tests of the library compare two implementations.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace nexalis::testbed {

using FormPairs = std::vector<std::pair<std::string, std::string>>;

// "+" is a space, "%XY" a byte (either case of hex digits). False for a "%"
// without two hex digits after it.
bool FormDecode(const std::string& text, std::string& decoded);
// Pairs joined by "&", name and value split at the first "=" (a pair without
// "=" is a name with an empty value); an empty body is no pair. False when
// an escape is malformed.
bool ParseForm(const std::string& body, FormPairs& pairs);

// 32 lower-case hex digits of MD5(values in order, then salt).
std::string SignatureOf(const FormPairs& pairs, const std::string& salt);
// Whether the last pair is "token" and holds the signature of the pairs
// before it.
bool TokenValid(const FormPairs& pairs, const std::string& salt);

// The value of the first pair of that name ("" when none); Has tells apart.
std::string FormValue(const FormPairs& pairs, const std::string& name);
bool FormHas(const FormPairs& pairs, const std::string& name);
// Every value of that name, in order.
std::vector<std::string> FormValues(const FormPairs& pairs, const std::string& name);

}  // namespace nexalis::testbed
