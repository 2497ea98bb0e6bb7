// The view of a page: filled with the page background colour (0xF9F9F9)
// unless a subclass answers another colour or none.
#pragma once

#include <QColor>
#include <QLabel>
#include <QPointer>
#include <QWidget>
#include <optional>

namespace nexalis::gui::qt {

class NXPage : public QWidget {
  Q_OBJECT
 public:
  explicit NXPage(QWidget* parent = nullptr);

  virtual std::optional<QColor> backgroundColor() const;

  // The page's icon, when its layout has one.
  QLabel* iconView() const { return iconView_; }
  void setIconView(QLabel* icon) { iconView_ = icon; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QPointer<QLabel> iconView_;
};

}  // namespace nexalis::gui::qt
