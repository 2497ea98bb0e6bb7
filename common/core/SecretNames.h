// The one list of member names whose values are secrets (passwords, keys,
// access tokens, certificates and their requests, identities), in the
// daemon's, the library's and the account service's layouts. Every log that
// masks secrets (the message channels, the control library, the
// application's bridge) asks this list, so a name added here is masked
// everywhere.
#pragma once

#include <array>
#include <string_view>

namespace nexalis::Core {

inline constexpr std::array<std::string_view, 14> kSecretNames = {
    "passwd", "symmetric_key", "password", "proxy_passwd", "certificate", "ident",       "key",
    "token",  "csr",           "identity", "pkey",         "private_key", "access_token", "secret",
};

// Whether a member of that name holds a secret, whatever its letter case
// ("Symmetric_Key", "PASSWORD").
bool IsSecretName(std::string_view name);

}  // namespace nexalis::Core
