// Test support: this process as a computer of the kernel-extension
// generation, for tests of the daemon's driver bridge against the kernel
// extensions in the user-space kernel. Under the test's system root it is a
// computer of macOS 11 with the kernel file; the daemon's task is root; the
// extensions wait briefly and the bridge polls a pending payload every
// millisecond; the extensions are loaded in the daemon's order (interrupt
// controller, then any further modules, host controller, proxy). Unload
// restores everything, newest first.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <vector>

#include "daemon/usb/driver/DriverConnection.h"
#include "daemon/usb/local/MacTools.h"
#include "kext/nuproxy/NuproxyModule.h"
#include "kext/nuproxy/NuvolinkTimings.h"
#include "kext/nuvhci/NuvhciModule.h"
#include "kext/nuvic/NuvicModule.h"
#include "platform/diskarb/DiskArbitration.h"
#include "platform/iokit/IOKit.h"
#include "platform/kernel/Kernel.h"
#include "platform/kernel/KernelImage.h"
#include "platform/kernel/KextModules.h"

namespace nexalis::USB::Testing {

class KernelExtensionComputer {
 public:
  // A module beside the system's extensions (a guest driver, say).
  struct Module {
    void (*registerModule)();
    const char* identifier;
  };

  // Call from a fixture's SetUp, after the system root was made.
  void Load(const std::filesystem::path& root, const std::vector<Module>& more = {}) {
    std::filesystem::create_directories(root / "etc");
    std::ofstream(root / "etc/tarvelon-facts.json") << R"({"system_version": "11.7.10"})";
    chmod((root / "etc/tarvelon-facts.json").c_str(), 0644);
    MacTools::ForgetBackendChoice();
    poll_ = Driver::Connection::SetPayloadPollMs(1);
    nuvolink::Timings fast;
    fast.matchWaitNs = 1000000;  // the partner is there at once: no real wait
    fast.detachSleepMs = 0;
    fast.busyWaitMs = 1;
    timings_.emplace(fast);
    nxkernel::Kernel::Control::Reset();
    nxplatform::iokit::SetProcessTask(getpid(), 0);
    nxplatform::diskarb::Control::Reset();
    std::vector<Module> modules = {{nuvolink::RegisterNuvicModule, nuvolink::kNuvicIdentifier}};
    modules.insert(modules.end(), more.begin(), more.end());
    modules.push_back({nuvolink::RegisterNuvhciModule, nuvolink::kNuvhciIdentifier});
    modules.push_back({nuvolink::RegisterNuproxyModule, nuvolink::kNuproxyIdentifier});
    for (const Module& module : modules) module.registerModule();
    ASSERT_TRUE(nxkernel::KernelImage::WriteKernelFileUnderRoot());
    for (const Module& module : modules) {
      ASSERT_EQ(nxkernel::Kexts::Load(module.identifier), nxkernel::kIOReturnSuccess) << module.identifier;
      loaded_.push_back(module.identifier);
    }
  }

  // Call from a fixture's TearDown, once the bridge is shut down.
  void Unload() {
    for (auto identifier = loaded_.rbegin(); identifier != loaded_.rend(); ++identifier) {
      nxkernel::Kexts::Unload(*identifier);
    }
    loaded_.clear();
    nxkernel::Kernel::Control::Reset();
    nxplatform::diskarb::Control::Reset();
    nxplatform::iokit::ResetProcessTask();
    timings_.reset();
    Driver::Connection::SetPayloadPollMs(poll_);
    MacTools::ForgetBackendChoice();
  }

 private:
  int poll_ = 0;
  std::optional<nuvolink::ScopedTimings> timings_;
  std::vector<const char*> loaded_;
};

}  // namespace nexalis::USB::Testing
