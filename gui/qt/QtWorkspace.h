// The desktop's workspace through Qt: web addresses open in the default
// browser (only "http" and "https"), files show in their folder.
#pragma once

#include "gui/app/Workspace.h"

namespace nexalis::gui::qt {

class QtWorkspace final : public Workspace {
 public:
  bool openURL(const std::string& url) override;
  bool selectFile(const std::string& path) override;
  bool isLauncherRunning() const override { return false; }
};

}  // namespace nexalis::gui::qt
