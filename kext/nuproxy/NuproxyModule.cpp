#include "kext/nuproxy/NuproxyModule.h"

#include "kext/nuproxy/NuvolinkProxy.h"
#include "kext/nuproxy/NuvolinkUserClient.h"
#include "kext/nuvhci/NuvolinkRoot.h"  // complete types of the held partners
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/kernel/KextModules.h"

namespace nuvolink {

using namespace nxkernel;

void RegisterNuproxyModule() {
  KextModule module;
  module.identifier = kNuproxyIdentifier;

  OSPtr<OSDictionary> proxy = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(6));
  auto setText = [&](const char* key, const char* text) {
    OSPtr<OSString> value = OSPtr<OSString>::adopt(OSString::withCString(text));
    proxy->setObject(key, value.get());
  };
  setText(kIOClassKey, NuvolinkProxy::kClassName);
  setText(kIOProviderClassKey, kIOResourcesClass);
  setText(kIOResourceMatchKey, "IOKit");
  setText(kIOMatchCategoryKey, NuvolinkProxy::kClassName);
  setText(kIOUserClientClassKey, NuvolinkUserClient::kClassName);
  setText(kIOBundleIdentifierKey, kNuproxyIdentifier);
  module.personalities.push_back(proxy);

  module.registerClasses = [] {
    OSMetaClass::registerClass<NuvolinkProxy>();
    OSMetaClass::registerClass<NuvolinkUserClient>();
  };
  Kexts::RegisterModule(std::move(module));
}

}  // namespace nuvolink
