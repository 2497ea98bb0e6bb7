// Opens the sharing window and completes the share chosen there: keeps the
// window while it is open (opening again brings the same window to the
// front), starts the share of the chosen device and, once the share has
// succeeded, adds the device to the model's shared devices and hands it to
// `shared` (the application shows it on the devices page). A failed share is
// dealt with by the device operation; nothing is added then.
#pragma once

#include <functional>
#include <memory>

#include "gui/qt/SharingWindowController.h"

namespace nexalis::gui::qt {

class SharingWindowOpener {
 public:
  using Shared = std::function<void(const std::shared_ptr<Device>& device)>;

  explicit SharingWindowOpener(Shared shared = {});
  ~SharingWindowOpener();
  SharingWindowOpener(const SharingWindowOpener&) = delete;
  SharingWindowOpener& operator=(const SharingWindowOpener&) = delete;

  // Makes the window when none is open, sets its callback and brings it to
  // the front.
  void showSharingWindow();
  // The open window, or none.
  SharingWindowController* sharing() const { return sharing_.get(); }

 private:
  void completed(const std::shared_ptr<Device>& device, bool multiconnect);

  Shared shared_;
  std::unique_ptr<SharingWindowController> sharing_;
  std::shared_ptr<SharingWindowOpener*> self_;  // the callback's weak way back
};

}  // namespace nexalis::gui::qt
