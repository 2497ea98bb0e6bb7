// The desktop's workspace: opens web addresses in the default browser and
// shows files in the file viewer. The Qt side implements it
// (gui/qt/QtWorkspace.h); tests record what was asked.
#pragma once

#include <string>

namespace nexalis::gui {

class Workspace {
 public:
  virtual ~Workspace() = default;
  // Opens the address in the default browser. Only "http" and "https"
  // addresses are opened; any other scheme is refused (answers false).
  virtual bool openURL(const std::string& url) = 0;
  // Shows the file selected in the file viewer.
  virtual bool selectFile(const std::string& path) = 0;
  // Whether the separate start-at-login launcher is running (there is none on
  // Linux: the Qt side answers false).
  virtual bool isLauncherRunning() const = 0;
};

// The process's workspace, for widgets that open links (a notification's
// link, a link text): nullptr when none is installed, and then nothing opens.
Workspace* InstalledWorkspace();

// Installs a workspace for its lifetime, then puts back the one before it.
class ScopedWorkspace {
 public:
  explicit ScopedWorkspace(Workspace& workspace);
  ~ScopedWorkspace();
  ScopedWorkspace(const ScopedWorkspace&) = delete;
  ScopedWorkspace& operator=(const ScopedWorkspace&) = delete;

 private:
  Workspace* previous_;
};

// Whether the address's scheme is "http" or "https" (case-insensitive) and
// something follows "//": the only addresses the application opens.
bool IsWebAddress(const std::string& url);

}  // namespace nexalis::gui
