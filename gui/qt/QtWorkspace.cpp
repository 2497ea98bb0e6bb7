#include "gui/qt/QtWorkspace.h"

#include <QDesktopServices>
#include <QUrl>

namespace nexalis::gui::qt {
namespace {

bool open(const std::string& address) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  return url.isValid() && QDesktopServices::openUrl(url);
}

}  // namespace

bool QtWorkspace::openWebLink(const std::string& url) { return open(url); }

bool QtWorkspace::openMailTo(const std::string& mailtoUrl) { return open(mailtoUrl); }

}  // namespace nexalis::gui::qt
