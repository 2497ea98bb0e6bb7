// A workspace that records what it was asked to open, with the same refusal
// of other schemes than "http" and "https" as the real one.
#pragma once

#include <string>
#include <vector>

#include "gui/app/Workspace.h"

namespace nexalis::gui::Testing {

class FakeWorkspace : public Workspace {
 public:
  bool openURL(const std::string& url) override {
    if (!IsWebAddress(url)) {
      refused.push_back(url);
      return false;
    }
    opened.push_back(url);
    return true;
  }
  bool selectFile(const std::string& path) override {
    selectedFiles.push_back(path);
    return true;
  }
  bool isLauncherRunning() const override { return false; }

  std::vector<std::string> opened;
  std::vector<std::string> refused;
  std::vector<std::string> selectedFiles;
};

}  // namespace nexalis::gui::Testing
