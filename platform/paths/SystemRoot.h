// Stand-in for the macOS file-system locations: every absolute path of the
// system goes through SystemPath, which prefixes the root named by the
// environment variable TARVELON_ROOT (empty or unset: the real "/"). Tests and
// the demo give each simulated computer a root of its own.
#pragma once

#include <string>

namespace nxplatform {

// The current system root without a trailing slash ("" for the real root).
std::string SystemRoot();

// "/Library/Logs/Tarvelon" -> "<root>/Library/Logs/Tarvelon". A relative path
// is returned unchanged.
std::string SystemPath(const std::string& absolute);

// The process user's home directory, without the system root: HOME when it
// is absolute, else the password database's entry of the real user, else
// "/tmp" (never a relative path, which would put data under the current
// directory). Trailing slashes are removed.
std::string HomeDirectory();

}  // namespace nxplatform
