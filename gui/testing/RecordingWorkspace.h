// A workspace that records what it was asked to open instead of opening it.
// Install it with ScopedWorkspace.
#pragma once

#include <string>
#include <vector>

#include "gui/app/Workspace.h"

namespace nexalis::gui::Testing {

class RecordingWorkspace final : public Workspace {
 public:
  // Addresses that passed the checks, in order ("mailto:..." for mails).
  std::vector<std::string> opened;
  bool answer = true;

 protected:
  bool openWebLink(const std::string& url) override {
    opened.push_back(url);
    return answer;
  }
  bool openMailTo(const std::string& mailtoUrl) override {
    opened.push_back(mailtoUrl);
    return answer;
  }
};

}  // namespace nexalis::gui::Testing
