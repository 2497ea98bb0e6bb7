// The pictures the process tests keep of the application's windows: one per
// page shown (<folder>/<page class>.png) and any the test input asks for.
// Written only when the program was given a screenshots folder.
#pragma once

#include <QWidget>
#include <optional>
#include <string>

#include "gui/qt/NXPageController.h"

namespace nexalis::gui::qt {

class PageScreenshots {
 public:
  explicit PageScreenshots(std::optional<std::string> folder) : folder_(std::move(folder)) {}

  // A page was shown in the window: keeps a picture of the window showing it.
  void pageShown(NXPageController& page, QWidget& window);

  // Saves a picture of the window as <folder>/<stem>.png: the reason when it
  // could not, else the empty text.
  std::string shot(QWidget& window, const std::string& stem);

 private:
  std::optional<std::string> folder_;
};

}  // namespace nexalis::gui::qt
