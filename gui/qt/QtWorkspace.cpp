#include "gui/qt/QtWorkspace.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDesktopServices>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QUrl>

#include "common/core/Logging.h"

namespace nexalis::gui::qt {
namespace {

constexpr int kLogChannel = 0;
constexpr char kFileManagerService[] = "org.freedesktop.FileManager1";
constexpr char kFileManagerPath[] = "/org/freedesktop/FileManager1";
constexpr int kFileManagerTimeoutMs = 5000;

bool open(const std::string& address) {
  const QUrl url(QString::fromStdString(address), QUrl::StrictMode);
  return url.isValid() && QDesktopServices::openUrl(url);
}

// Asks the desktop's file manager to show the file selected.
bool showItem(const QUrl& file) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() || bus.interface() == nullptr ||
      !bus.interface()->isServiceRegistered(QString::fromLatin1(kFileManagerService)).value()) {
    return false;
  }
  QDBusMessage call =
      QDBusMessage::createMethodCall(QString::fromLatin1(kFileManagerService), QString::fromLatin1(kFileManagerPath),
                                     QString::fromLatin1(kFileManagerService), QStringLiteral("ShowItems"));
  call << QStringList{file.toString()} << QString();
  const QDBusMessage reply = bus.call(call, QDBus::Block, kFileManagerTimeoutMs);
  return reply.type() == QDBusMessage::ReplyMessage;
}

}  // namespace

bool QtWorkspace::openWebLink(const std::string& url) { return open(url); }

bool QtWorkspace::openMailTo(const std::string& mailtoUrl) { return open(mailtoUrl); }

bool QtWorkspace::selectFile(const std::string& path) {
  const QFileInfo file(QString::fromStdString(path));
  if (!file.exists()) {
    NX_LOGGER(kLogChannel);
    logger.Warning("Cannot show %s: no such file", path.c_str());
    return false;
  }
  if (showItem(QUrl::fromLocalFile(file.absoluteFilePath()))) return true;
  return QDesktopServices::openUrl(QUrl::fromLocalFile(file.absolutePath()));
}

bool QtWorkspace::moveToTrash(const std::string& path) {
  QFile file(QString::fromStdString(path));
  if (file.moveToTrash()) return true;
  NX_LOGGER(kLogChannel);
  logger.Warning("Cannot move %s to the Trash: %s", path.c_str(), file.errorString().toUtf8().constData());
  return false;
}

}  // namespace nexalis::gui::qt
