// The Qt side of the application's services: alerts as message boxes, the
// desktop workspace and the focus helpers.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDesktopServices>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QUrl>
#include <QVBoxLayout>
#include <fstream>

#include "gui/app/Alert.h"
#include "gui/app/NexalisSite.h"
#include "gui/qt/FocusHelpers.h"
#include "gui/qt/QtAlertPresenter.h"
#include "gui/qt/QtWorkspace.h"
#include "gui/testing/ScopedTempFolder.h"

namespace nexalis::gui::qt {
namespace {

TEST(QtAlertPresenterTest, MessageBoxOfAnAlert) {
  Alert alert = Alert::alertWithTitle("Remove?", "It cannot be undone.", "Remove", std::string("Keep"));
  alert.style = AlertStyle::critical;
  const std::unique_ptr<QMessageBox> box = QtAlertPresenter::makeMessageBox(alert);
  EXPECT_EQ(box->text(), "Remove?");
  EXPECT_EQ(box->informativeText(), "It cannot be undone.");
  EXPECT_EQ(box->icon(), QMessageBox::Critical);
  const QList<QAbstractButton*> buttons = box->buttons();
  ASSERT_EQ(buttons.size(), 2);
  // The order of buttons() is not relied on, as message boxes arrange buttons by role and
  // platform; the two are told apart by their text.
  QAbstractButton* remove = buttons[0]->text() == "Remove" ? buttons[0] : buttons[1];
  QAbstractButton* keep = remove == buttons[0] ? buttons[1] : buttons[0];
  EXPECT_EQ(keep->text(), "Keep");
  EXPECT_EQ(QtAlertPresenter::answerOf(remove), kAlertFirstButtonReturn);
  EXPECT_EQ(QtAlertPresenter::answerOf(keep), kAlertSecondButtonReturn);
  // The cast only brings both pointers to the same type for the comparison.
  EXPECT_EQ(static_cast<QAbstractButton*>(box->defaultButton()), remove);
  EXPECT_EQ(QtAlertPresenter::answerOf(nullptr), kAlertNotShown);

  alert.style = AlertStyle::warning;
  EXPECT_EQ(QtAlertPresenter::makeMessageBox(alert)->icon(), QMessageBox::Warning);
  alert.style = AlertStyle::informational;
  EXPECT_EQ(QtAlertPresenter::makeMessageBox(alert)->icon(), QMessageBox::Information);

  // Without buttons: one to close it, answering the first-button value.
  const std::unique_ptr<QMessageBox> plain = QtAlertPresenter::makeMessageBox(Alert::alertWithTitle("T", "X"));
  ASSERT_EQ(plain->buttons().size(), 1);
  EXPECT_EQ(QtAlertPresenter::answerOf(plain->buttons()[0]), kAlertFirstButtonReturn);
}

// Clicks the button with the title in the modal box once it is shown.
void clickWhenShown(const QString& title) {
  // Must be called before runModal(), which blocks. The zero timer cannot fire until an event loop
  // runs, and the first to do so is the one inside exec(), when the box is already the active
  // modal widget. The click then closes the box and lets runModal() return.
  QTimer::singleShot(0, [title] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    for (QAbstractButton* button : box->buttons()) {
      if (button->text() == title) button->click();
    }
  });
}

TEST(QtAlertPresenterTest, RunsModallyAndAnswersTheClickedButton) {
  QtAlertPresenter presenter;
  const Alert alert = Alert::alertWithTitle("Title", "Text", "First", std::string("Second"));
  clickWhenShown("Second");
  EXPECT_EQ(presenter.runModal(alert), kAlertSecondButtonReturn);
  // The same presenter is used again, so an answer kept from the first run would show up here.
  clickWhenShown("First");
  EXPECT_EQ(presenter.runModal(alert), kAlertFirstButtonReturn);
}

// Takes the addresses the desktop would open.
class UrlRecorder : public QObject {
  Q_OBJECT
 public:
  QStringList urls;
 public Q_SLOTS:
  // QDesktopServices calls this by its name, "open", so it has to stay a slot with a single QUrl
  // parameter.
  void open(const QUrl& url) { urls << url.toString(); }
};

class QtWorkspaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The schemes expected to be refused are registered too: if one were let through, it would end
    // up in the recorder and fail the comparison instead of reaching the desktop.
    for (const char* scheme : kSchemes) QDesktopServices::setUrlHandler(scheme, &recorder, "open");
  }
  void TearDown() override {
    // The handlers are global to the process and point to this fixture's recorder, so they are
    // removed before it is destroyed.
    for (const char* scheme : kSchemes) QDesktopServices::unsetUrlHandler(scheme);
  }

  static constexpr const char* kSchemes[] = {"http", "https", "mailto", "file", "javascript"};
  UrlRecorder recorder;
  QtWorkspace workspace;
};

TEST_F(QtWorkspaceTest, OpensWebLinksAndMailsOnly) {
  EXPECT_TRUE(workspace.openURL("https://127.0.0.1/contacts/?a=b"));
  EXPECT_TRUE(workspace.openURL("http://127.0.0.1:8080/"));
  EXPECT_FALSE(workspace.openURL("file:///etc/passwd"));
  EXPECT_FALSE(workspace.openURL("javascript:alert(1)"));
  EXPECT_TRUE(workspace.composeMail("friend@example.com"));
  EXPECT_FALSE(workspace.composeMail("friend@example.com?attach=/etc/passwd"));
  // Six calls, three addresses: the refused ones must not only answer false but also open nothing.
  EXPECT_EQ(recorder.urls, (QStringList{"https://127.0.0.1/contacts/?a=b", "http://127.0.0.1:8080/",
                                        "mailto:friend@example.com"}));

  // openHelp() takes no workspace, so it can reach the recorder only through the one installed
  // here. The expected address shows that the second host is used, with its port.
  ScopedWorkspace installed(workspace);
  ScopedSiteHosts hosts(SiteHosts{"127.0.0.1", "127.0.0.1:8443"});
  NexalisSite::openHelp();
  EXPECT_EQ(recorder.urls.back(), "https://127.0.0.1:8443/wiki");
}

// Without the desktop's file manager on the session bus, the saved file's
// folder opens; a file that is not there opens nothing.
TEST_F(QtWorkspaceTest, SelectFileOpensItsFolderWithoutAFileManager) {
  // With a bus, a running file manager could answer the request itself, and no folder address
  // would reach the recorder.
  if (qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "a session bus may have a file manager";
  Testing::ScopedTempFolder temp;
  ASSERT_FALSE(temp.path().empty());
  const std::string file = temp.path() + "/logs.zip";
  // The temporary stream closes at the end of the statement, so the file is on disk before
  // selectFile() looks for it.
  std::ofstream(file) << "zip";
  EXPECT_TRUE(workspace.selectFile(file));
  EXPECT_FALSE(workspace.selectFile(temp.path() + "/missing.zip"));
  // A single entry, holding the folder and not the file, also shows that the missing file opened
  // nothing.
  EXPECT_EQ(recorder.urls, (QStringList{QUrl::fromLocalFile(QString::fromStdString(temp.path())).toString()}));
}

class FocusHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Installed on the window, the layout makes the fields its children, so the window deletes
    // them and the raw pointers below own nothing.
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(filled = new QLineEdit("me@example.com"));
    layout->addWidget(empty = new QLineEdit);
    layout->addWidget(other = new QLineEdit);
    window.show();
    // The focus starts in a field that the helpers are never given, so any move they cause is
    // visible.
    other->setFocus();
  }

  QWidget window;
  QLineEdit* filled = nullptr;
  QLineEdit* empty = nullptr;
  QLineEdit* other = nullptr;
};

TEST_F(FocusHelpersTest, FocusMovesOnlyWhenTheConditionHolds) {
  EXPECT_FALSE(becomeFirstResponderIfEmpty(filled));
  // The window's own focusWidget() is asked because it names the focused child even when the
  // window is not the active one.
  EXPECT_EQ(window.focusWidget(), other);
  EXPECT_TRUE(becomeFirstResponderIfEmpty(empty));
  EXPECT_EQ(window.focusWidget(), empty);
  // The condition receives the field's text, so a filled field can be chosen as well as an empty
  // one.
  EXPECT_TRUE(becomeFirstResponderIf(filled, [](const QString& text) { return text.contains('@'); }));
  EXPECT_EQ(window.focusWidget(), filled);
  EXPECT_FALSE(becomeFirstResponderIfEmpty(nullptr));

  // A field that takes no focus answers false.
  empty->setFocusPolicy(Qt::NoFocus);
  // The field is still empty, so the condition holds and the false answer comes from the focus
  // being refused.
  empty->setEnabled(false);
  EXPECT_FALSE(becomeFirstResponderIfEmpty(empty));
}

TEST_F(FocusHelpersTest, AnErrorMovesTheFocusToTheField) {
  indicateError(filled);
  EXPECT_EQ(window.focusWidget(), filled);
  // Null is accepted and leaves the focus where the previous call put it.
  indicateError(nullptr);
  EXPECT_EQ(window.focusWidget(), filled);
}

}  // namespace
}  // namespace nexalis::gui::qt

#include "QtServices_test.moc"
