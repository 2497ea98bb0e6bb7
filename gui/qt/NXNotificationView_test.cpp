/*
 * Exercises the notification bar through a real page or as a widget of its own: colours,
 * placement, text cutting, tooltips, links, hover and closing. Tests that need a page build a
 * ShownPage, whose constructor loads and shows the view, so the bar's controller exists before a
 * notice is sent. Notices then go in through the page and the results are read back from the bar,
 * which is one widget that is restyled, detached and attached again rather than rebuilt. Tests of
 * tooltips and links call set() directly, since no page is involved.
 */
#include "gui/qt/NXNotificationView.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QImage>
#include <QTest>

#include "gui/qt/NXColor.h"
#include "gui/qt/NXPageController.h"
#include "gui/testing/RecordingWorkspace.h"

namespace nexalis::gui::qt {
namespace {

constexpr int kPopoverContentWidth = 360;  // points, the popover's page width

// A page shown at a known size, with its bar.
struct ShownPage {
  // Calling view() loads the page, which makes the notification controller that bar()
  // dereferences. The width of 320 returns in the geometry checks, and a page that was not shown
  // would make every isVisible() check on the bar fail.
  ShownPage() {
    page.view()->resize(320, 240);
    page.view()->show();
  }
  NXNotificationView* bar() { return page.notification()->notificationView(); }
  NXPageController page;
};

TEST(NotificationBar, FourStylesFillAndLineColours) {
  struct Case {
    int32_t type;
    uint32_t fill;
    uint32_t line;
    const char* hoverImage;
  } cases[] = {
      {0, 0xFD7B7B, 0xE36E6E, "Red_hover_cross"},
      {1, 0xFDE07B, 0xE3C96E, "Yelow_hover_cross"},
      {2, 0x9AFACC, 0x83D4AD, "Green_hover_cross"},
      {3, 0xBBDDFD, 0xA7C6E3, "Blue_hover_cross"},
  };
  // One page serves the four cases, so each round after the first also checks that the colours of
  // the previous type are replaced.
  ShownPage shown;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    shown.page.showNotification(QStringLiteral("Notice"), c.type);
    NXNotificationView* bar = shown.bar();
    ASSERT_EQ(bar->type(), c.type);
    ASSERT_EQ(bar->height(), kNotificationHeight);
    QImage image = bar->grab().toImage();
    // The image counts device pixels and the bar counts points. Equal heights mean a scale of 1,
    // so the coordinates below can be used for both.
    ASSERT_EQ(image.height(), kNotificationHeight);
    // Right of the close button's place, so only the bar's own drawing shows.
    EXPECT_EQ(image.pixelColor(2, 2).rgb() & 0xFFFFFF, c.fill);
    // A QRgb carries alpha in its top byte, which the mask drops: an opaque 0xFFFD7B7B becomes
    // 0xFD7B7B and compares with the table.
    EXPECT_EQ(image.pixelColor(2, kNotificationHeight / 2).rgb() & 0xFFFFFF, c.fill);
    // The line along the bottom edge.
    EXPECT_EQ(image.pixelColor(image.width() / 2, kNotificationHeight - 1).rgb() & 0xFFFFFF, c.line);
    EXPECT_EQ(bar->messageTextField()->palette().color(QPalette::Window), colorWithInt(c.fill));
    EXPECT_EQ(NotificationStyleFor(c.type).hoverCloseImage, std::string(c.hoverImage));
  }
  EXPECT_EQ(kErrorNotificationStylePtr->fillColor, 0xFD7B7Bu);
  EXPECT_EQ(kInfoNotificationStylePtr->fillColor, 0xBBDDFDu);
  // A type outside the table is drawn as information rather than read past it.
  EXPECT_EQ(&NotificationStyleFor(4), kInfoNotificationStylePtr);
  // A negative type takes the same fallback. Comparing addresses shows that the shared style
  // object itself is returned, not another one with equal colours.
  EXPECT_EQ(&NotificationStyleFor(-1), kInfoNotificationStylePtr);
}

TEST(NotificationBar, ErrorAndInfoNoticesPinnedToTheTopOfThePage) {
  ShownPage shown;
  shown.page.notifyError("Failed");
  NXNotificationView* bar = shown.bar();
  EXPECT_EQ(bar->parentWidget(), shown.page.view());
  EXPECT_EQ(bar->type(), kNotificationError);
  // The width is the 320 given by ShownPage, while the height is the bar's own.
  EXPECT_EQ(bar->geometry(), QRect(0, 0, 320, kNotificationHeight));
  EXPECT_EQ(shown.page.notification()->text(), "Failed");

  shown.page.notifyInfo("Done");
  EXPECT_EQ(shown.bar(), bar);  // the same bar, re-used
  EXPECT_EQ(bar->type(), kNotificationInfo);
  EXPECT_EQ(shown.page.notification()->text(), "Done");

  // Leading and trailing edges follow the page.
  shown.page.view()->resize(400, 240);
  // No event loop has to run first: resizing a visible widget sends its resize event at once, and
  // the page's event filter sets the bar's geometry from it.
  EXPECT_EQ(bar->geometry(), QRect(0, 0, 400, kNotificationHeight));
}

// The bar is one line high: a message wider than the popover's page shows
// whole words only, ends in "…" and fits the label; the whole message stays
// the bar's text and its tooltip.
TEST(NotificationBar, LongMessagesEndAtAWholeWordWithAnEllipsis) {
  // A single QChar, which is why chopped(1) below removes exactly the ellipsis.
  const QString ellipsis = QStringLiteral("\u2026");
  struct Case {
    const char* name;
    QString message;
  } cases[] = {
      {"sentence",
       QStringLiteral("Your subscription ends in three days: renew it from the account page to keep sharing "
                      "every device between your computers without interruption")},
      {"two lines", QStringLiteral("The service will be down for maintenance tonight\nbetween midnight and two "
                                   "in the morning, please plan your connections accordingly")},
      {"one long word", QString(200, QLatin1Char('w'))},
  };
  ShownPage shown;
  shown.page.view()->resize(kPopoverContentWidth, 240);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    shown.page.showNotification(c.message, kNotificationInfo);
    NXNotificationView* bar = shown.bar();
    // Delivers events that are still queued, such as layout requests, so the text is read after
    // the label has its final width.
    QCoreApplication::sendPostedEvents();
    NXNotificationLabel* label = bar->messageTextField();
    const QString shownText = label->text();
    ASSERT_TRUE(shownText.endsWith(ellipsis)) << shownText.toStdString();
    // Measured with the label's own font against the area inside its margins, the space the text
    // really has.
    EXPECT_LE(label->fontMetrics().horizontalAdvance(shownText), label->contentsRect().width());
    QString line = c.message;
    // The bar shows a line break as a space. One character replaces one character, so positions in
    // the line still match those in the message.
    line.replace(QLatin1Char('\n'), QLatin1Char(' '));
    const QString words = shownText.chopped(1);
    // What is left without the ellipsis has to be an unchanged beginning of the message. If the
    // label showed "Your subscription…", words would have 17 characters and line.at(17) would be
    // the space before "ends", so the cut also drops that space.
    ASSERT_TRUE(line.startsWith(words));
    // The message of 200 letters has no space to cut at, so for it the checks on the ellipsis, the
    // width and the beginning are enough.
    if (line.contains(QLatin1Char(' '))) {
      // Cut between two words, never inside one.
      EXPECT_FALSE(words.isEmpty());
      EXPECT_EQ(line.at(words.size()), QLatin1Char(' ')) << words.toStdString();
    }
    EXPECT_EQ(shown.page.notification()->text(), c.message);
    EXPECT_EQ(label->toolTip(), c.message);
    EXPECT_EQ(bar->width(), kPopoverContentWidth);
  }
  // A message that fits is shown whole.
  shown.page.showNotification(QStringLiteral("Saved"), kNotificationInfo);
  EXPECT_EQ(shown.bar()->messageTextField()->text(), "Saved");
  // Widening the page shows more of a cut message.
  const QString longMessage = cases[0].message;
  shown.page.showNotification(longMessage, kNotificationInfo);
  QCoreApplication::sendPostedEvents();
  // This length is taken while the page is still 360 wide and counts the ellipsis too.
  const qsizetype narrow = shown.bar()->messageTextField()->text().size();
  // The message has 141 characters, so a width of 4000 leaves about 28 points for each and nothing
  // needs cutting.
  shown.page.view()->resize(4000, 240);
  QCoreApplication::sendPostedEvents();
  EXPECT_EQ(shown.bar()->messageTextField()->text(), longMessage);
  EXPECT_LT(narrow, longMessage.size());
}

TEST(NotificationBar, TooltipsWithAndWithoutALink) {
  NXNotificationView bar;
  // With a link, the tooltip gets a second line that names the target, and the pointing hand shows
  // that the text can be clicked.
  bar.set(kNotificationWarning, QStringLiteral("Read more"), QStringLiteral("https://127.0.0.1/news"));
  EXPECT_EQ(bar.messageTextField()->toolTip(), "Read more\nLink: https://127.0.0.1/news");
  EXPECT_EQ(bar.messageTextField()->cursor().shape(), Qt::PointingHandCursor);
  EXPECT_EQ(bar.closeButton()->toolTip(), "close");
  // The same bar is set again without a link, so the tooltip line, the stored address and the
  // cursor of the earlier notice all have to go.
  bar.set(kNotificationWarning, QStringLiteral("Plain"), std::nullopt);
  EXPECT_EQ(bar.messageTextField()->toolTip(), "Plain");
  EXPECT_FALSE(bar.messageTextField()->url().has_value());
  EXPECT_NE(bar.messageTextField()->cursor().shape(), Qt::PointingHandCursor);
}

TEST(NotificationBar, AClickOnTheMessageOpensOnlyWebLinks) {
  // Declared before the object that installs it, so it is destroyed after it and stays alive for
  // as long as it is installed.
  Testing::RecordingWorkspace workspace;
  ScopedWorkspace installed(workspace);
  NXNotificationView bar;
  bar.resize(320, kNotificationHeight);
  // The click below names no position and so lands on the label's centre; sizing and showing the
  // bar first gives the label an area to hit.
  bar.show();
  struct Case {
    std::optional<QString> url;
    std::vector<std::string> opened;
  } cases[] = {
      {QStringLiteral("https://127.0.0.1/news"), {"https://127.0.0.1/news"}},
      {QStringLiteral("http://127.0.0.1/x"), {"http://127.0.0.1/x"}},
      {QStringLiteral("file:///etc/passwd"), {}},
      {QStringLiteral("javascript:alert(1)"), {}},
      {std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url.value_or("(none)").toStdString());
    // Without this, the address recorded for the http case would still be there in the file case,
    // which expects an empty list.
    workspace.opened.clear();
    bar.set(kNotificationInfo, QStringLiteral("Message"), c.url);
    QTest::mouseClick(bar.messageTextField(), Qt::LeftButton);
    // Comparing the whole list also catches an address that is opened twice by one click.
    EXPECT_EQ(workspace.opened, c.opened);
  }
}

TEST(NotificationBar, CloseButtonShowsOnHoverAndChangesItsImage) {
  ShownPage shown;
  shown.page.notifyError("Failed");
  NXNotificationView* bar = shown.bar();
  NXNotificationCloseButton* close = bar->closeButton();
  EXPECT_FALSE(bar->isButtonShown());
  EXPECT_EQ(close->imageName(), "Path 14");

  // The events are made by hand and sent directly, so the result does not depend on where the real
  // pointer is. sendEvent() is synchronous and leaves ownership here, which lets the same objects
  // be sent again to the close button.
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(bar, &enter);
  // The flag changes at once, so the test need not wait for the opacity animation to end.
  EXPECT_TRUE(bar->isButtonShown());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(bar, &leave);
  EXPECT_FALSE(bar->isButtonShown());

  // Hovering the button is separate from hovering the bar: entering the bar reveals the button,
  // and entering the button swaps its image.
  QApplication::sendEvent(close, &enter);
  EXPECT_EQ(close->imageName(), "Red_hover_cross");
  QApplication::sendEvent(close, &leave);
  EXPECT_EQ(close->imageName(), "Path 14");

  // The bar never takes the keyboard focus.
  EXPECT_EQ(bar->focusPolicy(), Qt::NoFocus);
  EXPECT_EQ(close->focusPolicy(), Qt::NoFocus);
}

TEST(NotificationBar, ClosedThenShownAgainWithTheNewText) {
  ShownPage shown;
  shown.page.notifyError("First");
  NXNotificationView* bar = shown.bar();
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(bar, &enter);
  QTest::mouseClick(bar->closeButton(), Qt::LeftButton);
  // Closing detaches the bar from the page but does not delete it, so the pointer stays valid for
  // the checks after the second notice.
  EXPECT_EQ(bar->parentWidget(), nullptr);
  EXPECT_FALSE(bar->isVisible());

  shown.page.notifyError("Second");
  EXPECT_EQ(bar->parentWidget(), shown.page.view());
  EXPECT_TRUE(bar->isVisible());
  EXPECT_EQ(shown.page.notification()->text(), "Second");
  // Back in a page, the close button starts hidden.
  EXPECT_FALSE(bar->isButtonShown());
}

TEST(NotificationBar, HideWithTextOnlyWhenTheTextIsShown) {
  ShownPage shown;
  shown.page.notifyInfo("Saved");
  // A text that does not match answers false and leaves the bar in the page, so a caller can
  // withdraw its own notice without removing a newer one.
  EXPECT_FALSE(shown.page.hideNotificationWithText(QStringLiteral("Other")));
  EXPECT_EQ(shown.bar()->parentWidget(), shown.page.view());
  EXPECT_TRUE(shown.page.hideNotificationWithText(QStringLiteral("Saved")));
  EXPECT_EQ(shown.bar()->parentWidget(), nullptr);
  // Hiding a bar that is not shown changes nothing.
  shown.page.hideNotificationArea();
  EXPECT_EQ(shown.bar()->parentWidget(), nullptr);
}

}  // namespace
}  // namespace nexalis::gui::qt
