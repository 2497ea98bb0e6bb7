// The message of a notification bar. With a link, a click opens it through the
// installed workspace (only "http" and "https" addresses) and the pointer
// is a pointing hand over it.
#pragma once

#include <QLabel>
#include <QString>
#include <optional>

namespace nexalis::gui::qt {

class NXNotificationLabel : public QLabel {
  Q_OBJECT
 public:
  explicit NXNotificationLabel(QWidget* parent = nullptr);

  const std::optional<QString>& url() const { return url_; }
  void setUrl(std::optional<QString> url);

 protected:
  void mousePressEvent(QMouseEvent* event) override;

 private:
  std::optional<QString> url_;
};

}  // namespace nexalis::gui::qt
