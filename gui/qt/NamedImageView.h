// Named images of the device rows (status, avatar, button and expander
// images). The application ships no bitmaps for them: each name is drawn as
// a small glyph in a tint colour, and the name stays readable so the views
// that show one can be checked.
#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QPixmap>
#include <QString>
#include <QWidget>

namespace nexalis::gui::qt {

// The drawn size of every named image, in points.
inline constexpr int kNamedImageSize = 16;

// The glyph of a name in the colour, size points square; a null pixmap for
// an empty name.
QPixmap namedImage(const QString& name, const QColor& tint, int size = kNamedImageSize);

// Shows one named image at its own size, centred; nothing without a name.
class NamedImageView : public QWidget {
 public:
  explicit NamedImageView(QWidget* parent = nullptr);

  const QString& imageName() const { return name_; }
  const QColor& tint() const { return tint_; }
  void setImage(const QString& name, const QColor& tint);

  QSize sizeHint() const override { return {kNamedImageSize, kNamedImageSize}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  QColor tint_;
};

}  // namespace nexalis::gui::qt

namespace nexalis::gui::qt {

// A flat button that shows one named image (the expander of a device row,
// the menu button of a user row, the invite button).
class NamedImageButton : public QAbstractButton {
 public:
  explicit NamedImageButton(QWidget* parent = nullptr);

  const QString& imageName() const { return name_; }
  void setImage(const QString& name, const QColor& tint);

  QSize sizeHint() const override { return {kNamedImageSize + 4, kNamedImageSize + 4}; }

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  QString name_;
  QColor tint_;
};

}  // namespace nexalis::gui::qt
