/*
 * Configures a button for one device action at a time and checks what it then shows: title, image,
 * colours, size, the places of image and title, and the background in each pointer state. The
 * fixture sets up English texts first, because the tests compare titles with literal English
 * words. Some tests read the button's properties; others draw it into an image through Render and
 * look at single pixels. Qt widgets need a QApplication, so one must exist before a test
 * constructs its button.
 */
#include "gui/qt/DeviceActionButton.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QFontMetricsF>
#include <QImage>
#include <cmath>

#include "gui/base/Localizer.h"
#include "gui/model/DeviceActions.h"
#include "gui/qt/NXColor.h"
#include "gui/qt/NamedImageView.h"

namespace nexalis::gui::qt {
namespace {

class DeviceActionButtonTest : public ::testing::Test {
 protected:
  DeviceActionButtonTest() : localizer_(Settings()) {}

  static LocalizerSettings Settings() {
    LocalizerSettings settings;
    settings.resources = NX_GUI_BASE_RESOURCES;
    settings.preferredLanguages = {"en"};
    return settings;
  }

  // The image's memory starts undefined, so the transparent fill gives a known value to pixels
  // that the widget leaves alone.
  static QImage Render(QWidget& widget) {
    QImage image(widget.size(), QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    widget.render(&image);
    return image;
  }

  // Measures the title apart from the button, so the size test has a figure to compare with. The
  // huge rectangle and the single-line flag keep the text from being wrapped or bounded.
  static double TitleWidth(const QString& text, bool semibold) {
    QFont font = TvnButton::titleFont();
    font.setWeight(semibold ? QFont::DemiBold : QFont::Normal);
    return QFontMetricsF(font).boundingRect(QRectF(0, 0, 1e6, 1e6), Qt::TextSingleLine, text).width();
  }

  ScopedLocalizer localizer_;
};

TEST_F(DeviceActionButtonTest, EachActionsTitleImageColoursAndWeight) {
  struct Case {
    DeviceAction action;
    bool hidden, enabled;
    const char* title;  // the text of this key
    std::optional<std::string> image;
    uint32_t text, hovered, pressed;
    bool semibold;
  };
  const Case cases[] = {
      {DeviceAction::connect, false, true, "Connect", std::nullopt, 0x007AFF, 0xE4E4E4, 0xC4C4C4, true},
      {DeviceAction::connectBusy, false, false, "Connect", std::nullopt, 0x007AFF, 0xE4E4E4, 0xC4C4C4, true},
      {DeviceAction::disconnect, false, true, "Disconnect", "btn_dev_disconnect", 0xBD1A1A, 0xEAD8D8, 0xE6CBCB, false},
      {DeviceAction::share, false, true, "Share", "btn_dev_share", 0x007AFF, 0xCDE3F8, 0xBDDCFA, true},
      {DeviceAction::unshare, false, true, "Stop Sharing", "btn_dev_unshare", 0xBD1A1A, 0xEAD8D8, 0xE6CBCB, false},
      {DeviceAction::remove, false, true, "Remove", std::nullopt, 0xBD1A1A, 0xEAD8D8, 0xE6CBCB, false},
      {DeviceAction::decline, false, true, "Decline", std::nullopt, 0xBD1A1A, 0xE4E4E4, 0xC4C4C4, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(DeviceActionName(c.action));
    // A new button for each case: decline keeps an earlier image, so a shared button would make
    // the results depend on the order of the table.
    DeviceActionButton button;
    button.configure(c.action);
    EXPECT_EQ(button.action(), c.action);
    // A new Qt widget counts as hidden until it is shown, so false here proves that configure
    // showed the button.
    EXPECT_EQ(button.isHidden(), c.hidden);
    EXPECT_EQ(button.isEnabled(), c.enabled);
    EXPECT_EQ(button.text(), c.title);
    EXPECT_EQ(button.imageName(), c.image);
    EXPECT_EQ(button.icon().isNull(), !c.image.has_value());
    EXPECT_EQ(button.textColor(), colorWithInt(c.text));
    EXPECT_EQ(button.hoveredBgColor(), colorWithInt(c.hovered));
    EXPECT_EQ(button.pressedBgColor(), colorWithInt(c.pressed));
    EXPECT_EQ(button.normalBgColor(), colorWithInt(0xF1F1F1));
    EXPECT_EQ(button.useSemiboldFont(), c.semibold);
    // A disabled button draws its title grey.
    EXPECT_EQ(button.calcTextColor(), c.enabled ? colorWithInt(c.text) : TvnDeviceButton::disabledTextColor());
    EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
  }
}

TEST_F(DeviceActionButtonTest, NoneHidesTheButtonAndKeepsTheRest) {
  DeviceActionButton button;
  button.configure(DeviceAction::unshare);
  button.configure(DeviceAction::none);
  EXPECT_TRUE(button.isHidden());
  EXPECT_TRUE(button.isEnabled());
  EXPECT_EQ(button.text(), "Stop Sharing");
  EXPECT_EQ(button.imageName(), std::optional<std::string>("btn_dev_unshare"));
  EXPECT_EQ(button.textColor(), colorWithInt(0xBD1A1A));

  // Remove clears the image; decline keeps whatever image was there.
  button.configure(DeviceAction::remove);
  EXPECT_EQ(button.imageName(), std::nullopt);
  // Share puts an image back first; after remove there would be nothing for decline to keep.
  button.configure(DeviceAction::share);
  button.configure(DeviceAction::decline);
  EXPECT_EQ(button.imageName(), std::optional<std::string>("btn_dev_share"));
  EXPECT_FALSE(button.icon().isNull());
}

TEST_F(DeviceActionButtonTest, SizeFromTheTitleAndTheImage) {
  struct Case {
    DeviceAction action;
    const char* title;
    bool semibold;
    double image;  // width of the image part
  };
  const Case cases[] = {
      {DeviceAction::connect, "Connect", true, 8},
      {DeviceAction::remove, "Remove", false, 8},
      {DeviceAction::disconnect, "Disconnect", false, kNamedImageSize + 11 + 8},
      {DeviceAction::share, "Share", true, kNamedImageSize + 11 + 8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    DeviceActionButton button;
    button.configure(c.action);
    const QSizeF size = button.intrinsicContentSize();
    EXPECT_DOUBLE_EQ(size.height(), 30);
    // The last 8 is the space right of the title. A title 50.3 wide without an image gives 50.3 +
    // 8 + 8 = 66.3, and the size hint below rounds that up to 67.
    EXPECT_DOUBLE_EQ(size.width(), TitleWidth(c.title, c.semibold) + c.image + 8);
    EXPECT_EQ(button.sizeHint(), QSize(static_cast<int>(std::ceil(size.width())), 30));
  }
  // The weight counts: the same title is wider in semibold.
  DeviceActionButton regular;
  regular.configure(DeviceAction::decline);
  DeviceActionButton semibold;
  semibold.configure(DeviceAction::decline);
  // Both buttons carry decline's title and differ in weight alone, so a wider result can come only
  // from the font.
  semibold.setUseSemiboldFont(true);
  EXPECT_GT(semibold.intrinsicContentSize().width(), regular.intrinsicContentSize().width());
}

TEST_F(DeviceActionButtonTest, ImageStandsAtTheLeftEdgeAndTheTitleCentresInTheRest) {
  DeviceActionButton button;
  button.configure(DeviceAction::disconnect);
  button.resize(button.sizeHint());
  const ButtonTitle title = button.calcAttributedTitle(button.calcTextColor(), TvnButton::titleFont());
  // The image ends at 8 + kNamedImageSize and the title's area starts 3 further right. That area
  // is the title's width plus 16, so a centred title has about 8 free on either side.
  EXPECT_EQ(button.imageRect(title), QRectF(8, 7, kNamedImageSize, kNamedImageSize));
  EXPECT_EQ(button.titleRect(title), QRectF(kNamedImageSize + 11, 0, button.width() - kNamedImageSize - 11, 30));

  // Drawn: the image's red stroke left, nothing of it right of the title.
  const QImage image = Render(button);
  // Disconnect's 0xBD1A1A is (189, 26, 26) and passes; the background 0xF1F1F1 fails on green and
  // blue. The wide limits let blended edge pixels count too.
  auto reddish = [](QColor c) { return c.red() > 150 && c.green() < 120 && c.blue() < 120; };
  bool imageDrawn = false;
  // Row 15 is the middle of the 30 high button, and one reddish pixel in the image's columns is
  // enough.
  for (int x = 8; x < 8 + kNamedImageSize; ++x) imageDrawn = imageDrawn || reddish(image.pixelColor(x, 15));
  EXPECT_TRUE(imageDrawn);
  EXPECT_EQ(image.pixelColor(2, 15), colorWithInt(0xF1F1F1));
  EXPECT_EQ(image.pixelColor(button.width() - 3, 15), colorWithInt(0xF1F1F1));

  // Without an image the title has the whole button.
  button.configure(DeviceAction::remove);
  // The title made for disconnect is passed again: both expected rectangles follow from the
  // button's own size, not from the text.
  EXPECT_TRUE(button.imageRect(title).isNull());
  EXPECT_EQ(button.titleRect(title), QRectF(0, 0, button.width(), 30));
}

TEST_F(DeviceActionButtonTest, BackgroundByState) {
  DeviceActionButton button;
  button.configure(DeviceAction::unshare);
  button.resize(button.sizeHint());
  // The point lies left of and above the image, which starts at (8, 7), so its colour is the
  // background's.
  const QPoint edge(3, 3);
  EXPECT_EQ(Render(button).pixelColor(edge), colorWithInt(0xF1F1F1));

  QEnterEvent enter(QPointF(3, 3), QPointF(3, 3), QPointF(3, 3));
  // sendEvent delivers before it returns, so the hover state can be read at once without running
  // an event loop.
  QApplication::sendEvent(&button, &enter);
  ASSERT_TRUE(button.isHovered());
  EXPECT_EQ(button.calcBgColor(), colorWithInt(0xEAD8D8));
  EXPECT_EQ(Render(button).pixelColor(edge), colorWithInt(0xEAD8D8));

  // The pointer is still inside, so this also shows that the pressed colour wins over the hovered
  // one.
  button.setDown(true);
  EXPECT_EQ(Render(button).pixelColor(edge), colorWithInt(0xE6CBCB));
  button.setDown(false);

  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(&button, &leave);
  EXPECT_EQ(button.calcBgColor(), colorWithInt(0xF1F1F1));
}

}  // namespace
}  // namespace nexalis::gui::qt
