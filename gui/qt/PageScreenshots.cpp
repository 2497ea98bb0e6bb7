#include "gui/qt/PageScreenshots.h"

#include <QCoreApplication>
#include <QEvent>
#include <QPixmap>
#include <filesystem>

#include "gui/app/AppLog.h"

namespace nexalis::gui::qt {

void PageScreenshots::pageShown(NXPageController& page, QWidget& window) {
  if (!folder_) return;
  // Now, while the window shows this page: another page may be shown before
  // the event loop turns. The switch's pending layouts are run first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
  shot(window, page.className());
}

std::string PageScreenshots::shot(QWidget& window, const std::string& stem) {
  if (!folder_) return "no --screenshots folder";
  std::error_code ignored;
  std::filesystem::create_directories(*folder_, ignored);
  const std::string path = *folder_ + "/" + stem + ".png";
  if (!window.grab().save(QString::fromStdString(path), "PNG")) {
    AppLog::write(kAppLogError, "Cannot save the screenshot %s", path.c_str());
    return "cannot save " + path;
  }
  return "";
}

}  // namespace nexalis::gui::qt
