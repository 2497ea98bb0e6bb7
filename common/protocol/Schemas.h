// The command schemas of the master protocol. The session core checks every
// "goodbye" from the master server against goodbye_schema and logs the
// lines; the others describe the hello and login exchanges and the account
// and node information commands. Built during static initialisation, in the
// order below, and kept for the life of the program.
#pragma once

#include "common/protocol/Validate.h"

namespace nexalis::protocolv3::validate {

extern const Cmd hello_ok_schema;       // reply to "hello", "err" must be "OK"
extern const Cmd hello_failed_schema;   // reply to "hello", "err" must not be "OK"
extern const Cmd login_request_schema;  // "login" request
extern const Cmd login_ok_schema;       // reply to "login", success
extern const Cmd login_failed_schema;   // reply to "login", failure
extern const Cmd goodbye_schema;        // "goodbye" with its "reason"
extern const Cmd account_info_schema;   // "inf_acc"
extern const Cmd node_info_schema;      // "inf_nod"

}  // namespace nexalis::protocolv3::validate
