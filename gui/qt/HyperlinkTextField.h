// A read-only text with clickable links. A link is a range of the text
// carrying the link property (its URL); a click on a link reports the URL to
// the link delegate, once per link even when the link wraps over two lines,
// and the pointing-hand cursor shows over links. The field opens nothing
// itself: its delegate decides (web pages open through the Workspace, which
// opens only http and https addresses).
#pragma once

#include <QPointer>
#include <QTextCharFormat>
#include <QTextDocument>
#include <QWidget>
#include <optional>
#include <vector>

#include "gui/app/LinkPieces.h"

namespace nexalis::gui::qt {

class HyperlinkTextField;

class HyperlinkTextFieldDelegate {
 public:
  virtual ~HyperlinkTextFieldDelegate() = default;
  virtual void linkClicked(HyperlinkTextField* field, const QString& url) = 0;
};

class HyperlinkTextField : public QWidget {
 public:
  // The character property holding a link's URL.
  static constexpr int kLinkProperty = QTextFormat::UserProperty + 0x4E58;  // NXLinkAttributeName

  explicit HyperlinkTextField(QWidget* parent = nullptr);

  // The delegate is not owned; when it is a QObject the field forgets it as
  // soon as it is destroyed.
  HyperlinkTextFieldDelegate* linkDelegate() const;
  void setLinkDelegate(HyperlinkTextFieldDelegate* delegate);

  // Plain text without links.
  void setStringValue(const QString& text);
  QString stringValue() const;

  // The link covers the whole title.
  void setDelegate(HyperlinkTextFieldDelegate* delegate, const QString& url, const QString& title);
  // No colour.
  void setDelegate(HyperlinkTextFieldDelegate* delegate, const QString& url, const QString& title,
                   const TextRange& range);
  // Single underline and, when given, the colour.
  void setDelegate(HyperlinkTextFieldDelegate* delegate, const QString& url, const QString& title,
                   const TextRange& range, const std::optional<QColor>& color);
  // The delegate, the title as the text, and the attributes with the link
  // over the range (clipped to the title).
  void setDelegate(HyperlinkTextFieldDelegate* delegate, const QString& url, const QString& title,
                   const TextRange& range, const QTextCharFormat& attributes);
  // Adds a link over a range of the current text.
  void addLink(const QString& url, const TextRange& range, const QTextCharFormat& attributes);

  // The link pieces of the current text in the field's coordinates: one per
  // rectangle a link occupies, none for a text without links.
  std::vector<LinkPiece> hyperlinkInfos() const;
  // The character under a point of the field, none where there is none.
  std::optional<std::size_t> characterIndexAt(const QPointF& point) const;

  QSize sizeHint() const override;
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;

 protected:
  void paintEvent(QPaintEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void changeEvent(QEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void leaveEvent(QEvent* event) override;

 private:
  // The text laid out like the field: its width, its font.
  void layOut() const;
  std::vector<LinkRun> linkRuns() const;
  std::vector<LinkRect> rectsForRange(const TextRange& range) const;
  void updateCursor(const QPointF& point);

  mutable QTextDocument document_;
  HyperlinkTextFieldDelegate* delegate_ = nullptr;
  QPointer<QObject> delegateObject_;
  bool delegateIsObject_ = false;
};

}  // namespace nexalis::gui::qt
