// The daemon's two local endpoints: the control endpoint ("gui_host":"gui_port",
// where the application and the command-line tool connect through the control
// library) and the RDP channel endpoint ("gui_host":"rdp_port"). Both accept
// loopback TCP, wrap it in TLS with anonymous Diffie-Hellman, check which
// operating-system user owns the client end, and hand the connection to the
// daemon object through a callback. A control client whose console user has
// no valid identity is served here first ("request_login" until a valid
// "set_certificate").
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "common/json/Connection.h"
#include "common/settings/User.h"

namespace nexalis {

namespace RDP {
class Connection;
}

namespace Control::Host {

using IncommingControlCallback = std::function<void(Settings::User::Ptr, JSON::Connection::Ptr)>;
using IncommingRdpCallback = std::function<void(Settings::User::Ptr, std::shared_ptr<RDP::Connection>)>;

// Opens the control endpoint; false when the port cannot be opened.
bool Setup(const std::string& host, const std::string& port, IncommingControlCallback callback);
// Opens the RDP channel endpoint; false when the port cannot be opened.
bool SetupRdp(const std::string& host, const std::string& port, IncommingRdpCallback callback);
// Ends both endpoints and every connection not yet handed over.
void Cleanup();

}  // namespace Control::Host
}  // namespace nexalis
