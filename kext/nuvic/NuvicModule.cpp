/*
 * Describes the interrupt controller class to the kernel as a service matched on IOResources, and
 * passes that description to the extension registry together with a callback that registers the
 * class.
 */
#include "kext/nuvic/NuvicModule.h"

#include "kext/nuvic/NuvolinkInterruptController.h"
#include "platform/kernel/KextModules.h"

namespace nuvolink {

using namespace nxkernel;

void RegisterNuvicModule() {
  KextModule module;
  module.identifier = kNuvicIdentifier;

  OSPtr<OSDictionary> personality = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(5));
  auto setText = [&](const char* key, const char* text) {
    // The dictionary retains what is set in it, so this reference can go when the lambda returns.
    OSPtr<OSString> value = OSPtr<OSString>::adopt(OSString::withCString(text));
    personality->setObject(key, value.get());
  };
  setText(kIOClassKey, NuvolinkInterruptController::kClassName);
  setText(kIOProviderClassKey, kIOResourcesClass);
  setText(kIOResourceMatchKey, "IOKit");
  setText(kIOMatchCategoryKey, NuvolinkInterruptController::kClassName);
  setText(kIOBundleIdentifierKey, kNuvicIdentifier);
  module.personalities.push_back(personality);

  module.registerClasses = [] { OSMetaClass::registerClass<NuvolinkInterruptController>(); };
  Kexts::RegisterModule(std::move(module));
}

}  // namespace nuvolink
