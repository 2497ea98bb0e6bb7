/*
 * Keeps a registry of reference-counted entries, linked as parents and children in four planes,
 * and runs the life of the services in it. A service is attached to a provider and then
 * registered; registration matches driver personalities, starts the winners and tells the
 * listeners. Termination collects the dependents, stops them from the leaves up and takes them out
 * of the same lists. Links, registered services and notifiers live in one process-wide state, each
 * under its own lock, and handlers run with none of these locks held.
 */
#include "platform/kernel/IOService.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include "platform/kernel/KernelInternal.h"
#include "platform/kernel/KextModules.h"

namespace nxkernel {

namespace {

// Each index must equal the position in the table, because detachAll turns an index back into a
// plane with kPlanes[index].
constexpr IORegistryPlane kPlanes[] = {
    {"IOService", 0},
    {"IODeviceTree", 1},
    {"IOPower", 2},
    {"IOUSB", 3},
};
// Used as a key beside the plane indices 0 to 3 in the same maps, so it must stay outside their
// range.
constexpr int kGeneral = -1;  // the names and locations of no plane in particular

}  // namespace

// These point into the table that getPlane searches, so a plane found by name and one of these
// constants are the same pointer.
const IORegistryPlane* const gIOServicePlane = &kPlanes[0];
const IORegistryPlane* const gIODTPlane = &kPlanes[1];
const IORegistryPlane* const gIOPowerPlane = &kPlanes[2];
const IORegistryPlane* const gIOUSBPlane = &kPlanes[3];

const char* const gIOPublishNotification = "IOServicePublish";
const char* const gIOFirstPublishNotification = "IOServiceFirstPublish";
const char* const gIOTerminatedNotification = "IOServiceTerminate";
const char* const gIOGeneralInterest = "IOGeneralInterest";

namespace {

// Also accepted as types of addMatchingNotification: the user-space names.
constexpr const char* kMatchedNotification = "IOServiceMatched";
constexpr const char* kFirstMatchNotification = "IOServiceFirstMatch";

// The USB keys whose values must be equal in a matched service.
constexpr const char* kUsbMatchKeys[] = {
    "locationID",         "idVendor",         "idProduct",          "bcdDevice",          "bDeviceClass",
    "bDeviceSubClass",    "bDeviceProtocol",  "bConfigurationValue", "bInterfaceNumber", "bInterfaceClass",
    "bInterfaceSubClass", "bInterfaceProtocol",
};

// Returns one lasting pointer for equal texts. Elements of a std::set do not move when others are
// added, so the pointer can be stored and returned without a lock, and a name handed out earlier
// stays readable after the entry is renamed.
const char* Intern(const char* text) {
  static std::mutex* mutex = new std::mutex;                // lives to the end of the process
  static std::set<std::string>* texts = new std::set<std::string>;  // interned texts are never freed
  std::lock_guard lock(*mutex);
  return texts->insert(text).first->c_str();
}

// Atomic because entries may be constructed on several threads at once; each takes the next
// number.
std::atomic<uint64_t> nextEntryID{0x100000001ull};

// The registry root's class.
class IORegistryRoot : public IORegistryEntry {
  NX_KERNEL_CLASS(IORegistryRoot, IORegistryEntry)
};

// The resource service below the root.
class IOResources : public IOService {
  NX_KERNEL_CLASS(IOResources, IOService)
};

// Delivery bookkeeping shared by both kinds of notifier.
class NotifierBase : public IONotifier {
  NX_KERNEL_CLASS(NotifierBase, IONotifier)
 public:
  // Runs `call` unless the notifier was removed or disabled; remove() waits
  // for the calls running on other threads.
  template <class Call>
  void Deliver(Call call) {
    const auto self = std::this_thread::get_id();
    {
      std::lock_guard lock(mutex_);
      if (removed_ || !enabled_) return;
      // Notes the calling thread, not just a count, so that StopDelivery can tell its own calls
      // from those of other threads. A thread appears twice when a handler sets off another
      // delivery to the same notifier.
      delivering_.push_back(self);
    }
    // Runs without the mutex, so the handler may disable or remove this notifier or cause further
    // deliveries.
    call();
    {
      std::lock_guard lock(mutex_);
      // Takes out one entry, not every entry of this thread, since an outer call may still be
      // running.
      delivering_.erase(std::find(delivering_.begin(), delivering_.end(), self));
    }
    idle_.notify_all();
  }

  // Ends delivery: no call starts after this, and the calls running on
  // other threads have ended when it returns.
  void StopDelivery() {
    const auto self = std::this_thread::get_id();
    std::unique_lock lock(mutex_);
    // Set before waiting, so that no new call can start while the running ones drain.
    removed_ = true;
    // Entries of the calling thread do not count; otherwise a handler that removes its own
    // notifier would wait for itself forever.
    idle_.wait(lock, [&] {
      return std::all_of(delivering_.begin(), delivering_.end(), [&](std::thread::id id) { return id == self; });
    });
  }

  void remove() override;
  // Answers the earlier state, which the caller passes to enable() later, so nested pairs restore
  // what they found. Calls already running are not waited for.
  bool disable() override {
    std::lock_guard lock(mutex_);
    const bool was = enabled_;
    enabled_ = false;
    return was;
  }
  void enable(bool was) override {
    std::lock_guard lock(mutex_);
    enabled_ = was;
  }

  // Guarded by the registry's notifier lock.
  bool listed = false;
  // Makes remove() work once: the first caller sets it, and later ones return without releasing
  // anything.
  std::atomic<bool> ownerRemoved{false};

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::vector<std::thread::id> delivering_;
  bool removed_ = false;
  bool enabled_ = true;
};

class ServiceNotifier : public NotifierBase {
  NX_KERNEL_CLASS(ServiceNotifier, NotifierBase)
 public:
  enum class Kind { kPublish, kFirstPublish, kTerminated };
  Kind kind = Kind::kPublish;
  // Retained by addMatchingNotification and released in free().
  OSDictionary* matching = nullptr;
  IOServiceMatchingNotificationHandler handler = nullptr;
  void* target = nullptr;
  void* ref = nullptr;
  int32_t priority = 0;

  // Marks the service as told; false when it was told already.
  bool Tell(uint64_t entryID) {
    // Remembers ids rather than pointers, since the address of a freed service can be used again
    // by a new one.
    std::lock_guard lock(seenMutex_);
    return seen_.insert(entryID).second;
  }

 protected:
  void free() override {
    OSSafeReleaseNULL(matching);
    super::free();
  }

 private:
  std::mutex seenMutex_;
  std::set<uint64_t> seen_;
};

class InterestNotifier : public NotifierBase {
  NX_KERNEL_CLASS(InterestNotifier, NotifierBase)
 public:
  IOService* service = nullptr;  // not retained: unlisted when the service terminates
  IOServiceInterestHandler handler = nullptr;
  void* target = nullptr;
  void* ref = nullptr;
};

// Each mutex guards the members listed below it. Code that may free an entry or call a handler
// first copies what it needs and lets go of the lock.
struct RegistryState {
  std::mutex links;  // the links of every entry in every plane

  std::mutex services;
  // Waited on with the services lock by waitForMatchingService and signalled at the end of each
  // registration.
  std::condition_variable published;
  std::vector<IOService*> registered;  // retained

  std::mutex notifiers;
  // Ordered by falling priority, with equal priorities in the order they were added; deliveries
  // follow this order.
  std::vector<ServiceNotifier*> matchNotifiers;    // retained while listed
  std::vector<InterestNotifier*> interestNotifiers;  // retained while listed

  // Both are set once by Boot and keep their references to the end of the process.
  IORegistryEntry* root = nullptr;
  IOService* resources = nullptr;
};

RegistryState& Reg() {
  static RegistryState* state = new RegistryState;  // lives to the end of the process
  return *state;
}

// Shared by Boot and ResetResources, so a reset resource service begins with the same property as
// a new one.
void SetUpResources(IOService* resources) {
  resources->setProperty("IOKit", "IOKit");
}

void Boot();

// A snapshot with a reference to each notifier: the caller can deliver without the lock, and one
// removed in the meantime stays alive and is skipped by Deliver.
std::vector<OSPtr<NotifierBase>> ListedMatchNotifiers() {
  RegistryState& reg = Reg();
  std::lock_guard lock(reg.notifiers);
  std::vector<OSPtr<NotifierBase>> result;
  for (ServiceNotifier* n : reg.matchNotifiers) result.push_back(OSPtr<NotifierBase>::retain(n));
  return result;
}

// Takes the notifier off the lists; answers whether it was on one (the
// caller then releases the list's reference).
bool Unlist(NotifierBase* notifier) {
  RegistryState& reg = Reg();
  std::lock_guard lock(reg.notifiers);
  // The flag changes under the lock, so of several callers just one gets true and releases the
  // list's reference.
  if (!notifier->listed) return false;
  notifier->listed = false;
  auto& m = reg.matchNotifiers;
  // A notifier is on one of the two lists; erasing from the other changes nothing.
  m.erase(std::remove(m.begin(), m.end(), notifier), m.end());
  auto& i = reg.interestNotifiers;
  i.erase(std::remove(i.begin(), i.end(), notifier), i.end());
  return true;
}

void NotifierBase::remove() {
  if (ownerRemoved.exchange(true)) return;
  // Unlisting comes first, so that new snapshots no longer contain the notifier; then the running
  // calls are awaited, and the references go last.
  const bool wasListed = Unlist(this);
  StopDelivery();
  // A listed notifier carries two references, the list's and the owner's. If UnlistAllNotifiers
  // has taken it off already, just the owner's is left to release.
  if (wasListed) release();
  release();  // the owner's reference
}

// Accepts one string or an array in which a single hit is enough. Values that are not strings
// never match.
bool NameMatches(const IOService* service, const OSObject* names) {
  auto matchesOne = [&](const OSObject* name) {
    auto* text = OSDynamicCast<OSString>(name);
    return text && service->compareName(text);
  };
  if (auto* array = OSDynamicCast<OSArray>(names)) {
    for (unsigned i = 0; i < array->getCount(); ++i)
      if (matchesOne(array->getObject(i))) return true;
    return false;
  }
  return matchesOne(names);
}

// A dictionary matches when each of its entries equals the service's property, so an empty one
// matches everything. In an array one matching dictionary is enough, and any other type fails.
bool PropertiesMatch(const IOService* service, const OSObject* table) {
  auto dictionaryMatches = [&](const OSDictionary* dictionary) {
    for (const std::string& key : dictionary->keys()) {
      // A copy rather than getProperty, so the value stays alive during the comparison even if
      // another thread replaces the property.
      OSPtr<OSObject> value = OSPtr<OSObject>::adopt(service->copyProperty(key.c_str()));
      if (!value || !value->isEqualTo(dictionary->getObject(key.c_str()))) return false;
    }
    return true;
  };
  if (auto* dictionary = OSDynamicCast<OSDictionary>(table)) return dictionaryMatches(dictionary);
  if (auto* array = OSDynamicCast<OSArray>(table)) {
    for (unsigned i = 0; i < array->getCount(); ++i) {
      auto* dictionary = OSDynamicCast<OSDictionary>(array->getObject(i));
      if (dictionary && dictionaryMatches(dictionary)) return true;
    }
  }
  return false;
}

bool IsUsbMatchKey(const std::string& key) {
  return std::any_of(std::begin(kUsbMatchKeys), std::end(kUsbMatchKeys),
                     [&](const char* k) { return key == k; });
}

// Active services from the registered list, each retained. A service is listed before its drivers
// are matched, so callers also ask WasPublished.
std::vector<OSPtr<IOService>> PublishedServices() {
  RegistryState& reg = Reg();
  std::lock_guard lock(reg.services);
  std::vector<OSPtr<IOService>> result;
  for (IOService* service : reg.registered)
    if (!service->isInactive()) result.push_back(OSPtr<IOService>::retain(service));
  return result;
}

}  // namespace

// Registry and service internals that need the private parts.
class RegistryInternals {
 public:
  // The caller holds the links lock. Each end retains the other, so linked entries keep one
  // another alive until the link is detached.
  static void Attach(IORegistryEntry* parent, IORegistryEntry* child, int plane) {
    auto& kids = parent->links_[plane].children;
    // A second attach of the same pair adds nothing, which keeps one pair of references to each
    // link.
    if (std::find(kids.begin(), kids.end(), child) != kids.end()) return;
    kids.push_back(child);
    child->retain();
    child->links_[plane].parents.push_back(parent);
    parent->retain();
  }
  // The caller holds the links lock and, on true, must release both ends after letting go of it.
  // False means there was no link, so nothing may be released.
  static bool Detach(IORegistryEntry* parent, IORegistryEntry* child, int plane) {
    auto p = parent->links_.find(plane);
    if (p == parent->links_.end()) return false;
    auto& kids = p->second.children;
    auto it = std::find(kids.begin(), kids.end(), child);
    if (it == kids.end()) return false;
    kids.erase(it);
    auto& parents = child->links_[plane].parents;
    parents.erase(std::remove(parents.begin(), parents.end(), parent), parents.end());
    return true;
  }
  // Planes in which the entry has at least one link; the map may also hold planes whose links have
  // all gone.
  static std::vector<int> Planes(const IORegistryEntry* entry) {
    std::vector<int> planes;
    for (const auto& [plane, links] : entry->links_)
      if (!links.parents.empty() || !links.children.empty()) planes.push_back(plane);
    return planes;
  }
  // Null when the entry was never linked in the plane. The pointer may be used just as long as the
  // links lock is held.
  static const IORegistryEntry::Links* LinksOf(const IORegistryEntry* entry, int plane) {
    auto it = entry->links_.find(plane);
    return it == entry->links_.end() ? nullptr : &it->second;
  }
};

class ServiceInternals {
 public:
  // startedOn_ is filled by IOService::start and shares openMutex_ with the open state.
  static bool IsStartedOn(IOService* service, IOService* provider) {
    std::lock_guard lock(service->openMutex_);
    return std::find(service->startedOn_.begin(), service->startedOn_.end(), provider) != service->startedOn_.end();
  }
  static void ForgetStart(IOService* service, IOService* provider) {
    std::lock_guard lock(service->openMutex_);
    auto& on = service->startedOn_;
    on.erase(std::remove(on.begin(), on.end(), provider), on.end());
  }
  // Changes false to true for one caller alone; that caller must carry out the termination.
  static bool MarkInactive(IOService* service) {
    bool expected = false;
    return service->inactive_.compare_exchange_strong(expected, true);
  }
  static bool Unregister(IOService* service) {
    RegistryState& reg = Reg();
    std::lock_guard lock(reg.services);
    // The flag and the list change together under the lock. On true the caller owes the service
    // one release, for the reference the list held.
    if (!service->registered_.exchange(false)) return false;
    auto& r = reg.registered;
    r.erase(std::remove(r.begin(), r.end(), service), r.end());
    return true;
  }
  static bool WasPublished(IOService* service) { return service->everPublished_.load(); }
  // True on the first publication alone, which is what first-publish notifiers wait for.
  static bool SetPublished(IOService* service) { return !service->everPublished_.exchange(true); }
  // Recursive, so a driver may register its provider again from within start, on the thread that
  // is matching it.
  static std::recursive_mutex& MatchMutex(IOService* service) { return service->matchMutex_; }
  // For the resource service, which Boot lists by hand: registerService calls Boot, and entering
  // the same call_once from inside would never return.
  static void MarkRegisteredAndPublished(IOService* service) {
    service->registered_.store(true);
    service->everPublished_.store(true);
  }

  static void Terminate(IOService* first, IOOptionBits options);
  static void Match(IOService* provider, const std::vector<OSPtr<OSDictionary>>& personalities);
  static void TellPublish(IOService* service, bool first);
  static void TellTerminated(IOService* service);
};

namespace {

void Boot() {
  static std::once_flag once;
  // Runs on first use from any entry point, and other threads wait until it is done. Nothing
  // called in here may lead back to Boot.
  std::call_once(once, [] {
    RegistryState& reg = Reg();
    auto* root = new IORegistryRoot;
    root->init();
    root->setName("Root");
    reg.root = root;
    auto* resources = new IOResources;
    resources->init();
    SetUpResources(resources);
    // Linked directly without getRegistryRoot, which would call Boot again.
    resources->attachToParent(root, gIOServicePlane);
    reg.resources = resources;
    // For the list of registered services; the reference from new belongs to reg.resources, and
    // the link holds a third.
    resources->retain();
    {
      std::lock_guard lock(reg.services);
      reg.registered.push_back(resources);
    }
    ServiceInternals::MarkRegisteredAndPublished(resources);
    OSMetaClass::registerClass<IOService>();
    internal::RegisterUsbClasses();
  });
}

}  // namespace

// ---- IONotifier ----

void IONotifier::remove() { release(); }
bool IONotifier::disable() { return false; }
void IONotifier::enable(bool) {}

// ---- IORegistryEntry ----

IORegistryEntry::IORegistryEntry() : entryID_(nextEntryID++) { properties_ = OSDictionary::withCapacity(8); }

// Merges into the table the constructor made, so the caller's dictionary is not shared and later
// changes to it do not show here.
bool IORegistryEntry::init(OSDictionary* properties) {
  if (!OSObject::init()) return false;
  if (properties) {
    std::lock_guard lock(propertiesMutex_);
    properties_->merge(properties);
  }
  return true;
}

// An entry that gets here has no links left, since each link holds a reference to both of its
// ends.
void IORegistryEntry::free() {
  OSSafeReleaseNULL(properties_);
  super::free();
}

IORegistryEntry* IORegistryEntry::getRegistryRoot() {
  Boot();
  return Reg().root;
}

const IORegistryPlane* IORegistryEntry::getPlane(const char* name) {
  if (!name) return nullptr;
  for (const IORegistryPlane& plane : kPlanes)
    if (std::strcmp(plane.name, name) == 0) return &plane;
  return nullptr;
}

// Follows a path such as "IOService:/IOResources/Client@1f": the part before the colon picks the
// plane, and each component then picks a child, starting at the root. Any step without a match
// gives null. The result holds its own reference.
OSPtr<IORegistryEntry> IORegistryEntry::fromPath(const char* path) {
  if (!path) return nullptr;
  const std::string text(path);
  const size_t colon = text.find(':');
  if (colon == std::string::npos) return nullptr;
  const IORegistryPlane* plane = getPlane(text.substr(0, colon).c_str());
  if (!plane) return nullptr;
  OSPtr<IORegistryEntry> entry = OSPtr<IORegistryEntry>::retain(getRegistryRoot());
  size_t at = colon + 1;
  while (at < text.size()) {
    // Slashes are skipped one at a time, so doubled and trailing ones do not matter and
    // "IOService:/" yields the root.
    if (text[at] == '/') {
      ++at;
      continue;
    }
    // For the last component find() gives npos, which min() turns into the end of the text.
    const size_t end = std::min(text.find('/', at), text.size());
    const std::string component = text.substr(at, end - at);
    at = end;
    OSPtr<IORegistryEntry> next;
    for (auto& child : entry->getChildren(plane)) {
      const std::string name = child->getName(plane);
      const char* location = child->getLocation(plane);
      // A child answers to its bare name as well as to name@location. If several share a name, the
      // one attached first is taken.
      if (component == name || (location && component == name + "@" + location)) {
        next = child;
        break;
      }
    }
    if (!next) return nullptr;
    entry = next;
  }
  return entry;
}

// Looks for the plane's own name, then the general one, then takes the class name, so the result
// is never null. The text is interned and may be used after the lock is gone.
const char* IORegistryEntry::getName(const IORegistryPlane* plane) const {
  std::lock_guard lock(propertiesMutex_);
  if (plane) {
    auto it = names_.find(plane->index);
    if (it != names_.end()) return it->second;
  }
  auto it = names_.find(kGeneral);
  return it != names_.end() ? it->second : getClassName();
}

void IORegistryEntry::setName(const char* name, const IORegistryPlane* plane) {
  if (!name) return;
  // Interned before the entry's lock is taken, so the two locks are never held together.
  const char* interned = Intern(name);
  std::lock_guard lock(propertiesMutex_);
  names_[plane ? plane->index : kGeneral] = interned;
}

// Falls back from the plane to the general location as getName does, but ends with null when none
// was set.
const char* IORegistryEntry::getLocation(const IORegistryPlane* plane) const {
  std::lock_guard lock(propertiesMutex_);
  if (plane) {
    auto it = locations_.find(plane->index);
    if (it != locations_.end()) return it->second;
  }
  auto it = locations_.find(kGeneral);
  return it != locations_.end() ? it->second : nullptr;
}

void IORegistryEntry::setLocation(const char* location, const IORegistryPlane* plane) {
  if (!location) return;
  const char* interned = Intern(location);
  std::lock_guard lock(propertiesMutex_);
  locations_[plane ? plane->index : kGeneral] = interned;
}

// Climbs from this entry along the first parent of each to the root, then writes the names in
// reverse. An entry with no way up to the root gets an empty string.
std::string IORegistryEntry::getPath(const IORegistryPlane* plane) const {
  if (!plane) plane = gIOServicePlane;
  // Fetched before the links lock, because the first call boots the registry, and that links the
  // resource service under the same lock.
  IORegistryEntry* root = getRegistryRoot();
  std::vector<OSPtr<IORegistryEntry>> chain;
  {
    std::lock_guard lock(Reg().links);
    const IORegistryEntry* at = this;
    while (at != root) {
      // Retained, because the names are read after the links lock has been released.
      chain.push_back(OSPtr<IORegistryEntry>::retain(const_cast<IORegistryEntry*>(at)));
      const Links* links = RegistryInternals::LinksOf(at, plane->index);
      if (!links || links->parents.empty()) return std::string();
      at = links->parents.front();
      // attachToChild refuses an entry as its own parent but not longer loops, so the climb needs
      // a limit.
      if (chain.size() > 4096) return std::string();  // a cycle: no path
    }
  }
  std::string path = std::string(plane->name) + ":";
  // An empty chain means that this is the root itself.
  if (chain.empty()) return path + "/";
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    path += "/";
    path += (*it)->getName(plane);
    if (const char* location = (*it)->getLocation(plane)) {
      path += "@";
      path += location;
    }
  }
  return path;
}

// The value is not retained and may go as soon as the property is replaced or removed;
// copyProperty is for callers that need it longer.
OSObject* IORegistryEntry::getProperty(const char* key) const {
  if (!key) return nullptr;
  std::lock_guard lock(propertiesMutex_);
  return properties_->getObject(key);
}

OSObject* IORegistryEntry::copyProperty(const char* key) const {
  if (!key) return nullptr;
  std::lock_guard lock(propertiesMutex_);
  OSObject* value = properties_->getObject(key);
  // Retained while the lock is still held, before another thread can drop the table's reference.
  // The caller releases it.
  if (value) value->retain();
  return value;
}

// The typed overloads below all end here. They wrap their argument in a new object and drop their
// own reference afterwards, so the table's is the one that stays.
bool IORegistryEntry::setProperty(const char* key, OSObject* value) {
  if (!key || !value) return false;
  std::lock_guard lock(propertiesMutex_);
  return properties_->setObject(key, value);
}

bool IORegistryEntry::setProperty(const char* key, const char* text) {
  if (!text) return false;
  OSPtr<OSString> value = OSPtr<OSString>::adopt(OSString::withCString(text));
  return setProperty(key, value.get());
}

bool IORegistryEntry::setProperty(const char* key, bool value) {
  return setProperty(key, value ? kOSBooleanTrue : kOSBooleanFalse);
}

bool IORegistryEntry::setProperty(const char* key, unsigned long long value, unsigned bits) {
  OSPtr<OSNumber> number = OSPtr<OSNumber>::adopt(OSNumber::withNumber(value, bits));
  return setProperty(key, number.get());
}

bool IORegistryEntry::setProperty(const char* key, const void* bytes, unsigned length) {
  OSPtr<OSData> data = OSPtr<OSData>::adopt(OSData::withBytes(bytes, length));
  return setProperty(key, data.get());
}

void IORegistryEntry::removeProperty(const char* key) {
  if (!key) return;
  std::lock_guard lock(propertiesMutex_);
  properties_->removeObject(key);
}

OSDictionary* IORegistryEntry::dictionaryWithProperties() const {
  std::lock_guard lock(propertiesMutex_);
  // A separate table the caller must release; it can be walked, or its keys removed from this
  // entry, without the lock.
  return OSDictionary::withDictionary(properties_);
}

IOReturn IORegistryEntry::setProperties(OSObject*) { return kIOReturnUnsupported; }

// Attaching from either end comes down to attachToChild on the parent, so the checks and the lock
// are in one place.
bool IORegistryEntry::attachToParent(IORegistryEntry* parent, const IORegistryPlane* plane) {
  return parent && parent->attachToChild(this, plane);
}

void IORegistryEntry::detachFromParent(IORegistryEntry* parent, const IORegistryPlane* plane) {
  if (parent) parent->detachFromChild(this, plane);
}

bool IORegistryEntry::attachToChild(IORegistryEntry* child, const IORegistryPlane* plane) {
  // Null arguments and an entry as its own child are refused. A link that exists already still
  // counts as success.
  if (!child || !plane || child == this) return false;
  std::lock_guard lock(Reg().links);
  RegistryInternals::Attach(this, child, plane->index);
  return true;
}

void IORegistryEntry::detachFromChild(IORegistryEntry* child, const IORegistryPlane* plane) {
  if (!child || !plane) return;
  // Carries the result out of the locked block. The releases must wait until then: the last one
  // can run free(), and a busy service's free() goes on to take the links lock itself.
  bool detached;
  {
    std::lock_guard lock(Reg().links);
    detached = RegistryInternals::Detach(this, child, plane->index);
  }
  if (detached) {
    child->release();
    // May free this entry, so no member is touched afterwards.
    release();
  }
}

void IORegistryEntry::detachAll(const IORegistryPlane* plane) {
  // The links may hold the last references to this entry, which must survive until the loops end.
  OSPtr<IORegistryEntry> self = OSPtr<IORegistryEntry>::retain(this);
  std::vector<int> planes;
  if (plane) {
    planes.push_back(plane->index);
  } else {
    // Just the plane numbers are gathered under the lock, since detachFromChild takes it again for
    // each link.
    std::lock_guard lock(Reg().links);
    planes = RegistryInternals::Planes(this);
  }
  for (int index : planes) {
    const IORegistryPlane* p = &kPlanes[index];
    // Goes through a retained copy of the parents, so removing links does not disturb the loop.
    for (auto& parent : getParents(p)) parent->detachFromChild(this, p);
    for (auto& child : getChildren(p)) detachFromChild(child.get(), p);
  }
}

IORegistryEntry* IORegistryEntry::getParentEntry(const IORegistryPlane* plane) const {
  if (!plane) return nullptr;
  std::lock_guard lock(Reg().links);
  const Links* links = RegistryInternals::LinksOf(this, plane->index);
  // The first parent attached, without a reference for the caller.
  return links && !links->parents.empty() ? links->parents.front() : nullptr;
}

IORegistryEntry* IORegistryEntry::getChildEntry(const IORegistryPlane* plane) const {
  if (!plane) return nullptr;
  std::lock_guard lock(Reg().links);
  const Links* links = RegistryInternals::LinksOf(this, plane->index);
  return links && !links->children.empty() ? links->children.front() : nullptr;
}

// Each child is retained, so callers can detach children or call into them while going through the
// result.
std::vector<OSPtr<IORegistryEntry>> IORegistryEntry::getChildren(const IORegistryPlane* plane) const {
  std::vector<OSPtr<IORegistryEntry>> result;
  if (!plane) return result;
  std::lock_guard lock(Reg().links);
  if (const Links* links = RegistryInternals::LinksOf(this, plane->index))
    for (IORegistryEntry* child : links->children) result.push_back(OSPtr<IORegistryEntry>::retain(child));
  return result;
}

std::vector<OSPtr<IORegistryEntry>> IORegistryEntry::getParents(const IORegistryPlane* plane) const {
  std::vector<OSPtr<IORegistryEntry>> result;
  if (!plane) return result;
  std::lock_guard lock(Reg().links);
  if (const Links* links = RegistryInternals::LinksOf(this, plane->index))
    for (IORegistryEntry* parent : links->parents) result.push_back(OSPtr<IORegistryEntry>::retain(parent));
  return result;
}

bool IORegistryEntry::isChild(const IORegistryEntry* child, const IORegistryPlane* plane) const {
  if (!plane) return false;
  std::lock_guard lock(Reg().links);
  const Links* links = RegistryInternals::LinksOf(this, plane->index);
  return links && std::find(links->children.begin(), links->children.end(), child) != links->children.end();
}

bool IORegistryEntry::isParent(const IORegistryEntry* parent, const IORegistryPlane* plane) const {
  if (!plane) return false;
  std::lock_guard lock(Reg().links);
  const Links* links = RegistryInternals::LinksOf(this, plane->index);
  return links && std::find(links->parents.begin(), links->parents.end(), parent) != links->parents.end();
}

bool IORegistryEntry::inPlane(const IORegistryPlane* plane) const {
  if (!plane) return false;
  // The root has no parents but belongs to every plane. Any other entry needs a parent; having
  // children is not enough.
  if (this == getRegistryRoot()) return true;
  std::lock_guard lock(Reg().links);
  const Links* links = RegistryInternals::LinksOf(this, plane->index);
  return links && !links->parents.empty();
}

// ---- IOService ----

IOService::IOService() = default;

bool IOService::init(OSDictionary* properties) { return super::init(properties); }

void IOService::free() {
  IOService* provider = nullptr;
  {
    std::lock_guard lock(busyMutex_);
    // Taken out under the lock, so that the provider's count is lowered once.
    provider = std::exchange(busyProvider_, nullptr);
  }
  if (provider) {
    // A service freed while busy still counts as one on its provider; without this the provider
    // would never become quiet.
    provider->adjustBusy(-1);
    provider->release();
  }
  super::free();
}

IOService* IOService::probe(IOService*, int32_t*) { return this; }

// Notes the provider, once, as one this service runs on. Termination calls stop just for noted
// providers, and Match regards a category as taken just for noted clients, so an override has to
// call this one. A null provider succeeds without a note.
bool IOService::start(IOService* provider) {
  if (!provider) return true;
  std::lock_guard lock(openMutex_);
  if (std::find(startedOn_.begin(), startedOn_.end(), provider) == startedOn_.end()) startedOn_.push_back(provider);
  return true;
}

void IOService::stop(IOService* provider) { ServiceInternals::ForgetStart(this, provider); }

bool IOService::terminate(IOOptionBits options) {
  // A second call, or one from another thread, finds the service inactive and returns false
  // without repeating the work.
  if (!ServiceInternals::MarkInactive(this)) return false;
  ServiceInternals::Terminate(this, options);
  return true;
}

void ServiceInternals::Terminate(IOService* first, IOOptionBits options) {
  OSPtr<IOService> keep = OSPtr<IOService>::retain(first);
  // Keeps the service, and through it its providers, busy until the whole tree is down; the
  // matching -1 is at the end.
  first->adjustBusy(1);
  // Every client whose providers are all inactive goes too.
  std::vector<OSPtr<IOService>> victims{keep};
  // Goes by index because the list grows inside the loop: clients found here have their own
  // clients looked at in turn.
  for (size_t i = 0; i < victims.size(); ++i) {
    for (auto& client : victims[i]->getClients()) {
      if (client->isInactive()) continue;
      bool allGone = true;
      for (auto& provider : client->getParents(gIOServicePlane)) {
        auto* service = OSDynamicCast<IOService>(provider);
        // A client with two providers stays while one of them is active. Parents that are not
        // services, such as the root, do not keep it.
        if (service && !service->isInactive()) allGone = false;
      }
      // Marked at once, so that the clients below already see it as gone. If another thread has
      // marked it first, that thread takes care of it.
      if (allGone && MarkInactive(client.get())) victims.push_back(client);
    }
  }
  // All victims send this before any of them is stopped, so the links still stand and the clients
  // can be reached. The options travel as a number inside the pointer argument.
  for (auto& victim : victims)
    victim->messageClients(kIOMessageServiceIsTerminated, reinterpret_cast<void*>(static_cast<uintptr_t>(options)));
  // Leaves first: stop each on its providers, let go of what it holds open,
  // and take it out of the registry.
  for (auto it = victims.rbegin(); it != victims.rend(); ++it) {
    IOService* victim = it->get();
    for (auto& parent : victim->getParents(gIOServicePlane)) {
      auto* provider = OSDynamicCast<IOService>(parent);
      if (!provider) continue;
      // A client that was attached but never started, such as one being probed, gets no stop call.
      if (IsStartedOn(victim, provider)) {
        victim->stop(provider);
        // An override of stop may not call the base version, so the note is removed here in any
        // case.
        ForgetStart(victim, provider);
      }
      // Closes on behalf of a client that did not do so in stop, as the provider would otherwise
      // stay open for a service that is gone.
      if (provider->isOpen(victim)) provider->close(victim);
    }
    // Comes after stop and close, which still need the links to the providers.
    victim->detachAll(nullptr);
    {
      RegistryState& reg = Reg();
      std::vector<InterestNotifier*> gone;
      {
        std::lock_guard lock(reg.notifiers);
        for (InterestNotifier* n : reg.interestNotifiers)
          if (n->service == victim) gone.push_back(n);
      }
      for (InterestNotifier* n : gone)
        if (Unlist(n)) n->release();
    }
    // Told just for services that completed a registration. The victim is already detached at this
    // point but alive, held by the list of victims.
    if (WasPublished(victim)) TellTerminated(victim);
    if (Unregister(victim)) victim->release();
  }
  first->adjustBusy(-1);
}

IOReturn IOService::message(uint32_t, IOService*, void*) { return kIOReturnUnsupported; }

IOReturn IOService::messageClient(uint32_t type, OSObject* client, void* argument, size_t argSize) {
  // A service client is asked directly; its answer is the result.
  if (auto* service = OSDynamicCast<IOService>(client)) return service->message(type, this, argument);
  if (auto* notifier = OSDynamicCast<InterestNotifier>(client)) {
    // Stays success if the notifier is disabled or removed, because Deliver then skips the call
    // that would set it.
    IOReturn result = kIOReturnSuccess;
    OSPtr<InterestNotifier> keep = OSPtr<InterestNotifier>::retain(notifier);
    notifier->Deliver(
        [&] { result = notifier->handler(notifier->target, notifier->ref, type, this, argument, argSize); });
    return result;
  }
  return kIOReturnBadArgument;
}

// Tells the service's clients first and then the interest handlers. Their answers are dropped, so
// the result is success whatever they return.
IOReturn IOService::messageClients(uint32_t type, void* argument, size_t argSize) {
  for (auto& client : getClients()) client->message(type, this, argument);
  std::vector<OSPtr<InterestNotifier>> interested;
  {
    RegistryState& reg = Reg();
    std::lock_guard lock(reg.notifiers);
    // Copied with references under the lock and called after it, so a handler may add or remove
    // notifiers.
    for (InterestNotifier* n : reg.interestNotifiers)
      if (n->service == this) interested.push_back(OSPtr<InterestNotifier>::retain(n));
  }
  for (auto& n : interested)
    n->Deliver([&] { n->handler(n->target, n->ref, type, this, argument, argSize); });
  return kIOReturnSuccess;
}

// The default allows one holder at a time; the same client opening twice is refused too. open()
// calls it with openMutex_ held, and the holder is not retained.
bool IOService::handleOpen(IOService* forClient, IOOptionBits, void*) {
  if (openOwner_) return false;
  openOwner_ = forClient;
  return true;
}

void IOService::handleClose(IOService* forClient, IOOptionBits) {
  if (openOwner_ == forClient) openOwner_ = nullptr;
}

bool IOService::handleIsOpen(const IOService* forClient) const {
  // With null the question is whether anyone holds the service open.
  return forClient ? openOwner_ == forClient : openOwner_ != nullptr;
}

// Announces the attempt, tries handleOpen, and if the service is taken and the caller asked to
// seize it, requests the holder to close and tries once more.
bool IOService::open(IOService* forClient, IOOptionBits options, void* arg) {
  if (!forClient || isInactive()) return false;
  // The clients and interested parties hear of the attempt first, outside
  // the lock (a listener may look at the service or its children).
  messageClients(kIOMessageServiceIsAttemptingOpen, forClient);
  // Checked again, since a listener may have terminated the service during the messages.
  if (isInactive()) return false;
  OSPtr<IOService> holder;
  {
    std::lock_guard lock(openMutex_);
    if (handleOpen(forClient, options, arg)) return true;
    // Without the seize option, a holder, or a holder other than the caller, there is nobody to
    // ask, so the refusal stands.
    if (!(options & kIOServiceSeize) || !openOwner_ || openOwner_ == forClient) return false;
    // Retained, because the holder may close and go away while it is being asked outside the lock.
    holder = OSPtr<IOService>::retain(openOwner_);
  }
  // Asked outside the lock: the holder's answer may be to close.
  messageClient(kIOMessageServiceIsRequestingClose, holder.get(),
                reinterpret_cast<void*>(static_cast<uintptr_t>(options)));
  if (isInactive()) return false;
  std::lock_guard lock(openMutex_);
  // Succeeds if the holder has closed by now. A holder that ignored the request keeps the service.
  return handleOpen(forClient, options, arg);
}

void IOService::close(IOService* forClient, IOOptionBits options) {
  std::lock_guard lock(openMutex_);
  // A close by someone who does not hold the service is ignored.
  if (forClient && handleIsOpen(forClient)) handleClose(forClient, options);
}

bool IOService::isOpen(const IOService* forClient) const {
  std::lock_guard lock(openMutex_);
  return handleIsOpen(forClient);
}

void IOService::registerService(IOOptionBits) {
  if (isInactive()) return;
  Boot();
  RegistryState& reg = Reg();
  // Busy for the time of the matching, so waitQuiet on this service or on a provider above it
  // waits for the drivers to start.
  adjustBusy(1);
  {
    std::lock_guard lock(reg.services);
    // Listed and retained once. Registering again skips this step but still matches and notifies,
    // which is how newly offered drivers get their turn.
    if (!registered_.exchange(true)) {
      retain();
      reg.registered.push_back(this);
    }
  }
  ServiceInternals::Match(this, Kexts::Personalities());
  // Set after the matching, so those who wait for the service see it when its drivers have had
  // their chance.
  const bool first = ServiceInternals::SetPublished(this);
  adjustBusy(-1);
  { std::lock_guard lock(reg.services); }
  // Passing through the services lock just before means that a waiter which found nothing is
  // already asleep, so this signal cannot fall between its check and its sleep.
  reg.published.notify_all();
  ServiceInternals::TellPublish(this, first);
}

void ServiceInternals::Match(IOService* provider, const std::vector<OSPtr<OSDictionary>>& personalities) {
  // One matching at a time for each provider, so two threads cannot both find a category free and
  // start a driver in it.
  std::lock_guard matchLock(MatchMutex(provider));
  if (provider->isInactive()) return;
  const bool onResources = provider->conformsTo(kIOResourcesClass);
  // Candidates by match category, in the order of their first appearance.
  std::vector<std::pair<std::string, std::vector<OSDictionary*>>> categories;
  for (const auto& personality : personalities) {
    auto* providerClass = OSDynamicCast<OSString>(personality->getObject(kIOProviderClassKey));
    auto* className = OSDynamicCast<OSString>(personality->getObject(kIOClassKey));
    // Personalities need both class names, and the provider must be of the named class, before the
    // more specific checks run.
    if (!providerClass || !className || !provider->conformsTo(providerClass->str())) continue;
    if (!provider->matchesDictionary(personality.get())) continue;
    int32_t offeredScore = 0;
    if (auto* score = OSDynamicCast<OSNumber>(personality->getObject(kIOProbeScoreKey)))
      offeredScore = static_cast<int32_t>(score->unsigned32BitValue());
    if (!provider->matchPropertyTable(personality.get(), &offeredScore)) continue;
    // Personalities without a category compete in the default one. On the resource service the
    // driver's class name serves instead, so unrelated drivers can all run there side by side.
    std::string category = kIODefaultMatchCategoryKey;
    if (auto* named = OSDynamicCast<OSString>(personality->getObject(kIOMatchCategoryKey)))
      category = named->str();
    else if (onResources)
      category = className->str();
    auto it = std::find_if(categories.begin(), categories.end(), [&](auto& c) { return c.first == category; });
    if (it == categories.end()) {
      categories.push_back({category, {}});
      it = categories.end() - 1;
    }
    it->second.push_back(personality.get());
  }
  // A missing score counts as 0.
  auto scoreOf = [](const OSDictionary* personality) {
    auto* score = OSDynamicCast<OSNumber>(personality->getObject(kIOProbeScoreKey));
    return score ? static_cast<int32_t>(score->unsigned32BitValue()) : 0;
  };
  for (auto& [category, candidates] : categories) {
    bool taken = false;
    for (auto& client : provider->getClients()) {
      auto* held = OSDynamicCast<OSString>(client->getProperty(kIOMatchCategoryKey));
      // A running driver of this category keeps its place, so registering a provider again does
      // not start a second one.
      if (held && held->str() == category && !client->isInactive() && IsStartedOn(client.get(), provider))
        taken = true;
    }
    if (taken) continue;
    // Best score first; the stable sort leaves equal scores in the order the personalities were
    // given.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [&](OSDictionary* a, OSDictionary* b) { return scoreOf(a) > scoreOf(b); });
    std::vector<std::pair<int32_t, OSPtr<IOService>>> probed;
    for (OSDictionary* personality : candidates) {
      auto* className = OSDynamicCast<OSString>(personality->getObject(kIOClassKey));
      OSPtr<OSObject> made = OSPtr<OSObject>::adopt(OSMetaClass::allocClassWithName(className->getCStringNoCopy()));
      auto* made_service = OSDynamicCast<IOService>(made);
      if (!made_service) continue;
      // Takes a typed reference before the untyped one is dropped, which leaves instance as the
      // single owner.
      OSPtr<IOService> instance = OSPtr<IOService>::retain(made_service);
      made.reset();
      // The driver gets its own copy of the personality with the category filled in. The check for
      // a taken category reads this property back later.
      OSPtr<OSDictionary> properties = OSPtr<OSDictionary>::adopt(OSDictionary::withDictionary(personality));
      OSPtr<OSString> categoryName = OSPtr<OSString>::adopt(OSString::withCString(category.c_str()));
      properties->setObject(kIOMatchCategoryKey, categoryName.get());
      if (!instance->init(properties.get())) continue;
      // Attached before probe, so that a driver can already reach its provider there.
      if (!instance->attach(provider)) continue;
      // The personality's score, which probe may raise or lower through the pointer.
      int32_t score = scoreOf(personality);
      if (!instance->probe(provider, &score)) {
        // Removing the link drops the registry's references, and the instance is freed when the
        // loop moves on.
        instance->detach(provider);
        continue;
      }
      probed.emplace_back(score, instance);
    }
    // Sorted again, as probe may have changed the scores.
    std::stable_sort(probed.begin(), probed.end(), [](auto& a, auto& b) { return a.first > b.first; });
    bool won = false;
    // The first driver that starts wins, and the others are detached. With scores 100, 50 and 50,
    // if the first fails to start, the second gets its turn and the third is let go.
    for (auto& [score, instance] : probed) {
      if (!won && !provider->isInactive()) {
        if (instance->start(provider)) {
          won = true;
          continue;
        }
        // start may have noted the provider before it failed, and a leftover note would make the
        // instance look like a running one.
        ForgetStart(instance.get(), provider);
      }
      instance->detach(provider);
    }
  }
}

void ServiceInternals::TellPublish(IOService* service, bool first) {
  for (auto& base : ListedMatchNotifiers()) {
    // The match list holds nothing but service notifiers, so the cast needs no check.
    auto* n = static_cast<ServiceNotifier*>(base.get());
    if (n->kind == ServiceNotifier::Kind::kTerminated || !service->matchesDictionary(n->matching)) continue;
    // Recorded for both kinds, so that a notifier still doing its first scan of the existing
    // services passes over this one.
    const bool fresh = n->Tell(service->getRegistryEntryID());
    // A first-publish notifier hears of a service just on its first publication and not when told
    // already; a publish notifier hears of every registration.
    if (n->kind == ServiceNotifier::Kind::kFirstPublish && (!first || !fresh)) continue;
    n->Deliver([&] { n->handler(n->target, n->ref, service, n); });
  }
}

void ServiceInternals::TellTerminated(IOService* service) {
  for (auto& base : ListedMatchNotifiers()) {
    auto* n = static_cast<ServiceNotifier*>(base.get());
    // No record of who was told is needed here, since a service goes through termination once.
    if (n->kind != ServiceNotifier::Kind::kTerminated || !service->matchesDictionary(n->matching)) continue;
    n->Deliver([&] { n->handler(n->target, n->ref, service, n); });
  }
}

// The first parent in the service plane, not retained. Null when that parent is no service, as
// with the resource service below the root.
IOService* IOService::getProvider() const { return OSDynamicCast<IOService>(getParentEntry(gIOServicePlane)); }

IOService* IOService::getClient() const { return OSDynamicCast<IOService>(getChildEntry(gIOServicePlane)); }

std::vector<OSPtr<IOService>> IOService::getClients() const {
  std::vector<OSPtr<IOService>> result;
  for (auto& child : getChildren(gIOServicePlane))
    if (auto* service = OSDynamicCast<IOService>(child)) result.push_back(OSPtr<IOService>::retain(service));
  return result;
}

bool IOService::attach(IOService* provider) { return attachToParent(provider, gIOServicePlane); }

void IOService::detach(IOService* provider) { detachFromParent(provider, gIOServicePlane); }

void IOService::adjustBusy(int32_t delta) {
  // Looked up before busyMutex_ is taken, so the links lock is never taken inside it.
  IOService* provider = getProvider();
  IOService* raise = nullptr;
  IOService* lower = nullptr;
  {
    std::lock_guard lock(busyMutex_);
    // Kept from falling below zero, so a surplus decrement does not wrap round to a huge count.
    const int64_t next = std::max<int64_t>(0, static_cast<int64_t>(busy_) + delta);
    const uint32_t before = busy_;
    busy_ = static_cast<uint32_t>(next);
    // Just the steps from 0 to busy and back reach the provider. Counts going 0, 1, 2, 1, 0 raise
    // it once and lower it once.
    if (before == 0 && busy_ > 0 && provider) {
      provider->retain();
      // Remembers and retains the provider that was raised, so the same one is lowered later even
      // if this service has been detached by then, as happens in a termination.
      busyProvider_ = raise = provider;
    } else if (before > 0 && busy_ == 0) {
      lower = std::exchange(busyProvider_, nullptr);
    }
    if (busy_ == 0) busyChanged_.notify_all();
  }
  // Called after the lock is released; the change then climbs from provider to provider, with one
  // busy lock held at a time.
  if (raise) raise->adjustBusy(1);
  if (lower) {
    lower->adjustBusy(-1);
    lower->release();
  }
}

uint32_t IOService::getBusyState() const {
  std::lock_guard lock(busyMutex_);
  return busy_;
}

IOReturn IOService::waitQuiet(uint64_t timeoutNs) {
  // Worked out once, so early wake-ups do not lengthen the wait.
  const uint64_t deadline = internal::DeadlineAfter(timeoutNs);
  std::unique_lock lock(busyMutex_);
  return internal::WaitUntil(lock, busyChanged_, deadline, internal::WaitKind::kCaller, [this] { return busy_ == 0; })
             ? kIOReturnSuccess
             : kIOReturnTimeout;
}

IOUserClient* IOService::initAsUserClient(task_t, void*, uint32_t, OSDictionary*) { return nullptr; }

// Creates the client class named in this service's properties, sets it up, attaches it and starts
// it. The failure codes tell the stages apart: no class name or not a service is unsupported, a
// class that cannot be made is no memory, and a refused set-up is a bad argument.
IOReturn IOService::newUserClient(task_t owningTask, void* securityID, uint32_t type, OSDictionary* properties,
                                  IOUserClient** handler) {
  if (!handler) return kIOReturnBadArgument;
  *handler = nullptr;
  OSPtr<OSObject> className = OSPtr<OSObject>::adopt(copyProperty(kIOUserClientClassKey));
  auto* name = OSDynamicCast<OSString>(className);
  if (!name) return kIOReturnUnsupported;
  OSPtr<OSObject> made = OSPtr<OSObject>::adopt(OSMetaClass::allocClassWithName(name->getCStringNoCopy()));
  if (!made) return kIOReturnNoMemory;
  auto* client = OSDynamicCast<IOService>(made);
  if (!client) return kIOReturnUnsupported;
  IOUserClient* userClient = client->initAsUserClient(owningTask, securityID, type, properties);
  if (!userClient) return kIOReturnBadArgument;
  if (!client->attach(this)) return kIOReturnError;
  if (!client->start(this)) {
    // A client that failed to start must not stay linked below this service.
    client->detach(this);
    return kIOReturnError;
  }
  // On the failing paths above, made releases the new object on return. Here it gives up that
  // reference, which the caller then owns.
  made.detach();
  *handler = userClient;
  return kIOReturnSuccess;
}

IOReturn IOService::setProperties(OSObject* properties) { return super::setProperties(properties); }

IONotifier* IOService::registerInterest(const char* typeOfInterest, IOServiceInterestHandler handler, void* target,
                                        void* ref) {
  // General interest is the one type served; any other type, or a missing handler, gives null.
  if (!typeOfInterest || !handler || std::strcmp(typeOfInterest, gIOGeneralInterest) != 0) return nullptr;
  auto* n = new InterestNotifier;
  n->service = this;
  n->handler = handler;
  n->target = target;
  n->ref = ref;
  RegistryState& reg = Reg();
  std::lock_guard lock(reg.notifiers);
  // Together with the reference from new this makes two, and remove() gives both back.
  n->retain();  // the list's reference
  n->listed = true;
  reg.interestNotifiers.push_back(n);
  return n;
}

// Extends the table passed in and returns it, or makes a new one the caller must release. The
// other matching helpers work alike, so criteria can be added up in one table.
OSDictionary* IOService::serviceMatching(const char* className, OSDictionary* table) {
  if (!className) return nullptr;
  if (!table) table = OSDictionary::withCapacity(2);
  OSPtr<OSString> name = OSPtr<OSString>::adopt(OSString::withCString(className));
  table->setObject(kIOProviderClassKey, name.get());
  return table;
}

OSDictionary* IOService::nameMatching(const char* name, OSDictionary* table) {
  if (!name) return nullptr;
  if (!table) table = OSDictionary::withCapacity(2);
  OSPtr<OSString> text = OSPtr<OSString>::adopt(OSString::withCString(name));
  table->setObject(kIONameMatchKey, text.get());
  return table;
}

OSDictionary* IOService::resourceMatching(const char* name, OSDictionary* table) {
  if (!name) return nullptr;
  // Asks for the resource class as well, because a resource key can match on that service alone.
  table = serviceMatching(kIOResourcesClass, table);
  OSPtr<OSString> text = OSPtr<OSString>::adopt(OSString::withCString(name));
  table->setObject(kIOResourceMatchKey, text.get());
  return table;
}

OSDictionary* IOService::propertyMatching(const char* key, const OSObject* value, OSDictionary* table) {
  if (!key || !value) return nullptr;
  if (!table) table = OSDictionary::withCapacity(2);
  // The pair sits in a dictionary of its own under a single key, so a second call with the same
  // table replaces the first pair.
  OSPtr<OSDictionary> properties = OSPtr<OSDictionary>::adopt(OSDictionary::withCapacity(1));
  properties->setObject(key, value);
  table->setObject(kIOPropertyMatchKey, properties.get());
  return table;
}

// All the keys known here must hold, and unknown ones are skipped, so a whole driver personality
// can serve as the table. An empty table matches any service, a null one none.
// waitForMatchingService calls this with the services lock held, so nothing reached from here may
// take that lock.
bool IOService::matchesDictionary(const OSDictionary* matching) const {
  if (!matching) return false;
  for (const std::string& key : matching->keys()) {
    const OSObject* wanted = matching->getObject(key.c_str());
    if (key == kIOProviderClassKey) {
      auto* className = OSDynamicCast<OSString>(wanted);
      if (!className || !conformsTo(className->str())) return false;
    } else if (key == kIONameMatchKey) {
      if (!NameMatches(this, wanted)) return false;
    } else if (key == kIOResourceMatchKey) {
      auto* resource = OSDynamicCast<OSString>(wanted);
      if (!resource || !conformsTo(kIOResourcesClass)) return false;
      // The property just has to exist; its value is not compared.
      OSPtr<OSObject> present = OSPtr<OSObject>::adopt(copyProperty(resource->getCStringNoCopy()));
      if (!present) return false;
    } else if (key == kIOPropertyMatchKey) {
      if (!PropertiesMatch(this, wanted)) return false;
    } else if (IsUsbMatchKey(key)) {
      // USB keys compare with the property of the same name, and a service that lacks it does not
      // match.
      OSPtr<OSObject> value = OSPtr<OSObject>::adopt(copyProperty(key.c_str()));
      if (!value || !value->isEqualTo(wanted)) return false;
    }
  }
  return true;
}

// Tries the registry name first and then the IOName property, both as whole strings.
bool IOService::compareName(const OSString* name, OSString** matched) const {
  if (!name) return false;
  const char* found = nullptr;
  if (name->str() == getName()) {
    found = getName();
  } else if (auto* ioName = OSDynamicCast<OSString>(getProperty(kIONameKey)); ioName && ioName->isEqualTo(name)) {
    found = ioName->getCStringNoCopy();
  }
  // The caller receives a new string and must release it. Without a match the pointer it passed is
  // left as it was.
  if (found && matched) *matched = OSString::withCString(found);
  return found != nullptr;
}

// The form with a score falls back on the one without, which accepts every table, so a subclass
// can narrow the match in either.
bool IOService::matchPropertyTable(OSDictionary* table, int32_t*) { return matchPropertyTable(table); }

bool IOService::matchPropertyTable(OSDictionary*) { return true; }

IOService* IOService::waitForMatchingService(OSDictionary* matching, uint64_t timeoutNs) {
  if (!matching) return nullptr;
  Boot();
  const uint64_t deadline = internal::DeadlineAfter(timeoutNs);
  RegistryState& reg = Reg();
  IOService* found = nullptr;
  std::unique_lock lock(reg.services);
  internal::WaitUntil(lock, reg.published, deadline, internal::WaitKind::kCaller, [&] {
    for (IOService* service : reg.registered) {
      // A listed service whose first matching is still running does not count yet.
      if (!service->isInactive() && ServiceInternals::WasPublished(service) && service->matchesDictionary(matching)) {
        found = service;
        return true;
      }
    }
    return false;
  });
  // The lock is still held here, so the service cannot have lost the list's reference since it was
  // found. The caller gets its own.
  if (found) found->retain();
  return found;
}

std::vector<OSPtr<IOService>> IOService::getMatchingServices(OSDictionary* matching) {
  std::vector<OSPtr<IOService>> result;
  if (!matching) return result;
  Boot();
  // Works on a retained snapshot, so the comparisons run without the services lock.
  for (auto& service : PublishedServices())
    if (ServiceInternals::WasPublished(service.get()) && service->matchesDictionary(matching))
      result.push_back(service);
  return result;
}

IONotifier* IOService::addMatchingNotification(const char* type, OSDictionary* matching,
                                               IOServiceMatchingNotificationHandler handler, void* target, void* ref,
                                               int32_t priority) {
  if (!type || !matching || !handler) return nullptr;
  ServiceNotifier::Kind kind;
  // Each event goes by its kernel name and, for the two publish kinds, also by a user-space name.
  // An unknown type returns null before anything is created.
  if (!std::strcmp(type, gIOPublishNotification) || !std::strcmp(type, kMatchedNotification))
    kind = ServiceNotifier::Kind::kPublish;
  else if (!std::strcmp(type, gIOFirstPublishNotification) || !std::strcmp(type, kFirstMatchNotification))
    kind = ServiceNotifier::Kind::kFirstPublish;
  else if (!std::strcmp(type, gIOTerminatedNotification))
    kind = ServiceNotifier::Kind::kTerminated;
  else
    return nullptr;
  Boot();
  auto* n = new ServiceNotifier;
  n->kind = kind;
  // The notifier keeps its own reference, so the caller may release the table after this call.
  matching->retain();
  n->matching = matching;
  n->handler = handler;
  n->target = target;
  n->ref = ref;
  n->priority = priority;
  {
    RegistryState& reg = Reg();
    std::lock_guard lock(reg.notifiers);
    n->retain();  // the list's reference
    n->listed = true;
    auto& list = reg.matchNotifiers;
    // Inserted before the first notifier of lower priority: into 10, 5, 0 a new 5 goes between 5
    // and 0, after its equal.
    auto at = std::find_if(list.begin(), list.end(), [&](ServiceNotifier* o) { return o->priority < priority; });
    list.insert(at, n);
  }
  // Services already published are reported before this call returns, on the caller's thread. The
  // notifier is listed first, so a service published in the meantime is not missed.
  if (kind != ServiceNotifier::Kind::kTerminated) {
    // A handler may remove the notifier and so release both of its references; this one keeps it
    // alive for the rest of the scan.
    OSPtr<ServiceNotifier> keep = OSPtr<ServiceNotifier>::retain(n);
    for (auto& service : PublishedServices()) {
      if (!ServiceInternals::WasPublished(service.get()) || !service->matchesDictionary(matching)) continue;
      // Skips services that TellPublish has delivered to this notifier since it was listed.
      if (!n->Tell(service->getRegistryEntryID())) continue;
      n->Deliver([&] { handler(target, ref, service.get(), n); });
    }
  }
  return n;
}

IOService* IOService::getResourceService() {
  Boot();
  return Reg().resources;
}

void IOService::publishResource(const char* key, OSObject* value) {
  if (!key) return;
  IOService* resources = getResourceService();
  // A null value still publishes the key, with true standing in for it.
  resources->setProperty(key, value ? value : kOSBooleanTrue);
  // Registering again runs the matching once more and wakes the waiters, so drivers and threads
  // that look for this key with resourceMatching now find it.
  resources->registerService();
}

// ---- upkeep for tests ----

namespace internal {

void UnlistAllNotifiers() {
  // The pointers take over the lists' references, so each notifier is released once below without
  // being retained here.
  std::vector<NotifierBase*> all;
  {
    RegistryState& reg = Reg();
    std::lock_guard lock(reg.notifiers);
    for (auto* n : reg.matchNotifiers) all.push_back(n);
    for (auto* n : reg.interestNotifiers) all.push_back(n);
    // With the flag cleared, a later remove() by the owner releases the owner's reference alone.
    for (auto* n : all) n->listed = false;
    reg.matchNotifiers.clear();
    reg.interestNotifiers.clear();
  }
  for (auto* n : all) {
    // Waits for running handlers outside the registry's lock, since such a handler may need that
    // lock to finish.
    n->StopDelivery();
    n->release();
  }
}

void ForceTerminate(IOService* service) {
  // An active service takes the normal way, with messages, stop calls and notifications.
  if (ServiceInternals::MarkInactive(service)) {
    ServiceInternals::Terminate(service, 0);
  } else {
    // Inactive already (a refused or unfinished termination): out of the
    // registry all the same.
    OSPtr<IOService> keep = OSPtr<IOService>::retain(service);
    // Clients go first, each by whichever way fits its state. Nothing on this path stops or tells
    // the service itself; it is just unlinked and unlisted.
    for (auto& client : service->getClients()) ForceTerminate(client.get());
    service->detachAll(nullptr);
    if (ServiceInternals::Unregister(service)) service->release();
  }
}

void MatchPersonalities(IOService* provider, const std::vector<OSPtr<OSDictionary>>& personalities) {
  ServiceInternals::Match(provider, personalities);
}

void ResetResources() {
  IOService* resources = IOService::getResourceService();
  OSPtr<OSDictionary> properties = OSPtr<OSDictionary>::adopt(resources->dictionaryWithProperties());
  // The keys come from a copy of the table, so removing them does not disturb the loop.
  for (const std::string& key : properties->keys()) resources->removeProperty(key.c_str());
  SetUpResources(resources);
}

// Walks the service plane level by level from the root and so also finds services that were
// attached but never registered. The caller must release each one; the resource service is among
// them.
std::vector<IOService*> AllServicesRetained() {
  std::vector<IOService*> result;
  std::vector<OSPtr<IORegistryEntry>> pending{OSPtr<IORegistryEntry>::retain(IORegistryEntry::getRegistryRoot())};
  std::set<const IORegistryEntry*> seen;
  // Goes by index because children are appended to the list while it is being read.
  for (size_t i = 0; i < pending.size(); ++i) {
    for (auto& child : pending[i]->getChildren(gIOServicePlane)) {
      // A service with two parents is reached twice but reported and retained once; this also ends
      // the walk if the links form a loop.
      if (!seen.insert(child.get()).second) continue;
      if (auto* service = OSDynamicCast<IOService>(child)) {
        service->retain();
        result.push_back(service);
      }
      pending.push_back(child);
    }
  }
  return result;
}

}  // namespace internal

}  // namespace nxkernel
