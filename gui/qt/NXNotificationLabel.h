// The message of a notification bar. With a link, a click opens it through the
// installed workspace (only "http" and "https" addresses) and the pointer
// is a pointing hand over it. The bar is one line high: a message wider than
// the label is shown up to the last whole word that fits, followed by "…"
// (the tooltip carries the whole message).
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

  // The whole message; text() is what fits of it.
  const QString& message() const { return message_; }
  void setMessage(const QString& message);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  void fitMessage();

  std::optional<QString> url_;
  QString message_;
};

}  // namespace nexalis::gui::qt
