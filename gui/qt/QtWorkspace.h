// The desktop's workspace through Qt: web addresses open in the default
// browser, mails in the default mail program (the checks are the base's).
#pragma once

#include "gui/app/Workspace.h"

namespace nexalis::gui::qt {

class QtWorkspace final : public Workspace {
 protected:
  bool openWebLink(const std::string& url) override;
  bool openMailTo(const std::string& mailtoUrl) override;
};

}  // namespace nexalis::gui::qt
