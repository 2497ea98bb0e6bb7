// nuvolink::NuvolinkUserClient: one daemon connection to the proxy service.
//
// A controller client (type 1) carries the transfers of one virtual host
// controller: the controller puts request records on the requests queue
// through the Send... operations, and the daemon answers through the
// responses queue and methods 0 and 6. It also claims local USB locations
// for sharing (the "Claimed" set property) and publishes the virtual devices
// attached through it (the "VirtualDevices" dictionary: device id in
// lower-case hexadecimal text -> location id number), so the daemon can
// unmount a virtual device's volumes before it removes the device.
// A logger client (type 2) receives the kernel's log records on the logs
// queue. Records and selectors: kext/nuproxy/NuvolinkProtocol.h.
//
// Who calls it: the daemon through the external methods, queue mappings and
// notification ports; the proxy (creation, log fan-out, claim look-ups); the
// root service (detach requests, resets); the virtual host controller (its
// requests and SetHostController).
#pragma once

#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "kext/nuproxy/NuvolinkProtocol.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/IOSharedDataQueue.h"
#include "platform/kernel/IOUserClient.h"
#include "platform/kernel/IOWorkLoop.h"
#include "platform/kernel/KernelTask.h"
#include "platform/kernel/OSObject.h"

namespace nuvolink {

using nxkernel::IOExternalMethodArguments;
using nxkernel::IOExternalMethodDispatch;
using nxkernel::IOMemoryDescriptor;
using nxkernel::IOOptionBits;
using nxkernel::IOReturn;
using nxkernel::IOSharedDataQueue;
using nxkernel::IOUserClient;
using nxkernel::mach_port_t;
using nxkernel::OSDictionary;
using nxkernel::OSNumber;
using nxkernel::OSObject;
using nxkernel::OSPtr;
using nxkernel::OSSet;
using nxkernel::task_t;

class NuvolinkVHC;

class NuvolinkUserClient : public IOUserClient {
  NX_KERNEL_CLASS(NuvolinkUserClient, IOUserClient)

 public:
  // IOUserClient.
  bool initWithTask(task_t owningTask, void* securityToken, uint32_t type, OSDictionary* properties) override;
  IOReturn clientClose() override;
  bool terminate(IOOptionBits options = 0) override;
  void stop(nxkernel::IOService* provider) override;
  IOReturn registerNotificationPort(mach_port_t port, uint32_t type, uint64_t refCon) override;
  IOReturn clientMemoryForType(uint32_t type, IOOptionBits* options, IOMemoryDescriptor** memory) override;
  IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                          IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                          void* reference = nullptr) override;

  // The host controller this client serves (set by the controller when it is
  // launched; null until then). GetHostController returns a retained one.
  virtual void SetHostController(NuvolinkVHC* controller);
  virtual OSPtr<NuvolinkVHC> GetHostController();
  virtual int GetPID() const { return pid_; }
  virtual uint32_t GetClientType() const { return type_; }
  // Whether the owning task had administrator privilege (root) at the open.
  bool IsPrivileged() const { return privileged_; }

  // Requests to the daemon (requests queue). Each answers true when the
  // request was put on the queue whole.
  virtual bool SendCtrlRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                               const IOUSBDevRequest* setup, uint32_t transferLength, const void* data);
  virtual bool SendBulkRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                               uint32_t transferLength, const void* data);
  virtual bool SendIntrRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                               uint32_t transferLength, const void* data);
  virtual bool SendIsocRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction,
                               const nuvhci_iso_frame_request* frames, uint32_t frameCount, uint32_t transferLength,
                               const void* data);
  virtual bool SendCancelRequest(uint64_t context, uint64_t deviceId, uint8_t endpoint, uint8_t direction);
  virtual bool SendResetPort(uint64_t context, uint64_t deviceId);
  virtual bool SendServiceMessage(uint16_t type, uint64_t value);
  // A log record on the logs queue; always true (a full queue drops it).
  virtual bool SendLogMessage(int level, const char* function, const char* className, const char* message);

  // Claims of local USB locations (the "Claimed" set property).
  IOReturn ShareDevice(const nuvhci_share_request* request);
  IOReturn UnshareDevice(const nuvhci_unshare_request* request);
  IOReturn ResetDevice(const nuvhci_reset_request* request);
  bool IsLocationClaimed(uint32_t location);
  void ReleaseLocations();

  // The external methods' bodies (also called by the dispatch table).
  IOReturn ReadResponse(const nuvhci_response* response, uint32_t size);
  IOReturn AttachDevice(const nuvhci_attach_request* request, nuvhci_attach_response* response, uint32_t inSize,
                        uint32_t* outSize);
  IOReturn DetachDevice(const nuvhci_detach_request* request, uint32_t inSize);

  // The queues, for the controller's and the tests' eyes (retained); null
  // for a queue the client does not have (a logger has only the logs queue).
  OSPtr<IOSharedDataQueue> GetQueue(uint32_t type);

 protected:
  void free() override;

 private:
  static const IOExternalMethodDispatch sMethods[NUVHCI_SEL_COUNT];
  static IOReturn sReadResponse(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
  static IOReturn sAttachDevice(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
  static IOReturn sDetachDevice(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
  static IOReturn sShareDevice(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
  static IOReturn sUnshareDevice(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
  static IOReturn sResetDevice(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
  static IOReturn sGetLogLevel(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
  static IOReturn sSetLogLevel(OSObject* target, void* reference, IOExternalMethodArguments* arguments);
  static IOReturn sLaunchVHC(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

  IOReturn SetLocationClaimed(uint32_t location, bool claim);
  IOReturn SendRequest(const nuvhci_request* header, const void* data);
  // Puts entries on the requests queue, all of them or none (one entry, or
  // a header with its payload), retrying a full queue on the series; a close
  // of the client ends the wait at once (kIOReturnOffline).
  IOReturn EnqueueRequest(const nxkernel::DataQueue::EntryData* entries, size_t count);
  // Waits up to `ms` for a close; false when the client is closing.
  bool WaitUnlessClosing(uint32_t ms);
  // Marks the client closing and wakes every wait of EnqueueRequest.
  void EndWaits();
  // The host controller when this client is the one that launched it.
  OSPtr<NuvolinkVHC> OwnHostController();
  // Called with devicesLock_ held.
  void PublishVirtualDevice(uint64_t deviceId, uint32_t location, bool attached);
  void Log(int level, const char* function, const char* format, ...) __attribute__((format(printf, 4, 5)));

  uint32_t type_ = 0;
  task_t task_ = nullptr;
  int pid_ = 0;
  bool privileged_ = false;

  std::mutex controllerLock_;  // guards controller_
  OSPtr<NuvolinkVHC> controller_;

  OSPtr<IOSharedDataQueue> queues_[3];

  // Guards closing_; its event (&closing_) wakes the senders waiting for
  // room on the requests queue.
  nxkernel::IOLock* waitLock_ = nullptr;
  bool closing_ = false;

  // Keeps a request's header and payload entries together when several
  // controller threads send at once (the queue itself takes one writer).
  std::mutex sendLock_;
  // Serialises launches: one controller per client.
  std::mutex launchLock_;
  // Serialises the share, unshare, query and release of claims.
  std::mutex claimLock_;
  // Serialises attach and detach with the updates of the "VirtualDevices"
  // property, so the property follows the controller's ports in order.
  std::mutex devicesLock_;
};

}  // namespace nuvolink
