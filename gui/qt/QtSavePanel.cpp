/*
 * Asks the user where to save a file and returns the chosen path. RunSavePanel sets up the dialog
 * from the request, with the filter text from SavePanelFilter, and blocks until it closes.
 */
#include "gui/qt/QtSavePanel.h"

#include <QDir>
#include <QFileDialog>
#include <QStringList>

namespace nexalis::gui::qt {

QString SavePanelFilter(const SavePanelRequest& request) {
  QStringList patterns;
  for (const std::string& type : request.allowedTypes) patterns << QStringLiteral("*.") + QString::fromStdString(type);
  const QString name = request.allowedTypes.empty() ? QString() : QString::fromStdString(request.allowedTypes.front());
  return name + QStringLiteral(" (") + patterns.join(' ') + QStringLiteral(")");
}

std::optional<std::string> RunSavePanel(const SavePanelRequest& request) {
  QFileDialog dialog(nullptr, QString::fromStdString(request.title), QDir::homePath());
  dialog.setWindowFlag(Qt::WindowStaysOnTopHint);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  dialog.setNameFilter(SavePanelFilter(request));
  // Added to a name typed without a suffix: with "zip" as the first type, "logs" becomes
  // "logs.zip". front() needs a non-empty list.
  if (!request.allowedTypes.empty()) dialog.setDefaultSuffix(QString::fromStdString(request.allowedTypes.front()));
  dialog.selectFile(QString::fromStdString(request.proposedName));
  // Cancelling and an accepted dialog without a file both give no path.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty()) return std::nullopt;
  return dialog.selectedFiles().front().toStdString();
}

}  // namespace nexalis::gui::qt
