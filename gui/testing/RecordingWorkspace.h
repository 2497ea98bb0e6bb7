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
  // Files shown in the file viewer, and paths moved to the Trash.
  std::vector<std::string> selected;
  std::vector<std::string> trashed;
  bool trashAnswer = true;

  bool selectFile(const std::string& path) override {
    selected.push_back(path);
    return answer;
  }
  bool moveToTrash(const std::string& path) override {
    trashed.push_back(path);
    return trashAnswer;
  }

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
