// The rows of an open device in the popover keep the popover's width: a
// long text (an invited person's address) is elided with "…" and shown
// whole in its tool tip, and the rows after it (the count of invited users,
// the menu dots, the invitation field) stay inside the popover.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QLabel>
#include <QLineEdit>
#include <QScrollArea>
#include <QScrollBar>
#include <string>

#include "gui/app/Defaults.h"
#include "gui/app/LoginItem.h"
#include "gui/base/Localizer.h"
#include "gui/model/Device.h"
#include "gui/model/DeviceChild.h"
#include "gui/qt/AppWindows.h"
#include "gui/qt/DeviceCells.h"
#include "gui/qt/ElidedLabel.h"
#include "gui/qt/NamedImageView.h"
#include "gui/qt/UserCells.h"
#include "gui/testing/ModelTesting.h"

namespace nexalis::gui::qt {
namespace {

constexpr const char* kLongAddress = "a.person.with.an.extraordinarily.long.address@subdomain.example.com";

class AnyLoginItem : public LoginItem {
 public:
  bool setEnabled(bool) override { return true; }
};

class PopoverRowsTest : public ::testing::Test {
 protected:
  PopoverRowsTest()
      : localizer_(Settings()), windows_([this] {
          AppWindows::Services services;
          services.defaults = &defaults_;
          services.loginItem = &loginItem_;
          return services;
        }()) {}
  ~PopoverRowsTest() override { QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete); }

  static LocalizerSettings Settings() {
    LocalizerSettings settings;
    settings.resources = NX_GUI_BASE_RESOURCES;
    settings.preferredLanguages = {"en"};
    return settings;
  }

  // The right edge of a widget in the outline's viewport.
  int rightEdgeInViewport(QWidget* widget) {
    QWidget* viewport = windows_.devicesPage().devicesView()->viewport();
    return widget->mapTo(viewport, QPoint(widget->width(), 0)).x();
  }

  // The cell of the open device's first child row with this identifier.
  template <typename Cell>
  Cell* cell(const Device& device, const std::string& identifier) {
    for (const std::shared_ptr<DeviceChild>& child : device.children.get()) {
      if (child->id() != identifier) continue;
      return dynamic_cast<Cell*>(windows_.devicesPage().devicesView()->viewForItem(child));
    }
    return nullptr;
  }

  Testing::ModelHarness harness_;
  ScopedLocalizer localizer_;
  MapDefaults defaults_;
  AnyLoginItem loginItem_;
  AppWindows windows_;
};

TEST_F(PopoverRowsTest, ALongInviteeAddressIsElidedAndTheRowsKeepThePopoversWidth) {
  harness_.report(std::string(R"({"id_comp": "L", "comp_name": "here", "status": "online", "local": true,
      "devices": [{"id_device": "k", "kind": "usbdevice", "status": "onl", "name": "Key", "usb_info": {},
                   "invites": [{"id_invite": "1", "email": ")") +
                  kLongAddress + R"(", "status": "created"}]}]})");
  std::shared_ptr<Device> device = harness_.device("L", "k");
  ASSERT_NE(device, nullptr);
  ASSERT_TRUE(windows_.activatePage(AppPage::kDevices));
  windows_.showPopover();
  QCoreApplication::processEvents();
  NXDevicesView* outline = windows_.devicesPage().devicesView();
  ASSERT_NE(outline, nullptr);
  const int popoverWidth = windows_.popoverWindow().width();
  const int viewportWidth = outline->viewport()->width();
  ASSERT_GT(viewportWidth, 0);

  outline->setAnimationDuration(std::chrono::milliseconds(0));
  windows_.devicesPage().toggleDeviceExpansion(device);
  QCoreApplication::processEvents();
  ASSERT_TRUE(outline->isItemExpanded(device));

  // The popover and the rows are as wide as before: nothing to scroll.
  EXPECT_EQ(windows_.popoverWindow().width(), popoverWidth);
  EXPECT_EQ(outline->viewport()->width(), viewportWidth);
  EXPECT_LE(outline->widget()->width(), viewportWidth);
  EXPECT_EQ(outline->horizontalScrollBar()->maximum(), 0);

  // The invitee's row shows the start of the address and "…", the whole
  // address as its tool tip; its menu dots are inside the popover.
  UserCell* user = cell<UserCell>(*device, "UserCell");
  ASSERT_NE(user, nullptr);
  EXPECT_EQ(user->user()->text().toStdString(), kLongAddress);
  EXPECT_TRUE(user->user()->isElided());
  const QString shown = user->user()->shownText();
  EXPECT_TRUE(shown.endsWith(QChar(0x2026))) << shown.toStdString();
  EXPECT_TRUE(QString(kLongAddress).startsWith(shown.chopped(1))) << shown.toStdString();
  EXPECT_EQ(user->user()->elidedToolTip().toStdString(), kLongAddress);
  EXPECT_LE(rightEdgeInViewport(user->user()), viewportWidth);
  ASSERT_FALSE(user->menuButton()->isHidden());
  EXPECT_LE(rightEdgeInViewport(user->menuButton()), viewportWidth);

  // The count of invited users and the invitation field are inside too.
  ConnCountCell* count = cell<ConnCountCell>(*device, "ConnCountCell");
  ASSERT_NE(count, nullptr);
  ASSERT_FALSE(count->counter()->text().isEmpty());
  EXPECT_LE(rightEdgeInViewport(count->counter()), viewportWidth);
  InviteCell* invite = cell<InviteCell>(*device, "InviteCell");
  ASSERT_NE(invite, nullptr);
  EXPECT_LE(rightEdgeInViewport(invite->emailEdit()), viewportWidth);
}

// A text that fits is shown whole, without a tool tip; line breaks and
// other control characters (a name heard from a peer) show as spaces on
// one line; markup is text.
TEST(ElidedLabelTest, ShowsWhatFitsOnOneLine) {
  ElidedLabel label;
  label.resize(400, 20);
  label.setText("short");
  EXPECT_EQ(label.shownText(), "short");
  EXPECT_FALSE(label.isElided());
  EXPECT_TRUE(label.elidedToolTip().isEmpty());
  label.setText("tab\there\nnewline");
  EXPECT_EQ(label.shownText(), "tab here newline");
  label.setText("<b>bold</b>");
  EXPECT_EQ(label.shownText(), "<b>bold</b>");
  EXPECT_EQ(label.textFormat(), Qt::PlainText);
  // Narrow: "…" at the end, the whole text as the tip, and a row may make
  // it as narrow as the "…".
  label.setText(kLongAddress);
  label.resize(80, 20);
  EXPECT_TRUE(label.isElided());
  EXPECT_TRUE(label.shownText().endsWith(QChar(0x2026)));
  EXPECT_EQ(label.elidedToolTip().toStdString(), kLongAddress);
  EXPECT_LT(label.minimumSizeHint().width(), 40);
  EXPECT_GT(label.sizeHint().width(), 80);
}

}  // namespace
}  // namespace nexalis::gui::qt
