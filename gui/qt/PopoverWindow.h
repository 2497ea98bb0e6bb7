// The status item's popover window: a frameless window that draws its own
// background (a rounded body with a small curved arrow on its top edge
// pointing at the status item) and hosts one content widget inside it.
// Where there is no status item, the same window opens as an ordinary,
// decorated window.
#pragma once

#include <QPainterPath>
#include <QPointer>
#include <QWidget>

#include "gui/app/PopoverConfiguration.h"
#include "gui/app/PopoverGeometry.h"

namespace nexalis::gui::qt {

// Draws the popover's shape: the outline in the border colour (when there is
// one), then the fill over it, so body and arrow read as one shape with one
// outer border.
class PopoverWindowBackgroundView : public QWidget {
  Q_OBJECT

 public:
  PopoverWindowBackgroundView(const PopoverLook& look, QWidget* parent = nullptr);

  double arrowXLocation() const { return arrowXLocation_; }
  void setArrowXLocation(double x);

  // The shape in this view's coordinates: the arrow's outline, then the
  // body's rounded rectangle.
  QPainterPath shapePath() const;
  static QPainterPath shapePath(const PopoverShape& shape);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  PopoverLook look_;
  double arrowXLocation_ = 0;
};

class PopoverWindow : public QWidget {
  Q_OBJECT

 public:
  // The window copies the configuration's values.
  explicit PopoverWindow(const PopoverConfiguration& configuration, QWidget* parent = nullptr);

  const PopoverLook& look() const { return look_; }

  double arrowXLocation() const { return arrowXLocation_; }
  // Moves the arrow of the window and its background view and redraws.
  void setArrowXLocation(double x);

  // The background view once a content widget is hosted, else none.
  PopoverWindowBackgroundView* contentView() const { return backgroundView_; }
  QWidget* childContentView() const { return childContentView_; }
  // Hosts the widget inside the background view, inset by the border, the
  // arrow and the content insets; the previous one is taken out (and given
  // back to the caller's ownership: it is hidden and parentless). The same
  // widget again, or none, changes nothing.
  void setPopoverContentView(QWidget* content);

  // The window size for a content size: taller by the arrow's height.
  QSize frameSizeForContentSize(const QSize& content) const;

  // An ordinary, decorated window (no status item to hang from), or the
  // frameless popover.
  void setOrdinaryWindow(bool ordinary);
  bool isOrdinaryWindow() const { return ordinary_; }

  // Whether the shape is cut out with a mask (X11 without translucent
  // windows); tests may force it.
  bool usesMask() const { return useMask_; }
  void setUsesMask(bool useMask);

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void applyWindowKind();
  void updateMask();
  void roundChildCorners();

  PopoverLook look_;
  double arrowXLocation_ = 0;
  QPointer<QWidget> childContentView_;
  PopoverWindowBackgroundView* backgroundView_ = nullptr;
  bool ordinary_ = false;
  bool useMask_ = false;
};

}  // namespace nexalis::gui::qt
