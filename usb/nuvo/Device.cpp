/*
 * Builds, parses and prints descriptions of shared USB devices. Factories check their input and
 * return the null device when it is unusable; the Impl constructor then fixes the address fields
 * and caches the start of the log line. FromDeviceName splits the received text into items, looks
 * up the keys and passes the result through CreateRemote, so parsed devices obey the same rules as
 * directly created ones. ToDeviceName goes the other way through append_item, whose escaping
 * split_escaped undoes. Setters write to the Impl that copies share, and nothing here locks it.
 */
#include "usb/nuvo/Device.h"

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace velmaric {

namespace {

// Both constants must name the same character: this one joins and splits items, the next tells
// escape what to protect inside values.
constexpr char kSeparator = ',';
constexpr const char* kSeparators = ",";

std::string esc(const std::string& text) { return escape(text, kSeparators); }

}  // namespace

Device::Impl::Impl(std::string peer_, std::string remoteHost_, uint16_t tcpPort_, std::string hub_,
                   std::string port_)
    : peer(std::move(peer_)),
      remoteHost(std::move(remoteHost_)),
      tcpPort(tcpPort_),
      hub(std::move(hub_)),
      port(std::move(port_)) {
  // A local bus id "1-2" names its hub "usb1".
  if (peer.empty()) {
    // The first dash ends the bus number, so "3-1.4" gives "usb3". Without a dash the hub passed
    // in stays.
    size_t dash = port.find('-');
    if (dash != std::string::npos) hub = "usb" + port.substr(0, dash);
  }
  // Cached once, which works because the fields used here have no setters. It must come after the
  // hub is derived, as a local line includes the hub. For a peer's device, ToLine adds hub and
  // port itself.
  line = esc(peer) + "," + esc(remoteHost) + "," + std::to_string(tcpPort);
  if (peer.empty()) line += "," + esc(hub) + "," + esc(port);
}

Device Device::Create(const std::string& remoteHost, int tcpPort, const std::string& busId) {
  if (tcpPort == 0 || busId.empty()) return Device();
  // The empty peer is what marks the device as local. The "?" remains as hub when the bus id has
  // no dash.
  return Device(std::make_shared<Impl>("", remoteHost, static_cast<uint16_t>(tcpPort), "?", busId));
}

Device Device::CreateRemote(const std::string& peer, const std::string& remoteHost, int tcpPort,
                            const std::string& hub, const std::string& port) {
  // The port is tested after narrowing to 16 bits: 65536 becomes 0 and is refused, while 70000
  // becomes 4464 and is accepted.
  if (peer.empty() || hub.empty() || port.empty() || static_cast<uint16_t>(tcpPort) == 0) return Device();
  return Device(std::make_shared<Impl>(peer, remoteHost, static_cast<uint16_t>(tcpPort), hub, port));
}

Device Device::FromDeviceName(const std::string& peer, const std::string& received) {
  std::string text = received;
  // With a NUL at the end, the text is cut at its first NUL, which drops anything between the two.
  // Without one at the end, an inner NUL stays in and makes to_number fail if it falls in TCPPORT.
  if (!text.empty() && text.back() == '\0') text.resize(text.find('\0'));

  auto items = parse_items(text);
  if (!items) return Device();
  auto hub = find_item(*items, "USBHUB");
  auto port = find_item(*items, "USBPORT");
  auto tcp = find_item(*items, "TCPPORT");
  // Tests presence, not content. A bare USBPORT gets past here with an empty value and is refused
  // by CreateRemote.
  if (!hub || !port || !tcp) return Device();

  int tcpPort = 0;
  // The range check comes before the cast to int. A missing, negative or too large number leaves
  // 0, which CreateRemote turns into the null device.
  if (auto number = to_number(*tcp); number && *number >= 0 && *number <= INT_MAX) tcpPort = static_cast<int>(*number);

  Device device = CreateRemote(peer, find_item(*items, "RHOST").value_or(""), tcpPort, *hub, *port);
  if (device.IsNull()) return device;
  device.SetName(find_item(*items, "NAME").value_or(""));
  device.SetNick(find_item(*items, "NICK").value_or(""));
  // The three switches count by presence alone, so "AUTH=no" also switches authentication on.
  device.SetAuth(find_item(*items, "AUTH").has_value());
  device.SetEncr(find_item(*items, "ENCR").has_value());
  device.SetCompr(find_item(*items, "COMPR").has_value());
  device.SetSharedWith(find_item(*items, "SHARED_WITH").value_or(""));
  return device;
}

void Device::SetNick(const std::string& nick) {
  if (impl_) impl_->nick = nick;
}

void Device::SetName(const std::string& name) {
  if (impl_) impl_->name = name;
}

void Device::SetSharedWith(const std::string& sharedWith) {
  if (impl_) impl_->sharedWith = sharedWith;
}

void Device::SetEncr(bool encr) {
  if (impl_) impl_->encr = encr;
}

void Device::SetCompr(bool compr) {
  if (impl_) impl_->compr = compr;
}

void Device::SetAuth(bool auth) {
  if (!impl_) return;
  impl_->auth = auth;
  // Without this, the old text would reappear when auth is switched on again.
  if (!auth) impl_->authText.clear();
}

void Device::SetAuthText(const std::string& text) {
  // Needs SetAuth(true) first; text given while auth is off is dropped.
  if (impl_ && impl_->auth) impl_->authText = text;
}

std::string Device::ToDeviceName(const std::string& defaultName, const std::string& sharedWith) const {
  // IsLocal is also false for the null device, so impl_ can be dereferenced from here on.
  if (!IsLocal()) return std::string();
  std::string hubValue;
  std::string portValue;
  size_t dash = impl_->port.find('-');
  if (dash != std::string::npos) {
    hubValue = "usb" + impl_->port.substr(0, dash);
    portValue = "port" + impl_->port.substr(dash + 1);
  } else {
    // Without a dash the whole text goes out as the hub, and portValue stays empty, which writes a
    // bare USBPORT.
    hubValue = impl_->port;
  }
  std::string text;
  append_item(text, "USBHUB", hubValue);
  append_item(text, "USBPORT", portValue);
  append_item(text, "TCPPORT", std::to_string(impl_->tcpPort));
  const std::string& name = impl_->name.empty() ? defaultName : impl_->name;
  if (!name.empty()) append_item(text, "NAME", name);
  if (!impl_->remoteHost.empty()) append_item(text, "RHOST", impl_->remoteHost);
  if (!impl_->nick.empty()) append_item(text, "NICK", impl_->nick);
  if (impl_->auth) append_item(text, "AUTH", "");
  if (impl_->encr) append_item(text, "ENCR", "");
  if (impl_->compr) append_item(text, "COMPR", "");
  // Writes the argument, not the stored sharedWith, which is what ToLine prints.
  if (!sharedWith.empty()) append_item(text, "SHARED_WITH", sharedWith);
  return text;
}

std::string Device::ToLine(bool withAuthText) const {
  if (!impl_) return std::string();
  std::string text = impl_->line;
  if (!impl_->peer.empty()) text += "," + esc(impl_->hub) + "," + esc(impl_->port);
  // Unset switches and a withheld auth text leave their columns empty instead of removing them, so
  // the field positions stay fixed.
  text += "," + esc(impl_->nick) + "," + esc(impl_->name) + "," + (impl_->auth ? "A" : "") + "," +
          (impl_->encr ? "E" : "") + "," + (impl_->compr ? "C" : "") + "," + esc(impl_->sharedWith) + "," +
          (withAuthText ? esc(impl_->authText) : "");
  return text;
}

std::string escape(const std::string& text, const std::string& separators) {
  std::string out;
  out.reserve(text.size() + 8);
  for (char c : text) {
    // Working in one pass keeps the added backslashes from being escaped again: a backslash
    // followed by a comma becomes three backslashes and a comma.
    if (c == '\\') {
      out += "\\\\";
    } else {
      if (separators.find(c) != std::string::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> split_escaped(const std::string& text, char separator) {
  std::vector<std::string> items;
  if (text.empty()) return items;
  std::string current;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\') {
      // The check protects the ++i below from reading past the end of the text.
      if (i + 1 == text.size()) return std::nullopt;
      current += text[++i];
    } else if (c == separator) {
      items.push_back(std::move(current));
      // A moved-from string has unspecified content, so it is cleared before the next item is
      // collected.
      current.clear();
    } else {
      current += c;
    }
  }
  items.push_back(std::move(current));
  return items;
}

void append_item(std::string& text, const std::string& key, const std::string& value) {
  if (!text.empty()) text += kSeparator;
  // The key is written as it is, so it must not contain a comma, an equals sign or a backslash.
  // The value may contain "=", since the parser splits at the first one.
  text += key;
  if (!value.empty()) text += "=" + esc(value);
}

std::optional<std::vector<Item>> parse_items(const std::string& text) {
  auto parts = split_escaped(text, kSeparator);
  if (!parts) return std::nullopt;
  std::vector<Item> items;
  items.reserve(parts->size());
  for (std::string& part : *parts) {
    // Runs on text that is already unescaped, so a backslash before "=" does not stop it from
    // splitting the item.
    size_t equals = part.find('=');
    if (equals == std::string::npos) {
      items.push_back({std::move(part), std::string()});
    } else {
      items.push_back({part.substr(0, equals), part.substr(equals + 1)});
    }
  }
  return items;
}

std::optional<std::string> find_item(const std::vector<Item>& items, const std::string& key) {
  for (const Item& item : items) {
    // Earlier duplicates win. A key without a value returns an empty string, which callers can
    // tell from nullopt.
    if (item.key == key) return item.value;
  }
  return std::nullopt;
}

std::optional<long> to_number(const std::string& text) {
  if (text.empty()) return std::nullopt;
  // strtol stops at an embedded NUL; such a text is not used up entirely.
  if (text.find('\0') != std::string::npos) return std::nullopt;
  // strtol sets errno on overflow but does not clear it on success, so an old ERANGE would
  // otherwise reject a good number.
  errno = 0;
  char* end = nullptr;
  long value = std::strtol(text.c_str(), &end, 10);
  if (errno == ERANGE || end != text.c_str() + text.size() || end == text.c_str()) return std::nullopt;
  return value;
}

}  // namespace velmaric
