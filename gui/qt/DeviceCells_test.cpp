/*
 * Checks the widgets that draw a device and the rows beneath it, by handing model objects to the
 * cell factory and reading back what the widgets show. A test usually builds a device from a few
 * JSON members, makes the cell for it or for one of its child rows, and then either changes the
 * model or sends keys and clicks. A command reaches the fake library only when the harness queue
 * is run, and its result arrives only when the test answers it by id. So an id, and a refusal
 * reason where one is needed, must be set before the input that starts the command. The device is
 * the shared state: an action or an invitation started in one row shows its failure through the
 * device's error, which the device's own row draws.
 */
#include "gui/qt/DeviceCells.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QEnterEvent>
#include <QTest>

#include "gui/app/NotificationStyle.h"
#include "gui/model/DeviceActions.h"
#include "gui/model/DeviceUser.h"
#include "gui/qt/DeviceActionButton.h"
#include "gui/qt/NXColor.h"
#include "gui/qt/NXNotificationView.h"
#include "gui/qt/NXPageController.h"
#include "gui/qt/NamedImageView.h"
#include "gui/qt/UserCells.h"
#include "gui/qt/testing/DeviceCellsTesting.h"
#include "gui/qt/testing/Paste.h"
#include "gui/testing/RecordingUserAlerts.h"

namespace nexalis::gui::qt {
namespace {

using Testing::DeviceCellsTest;

// The library's reason for refusing an address that is none.
const std::string kNotAnAddress = "error: not a valid email address.";

// sendEvent delivers at once, so the widget has handled the event when this returns. The real
// pointer does not move, and no other widget is told.
void Enter(QWidget* widget) {
  QEnterEvent enter(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
  QApplication::sendEvent(widget, &enter);
}

// Leaving has no event class of its own in Qt; a plain QEvent of this type is what a widget
// receives.
void Leave(QWidget* widget) {
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(widget, &leave);
}

// The row of a device, shown on its own.
std::unique_ptr<NXDeviceCellView> ShownRow(const std::shared_ptr<Device>& device) {
  // The row is made without a parent, so the returned pointer is its only owner.
  std::unique_ptr<NXDeviceCellView> cell(makeDeviceCell(device, DeviceCellContext{}));
  // Only the width is chosen here. The height is the one the factory gave the row, and tests
  // compare it later.
  cell->resize(300, cell->height());
  // A hidden widget gets the focus only once it is shown, and the tests that type into the name
  // field call setFocus.
  cell->show();
  return cell;
}

// The action button of a device, found by its name as a test of the whole
// window would find it.
DeviceActionButton* Find(QWidget& root, const QString& name) { return root.findChild<DeviceActionButton*>(name); }

// Runs one row of each kind through the factory and checks the class, the parent, the row held and
// the height. Then it makes a cell for each listed identifier without any row, and ends with the
// inputs that must give no cell.
TEST_F(DeviceCellsTest, EveryIdentifierMakesItsCellAtItsRowsHeight) {
  auto shared =
      local(R"("status": "onl", "invites": [{"id_invite": "1", "email": "a@example.com", "status": "created"}])");
  // A second device, in status "lst", supplies the placeholder row. The pointer in shared keeps
  // the first device alive whatever this report does to the computer's list.
  auto listed = [this] {
    harness.report(R"({"id_comp": "L", "status": "online", "local": true, "devices": [
        {"id_device": "e", "kind": "usbdevice", "status": "lst"}]})");
    auto e = harness.device("L", "e");
    // The child rows are built by a direct call, so the lookup in the table does not depend on the
    // report having built them.
    e->rebuildChildren();
    return e;
  }();
  ASSERT_TRUE(shared && listed);
  DeviceCellContext context;
  QWidget parent;
  struct Case {
    std::shared_ptr<DeviceChild> row;
    int height;
    // Tells whether the widget is of the expected class. The lambdas capture nothing, so they
    // convert to a plain function pointer.
    bool (*kind)(QWidget*);
  };
  // The heights are written out as numbers on purpose: compared only with the row's own height, a
  // wrong number used on both sides would pass. The BigButtons row is built by hand rather than
  // looked up in a device.
  const Case cases[] = {
      {row(*shared, "ConnCountCell"), 30, [](QWidget* w) { return dynamic_cast<ConnCountCell*>(w) != nullptr; }},
      {row(*shared, "UserCell"), 50, [](QWidget* w) { return dynamic_cast<UserCell*>(w) != nullptr; }},
      {row(*shared, "InviteCell"), 40, [](QWidget* w) { return dynamic_cast<InviteCell*>(w) != nullptr; }},
      {row(*shared, "SmallButtonsCell"), 48,
       [](QWidget* w) {
         // One class draws both the small and the big buttons, so the cast alone would accept the
         // wrong one; the layout has to match too.
         auto* cell = dynamic_cast<ActionsCell*>(w);
         return cell != nullptr && cell->layout() == ActionsCell::Layout::small;
       }},
      {row(*listed, "UserPlaceholderCell"), 85,
       [](QWidget* w) { return dynamic_cast<UserPlaceholderCell*>(w) != nullptr; }},
      {std::make_shared<BigButtons>(shared, DeviceAction::connect, DeviceAction::none), 48,
       [](QWidget* w) {
         auto* cell = dynamic_cast<ActionsCell*>(w);
         return cell != nullptr && cell->layout() == ActionsCell::Layout::big;
       }},
  };
  for (const Case& c : cases) {
    // The row is dereferenced in the next statement, so a missing one must stop the test here.
    ASSERT_TRUE(c.row);
    SCOPED_TRACE(c.row->id());
    // The parent owns the cell, so the raw pointer is not deleted; all the cells go together when
    // the parent leaves scope.
    DeviceChildCell* cell = makeDeviceCell(c.row, context, &parent);
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->parent(), &parent);
    EXPECT_TRUE(c.kind(cell));
    EXPECT_EQ(cell->objectValue(), c.row);
    EXPECT_EQ(cell->height(), c.height);
    // The row object states a height as well. A list that reserves space by the row's number needs
    // the cell to agree with it.
    EXPECT_EQ(cell->height(), c.row->height());
  }
  for (const char* identifier : kDeviceCellIdentifiers) {
    SCOPED_TRACE(identifier);
    // No parent is passed here, so the test has to own the widget.
    std::unique_ptr<QWidget> cell(makeDeviceCellForIdentifier(identifier, context));
    EXPECT_NE(cell, nullptr);
  }
  // An unknown identifier gives null, not some default widget, so callers have to check the
  // result.
  EXPECT_EQ(makeDeviceCellForIdentifier("NoSuchCell", context), nullptr);

  // A row whose identifier no child cell has gets none.
  struct Odd : DeviceChild {
    std::string id() const override { return "DeviceCell"; }
  };
  EXPECT_EQ(makeDeviceCell(std::make_shared<Odd>(), context), nullptr);
  // This row is made from a bare count with no device behind it, and still gets a cell. The parent
  // owns that cell, so its pointer may be dropped.
  EXPECT_EQ(makeDeviceCell(std::make_shared<InviteCount>(1), context, &parent)->height(), DeviceChild::kDefaultHeight);
}

// Reads the row once after it is made, then changes the device's properties without touching the
// cell. The labels and images must follow by themselves until the cell is given no device.
TEST_F(DeviceCellsTest, DeviceRowShowsTheDevicesStatusLine) {
  auto d = account(R"("status": "onl", "name": "Key")");
  ASSERT_TRUE(d);
  std::shared_ptr<Device> toggled;
  DeviceCellContext context;
  // The cell opens nothing itself; it calls this function with its device, and whoever supplied
  // the function decides what happens.
  context.toggleDeviceExpansion = [&toggled](const std::shared_ptr<Device>& device) { toggled = device; };
  std::unique_ptr<NXDeviceCellView> cell(makeDeviceCell(d, context));
  cell->resize(300, cell->height());
  EXPECT_EQ(cell->objectName(), "device:d");
  EXPECT_EQ(cell->height(), 60);
  EXPECT_EQ(cell->textField()->text(), "Key");
  EXPECT_EQ(cell->textField()->placeholderText(), Text("device-description-placeholder"));
  EXPECT_EQ(cell->statusTextField()->text(), QString::fromStdString(d->statusText.get()));
  // Two empty strings would satisfy the comparison above, so the text must also be there.
  EXPECT_FALSE(cell->statusTextField()->text().isEmpty());
  // The colour is optional and is dereferenced below.
  ASSERT_TRUE(d->statusColor.get());
  EXPECT_EQ(cell->statusTextField()->palette().color(QPalette::WindowText), colorWithInt(*d->statusColor.get()));
  // A device without a status image must leave the image name empty, hence the fallback.
  EXPECT_EQ(cell->statusImage()->imageName().toStdString(), d->statusImage.get().value_or(""));
  EXPECT_EQ(cell->statusImage()->tint(), colorWithInt(*d->statusColor.get()));

  // The row follows the device.
  d->statusText.set("Somewhere else");
  d->statusColor.set(0x123456u);
  d->statusImage.set(std::string(Device::StatusLook::connectedImage));
  EXPECT_EQ(cell->statusTextField()->text(), "Somewhere else");
  EXPECT_EQ(cell->statusTextField()->palette().color(QPalette::WindowText), colorWithInt(0x123456));
  EXPECT_EQ(cell->statusImage()->imageName(), Device::StatusLook::connectedImage);

  // The expander shows the device's state and asks the page to toggle it.
  EXPECT_EQ(cell->expander()->imageName(), Device::ExpanderImage::collapsed);
  // Changes the model only, with no click: the expander's picture follows the device's state.
  d->setExpanded(true);
  EXPECT_EQ(cell->expander()->imageName(), Device::ExpanderImage::expanded);
  // The click reports the device through the context's function.
  QTest::mouseClick(cell->expander(), Qt::LeftButton);
  EXPECT_EQ(toggled, d);

  // An empty row follows nothing.
  cell->setObjectValue(nullptr);
  // Set after the cell has let go of the device. A subscription left behind would write this text
  // into the label and fail the next check.
  d->statusText.set("again");
  EXPECT_TRUE(cell->statusTextField()->text().isEmpty());
  EXPECT_TRUE(cell->textField()->placeholderText().isEmpty());
}

// The strip adds 30 points under the row's 60, so the row is 90 high while the device has an
// error. rowHeight works this out from the device alone, without a cell, and must always agree
// with the cell's real height.
TEST_F(DeviceCellsTest, ErrorStripGrowsTheRowAndItsCloseControlShowsOnlyWhileHovered) {
  auto d = account(R"("status": "onl", "name": "Key")");
  ASSERT_TRUE(d);
  std::unique_ptr<NXDeviceCellView> cell(makeDeviceCell(d, DeviceCellContext{}));
  cell->resize(300, cell->height());
  EXPECT_EQ(NXDeviceCellView::rowHeight(*d), 60);
  EXPECT_TRUE(cell->errorTextField()->isHidden());
  // Taken from the style for errors, so the expected pixel follows the style if its colour
  // changes.
  const QColor fill = colorWithInt(NotificationStyleFor(kNotificationError).fillColor);

  // Setting the property is all that happens; the cell resizes itself and shows the strip without
  // being asked.
  d->error.set(std::string("The device could not be connected."));
  EXPECT_EQ(NXDeviceCellView::rowHeight(*d), 90);
  EXPECT_EQ(cell->height(), 90);
  EXPECT_FALSE(cell->errorTextField()->isHidden());
  EXPECT_EQ(cell->errorTextField()->text(), "The device could not be connected.");
  EXPECT_EQ(cell->errorTextField()->geometry().top(), 60);
  QImage drawn = Testing::DeviceCellsTest::Render(*cell);
  // The cell is 300 wide, so this is the pixel at 297, 75: near the right edge and halfway down
  // the strip, which runs from 60 to 89. The next sample, at 150, 30, lies in the ordinary part of
  // the row, which must stay white.
  EXPECT_EQ(drawn.pixelColor(cell->width() - 3, 75), fill);
  EXPECT_EQ(drawn.pixelColor(cell->width() / 2, 30), QColor(Qt::white));

  // The close control: invisible until the pointer enters the row, its
  // hover image while over it.
  NXNotificationCloseButton* close = cell->closeErrorButton();
  // The button is transparent, not hidden in Qt's sense. That is why it can still take the click
  // sent further down, when its opacity is back at 0.
  EXPECT_FALSE(close->isHidden());
  EXPECT_EQ(cell->closeErrorButtonOpacity(), 0);
  EXPECT_FALSE(cell->hovered());
  Enter(cell.get());
  EXPECT_TRUE(cell->hovered());
  EXPECT_EQ(cell->closeErrorButtonOpacity(), 1);
  // The pointer is now over the button and still inside the row: no leave is sent to the row, as
  // Qt sends none when the pointer moves onto a child.
  Enter(close);
  EXPECT_EQ(close->imageName(), NotificationStyleFor(kNotificationError).hoverCloseImage);
  Leave(close);
  EXPECT_EQ(close->imageName(), kNotificationCloseImage);
  Leave(cell.get());
  EXPECT_EQ(cell->closeErrorButtonOpacity(), 0);

  // Closing clears the device's error; the row shrinks.
  QTest::mouseClick(close, Qt::LeftButton);
  // No error is an absent value, not an empty string.
  EXPECT_EQ(d->error.get(), std::nullopt);
  EXPECT_EQ(cell->height(), 60);
  EXPECT_TRUE(cell->errorTextField()->isHidden());
  drawn = Testing::DeviceCellsTest::Render(*cell);
  // The row is 60 high again, so the sample moves up from 75 to 45 to stay inside it.
  EXPECT_EQ(drawn.pixelColor(cell->width() - 3, 45), QColor(Qt::white));
}

// A rename shows in the model at once and is taken back if the answer is an error. The test
// follows the name from Key to Office and back to Key, then checks that the restored name does not
// count as a new edit.
TEST_F(DeviceCellsTest, RefusedRenameShowsTheOldNameAndTheError) {
  auto d = local(R"("status": "onl", "name": "Key")");
  ASSERT_TRUE(d);
  std::unique_ptr<NXDeviceCellView> cell = ShownRow(d);
  QLineEdit* name = cell->textField();
  name->setFocus();
  // With the old name selected, the typed letters replace it instead of being added to it.
  name->selectAll();
  // The command started below gets this id, and answer(40, ...) refers to it.
  harness.fake.setNextCommandId(40);
  QTest::keyClicks(name, "Office");
  // Typed text stays while a report rewrites the name.
  d->nameProperty().set("Key");
  EXPECT_EQ(name->text(), "Office");
  QTest::keyClick(name, Qt::Key_Return);
  // Return only queues the work; the command is sent when the queue runs.
  harness.queue.runPending();
  ASSERT_EQ(commands("NX_SetDeviceDescriptionAsync"), 1u);
  // The new name is already in the model although no answer has come yet.
  EXPECT_EQ(d->name(), "Office");

  // The word in the answer is not what the row shows: the text is the general one for a failed
  // rename.
  answer(40, R"({"error": "device_busy"})");
  EXPECT_EQ(d->name(), "Key");
  EXPECT_EQ(name->text(), "Key");
  EXPECT_EQ(cell->errorTextField()->text(), Text("device/rename-error"));
  EXPECT_FALSE(cell->errorTextField()->isHidden());
  EXPECT_EQ(cell->height(), 90);

  // Finishing without a change sends nothing.
  name->setFocus();
  QTest::keyClick(name, Qt::Key_Return);
  harness.queue.runPending();
  // Still the one command of the first rename.
  EXPECT_EQ(commands("NX_SetDeviceDescriptionAsync"), 1u);
  cell->hide();
}

// The name field takes no name longer than the library does (bytes of
// UTF-8), and says why it refuses an edit; a name the library refuses for
// another reason comes back with that reason.
TEST_F(DeviceCellsTest, TheNameFieldTakesWhatTheLibraryTakesAndSaysWhy) {
  auto d = local(R"("status": "onl", "name": "Key")");
  ASSERT_TRUE(d);
  std::unique_ptr<NXDeviceCellView> cell = ShownRow(d);
  QLineEdit* name = cell->textField();
  // The limit in the message is the 255 bytes that the cases below probe from both sides.
  const QString tooLong = Text("device/name-too-long").replace("{max}", "255");
  // In place of the whole name, as a person pastes a new one.
  auto paste = [name](const QString& text) {
    // Without the selection the paste would be added to the old name: 255 letters after "Key"
    // would make 258 bytes and be refused for the wrong reason.
    name->selectAll();
    PasteInto(name, text);
  };
  // With two bytes to a letter, a limit that counted characters would be found out: 128 of these
  // are only 128 characters but 256 bytes.
  const QString e = QString::fromUtf8("\u00E9");  // two bytes of UTF-8
  struct Case {
    const char* what;
    QString pasted;
    bool taken;
  };
  // The limit is hit exactly from both sides: 128 accented letters make 256 bytes and are refused,
  // while 127 of them and an x make 2 * 127 + 1 = 255 and are taken. The last case must stay last,
  // because the check after the loop types into the text it leaves.
  const Case cases[] = {
      {"4,000 characters", QString(4000, QLatin1Char('n')), false},
      {"256 bytes of accented letters", e.repeated(128), false},
      {"255 bytes of letters", QString(255, QLatin1Char('n')), true},
      {"255 bytes with accented letters", e.repeated(127) + QLatin1Char('x'), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts with no error and with the short name, so that a refused paste has
    // something to leave standing.
    d->closeError();
    name->setText("Key");
    name->setModified(false);
    paste(c.pasted);
    // A refused edit is dropped whole, not cut to fit: the field still holds the earlier name.
    EXPECT_EQ(name->text(), c.taken ? c.pasted : QStringLiteral("Key"));
    EXPECT_EQ(cell->errorTextField()->isHidden(), c.taken);
    if (!c.taken) {
      EXPECT_EQ(cell->errorTextField()->text(), tooLong);
    }
  }
  // At the limit, one more letter is refused and told.
  d->closeError();
  // The field holds 255 bytes from the last case, so this one-byte letter would make 256.
  QTest::keyClicks(name, "n");
  EXPECT_EQ(name->text(), e.repeated(127) + QLatin1Char('x'));
  EXPECT_EQ(cell->errorTextField()->text(), tooLong);
  // Return has not been pressed so far, so these refusals came from the field and not from the
  // library.
  EXPECT_EQ(commands("NX_SetDeviceDescriptionAsync"), 0u);

  // A name the library refuses: the old one comes back with its reason.
  d->closeError();
  // An id of 0 is how the fake library refuses a command; the reason set next is what the row then
  // shows.
  harness.fake.setNextCommandId(0);
  harness.fake.setRefusalReason("error: new device description is blank.");
  paste(QStringLiteral("   "));
  QTest::keyClick(name, Qt::Key_Return);
  harness.queue.runPending();
  // The fake records a refused call too, so the count rises although no command runs.
  EXPECT_EQ(commands("NX_SetDeviceDescriptionAsync"), 1u);
  // The blank name fits the byte limit, so the field let it through. The old name returns only
  // after the library has refused.
  EXPECT_EQ(name->text(), "Key");
  EXPECT_EQ(cell->errorTextField()->text(), "error: new device description is blank.");
  cell->hide();
}

// The library renames only this computer's devices: another computer's
// device shows its name read-only, and typing into it sends nothing.
TEST_F(DeviceCellsTest, OnlyThisComputersDevicesCanBeRenamed) {
  struct Case {
    const char* name;
    // The fixture's function that makes the device. All three are given the same members, so the
    // cases differ only in whose computer has the device.
    std::shared_ptr<Device> (DeviceCellsTest::*make)(const std::string&);
    bool editable;
  } cases[] = {
      {"device of this computer", &DeviceCellsTest::local, true},
      {"device of the account's other computer", &DeviceCellsTest::account, false},
      {"device of another account's computer", &DeviceCellsTest::owned, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = (this->*c.make)(R"("status": "onl", "name": "Key")");
    ASSERT_TRUE(d);
    std::unique_ptr<NXDeviceCellView> cell = ShownRow(d);
    QLineEdit* name = cell->textField();
    EXPECT_EQ(name->isReadOnly(), !c.editable);
    // The fake's record runs on through the cases, so each one compares with the count at its own
    // start.
    const size_t before = commands("NX_SetDeviceDescriptionAsync");
    name->setFocus();
    name->selectAll();
    // A read-only field still receives the keys; it must leave its text alone, and the Return
    // after them must start nothing.
    QTest::keyClicks(name, "Office");
    QTest::keyClick(name, Qt::Key_Return);
    harness.queue.runPending();
    EXPECT_EQ(commands("NX_SetDeviceDescriptionAsync"), before + (c.editable ? 1u : 0u));
    // No answer is given in this test, so "Office" is the name shown while the command is still
    // open.
    EXPECT_EQ(name->text().toStdString(), c.editable ? "Office" : "Key");
    EXPECT_EQ(d->name(), c.editable ? "Office" : "Key");
    cell->hide();
  }
}

// For each kind of device, finds the row with its buttons, checks which actions they offer and
// clicks the first. The device is disabled until the command is answered, and that is what stops a
// second click.
TEST_F(DeviceCellsTest, ActionButtonsShowTheDevicesActionsAndStartThem) {
  struct Case {
    const char* what;
    std::shared_ptr<Device> (DeviceCellsTest::*make)(const std::string&);
    const char* members;
    const char* identifier;
    // DeviceAction::none in second place means the second button is hidden.
    DeviceAction first, second;
    const char* command;  // what a click on the first visible button sends
  };
  // The status and the owner choose the buttons. A device of this computer offers share and remove
  // while listed ("lst") but only unshare once shared ("onl"). In the last case the connection's
  // client is "L", this computer, so the account's device offers disconnect instead of connect.
  const Case cases[] = {
      {"remote device of the account", &DeviceCellsTest::account, R"("status": "onl")", "BigButtonsCell",
       DeviceAction::connect, DeviceAction::none, "NX_ConnectDeviceLangAsync"},
      {"listed device of this computer", &DeviceCellsTest::local, R"("status": "lst")", "SmallButtonsCell",
       DeviceAction::share, DeviceAction::remove, "NX_SetDeviceStatusExAsync"},
      {"shared device of this computer", &DeviceCellsTest::local, R"("status": "onl")", "SmallButtonsCell",
       DeviceAction::unshare, DeviceAction::none, "NX_SetDeviceStatusAsync"},
      {"device used here", &DeviceCellsTest::account,
       R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": "L"})", "SmallButtonsCell",
       DeviceAction::disconnect, DeviceAction::none, "NX_DisconnectByConnIdLangAsync"},
  };
  // Each case takes its own id, so an answer cannot be taken for an earlier case's command.
  int nextId = 50;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto d = (this->*c.make)(c.members);
    ASSERT_TRUE(d);
    auto actions = row<DeviceActions>(*d, c.identifier);
    ASSERT_TRUE(actions);
    QWidget window;
    // The window owns the cell; the cast only gives access to the buttons.
    auto* cell = dynamic_cast<ActionsCell*>(makeDeviceCell(actions, DeviceCellContext{}, &window));
    ASSERT_NE(cell, nullptr);
    cell->resize(300, cell->height());
    DeviceActionButton* button = Find(window, ActionsCell::buttonName("d", c.first));
    // The button found by name must be the very one the cell uses as its first. The name is made
    // of the device's id and the action, as in "action:d:connect".
    ASSERT_EQ(button, cell->button());
    EXPECT_EQ(button->objectName(), QString("action:d:") + DeviceActionName(c.first));
    EXPECT_EQ(button->action(), c.first);
    EXPECT_EQ(cell->secondButton()->action(), c.second);
    // The window is never shown, so isVisible() would be false for both buttons. isHidden() tells
    // the button's own state.
    EXPECT_EQ(cell->secondButton()->isHidden(), c.second == DeviceAction::none);

    const int id = nextId++;
    harness.fake.setNextCommandId(id);
    const size_t before = commands(c.command);
    QTest::mouseClick(button, Qt::LeftButton);
    harness.queue.runPending();
    EXPECT_EQ(commands(c.command), before + 1);
    // No second click while the command runs.
    EXPECT_FALSE(d->enabled.get());
    // The button follows the device's enabled flag, so the click that follows meets a disabled
    // widget.
    EXPECT_FALSE(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
    harness.queue.runPending();
    EXPECT_EQ(commands(c.command), before + 1);
    // Only the answer enables the device again; running the queue was not enough.
    answer(id, R"({"error": "OK"})");
    EXPECT_TRUE(d->enabled.get());
    EXPECT_TRUE(button->isEnabled());
  }
}

// The connection's client is "Q" and not this computer, so the device is in use elsewhere. The
// button keeps the word for connect but is grey and starts nothing.
TEST_F(DeviceCellsTest, BusyConnectIsGreyAndDoesNothing) {
  auto d = account(R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": "Q"})");
  ASSERT_TRUE(d);
  auto actions = row<DeviceActions>(*d, "BigButtonsCell");
  ASSERT_TRUE(actions);
  // The rest of the test means nothing unless the device really offers the busy action.
  ASSERT_EQ(actions->button, DeviceAction::connectBusy);
  std::unique_ptr<ActionsCell> cell(dynamic_cast<ActionsCell*>(makeDeviceCell(actions, DeviceCellContext{})));
  ASSERT_TRUE(cell);
  DeviceActionButton* button = Find(*cell, "action:d:connectBusy");
  ASSERT_NE(button, nullptr);
  EXPECT_EQ(button->text(), Text("device/action:connect"));
  EXPECT_FALSE(button->isEnabled());
  EXPECT_EQ(button->calcTextColor(), TvnDeviceButton::disabledTextColor());
  // Counts the calls of all commands, so a wrong command would be noticed as well.
  const size_t before = harness.fake.commandCalls().size();
  QTest::mouseClick(button, Qt::LeftButton);
  // A disabled button swallows the mouse click, so the handler is also called directly: it has to
  // refuse the busy action by itself.
  cell->buttonClicked();
  harness.queue.runPending();
  EXPECT_EQ(harness.fake.commandCalls().size(), before);
  // The device is still enabled, so the grey comes from the action and not from a running command.
  EXPECT_TRUE(d->enabled.get());
}

TEST_F(DeviceCellsTest, OnlyTheSecondButtonForNoneAndDisconnect) {
  auto d = account(R"("status": "onl", "connect_info": {"id_connection": "c1", "id_comp_client": "L"})");
  ASSERT_TRUE(d);
  // The row is built by hand to get an empty first place with an action in the second.
  std::unique_ptr<ActionsCell> cell(dynamic_cast<ActionsCell*>(
      makeDeviceCell(std::make_shared<SmallButtons>(d, DeviceAction::none, DeviceAction::disconnect), {})));
  ASSERT_TRUE(cell);
  cell->resize(300, cell->height());
  // isVisible() is true only inside a shown window, so the cell has to be shown before the checks
  // below.
  cell->show();
  EXPECT_FALSE(cell->button()->isVisible());
  EXPECT_TRUE(cell->secondButton()->isVisible());
  EXPECT_EQ(cell->secondButton()->text(), Text("device/action:disconnect"));
  EXPECT_EQ(cell->secondButton()->textColor(), colorWithInt(ButtonColor::red.text));
  EXPECT_EQ(cell->secondButton()->imageName(), std::optional<std::string>("btn_dev_disconnect"));
  // The button keeps its natural size in a cell 300 wide; it does not stretch into the place of
  // the missing first one.
  EXPECT_EQ(cell->secondButton()->size(), cell->secondButton()->sizeHint());
  // Found by its action: the name does not tell whether the button is the first or the second.
  QTest::mouseClick(Find(*cell, "action:d:disconnect"), Qt::LeftButton);
  harness.queue.runPending();
  EXPECT_EQ(commands("NX_DisconnectByConnIdLangAsync"), 1u);
  cell->hide();
}

// A cell can be given a row that it cannot draw, or outlive the device of its row. In both cases
// the buttons may still look active, but a click must start no command.
TEST_F(DeviceCellsTest, RowOfAnotherKindLeavesTheButtonsAndClicksDoNothing) {
  auto d = account(R"("status": "onl")");
  ASSERT_TRUE(d);
  ActionsCell cell(ActionsCell::Layout::big);
  cell.setObjectValue(std::make_shared<BigButtons>(d, DeviceAction::connect, DeviceAction::decline));
  cell.setObjectValue(std::make_shared<InviteCount>(2));
  // The buttons keep the look of the earlier row although the cell now holds another one. The two
  // clicks below must therefore not act on the earlier device.
  EXPECT_EQ(cell.button()->action(), DeviceAction::connect);
  EXPECT_EQ(cell.secondButton()->action(), DeviceAction::decline);
  cell.buttonClicked();
  cell.secondButtonClicked();
  harness.queue.runPending();
  EXPECT_TRUE(harness.fake.commandCalls().empty());

  // A row whose device is gone does nothing either.
  auto gone = std::make_shared<Device>("x", nullptr);
  cell.setObjectValue(std::make_shared<BigButtons>(gone, DeviceAction::connect, DeviceAction::none));
  // The test gives up its reference after the cell has received the row, so the device ends
  // between showing and clicking.
  gone.reset();
  cell.buttonClicked();
  harness.queue.runPending();
  EXPECT_TRUE(harness.fake.commandCalls().empty());
}

TEST_F(DeviceCellsTest, CounterRowNamesTheInvitations) {
  // One invitation is open and one is deleted. Both are counted, so the counter reads 2.
  auto d = local(R"("status": "onl", "invites": [{"id_invite": "1", "email": "a@example.com", "status": "created"},
      {"id_invite": "2", "email": "b@example.com", "status": "deleted"}])");
  ASSERT_TRUE(d);
  std::unique_ptr<DeviceChildCell> cell(makeDeviceCell(row(*d, "ConnCountCell"), {}));
  auto* count = dynamic_cast<ConnCountCell*>(cell.get());
  ASSERT_NE(count, nullptr);
  EXPECT_EQ(count->connections()->text(), Text("device/connections.header"));
  EXPECT_EQ(count->counter()->text(), Text("device/connections.counter").replace("{count}", "2"));
}

TEST_F(DeviceCellsTest, InviteFieldShowsItsButtonOnlyForAValidAddressAndInvites) {
  auto d = local(R"("status": "onl")");
  ASSERT_TRUE(d);
  auto field = row<InviteField>(*d, "InviteCell");
  ASSERT_TRUE(field);
  std::unique_ptr<DeviceChildCell> made(makeDeviceCell(field, {}));
  auto* cell = dynamic_cast<InviteCell*>(made.get());
  ASSERT_NE(cell, nullptr);
  cell->resize(300, cell->height());
  cell->show();
  EXPECT_EQ(cell->emailEdit()->placeholderText(), Text("device.invite.placeholder"));
  EXPECT_TRUE(cell->button()->isHidden());

  // Key by key: hidden until the address is whole, hidden again when broken.
  QTest::keyClicks(cell->emailEdit(), "a@example.");
  // The part after the dot is missing, so the address is not whole yet, but the model already has
  // the text as typed.
  EXPECT_TRUE(cell->button()->isHidden());
  EXPECT_EQ(field->email.get(), "a@example.");
  QTest::keyClicks(cell->emailEdit(), "c");
  EXPECT_FALSE(cell->button()->isHidden());
  QTest::keyClicks(cell->emailEdit(), "om");
  EXPECT_FALSE(cell->button()->isHidden());
  // Takes "com" away again, which leaves "a@example." in the field and in the model.
  for (int i = 0; i < 3; ++i) QTest::keyClick(cell->emailEdit(), Qt::Key_Backspace);
  EXPECT_TRUE(cell->button()->isHidden());
  EXPECT_EQ(field->email.get(), "a@example.");

  // Return with a broken address: the library refuses it (nothing reaches
  // the daemon) and the device's row says why.
  harness.fake.setNextCommandId(0);
  harness.fake.setRefusalReason(kNotAnAddress);
  // Return submits even while the button is hidden. The field does not judge the address here; it
  // leaves that to the library.
  QTest::keyClick(cell->emailEdit(), Qt::Key_Return);
  harness.queue.runPending();
  EXPECT_EQ(commands("NX_MakeInviteLangAsync"), 1u);
  EXPECT_EQ(d->error.get(), kNotAnAddress);
  d->closeError();

  // The text survives the device's rebuild: the new cell shows it.
  QTest::keyClicks(cell->emailEdit(), "com");
  d->rebuildChildren();
  // The row is looked up again after the rebuild. The first cell and its row stay in use below, so
  // both must go on working after it.
  std::unique_ptr<DeviceChildCell> again(makeDeviceCell(row(*d, "InviteCell"), {}));
  EXPECT_EQ(dynamic_cast<InviteCell*>(again.get())->emailEdit()->text(), "a@example.com");

  harness.fake.setNextCommandId(60);
  QTest::mouseClick(cell->button(), Qt::LeftButton);
  harness.queue.runPending();
  auto sent = harness.fake.callsOf("NX_MakeInviteLangAsync");
  // The first call is the refused one from Return, the second comes from the button.
  ASSERT_EQ(sent.size(), 2u);
  // Searches all the arguments, so the test does not depend on the address's position among them.
  EXPECT_NE(std::find(sent[1].arguments.begin(), sent[1].arguments.end(), "a@example.com"), sent[1].arguments.end());
  // A sent invitation empties the row's text, and the field with it.
  answer(60, R"({"error": "OK"})");
  EXPECT_EQ(field->email.get(), "");
  EXPECT_TRUE(cell->emailEdit()->text().isEmpty());
  EXPECT_TRUE(cell->button()->isHidden());
  cell->hide();
}

// Addresses as people paste them. White space around one is dropped; any
// other text goes to the library, whose reason for refusing it (the one
// nxcli prints) the device's row shows. A sent invitation's banner names
// the address, also on a page as narrow as the popover's.
TEST_F(DeviceCellsTest, InviteFieldTrimsAnAddressAndShowsWhyOneIsRefused) {
  auto d = local(R"("status": "onl", "name": "usbsim HID dongle")");
  ASSERT_TRUE(d);
  // Collects the alerts raised while it is in scope, so the banner text can be read back.
  gui::Testing::ScopedRecordingUserAlerts recorder;
  auto field = row<InviteField>(*d, "InviteCell");
  ASSERT_TRUE(field);
  QWidget window;
  // The device's row and its invite field are separate widgets in one window. They meet only
  // through the device, whose error the upper one shows.
  auto* deviceRow = makeDeviceCell(d, DeviceCellContext{}, &window);
  auto* cell = dynamic_cast<InviteCell*>(makeDeviceCell(field, {}, &window));
  ASSERT_NE(cell, nullptr);
  deviceRow->setGeometry(0, 0, 360, deviceRow->height());
  // Placed at 100 to leave the device's row room to grow from 60 to 90 when it shows an error.
  cell->setGeometry(0, 100, 360, cell->height());
  window.resize(360, 200);
  window.show();

  struct Case {
    const char* what;
    QString pasted;
    std::string sent;    // the address sent; empty when the library refuses
    std::string reason;  // the library's reason for a refusal
  };
  const std::string tooLong = "error: email is too long.";
  // The fake library returns whatever reason the case names, so the reasons test how a refusal is
  // passed on. What the cell decides for itself is whether the button shows. The long address has
  // 3987 letters and the 13 characters of "@example.test", 4,000 together.
  const Case cases[] = {
      {"spaces around", QStringLiteral("  ann@example.test \t"), "ann@example.test", ""},
      {"right-to-left override before", QString::fromUtf8("\u202Eann@example.test"), "", kNotAnAddress},
      {"quoted local part", QStringLiteral("\"ann smith\"@example.test"), "", kNotAnAddress},
      {"address literal", QStringLiteral("user@[127.0.0.1]"), "", kNotAnAddress},
      {"doubled dot", QStringLiteral("a..b@example.test"), "", kNotAnAddress},
      {"4,000 characters", QString(3987, QLatin1Char('a')) + QStringLiteral("@example.test"), "", tooLong},
  };
  int id = 70;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Cleared for each case, so that exactly one alert can be expected after a sent invitation.
    recorder.alerts.shown.clear();
    d->closeError();
    cell->emailEdit()->clear();
    PasteInto(cell->emailEdit(), c.pasted);
    // The field keeps the text just as pasted, spaces and tab included; they are dropped only from
    // what is sent.
    ASSERT_EQ(cell->emailEdit()->text(), c.pasted);
    EXPECT_EQ(cell->button()->isHidden(), c.sent.empty());

    const bool refused = c.sent.empty();
    harness.fake.setNextCommandId(refused ? 0 : id);
    harness.fake.setRefusalReason(c.reason);
    const size_t before = commands("NX_MakeInviteLangAsync");
    // Return is used and not the button, because the button is hidden in the refused cases.
    QTest::keyClick(cell->emailEdit(), Qt::Key_Return);
    harness.queue.runPending();
    const auto calls = harness.fake.callsOf("NX_MakeInviteLangAsync");
    // The last call is read next, so there must be one for this case.
    ASSERT_EQ(calls.size(), before + 1);
    const std::vector<std::string>& arguments = calls.back().arguments;
    if (refused) {
      EXPECT_EQ(d->error.get(), c.reason);
      EXPECT_EQ(deviceRow->errorTextField()->text().toStdString(), c.reason);
      EXPECT_FALSE(deviceRow->errorTextField()->isHidden());
      // The text stays for the person to correct.
      EXPECT_EQ(cell->emailEdit()->text(), c.pasted);
      // A refused command has no answer to wait for and no banner to check.
      continue;
    }
    EXPECT_NE(std::find(arguments.begin(), arguments.end(), c.sent), arguments.end());
    // The id moves on only here, since the refused cases ran with 0.
    answer(id++, R"({"error": "OK"})");
    EXPECT_EQ(d->error.get(), std::nullopt);
    EXPECT_TRUE(cell->emailEdit()->text().isEmpty());
    ASSERT_EQ(recorder.alerts.shown.size(), 1u);
    // The recorder writes the kind of alert in front of the text; what follows "info:" is the
    // banner itself.
    const std::string banner = recorder.alerts.shown[0].substr(std::string("info:").size());
    EXPECT_NE(banner.find("usbsim HID dongle"), std::string::npos) << banner;

    // The devices page's one-line bar at the popover's width still names
    // whom the device is shared with.
    NXPageController page;
    page.view()->resize(360, 240);
    page.view()->show();
    page.notifyInfo(banner);
    // Delivers the pending layout requests, so the label has its final width before its text is
    // read.
    QCoreApplication::sendPostedEvents();
    const QString shownText = page.notification()->notificationView()->messageTextField()->text();
    // The bar may show less than the whole banner at this width, but the address has to be there
    // in full.
    EXPECT_TRUE(shownText.contains(QString::fromStdString(c.sent))) << shownText.toStdString();
  }
}

TEST_F(DeviceCellsTest, ChildRowsAreDrawnOnTheirBackgrounds) {
  auto d = local(R"("status": "onl", "invites": [{"id_invite": "1", "email": "a@example.com", "status": "created"}])");
  ASSERT_TRUE(d);
  struct Case {
    const char* identifier;
    uint32_t colour;
  };
  // The invite row is the one darker row; the other three share a background.
  for (const Case& c : {Case{"ConnCountCell", 0xF1F1F1}, Case{"UserCell", 0xF1F1F1}, Case{"InviteCell", 0xE9E9E9},
                        Case{"SmallButtonsCell", 0xF1F1F1}}) {
    SCOPED_TRACE(c.identifier);
    std::unique_ptr<DeviceChildCell> cell(makeDeviceCell(row(*d, c.identifier), {}));
    ASSERT_TRUE(cell);
    cell->resize(300, cell->height());
    // A pixel close to the top left corner, to sample the background and not the contents.
    EXPECT_EQ(Testing::DeviceCellsTest::Render(*cell).pixelColor(2, 2), colorWithInt(c.colour));
  }
}

}  // namespace
}  // namespace nexalis::gui::qt
