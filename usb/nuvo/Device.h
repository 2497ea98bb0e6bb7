// velmaric::Device: the description of a shared USB device (where it sits,
// TCP port, remote host, name, sharing user's nick, authentication,
// encryption and compression switches, the users it is shared with) and the
// device-name string made from it:
//
//   USBHUB=usb1,USBPORT=port2,TCPPORT=5000,NAME=Printer[,RHOST=..][,NICK=..]
//   [,AUTH][,ENCR][,COMPR][,SHARED_WITH=..]
//
// Items are separated by ","; in values "\" and "," are escaped with "\".
// The sharing side writes the string (ToDeviceName); the using side parses it
// (FromDeviceName), which never trusts it: anything malformed gives the null
// device.
//
// A Device is a value handle on a shared Impl; the default handle is the null
// device, whose accessors return empty values and whose setters do nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace velmaric {

class Device {
 public:
  struct Impl {
    Impl(std::string peer, std::string remoteHost, uint16_t tcpPort, std::string hub, std::string port);

    std::string peer;        // who described the device; empty for one of this computer
    std::string remoteHost;  // "RHOST"
    uint16_t tcpPort;        // "TCPPORT"
    std::string hub;         // "USBHUB": "usb" and a bus number
    std::string port;        // "USBPORT": for a local device its bus id or location text
    std::string line;        // first fields of the device line
    std::string nick;        // "NICK"
    std::string name;        // "NAME"
    bool auth = false;       // "AUTH"
    bool encr = false;       // "ENCR"
    bool compr = false;      // "COMPR"
    std::string sharedWith;  // "SHARED_WITH"
    std::string authText;    // emptied whenever auth is set to false
  };

  Device() = default;

  // A device of this computer; the null device unless tcpPort is non-zero
  // and busId is not empty. A bus id "1-2" gives the hub "usb1".
  static Device Create(const std::string& remoteHost, int tcpPort, const std::string& busId);
  // A device described by a peer; the null device unless peer, hub and port
  // are not empty and the low 16 bits of tcpPort are not zero.
  static Device CreateRemote(const std::string& peer, const std::string& remoteHost, int tcpPort,
                             const std::string& hub, const std::string& port);
  // Parses a device-name string received from `peer`; the null device when
  // it does not parse or lacks USBHUB, USBPORT or a usable TCPPORT.
  static Device FromDeviceName(const std::string& peer, const std::string& received);

  bool IsNull() const { return !impl_; }
  bool IsLocal() const { return impl_ && impl_->peer.empty(); }

  int GetTcpPort() const { return impl_ ? impl_->tcpPort : 0; }
  std::string GetRemoteHost() const { return impl_ ? impl_->remoteHost : std::string(); }
  std::string GetBusId() const { return impl_ ? impl_->port : std::string(); }
  std::string GetHub() const { return impl_ ? impl_->hub : std::string(); }
  std::string GetPeer() const { return impl_ ? impl_->peer : std::string(); }
  std::string GetNick() const { return impl_ ? impl_->nick : std::string(); }
  std::string GetName() const { return impl_ ? impl_->name : std::string(); }
  std::string GetSharedWith() const { return impl_ ? impl_->sharedWith : std::string(); }
  bool GetAuth() const { return impl_ && impl_->auth; }
  bool GetEncr() const { return impl_ && impl_->encr; }
  bool GetCompr() const { return impl_ && impl_->compr; }

  void SetNick(const std::string& nick);
  void SetName(const std::string& name);
  void SetSharedWith(const std::string& sharedWith);
  void SetEncr(bool encr);
  void SetCompr(bool compr);
  // false also empties the auth text.
  void SetAuth(bool auth);
  // Kept only while auth is set.
  void SetAuthText(const std::string& text);

  // The device-name string; empty unless the device is of this computer.
  // `defaultName` stands in for an empty name; `sharedWith` is written as
  // SHARED_WITH when not empty.
  std::string ToDeviceName(const std::string& defaultName, const std::string& sharedWith) const;
  // The twelve-field line for logs: peer, remote host, TCP port, hub, port,
  // nick, name, A, E, C, shared with, auth text (when asked for). Empty for
  // the null device.
  std::string ToLine(bool withAuthText) const;

 private:
  explicit Device(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  std::shared_ptr<Impl> impl_;
};

// Text helpers of the device-name string.

// Every "\" becomes "\\", then every character of `separators` gets a "\".
std::string escape(const std::string& text, const std::string& separators);
// Splits at unescaped separators, "\" taking the next character literally.
// Nothing for an empty text; a trailing separator gives a last empty item;
// a "\" as the last character fails (nullopt).
std::optional<std::vector<std::string>> split_escaped(const std::string& text, char separator);
// Appends "," (unless text is empty), the key and, for a non-empty value,
// "=" and the escaped value.
void append_item(std::string& text, const std::string& key, const std::string& value);

struct Item {
  std::string key;
  std::string value;
};
// split_escaped at ","; each item splits at its first "=" (no "=": empty value).
std::optional<std::vector<Item>> parse_items(const std::string& text);
// The value of the first item with that key.
std::optional<std::string> find_item(const std::vector<Item>& items, const std::string& key);
// A decimal number as strtol reads it (leading white space and a sign
// allowed); nullopt for an empty text, trailing characters or overflow.
std::optional<long> to_number(const std::string& text);

}  // namespace velmaric
