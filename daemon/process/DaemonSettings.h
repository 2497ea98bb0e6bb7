// The daemon-wide settings control clients may read and change: the proxy
// server ("proxy_settings"), its credentials ("proxy_auth") and the preferred
// paths of new device connections ("connect_link"), each kept as compact JSON
// text in the any-user settings store. The local control endpoint and the
// session's control server answer "get_all_settings", "set_all_settings",
// "get_proxy_settings" and "set_proxy_settings" with these helpers; the
// session reads the preferred paths when it asks for a connection.
//
// Free functions over the settings store; no state of their own. The store
// file is readable and writable by root only and replaced atomically on every
// write (platform/prefs), since "proxy_auth" holds a password.
//
// The password never goes out: a stored non-empty "passwd" is sent as the
// mask, and a mask coming back in a "set" keeps the stored password. Changes
// are taken only from a client whose operating-system user passed the
// endpoint's identification check; the caller says whether it did.
#pragma once

#include <json/value.h>

namespace nexalis::Settings::Daemon {

// What PrepareSettingsForGui adds: bit 0 the "proxy" member, bit 1
// "connect_dev"; other bits are ignored.
inline constexpr int kProxyFlag = 1;
inline constexpr int kConnectDevFlag = 2;
inline constexpr int kAllFlags = 65535;  // what "get_all_settings" asks for

// The text a client sees in place of a stored password, and sends back to
// leave it unchanged.
inline constexpr const char* kMaskedPassword = "*****";

// Whether the client sending a change passed the identification check (its
// socket's owner is root or the console user).
enum class Client { kUnchecked, kChecked };

// The settings object of "get_all_settings":
//   {"proxy": {"settings": {...}, "auth": {...}}, "connect_dev": {"link": [...]}}
// "proxy" only when asked and "proxy_settings" is stored and parses ("auth"
// {} when "proxy_auth" is empty or does not parse); "connect_dev" only when
// asked and "connect_link" is a non-empty array. Unparsable texts are logged
// and treated as absent.
Json::Value PrepareSettingsForGui(int flags);

// Checks and stores the object of "set_all_settings". False (nothing stored)
// for an unchecked client, a store that cannot be written, or an object that
// breaks a rule: an enabled proxy
// needs "host", "port" and a "type" of "http", "socks4" or "socks5"; enabled
// credentials need a "user"; a "link" must be a non-empty array of texts.
// An absent or empty "auth" leaves the stored credentials as they are.
bool ApplySettingsFromGui(const Json::Value& object, Client client);

// The reply body of "get_proxy_settings": {"settings": object or null,
// "auth": object or null}; "auth" is read only when "settings" was.
Json::Value ProxySettingsForGui();

// Checks and stores the "settings" and "auth" members of
// "set_proxy_settings" (an absent member is stored as an empty text). False
// (nothing stored) for an unchecked client, settings that are not valid or
// a store that cannot be written.
bool ApplyProxySettingsFromGui(const Json::Value& command, Client client);

// The preferred paths: null when "connect_link" is empty, unparsable, not
// an array or empty; else the stored elements that are known path words
// ("direct", "direct1", "direct2", "rdp", "udp", "redirector"), in the
// stored order (possibly none).
Json::Value GetConnectLink();

}  // namespace nexalis::Settings::Daemon
