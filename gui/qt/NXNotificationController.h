// Owns a page's notification bar (its view is an NXNotificationView, 30
// points high).
#pragma once

#include <QString>
#include <optional>

#include "gui/qt/NXNotificationView.h"
#include "gui/qt/NXViewController.h"

namespace nexalis::gui::qt {

class NXNotificationController : public NXViewController {
  Q_OBJECT
 public:
  explicit NXNotificationController(QObject* parent = nullptr);

  QString nibName() const override { return QStringLiteral("NXNotificationController"); }
  NXNotificationView* notificationView() { return static_cast<NXNotificationView*>(view()); }

  void set(int32_t type, const QString& text, const std::optional<QString>& url);
  // The message's current text.
  QString text();

 protected:
  QWidget* loadView() override;
  void viewDidLoad() override;
};

}  // namespace nexalis::gui::qt
