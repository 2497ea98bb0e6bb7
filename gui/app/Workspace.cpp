#include "gui/app/Workspace.h"

#include <cctype>

namespace nexalis::gui {
namespace {
// Main thread only, like the widgets that use it.
Workspace* installed = nullptr;
}  // namespace

Workspace* InstalledWorkspace() { return installed; }

ScopedWorkspace::ScopedWorkspace(Workspace& workspace) : previous_(installed) { installed = &workspace; }

ScopedWorkspace::~ScopedWorkspace() { installed = previous_; }

bool IsWebAddress(const std::string& url) {
  size_t colon = url.find(':');
  if (colon == std::string::npos) return false;
  std::string scheme = url.substr(0, colon);
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return false;
  if (url.compare(colon + 1, 2, "//") != 0) return false;
  std::string rest = url.substr(colon + 3);
  if (rest.empty() || rest[0] == '/') return false;
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace nexalis::gui
