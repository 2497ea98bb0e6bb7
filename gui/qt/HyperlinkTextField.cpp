/*
 * Shows text in which ranges of characters carry URLs, and tells a delegate when one is clicked.
 * There is no separate list of links: addLink() stores the URL in the character format under
 * kLinkProperty, and linkRuns() reads the runs back when hovering or clicking needs them. Painting
 * and hit testing call layOut() first, so positions match the current font and width, while the
 * size hints measure a clone. Text must be set before links are added, because replacing it drops
 * them.
 */
#include "gui/qt/HyperlinkTextField.h"

#include <QAbstractTextDocumentLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextLayout>
#include <algorithm>
#include <cmath>
#include <memory>

namespace nexalis::gui::qt {

HyperlinkTextField::HyperlinkTextField(QWidget* parent) : QWidget(parent) {
  document_.setDocumentMargin(0);
  document_.setUndoRedoEnabled(false);
  // Without tracking, moves arrive only while a button is held, and hovering would not change the
  // cursor.
  setMouseTracking(true);
  setFocusPolicy(Qt::NoFocus);
  QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
  // Wrapped text grows taller as it gets narrower, so layouts must ask heightForWidth().
  policy.setHeightForWidth(true);
  setSizePolicy(policy);
}

HyperlinkTextFieldDelegate* HyperlinkTextField::linkDelegate() const {
  // A delegate that is a QObject counts as gone once delegateObject_ reads null. Other delegates
  // have no such check, so they must stay alive until replaced.
  if (delegateIsObject_ && !delegateObject_) return nullptr;
  return delegate_;
}

void HyperlinkTextField::setLinkDelegate(HyperlinkTextFieldDelegate* delegate) {
  delegate_ = delegate;
  delegateObject_ = dynamic_cast<QObject*>(delegate);
  // Kept apart from the pointer, since a null delegateObject_ alone could mean either a destroyed
  // object or a delegate that was never a QObject.
  delegateIsObject_ = delegateObject_ != nullptr;
}

void HyperlinkTextField::setStringValue(const QString& text) {
  document_.setPlainText(text);
  updateGeometry();
  update();
}

QString HyperlinkTextField::stringValue() const { return document_.toPlainText(); }

void HyperlinkTextField::setDelegate(HyperlinkTextFieldDelegate* delegate, const QString& url, const QString& title) {
  setDelegate(delegate, url, title, TextRange{0, static_cast<std::size_t>(title.size())});
}

void HyperlinkTextField::setDelegate(HyperlinkTextFieldDelegate* delegate, const QString& url, const QString& title,
                                     const TextRange& range) {
  setDelegate(delegate, url, title, range, std::optional<QColor>());
}

void HyperlinkTextField::setDelegate(HyperlinkTextFieldDelegate* delegate, const QString& url, const QString& title,
                                     const TextRange& range, const std::optional<QColor>& color) {
  QTextCharFormat attributes;
  attributes.setFontUnderline(true);
  // With no colour given, the foreground stays unset and the link takes the palette's text colour
  // when painted.
  if (color) attributes.setForeground(*color);
  setDelegate(delegate, url, title, range, attributes);
}

void HyperlinkTextField::setDelegate(HyperlinkTextFieldDelegate* delegate, const QString& url, const QString& title,
                                     const TextRange& range, const QTextCharFormat& attributes) {
  setLinkDelegate(delegate);
  // This must come before addLink(), which cuts the range to the length of the text now in the
  // document.
  setStringValue(title);
  addLink(url, range, attributes);
}

void HyperlinkTextField::addLink(const QString& url, const TextRange& range, const QTextCharFormat& attributes) {
  const int length = static_cast<int>(document_.characterCount()) - 1;  // without the final paragraph end
  // Both ends are capped at the text length: in a 10-character text, location 6 with length 20
  // gives 6 to 10, and location 12 gives an empty range, which adds nothing.
  const int start = static_cast<int>(std::min<std::size_t>(range.location, static_cast<std::size_t>(length)));
  const int end = static_cast<int>(std::min<std::size_t>(range.location + range.length, static_cast<std::size_t>(length)));
  if (end <= start) return;
  QTextCursor cursor(&document_);
  cursor.setPosition(start);
  cursor.setPosition(end, QTextCursor::KeepAnchor);
  QTextCharFormat format = attributes;
  format.setProperty(kLinkProperty, url);
  // Merging keeps format properties that the new format doesn't set. Where two links overlap, the
  // later URL replaces the earlier one.
  cursor.mergeCharFormat(format);
  update();
}

// Must run before line or block positions are read. Each setting is compared first, so an
// unchanged font or width doesn't cause a new layout.
void HyperlinkTextField::layOut() const {
  if (document_.defaultFont() != font()) document_.setDefaultFont(font());
  const qreal width = contentsRect().width();
  if (document_.textWidth() != width) document_.setTextWidth(width);
}

std::vector<LinkRun> HyperlinkTextField::linkRuns() const {
  std::vector<LinkRun> runs;
  for (QTextBlock block = document_.begin(); block.isValid(); block = block.next()) {
    for (auto it = block.begin(); !it.atEnd(); ++it) {
      const QTextFragment fragment = it.fragment();
      if (!fragment.isValid()) continue;
      const QString url = fragment.charFormat().property(kLinkProperty).toString();
      if (url.isEmpty()) continue;
      const auto position = static_cast<std::size_t>(fragment.position());
      const auto length = static_cast<std::size_t>(fragment.length());
      // Neighbouring fragments of one link (split by other attributes) are one run.
      if (!runs.empty() && runs.back().url == url.toStdString() &&
          runs.back().range.location + runs.back().range.length == position) {
        // Fragments at 0 to 4 and 4 to 7 with one URL become a single run of length 7. A paragraph
        // break takes up a position, so a link spanning two paragraphs gives two runs.
        runs.back().range.length += length;
      } else {
        runs.push_back(LinkRun{TextRange{position, length}, url.toStdString()});
      }
    }
  }
  return runs;
}

// Gives one rectangle, in widget coordinates, for each laid-out line the range touches. With lines
// covering 0 to 8 and 8 to 15, the range 3 to 12 yields 3 to 8 and 8 to 12. The caller must have
// called layOut().
std::vector<LinkRect> HyperlinkTextField::rectsForRange(const TextRange& range) const {
  std::vector<LinkRect> rects;
  const QPointF origin = contentsRect().topLeft();
  const auto rangeEnd = static_cast<int>(range.location + range.length);
  for (QTextBlock block = document_.begin(); block.isValid(); block = block.next()) {
    const int blockStart = block.position();
    if (blockStart >= rangeEnd) break;
    if (blockStart + block.length() <= static_cast<int>(range.location)) continue;
    const QTextLayout* layout = block.layout();
    const QPointF blockOrigin = origin + document_.documentLayout()->blockBoundingRect(block).topLeft();
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      const int lineStart = blockStart + line.textStart();
      const int lineEnd = lineStart + line.textLength();
      const int start = std::max(lineStart, static_cast<int>(range.location));
      const int end = std::min(lineEnd, rangeEnd);
      if (end <= start) continue;
      // cursorToX() counts from the start of the block, while the range counts from the start of
      // the document.
      const qreal x1 = line.cursorToX(start - blockStart);
      const qreal x2 = line.cursorToX(end - blockStart);
      // In right-to-left text the end can lie left of the start, so the smaller x is the left edge
      // and the width is the absolute difference.
      rects.push_back(LinkRect{blockOrigin.x() + std::min(x1, x2), blockOrigin.y() + line.y(), std::abs(x2 - x1),
                               line.height()});
    }
  }
  return rects;
}

std::vector<LinkPiece> HyperlinkTextField::hyperlinkInfos() const {
  layOut();
  return linkPieces(linkRuns(), [this](const TextRange& range) { return rectsForRange(range); });
}

std::optional<std::size_t> HyperlinkTextField::characterIndexAt(const QPointF& point) const {
  layOut();
  const QPointF local = point - contentsRect().topLeft();
  for (QTextBlock block = document_.begin(); block.isValid(); block = block.next()) {
    const QRectF blockRect = document_.documentLayout()->blockBoundingRect(block);
    if (!blockRect.contains(local)) continue;
    const QTextLayout* layout = block.layout();
    const QPointF inBlock = local - blockRect.topLeft();
    for (int i = 0; i < layout->lineCount(); ++i) {
      const QTextLine line = layout->lineAt(i);
      if (inBlock.y() < line.y() || inBlock.y() >= line.y() + line.height()) continue;
      // naturalTextWidth() covers only the text itself, so the blank space after a short line is
      // no hit.
      if (inBlock.x() < line.x() || inBlock.x() >= line.x() + line.naturalTextWidth()) return std::nullopt;
      // CursorOnCharacter picks the character under the point; the default would round to the
      // nearest gap between characters and could name the next one.
      const int cursor = line.xToCursor(inBlock.x(), QTextLine::CursorOnCharacter);
      // Capped at the line's last character, so a point at its far edge isn't taken for the start
      // of the next line.
      const int index = std::min(cursor, line.textStart() + line.textLength() - 1);
      if (index < line.textStart()) return std::nullopt;
      return static_cast<std::size_t>(block.position() + index);
    }
  }
  return std::nullopt;
}

namespace {

// The text's size unwrapped (width -1) or wrapped at a width.
QSizeF measuredSize(const QTextDocument& document, const QFont& font, qreal width) {
  // Measuring a clone leaves the wrap width of document_ alone, which painting and hit testing
  // rely on.
  std::unique_ptr<QTextDocument> measure(document.clone());
  measure->setDocumentMargin(0);
  measure->setDefaultFont(font);
  measure->setTextWidth(width);
  return measure->size();
}

}  // namespace

QSize HyperlinkTextField::sizeHint() const {
  const QSizeF size = measuredSize(document_, font(), -1);
  const QMargins margins = contentsMargins();
  return QSize(static_cast<int>(std::ceil(size.width())) + margins.left() + margins.right(),
               static_cast<int>(std::ceil(size.height())) + margins.top() + margins.bottom());
}

int HyperlinkTextField::heightForWidth(int width) const {
  const QMargins margins = contentsMargins();
  // The text wraps inside the margins: at width 200 with 5 on each side it is measured at 190. A
  // fractional height is rounded up so the last line isn't cut.
  const QSizeF size = measuredSize(document_, font(), width - margins.left() - margins.right());
  return static_cast<int>(std::ceil(size.height())) + margins.top() + margins.bottom();
}

void HyperlinkTextField::paintEvent(QPaintEvent*) {
  layOut();
  QPainter painter(this);
  painter.translate(contentsRect().topLeft());
  QAbstractTextDocumentLayout::PaintContext context;
  context.palette = palette();
  // The document layout draws plain text in the Text role, so that role is given the WindowText
  // colour that labels use on a window background.
  context.palette.setColor(QPalette::Text, palette().color(QPalette::WindowText));
  document_.documentLayout()->draw(&painter, context);
}

void HyperlinkTextField::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  layOut();
}

void HyperlinkTextField::changeEvent(QEvent* event) {
  QWidget::changeEvent(event);
  if (event->type() == QEvent::FontChange) {
    // layOut() picks up the new font at the next paint; here the parent layout only learns that
    // the size hints have changed.
    updateGeometry();
    update();
  }
}

void HyperlinkTextField::updateCursor(const QPointF& point) {
  if (isOverLink(hyperlinkInfos(), point.x(), point.y())) {
    setCursor(Qt::PointingHandCursor);
  } else {
    unsetCursor();
  }
}

void HyperlinkTextField::mouseMoveEvent(QMouseEvent* event) {
  updateCursor(event->position());
  event->accept();
}

// Accepting the press keeps it from passing to the parent, so the matching release comes to this
// widget.
void HyperlinkTextField::mousePressEvent(QMouseEvent* event) { event->accept(); }

void HyperlinkTextField::mouseReleaseEvent(QMouseEvent* event) {
  event->accept();
  if (event->button() != Qt::LeftButton) return;
  // Links are looked up where the button is released, and the list is complete before the first
  // callback, so a delegate that changes the text doesn't disturb the loop.
  const std::vector<LinkPiece> links = linksToReport(hyperlinkInfos(), characterIndexAt(event->position()));
  for (const LinkPiece& link : links) {
    // The delegate may go away while handling an earlier link.
    HyperlinkTextFieldDelegate* delegate = linkDelegate();
    if (!delegate) return;
    delegate->linkClicked(this, QString::fromStdString(link.url));
  }
}

void HyperlinkTextField::leaveEvent(QEvent* event) {
  QWidget::leaveEvent(event);
  unsetCursor();
}

}  // namespace nexalis::gui::qt
