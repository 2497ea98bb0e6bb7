/*
 * Gives the base behaviour of a user client: it keeps the owning task, screens external method
 * calls and refuses the requests that a subclass may support. initAsUserClient goes through the
 * virtual initWithTask, and clientDied through the virtual clientClose, so an override of either
 * takes effect on both paths. externalMethod settles the caller's counts and sizes before the
 * dispatch entry's function gets control. The privilege check is static and depends only on the
 * task passed in.
 */
#include "platform/kernel/IOUserClient.h"

#include <cstring>

namespace nxkernel {

namespace {

// Whether a count or size the caller gave satisfies the dispatch entry.
bool Fits(uint32_t check, uint32_t given) { return check == kIOUCVariableStructureSize || check == given; }

}  // namespace

bool IOUserClient::initWithTask(task_t owningTask, void* /*securityToken*/, uint32_t /*type*/,
                                OSDictionary* properties) {
  if (!init(properties)) return false;
  owningTask_ = owningTask;
  return true;
}

IOUserClient* IOUserClient::initAsUserClient(task_t owningTask, void* securityID, uint32_t type,
                                             OSDictionary* properties) {
  return initWithTask(owningTask, securityID, type, properties) ? this : nullptr;
}

IOReturn IOUserClient::clientClose() { return kIOReturnUnsupported; }

IOReturn IOUserClient::clientDied() { return clientClose(); }

IOReturn IOUserClient::externalMethod(uint32_t /*selector*/, IOExternalMethodArguments* arguments,
                                      IOExternalMethodDispatch* dispatch, OSObject* target, void* reference) {
  if (dispatch == nullptr || dispatch->function == nullptr) return kIOReturnUnsupported;
  if (arguments == nullptr) return kIOReturnBadArgument;
  // A descriptor, when present, supplies the size to check, and the inline structureInputSize is
  // ignored.
  const uint32_t structureInputSize = arguments->structureInputDescriptor != nullptr
                                          ? static_cast<uint32_t>(arguments->structureInputDescriptor->getLength())
                                          : arguments->structureInputSize;
  // For output the size comes from structureOutputDescriptorSize, not from the descriptor's own
  // length.
  const uint32_t structureOutputSize = arguments->structureOutputDescriptor != nullptr
                                           ? arguments->structureOutputDescriptorSize
                                           : arguments->structureOutputSize;
  // The match is exact in both directions: an entry that declares 24 bytes refuses 23 as well as
  // 104.
  if (!Fits(dispatch->checkScalarInputCount, arguments->scalarInputCount) ||
      !Fits(dispatch->checkStructureInputSize, structureInputSize) ||
      !Fits(dispatch->checkScalarOutputCount, arguments->scalarOutputCount) ||
      !Fits(dispatch->checkStructureOutputSize, structureOutputSize)) {
    return kIOReturnBadArgument;
  }
  return dispatch->function(target != nullptr ? target : this, reference, arguments);
}

IOReturn IOUserClient::clientMemoryForType(uint32_t /*type*/, IOOptionBits* /*options*/,
                                           IOMemoryDescriptor** /*memory*/) {
  return kIOReturnUnsupported;
}

IOReturn IOUserClient::registerNotificationPort(mach_port_t /*port*/, uint32_t /*type*/, uint64_t /*refCon*/) {
  return kIOReturnUnsupported;
}

IOReturn IOUserClient::clientHasPrivilege(task_t task, const char* privilegeName) {
  // Tested first, because the comparison reads the name and the answer reads task->uid.
  if (task == nullptr || privilegeName == nullptr) return kIOReturnBadArgument;
  if (std::strcmp(privilegeName, kIOClientPrivilegeAdministrator) == 0) {
    return task->uid == 0 ? kIOReturnSuccess : kIOReturnNotPrivileged;
  }
  return kIOReturnUnsupported;
}

}  // namespace nxkernel
