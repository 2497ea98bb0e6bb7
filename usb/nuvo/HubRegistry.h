// Process-wide registry from a device id to the hub of that device, through
// which the driver bridge of the USB device layer reaches the client
// translator. The registry holds its hubs weakly: a lookup hands out shared
// ownership, so a hub found stays alive for as long as the caller keeps it,
// even when it unregisters and its owner lets it go meanwhile. A hub that
// went away without unregistering counts as none. One mutex guards the map.
#pragma once

#include <cstdint>
#include <memory>

class Net;

namespace nuvo {

// False, and nothing changes, when the id is registered already (to a hub
// that is still there) or the hub is null.
bool registerHub(uint32_t deviceId, const std::shared_ptr<Net>& hub);
// The hub of the id, held for the caller; null when there is none.
std::shared_ptr<Net> findHub(uint32_t deviceId);
// True when the id was registered to a hub that is still there.
bool unregisterHub(uint32_t deviceId);

}  // namespace nuvo
