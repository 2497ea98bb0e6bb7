// Process-wide registry from a device id to the hub of that device, through
// which the driver bridge of the USB device layer reaches the client
// translator. Entries are plain pointers; the hub registers itself at
// start-up and unregisters before it goes away. One mutex guards the map.
#pragma once

#include <cstdint>

class Net;

namespace nuvo {

// False, and nothing changes, when the id is registered already.
bool registerHub(uint32_t deviceId, Net* hub);
// The hub of the id, or null.
Net* findHub(uint32_t deviceId);
// True when the id was registered.
bool unregisterHub(uint32_t deviceId);

}  // namespace nuvo
