// Placeholder until the endpoints land: opens nothing.
#include "daemon/endpoints/ControlHost.h"

namespace nexalis::Control::Host {

bool Setup(const std::string&, const std::string&, IncommingControlCallback) { return false; }
bool SetupRdp(const std::string&, const std::string&, IncommingRdpCallback) { return false; }
void Cleanup() {}

}  // namespace nexalis::Control::Host
