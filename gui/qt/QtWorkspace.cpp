#include "gui/qt/QtWorkspace.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include "common/core/Logging.h"

namespace nexalis::gui::qt {
namespace {
constexpr int kLogChannel = 0;
}

bool QtWorkspace::openURL(const std::string& url) {
  QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  if (!IsWebAddress(url) || !address.isValid()) {
    NX_LOGGER(kLogChannel);
    logger.Warning("Not opening '%s': only http and https addresses are opened", url.c_str());
    return false;
  }
  return QDesktopServices::openUrl(address);
}

bool QtWorkspace::selectFile(const std::string& path) {
  QFileInfo file(QString::fromStdString(path));
  if (!file.exists()) return false;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(file.absolutePath()));
}

}  // namespace nexalis::gui::qt
