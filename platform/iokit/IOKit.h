// The user-space side of the kernel: the calls the daemon makes to find
// services in the kernel's registry, hear of them coming and going, open
// connections to their user clients, call their methods, map their shared
// memory and read and write shared data queues.
//
// The kernel (platform/kernel) runs in the same process. Every call that
// enters it names the calling process's task for the duration of the call
// (nxkernel::TaskScope), so kernel code sees who called: by default the
// process itself (pid getpid(), uid geteuid()); tests may name another
// (SetProcessTask).
//
// Handles are counted references: registry entries and matching
// dictionaries are nxkernel::OSPtr of the kernel's objects; connections,
// iterators and notification ports are shared objects of this layer.
// Dropping a handle is its release.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

#include "platform/kernel/DataQueueMemory.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/IOUserClient.h"
#include "platform/kernel/MachPort.h"
#include "platform/usbdev/Dispatch.h"

namespace nxplatform::iokit {

using nxkernel::IODataQueueEntry;
using nxkernel::IODataQueueMemory;
using nxkernel::IOOptionBits;
using nxkernel::IOReturn;
using nxkernel::mach_port_t;
using kern_return_t = int;

constexpr kern_return_t KERN_SUCCESS = 0;
constexpr kern_return_t KERN_INVALID_ARGUMENT = 4;
constexpr kern_return_t KERN_FAILURE = 5;
constexpr kern_return_t KERN_INVALID_NAME = 15;

// Result codes: the kernel's, and those this layer adds.
using nxkernel::kIOReturnBadArgument;
using nxkernel::kIOReturnError;
using nxkernel::kIOReturnNoMemory;
using nxkernel::kIOReturnNotOpen;
using nxkernel::kIOReturnSuccess;
using nxkernel::kIOReturnUnsupported;
using nxplatform::usbdev::kIOReturnUnderrun;
constexpr IOReturn kIOReturnNoSpace = static_cast<IOReturn>(0xe00002c9);

using io_object_t = nxkernel::OSPtr<nxkernel::IORegistryEntry>;
using io_registry_entry_t = io_object_t;
using io_service_t = nxkernel::OSPtr<nxkernel::IOService>;
using CFMutableDictionaryRef = nxkernel::OSPtr<nxkernel::OSDictionary>;
using io_name_t = char[128];
using task_port_t = nxkernel::task_t;

class Connection;
class Iterator;
class NotificationPort;
using io_connect_t = std::shared_ptr<Connection>;
using io_iterator_t = std::shared_ptr<Iterator>;
using IONotificationPortRef = std::shared_ptr<NotificationPort>;

constexpr const char* kIOServicePlane = nxkernel::kIOServicePlane;
constexpr const char* kIOUSBPlane = nxkernel::kIOUSBPlane;
constexpr IOOptionBits kIORegistryIterateRecursively = 0x00000001;
constexpr IOOptionBits kIORegistryIterateParents = 0x00000002;
constexpr IOOptionBits kIOMapAnywhere = nxkernel::kIOMapAnywhere;
constexpr IOOptionBits kIOMapDefaultCache = nxkernel::kIOMapDefaultCache;

// Notification types of IOServiceAddMatchingNotification.
constexpr const char* kIOFirstMatchNotification = "IOServiceFirstMatch";
constexpr const char* kIOMatchedNotification = "IOServiceMatched";
constexpr const char* kIOTerminatedNotification = "IOServiceTerminate";

// ---- the calling process ----

// The task of this process in the kernel.
task_port_t mach_task_self();
// Names the process as another (pid, uid) from now on (tests do, to be
// a user other than the one running them); ResetProcessTask goes back to
// getpid()/geteuid().
void SetProcessTask(int pid, uint32_t uid);
void ResetProcessTask();

// ---- registry ----

// The entry at a path such as "IOService:/IOResources/NuvolinkProxy"; null
// when there is none.
io_registry_entry_t IORegistryEntryFromPath(const char* path);
// Matching dictionaries for a class and for a name; null for a null text.
CFMutableDictionaryRef IOServiceMatching(const char* className);
CFMutableDictionaryRef IOServiceNameMatching(const char* name);
// The first registered service that matches; null when none.
io_service_t IOServiceGetMatchingService(CFMutableDictionaryRef matching);
// Every registered service that matches, as an iterator.
IOReturn IOServiceGetMatchingServices(CFMutableDictionaryRef matching, io_iterator_t* existing);

// The value of a property (a counted reference), or null.
nxkernel::OSPtr<nxkernel::OSObject> IORegistryEntryCreateCFProperty(const io_registry_entry_t& entry, const char* key);
// The entry's children in the plane.
IOReturn IORegistryEntryGetChildIterator(const io_registry_entry_t& entry, const char* plane, io_iterator_t* iterator);
// The entry's children in the plane, and with kIORegistryIterateRecursively
// everything below them (depth first, parents before their children).
IOReturn IORegistryEntryCreateIterator(const io_registry_entry_t& entry, const char* plane, IOOptionBits options,
                                       io_iterator_t* iterator);
// Whether the object is of the class or derives from it.
bool IOObjectConformsTo(const io_object_t& object, const char* className);
// The entry's name in the service plane, cut to fit.
IOReturn IORegistryEntryGetName(const io_registry_entry_t& entry, io_name_t name);
// Drops a handle (the same as letting it go).
IOReturn IOObjectRelease(io_object_t& object);

// The next object of the iterator, or null at its end. An iterator of a
// matching notification that comes to its end is armed: the next matching
// service calls the notification's callback again.
io_object_t IOIteratorNext(const io_iterator_t& iterator);
bool IOIteratorIsValid(const io_iterator_t& iterator);

// ---- matching notifications ----

using IOServiceMatchingCallback = void (*)(void* refCon, io_iterator_t iterator);

IONotificationPortRef IONotificationPortCreate();
// Callbacks of the port's notifications run on `queue`.
void IONotificationPortSetDispatchQueue(const IONotificationPortRef& port,
                                        nxplatform::usbdev::DispatchQueue::Ptr queue);
// Removes every notification of the port; no callback runs once this
// returns (except one already running).
void IONotificationPortDestroy(const IONotificationPortRef& port);
// Types: kIOFirstMatchNotification (the iterator starts with the services
// already there), kIOMatchedNotification (alike), kIOTerminatedNotification
// (starts empty). The notification is armed once its iterator was emptied
// with IOIteratorNext; each arming is answered by one callback on the
// port's queue when services are waiting in the iterator.
IOReturn IOServiceAddMatchingNotification(const IONotificationPortRef& port, const char* notificationType,
                                          CFMutableDictionaryRef matching, IOServiceMatchingCallback callback,
                                          void* refCon, io_iterator_t* notification);

// ---- connections ----

// Opens a connection of `type` to the service's user client (the service's
// newUserClient, as `owningTask`). kIOReturnBadArgument for a null or
// non-service entry or task.
IOReturn IOServiceOpen(const io_object_t& service, task_port_t owningTask, uint32_t type, io_connect_t* connect);
// Asks the user client to close (its clientClose) and gives up the
// connection's own reference; kIOReturnNotOpen when closed already.
IOReturn IOServiceClose(const io_connect_t& connect);
// References the caller holds on the connection besides the handle. When
// the last goes without a close, the user client hears clientDied.
kern_return_t IOConnectAddRef(const io_connect_t& connect);
kern_return_t IOConnectRelease(const io_connect_t& connect);

// Maps the user client's memory of `type` (clientMemoryForType) into the
// task; the address and size of the mapping are written back. With
// kIOMapAnywhere the address is chosen; otherwise *address must be the
// memory's own.
IOReturn IOConnectMapMemory64(const io_connect_t& connect, uint32_t memoryType, task_port_t intoTask,
                              uint64_t* atAddress, uint64_t* ofSize, IOOptionBits options);
IOReturn IOConnectUnmapMemory64(const io_connect_t& connect, uint32_t memoryType, task_port_t fromTask,
                                uint64_t atAddress);
IOReturn IOConnectSetNotificationPort(const io_connect_t& connect, uint32_t type, mach_port_t port,
                                      uint64_t reference);

// External methods. Output counts and sizes: in, the room given; out, what
// the method wrote.
IOReturn IOConnectCallMethod(const io_connect_t& connect, uint32_t selector, const uint64_t* input,
                             uint32_t inputCount, const void* inputStruct, size_t inputStructCnt, uint64_t* output,
                             uint32_t* outputCount, void* outputStruct, size_t* outputStructCnt);
IOReturn IOConnectCallStructMethod(const io_connect_t& connect, uint32_t selector, const void* inputStruct,
                                   size_t inputStructCnt, void* outputStruct, size_t* outputStructCnt);
IOReturn IOConnectCallScalarMethod(const io_connect_t& connect, uint32_t selector, const uint64_t* input,
                                   uint32_t inputCount, uint64_t* output, uint32_t* outputCount);

// ---- shared data queues ----

// A port for a queue's data-available messages (it keeps one message).
mach_port_t IODataQueueAllocateNotificationPort();
// Ends the port: waiters wake, later messages are dropped.
kern_return_t mach_port_destroy(const mach_port_t& port);
// Returns at once when a data-available message is waiting (taking it) or
// data is there; otherwise waits for the next message. kIOReturnBadArgument
// for null arguments; kIOReturnError when the port is destroyed.
IOReturn IODataQueueWaitForAvailableData(IODataQueueMemory* dataQueue, const mach_port_t& port);
bool IODataQueueDataAvailable(IODataQueueMemory* dataQueue);
IODataQueueEntry* IODataQueuePeek(IODataQueueMemory* dataQueue);
// Copies the head entry into `data` when given (`*dataSize`: its room, then
// the entry's size) and removes it. kIOReturnUnderrun when empty,
// kIOReturnNoSpace when the room is too small (the entry stays),
// kIOReturnError for a corrupt queue.
IOReturn IODataQueueDequeue(IODataQueueMemory* dataQueue, void* data, uint32_t* dataSize);
// Writes an entry. kIOReturnNoSpace when the queue is full now,
// kIOReturnBadArgument when the entry is larger than the queue's space.
IOReturn IODataQueueEnqueue(IODataQueueMemory* dataQueue, const void* data, uint32_t dataSize);

}  // namespace nxplatform::iokit
