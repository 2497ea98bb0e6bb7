/* Queries of the control library that only the command-line tool uses: the
 * library's view of the daemon (status, computers, devices, invites, the
 * account's e-mail address, the product version) handed out as JSON text.
 *
 * Like the flat interface (control/flat/NxLib.h): texts are NUL-terminated,
 * a null text counts as empty, texts handed back through a char** are
 * strdup copies the caller frees with free(), nothing is handed out through
 * a null out pointer, and the first call after InitNexalisLib starts the
 * library. Without the library (before InitNexalisLib, after
 * DeinitNexalisLib) the functions that return a count give -1, the others 0.
 *
 * A computer is a node id or "local" (this computer). A computer filter is
 * KIND or STATE-KIND: KIND "local" (alone only), "remote", "other" (other
 * accounts' computers reached through invites), "my" (local and remote) or
 * "all"; STATE "online" or "offline". */
#ifndef NX_CONTROL_QUERY_NXQUERY_H
#define NX_CONTROL_QUERY_NXQUERY_H

#ifdef __cplusplus
extern "C" {
#endif

/* 1 when the pipe and the master link are up and both drivers work; 0
 * otherwise, also without the library. */
int NX_IsLoggedIn(void);
/* {"pipe", "server", "usb_driver", "serial_driver"}; 0 while the pipe's
 * state is not known yet. */
int NX_GetStatus(char** out);
/* The longest the queries wait, from its start, for a link to the daemon
 * being set up (its TLS handshake, then the daemon's first status); -1
 * (the default): up to the set-up's own outcome. For a caller that asks
 * only whether the daemon answers. 1; 0 without the library. Does not
 * start the library. */
int NX_LimitPipeSetUpWait(int ms);
/* The JSON array of the node ids the filter selects (this computer first,
 * then the others in node-id order), and their number; -1 on a bad filter,
 * a refused call, or without the master link unless the filter selects
 * this computer and its node id is known. The out text is set in every
 * case: "" with -1. */
int NX_GetComputers(const char* filter, char** out);
/* One computer's object ("id_comp", "comp_name", "status", "external_ip",
 * "email" for other accounts' computers, "local" for this one, "devices":
 * the number of its devices); 0 when there is none. */
int NX_GetComputerInfo(const char* computer, char** out);
/* The JSON array of a computer's device ids and their number; -1 when
 * nothing was produced. The out text is set in every case: "" with -1. */
int NX_GetComputerDevices(const char* computer, char** out);
/* One device's object as the daemon reported it; 0 when not found. */
int NX_GetDeviceInfo(const char* computer, const char* device, char** out);
/* One invite's object ("id_invite", "email" the invited address, "status",
 * "from" the inviting account, "id_comp", "id_device"); 0 when not found. */
int NX_GetInviteInfo(const char* invite, char** out);
/* The account's e-mail address; 0 when it is not known. */
int NX_GetEmail(char** out);
/* The product version; 0 when it is empty. Needs no library. */
int NX_GetVersion(char** out);

#ifdef __cplusplus
}
#endif

#endif /* NX_CONTROL_QUERY_NXQUERY_H */
