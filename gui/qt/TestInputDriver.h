// Carries out the process tests' commands of gui/app/TestInput.h inside the
// program: a click is a mouse press and release sent to the window that
// shows the control, at the control's centre, so it travels the way a
// person's click does (the window finds the widget under the pointer).
#pragma once

#include <QObject>
#include <QTimer>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace nexalis::gui::qt {

class TestInputDriver : public QObject {
 public:
  struct Hooks {
    // Saves a picture of the application's window under the stem: the
    // reason when it could not.
    std::function<std::string(const std::string& stem)> shot;
    // After each command (the program writes its state file).
    std::function<void()> afterCommand;
  };

  // Looks into the folder every interval.
  TestInputDriver(std::filesystem::path folder, std::chrono::milliseconds interval, Hooks hooks);

  // Runs the commands waiting now.
  void poll();

  // The shown widget at the end of the path of object names; nullptr with
  // the reason when there is none.
  static QWidget* find(const std::vector<std::string>& path, std::string* error);
  // Whether a click at the widget's centre would reach it: the reason when
  // it would not (disabled, its window hidden, something else there).
  static std::string clickable(QWidget* widget);
  // Clicks the centre of the widget through its window: the reason when it
  // cannot be clicked.
  static std::string click(QWidget* widget);
  // Clicks into the widget, then sends each character of the text as a key
  // press and release through its window, as a person types.
  static std::string type(QWidget* widget, const std::string& text);
  // Clicks into the widget, puts the text on the clipboard and presses the
  // paste keys.
  static std::string paste(QWidget* widget, const std::string& text);

 private:
  const std::filesystem::path folder_;
  Hooks hooks_;
  QTimer timer_;
};

}  // namespace nexalis::gui::qt
