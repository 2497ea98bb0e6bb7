// The About window: the application's version (and the server's, once
// known, on a second line), the legal notice, and the copy command that puts
// the version text on the clipboard. The version line follows the model's
// server version while the window is open; when the model does not know it
// yet, the window asks the daemon once when it is made.
#pragma once

#include <QLabel>
#include <QPointer>
#include <QWidget>

#include <memory>
#include <vector>

#include "gui/app/AboutWindow.h"
#include "gui/rx/Disposable.h"

namespace nexalis::gui::qt {

class NXAboutWC : public QWidget {
 public:
  explicit NXAboutWC(QWidget* parent = nullptr);
  ~NXAboutWC() override;

  QLabel* versionTextField() const { return versionTextField_; }
  QLabel* copyrightTextField() const { return copyrightTextField_; }

  // Clears the clipboard and puts the version text shown on it.
  void copy();

 private:
  QLabel* versionTextField_;
  QLabel* copyrightTextField_;
  rx::ScopedDisposable serverVersion_;
  rx::ScopedDisposable question_;
};

// Makes About windows for the main menu's handlers. Each handle makes its
// window when first shown and again after it was closed (a closed window is
// deleted); the windows still open when this ends are deleted with it.
class AboutWindows {
 public:
  AboutWindows() = default;
  ~AboutWindows();
  AboutWindows(const AboutWindows&) = delete;
  AboutWindows& operator=(const AboutWindows&) = delete;

  std::shared_ptr<AboutWindow> make();
  // The windows open now, oldest first.
  std::vector<NXAboutWC*> open() const;

 private:
  class Handle;
  NXAboutWC* create();

  std::vector<QPointer<NXAboutWC>> windows_;
};

}  // namespace nexalis::gui::qt
