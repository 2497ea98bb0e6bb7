#include "gui/qt/QtWorkspace.h"

#include <QDesktopServices>
#include <QUrl>

namespace nexalis::gui::qt {

bool QtWorkspace::openWebLink(const std::string& url) {
  QUrl address(QString::fromStdString(url), QUrl::StrictMode);
  return address.isValid() && QDesktopServices::openUrl(address);
}

bool QtWorkspace::openMailTo(const std::string& mailtoUrl) {
  QUrl address(QString::fromStdString(mailtoUrl), QUrl::StrictMode);
  return address.isValid() && QDesktopServices::openUrl(address);
}

}  // namespace nexalis::gui::qt
