/*
 * Walks the arguments once from left to right, and the first one that does not fit ends the parse,
 * so a caller gets a complete set of options or nothing.
 */
#include "gui/app/ProgramOptions.h"

namespace nexalis::gui {

std::optional<ProgramOptions> ParseProgramOptions(const std::vector<std::string>& args, std::string* error) {
  ProgramOptions options;
  bool noSetupSeen = false;
  auto fail = [error](const std::string& reason) {
    if (error != nullptr) *error = reason;
    return std::nullopt;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "--no-setup") {
      if (noSetupSeen) return fail("--no-setup given twice");
      noSetupSeen = options.noSetup = true;
      continue;
    }
    // Options with a value share the checks below through a pointer to their field.
    std::optional<std::string>* slot = arg == "--replay-events" ? &options.replayEvents
                                       : arg == "--screenshots" ? &options.screenshots
                                       : arg == "--state-file"  ? &options.stateFile
                                       : arg == "--test-input"  ? &options.testInput
                                                                : nullptr;
    if (slot == nullptr) return fail("unknown argument: " + arg);
    // Tested before the value, so a repeated option at the end of the line is reported as given
    // twice.
    if (slot->has_value()) return fail(arg + " given twice");
    if (i + 1 >= args.size() || args[i + 1].empty()) return fail(arg + " needs a value");
    *slot = args[++i];
  }
  return options;
}

}  // namespace nexalis::gui
