// Placeholders for the device and listing commands until their own files
// are merged (this file then goes): each says it is not available.
#include "cli/CommandLineDevKit.h"
#include "cli/Commands.h"
#include "cli/Listings.h"
#include "cli/Output.h"

namespace nexalis::cli {

namespace {
// The 1 becomes the result of each placeholder that calls this, so its caller sees a failure and
// not an empty success.
int NotAvailable() {
  Print("ERROR: command not available.\n");
  return 1;
}
}  // namespace

// Unlike the placeholders below, this gives a real answer: an exact, case-sensitive match, so "no"
// passes and "No" does not. Empty text is accepted as well.
bool CCommandLineDevKit::ParseCompression(const std::string& text) {
  return text.empty() || text == "bestspeed" || text == "bestsize" || text == "no";
}
// The parameters are unnamed because none is read: the answer is the same for any input, and the
// Arguments object is left as it was.
int CCommandLineDevKit::ShowComputers(const std::string&, Arguments&) { return NotAvailable(); }
int CCommandLineDevKit::OnConnectDevice(Arguments&) { return NotAvailable(); }
int CCommandLineDevKit::OnDefaultConnectParameters(Arguments&) { return NotAvailable(); }
int CCommandLineDevKit::OnChangeExistingConnectionParams(Arguments&) { return NotAvailable(); }

// No identifier is checked here, so even an empty one gets the same message and 1.
int ExecuteDisconnectDevice(const std::string&) { return NotAvailable(); }
int ExecuteSetDeviceDescription(const std::string&, const std::string&) { return NotAvailable(); }
int ExecuteLockDevice(const std::string&, bool) { return NotAvailable(); }
int ExecuteForgetConnection(const std::string&) { return NotAvailable(); }
int ExecuteSendInvite(const std::string&, const std::string&) { return NotAvailable(); }
int ExecuteAcceptInvite(const std::string&) { return NotAvailable(); }
int ExecuteDeleteInvite(const std::string&) { return NotAvailable(); }

}  // namespace nexalis::cli
