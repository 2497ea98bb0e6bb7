/*
 * Drives a real HyperlinkTextField with mouse events and reads back what it reports. The fixture
 * lays out one sentence with a link in a narrow field, asks hyperlinkInfos() for the link's
 * rectangles, and clicks or moves at points worked out from them, so a test needs no hard-coded
 * link position. A recording delegate collects the clicks. Rectangles depend on the field's width
 * and text, so they have to be fetched again after a resize or a new text.
 */
#include "gui/qt/HyperlinkTextField.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>

namespace nexalis::gui::qt {
namespace {

class ClickRecorder : public HyperlinkTextFieldDelegate {
 public:
  void linkClicked(HyperlinkTextField* field, const QString& url) override {
    fields.push_back(field);
    urls << url;
  }
  std::vector<HyperlinkTextField*> fields;
  QStringList urls;
};

// Being a QObject as well gives the field something whose destruction it can notice; a plain
// ClickRecorder does not.
class ObjectClickRecorder : public QObject, public ClickRecorder {};

// The link text starts after "Please read ", at index 12, and is 43 characters long, so it covers
// indexes 12 to 54, with plain words on both sides.
const QString kText = "Please read the terms of service and the privacy policy first.";
const QString kLinkText = "the terms of service and the privacy policy";

class HyperlinkTextFieldTest : public ::testing::Test {
 protected:
  // The tests rely on this font and width: the link has to wrap, and plain text has to stay at the
  // left edge of the link's first line, where x = 2 must miss the link.
  void SetUp() override {
    field.setFont(QFont("DejaVu Sans", 10));
    field.resize(150, 80);
    link = TextRange{static_cast<std::size_t>(kText.indexOf(kLinkText)), static_cast<std::size_t>(kLinkText.size())};
    field.setDelegate(&recorder, "https://127.0.0.1/terms", kText, link, QColor(Qt::blue));
  }

  // Sends a press and a release at the same point, rounded to whole pixels.
  void click(const QPointF& at, Qt::MouseButton button = Qt::LeftButton) {
    QTest::mouseClick(&field, button, {}, at.toPoint());
  }

  static QPointF centre(const LinkPiece& piece) {
    return {piece.rect.x + piece.rect.width / 2, piece.rect.y + piece.rect.height / 2};
  }

  HyperlinkTextField field;
  ClickRecorder recorder;
  TextRange link;
};

TEST_F(HyperlinkTextFieldTest, AWrappedLinkHasOnePiecePerLine) {
  EXPECT_EQ(field.stringValue(), kText);
  const std::vector<LinkPiece> pieces = field.hyperlinkInfos();
  // Stops the test here if there is no second piece, since pieces[1] is read below.
  ASSERT_GE(pieces.size(), 2u);
  for (const LinkPiece& piece : pieces) {
    // Each piece carries the range of the whole link, {12, 43}, and not just the part on its own
    // line.
    EXPECT_EQ(piece.range, link);
    EXPECT_EQ(piece.url, "https://127.0.0.1/terms");
    EXPECT_GT(piece.rect.width, 0);
    EXPECT_GT(piece.rect.height, 0);
  }
  EXPECT_GT(pieces[1].rect.y, pieces[0].rect.y);

  // Wide enough for one line: one piece.
  field.resize(1000, 40);
  EXPECT_EQ(field.hyperlinkInfos().size(), 1u);
}

TEST_F(HyperlinkTextFieldTest, AClickReportsTheLinkOnceOnEitherLine) {
  const std::vector<LinkPiece> pieces = field.hyperlinkInfos();
  ASSERT_GE(pieces.size(), 2u);
  click(centre(pieces[0]));
  EXPECT_EQ(recorder.urls, QStringList{"https://127.0.0.1/terms"});
  ASSERT_EQ(recorder.fields.size(), 1u);
  EXPECT_EQ(recorder.fields[0], &field);
  // The list grows from one entry to two, so the second line reports once as well.
  click(centre(pieces[1]));
  EXPECT_EQ(recorder.urls.size(), 2);

  // Outside the link, beyond the text, or another button: nothing.
  click(QPointF(2, pieces[0].rect.y + 2));
  click(QPointF(145, 78));
  click(centre(pieces[0]), Qt::RightButton);
  EXPECT_EQ(recorder.urls.size(), 2);
}

TEST_F(HyperlinkTextFieldTest, CharacterUnderAPoint) {
  const std::vector<LinkPiece> pieces = field.hyperlinkInfos();
  ASSERT_FALSE(pieces.empty());
  const std::optional<std::size_t> first = field.characterIndexAt(QPointF(pieces[0].rect.x + 1, centre(pieces[0]).y()));
  EXPECT_EQ(first, link.location);
  // The right half of the link's last character still hits it.
  const LinkPiece& last = pieces.back();
  // Half a pixel inside the right edge. A lookup of the nearest caret position would give 55 here;
  // the character itself is 12 + 43 - 1 = 54.
  const std::optional<std::size_t> end =
      field.characterIndexAt(QPointF(last.rect.x + last.rect.width - 0.5, centre(last).y()));
  EXPECT_EQ(end, link.location + link.length - 1);
  EXPECT_EQ(field.characterIndexAt(QPointF(-5, 5)), std::nullopt);
  // y = 79 is still inside the field, which is 80 high, but below the last line of text.
  EXPECT_EQ(field.characterIndexAt(QPointF(5, 79)), std::nullopt);
}

TEST_F(HyperlinkTextFieldTest, PointingHandOverLinksOnly) {
  const std::vector<LinkPiece> pieces = field.hyperlinkInfos();
  ASSERT_FALSE(pieces.empty());
  const auto move = [this](const QPointF& at) {
    // No button is held, and Qt passes such a move on just to widgets with mouse tracking, so this
    // depends on the field having it switched on.
    QMouseEvent event(QEvent::MouseMove, at, field.mapToGlobal(at), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(&field, &event);
  };
  move(centre(pieces[0]));
  EXPECT_TRUE(field.testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(field.cursor().shape(), Qt::PointingHandCursor);
  move(QPointF(2, pieces[0].rect.y + 2));
  EXPECT_EQ(field.cursor().shape(), Qt::ArrowCursor);
}

TEST_F(HyperlinkTextFieldTest, TextWithoutLinksHasNoPieces) {
  field.setStringValue("");
  EXPECT_TRUE(field.hyperlinkInfos().empty());
  field.setStringValue(kText);
  EXPECT_TRUE(field.hyperlinkInfos().empty());
  click(QPointF(20, 5));
  EXPECT_TRUE(recorder.urls.isEmpty());
}

TEST_F(HyperlinkTextFieldTest, TheWholeTitleAndRangesBeyondTheText) {
  field.setDelegate(&recorder, "https://127.0.0.1/a", "Sign up");
  ASSERT_EQ(field.hyperlinkInfos().size(), 1u);
  EXPECT_EQ(field.hyperlinkInfos()[0].range, (TextRange{0, 7}));

  field.setDelegate(&recorder, "https://127.0.0.1/b", "Sign up", TextRange{5, 100});
  ASSERT_EQ(field.hyperlinkInfos().size(), 1u);
  // "Sign up" has 7 characters, so a range from 5 keeps 7 - 5 = 2 of the 100 asked for. A start of
  // 50 leaves nothing and makes no link.
  EXPECT_EQ(field.hyperlinkInfos()[0].range, (TextRange{5, 2}));
  field.setDelegate(&recorder, "https://127.0.0.1/c", "Sign up", TextRange{50, 3});
  EXPECT_TRUE(field.hyperlinkInfos().empty());
}

TEST_F(HyperlinkTextFieldTest, TwoLinksEachReportTheirOwn) {
  field.resize(1000, 40);
  field.setDelegate(&recorder, "https://127.0.0.1/one", "one and two", TextRange{0, 3});
  QTextCharFormat plain;
  // addLink() keeps the text and the first link, where another setDelegate() would replace both.
  // "two" starts at index 8.
  field.addLink("https://127.0.0.1/two", TextRange{8, 3}, plain);
  const std::vector<LinkPiece> pieces = field.hyperlinkInfos();
  ASSERT_EQ(pieces.size(), 2u);
  // Clicked in reverse order, so the URLs must follow the point hit and not the order in which the
  // links were added.
  click(centre(pieces[1]));
  click(centre(pieces[0]));
  EXPECT_EQ(recorder.urls, (QStringList{"https://127.0.0.1/two", "https://127.0.0.1/one"}));
}

TEST_F(HyperlinkTextFieldTest, ADelegateThatWentAwayIsNotCalled) {
  auto delegate = std::make_unique<ObjectClickRecorder>();
  // Replaces the recorder but keeps the text and its link, which is why the recorder must still be
  // empty at the end.
  field.setLinkDelegate(delegate.get());
  EXPECT_EQ(field.linkDelegate(), delegate.get());
  const std::vector<LinkPiece> pieces = field.hyperlinkInfos();
  ASSERT_FALSE(pieces.empty());
  click(centre(pieces[0]));
  EXPECT_EQ(delegate->urls.size(), 1);
  delegate.reset();
  EXPECT_EQ(field.linkDelegate(), nullptr);
  click(centre(pieces[0]));
  field.setLinkDelegate(nullptr);
  click(centre(pieces[0]));
  EXPECT_TRUE(recorder.urls.isEmpty());
}

TEST_F(HyperlinkTextFieldTest, LinksAreDrawnInTheirColour) {
  field.resize(1000, 40);
  // U+2588 is a full block, so the centre of the link is solid text colour with no gap or smoothed
  // edge.
  field.setDelegate(&recorder, "https://127.0.0.1/x", QString::fromUtf8("\u2588\u2588\u2588 text"), TextRange{0, 3},
                    QColor(0x00, 0x00, 0xFF));
  const std::vector<LinkPiece> pieces = field.hyperlinkInfos();
  ASSERT_EQ(pieces.size(), 1u);
  QImage image(field.size(), QImage::Format_ARGB32);
  image.fill(Qt::white);
  field.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  EXPECT_EQ(image.pixel(centre(pieces[0]).toPoint()) & 0xFFFFFF, 0x0000FFu);
}

}  // namespace
}  // namespace nexalis::gui::qt
