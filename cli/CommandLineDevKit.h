// nxcli's command set: the static command table with its help texts, one
// handler per command, the usage text and the help forms (a command's
// block, --all, --id-device, --doc).
//
// The handlers live next to what they run: the help and the fixed-argument
// handlers, login and set-proxy-settings in CommandLineDevKit.cpp; the
// option-parsing device handlers in DeviceCommands.cpp; the listings in
// Listings.cpp.
#pragma once

#include <cstddef>
#include <string>

#include "cli/CommandLineBase.h"

namespace nexalis::cli {

inline constexpr const char* kProgramName = "nxcli";
inline constexpr const char* kLibraryFileName = "libnx.so";
inline constexpr size_t kDevKitCommandCount = 24;
extern const CCommandLineBase::CommandRecord kDevKitCommands[kDevKitCommandCount];

class CCommandLineDevKit : public CCommandLineBase {
 public:
  CCommandLineDevKit();
  ~CCommandLineDevKit() override;

  int PrintUsage() override;
  void InitCommands() override;

  // 0, or 2 when the name is not registered.
  int ShowHelpFor(const std::string& name);
  void PrintAllHelp();
  void PrintDocHeader();
  void PrintIdDeviceHelp(bool doc);

  // "", "bestspeed", "bestsize" or "no".
  static bool ParseCompression(const std::string& text);
  // show-local ("local"), show-remote ("remote"), show-invite ("other").
  int ShowComputers(const std::string& kind, Arguments& arguments);

 private:
  int OnHelp(Arguments& arguments);
  // The handlers with fixed positional arguments: a wrong count prints the
  // message and the command's help block and gives 1.
  int WithArguments(const char* command, Arguments& arguments, size_t count, const char* message);
  int OnLogin(Arguments& arguments);
  int OnSetProxySettings(Arguments& arguments);
  int OnConnectDevice(Arguments& arguments);
  int OnDefaultConnectParameters(Arguments& arguments);
  int OnChangeExistingConnectionParams(Arguments& arguments);
};

}  // namespace nexalis::cli
