// Opens web pages and new mails with the desktop's default programs.
#pragma once

#include "gui/app/Workspace.h"

namespace nexalis::gui::qt {

class QtWorkspace final : public Workspace {
 protected:
  bool openWebLink(const std::string& url) override;
  bool openMailTo(const std::string& mailtoUrl) override;
};

}  // namespace nexalis::gui::qt
