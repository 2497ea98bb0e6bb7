// Registration of the proxy extension with the kernel: its identifier, its
// classes (proxy and user client) and its personality (the proxy on
// IOResources).
#pragma once

namespace nuvolink {

inline constexpr const char* kNuproxyIdentifier = "us.velmaric.kext.nuproxy";

void RegisterNuproxyModule();

}  // namespace nuvolink
