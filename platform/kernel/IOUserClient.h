// User clients: the kernel side of a task's connection to a service
// (platform/iokit's IOServiceOpen makes one through the service's
// newUserClient). A subclass declares its external methods as a dispatch
// table and passes the caller's entry to the base externalMethod, which
// refuses calls whose scalar counts or structure sizes differ from the
// entry's before the method runs.
#pragma once

#include <cstdint>

#include "platform/kernel/IOMemoryDescriptor.h"
#include "platform/kernel/IOService.h"
#include "platform/kernel/MachPort.h"

namespace nxkernel {

// A count or size that the dispatch entry does not check.
constexpr uint32_t kIOUCVariableStructureSize = 0xffffffff;

// The arguments of one external method call. Inputs are the caller's;
// on entry the output counts and sizes are the room the caller gave, and
// the method sets them to what it wrote.
struct IOExternalMethodArguments {
  uint32_t version = 0;
  uint32_t selector = 0;
  task_t asyncTask = nullptr;

  const uint64_t* scalarInput = nullptr;
  uint32_t scalarInputCount = 0;
  const void* structureInput = nullptr;
  uint32_t structureInputSize = 0;
  IOMemoryDescriptor* structureInputDescriptor = nullptr;

  uint64_t* scalarOutput = nullptr;
  uint32_t scalarOutputCount = 0;
  void* structureOutput = nullptr;
  uint32_t structureOutputSize = 0;
  IOMemoryDescriptor* structureOutputDescriptor = nullptr;
  uint32_t structureOutputDescriptorSize = 0;
};

using IOExternalMethodAction = IOReturn (*)(OSObject* target, void* reference, IOExternalMethodArguments* arguments);

struct IOExternalMethodDispatch {
  IOExternalMethodAction function;
  uint32_t checkScalarInputCount;
  uint32_t checkStructureInputSize;
  uint32_t checkScalarOutputCount;
  uint32_t checkStructureOutputSize;
};

// Privileges for clientHasPrivilege.
constexpr const char* kIOClientPrivilegeAdministrator = "root";

class IOUserClient : public IOService {
  NX_KERNEL_CLASS(IOUserClient, IOService)
 public:
  // Keeps the owning task; false refuses the connection.
  virtual bool initWithTask(task_t owningTask, void* securityToken, uint32_t type, OSDictionary* properties);
  // The task's IOServiceClose. The base answers kIOReturnUnsupported.
  virtual IOReturn clientClose();
  // The task let go of the connection without closing it (it ended, or
  // dropped its last reference). The base calls clientClose().
  virtual IOReturn clientDied();

  // Runs external method `selector`. With a dispatch entry the base checks
  // (unless the entry says kIOUCVariableStructureSize) that the scalar
  // input count, the structure input size, the scalar output count and the
  // structure output size equal the entry's, answering
  // kIOReturnBadArgument when one differs, then calls the entry's function
  // with `target` (this when null) and `reference`. Without an entry, or
  // with one without a function: kIOReturnUnsupported.
  virtual IOReturn externalMethod(uint32_t selector, IOExternalMethodArguments* arguments,
                                  IOExternalMethodDispatch* dispatch = nullptr, OSObject* target = nullptr,
                                  void* reference = nullptr);
  // The memory of `type` for the task to map: a creating reference in
  // *memory, which the caller releases once it mapped it. The base answers
  // kIOReturnUnsupported.
  virtual IOReturn clientMemoryForType(uint32_t type, IOOptionBits* options, IOMemoryDescriptor** memory);
  // The task's port for notifications of `type`. The base answers
  // kIOReturnUnsupported.
  virtual IOReturn registerNotificationPort(mach_port_t port, uint32_t type, uint64_t refCon);

  // kIOReturnSuccess when the task holds the privilege: "root" (an
  // administrator: user id 0). kIOReturnNotPrivileged when it does not,
  // kIOReturnBadArgument without a task, kIOReturnUnsupported for an
  // unknown privilege. The security token of initWithTask is the task.
  static IOReturn clientHasPrivilege(task_t task, const char* privilegeName);
  static IOReturn clientHasPrivilege(void* securityToken, const char* privilegeName) {
    return clientHasPrivilege(static_cast<task_t>(securityToken), privilegeName);
  }

  task_t getOwningTask() const { return owningTask_; }

  IOUserClient* initAsUserClient(task_t owningTask, void* securityID, uint32_t type,
                                 OSDictionary* properties) override;

 private:
  task_t owningTask_ = nullptr;
};

}  // namespace nxkernel
