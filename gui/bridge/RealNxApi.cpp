/*
 * Binds each entry of the bridge's function table to the control library's global function of the
 * same name. Filling the table only takes addresses and calls nothing, so starting the library
 * through InitNexalisLib remains the caller's job.
 */
#include "gui/bridge/RealNxApi.h"

namespace nexalis::gui {

// All callers share one constant table, and the returned reference stays valid during normal
// running because the table is a function-local static.
const NxApi& RealNxApi() {
  // Designated initializers must follow the declaration order in NxApi. A pointer added there but
  // left out here would still compile as null and fail only when called, so extend both together.
  // A function whose signature differs from its entry does not compile.
  static const NxApi api = {
      .InitNexalisLib = ::InitNexalisLib,
      .DeinitNexalisLib = ::DeinitNexalisLib,
      .NX_SetEventCallback = ::NX_SetEventCallback,
      .NX_EnableEventsQueue = ::NX_EnableEventsQueue,
      .NX_GetEvents = ::NX_GetEvents,
      .NX_ConnectDeviceLangAsync = ::NX_ConnectDeviceLangAsync,
      .NX_DisconnectDeviceLangAsync = ::NX_DisconnectDeviceLangAsync,
      .NX_DisconnectByConnIdLangAsync = ::NX_DisconnectByConnIdLangAsync,
      .NX_ChangeExistingConnectionParametersAsync = ::NX_ChangeExistingConnectionParametersAsync,
      .NX_ForgetConnectionAsync = ::NX_ForgetConnectionAsync,
      .NX_DisconnectAll = ::NX_DisconnectAll,
      .NX_SetDeviceDescriptionAsync = ::NX_SetDeviceDescriptionAsync,
      .NX_LockDeviceAsync = ::NX_LockDeviceAsync,
      .NX_SetDeviceStatusAsync = ::NX_SetDeviceStatusAsync,
      .NX_SetDeviceStatusExAsync = ::NX_SetDeviceStatusExAsync,
      .NX_MakeInviteLangAsync = ::NX_MakeInviteLangAsync,
      .NX_DeleteInviteLangAsync = ::NX_DeleteInviteLangAsync,
      .NX_AcceptInviteLangAsync = ::NX_AcceptInviteLangAsync,
      .NX_SendEmailAsync = ::NX_SendEmailAsync,
      .NX_SetComputerNameLangAsync = ::NX_SetComputerNameLangAsync,
      .NX_LogoutComputerLangAsync = ::NX_LogoutComputerLangAsync,
      .NX_LoginComputerLangAsync = ::NX_LoginComputerLangAsync,
      .NX_LoginComputerByTokenLangAsync = ::NX_LoginComputerByTokenLangAsync,
      .NX_GetServerVersionAsync = ::NX_GetServerVersionAsync,
      .NX_SetProxySettingsAsync = ::NX_SetProxySettingsAsync,
      .NX_GetProxySettings = ::NX_GetProxySettings,
      .NX_SetDefaultConnectParameters = ::NX_SetDefaultConnectParameters,
      .NX_GetDefaultConnectParameters = ::NX_GetDefaultConnectParameters,
      .NX_GetRefusalReason = ::NX_GetRefusalReason,
  };
  return api;
}

}  // namespace nexalis::gui
