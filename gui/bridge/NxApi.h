// The control library's flat interface as a table of function pointers, with
// the C signatures of control/flat/NxLib.h. The bridge calls the library only
// through a table, so the application fills it from libnx.so (RealNxApi, in
// the library nx_gui_bridge_real) and tests give it a fake library.
#pragma once

#include "control/flat/NxLib.h"

namespace nexalis::gui {

struct NxApi {
  // Library entry and events.
  void (*InitNexalisLib)(void);
  void (*DeinitNexalisLib)(void);
  int (*NX_SetEventCallback)(NX_EventCallback callback);
  int (*NX_EnableEventsQueue)(NX_BOOL on);
  NX_BOOL (*NX_GetEvents)(int count, char** out);

  // Connections and devices.
  int (*NX_ConnectDeviceLangAsync)(const char* computer, const char* device, const char* parameters, const char* lang,
                                   int timeout);
  int (*NX_DisconnectDeviceLangAsync)(const char* computer, const char* device, const char* lang, int timeout);
  int (*NX_DisconnectByConnIdLangAsync)(const char* connection, const char* lang, int timeout);
  int (*NX_ChangeExistingConnectionParametersAsync)(const char* computer, const char* device, const char* parameters,
                                                    int timeout);
  int (*NX_ForgetConnectionAsync)(const char* computer, const char* device, int timeout);
  int (*NX_DisconnectAll)(void);
  int (*NX_SetDeviceDescriptionAsync)(const char* computer, const char* device, const char* description, int timeout);
  int (*NX_LockDeviceAsync)(const char* computer, const char* device, NX_BOOL lock, int timeout);
  int (*NX_SetDeviceStatusAsync)(const char* computer, const char* device, const char* status, int timeout);
  int (*NX_SetDeviceStatusExAsync)(const char* computer, const char* device, const char* status, NX_BOOL multiconnect,
                                   int timeout);

  // Invitations and e-mail.
  int (*NX_MakeInviteLangAsync)(const char* computer, const char* device, const char* email, const char* lang,
                                int timeout);
  int (*NX_DeleteInviteLangAsync)(const char* invite, const char* lang, int timeout);
  int (*NX_AcceptInviteLangAsync)(const char* invite, const char* lang, int timeout);
  int (*NX_SendEmailAsync)(const char* template_name, const char* parameters, int timeout);

  // Computers and the account.
  int (*NX_SetComputerNameLangAsync)(const char* computer, const char* name, const char* lang, int timeout);
  int (*NX_LogoutComputerLangAsync)(const char* computer, const char* lang, int timeout);
  int (*NX_LoginComputerLangAsync)(const char* email, const char* password, const char* lang, int timeout);
  int (*NX_LoginComputerByTokenLangAsync)(const char* token, const char* lang, int timeout);
  int (*NX_GetServerVersionAsync)(int timeout);

  // Settings.
  int (*NX_SetProxySettingsAsync)(const char* settings, int timeout);
  int (*NX_GetProxySettings)(char** out, int timeout);
  int (*NX_SetDefaultConnectParameters)(const char* parameters);
  int (*NX_GetDefaultConnectParameters)(char** out);

  // Why the calling thread's latest command call was refused (a copy freed
  // with free()); 0 when it gave no reason.
  int (*NX_GetRefusalReason)(char** out);
};

}  // namespace nexalis::gui
