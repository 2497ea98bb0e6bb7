// Stand-ins for the device ownership of the session until the process-wide
// owner table is built: every claim is granted and nothing is recorded.
#include "common/core/Logging.h"
#include "daemon/session/SessionImpl.h"

namespace nexalis {

bool SessionImpl::RegisterConnection(const std::string& devid, const std::string& nid, const std::string& cid) {
  NX_LOGGER(0);
  logger.Debug("Device '%s' claimed by node #%s for connection #%s", devid.c_str(), nid.c_str(), cid.c_str());
  return true;
}

bool SessionImpl::UnregisterConnection(const std::string& devid, const std::string& nid, const std::string& cid) {
  NX_LOGGER(0);
  logger.Debug("Device '%s' released by node #%s for connection #%s", devid.c_str(), nid.c_str(), cid.c_str());
  return true;
}

BaseDevice::Ptr SessionImpl::FindLocalDevice(const std::string& devid) {
  // The local devices are replaced on the session loop, where this runs.
  auto found = localDevices_.find(devid);
  return found == localDevices_.end() ? nullptr : found->second;
}

}  // namespace nexalis
