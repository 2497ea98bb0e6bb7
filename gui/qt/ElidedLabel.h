// A one-line label for texts the rows of the popover take from outside
// (a person's e-mail address, a status line with a computer's name): it
// shows as much of its text as fits, ending in "…", with the whole text as
// its tool tip, and asks its row for no more width than the "…". A long
// text thus never pushes its row, and the popover's other rows, wider than
// the popover. Line breaks and other control characters show as spaces; the
// text is never read as rich text. text() is the whole text.
#pragma once

#include <QLabel>
#include <QString>

namespace nexalis::gui::qt {

class ElidedLabel : public QLabel {
 public:
  explicit ElidedLabel(QWidget* parent = nullptr);

  // What the label shows at its width now.
  QString shownText() const;
  bool isElided() const { return shownText() != oneLineText(); }
  // The tool tip it shows: the whole text while it is elided, else none.
  QString elidedToolTip() const { return isElided() ? oneLineText() : QString(); }

  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  bool event(QEvent* event) override;
  void paintEvent(QPaintEvent* event) override;

 private:
  QString oneLineText() const;
};

}  // namespace nexalis::gui::qt
