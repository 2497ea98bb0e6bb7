/*
 * Gives a task the user side of IOKit on top of the nxkernel classes: registry lookups, matching
 * notifications, user-client connections and shared data queues. Lookups return an Iterator filled
 * up front; a NotificationPort feeds its iterators from kernel notifiers and posts callbacks to a
 * dispatch queue. A Connection holds a user client from IOServiceOpen until a close, the last
 * release or its own destruction, and undoes its mappings then. Calls into a client run in a
 * TaskScope of the connection's task. The current task and the table of port names are shared by
 * the whole process, each behind its own mutex.
 */
#include "platform/iokit/IOKit.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <vector>

#include "platform/kernel/IOMemoryDescriptor.h"

namespace nxplatform::iokit {

using nxkernel::IOMemoryDescriptor;
using nxkernel::IOMemoryMap;
using nxkernel::IORegistryEntry;
using nxkernel::IOService;
using nxkernel::IOUserClient;
using nxkernel::OSDictionary;
using nxkernel::OSObject;
using nxkernel::OSPtr;
using nxkernel::TaskScope;

namespace {

struct ProcessTask {
  std::mutex mutex;
  nxkernel::task_t task = nullptr;
};

// Allocated once and never deleted, so code that runs during static destruction can still lock the
// mutex.
ProcessTask& Process() {
  static ProcessTask* process = new ProcessTask();  // lives to the end of the process
  return *process;
}

// Ports made by IODataQueueAllocateNotificationPort, by name, so that an
// entry a task writes can notify the reader whose port the queue's
// appendix names.
struct PortTable {
  // Guards ports. The entries are weak, so the table keeps no port alive, and an expired entry
  // counts the same as a missing one.
  std::mutex mutex;
  std::map<uint32_t, std::weak_ptr<nxplatform::usbdev::AsyncPort>> ports;
};

PortTable& Ports() {
  static PortTable* table = new PortTable();  // lives to the end of the process
  return *table;
}

// Two pairs of results become one code each: full and no space both give kIOReturnNoSpace, too
// large and bad argument both give kIOReturnBadArgument. Callers of the functions below cannot
// tell them apart.
IOReturn FromQueueResult(nxkernel::DataQueue::Result result) {
  using nxkernel::DataQueue::Result;
  switch (result) {
    case Result::kSuccess: return nxkernel::kIOReturnSuccess;
    case Result::kFull: return kIOReturnNoSpace;
    case Result::kTooLarge: return nxkernel::kIOReturnBadArgument;
    case Result::kEmpty: return kIOReturnUnderrun;
    case Result::kNoSpace: return kIOReturnNoSpace;
    case Result::kCorrupt: return nxkernel::kIOReturnError;
    case Result::kBadArgument: return nxkernel::kIOReturnBadArgument;
  }
  return nxkernel::kIOReturnError;
}

}  // namespace

// ---- the calling process ------------------------------------------------------

task_port_t mach_task_self() {
  ProcessTask& process = Process();
  std::lock_guard<std::mutex> lock(process.mutex);
  // Built on first use from the real process id and the effective user id, then kept, so the same
  // pointer comes back until SetProcessTask or ResetProcessTask changes it.
  if (process.task == nullptr) process.task = nxkernel::UserTask(static_cast<int>(getpid()), geteuid());
  return process.task;
}

// Makes later calls run as another process. Connections opened before keep the task they were
// opened with, because Connection stores its own.
void SetProcessTask(int pid, uint32_t uid) {
  ProcessTask& process = Process();
  std::lock_guard<std::mutex> lock(process.mutex);
  process.task = nxkernel::UserTask(pid, uid);
}

void ResetProcessTask() {
  ProcessTask& process = Process();
  std::lock_guard<std::mutex> lock(process.mutex);
  process.task = nullptr;
}

// ---- iterators ------------------------------------------------------------------

// A list of registry objects handed out one by one. Iterators of matching
// notifications are fed by the kernel's notifier and armed when emptied.
class Iterator {
 public:
  explicit Iterator(std::vector<io_object_t> objects) : objects_(objects.begin(), objects.end()) {}

  // Arming happens on the call that finds nothing, not on the one that hands out the last object.
  // With one object queued, the first call returns it and the second returns null and arms, so a
  // client must loop until null to be told of later services.
  io_object_t Next() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (objects_.empty()) {
      armed_ = true;
      return nullptr;
    }
    io_object_t next = std::move(objects_.front());
    objects_.pop_front();
    return next;
  }

  // Adds an object; true when the iterator was armed (it is not any more):
  // the owner calls the notification's callback then.
  bool Add(io_object_t object) {
    std::lock_guard<std::mutex> lock(mutex_);
    objects_.push_back(std::move(object));
    // The flag is cleared as it is read, so three services that arrive after an emptying cause one
    // callback; the other two wait in the deque for the client's next loop.
    return std::exchange(armed_, false);
  }

 private:
  std::mutex mutex_;
  std::deque<io_object_t> objects_;
  bool armed_ = false;
};

io_object_t IOIteratorNext(const io_iterator_t& iterator) { return iterator ? iterator->Next() : nullptr; }

bool IOIteratorIsValid(const io_iterator_t& iterator) { return iterator != nullptr; }

// ---- registry ---------------------------------------------------------------------

io_registry_entry_t IORegistryEntryFromPath(const char* path) {
  if (path == nullptr) return nullptr;
  TaskScope scope(mach_task_self());
  return IORegistryEntry::fromPath(path);
}

CFMutableDictionaryRef IOServiceMatching(const char* className) {
  if (className == nullptr) return nullptr;
  return CFMutableDictionaryRef::adopt(IOService::serviceMatching(className));
}

CFMutableDictionaryRef IOServiceNameMatching(const char* name) {
  if (name == nullptr) return nullptr;
  return CFMutableDictionaryRef::adopt(IOService::nameMatching(name));
}

// The dictionary comes by value, so the reference handed in is given up on return, whether or not
// anything matched. With several matches the first in the list wins.
io_service_t IOServiceGetMatchingService(CFMutableDictionaryRef matching) {
  if (!matching) return nullptr;
  TaskScope scope(mach_task_self());
  std::vector<OSPtr<IOService>> services = IOService::getMatchingServices(matching.get());
  if (services.empty()) return nullptr;
  return services.front();
}

IOReturn IOServiceGetMatchingServices(CFMutableDictionaryRef matching, io_iterator_t* existing) {
  if (!matching || existing == nullptr) return nxkernel::kIOReturnBadArgument;
  TaskScope scope(mach_task_self());
  std::vector<io_object_t> objects;
  for (OSPtr<IOService>& service : IOService::getMatchingServices(matching.get())) objects.emplace_back(service);
  *existing = std::make_shared<Iterator>(std::move(objects));
  return nxkernel::kIOReturnSuccess;
}

OSPtr<OSObject> IORegistryEntryCreateCFProperty(const io_registry_entry_t& entry, const char* key) {
  if (!entry || key == nullptr) return nullptr;
  TaskScope scope(mach_task_self());
  return OSPtr<OSObject>::adopt(entry->copyProperty(key));
}

namespace {

// Walks depth first and puts an entry ahead of its own descendants. No record of visited entries
// is kept, so one that hangs below two parents is added once for each.
void CollectBelow(IORegistryEntry* entry, const nxkernel::IORegistryPlane* plane, bool recursive,
                  std::vector<io_object_t>* into) {
  for (OSPtr<IORegistryEntry>& child : entry->getChildren(plane)) {
    // Taken before the move empties child. The pointer stays good during the recursion because the
    // vector now holds the reference, and a reallocation moves the pointers but not the entries.
    IORegistryEntry* raw = child.get();
    into->push_back(std::move(child));
    if (recursive) CollectBelow(raw, plane, true, into);
  }
}

}  // namespace

// Lists what lies below entry, starting with its children. A null plane name means the service
// plane; a name getPlane does not know is a bad argument.
IOReturn IORegistryEntryCreateIterator(const io_registry_entry_t& entry, const char* plane, IOOptionBits options,
                                       io_iterator_t* iterator) {
  if (!entry || iterator == nullptr) return nxkernel::kIOReturnBadArgument;
  const nxkernel::IORegistryPlane* registryPlane = IORegistryEntry::getPlane(plane != nullptr ? plane : kIOServicePlane);
  if (registryPlane == nullptr) return nxkernel::kIOReturnBadArgument;
  TaskScope scope(mach_task_self());
  std::vector<io_object_t> objects;
  CollectBelow(entry.get(), registryPlane, (options & kIORegistryIterateRecursively) != 0, &objects);
  *iterator = std::make_shared<Iterator>(std::move(objects));
  return nxkernel::kIOReturnSuccess;
}

IOReturn IORegistryEntryGetChildIterator(const io_registry_entry_t& entry, const char* plane, io_iterator_t* iterator) {
  return IORegistryEntryCreateIterator(entry, plane, 0, iterator);
}

bool IOObjectConformsTo(const io_object_t& object, const char* className) {
  return object && className != nullptr && object->conformsTo(className);
}

IOReturn IORegistryEntryGetName(const io_registry_entry_t& entry, io_name_t name) {
  if (!entry || name == nullptr) return nxkernel::kIOReturnBadArgument;
  const char* own = entry->getName(nxkernel::gIOServicePlane);
  // strncpy leaves the text unterminated when the source fills the room, so the last byte is set
  // by hand. The size comes from the type io_name_t because an array parameter is really a
  // pointer, and sizeof(name) would give the pointer's size.
  std::strncpy(name, own != nullptr ? own : "", sizeof(io_name_t) - 1);
  name[sizeof(io_name_t) - 1] = '\0';
  return nxkernel::kIOReturnSuccess;
}

IOReturn IOObjectRelease(io_object_t& object) {
  if (!object) return nxkernel::kIOReturnBadArgument;
  object.reset();
  return nxkernel::kIOReturnSuccess;
}

// ---- matching notifications ---------------------------------------------------

// One matching notification of a port: the kernel's notifier feeds the
// iterator; the callback runs on the port's queue when an armed iterator
// gets a service.
struct Notification {
  // Weak because the port owns its notifications; a strong pointer back would make a cycle that is
  // never freed.
  std::weak_ptr<NotificationPort> port;
  io_iterator_t iterator;
  IOServiceMatchingCallback callback = nullptr;
  void* refCon = nullptr;
  nxkernel::IONotifier* notifier = nullptr;  // owned until removed with the port
};

class NotificationPort : public std::enable_shared_from_this<NotificationPort> {
 public:
  ~NotificationPort() { Destroy(); }

  // Affects later posts only. Post drops a callback while no queue is set, so the queue belongs in
  // place before the client first empties an iterator and so arms it.
  void SetQueue(nxplatform::usbdev::DispatchQueue::Ptr queue) {
    std::lock_guard<std::mutex> lock(mutex_);
    queue_ = std::move(queue);
  }

  IOReturn Add(const char* type, CFMutableDictionaryRef matching, IOServiceMatchingCallback callback, void* refCon,
               io_iterator_t* out) {
    const char* kernelType = nullptr;
    if (std::strcmp(type, kIOFirstMatchNotification) == 0) {
      kernelType = nxkernel::gIOFirstPublishNotification;
    } else if (std::strcmp(type, kIOMatchedNotification) == 0) {
      kernelType = nxkernel::gIOPublishNotification;
    } else if (std::strcmp(type, kIOTerminatedNotification) == 0) {
      kernelType = nxkernel::gIOTerminatedNotification;
    } else {
      return nxkernel::kIOReturnBadArgument;
    }
    auto notification = std::make_shared<Notification>();
    notification->port = weak_from_this();
    notification->iterator = std::make_shared<Iterator>(std::vector<io_object_t>{});
    notification->callback = callback;
    notification->refCon = refCon;
    {
      // The notification has to be in the list before its notifier exists: the kernel gets a raw
      // pointer to it, and Post finds the owning pointer by searching this list.
      std::lock_guard<std::mutex> lock(mutex_);
      if (destroyed_) return nxkernel::kIOReturnNotOpen;
      notifications_.push_back(notification);
    }
    // The kernel tells a publish notifier at once of the services already
    // there: they land in the iterator, which is not armed yet.
    nxkernel::IONotifier* notifier =
        IOService::addMatchingNotification(kernelType, matching.get(), &NotificationPort::Matched, notification.get());
    if (notifier == nullptr) {
      std::lock_guard<std::mutex> lock(mutex_);
      notifications_.erase(std::find(notifications_.begin(), notifications_.end(), notification));
      return nxkernel::kIOReturnError;
    }
    bool removeNow = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      notification->notifier = notifier;
      removeNow = destroyed_;  // destroyed meanwhile
    }
    // A Destroy that ran between the two locked sections found the notifier still null and had
    // nothing to remove, so the removal falls to this thread. Without it the kernel would keep a
    // raw pointer to a notification that is about to be freed.
    if (removeNow) {
      notifier->remove();  // gives up the notifier's reference too
      return nxkernel::kIOReturnNotOpen;
    }
    *out = notification->iterator;
    return nxkernel::kIOReturnSuccess;
  }

  // May run twice, as the destructor calls it again after an explicit destroy; the second run
  // finds an empty list. Setting destroyed_ under the lock makes Add refuse new notifications and
  // Post stop queuing callbacks.
  void Destroy() {
    std::vector<std::shared_ptr<Notification>> notifications;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      destroyed_ = true;
      notifications.swap(notifications_);
      queue_.reset();
    }
    for (const std::shared_ptr<Notification>& notification : notifications) {
      nxkernel::IONotifier* notifier = nullptr;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        // The exchange lets one caller alone take the notifier. The removal follows with mutex_
        // released, because Matched may be on its way into Post, which needs that mutex.
        notifier = std::exchange(notification->notifier, nullptr);
      }
      if (notifier != nullptr) notifier->remove();  // gives up the notifier's reference too
    }
  }

 private:
  // The kernel passes the Notification as target. Each service goes into the iterator, but a
  // callback is posted only when Add found the iterator armed and the port still exists.
  static bool Matched(void* target, void* /*refCon*/, IOService* service, nxkernel::IONotifier* /*notifier*/) {
    auto* notification = static_cast<Notification*>(target);
    if (!notification->iterator->Add(io_object_t::retain(service))) return true;
    if (std::shared_ptr<NotificationPort> port = notification->port.lock()) port->Post(notification);
    return true;
  }

  void Post(Notification* raw) {
    std::shared_ptr<Notification> notification;
    nxplatform::usbdev::DispatchQueue::Ptr queue;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (destroyed_ || !queue_) return;
      // Trades the raw pointer for a shared one, so the block on the queue can hold the
      // notification after Destroy has emptied the list. No hit means it was given up, and nothing
      // is posted.
      for (const std::shared_ptr<Notification>& each : notifications_) {
        if (each.get() == raw) notification = each;
      }
      queue = queue_;
    }
    if (!notification) return;
    std::weak_ptr<NotificationPort> weak = weak_from_this();
    // The block holds the port weakly and checks it again when it runs, so a port destroyed after
    // the posting gives no callback. Destroy does not wait for a callback already past that check,
    // so refCon must outlive it.
    queue->Async([weak, notification] {
      std::shared_ptr<NotificationPort> port = weak.lock();
      if (!port || port->IsDestroyed()) return;
      notification->callback(notification->refCon, notification->iterator);
    });
  }

  bool IsDestroyed() {
    std::lock_guard<std::mutex> lock(mutex_);
    return destroyed_;
  }

  std::mutex mutex_;
  nxplatform::usbdev::DispatchQueue::Ptr queue_;
  std::vector<std::shared_ptr<Notification>> notifications_;
  bool destroyed_ = false;
};

IONotificationPortRef IONotificationPortCreate() { return std::make_shared<NotificationPort>(); }

void IONotificationPortSetDispatchQueue(const IONotificationPortRef& port,
                                        nxplatform::usbdev::DispatchQueue::Ptr queue) {
  if (port) port->SetQueue(std::move(queue));
}

void IONotificationPortDestroy(const IONotificationPortRef& port) {
  if (port) port->Destroy();
}

IOReturn IOServiceAddMatchingNotification(const IONotificationPortRef& port, const char* notificationType,
                                          CFMutableDictionaryRef matching, IOServiceMatchingCallback callback,
                                          void* refCon, io_iterator_t* notification) {
  if (!port || notificationType == nullptr || !matching || callback == nullptr || notification == nullptr) {
    return nxkernel::kIOReturnBadArgument;
  }
  TaskScope scope(mach_task_self());
  return port->Add(notificationType, std::move(matching), callback, refCon, notification);
}

// ---- connections ------------------------------------------------------------------

// A task's connection to a user client: the client, the task's references
// and the mappings made through it.
class Connection {
 public:
  Connection(OSPtr<IOUserClient> client, task_port_t task) : client_(std::move(client)), task_(task) {}

  // A connection dropped without a close looks to the client like the death of its task: it hears
  // clientDied, not clientClose. After Close or the last Release closed_ is already set, so the
  // client is not told twice.
  ~Connection() {
    bool died = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      died = !closed_;
      closed_ = true;
    }
    if (died) {
      TaskScope scope(task_);
      client_->clientDied();
    }
    UnmapAll();
  }

  // The client while the connection is usable, else null.
  OSPtr<IOUserClient> Client() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Callers use the returned pointer outside the lock, so a close on another thread stops new
    // calls but does not interrupt one that already has the client.
    return closed_ ? nullptr : client_;
  }
  task_port_t Task() const { return task_; }

  // Ends the connection whatever the reference count; AddRef and Release answer KERN_INVALID_NAME
  // from then on. As closed_ is set before the client is called, only one of two racing closes
  // reaches clientClose and the other gets kIOReturnNotOpen.
  IOReturn Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return nxkernel::kIOReturnNotOpen;
      closed_ = true;
    }
    TaskScope scope(task_);
    client_->clientClose();
    UnmapAll();
    return nxkernel::kIOReturnSuccess;
  }

  kern_return_t AddRef() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (closed_) return KERN_INVALID_NAME;
    ++references_;
    return KERN_SUCCESS;
  }

  // The last reference gone without a close: the client hears clientDied.
  kern_return_t Release() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_ || references_ == 0) return KERN_INVALID_NAME;
      // The open counts as 1. After one AddRef the count is 2, the first Release leaves 1 and
      // returns here, and the second reaches 0 and ends the connection.
      if (--references_ != 0) return KERN_SUCCESS;
      closed_ = true;
    }
    TaskScope scope(task_);
    client_->clientDied();
    UnmapAll();
    return KERN_SUCCESS;
  }

  void AddMapping(uint32_t type, OSPtr<IOMemoryMap> mapping) {
    std::lock_guard<std::mutex> lock(mutex_);
    mappings_.emplace(type, std::move(mapping));
  }

  // Takes the mapping out of the table and leaves the unmapping to the caller. Of two callers with
  // the same type and address, the second gets null, so a mapping is not unmapped twice.
  OSPtr<IOMemoryMap> TakeMapping(uint32_t type, uint64_t address) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto [first, last] = mappings_.equal_range(type);
    for (auto it = first; it != last; ++it) {
      if (it->second->getAddress() == address) {
        OSPtr<IOMemoryMap> mapping = std::move(it->second);
        mappings_.erase(it);
        return mapping;
      }
    }
    return nullptr;
  }

 private:
  void UnmapAll() {
    // The swap keeps the unmap calls out of the lock and leaves mappings_ empty, so a second run,
    // such as the destructor's after Close, does nothing.
    std::multimap<uint32_t, OSPtr<IOMemoryMap>> mappings;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      mappings.swap(mappings_);
    }
    for (auto& [type, mapping] : mappings) mapping->unmap();
  }

  const OSPtr<IOUserClient> client_;
  const task_port_t task_;
  std::mutex mutex_;
  unsigned references_ = 1;  // the open's own
  bool closed_ = false;
  // Keyed by memory type. One type can be mapped several times, hence the multimap, and
  // TakeMapping tells the mappings apart by address.
  std::multimap<uint32_t, OSPtr<IOMemoryMap>> mappings_;
};

IOReturn IOServiceOpen(const io_object_t& service, task_port_t owningTask, uint32_t type, io_connect_t* connect) {
  if (connect == nullptr) return nxkernel::kIOReturnBadArgument;
  *connect = nullptr;
  auto* target = nxkernel::OSDynamicCast<IOService>(service.get());
  if (target == nullptr || owningTask == nullptr) return nxkernel::kIOReturnBadArgument;
  TaskScope scope(owningTask);
  IOUserClient* client = nullptr;
  const IOReturn result = target->newUserClient(owningTask, owningTask, type, nullptr, &client);
  if (result != nxkernel::kIOReturnSuccess) {
    // A failed newUserClient may still have set client, and its reference would leak without this.
    if (client != nullptr) client->release();
    return result;
  }
  if (client == nullptr) return nxkernel::kIOReturnError;
  *connect = std::make_shared<Connection>(OSPtr<IOUserClient>::adopt(client), owningTask);
  return nxkernel::kIOReturnSuccess;
}

IOReturn IOServiceClose(const io_connect_t& connect) {
  if (!connect) return nxkernel::kIOReturnBadArgument;
  return connect->Close();
}

kern_return_t IOConnectAddRef(const io_connect_t& connect) {
  return connect ? connect->AddRef() : KERN_INVALID_ARGUMENT;
}

kern_return_t IOConnectRelease(const io_connect_t& connect) {
  return connect ? connect->Release() : KERN_INVALID_ARGUMENT;
}

// The address asked for goes in through atAddress and the one the mapping got comes out. The
// connection keeps the mapping, so a close or the last release undoes it if IOConnectUnmapMemory64
// has not.
IOReturn IOConnectMapMemory64(const io_connect_t& connect, uint32_t memoryType, task_port_t intoTask,
                              uint64_t* atAddress, uint64_t* ofSize, IOOptionBits options) {
  if (!connect || atAddress == nullptr) return nxkernel::kIOReturnBadArgument;
  OSPtr<IOUserClient> client = connect->Client();
  if (!client) return nxkernel::kIOReturnNotOpen;
  task_port_t task = intoTask != nullptr ? intoTask : connect->Task();
  TaskScope scope(connect->Task());
  IOOptionBits memoryOptions = 0;
  IOMemoryDescriptor* memory = nullptr;
  const IOReturn result = client->clientMemoryForType(memoryType, &memoryOptions, &memory);
  if (result != nxkernel::kIOReturnSuccess) {
    if (memory != nullptr) memory->release();
    return result;
  }
  if (memory == nullptr) return nxkernel::kIOReturnNoMemory;
  OSPtr<IOMemoryDescriptor> held = OSPtr<IOMemoryDescriptor>::adopt(memory);
  // Of the client's own options only the read-only bit is passed on. It is OR-ed in, so the
  // mapping is read-only even when the caller did not ask for that.
  OSPtr<IOMemoryMap> mapping = OSPtr<IOMemoryMap>::adopt(
      held->createMappingInTask(task, *atAddress, options | (memoryOptions & nxkernel::kIOMapReadOnly)));
  if (!mapping) return nxkernel::kIOReturnNoMemory;
  *atAddress = mapping->getAddress();
  if (ofSize != nullptr) *ofSize = mapping->getLength();
  connect->AddMapping(memoryType, std::move(mapping));
  return nxkernel::kIOReturnSuccess;
}

IOReturn IOConnectUnmapMemory64(const io_connect_t& connect, uint32_t memoryType, task_port_t /*fromTask*/,
                                uint64_t atAddress) {
  if (!connect) return nxkernel::kIOReturnBadArgument;
  OSPtr<IOMemoryMap> mapping = connect->TakeMapping(memoryType, atAddress);
  if (!mapping) return nxkernel::kIOReturnBadArgument;
  mapping->unmap();
  return nxkernel::kIOReturnSuccess;
}

IOReturn IOConnectSetNotificationPort(const io_connect_t& connect, uint32_t type, mach_port_t port,
                                      uint64_t reference) {
  if (!connect) return nxkernel::kIOReturnBadArgument;
  OSPtr<IOUserClient> client = connect->Client();
  if (!client) return nxkernel::kIOReturnNotOpen;
  TaskScope scope(connect->Task());
  return client->registerNotificationPort(std::move(port), type, reference);
}

// Both output counts carry the room in and the amount out, and a null count means a room of 0.
// Calls refused before externalMethod leave the counts as they were.
IOReturn IOConnectCallMethod(const io_connect_t& connect, uint32_t selector, const uint64_t* input,
                             uint32_t inputCount, const void* inputStruct, size_t inputStructCnt, uint64_t* output,
                             uint32_t* outputCount, void* outputStruct, size_t* outputStructCnt) {
  if (!connect) return nxkernel::kIOReturnBadArgument;
  // The argument block takes 32-bit structure sizes, so larger ones are refused: the cast below
  // would turn 0x100000010 into 0x10.
  if ((input == nullptr && inputCount != 0) || (inputStruct == nullptr && inputStructCnt != 0) ||
      inputStructCnt > UINT32_MAX) {
    return nxkernel::kIOReturnBadArgument;
  }
  const uint32_t outputRoom = outputCount != nullptr ? *outputCount : 0;
  const size_t outputStructRoom = outputStructCnt != nullptr ? *outputStructCnt : 0;
  if ((output == nullptr && outputRoom != 0) || (outputStruct == nullptr && outputStructRoom != 0) ||
      outputStructRoom > UINT32_MAX) {
    return nxkernel::kIOReturnBadArgument;
  }
  OSPtr<IOUserClient> client = connect->Client();
  if (!client) return nxkernel::kIOReturnNotOpen;

  nxkernel::IOExternalMethodArguments arguments;
  arguments.selector = selector;
  arguments.scalarInput = input;
  arguments.scalarInputCount = inputCount;
  arguments.structureInput = inputStruct;
  arguments.structureInputSize = static_cast<uint32_t>(inputStructCnt);
  arguments.scalarOutput = output;
  arguments.scalarOutputCount = outputRoom;
  arguments.structureOutput = outputStruct;
  arguments.structureOutputSize = static_cast<uint32_t>(outputStructRoom);
  TaskScope scope(connect->Task());
  const IOReturn result = client->externalMethod(selector, &arguments);
  // A method never reports more than the room it was given.
  if (outputCount != nullptr) *outputCount = std::min(arguments.scalarOutputCount, outputRoom);
  // With room for 16 bytes and a method that reports 24, the caller reads 16. The counts are
  // written after a failed method too, so they do not signal success.
  if (outputStructCnt != nullptr) {
    *outputStructCnt = std::min<size_t>(arguments.structureOutputSize, outputStructRoom);
  }
  return result;
}

IOReturn IOConnectCallStructMethod(const io_connect_t& connect, uint32_t selector, const void* inputStruct,
                                   size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt) {
  return IOConnectCallMethod(connect, selector, nullptr, 0, inputStruct, inputStructCnt, nullptr, nullptr,
                             outputStruct, outputStructCnt);
}

IOReturn IOConnectCallScalarMethod(const io_connect_t& connect, uint32_t selector, const uint64_t* input,
                                   uint32_t inputCount, uint64_t* output, uint32_t* outputCount) {
  return IOConnectCallMethod(connect, selector, input, inputCount, nullptr, 0, output, outputCount, nullptr, nullptr);
}

// ---- shared data queues -------------------------------------------------------------

mach_port_t IODataQueueAllocateNotificationPort() {
  mach_port_t port = nxplatform::usbdev::AsyncPort::Create();
  port->SetQueueLimit(1);  // one waiting message says all there is to say
  PortTable& table = Ports();
  std::lock_guard<std::mutex> lock(table.mutex);
  // Ports dropped without mach_port_destroy leave their names behind, so each allocation clears
  // out the expired ones. erase returns the next position, which keeps the loop off the erased
  // node.
  for (auto it = table.ports.begin(); it != table.ports.end();) {
    it = it->second.expired() ? table.ports.erase(it) : std::next(it);
  }
  table.ports[port->Name()] = port;
  return port;
}

kern_return_t mach_port_destroy(const mach_port_t& port) {
  if (!port || port->IsDestroyed()) return KERN_INVALID_NAME;
  port->Destroy();
  PortTable& table = Ports();
  std::lock_guard<std::mutex> lock(table.mutex);
  table.ports.erase(port->Name());
  return KERN_SUCCESS;
}

// Success means that a message or an entry was there, not that an entry still is: a leftover
// message ends the wait even if the queue was emptied meanwhile. Callers must therefore expect
// kIOReturnUnderrun from IODataQueueDequeue after a successful wait.
IOReturn IODataQueueWaitForAvailableData(IODataQueueMemory* dataQueue, const mach_port_t& port) {
  if (dataQueue == nullptr || !port) return nxkernel::kIOReturnBadArgument;
  uint8_t message[nxplatform::usbdev::AsyncPort::kHeaderBytes + 64];
  const IOReturn waiting = port->Receive(message, sizeof(message), false);
  if (waiting == nxkernel::kIOReturnSuccess) return nxkernel::kIOReturnSuccess;
  if (nxkernel::DataQueue::DataAvailable(dataQueue)) return nxkernel::kIOReturnSuccess;
  for (;;) {
    const IOReturn received = port->ReceiveWait(message, sizeof(message), std::chrono::milliseconds(-1));
    if (received == nxkernel::kIOReturnSuccess) return nxkernel::kIOReturnSuccess;
    // A dead port ends the wait with an error; without this exit the loop would keep receiving
    // from a port that can deliver nothing more.
    if (received == nxplatform::usbdev::kReceivePortDied) return nxkernel::kIOReturnError;
    // Another receiver took the message: wait on, unless data came.
    if (nxkernel::DataQueue::DataAvailable(dataQueue)) return nxkernel::kIOReturnSuccess;
  }
}

bool IODataQueueDataAvailable(IODataQueueMemory* dataQueue) {
  return dataQueue != nullptr && nxkernel::DataQueue::DataAvailable(dataQueue);
}

IODataQueueEntry* IODataQueuePeek(IODataQueueMemory* dataQueue) {
  return dataQueue != nullptr ? nxkernel::DataQueue::Peek(dataQueue) : nullptr;
}

IOReturn IODataQueueDequeue(IODataQueueMemory* dataQueue, void* data, uint32_t* dataSize) {
  if (dataQueue == nullptr) return nxkernel::kIOReturnBadArgument;
  return FromQueueResult(nxkernel::DataQueue::Dequeue(dataQueue, data, dataSize));
}

IOReturn IODataQueueEnqueue(IODataQueueMemory* dataQueue, const void* data, uint32_t dataSize) {
  if (dataQueue == nullptr) return nxkernel::kIOReturnBadArgument;
  bool notify = false;
  const IOReturn result = FromQueueResult(nxkernel::DataQueue::Enqueue(dataQueue, data, dataSize, &notify));
  if (result != nxkernel::kIOReturnSuccess || !notify) return result;
  // The reader's port, when it registered one for this queue.
  const uint32_t name = nxkernel::DataQueue::Appendix(dataQueue)->port;
  if (name == 0) return result;
  mach_port_t port;
  {
    // The lock covers just the lookup, and the strong reference taken from the weak entry keeps
    // the port alive for the send. An unknown name or a port that is gone is passed over: the
    // entry is already stored, so the result stays success.
    PortTable& table = Ports();
    std::lock_guard<std::mutex> lock(table.mutex);
    auto found = table.ports.find(name);
    if (found != table.ports.end()) port = found->second.lock();
  }
  if (port) port->SendMessage(nxkernel::kDataQueueDataAvailableMessageId);
  return result;
}

}  // namespace nxplatform::iokit
