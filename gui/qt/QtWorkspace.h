// The desktop's workspace through Qt: web addresses open in the default
// browser, mails in the default mail program (the checks are the base's),
// files are shown through the desktop's file manager and moved to the
// freedesktop Trash.
#pragma once

#include "gui/app/Workspace.h"

namespace nexalis::gui::qt {

class QtWorkspace final : public Workspace {
 public:
  // The file manager's ShowItems over the session bus; without one, the
  // file's folder opened by the desktop (nothing selected then).
  bool selectFile(const std::string& path) override;
  bool moveToTrash(const std::string& path) override;

 protected:
  bool openWebLink(const std::string& url) override;
  bool openMailTo(const std::string& mailtoUrl) override;
};

}  // namespace nexalis::gui::qt
