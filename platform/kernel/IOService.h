// The kernel's registry and its services.
//
// The registry is a graph of entries in several planes (service, device
// tree, power, USB) hanging from one root. Services are entries with a life
// cycle: registered services are matched against the loaded drivers'
// personalities (see KextModules.h), started on their provider, opened by
// clients, and terminated; notifiers hear of services being published and
// terminated. "IOResources" is the service below the root that drivers with
// an "IOResourceMatch" personality attach to.
//
// Threads: every call may come from any thread. Matching, start, stop,
// messages and notification handlers run on the thread that registered or
// terminated the service, outside the registry's locks, so they may call
// back into the registry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/kernel/KernelTask.h"
#include "platform/kernel/OSObject.h"

// Kernel classes add init() overloads with arguments beside OSObject's
// init(), as the kernel's do.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Woverloaded-virtual"

namespace nxkernel {

class IOService;
class IOUserClient;
class IONotifier;
class IOPlatformExpert;

// The handler a driver registers for an interrupt source of its provider:
// called with the registration's target and refCon, the provider and the
// source. Interrupt controllers store and call the same type.
using IOInterruptAction = void (*)(OSObject* target, void* refCon, IOService* nub, int source);

constexpr const char* kIOServicePlane = "IOService";
constexpr const char* kIODeviceTreePlane = "IODeviceTree";
constexpr const char* kIOPowerPlane = "IOPower";
constexpr const char* kIOUSBPlane = "IOUSB";

// A plane of the registry. The four planes above always exist.
struct IORegistryPlane {
  const char* name;
  int index;
};
extern const IORegistryPlane* const gIOServicePlane;
extern const IORegistryPlane* const gIODTPlane;
extern const IORegistryPlane* const gIOPowerPlane;
extern const IORegistryPlane* const gIOUSBPlane;

// Keys of matching dictionaries and personalities.
constexpr const char* kIOProviderClassKey = "IOProviderClass";
constexpr const char* kIOClassKey = "IOClass";
constexpr const char* kIONameMatchKey = "IONameMatch";
constexpr const char* kIOResourceMatchKey = "IOResourceMatch";
constexpr const char* kIOPropertyMatchKey = "IOPropertyMatch";
constexpr const char* kIOProbeScoreKey = "IOProbeScore";
constexpr const char* kIOMatchCategoryKey = "IOMatchCategory";
constexpr const char* kIODefaultMatchCategoryKey = "IODefaultMatchCategory";
constexpr const char* kIOUserClientClassKey = "IOUserClientClass";
constexpr const char* kIOBundleIdentifierKey = "CFBundleIdentifier";
constexpr const char* kIONameKey = "IOName";
constexpr const char* kIOResourcesClass = "IOResources";

// Notification types of addMatchingNotification and registerInterest.
extern const char* const gIOPublishNotification;       // "IOServicePublish"
extern const char* const gIOFirstPublishNotification;  // "IOServiceFirstPublish"
extern const char* const gIOTerminatedNotification;    // "IOServiceTerminate"
extern const char* const gIOGeneralInterest;           // "IOGeneralInterest"

// open() option: take the service from its present holder if it lets go.
constexpr IOOptionBits kIOServiceSeize = 1;
// registerService() option: match at once on this thread (always so here).
constexpr IOOptionBits kIOServiceSynchronous = 2;
// terminate() options, accepted and otherwise ignored.
constexpr IOOptionBits kIOServiceRequired = 1;
constexpr IOOptionBits kIOServiceTerminate = 4;

class IORegistryEntry : public OSObject {
  NX_KERNEL_CLASS(IORegistryEntry, OSObject)
 public:
  // Copies the dictionary's entries into the entry's properties.
  virtual bool init(OSDictionary* properties = nullptr);

  static IORegistryEntry* getRegistryRoot();
  // Null for a plane name that is not one of the four.
  static const IORegistryPlane* getPlane(const char* name);
  // The entry at a path such as "IOService:/IOResources/NuvolinkProxy" (a
  // plane name, a colon, then names, each optionally with "@location"),
  // retained; null when there is none.
  static OSPtr<IORegistryEntry> fromPath(const char* path);

  // A number that names the entry for the process's lifetime.
  uint64_t getRegistryEntryID() const { return entryID_; }

  // Name: the plane's own name when one was set for it, else the general
  // name, else the class name. Locations alike (null when none).
  const char* getName(const IORegistryPlane* plane = nullptr) const;
  void setName(const char* name, const IORegistryPlane* plane = nullptr);
  const char* getLocation(const IORegistryPlane* plane = nullptr) const;
  void setLocation(const char* location, const IORegistryPlane* plane = nullptr);
  // "Plane:/a/b/name" from the registry root; empty when the entry is not
  // attached to the root in that plane (nullptr: the service plane).
  std::string getPath(const IORegistryPlane* plane = nullptr) const;

  // Properties. getProperty does not retain (the value lives while it is
  // the property); copyProperty does.
  OSObject* getProperty(const char* key) const;
  OSObject* copyProperty(const char* key) const;
  bool setProperty(const char* key, OSObject* value);
  bool setProperty(const char* key, const char* text);
  bool setProperty(const char* key, bool value);
  bool setProperty(const char* key, unsigned long long value, unsigned bits);
  bool setProperty(const char* key, const void* bytes, unsigned length);
  void removeProperty(const char* key);
  // A copy of every property (creating reference).
  OSDictionary* dictionaryWithProperties() const;
  // The entry's answer to a caller that sets properties from outside; the
  // base refuses (kIOReturnUnsupported).
  virtual IOReturn setProperties(OSObject* properties);

  // Links. attachToParent(p) is p->attachToChild(this); the base
  // attachToChild makes the link in both directions (both ends retain each
  // other until detached); attaching twice changes nothing and answers true.
  // Overrides call super's to make the link. Detaching alike.
  bool attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane);
  void detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane);
  virtual bool attachToChild(IORegistryEntry* child, const IORegistryPlane* plane);
  virtual void detachFromChild(IORegistryEntry* child, const IORegistryPlane* plane);
  // Detaches from every parent and child in the plane (nullptr: every
  // plane).
  void detachAll(const IORegistryPlane* plane);
  // Not retained; null when none.
  IORegistryEntry* getParentEntry(const IORegistryPlane* plane) const;
  IORegistryEntry* getChildEntry(const IORegistryPlane* plane) const;
  std::vector<OSPtr<IORegistryEntry>> getChildren(const IORegistryPlane* plane) const;
  std::vector<OSPtr<IORegistryEntry>> getParents(const IORegistryPlane* plane) const;
  bool isChild(const IORegistryEntry* child, const IORegistryPlane* plane) const;
  bool isParent(const IORegistryEntry* parent, const IORegistryPlane* plane) const;
  bool inPlane(const IORegistryPlane* plane) const;

 protected:
  IORegistryEntry();
  void free() override;

 private:
  friend class RegistryInternals;
  struct Links {
    std::vector<IORegistryEntry*> parents;
    std::vector<IORegistryEntry*> children;
  };

  const uint64_t entryID_;
  mutable std::mutex propertiesMutex_;
  OSDictionary* properties_ = nullptr;
  // Interned texts: a name handed out stays valid.
  std::map<int, const char*> names_;      // plane index (-1: general) -> name
  std::map<int, const char*> locations_;  // plane index (-1: general) -> location
  // Guarded by the registry's lock.
  std::map<int, Links> links_;
};

// The matching handler: return value ignored. Runs on the thread that
// registered or terminated the service (or that added the notifier, for the
// services already there), outside the registry's locks.
using IOServiceMatchingNotificationHandler = bool (*)(void* target, void* refCon, IOService* newService,
                                                      IONotifier* notifier);
// The interest handler: the messages a service sends its interested parties.
using IOServiceInterestHandler = IOReturn (*)(void* target, void* refCon, uint32_t messageType, IOService* provider,
                                              void* messageArgument, size_t argSize);

// A registered notification. The caller of addMatchingNotification or
// registerInterest owns it until remove(): after remove() returns, its
// handler is not running on another thread and never runs again.
class IONotifier : public OSObject {
  NX_KERNEL_CLASS(IONotifier, OSObject)
 public:
  virtual void remove();
  virtual bool disable();
  virtual void enable(bool was);
};

class IOService : public IORegistryEntry {
  NX_KERNEL_CLASS(IOService, IORegistryEntry)
 public:
  IOService();
  bool init(OSDictionary* properties = nullptr) override;

  // Life cycle, overridden by drivers. probe answers the driver that should
  // start (normally this) or null; the base answers this unchanged.
  virtual IOService* probe(IOService* provider, int32_t* score);
  virtual bool start(IOService* provider);
  virtual void stop(IOService* provider);
  // False when already inactive. Otherwise marks this service inactive, and
  // with it every client whose providers are all inactive (recursively);
  // sends kIOMessageServiceIsTerminated to the clients and interested
  // parties of each; stops each client on its provider (leaves first),
  // closes what it still holds open, detaches it; the terminated services
  // leave the registry (every plane); tells the terminate notifiers; drops
  // the registry's hold of each registered one. True.
  virtual bool terminate(IOOptionBits options = 0);
  bool isInactive() const { return inactive_.load(); }

  // Sends a message to this service as a client of `provider`; the base
  // answers kIOReturnUnsupported.
  virtual IOReturn message(uint32_t type, IOService* provider, void* argument = nullptr);
  IOReturn messageClient(uint32_t type, OSObject* client, void* argument = nullptr, size_t argSize = 0);
  // Every client in the service plane and every general-interest notifier.
  IOReturn messageClients(uint32_t type, void* argument = nullptr, size_t argSize = 0);

  // Exclusive open: one client holds the service at a time. The clients
  // and interested parties are first sent kIOMessageServiceIsAttemptingOpen
  // (argument: the opening client). A second client's open fails; with kIOServiceSeize the holder is first sent
  // kIOMessageServiceIsRequestingClose (its answer is ignored) and the open
  // succeeds when the holder closed the service meanwhile. Inactive
  // services do not open.
  virtual bool open(IOService* forClient, IOOptionBits options = 0, void* arg = nullptr);
  virtual void close(IOService* forClient, IOOptionBits options = 0);
  // forClient null: whether anyone holds it.
  virtual bool isOpen(const IOService* forClient = nullptr) const;

  // Publishes the service: marks it registered (the registry holds it),
  // matches the loaded personalities against it (see KextModules.h: in each
  // match category the probed instance with the highest score that starts
  // wins), then tells the publish notifiers. Synchronous.
  virtual void registerService(IOOptionBits options = 0);
  bool isRegistered() const { return registered_.load(); }

  // First parent in the service plane (not retained).
  IOService* getProvider() const;
  // First child in the service plane (not retained).
  IOService* getClient() const;
  std::vector<OSPtr<IOService>> getClients() const;
  // Service-plane attach and detach (attachToParent / detachFromParent).
  virtual bool attach(IOService* provider);
  virtual void detach(IOService* provider);

  // Busy state: a service with a busy count above 0 makes its provider busy
  // too (one count per busy client). registerService and terminate hold
  // the service busy while they run.
  void adjustBusy(int32_t delta);
  uint32_t getBusyState() const;
  // Waits until the busy count is 0: kIOReturnSuccess, or kIOReturnTimeout.
  IOReturn waitQuiet(uint64_t timeoutNs = UINT64_MAX);

  // Makes a user client: an object of the class named by the service's
  // "IOUserClientClass" property, initialised with initAsUserClient (thus
  // initWithTask), attached below this service and started on it. Answers
  // its creating reference in *handler. Failures: kIOReturnUnsupported (no
  // class property, or the class is not a user client), kIOReturnNoMemory
  // (unknown class), kIOReturnBadArgument (initialisation refused),
  // kIOReturnError (attach or start failed).
  virtual IOReturn newUserClient(task_t owningTask, void* securityID, uint32_t type, OSDictionary* properties,
                                 IOUserClient** handler);
  // The user-client side of a service, for newUserClient: IOUserClient
  // overrides this to run its initWithTask and answer itself (null when that
  // fails); every other service answers null.
  virtual IOUserClient* initAsUserClient(task_t owningTask, void* securityID, uint32_t type,
                                         OSDictionary* properties);

  IOReturn setProperties(OSObject* properties) override;

  // A general-interest notifier: `handler` receives the messages sent to
  // this service's clients (messageClients). The type must be
  // gIOGeneralInterest. Null on a bad type.
  IONotifier* registerInterest(const char* typeOfInterest, IOServiceInterestHandler handler, void* target,
                               void* ref = nullptr);

  // Matching dictionaries (creating references). Keys: "IOProviderClass"
  // (the service conforms to the class), "IONameMatch" (a name or an array
  // of names: the service's name or its "IOName"), "IOResourceMatch" (the
  // IOResources service, when it carries a resource of that name),
  // "IOPropertyMatch" (a dictionary, or an array of them, of values that
  // must be equal in the service), and the USB keys ("locationID",
  // "idVendor", "idProduct", "bcdDevice", "bDeviceClass", "bDeviceSubClass",
  // "bDeviceProtocol", "bConfigurationValue", "bInterfaceNumber",
  // "bInterfaceClass", "bInterfaceSubClass", "bInterfaceProtocol") whose
  // values must be equal in the service. Other keys are not matched.
  static OSDictionary* serviceMatching(const char* className, OSDictionary* table = nullptr);
  static OSDictionary* nameMatching(const char* name, OSDictionary* table = nullptr);
  static OSDictionary* resourceMatching(const char* name, OSDictionary* table = nullptr);
  static OSDictionary* propertyMatching(const char* key, const OSObject* value, OSDictionary* table = nullptr);
  // Whether this service (registered or not) satisfies the dictionary.
  bool matchesDictionary(const OSDictionary* matching) const;

  // The first registered, active service matching (retained), waiting up to
  // the time-out for one to be published; null when none came.
  static IOService* waitForMatchingService(OSDictionary* matching, uint64_t timeoutNs = UINT64_MAX);
  static std::vector<OSPtr<IOService>> getMatchingServices(OSDictionary* matching);
  // Types: gIOPublishNotification (every registerService),
  // gIOFirstPublishNotification (once per service), gIOTerminatedNotification.
  // A publish notifier hears at once, on this thread, of the matching
  // services already registered. Notifiers of higher priority hear first.
  // The notifier holds its own reference to `matching`. Null on a bad type.
  static IONotifier* addMatchingNotification(const char* type, OSDictionary* matching,
                                             IOServiceMatchingNotificationHandler handler, void* target,
                                             void* ref = nullptr, int32_t priority = 0);

  // Name matching ("IONameMatch"): whether `name` is one of this service's
  // names; *matched (when given) receives the name that matched, retained.
  // The base compares the service's name and its "IOName".
  virtual bool compareName(const OSString* name, OSString** matched = nullptr) const;
  // A driver personality is offered to this service only when this answers
  // true (after the dictionary's own keys matched). `score` holds the
  // personality's probe score (a change is not kept). The base answers
  // matchPropertyTable(table), which answers true.
  virtual bool matchPropertyTable(OSDictionary* table, int32_t* score);
  virtual bool matchPropertyTable(OSDictionary* table);

  // Interrupt sources. Source n of a service is entry n of its
  // "IOInterruptControllers" property (an array of interrupt-controller
  // names, registered with the platform, see IOInterruptController.h) and of
  // its "IOInterruptSpecifiers" (an array of data, the controller's own
  // description of the source). Each operation goes to that controller with
  // this service as the nub. kIOReturnNoInterrupt when the service has no
  // such source, kIOReturnNoResources when the named controller is not
  // registered; otherwise the controller's answer. A handler starts
  // disabled: enableInterrupt lets it run.
  virtual IOReturn registerInterrupt(int source, OSObject* target, IOInterruptAction handler,
                                     void* refCon = nullptr);
  virtual IOReturn unregisterInterrupt(int source);
  virtual IOReturn getInterruptType(int source, int* interruptType);
  virtual IOReturn enableInterrupt(int source);
  virtual IOReturn disableInterrupt(int source);
  virtual IOReturn causeInterrupt(int source);
  // The platform: the table of interrupt controllers by name.
  static IOPlatformExpert* getPlatform();

  // "IOResources" (a child of the root; always registered).
  static IOService* getResourceService();
  // Publishes a resource (a property of IOResources; value null: true) and
  // matches IOResources again, so "IOResourceMatch" personalities waiting for
  // it start. "IOKit" is published from the start.
  static void publishResource(const char* key, OSObject* value = nullptr);

 protected:
  // Exclusive-open policy, overridable as in the kernel.
  virtual bool handleOpen(IOService* forClient, IOOptionBits options, void* arg);
  virtual void handleClose(IOService* forClient, IOOptionBits options);
  virtual bool handleIsOpen(const IOService* forClient) const;
  void free() override;

 private:
  friend class ServiceInternals;

  // Matching on this service runs one at a time (start may register
  // further services, so the lock is recursive).
  std::recursive_mutex matchMutex_;
  std::atomic<bool> inactive_{false};
  std::atomic<bool> registered_{false};
  std::atomic<bool> everPublished_{false};
  mutable std::recursive_mutex openMutex_;
  // The providers this service was started on (guarded by openMutex_).
  std::vector<IOService*> startedOn_;
  IOService* openOwner_ = nullptr;

  mutable std::mutex busyMutex_;
  std::condition_variable busyChanged_;
  uint32_t busy_ = 0;
  IOService* busyProvider_ = nullptr;  // retained while it carries our count
};

}  // namespace nxkernel

#pragma GCC diagnostic pop
