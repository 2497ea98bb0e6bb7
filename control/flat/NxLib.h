/* The control library's flat C interface: what the application and the
 * command-line tool call. Every operation returns at once with a command id
 * (1 or more) or 0 ("not started": the reason is in the library's log and
 * in NX_GetRefusalReason); the outcome arrives
 * later as a "command_result" event with that id.
 *
 * Texts are NUL-terminated UTF-8; a null text counts as empty. Time-outs are
 * milliseconds: negative selects the command's default, 0 arms none. Texts
 * handed back through a char** are copies made with strdup: the caller
 * releases them with free.
 *
 * InitNexalisLib must come first; until then, and after DeinitNexalisLib,
 * every function returns 0. The first function called after it starts the
 * library, which connects to the daemon on the caller's thread. A program
 * that ends without DeinitNexalisLib (returning from main, or exit) needs
 * none: the library then stops at the exit, before the TLS library's own
 * exit clean-up. A forked child of such a program that ends by exit leaves
 * the library to its parent: it lets go of it without closing the link to
 * the daemon, which the two share. */
#ifndef NX_CONTROL_FLAT_NXLIB_H
#define NX_CONTROL_FLAT_NXLIB_H

#ifdef __cplusplus
extern "C" {
#endif

typedef int NX_BOOL;
typedef void (*NX_EventCallback)(void);

/* The longest texts the functions below take, in bytes of UTF-8: a longer
 * one is refused. */
#define NX_MAX_DESCRIPTION_BYTES 255  /* a device's description (its name) */
#define NX_MAX_LOGIN_EMAIL_BYTES 255  /* the account's e-mail address at log-in */

/* Library */
void InitNexalisLib(void);
void DeinitNexalisLib(void);

/* Events: the callback runs on the library's own thread when events wait;
 * NX_GetEvents renders up to count of them (negative: all) as one JSON
 * array text, false when none waits. */
int NX_SetEventCallback(NX_EventCallback callback);
int NX_EnableEventsQueue(NX_BOOL on);
NX_BOOL NX_GetEvents(int count, char** out);

/* Connections and devices (computer id: a node id, or "local" where only
 * this computer is accepted) */
int NX_ConnectDeviceLangAsync(const char* computer, const char* device, const char* parameters, const char* lang,
                              int timeout);
int NX_DisconnectDeviceLangAsync(const char* computer, const char* device, const char* lang, int timeout);
int NX_DisconnectByConnIdLangAsync(const char* connection, const char* lang, int timeout);
int NX_ChangeExistingConnectionParametersAsync(const char* computer, const char* device, const char* parameters,
                                               int timeout);
int NX_ForgetConnectionAsync(const char* computer, const char* device, int timeout);
int NX_DisconnectAll(void);
int NX_SetDeviceDescriptionAsync(const char* computer, const char* device, const char* description, int timeout);
int NX_LockDeviceAsync(const char* computer, const char* device, NX_BOOL lock, int timeout);
int NX_SetDeviceStatusAsync(const char* computer, const char* device, const char* status, int timeout);
int NX_SetDeviceStatusExAsync(const char* computer, const char* device, const char* status, NX_BOOL multiconnect,
                              int timeout);
int NX_SetDisconnectTimeoutAsync(const char* computer, const char* device, int disconnect_timeout, int timeout);
int NX_SetComportNameAsync(const char* computer, const char* device, const char* name, int timeout);

/* Invites and e-mail */
int NX_MakeInviteLangAsync(const char* computer, const char* device, const char* email, const char* lang,
                           int timeout);
int NX_DeleteInviteLangAsync(const char* invite, const char* lang, int timeout);
int NX_AcceptInviteLangAsync(const char* invite, const char* lang, int timeout);
int NX_SendEmailAsync(const char* template_name, const char* parameters, int timeout);

/* Computers */
int NX_SetComputerNameLangAsync(const char* computer, const char* name, const char* lang, int timeout);
int NX_LogoutComputerLangAsync(const char* computer, const char* lang, int timeout);

/* The account (the account web service) */
int NX_LoginComputerLangAsync(const char* email, const char* password, const char* lang, int timeout);
int NX_LoginComputerByTokenLangAsync(const char* token, const char* lang, int timeout);
int NX_ResetAllComputersLangAsync(const char* email, const char* password, const char* lang, int timeout);
int NX_ResetAllComputersByTokenLangAsync(const char* token, const char* lang, int timeout);
int NX_GetServerVersionAsync(int timeout);

/* Settings */
int NX_SetProxySettingsAsync(const char* settings, int timeout);
int NX_GetProxySettings(char** out, int timeout);
int NX_SetDefaultConnectParameters(const char* parameters);
int NX_GetDefaultConnectParameters(char** out);

/* Why the calling thread's latest operation returned 0, as the library
 * logged it ("error: device is not connected", "error: no connection to
 * local service"); NX_GetProxySettings and NX_SetDefaultConnectParameters
 * leave theirs too: 1 with the text, 0 when there was no library
 * (InitNexalisLib not called) or the latest call was not refused. */
int NX_GetRefusalReason(char** out);

/* The command-line tool's forms: the same operations without a language
 * (an empty one is passed). One build of the library serves both programs;
 * the tool calls only these and the functions above that it shares. */
int NX_ConnectDeviceAsync(const char* computer, const char* device, const char* parameters, int timeout);
int NX_DisconnectDeviceAsync(const char* computer, const char* device, int timeout);
int NX_MakeInviteAsync(const char* computer, const char* device, const char* email, int timeout);
int NX_DeleteInviteAsync(const char* invite, int timeout);
int NX_AcceptInviteAsync(const char* invite, int timeout);
int NX_SetComputerNameAsync(const char* computer, const char* name, int timeout);
int NX_LogoutComputerAsync(const char* computer, int timeout);
int NX_LoginComputerAsync(const char* email, const char* password, int timeout);
int NX_ResetAllComputersAsync(const char* email, const char* password, int timeout);

#ifdef __cplusplus
}
#endif

#endif /* NX_CONTROL_FLAT_NXLIB_H */
