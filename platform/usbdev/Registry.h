// The I/O registry: entries (services) with a class and the classes it
// conforms to, a name, a location, typed properties, and a parent and
// children in each plane ("IOService", "IOUSB"); paths such as
// "IOService:/AppleUSBXHCI@14000000/usbsim disk@14100000"; matching by
// class and property; first-match and termination notifications delivered
// through a notification port on a dispatch queue; and the quiet wait.
//
// One registry per process (Get). Entries are shared: holding a pointer is
// holding a reference. A terminated entry leaves its parent's children and
// stops matching, but keeps its name, properties and path.
//
// The control side (tests, the USB publication) creates, registers and
// terminates entries and injects read faults.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/usbdev/Dispatch.h"
#include "platform/usbdev/IOReturn.h"

namespace nxplatform::usbdev {

class RegistryEntry;
class Registry;
struct UsbNode;
using Entry = std::shared_ptr<RegistryEntry>;
using Property = std::variant<int64_t, std::string>;

constexpr const char* kServicePlane = "IOService";
constexpr const char* kUsbPlane = "IOUSB";
constexpr size_t kMaxNameBytes = 128;  // a registry name with its terminating zero
constexpr size_t kMaxPathBytes = 512;  // a path with its terminating zero

class RegistryEntry {
 public:
  // Reads of the entry that fail, for tests.
  enum Fault : uint32_t {
    kFaultName = 1u << 0,               // GetName
    kFaultPath = 1u << 1,               // GetPath, in every plane
    kFaultChildren = 1u << 2,           // GetChildren, GetDescendants
    kFaultParent = 1u << 3,             // GetParent, in every plane
    kFaultPlugIn = 1u << 4,             // no plug-in can be made for it
    kFaultQueryInterface = 1u << 5,     // its plug-in offers no interface
    kFaultInterfaceIterator = 1u << 6,  // a USB device's interface iterator
  };

  uint32_t Id() const { return id_; }
  const std::string& ClassName() const { return classes_.front(); }
  bool ConformsTo(std::string_view className) const;
  // Registered and not terminated.
  bool IsActive() const;

  IOReturn GetName(std::string& name) const;
  // "<plane>:/" and name@location of each entry from the plane's top down.
  IOReturn GetPath(std::string_view plane, std::string& path) const;
  IOReturn GetParent(std::string_view plane, Entry& parent) const;
  // The active children in the plane, in the order they were attached.
  IOReturn GetChildren(std::string_view plane, std::vector<Entry>& children) const;
  // Every active entry below, depth first.
  IOReturn GetDescendants(std::string_view plane, std::vector<Entry>& descendants) const;
  std::optional<Property> GetProperty(const std::string& key) const;
  std::optional<int64_t> GetNumber(const std::string& key) const;
  std::optional<std::string> GetText(const std::string& key) const;
  // Waits until the entry is not busy, at most `timeout`: 0, or
  // kIOReturnTimeout.
  IOReturn WaitQuiet(std::chrono::milliseconds timeout) const;

  // Control side.
  void SetProperty(const std::string& key, Property value);
  void RemoveProperty(const std::string& key);
  void SetBusy(bool busy);
  void SetFaults(uint32_t faults);
  uint32_t GetFaults() const;

  // What the USB publication keeps of a USB device or interface entry.
  std::shared_ptr<UsbNode> GetUsbNode() const;
  void SetUsbNode(std::shared_ptr<UsbNode> node);

 private:
  friend class Registry;
  RegistryEntry(Registry& registry, uint32_t id, std::vector<std::string> classes, std::string name,
                std::string location);

  Registry& registry_;
  const uint32_t id_;
  const std::vector<std::string> classes_;  // most derived first
  const std::string name_;
  const std::string location_;
  // Guarded by the registry's mutex.
  std::map<std::string, Property> properties_;
  std::map<std::string, std::weak_ptr<RegistryEntry>, std::less<>> parents_;
  std::map<std::string, std::vector<Entry>, std::less<>> children_;
  bool registered_ = false;
  bool terminated_ = false;
  bool busy_ = false;
  uint32_t faults_ = 0;
  std::shared_ptr<UsbNode> usb_;
};

// What a matching asks for: entries that conform to the class and have
// every listed property with the listed value.
struct Matching {
  std::string className;
  std::map<std::string, Property> properties;
};

// Where matching notifications are delivered: the callbacks run on the
// port's dispatch queue (none before SetDispatchQueue).
class NotificationPort {
 public:
  using Ptr = std::shared_ptr<NotificationPort>;
  static Ptr Create() { return Ptr(new NotificationPort()); }
  void SetDispatchQueue(DispatchQueue::Ptr queue);
  DispatchQueue::Ptr GetDispatchQueue() const;

 private:
  NotificationPort() = default;
  mutable std::mutex mutex_;
  DispatchQueue::Ptr queue_;
};

// Services one at a time. A notification's iterator holds the services that
// matched since it was last walked to its end; walking to the end arms the
// notification again, and the next match calls its callback. Dropping the
// iterator ends the notification.
class ServiceIterator : public std::enable_shared_from_this<ServiceIterator> {
 public:
  using Ptr = std::shared_ptr<ServiceIterator>;
  using Callback = std::function<void(const Ptr& iterator)>;

  static Ptr Of(std::vector<Entry> services);
  // The next service, or null at the end.
  Entry Next();

 private:
  friend class Registry;
  ServiceIterator() = default;
  void Push(const Entry& entry);

  std::mutex mutex_;
  std::deque<Entry> pending_;
  bool armed_ = false;
  // Notification iterators only.
  bool terminated_ = false;  // true: termination, false: first match
  Matching matching_;
  NotificationPort::Ptr port_;
  Callback callback_;
};

class Registry {
 public:
  // Faults of the registry as a whole, for tests.
  enum Fault : uint32_t {
    kFaultMatching = 1u << 0,             // GetMatchingServices
    kFaultFirstMatchNotification = 1u << 1,
    kFaultTerminatedNotification = 1u << 2,
  };

  static Registry& Get();

  Entry Root() const { return root_; }

  // A new entry, not yet attached nor registered. `classes`: its class
  // first, then the classes it conforms to.
  Entry Create(std::vector<std::string> classes, std::string name, std::string location = "");
  // Attaches `entry` below `parent` in the plane.
  void Attach(const Entry& entry, const Entry& parent, std::string_view plane);
  // Makes it matchable; first-match notifications hear of it.
  void Register(const Entry& entry);
  // Terminates the entry and everything below it in the service plane
  // (deepest first): each leaves its parents' children, stops matching, and
  // termination notifications hear of it.
  void Terminate(const Entry& entry);

  IOReturn GetMatchingServices(const Matching& matching, std::vector<Entry>& services);
  // A notification for services matching from now on (first match: its
  // iterator starts with those matching already) or terminated from now on.
  IOReturn AddFirstMatchNotification(const NotificationPort::Ptr& port, Matching matching,
                                     ServiceIterator::Callback callback, ServiceIterator::Ptr& iterator);
  IOReturn AddTerminatedNotification(const NotificationPort::Ptr& port, Matching matching,
                                     ServiceIterator::Callback callback, ServiceIterator::Ptr& iterator);

  void SetFaults(uint32_t faults);

 private:
  friend class RegistryEntry;
  friend class ServiceIterator;
  Registry();
  bool MatchesLocked(const RegistryEntry& entry, const Matching& matching) const;
  IOReturn AddNotification(bool terminated, const NotificationPort::Ptr& port, Matching matching,
                           ServiceIterator::Callback callback, ServiceIterator::Ptr& iterator);
  void NotifyLocked(bool terminated, const Entry& entry);
  void CollectDeepestFirstLocked(const Entry& entry, std::vector<Entry>& out) const;
  // Posts the iterator's callback to its queue.
  static void Deliver(const ServiceIterator::Ptr& iterator);

  mutable std::mutex mutex_;
  mutable std::condition_variable quiet_;
  uint32_t nextId_ = 0x1003;
  uint32_t faults_ = 0;
  Entry root_;
  std::vector<Entry> registered_;  // active entries, in registration order
  std::vector<std::weak_ptr<ServiceIterator>> notifications_;
};

}  // namespace nxplatform::usbdev
