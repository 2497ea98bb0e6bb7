/*
 * Drives a small real window through TestInputDriver and checks what reaches its controls. The
 * fixture builds the window, with one shown and one hidden button inside a box, and makes a
 * temporary folder for command files. Two tests call the driver's static functions directly, where
 * an empty string means success and other text is the error. The last test writes .cmd files,
 * polls once by hand and reads the .done answers. A QApplication must exist before a fixture is
 * constructed, because the window is a plain member.
 */
#include "gui/qt/TestInputDriver.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>
#include <fstream>
#include <sstream>

#include "gui/app/TestInput.h"

namespace nexalis::gui::qt {
namespace {

constexpr std::chrono::hours kNever(1);  // the test polls by hand

class TestInputDriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp() overwrites the six X characters in place, so it needs a writable buffer;
    // afterwards the string holds the real folder name.
    std::string pattern = (std::filesystem::temp_directory_path() / "driver.XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    folder_ = pattern;
    window_.setObjectName("window");
    auto* layout = new QVBoxLayout(&window_);
    auto* box = new QWidget();
    box->setObjectName("box");
    auto* boxLayout = new QVBoxLayout(box);
    button_ = new QPushButton("Press");
    button_->setObjectName("button");
    boxLayout->addWidget(button_);
    hidden_ = new QPushButton("Hidden");
    hidden_->setObjectName("hidden");
    // An explicitly hidden child stays hidden when its window is shown, while its sibling appears
    // with the window.
    hidden_->hide();
    boxLayout->addWidget(hidden_);
    layout->addWidget(box);
    QObject::connect(button_, &QPushButton::clicked, [this] { ++clicks_; });
    window_.resize(200, 120);
    window_.show();
  }
  void TearDown() override {
    // The error_code overload keeps a failed removal from throwing out of the teardown.
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  std::filesystem::path folder_;
  QWidget window_;
  QPushButton* button_ = nullptr;
  QPushButton* hidden_ = nullptr;
  int clicks_ = 0;
  std::vector<std::string> shots_;
  int afterCommands_ = 0;
};

TEST_F(TestInputDriverTest, AClickReachesTheControlThroughItsWindow) {
  std::string error;
  QWidget* found = TestInputDriver::find({"box", "button"}, &error);
  ASSERT_EQ(found, button_) << error;
  EXPECT_EQ(TestInputDriver::click(found), "");
  EXPECT_EQ(clicks_, 1);

  // A disabled control is not clicked; a hidden one is not found.
  button_->setEnabled(false);
  EXPECT_EQ(TestInputDriver::click(button_), "not enabled: button");
  EXPECT_EQ(clicks_, 1);
  EXPECT_EQ(TestInputDriver::find({"box", "hidden"}, &error), nullptr);
  EXPECT_EQ(error, "no shown widget box/hidden");
  button_->setEnabled(true);

  // Something over the control's centre takes the click.
  auto* cover = new QWidget(&window_);
  // The cover is in no layout, so it is placed by hand; mapTo() is needed because the button's own
  // position is relative to the box, not the window.
  cover->setGeometry(QRect(button_->mapTo(&window_, QPoint(0, 0)), button_->size()));
  cover->show();
  cover->raise();
  EXPECT_EQ(TestInputDriver::clickable(button_), "covered at its centre: button");
  EXPECT_EQ(TestInputDriver::click(button_), "covered at its centre: button");
  EXPECT_EQ(clicks_, 1);
  delete cover;

  window_.hide();
  EXPECT_EQ(TestInputDriver::find({"button"}, &error), nullptr);
}

TEST_F(TestInputDriverTest, TypingSendsOneKeyAtATimeAndPasteUsesTheClipboard) {
  auto* field = new QLineEdit(&window_);
  field->setObjectName("field");
  window_.layout()->addWidget(field);
  window_.resize(200, 200);
  // The new field has no settled geometry until the layout has run, and input aimed at its place
  // depends on that.
  window_.layout()->activate();
  QApplication::processEvents();
  std::vector<QString> edits;
  QObject::connect(field, &QLineEdit::textEdited, [&](const QString& text) { edits.push_back(text); });
  // The last two bytes are one character in UTF-8, so these seven bytes make six characters and
  // six edits.
  EXPECT_EQ(TestInputDriver::type(field, "Ab c@\xC3\xA9"), "");
  EXPECT_EQ(field->text(), QString::fromUtf8("Ab c@\xC3\xA9"));
  EXPECT_EQ(edits.size(), 6U);  // one edit a character

  // The clipboard is shared with the whole desktop, so its text is kept and put back after the
  // paste.
  const QString saved = QApplication::clipboard()->text();
  field->clear();
  edits.clear();
  EXPECT_EQ(TestInputDriver::paste(field, "pasted-text"), "");
  EXPECT_EQ(field->text(), "pasted-text");
  EXPECT_EQ(edits.size(), 1U);
  QApplication::clipboard()->setText(saved);

  field->setEnabled(false);
  EXPECT_EQ(TestInputDriver::type(field, "x"), "not enabled: field");
}

TEST_F(TestInputDriverTest, CommandFilesAreAnsweredInTheirOrder) {
  // The first callback receives the name after "shot" and answers an empty string for success; the
  // second counts finished commands.
  TestInputDriver driver(folder_, kNever, {[this](const std::string& stem) {
                                             shots_.push_back(stem);
                                             return std::string();
                                           },
                                           [this] { ++afterCommands_; }});
  // Each stream is a temporary that closes at the end of its statement, so the content is on disk
  // before poll() reads it.
  std::ofstream(folder_ / "2.cmd") << "shot\nafter\n";
  // The path names the window and the button but leaves out the box between them, and still finds
  // the button.
  std::ofstream(folder_ / "1.cmd") << "click\nwindow\nbutton\n";
  std::ofstream(folder_ / "3.cmd") << "click\nnothing\n";
  std::ofstream(folder_ / "4.cmd") << "wave\n";
  std::ofstream(folder_ / "5.cmd") << "find\nbox\nbutton\n";
  driver.poll();
  auto answer = [&](const char* name) {
    std::ifstream file(folder_ / name);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
  };
  EXPECT_EQ(answer("1.done"), "ok\n");
  EXPECT_EQ(answer("2.done"), "ok\n");
  EXPECT_EQ(answer("3.done"), "error: no shown widget nothing\n");
  EXPECT_EQ(answer("4.done"), "error: unknown command: wave\n");
  EXPECT_EQ(answer("5.done"), "ok\n");
  EXPECT_EQ(clicks_, 1);  // a find does not click
  EXPECT_EQ(shots_, (std::vector<std::string>{"after"}));
  // One call for each of the five files, the two that failed included.
  EXPECT_EQ(afterCommands_, 5);
  EXPECT_TRUE(PendingTestCommands(folder_).empty());
}

}  // namespace
}  // namespace nexalis::gui::qt
