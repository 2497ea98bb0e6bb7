/*
 * Draws a notification bar: a message, a line along the bottom and a close cross that fades in
 * while the pointer is over the bar. set() keeps the type, and painting and the cross's colour
 * look their style up from it again each time. Closing takes the bar out of its parent without
 * deleting it, so it can be shown again.
 */
#include "gui/qt/NXNotificationView.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPaintEvent>
#include <QPainter>
#include <QPropertyAnimation>

#include "gui/qt/NXColor.h"

namespace nexalis::gui::qt {
namespace {
constexpr int kFadeMs = 150;
}

NXNotificationCloseButton::NXNotificationCloseButton(QWidget* parent) : QAbstractButton(parent) {
  setFocusPolicy(Qt::NoFocus);
  setCursor(Qt::PointingHandCursor);
}

void NXNotificationCloseButton::setImageName(const QString& name, QColor color) {
  imageName_ = name;
  color_ = color;
  update();
}

void NXNotificationCloseButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(QPen(color_, 1.5));
  // The cross keeps 4 points from each edge: a 20 by 20 button gets its diagonals between 4 and
  // 16.
  QRectF box = QRectF(rect()).adjusted(4, 4, -4, -4);
  painter.drawLine(box.topLeft(), box.bottomRight());
  painter.drawLine(box.topRight(), box.bottomLeft());
}

// The opacity effect is built from closeButton_, so the class must declare the button before the
// effect: members are initialised in declaration order.
NXNotificationView::NXNotificationView(QWidget* parent)
    : QWidget(parent),
      messageTextField_(new NXNotificationLabel(this)),
      closeButton_(new NXNotificationCloseButton(this)),
      closeOpacity_(new QGraphicsOpacityEffect(closeButton_)) {
  setFocusPolicy(Qt::NoFocus);
  setAttribute(Qt::WA_Hover);
  messageTextField_->setAutoFillBackground(true);
  closeButton_->setToolTip(QStringLiteral("close"));
  closeButton_->setGraphicsEffect(closeOpacity_);
  // The cross's own enter and leave events reach eventFilter() this way, separately from those of
  // the whole bar.
  closeButton_->installEventFilter(this);
  connect(closeButton_, &QAbstractButton::clicked, this, &NXNotificationView::close);
  auto* layout = new QHBoxLayout(this);
  // The bottom margin of 1 keeps the label, which fills its background, off the line that
  // paintEvent() draws there.
  layout->setContentsMargins(12, 0, 8, 1);
  layout->addWidget(messageTextField_, 1);
  layout->addWidget(closeButton_, 0, Qt::AlignVCenter);
  set(kNotificationError, QString(), std::nullopt);
  showButton(false);
}

void NXNotificationView::set(int32_t type, const QString& text, const std::optional<QString>& url) {
  // Stored first, because setCloseImage() below reads the style from it.
  type_ = type;
  const NotificationStyle& style = NotificationStyleFor(type);
  messageTextField_->setMessage(text);
  messageTextField_->setUrl(url);
  // arg() applies to the link part alone, so a "%1" within the message stays as it is.
  messageTextField_->setToolTip(url ? text + QStringLiteral("\nLink: %1").arg(*url) : text);
  QPalette palette = messageTextField_->palette();
  palette.setColor(QPalette::Window, colorWithInt(style.fillColor));
  palette.setColor(QPalette::WindowText, Qt::black);
  messageTextField_->setPalette(palette);
  // Asks where the pointer is, so a notice that changes under it keeps the hover colour.
  setCloseImage(closeButton_->underMouse());
  update();
}

void NXNotificationView::showButton(bool shown) {
  buttonShown_ = shown;
  // No start value is set, so the fade begins at the current opacity; a pointer leaving halfway
  // through gives no jump. The effect is the parent and frees the animation if the bar goes first.
  auto* animation = new QPropertyAnimation(closeOpacity_, "opacity", closeOpacity_);
  animation->setDuration(kFadeMs);
  animation->setEndValue(shown ? 1.0 : 0.0);
  animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void NXNotificationView::close() {
  hide();
  // Removing the parent also sends ParentChange, which makes event() fade the cross out for the
  // next showing.
  setParent(nullptr);
}

void NXNotificationView::setCloseImage(bool hovered) {
  const NotificationStyle& style = NotificationStyleFor(type_);
  if (hovered) {
    closeButton_->setImageName(QString::fromUtf8(style.hoverCloseImage), colorWithInt(style.lineColor).darker(160));
  } else {
    closeButton_->setImageName(QString::fromUtf8(kNotificationCloseImage), colorWithInt(style.lineColor).darker(120));
  }
}

void NXNotificationView::paintEvent(QPaintEvent*) {
  const NotificationStyle& style = NotificationStyleFor(type_);
  QPainter painter(this);
  painter.setCompositionMode(QPainter::CompositionMode_SourceOver);
  painter.fillRect(rect(), colorWithInt(style.fillColor));
  // A pen 1 wide is centred on its line, so in a bar 30 high a line at 29.5 spans 29 to 30.
  painter.setPen(QPen(colorWithInt(style.lineColor), 1));
  // Along the bottom edge.
  painter.drawLine(QPointF(0, height() - 0.5), QPointF(width(), height() - 0.5));
}

void NXNotificationView::enterEvent(QEnterEvent* event) {
  showButton(true);
  QWidget::enterEvent(event);
}

void NXNotificationView::leaveEvent(QEvent* event) {
  showButton(false);
  QWidget::leaveEvent(event);
}

bool NXNotificationView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == closeButton_) {
    if (event->type() == QEvent::Enter) setCloseImage(true);
    if (event->type() == QEvent::Leave) setCloseImage(false);
  }
  // The event is observed and passed on, so the button still handles its own hovering and clicks.
  return QWidget::eventFilter(watched, event);
}

bool NXNotificationView::event(QEvent* event) {
  // Moved into another widget: the close button starts hidden.
  if (event->type() == QEvent::ParentChange) showButton(false);
  return QWidget::event(event);
}

}  // namespace nexalis::gui::qt
