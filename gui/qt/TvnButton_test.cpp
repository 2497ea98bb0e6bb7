/*
 * Renders buttons into images and compares single pixels, next to direct checks of geometry,
 * cursors and state. The widgets are never shown: rendered() paints them on a transparent image,
 * and fillAt() and titleAt() sample it at points chosen for an 80 by 30 button with a full-block
 * title. loaded() builds a button the way a window description does, while tests that construct
 * one directly see it before its layer is set up. Hover is simulated by sending enter and leave
 * events.
 */
#include "gui/qt/TvnButton.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QEnterEvent>
#include <QIcon>
#include <QPainter>
#include <QPushButton>


namespace nexalis::gui::qt {
namespace {

// A title of one full block: its middle pixels are exactly the title colour.
const QString kBlock = QString::fromUtf8("\u2588");

QImage rendered(QWidget& widget) {
  QImage image(widget.size(), QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  // Without the flag for the window background, whatever the button leaves unpainted stays
  // transparent, which the corner test relies on.
  widget.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// Row 3 lies below the border and above the title, so it shows plain fill. The mask drops the
// alpha so that results compare with plain RGB numbers.
QRgb fillAt(const QImage& image) { return image.pixel(image.width() / 2, 3) & 0xFFFFFF; }
QRgb titleAt(const QImage& image) { return image.pixel(image.width() / 2, image.height() / 2) & 0xFFFFFF; }

class TvnButtonTest : public ::testing::Test {
 protected:
  // The unique_ptr owns the button, which has no parent.
  template <class Button>
  std::unique_ptr<Button> loaded() {
    auto button = std::make_unique<Button>(kBlock);
    button->awakeFromNib();
    button->resize(80, 30);
    return button;
  }
};

TEST_F(TvnButtonTest, FillAndTitleByState) {
  struct Case {
    const char* name;
    std::function<std::unique_ptr<TvnButton>()> make;
    bool down, enabled;
    QRgb fill, title;
  };
  // Both wrappers convert to the base pointer so that one table can hold every kind; calls still
  // reach the subclass colours.
  const auto blue = [this] { return std::unique_ptr<TvnButton>(loaded<TvnBlueButton>()); };
  const auto gray = [this] { return std::unique_ptr<TvnButton>(loaded<TvnGrayButton>()); };
  const auto plain = [] {
    auto button = std::make_unique<TvnButton>(kBlock);
    // The plain kind's awakeFromNib() does nothing, so the layer is set up here; otherwise the
    // style's bezel would be drawn instead of the fill being tested.
    button->setCornerRadius(TvnButton::DEFAULT_CORNER_RADIUS);
    button->resize(80, 30);
    return button;
  };
  // Disabling the blue button changes only its title, pressing changes only the fill, and the
  // plain button looks the same in both of its rows.
  const Case cases[] = {
      {"blue", blue, false, true, 0x007AFF, 0xFFFFFF},
      {"blue pressed", blue, true, true, 0x0068DA, 0xFFFFFF},
      {"blue disabled", blue, false, false, 0x007AFF, 0x808080},
      {"gray", gray, false, true, 0xF9F9F9, 0x000000},
      {"gray pressed", gray, true, true, 0xE8E8E8, 0x000000},
      {"gray disabled", gray, false, false, 0xF9F9F9, 0x000000},
      {"plain", plain, false, true, 0x000000, 0xFFFFFF},
      {"plain pressed disabled", plain, true, false, 0x000000, 0xFFFFFF},
  };
  for (const Case& c : cases) {
    // Names the table row in a failure message.
    SCOPED_TRACE(c.name);
    const std::unique_ptr<TvnButton> button = c.make();
    button->setDown(c.down);
    button->setEnabled(c.enabled);
    const QImage image = rendered(*button);
    EXPECT_EQ(fillAt(image), c.fill);
    EXPECT_EQ(titleAt(image), c.title);
  }
}

TEST_F(TvnButtonTest, GrayBorderComesAndGoes) {
  const auto button = loaded<TvnGrayButton>();
  ASSERT_TRUE(button->borderColor().has_value());
  EXPECT_EQ(button->borderColor()->rgb() & 0xFFFFFF, 0xC0C0C0u);
  EXPECT_EQ(button->borderWidth(), 1.0);
  // Pixel (40, 0) is the middle of the top edge, far from the corners. The one-point border fills
  // exactly row 0 there.
  EXPECT_EQ(rendered(*button).pixel(40, 0) & 0xFFFFFF, 0xC0C0C0u);

  // Removing the border leaves the layer, so the same pixel now shows the fill and not
  // transparency.
  button->setBorderColor(std::nullopt);
  EXPECT_EQ(button->borderWidth(), 0.0);
  EXPECT_EQ(rendered(*button).pixel(40, 0) & 0xFFFFFF, 0xF9F9F9u);
}

TEST_F(TvnButtonTest, CornersAreRounded) {
  const auto button = loaded<TvnBlueButton>();
  const QImage image = rendered(*button);
  // With a radius of 5 the corner's circle is centred on (5, 5). The middle of pixel (0, 0) is
  // about 6.4 away, so the pixel lies outside the shape and stays fully transparent.
  EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0);
  EXPECT_EQ(image.pixel(5, 15) & 0xFFFFFF, 0x007AFFu);
  button->setCornerRadius(0);
  EXPECT_EQ(rendered(*button).pixel(0, 0) & 0xFFFFFF, 0x007AFFu);
}

TEST_F(TvnButtonTest, ButtonsMadeInCodeHaveNoLayerUntilSetUp) {
  TvnButton button(kBlock);
  EXPECT_EQ(button.cornerRadius(), 5.0);
  EXPECT_FALSE(button.hasLayer());
  EXPECT_FALSE(button.borderColor().has_value());
  EXPECT_EQ(button.borderWidth(), 0.0);

  // Even a blue button has no layer after construction alone, because its constructors do not call
  // awakeFromNib().
  TvnBlueButton blue(kBlock);
  EXPECT_FALSE(blue.hasLayer());
  EXPECT_TRUE(blue.isBordered());
  blue.awakeFromNib();
  EXPECT_TRUE(blue.hasLayer());
  EXPECT_FALSE(blue.isBordered());

  // A border colour is enough to set up the layer, and the stored radius stays as it was.
  button.setBorderColor(QColor(Qt::red));
  EXPECT_TRUE(button.hasLayer());
  EXPECT_EQ(button.cornerRadius(), 5.0);
  EXPECT_EQ(button.borderWidth(), 1.0);
}

TEST_F(TvnButtonTest, CursorsAndFocusRings) {
  TvnButton plain;
  TvnBlueButton blue;
  TvnGrayButton gray;
  // Qt sets this attribute when a widget is given a cursor of its own, so false means the plain
  // button takes its parent's.
  EXPECT_FALSE(plain.testAttribute(Qt::WA_SetCursor));
  EXPECT_EQ(blue.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(gray.cursor().shape(), Qt::PointingHandCursor);

  // A push button that is not a TvnButton, and no button at all, both fall back to the default
  // radius.
  QPushButton platformButton;
  EXPECT_EQ(TvnButtonCell::focusRingRadius(&platformButton), 5.0);
  EXPECT_EQ(TvnButtonCell::focusRingRadius(nullptr), 5.0);
  blue.setCornerRadius(9);
  EXPECT_EQ(TvnButtonCell::focusRingRadius(&blue), 9.0);

  // The ring is two points wide in the keyboard-focus colour.
  QImage image(40, 20, QImage::Format_ARGB32);
  image.fill(Qt::white);
  QPainter painter(&image);
  TvnButtonCell::drawFocusRingMask(painter, QRectF(0, 0, 40, 20), &platformButton);
  // Painting must be finished before the image's pixels are read.
  painter.end();
  const QRgb focus = platformButton.palette().color(QPalette::Highlight).rgb() & 0xFFFFFF;
  // The path runs 1 point inside the frame and the stroke reaches 1 point to each side, so rows 0
  // and 1 are coloured and row 2 is not. Row 10 shows that the ring is not filled.
  EXPECT_EQ(image.pixel(20, 0) & 0xFFFFFF, focus);
  EXPECT_EQ(image.pixel(20, 1) & 0xFFFFFF, focus);
  EXPECT_EQ(image.pixel(20, 2) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_EQ(image.pixel(20, 10) & 0xFFFFFF, 0xFFFFFFu);
}

TEST_F(TvnButtonTest, TitleIsTheSystemFontAt13Points) {
  TvnButton button("Connect");
  const ButtonTitle title = button.calcAttributedTitle(button.calcTextColor(), TvnButton::titleFont());
  EXPECT_EQ(title.text, "Connect");
  EXPECT_EQ(title.font.pointSizeF(), 13.0);
  EXPECT_EQ(title.alignment, Qt::AlignCenter);
  EXPECT_EQ(title.color, QColor(Qt::white));
  // The hint adds 12 points of padding on each side, so it must exceed the bare text width.
  EXPECT_GT(button.sizeHint().width(), QFontMetrics(TvnButton::titleFont()).horizontalAdvance("Connect"));
}

// Checks the geometry first, then the painted pixels at the centres it gave. Centring is tested by
// comparing the space left of the image with the space right of the text, to within a point.
TEST_F(TvnButtonTest, AnImageStandsLeftOfTheTitle) {
  auto button = loaded<TvnBlueButton>();
  button->resize(120, 30);
  QPixmap red(16, 16);
  red.fill(Qt::red);
  button->setIcon(QIcon(red));
  button->setIconSize(QSize(16, 16));
  const ButtonTitle title = button->calcAttributedTitle(button->calcTextColor(), TvnButton::titleFont());
  const QRectF image = button->imageRect(title);
  const QRectF text = button->titleRect(title);
  EXPECT_EQ(image.size(), QSizeF(16, 16));
  EXPECT_EQ(image.center().y(), 15);
  EXPECT_DOUBLE_EQ(text.left(), image.right() + TvnButton::kImageTitleGap);
  // The two centred together.
  EXPECT_NEAR(image.left() - 0, 120 - (text.left() + TvnButton::titleSize(title).width()), 1.0);
  const QImage drawn = rendered(*button);
  EXPECT_EQ(drawn.pixel(image.center().toPoint()) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(drawn.pixel(text.center().toPoint()) & 0xFFFFFF, 0xFFFFFFu);
  EXPECT_GT(button->sizeHint().width(), 16 + TvnButton::titleSize(title).width());

  // Without an image the title takes the whole button.
  button->setIcon(QIcon());
  EXPECT_TRUE(button->imageRect(title).isNull());
  EXPECT_EQ(button->titleRect(title), QRectF(0, 0, 120, 30));
}

TEST_F(TvnButtonTest, CheckedStateIsPartOfTheState) {
  TvnButton button;
  EXPECT_FALSE(button.buttonState().checked);
  button.setCheckable(true);
  button.setChecked(true);
  EXPECT_TRUE(button.buttonState().checked);
  // Once the button is no longer checkable, the state must not report it as checked.
  button.setCheckable(false);
  EXPECT_FALSE(button.buttonState().checked);
}

QPixmap solid(QColor color) {
  QPixmap pixmap(10, 10);
  pixmap.fill(color);
  return pixmap;
}

// Sends the event straight to the widget, so neither a real pointer nor a shown window is needed.
// sendEvent() returns after the handler has run, so the hover flag is already up to date.
void hover(QWidget& widget, bool inside) {
  if (inside) {
    QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
    QCoreApplication::sendEvent(&widget, &enter);
  } else {
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&widget, &leave);
  }
}

TEST_F(TvnButtonTest, ImageButtonShowsItsHoverImageOnlyWhileHoveredAndEnabled) {
  TvnImageButton button;
  // The button has the size of the images, so they are drawn unscaled and pixel (5, 5) has their
  // solid colour.
  button.resize(10, 10);
  const QPixmap normal = solid(Qt::green);
  button.setImage(normal);
  hover(button, true);
  EXPECT_TRUE(button.isHovered());
  // No hover image: the normal one.
  EXPECT_EQ(rendered(button).pixel(5, 5) & 0xFFFFFF, QColor(Qt::green).rgb() & 0xFFFFFF);

  button.setHoverImage(solid(Qt::red));
  EXPECT_EQ(rendered(button).pixel(5, 5) & 0xFFFFFF, QColor(Qt::red).rgb() & 0xFFFFFF);
  // An equal cache key means the same pixmap contents, so setting the hover image did not replace
  // the normal one.
  EXPECT_EQ(button.image().cacheKey(), normal.cacheKey());

  button.setEnabled(false);
  EXPECT_EQ(rendered(button).pixel(5, 5) & 0xFFFFFF, QColor(Qt::green).rgb() & 0xFFFFFF);
  // Enabled again first, so that the checks below depend on the mouse leaving and not on the
  // disabled state.
  button.setEnabled(true);
  hover(button, false);
  EXPECT_FALSE(button.isHovered());
  EXPECT_EQ(button.imageToDraw().cacheKey(), normal.cacheKey());
}

}  // namespace
}  // namespace nexalis::gui::qt
