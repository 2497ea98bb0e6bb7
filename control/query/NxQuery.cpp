// The flat queries: the library's controller, started on the first call,
// handed to the queries of Queries.h.
#include "control/query/NxQuery.h"

#include "control/FlatText.h"
#include "control/flat/NxLibState.h"
#include "control/query/Queries.h"

using namespace nexalis::control;

namespace {

// The library's controller, started; null before InitNexalisLib and after
// DeinitNexalisLib.
query::Controller Working() {
  // The handle is fetched once, so the null test, the start and the caller's query all act on the
  // same controller.
  query::Controller controller = GetFlatController();
  // A null controller is passed on as it is, and the query then gives its no-library result.
  if (controller && !controller->IsStarted()) controller->Start();
  return controller;
}

}  // namespace

int NX_IsLoggedIn(void) { return query::IsLoggedIn(Working()); }

int NX_GetStatus(char** out) { return query::GetStatus(Working(), out); }

// Bypasses Working(), so a caller can set the limit before the first query starts the controller.
int NX_LimitPipeSetUpWait(int ms) { return query::LimitPipeSetUpWait(GetFlatController(), ms); }

int NX_GetComputers(const char* filter, char** out) {
  // A null filter becomes empty text, which selects no kind, so the result is -1 with "" handed
  // out.
  return query::GetComputers(Working(), nxs_to_ascii(filter), out);
}

int NX_GetComputerInfo(const char* computer, char** out) {
  return query::GetComputerInfo(Working(), nxs_to_ascii(computer), out);
}

int NX_GetComputerDevices(const char* computer, char** out) {
  return query::GetComputerDevices(Working(), nxs_to_ascii(computer), out);
}

int NX_GetDeviceInfo(const char* computer, const char* device, char** out) {
  // Only the device id goes through the UTF-8 conversion; computer ids, filters and invite ids
  // take the ASCII one.
  return query::GetDeviceInfo(Working(), nxs_to_ascii(computer), nxs_to_utf8(device), out);
}

int NX_GetInviteInfo(const char* invite, char** out) {
  return query::GetInviteInfo(Working(), nxs_to_ascii(invite), out);
}

int NX_GetEmail(char** out) { return query::GetEmail(Working(), out); }

// Takes no controller, so it neither needs nor starts the library.
int NX_GetVersion(char** out) { return query::GetVersion(out); }
