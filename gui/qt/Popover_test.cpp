#include "gui/qt/Popover.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QPainter>
#include <QScreen>
#include <QTest>

namespace nexalis::gui::qt {
namespace {

// A status item at a place of the test's choosing.
class FakeStatusItem : public StatusItem {
 public:
  explicit FakeStatusItem(QRect place) : place_(place) {}
  void setIcon(const QIcon&) override {}
  void setToolTip(const QString&) override {}
  void setContextMenu(QMenu* menu) override { menu_ = menu; }
  QRect geometry() const override { return place_; }
  void show() override { shown_ = true; }

  void click() { Q_EMIT clicked(); }
  QMenu* contextMenu() const { return menu_; }
  bool wasShown() const { return shown_; }

 private:
  QRect place_;
  QMenu* menu_ = nullptr;
  bool shown_ = false;
};

// A plain look: red fill, blue border of 2, arrow 12 x 62, radius 5.
class TestLook : public DefaultConfiguration {
 public:
  PopoverColor backgroundColor() const override { return PopoverColor::fromInt(0xFF0000); }
  std::optional<PopoverColor> borderColor() const override { return PopoverColor::fromInt(0x0000FF); }
};

class NoBorderLook : public TestLook {
 public:
  std::optional<PopoverColor> borderColor() const override { return std::nullopt; }
};

QWidget* Content(int width = 300, int height = 200) {
  auto* content = new QLabel(QStringLiteral("content"));
  content->setMinimumSize(width, height);
  return content;
}

QRect ScreenRect() { return QGuiApplication::primaryScreen()->geometry(); }

struct Prepared {
  std::unique_ptr<Popover> popover;
  FakeStatusItem* item;
};

Prepared PrepareWithItem(QRect place, std::vector<MenuItemType> menu = {}) {
  Prepared prepared{std::make_unique<Popover>(std::make_unique<TestLook>(), std::move(menu)), nullptr};
  auto item = std::make_unique<FakeStatusItem>(place);
  prepared.item = item.get();
  prepared.popover->prepare(QIcon(), Content(), std::move(item));
  return prepared;
}

TEST(PopoverTest, ClicksOpenAndCloseAtTheSamePlace) {
  const QRect screen = ScreenRect();
  Prepared p = PrepareWithItem(QRect(screen.x() + 100, screen.y(), 24, 24));
  ASSERT_NE(p.popover->window(), nullptr);
  EXPECT_TRUE(p.item->wasShown());
  EXPECT_FALSE(p.popover->window()->isOrdinaryWindow());
  EXPECT_TRUE(p.popover->window()->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_FALSE(p.popover->isOpen());
  // The content's 300 x 200, the arrow's 12 and the border's 2 on each side.
  EXPECT_EQ(p.popover->window()->size(), QSize(304, 216));

  p.item->click();
  ASSERT_TRUE(p.popover->isOpen());
  EXPECT_TRUE(p.popover->window()->isVisible());
  const QPoint first = p.popover->window()->pos();
  // Under the item: left edge at the item's plus the border, top 2 below
  // the item less half the border.
  EXPECT_EQ(first, QPoint(screen.x() + 102, screen.y() + 24 + 2 - 1));
  EXPECT_EQ(p.popover->window()->arrowXLocation(), 10);
  EXPECT_EQ(p.popover->window()->contentView()->arrowXLocation(), 10);

  p.item->click();
  EXPECT_FALSE(p.popover->isOpen());
  EXPECT_FALSE(p.popover->window()->isVisible());

  p.item->click();
  EXPECT_TRUE(p.popover->isOpen());
  EXPECT_EQ(p.popover->window()->pos(), first);
  p.popover->dismiss();
  EXPECT_FALSE(p.popover->isOpen());
  p.popover->dismiss();  // closing a closed popover changes nothing
  EXPECT_FALSE(p.popover->isOpen());
}

TEST(PopoverTest, NarrowScreenKeepsTheRightMargin) {
  const QRect screen = ScreenRect();
  Prepared p = PrepareWithItem(QRect(screen.right() - 30, screen.y(), 24, 24));
  p.popover->show();
  ASSERT_TRUE(p.popover->isOpen());
  const QRect frame = p.popover->window()->geometry();
  EXPECT_EQ(frame.x() + frame.width(), screen.x() + screen.width() - 12);
  // The arrow still points at the item's middle.
  EXPECT_EQ(frame.x() + p.popover->window()->arrowXLocation(), screen.right() - 30 + 12);
}

TEST(PopoverTest, ShowWindowCallbackCanKeepItClosed) {
  Prepared p = PrepareWithItem(QRect(100, 0, 24, 24));
  int asked = 0;
  bool answer = false;
  p.popover->setShouldShowWindowCallback([&] {
    ++asked;
    return answer;
  });
  p.item->click();
  p.item->click();
  EXPECT_FALSE(p.popover->isOpen());
  EXPECT_FALSE(p.popover->window()->isVisible());
  EXPECT_EQ(asked, 2);
  answer = true;
  p.item->click();
  EXPECT_TRUE(p.popover->isOpen());
}

TEST(PopoverTest, LosingTheFocusDismisses) {
  Prepared p = PrepareWithItem(QRect(100, 0, 24, 24));
  p.popover->setReopenGuard(std::chrono::hours(1));
  int dismissed = 0;
  QObject::connect(p.popover.get(), &Popover::dismissed, [&] { ++dismissed; });
  p.popover->show();
  QEvent deactivate(QEvent::WindowDeactivate);
  QApplication::sendEvent(p.popover->window(), &deactivate);
  EXPECT_FALSE(p.popover->isOpen());
  EXPECT_EQ(dismissed, 1);
  // The click on the item that took the focus leaves it closed; the next
  // one opens it.
  p.item->click();
  EXPECT_FALSE(p.popover->isOpen());
  p.item->click();
  EXPECT_TRUE(p.popover->isOpen());

  // Without the guard a click after losing the focus opens it again.
  p.popover->setReopenGuard(std::chrono::milliseconds(0));
  QApplication::sendEvent(p.popover->window(), &deactivate);
  EXPECT_FALSE(p.popover->isOpen());
  p.item->click();
  EXPECT_TRUE(p.popover->isOpen());

  // Kept visible: losing the focus changes nothing.
  p.popover->setKeepPopoverVisible(true);
  QApplication::sendEvent(p.popover->window(), &deactivate);
  EXPECT_TRUE(p.popover->isOpen());
  EXPECT_EQ(dismissed, 2);
}

TEST(PopoverTest, ContextMenuClosesThePopoverAndRunsItsEntries) {
  std::vector<std::string> ran;
  auto entry = [&](const char* title) {
    return MenuItemType{std::make_shared<StatusMenuItem>(StatusMenuItem{title, "", [&ran, title] { ran.push_back(title); }})};
  };
  Prepared p = PrepareWithItem(QRect(100, 0, 24, 24), {entry("About"), MenuItemType::separator(), entry("Uninstall"),
                                                       MenuItemType::separator(), entry("Quit")});
  QMenu* menu = p.item->contextMenu();
  ASSERT_NE(menu, nullptr);
  EXPECT_EQ(menu, p.popover->menu());
  const QList<QAction*> actions = menu->actions();
  ASSERT_EQ(actions.size(), 5);
  EXPECT_EQ(actions[0]->text(), QStringLiteral("About"));
  EXPECT_TRUE(actions[1]->isSeparator());
  EXPECT_EQ(actions[2]->text(), QStringLiteral("Uninstall"));
  EXPECT_TRUE(actions[3]->isSeparator());
  EXPECT_EQ(actions[4]->text(), QStringLiteral("Quit"));

  p.popover->show();
  // A right click inside the popover shows no menu and keeps it open.
  QTest::mouseClick(p.popover->window()->childContentView(), Qt::RightButton);
  EXPECT_TRUE(p.popover->isOpen());
  EXPECT_FALSE(menu->isVisible());
  menu->popup(QPoint(100, 24));
  EXPECT_FALSE(p.popover->isOpen());
  menu->hide();
  // After the menu a click opens the popover again.
  p.item->click();
  EXPECT_TRUE(p.popover->isOpen());

  actions[2]->trigger();
  actions[0]->trigger();
  EXPECT_EQ(ran, (std::vector<std::string>{"Uninstall", "About"}));
}

TEST(PopoverTest, NoMenuWithoutEntries) {
  Prepared p = PrepareWithItem(QRect(100, 0, 24, 24));
  EXPECT_EQ(p.item->contextMenu(), nullptr);
  EXPECT_EQ(p.popover->menu(), nullptr);
}

TEST(PopoverTest, WithoutATrayItIsAnOrdinaryWindow) {
  // The offscreen platform has no tray.
  ASSERT_FALSE(TrayStatusItem::isAvailable());
  Popover popover(nullptr, {MenuItemType::separator()});
  popover.prepare(QIcon(), Content());
  EXPECT_EQ(popover.item(), nullptr);
  EXPECT_EQ(popover.menu(), nullptr);
  ASSERT_NE(popover.window(), nullptr);
  EXPECT_TRUE(popover.window()->isOrdinaryWindow());
  EXPECT_FALSE(popover.window()->testAttribute(Qt::WA_TranslucentBackground));
  EXPECT_FALSE(popover.window()->windowFlags() & Qt::FramelessWindowHint);
  popover.show();
  EXPECT_TRUE(popover.isOpen());
  EXPECT_TRUE(popover.window()->isVisible());
  // Losing the focus does not close an ordinary window.
  QEvent deactivate(QEvent::WindowDeactivate);
  QApplication::sendEvent(popover.window(), &deactivate);
  EXPECT_TRUE(popover.isOpen());
  // The user closes it; the application can open it again.
  popover.window()->close();
  EXPECT_FALSE(popover.isOpen());
  popover.show();
  EXPECT_TRUE(popover.isOpen());
  popover.dismiss();
  EXPECT_FALSE(popover.window()->isVisible());
}

TEST(PopoverWindowTest, HostsOneContentInsideTheShape) {
  PopoverWindow window{TestLook()};
  EXPECT_EQ(window.contentView(), nullptr);
  EXPECT_EQ(window.frameSizeForContentSize(QSize(300, 200)), QSize(300, 212));
  window.setPopoverContentView(nullptr);
  EXPECT_EQ(window.contentView(), nullptr);

  QWidget* first = Content(100, 50);
  window.setPopoverContentView(first);
  PopoverWindowBackgroundView* background = window.contentView();
  ASSERT_NE(background, nullptr);
  window.resize(300, 212);
  window.show();
  QApplication::processEvents();
  // Inset by the border on every side and by the arrow on top.
  EXPECT_EQ(first->geometry(), QRect(2, 14, 296, 196));
  window.setPopoverContentView(first);  // the same again: nothing changes
  EXPECT_EQ(first->parentWidget(), background);

  QWidget* second = Content(100, 50);
  window.setPopoverContentView(second);
  EXPECT_EQ(window.contentView(), background);  // the background view is kept
  EXPECT_EQ(window.childContentView(), second);
  EXPECT_EQ(first->parentWidget(), nullptr);
  delete first;
  QApplication::processEvents();
  EXPECT_EQ(second->geometry(), QRect(2, 14, 296, 196));
  // The content's bottom corners are cut round, its top corners are not.
  ASSERT_FALSE(second->mask().isEmpty());
  EXPECT_TRUE(second->mask().contains(QPoint(0, 0)));
  EXPECT_FALSE(second->mask().contains(QPoint(0, 195)));
  EXPECT_TRUE(second->mask().contains(QPoint(148, 195)));
}

TEST(PopoverWindowTest, NoBorderNoInset) {
  PopoverWindow window{NoBorderLook()};
  QWidget* content = Content(100, 50);
  window.setPopoverContentView(content);
  window.resize(300, 212);
  window.show();
  QApplication::processEvents();
  EXPECT_EQ(content->geometry(), QRect(0, 12, 300, 200));
}

// Renders the background at 300 x 112 with the arrow's tip at x 100.
QImage RenderBackground(const PopoverConfiguration& configuration) {
  PopoverWindowBackgroundView view(PopoverLook::of(configuration));
  view.resize(300, 112);
  view.setArrowXLocation(100);
  QImage image(300, 112, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  view.render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

TEST(PopoverBackgroundTest, PaintsArrowAndBodyAsOneShape) {
  QImage image = RenderBackground(TestLook());
  auto pixel = [&](int x, int y) { return image.pixelColor(x, y); };
  // Inside the body: the fill.
  EXPECT_EQ(pixel(150, 60), QColor(255, 0, 0));
  // Just under the tip, inside the arrow: the fill.
  EXPECT_EQ(pixel(100, 8), QColor(255, 0, 0));
  // Where the arrow's base meets the body's top edge, the fill covers the
  // outline.
  EXPECT_EQ(pixel(100, 14), QColor(255, 0, 0));
  // The body's top edge away from the arrow: the outer half of the outline.
  EXPECT_EQ(pixel(200, 13), QColor(0, 0, 255));
  // Beside the arrow above the body, and in the rounded corners: nothing.
  EXPECT_EQ(pixel(20, 5).alpha(), 0);
  EXPECT_EQ(pixel(200, 5).alpha(), 0);
  EXPECT_EQ(pixel(0, 111).alpha(), 0);
  EXPECT_EQ(pixel(299, 14).alpha(), 0);
}

TEST(PopoverBackgroundTest, NoBorderColourDrawsNoOutline) {
  QImage image = RenderBackground(NoBorderLook());
  for (int x = 0; x < image.width(); ++x) {
    for (int y = 0; y < image.height(); ++y) {
      const QColor c = image.pixelColor(x, y);
      ASSERT_EQ(c.blue(), 0) << x << "," << y;
    }
  }
  // The body reaches the bounds' edges (no inset).
  EXPECT_EQ(image.pixelColor(150, 12), QColor(255, 0, 0));
  EXPECT_EQ(image.pixelColor(0, 60), QColor(255, 0, 0));
}

TEST(PopoverBackgroundTest, MaskFollowsTheShape) {
  PopoverWindow window{TestLook()};
  window.setPopoverContentView(Content(100, 50));
  window.resize(300, 112);
  window.setUsesMask(true);
  window.setArrowXLocation(100);
  const QRegion mask = window.mask();
  ASSERT_FALSE(mask.isEmpty());
  EXPECT_TRUE(mask.contains(QPoint(150, 60)));
  EXPECT_TRUE(mask.contains(QPoint(100, 6)));
  EXPECT_FALSE(mask.contains(QPoint(20, 5)));
  // The arrow moves with the placement.
  window.setArrowXLocation(220);
  EXPECT_TRUE(window.mask().contains(QPoint(220, 6)));
  EXPECT_FALSE(window.mask().contains(QPoint(100, 6)));
  window.setUsesMask(false);
  EXPECT_TRUE(window.mask().isEmpty());
}

}  // namespace
}  // namespace nexalis::gui::qt
