// Registration of the virtual interrupt controller extension with the
// kernel: its identifier, its class and its personality (on IOResources).
#pragma once

namespace nuvolink {

inline constexpr const char* kNuvicIdentifier = "us.velmaric.kext.vic";

void RegisterNuvicModule();

}  // namespace nuvolink
