// What the flat queries of NxQuery.h do, on a controller given by the
// caller: NxQuery.cpp passes the library's controller (started), tests pass
// one of their own whose model they fill. A null controller is "no library":
// the count queries give -1, the others 0.
//
// Texts go out as in the flat interface: a strdup() copy through a non-null
// out pointer, which the caller frees. The count queries (GetComputers,
// GetComputerDevices) always set a non-null out: the JSON array, or "" when
// the count is -1. The other queries set out only when they return 1; with
// a null out they give the same result and hand out nothing.
#pragma once

#include <memory>
#include <string>

namespace nexalis::control {

class CDllController;

namespace query {

using Controller = std::shared_ptr<CDllController>;

// "local", or the node id of this computer.
bool IsLocalComputer(CDllController& controller, const std::string& computer);

// 1 when the model says this computer is logged in; 0 otherwise (also
// without a controller: a C caller reads the result as a truth value).
int IsLoggedIn(const Controller& controller);
// 1 with the status text; 0 while the pipe status is not known.
int GetStatus(const Controller& controller, char** out);
// Queries wait for a link to the daemon being set up for at most `ms` from
// its start (-1: up to its outcome); 1, or 0 without a model. Starts
// nothing.
int LimitPipeSetUpWait(const Controller& controller, int ms);
// The number of computers the filter selects with their node ids; -1 for a
// bad filter, a refused call, or when the model cannot tell.
int GetComputers(const Controller& controller, const std::string& filter, char** out);
// 1 with the computer's object; 0 when there is none or the call is refused.
int GetComputerInfo(const Controller& controller, const std::string& computer, char** out);
// The number of the computer's devices with their ids; -1 when there is no
// list (unknown computer, refused call, pipe busy).
int GetComputerDevices(const Controller& controller, const std::string& computer, char** out);
// 1 with the device's object; 0 when not found or refused.
int GetDeviceInfo(const Controller& controller, const std::string& computer, const std::string& device,
                  char** out);
// 1 with the invite's object; 0 when not found or refused.
int GetInviteInfo(const Controller& controller, const std::string& invite, char** out);
// 1 with the account's e-mail address as the controller keeps it; 0 when
// it is empty.
int GetEmail(const Controller& controller, char** out);
// 1 with the product version; 0 when it is empty. Needs no controller.
int GetVersion(char** out);

}  // namespace query

// The product version, read once and kept for the process.
const std::string& GetLibraryVersion();

}  // namespace nexalis::control
