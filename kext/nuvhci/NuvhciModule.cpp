/*
 * Assembles one module record for the kernel, made of an identifier, a list of matching
 * personalities and a class registration callback, and hands it over by move. Every personality
 * starts from the same three keys; the root and stub ones are extended before they join the list.
 * Creating the classes is left to the callback, so calling the registration function only
 * describes them.
 */
#include "kext/nuvhci/NuvhciModule.h"

#include "kext/nuproxy/NuvolinkProxy.h"  // complete types of the held partners
#include "kext/nuvhci/NuvolinkPCIBridge.h"
#include "kext/nuvhci/NuvolinkPCIBridgeDevice.h"
#include "kext/nuvhci/NuvolinkRoot.h"
#include "kext/nuvhci/NuvolinkStub.h"
#include "kext/nuvhci/NuvolinkVHC.h"
#include "platform/kernel/KextModules.h"

namespace nuvolink {

using namespace nxkernel;

namespace {

// Each value is created with one reference, which the adopting pointer releases on return; the
// dictionary holds its own. Three keys are set here, the root adds two and the stub one, so six
// slots are enough.
OSPtr<OSDictionary> Personality(const char* ioClass, const char* providerClass) {
  OSPtr<OSDictionary> personality = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(6));
  OSPtr<OSString> classText = OSPtr<OSString>::adopt(OSString::withCString(ioClass));
  OSPtr<OSString> providerText = OSPtr<OSString>::adopt(OSString::withCString(providerClass));
  OSPtr<OSString> identifier = OSPtr<OSString>::adopt(OSString::withCString(kNuvhciIdentifier));
  personality->setObject(kIOClassKey, classText.get());
  personality->setObject(kIOProviderClassKey, providerText.get());
  personality->setObject(kIOBundleIdentifierKey, identifier.get());
  return personality;
}

void SetText(OSDictionary* dictionary, const char* key, const char* text) {
  OSPtr<OSString> value = OSPtr<OSString>::adopt(OSString::withCString(text));
  dictionary->setObject(key, value.get());
}

void SetNumber(OSDictionary* dictionary, const char* key, uint64_t number, unsigned bits) {
  OSPtr<OSNumber> value = OSPtr<OSNumber>::adopt(OSNumber::withNumber(number, bits));
  dictionary->setObject(key, value.get());
}

}  // namespace

void RegisterNuvhciModule() {
  KextModule module;
  module.identifier = kNuvhciIdentifier;

  OSPtr<OSDictionary> root = Personality(NuvolinkRoot::kClassName, kIOResourcesClass);
  // Matching waits for the named resource to be published on IOResources. The separate match
  // category lets the root attach there without competing with other drivers of that provider.
  SetText(root.get(), kIOResourceMatchKey, "IOKit");
  SetText(root.get(), kIOMatchCategoryKey, NuvolinkRoot::kClassName);
  module.personalities.push_back(root);

  module.personalities.push_back(Personality(NuvolinkPCIBridge::kClassName, NuvolinkPCIBridgeDevice::kClassName));

  // The stub is offered every local USB device and interface of both
  // families, ahead of the ordinary drivers; its probe takes the claimed ones.
  for (const char* provider : {"IOUSBHostDevice", "IOUSBHostInterface", "IOUSBDevice", "IOUSBInterface"}) {
    // Each pass needs a fresh dictionary, because the list keeps references: one shared object
    // would leave four entries all naming the last provider.
    OSPtr<OSDictionary> stub = Personality(NuvolinkStub::kClassName, provider);
    SetNumber(stub.get(), kIOProbeScoreKey, static_cast<uint64_t>(NuvolinkStub::kStubScore), 32);
    module.personalities.push_back(stub);
  }

  // The lambda captures nothing, so it stays valid after this function's locals are gone.
  module.registerClasses = [] {
    OSMetaClass::registerClass<NuvolinkRoot>();
    OSMetaClass::registerClass<NuvolinkStub>();
    OSMetaClass::registerClass<NuvolinkPCIBridge>();
    OSMetaClass::registerClass<NuvolinkPCIBridgeDevice>();
  };
  Kexts::RegisterModule(std::move(module));
}

}  // namespace nuvolink
