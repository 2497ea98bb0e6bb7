// An alert presenter that records the alerts it was asked to run and answers
// scripted buttons (the first button when the script is empty).
#pragma once

#include <deque>
#include <vector>

#include "gui/app/Alert.h"

namespace nexalis::gui::Testing {

class RecordingAlertPresenter final : public AlertPresenter {
 public:
  std::vector<Alert> shown;
  std::deque<int> answers;

  int runModal(const Alert& alert) override {
    shown.push_back(alert);
    if (answers.empty()) return kAlertFirstButtonReturn;
    const int answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

}  // namespace nexalis::gui::Testing
