/*
 * Draws and hosts the popover: a background view paints the body and arrow, and the window around
 * it holds one content widget, inset to fit the shape. Both the painting and the optional mask
 * take their outline from popoverShape, fed with the current size, the arrow's position and the
 * look, so they agree. The window keeps its own copy of the arrow's position and passes it on,
 * since the background view is made only with the first content. Changes of size, arrow, window
 * kind or mask use each end in updateMask.
 */
#include "gui/qt/PopoverWindow.h"

#include <QGridLayout>
#include <QGuiApplication>
#include <QPainter>
#include <QRegion>
#include <QResizeEvent>

namespace nexalis::gui::qt {

namespace {

// The palette colour is looked up at each call, so a changed palette shows at the next paint.
// fromRgb ignores the alpha byte, so a fixed colour is opaque.
QColor ToQColor(const PopoverColor& color, const QWidget& widget) {
  if (color.windowBackground) return widget.palette().color(QPalette::Window);
  return QColor::fromRgb(static_cast<QRgb>(color.rgb));
}

PopoverRect RectOf(const QRect& rect) { return PopoverRect{0, 0, double(rect.width()), double(rect.height())}; }

}  // namespace

PopoverWindowBackgroundView::PopoverWindowBackgroundView(const PopoverLook& look, QWidget* parent)
    : QWidget(parent), look_(look) {
  setAttribute(Qt::WA_TranslucentBackground);
  setAutoFillBackground(false);
}

void PopoverWindowBackgroundView::setArrowXLocation(double x) {
  arrowXLocation_ = x;
  update();
}

// One curve climbs from the arrow's start to the tip, a second descends to its end, and a line
// closes the base. The body is added as a separate subpath.
QPainterPath PopoverWindowBackgroundView::shapePath(const PopoverShape& shape) {
  QPainterPath path;
  path.moveTo(shape.arrowStart.x, shape.arrowStart.y);
  path.cubicTo(shape.leftControl1.x, shape.leftControl1.y, shape.leftControl2.x, shape.leftControl2.y, shape.tip.x,
               shape.tip.y);
  path.cubicTo(shape.rightControl1.x, shape.rightControl1.y, shape.rightControl2.x, shape.rightControl2.y,
               shape.arrowEnd.x, shape.arrowEnd.y);
  path.lineTo(shape.arrowStart.x, shape.arrowStart.y);
  path.closeSubpath();
  path.addRoundedRect(QRectF(shape.body.x, shape.body.y, shape.body.width, shape.body.height), shape.cornerRadius,
                      shape.cornerRadius);
  // The arrow overlaps the body's top edge: both count as inside.
  path.setFillRule(Qt::WindingFill);
  return path;
}

QPainterPath PopoverWindowBackgroundView::shapePath() const {
  return shapePath(popoverShape(RectOf(rect()), arrowXLocation_, look_));
}

void PopoverWindowBackgroundView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  PopoverShape shape = popoverShape(RectOf(rect()), arrowXLocation_, look_);
  QPainterPath path = shapePath(shape);
  if (shape.stroked && look_.borderColor) {
    // The stroke is centred on the path and the fill then covers its inner half: a line of width 2
    // shows 1 outside.
    painter.strokePath(path, QPen(ToQColor(*look_.borderColor, *this), shape.lineWidth));
  }
  painter.fillPath(path, ToQColor(look_.backgroundColor, *this));
}

PopoverWindow::PopoverWindow(const PopoverConfiguration& configuration, QWidget* parent)
    : QWidget(parent), look_(PopoverLook::of(configuration)) {
  // Without a compositor an X11 window cannot be translucent: the shape is
  // cut out instead.
  useMask_ = QGuiApplication::platformName() == QLatin1String("xcb");
  setWindowTitle(QStringLiteral("Tarvelon"));
  // Comes after useMask_ is set, because it ends up in updateMask, which reads it.
  applyWindowKind();
}

void PopoverWindow::applyWindowKind() {
  // Read first because setWindowFlags hides the window; at the end it is shown again if it was
  // visible.
  const bool wasVisible = isVisible();
  // A decorated window paints an opaque background around the shape's
  // rounded corners; the popover leaves them see-through.
  setAttribute(Qt::WA_TranslucentBackground, !ordinary_);
  if (ordinary_) {
    setWindowFlags(Qt::Window);
  } else {
    setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::NoDropShadowWindowHint);
  }
  updateMask();
  if (wasVisible) show();
}

void PopoverWindow::setOrdinaryWindow(bool ordinary) {
  if (ordinary_ == ordinary) return;
  ordinary_ = ordinary;
  applyWindowKind();
}

void PopoverWindow::setUsesMask(bool useMask) {
  useMask_ = useMask;
  updateMask();
}

void PopoverWindow::setArrowXLocation(double x) {
  arrowXLocation_ = x;
  // Before the first content there is no background view; the stored value reaches it when it is
  // made.
  if (backgroundView_ != nullptr) backgroundView_->setArrowXLocation(x);
  updateMask();
}

void PopoverWindow::setPopoverContentView(QWidget* content) {
  if (content == nullptr || content == childContentView_) return;
  if (backgroundView_ == nullptr) {
    backgroundView_ = new PopoverWindowBackgroundView(look_, this);
    backgroundView_->setArrowXLocation(0);
    auto* layout = new QGridLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(backgroundView_, 0, 0);
    auto* inner = new QGridLayout(backgroundView_);
    inner->setSpacing(0);
    backgroundView_->setArrowXLocation(arrowXLocation_);
  }
  // The pointer is a QPointer, so content deleted elsewhere reads as null and is skipped. The
  // filter goes first, so the old widget's later resizes no longer arrive here.
  if (childContentView_ != nullptr) {
    childContentView_->removeEventFilter(this);
    backgroundView_->layout()->removeWidget(childContentView_);
    childContentView_->hide();
    childContentView_->setParent(nullptr);
  }
  childContentView_ = content;
  const EdgeInsets insets = contentViewInsets(look_);
  // The cast relies on the background view's layout being the grid made above.
  auto* inner = static_cast<QGridLayout*>(backgroundView_->layout());
  inner->setContentsMargins(int(insets.left), int(insets.top), int(insets.right), int(insets.bottom));
  inner->addWidget(content, 0, 0);
  // Watches for resizes, since the content's mask depends on its size.
  content->installEventFilter(this);
  content->show();
  // Needed here too: content that already has its final size may get no further resize event.
  roundChildCorners();
}

QSize PopoverWindow::frameSizeForContentSize(const QSize& content) const {
  PopoverRect frame =
      frameRectForContentRect(PopoverRect{0, 0, double(content.width()), double(content.height())}, look_);
  return QSize(int(frame.width), int(frame.height));
}

void PopoverWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  updateMask();
}

bool PopoverWindow::eventFilter(QObject* watched, QEvent* event) {
  // The event is only observed and still reaches the content.
  if (watched == childContentView_ && event->type() == QEvent::Resize) roundChildCorners();
  return QWidget::eventFilter(watched, event);
}

void PopoverWindow::updateMask() {
  if (!useMask_ || ordinary_) {
    clearMask();
    return;
  }
  PopoverShape shape = popoverShape(RectOf(rect()), arrowXLocation_, look_);
  QPainterPath path = PopoverWindowBackgroundView::shapePath(shape);
  // The outline is half outside the path: keep it visible.
  QPainterPathStroker stroker;
  stroker.setWidth(shape.stroked ? shape.lineWidth : 0);
  // The region is made of whole pixels, so the cut edge is not antialiased. Winding fill keeps the
  // overlap of arrow and body inside.
  setMask(QRegion(path.united(stroker.createStroke(path)).toFillPolygon().toPolygon(), Qt::WindingFill));
}

void PopoverWindow::roundChildCorners() {
  // Only the bottom corners of the content are rounded: its top meets the
  // body's straight top edge under the arrow.
  if (childContentView_ == nullptr) return;
  const QRectF bounds = childContentView_->rect();
  const double r = look_.cornerRadius;
  if (r <= 0 || bounds.isEmpty()) {
    childContentView_->clearMask();
    return;
  }
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);
  path.addRoundedRect(bounds, r, r);
  // This strip squares the top corners again: at radius 5 it covers the first 5 rows. Content
  // lower than the radius limits the strip to its own height.
  path.addRect(QRectF(bounds.left(), bounds.top(), bounds.width(), std::min(bounds.height(), r)));
  // QRegion fills odd-even by default, which would punch out the overlap of the two rectangles;
  // simplified() merges them first.
  childContentView_->setMask(QRegion(path.simplified().toFillPolygon().toPolygon()));
}

}  // namespace nexalis::gui::qt
