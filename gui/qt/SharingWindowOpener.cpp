#include "gui/qt/SharingWindowOpener.h"

#include "gui/model/Device.h"
#include "gui/model/Model.h"

namespace nexalis::gui::qt {

SharingWindowOpener::SharingWindowOpener(Shared shared)
    : shared_(std::move(shared)), self_(std::make_shared<SharingWindowOpener*>(this)) {}

SharingWindowOpener::~SharingWindowOpener() {
  self_.reset();
  if (sharing_) {
    sharing_->callback = nullptr;
    sharing_.reset();
  }
}

void SharingWindowOpener::showSharingWindow() {
  if (!sharing_) sharing_ = std::make_unique<SharingWindowController>();
  std::weak_ptr<SharingWindowOpener*> weak = self_;
  sharing_->callback = [weak](const std::shared_ptr<Device>& device, bool multiconnect) {
    if (std::shared_ptr<SharingWindowOpener*> self = weak.lock()) (*self)->completed(device, multiconnect);
  };
  sharing_->show();
  sharing_->raise();
  sharing_->activateWindow();
}

void SharingWindowOpener::completed(const std::shared_ptr<Device>& device, bool multiconnect) {
  // The window reports from inside its own close: it goes once that is done.
  if (sharing_) sharing_.release()->deleteLater();
  if (!device) return;
  std::weak_ptr<SharingWindowOpener*> weak = self_;
  device->makeAccessable(multiconnect, [weak](Device& accessible) {
    std::shared_ptr<Device> kept = accessible.shared_from_this();
    Model::model().add(kept);
    // Shown only while the opener is still there to show it.
    if (std::shared_ptr<SharingWindowOpener*> self = weak.lock(); self && (*self)->shared_) (*self)->shared_(kept);
  });
}

}  // namespace nexalis::gui::qt
