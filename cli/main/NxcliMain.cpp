// nxcli: runs one command of the control library per invocation and exits
// with its status. Everything it says goes to standard output; its log goes
// to "cli.log" in the log directory, and nowhere when that cannot be made.
#include <exception>
#include <string>

#include "cli/CommandLineBase.h"
#include "cli/CommandLineDevKit.h"
#include "common/core/Logging.h"
#include "common/platform/Platform.h"
#include "common/settings/Paths.h"
#include "control/flat/NxLib.h"

namespace {

constexpr const char* kLogStem = "cli";
constexpr const char* kLogExtension = ".log";
constexpr int kLogFileBytes = 1048576;
constexpr int kLogFiles = 3;
constexpr int kLogLevel = 4;  // debug
constexpr int kLogChannel = 0;

void SetUpLogging() {
  namespace Logging = nexalis::Core::Logging;
  // The level is set in every case: the library then keeps to the tool's
  // logging and opens no log of its own.
  Logging::SetLevel(kLogLevel, kLogChannel);
  try {
    const std::string directory = nexalis::Settings::Paths::GetLogs(nexalis::Platform::IsLaunchedAsRoot());
    // Owned by the logging registry to the end of the process.
    Logging::AddWriter(Logging::CreateRotatingFileWriter(directory, kLogStem, kLogExtension, kLogFileBytes, kLogFiles),
                       kLogChannel);
  } catch (const std::exception&) {
    // No log directory: the tool works without a log file.
  }
}

}  // namespace

int main(int argc, char** argv) {
  SetUpLogging();
  InitNexalisLib();
  nexalis::cli::Arguments arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  int result = 1;
  {
    nexalis::cli::CCommandLineDevKit commands;
    result = commands.Run(arguments);
    DeinitNexalisLib();
  }
  return result;
}
