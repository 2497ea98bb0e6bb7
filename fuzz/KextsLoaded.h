// Fuzz support: the kernel stand-in with both kernel extensions loaded, for
// the targets that drive them. Their timings wait for nothing and the
// kernel's clock runs on virtual time, so a retry on a full queue costs no
// real time.
#pragma once

#include "kext/nuproxy/NuproxyModule.h"
#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuvhci/NuvhciModule.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/KernelTime.h"
#include "platform/kernel/KextModules.h"

namespace nexalis::fuzzing {

// Resets the kernel and loads both extensions; what failed, or null.
inline const char* LoadBothKexts() {
  nxkernel::Kernel::Control::Reset();
  nuvolink::Timings timings;
  timings.matchWaitNs = 0;
  timings.detachSleepMs = 0;
  timings.busyWaitMs = 1;
  timings.lookupWaitNs = 0;
  timings.quietWaitNs = 0;
  nuvolink::SetTimings(timings);
  nuvolink::RegisterNuvhciModule();
  nuvolink::RegisterNuproxyModule();
  if (nxkernel::Kexts::Load(nuvolink::kNuvhciIdentifier) != nxkernel::kIOReturnSuccess) return "nuvhci does not load";
  if (nxkernel::Kexts::Load(nuvolink::kNuproxyIdentifier) != nxkernel::kIOReturnSuccess) return "nuproxy does not load";
  nxkernel::KernelClock::Control::UseVirtualTime(true);
  return nullptr;
}

}  // namespace nexalis::fuzzing
