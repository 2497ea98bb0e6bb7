// Stand-in for the machine facts the system reads from the platform: the
// hardware UUID, the user at the console, the operating-system version and the
// local host name.
//
// Each fact comes first from the override file of the system root,
// "<root>/etc/tarvelon-facts.json", a JSON object with the optional string
// members "hardware_uuid", "console_user", "system_version" and "host_name",
// so that tests and the demo can play several computers and any system
// version. Without an override the fact comes from Linux: /etc/machine-id,
// the active user of seat0 and gethostname; the system version is
// kDefaultSystemVersion, a macOS version, since what the system decides from
// its version (the USB backend among others) must not follow the build
// machine's kernel. An empty string in the override file stands for a fact
// the machine cannot tell. An override file that another user can write is
// ignored.
#pragma once

#include <optional>
#include <string>

namespace nxplatform {

class Facts {
 public:
  static constexpr const char* kOverridePath = "/etc/tarvelon-facts.json";
  // The system version without an override.
  static constexpr const char* kDefaultSystemVersion = "12.0.0";

  // Uppercase UUID text ("8-4-4-4-12") of the machine id.
  static std::optional<std::string> HardwareUuid();
  // Name of the user logged in at the console; nullopt when nobody is.
  static std::optional<std::string> ConsoleUser();
  // Dotted macOS version text ("12.6.1"); kDefaultSystemVersion without an
  // override.
  static std::optional<std::string> SystemVersion();
  // Host name without its domain. On failure nullopt with *error set to the
  // errno value (0 when the name was empty).
  static std::optional<std::string> HostName(int* error);

  // "0123456789abcdef0123456789ABCDEF\n" -> "01234567-89AB-CDEF-0123-456789ABCDEF";
  // nullopt unless the text is 32 hexadecimal digits (surrounding blanks allowed).
  static std::optional<std::string> FormatMachineId(const std::string& text);
};

}  // namespace nxplatform
