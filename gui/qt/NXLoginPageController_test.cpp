// The log-in page on Qt: typing, pasting and the controls it drives, the
// log-in through a hand-finished command, its notice box, the focus order
// and the drawing of its background and button.
#include "gui/qt/NXLoginPageController.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QTest>
#include <QVBoxLayout>
#include <vector>

#include "gui/base/Localizer.h"
#include "gui/model/Model.h"
#include "gui/qt/testing/Paste.h"
#include "gui/testing/ManualMainQueue.h"
#include "gui/testing/RecordingWorkspace.h"
#include "tests/support/Json.h"

namespace nexalis::gui::qt {
namespace {

using nexalis::Testing::ParseJson;

// Forty letters and digits without an "@", so the tests can use it as a token but not as an e-mail
// address.
const QString kToken40 = QStringLiteral("0123456789abcdefghijABCDEFGHIJ0123456789");

// Shows a real page in a window, while its services only write their names and arguments to calls
// and its time comes from a hand-driven queue. Members go in reverse order, so queue and workspace
// must stay declared before the scoped objects that install them.
class LoginPageTest : public ::testing::Test {
 protected:
  LoginPageTest() : installQueue_(queue), installWorkspace_(workspace) {
    LoginPageLogic::Services services;
    services.bridgeStarted = [] { return true; };
    services.loginWithEmail = [this](const std::string& email, const std::string& password) {
      calls.push_back("email:" + email + "/" + password);
      return signal();
    };
    services.loginWithToken = [this](const std::string& token) {
      calls.push_back("token:" + token);
      return signal();
    };
    services.installDaemon = [this] { calls.push_back("installDaemon"); };
    services.showConnecting = [this] { calls.push_back("showConnecting"); };
    services.mainQueue = &queue;
    page = std::make_unique<NXLoginPageController>(std::move(services));
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(page->view());
    window.resize(420, 360);
    // isVisible() needs shown ancestors and hasFocus() an active window, so without these steps
    // the visibility and focus checks would fail whatever the page did.
    window.show();
    window.activateWindow();
    EXPECT_TRUE(QTest::qWaitForWindowExposed(&window));
  }
  ~LoginPageTest() override {
    // The layout made the view a child of the window. Detaching it first keeps the window, which
    // is destroyed later, from having a view whose controller is already gone.
    page->view()->setParent(nullptr);
    page.reset();
    // Work still queued runs here, while calls and the other members that the service lambdas
    // write to are alive.
    queue.runPending();
  }

  // A command that stays open: subscribing just stores the subscriber, so the page remains in its
  // running state until answer() is called. A second subscription replaces the first one.
  rx::Signal<Json::Value> signal() {
    return rx::Signal<Json::Value>::create([this](rx::SubscriberPtr<Json::Value> s) {
      subscriber = s;
      return rx::Disposable();
    });
  }
  // Finishes the open command with one value and a completion. A command must have been
  // subscribed, since the pointer is used unchecked, and each one can be answered once.
  void answer(const char* json) {
    auto s = subscriber;
    // Cleared before sending, so that a command started from within the answer can store its own
    // subscriber without losing it here.
    subscriber.reset();
    s->sendNext(ParseJson(json));
    s->sendCompleted();
    // Runs what the answer put on the main queue, so a test can check the page right after this
    // call.
    queue.runPending();
  }

  Testing::ManualMainQueue queue;
  rx::ScopedMainQueue installQueue_;
  ScopedModel model_;
  Testing::RecordingWorkspace workspace;
  ScopedWorkspace installWorkspace_;
  rx::SubscriberPtr<Json::Value> subscriber;
  std::vector<std::string> calls;
  QWidget window;
  std::unique_ptr<NXLoginPageController> page;
};

TEST_F(LoginPageTest, TypingDrivesThePasswordRowAndTheButton) {
  EXPECT_FALSE(page->loginButton()->isEnabled());
  EXPECT_FALSE(page->passwordEdit()->isVisible());
  EXPECT_FALSE(page->notificationBox()->isVisible());
  QTest::keyClicks(page->emailEdit(), "ann@example.com");
  EXPECT_TRUE(page->passwordEdit()->isVisible());
  EXPECT_TRUE(page->passwordEdit()->isEnabled());
  EXPECT_FALSE(page->loginButton()->isEnabled());
  // Three characters leave the button disabled and the fourth enables it, which pins the shortest
  // accepted password at four.
  QTest::keyClicks(page->passwordEdit(), "abc");
  EXPECT_FALSE(page->loginButton()->isEnabled());
  QTest::keyClicks(page->passwordEdit(), "d");
  EXPECT_TRUE(page->loginButton()->isEnabled());
  QTest::mouseClick(page->loginButton(), Qt::LeftButton);
  EXPECT_EQ(calls, std::vector<std::string>{"email:ann@example.com/abcd"});
  // While it runs the three controls are disabled and the indicator turns.
  EXPECT_FALSE(page->loginButton()->isEnabled());
  EXPECT_FALSE(page->emailEdit()->isEnabled());
  EXPECT_FALSE(page->passwordEdit()->isEnabled());
  EXPECT_TRUE(page->httpsProgress()->isRunning());
  EXPECT_FALSE(page->canHidePage());
  // The refusal arrives as an ordinary value followed by completion, not as a signal error, so the
  // page has to read the "error" member to notice it.
  answer(R"({"error": "WRONG_PASSWORD"})");
  EXPECT_TRUE(page->loginButton()->isEnabled());
  EXPECT_FALSE(page->httpsProgress()->isRunning());
  EXPECT_TRUE(page->notificationBox()->isVisible());
  EXPECT_EQ(page->notificationText()->text().toStdString(), Localizer::localizedStringForKey("wrong-password-error"));
  EXPECT_EQ(page->notificationBox()->palette().color(QPalette::Window), QColor(0xFF, 0x87, 0x87));
  // After a refusal the user can correct the password at once: its field has the focus and keeps
  // the text.
  EXPECT_TRUE(page->passwordEdit()->hasFocus());
  EXPECT_EQ(page->passwordEdit()->text(), "abcd");
  // A bare host hides the row again.
  page->emailEdit()->setText("ann@localhost");
  EXPECT_FALSE(page->passwordEdit()->isVisible());
  EXPECT_FALSE(page->loginButton()->isEnabled());
}

// The window as drawn, cut to the indicator's place.
QImage IndicatorArea(QWidget& window, const QWidget& indicator) {
  // A new QImage holds undefined pixels, so it is filled first; otherwise two pictures of the same
  // state could differ.
  QImage image(window.size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  window.render(&image);
  // mapTo() turns the indicator's corner into window coordinates, and the cut always has the
  // indicator's size, so the pictures can be compared directly.
  return image.copy(QRect(indicator.mapTo(&window, QPoint(0, 0)), indicator.size()));
}

// A slow log-in must not look frozen: the indicator next to the button is
// drawn while the log-in runs, and each step turns what it draws.
TEST_F(LoginPageTest, TheIndicatorIsDrawnAndTurnsWhileTheLogInRuns) {
  NXProgress* progress = page->httpsProgress();
  QTest::keyClicks(page->emailEdit(), "ann@example.com");
  QTest::keyClicks(page->passwordEdit(), "abcd");
  EXPECT_FALSE(progress->isVisible());
  QTest::mouseClick(page->loginButton(), Qt::LeftButton);
  ASSERT_TRUE(progress->isVisible());
  ASSERT_TRUE(progress->isRunning());
  // Nothing spins the event loop between the pictures: no step comes
  // between them but the ones made here.
  const QPixmap picture = progress->progressImage();
  // Taking the picture away for one drawing gives the bare background, the reference that tells a
  // drawn indicator from one that is merely visible. The picture is put back before the frames are
  // taken.
  progress->setProgressImage(QPixmap());
  const QImage without = IndicatorArea(window, *progress);
  progress->setProgressImage(picture);
  std::vector<QImage> frames;
  // Each frame is taken before its step, so frames[i] shows the indicator after i steps. The loop
  // ends after the fourth step, whose drawing must equal frames[0].
  for (int step = 0; step < 4; ++step) {
    frames.push_back(IndicatorArea(window, *progress));
    progress->rotate();
  }
  EXPECT_EQ(IndicatorArea(window, *progress), frames[0]) << "four steps are one whole turn";
  for (size_t i = 0; i < frames.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_NE(frames[i], without) << "the running indicator draws nothing";
    // The modulo closes the circle: frame 3 is compared with frame 0, so the last step is checked
    // as well.
    EXPECT_NE(frames[i], frames[(i + 1) % frames.size()]) << "a step leaves the picture as it was";
  }
  answer(R"({"error": "WRONG_PASSWORD"})");
  EXPECT_FALSE(progress->isVisible());
}

TEST_F(LoginPageTest, PastedTokenIsSentAtOnceATypedOneAfterThePause) {
  // The paste arrives as one change of 40 characters. The call is expected without advancing the
  // queue, so no typing pause may come before it.
  PasteInto(page->emailEdit(), kToken40);
  ASSERT_EQ(page->emailEdit()->text(), kToken40);
  EXPECT_EQ(calls, std::vector<std::string>{"token:" + kToken40.toStdString()});
  answer(R"({"error": "KEY_USED"})");
  EXPECT_EQ(page->notificationText()->text().toStdString(), Localizer::localizedStringForKey("token-error-used"));

  // Drops the pasted token's call; otherwise the checks below would find it and pass or fail for
  // the wrong reason.
  calls.clear();
  page->emailEdit()->clear();
  // The token is typed as 33 characters, a wait of 100 ms, then the other 7. Finding exactly one
  // call at the end, with all 40 characters, shows that the shorter text was not sent on its own.
  QTest::keyClicks(page->emailEdit(), kToken40.left(33));
  queue.advance(std::chrono::milliseconds(100));
  QTest::keyClicks(page->emailEdit(), kToken40.mid(33));
  EXPECT_TRUE(calls.empty());
  queue.advance(LoginPageLogic::kTokenTypingPause);
  EXPECT_EQ(calls, std::vector<std::string>{"token:" + kToken40.toStdString()});
  answer(R"({"error": "OK"})");
  EXPECT_EQ(calls.back(), "showConnecting");
  EXPECT_TRUE(Model::model().loggedIn());
  // A token log-in leaves the model's e-mail unset, although the token was typed into the e-mail
  // field.
  EXPECT_FALSE(Model::model().email.get().has_value());
}

// A paste far longer than any address or token: the button stays grey and
// the page says why at once; the notice goes when the text is short again.
TEST_F(LoginPageTest, AnOverLongAddressIsExplained) {
  const std::string tooLong = Localizer::localizedStringForKey("login/email-too-long");
  const QString address = QString(3900, QLatin1Char('a')) + QStringLiteral("@example.test");
  // 3900 letters and the 13 characters of "@example.test". This check and the one after the paste
  // make sure that the field holds the full length and did not cut it, or the notice would be
  // tested on another text.
  ASSERT_EQ(address.size(), 3913);
  PasteInto(page->emailEdit(), address);
  ASSERT_EQ(page->emailEdit()->text(), address);
  EXPECT_FALSE(page->loginButton()->isEnabled());
  EXPECT_TRUE(page->notificationBox()->isVisible());
  EXPECT_EQ(page->notificationText()->text().toStdString(), tooLong);
  // Return says the same, and sends nothing.
  QTest::keyClick(page->emailEdit(), Qt::Key_Return);
  page->login();
  EXPECT_EQ(page->notificationText()->text().toStdString(), tooLong);
  EXPECT_TRUE(calls.empty());

  // Cut back to an address: the notice goes, the password row comes.
  page->emailEdit()->selectAll();
  // With everything selected, the first key replaces the long text, so the field is short from the
  // first character on.
  QTest::keyClicks(page->emailEdit(), "ann@example.com");
  EXPECT_FALSE(page->notificationBox()->isVisible());
  EXPECT_TRUE(page->passwordEdit()->isVisible());
  // A short text that is no address yet shows no notice while typed.
  page->emailEdit()->selectAll();
  QTest::keyClicks(page->emailEdit(), "ann@");
  EXPECT_FALSE(page->notificationBox()->isVisible());
}

TEST_F(LoginPageTest, NoticesShareTheBox) {
  page->notifyError("first");
  page->notifyInfo("second");
  EXPECT_EQ(page->notificationText()->text(), "second");
  EXPECT_EQ(page->notificationBox()->palette().color(QPalette::Window), QColor(0xBB, 0xDD, 0xFD));
  EXPECT_EQ(page->notificationText()->palette().color(QPalette::WindowText), QColor(Qt::black));
  // "first" was replaced by "second", so asking to hide it answers false and must leave the newer
  // notice standing.
  EXPECT_FALSE(page->hideNotificationWithText("first"));
  EXPECT_TRUE(page->notificationBox()->isVisible());
  EXPECT_TRUE(page->hideNotificationWithText("second"));
  EXPECT_FALSE(page->notificationBox()->isVisible());
  // An empty field and a log-in with no sender: the information notice.
  page->login();
  EXPECT_EQ(page->notificationText()->text().toStdString(),
            Localizer::localizedStringForKey("invalid-email-token-error"));
}

// Each step fills in the field that had the focus, so the next call has to move on. "secret" is
// long enough to enable the log-in button, which matters because a disabled widget cannot take the
// focus.
TEST_F(LoginPageTest, FocusOrder) {
  EXPECT_TRUE(page->becomeFirstResponder());
  EXPECT_TRUE(page->emailEdit()->hasFocus());
  page->emailEdit()->setText("ann@example.com");
  EXPECT_TRUE(page->becomeFirstResponder());
  EXPECT_TRUE(page->passwordEdit()->hasFocus());
  page->passwordEdit()->setText("secret");
  EXPECT_TRUE(page->becomeFirstResponder());
  EXPECT_TRUE(page->loginButton()->hasFocus());
}

// The same link is clicked with a token and then with an address in the field. A token must stay
// out of the opened URL, because it is a credential and URLs end up in browser histories and logs.
TEST_F(LoginPageTest, SignUpLinkCarriesOnlyAnAddress) {
  page->emailEdit()->setText(kToken40);
  queue.advance(std::chrono::seconds(1));
  calls.clear();
  page->linkClicked(page->signUpLink(), "https://accounts.test/register");
  page->emailEdit()->setText("ann@example.com");
  page->linkClicked(page->signUpLink(), "https://accounts.test/register");
  // Stops here unless both clicks opened a page, since the checks below index both entries.
  ASSERT_EQ(workspace.opened.size(), 2U);
  EXPECT_EQ(workspace.opened[0].find(kToken40.toStdString()), std::string::npos) << workspace.opened[0];
  // The "@" has to be percent-encoded as "%40" to stand in the URL.
  EXPECT_NE(workspace.opened[1].find("ann%40example.com"), std::string::npos) << workspace.opened[1];
}

// Leaving the page moves the address from the field to the model, so it outlives the emptied
// field.
TEST_F(LoginPageTest, PageWillHideKeepsAnAddressAndEmptiesTheField) {
  page->emailEdit()->setText("ann@example.com");
  page->pageWillHide();
  EXPECT_EQ(Model::model().email.get(), "ann@example.com");
  EXPECT_TRUE(page->emailEdit()->text().isEmpty());
}

TEST(LoginPageDrawingTest, GradientAndButtonColours) {
  // The gradient runs from corner to corner, so its final stop has the same numbers as the size
  // passed in.
  const QLinearGradient gradient = LoginPage::gradient(QSizeF(200, 100));
  EXPECT_EQ(gradient.start(), QPointF(0, 0));
  EXPECT_EQ(gradient.finalStop(), QPointF(200, 100));
  ASSERT_EQ(gradient.stops().size(), 2);
  EXPECT_EQ(gradient.stops()[0].second, QColor(33, 185, 241));
  EXPECT_EQ(gradient.stops()[1].second, QColor(117, 28, 223));
  // Whatever is below, the page shows the gradient's colours.
  QWidget host;
  host.resize(200, 100);
  LoginPage page(&host);
  page.resize(200, 100);
  QImage image(200, 100, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::white);
  // Empty render flags leave out the window background that render() draws by default, so the
  // colours must come from the page's own painting and not from the palette.
  page.render(&image, QPoint(), QRegion(), QWidget::RenderFlags());
  const QColor corner = image.pixelColor(0, 0);
  // The centre of pixel (0, 0) lies about 0.003 along the gradient, which shifts a channel by less
  // than one; the tolerance of 2 covers this and rounding.
  EXPECT_NEAR(corner.red(), 33, 2);
  EXPECT_NEAR(corner.green(), 185, 2);
  EXPECT_NEAR(corner.blue(), 241, 2);

  TvnLoginButton button(QStringLiteral("Log in"));
  // Called by hand because the button is made in code here, and before its colours and cursor are
  // checked.
  button.awakeFromNib();
  EXPECT_EQ(button.calcBgColor(), QColor(0xD6, 0xF2, 0xFF));
  button.setDown(true);
  EXPECT_EQ(button.calcBgColor(), QColor(0xA3, 0xD3, 0xE9));
  EXPECT_EQ(button.calcTextColor(), QColor(Qt::black));
  button.setEnabled(false);
  EXPECT_EQ(button.calcTextColor(), QColor(Qt::gray));
  EXPECT_EQ(button.cursor().shape(), Qt::PointingHandCursor);
  EXPECT_TRUE(button.hasLayer());
  EXPECT_FALSE(button.isBordered());

  EXPECT_EQ(LoginButtonCell::titleColor(false), QColor(0xAC, 0xAC, 0xAC));
  const QRectF frame(10, 10, 100, 30);
  // The title is centred in the frame on both axes, here around (60, 25).
  const QRectF title = LoginButtonCell::titleRect("Log in", frame);
  EXPECT_NEAR(title.center().x(), frame.center().x(), 0.001);
  EXPECT_NEAR(title.center().y(), frame.center().y(), 0.001);
  QImage canvas(120, 50, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::white);
  QPainter painter(&canvas);
  // Drawing reports the rectangle it used, which must be the one titleRect() computes, so
  // measuring and painting cannot drift apart.
  EXPECT_EQ(LoginButtonCell::drawTitle(painter, "Log in", frame, true), title);
}

}  // namespace
}  // namespace nexalis::gui::qt
