/*
 * Polls a folder for command files and plays each one as input to the program's own widgets. A
 * timer calls poll, which parses a file, looks up the named widget with find and passes it to
 * clickable, click, type or paste; a shot goes to a hook instead. Typing and pasting both start
 * with a click, and a click starts with the clickable check. All of them report through a string
 * that is empty on success and otherwise holds the reason, which ends up in the log and in the
 * answer.
 */
#include "gui/qt/TestInputDriver.h"

#include <QApplication>
#include <QClipboard>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWidget>
#include <QWindow>
#include <fstream>
#include <sstream>

#include "gui/app/AppLog.h"
#include "gui/app/TestInput.h"

namespace nexalis::gui::qt {

namespace {

// The most that is read of one command file; a longer one is parsed as if it ended here.
constexpr size_t kMaxCommandBytes = 4096;

bool Named(const QWidget* widget, const std::string& name) {
  return widget->objectName() == QString::fromStdString(name);
}

// The first shown widget of that name: the root itself or one of its descendants.
QWidget* FirstShown(QWidget* root, const std::string& name) {
  // findChildren looks only at descendants, so the root is checked separately.
  if (Named(root, name) && root->isVisible()) return root;
  for (QWidget* child : root->findChildren<QWidget*>(QString::fromStdString(name))) {
    if (child->isVisible()) return child;
  }
  return nullptr;
}

}  // namespace

TestInputDriver::TestInputDriver(std::filesystem::path folder, std::chrono::milliseconds interval, Hooks hooks)
    : folder_(std::move(folder)), hooks_(std::move(hooks)) {
  timer_.setInterval(interval);
  connect(&timer_, &QTimer::timeout, this, [this] { poll(); });
  timer_.start();
}

QWidget* TestInputDriver::find(const std::vector<std::string>& path, std::string* error) {
  if (path.empty()) {
    *error = "no object name";
    return nullptr;
  }
  QWidget* found = nullptr;
  for (QWidget* window : QApplication::topLevelWidgets()) {
    if (window->isVisible() && (found = FirstShown(window, path.front())) != nullptr) break;
  }
  // Each further name is looked up inside the widget found so far, at any depth. The first shown
  // match is final: for the path a/b with two shown widgets named a, b is searched for only in the
  // first.
  for (size_t i = 1; found != nullptr && i < path.size(); ++i) {
    QWidget* inner = nullptr;
    for (QWidget* child : found->findChildren<QWidget*>(QString::fromStdString(path[i]))) {
      if (child->isVisible()) {
        inner = child;
        break;
      }
    }
    found = inner;
  }
  if (found == nullptr) {
    std::string joined;
    for (const std::string& name : path) joined += (joined.empty() ? "" : "/") + name;
    *error = "no shown widget " + joined;
  }
  return found;
}

std::string TestInputDriver::clickable(QWidget* widget) {
  if (!widget->isEnabled()) return "not enabled: " + widget->objectName().toStdString();
  QWidget* top = widget->window();
  QWindow* window = top->windowHandle();
  if (window == nullptr || !window->isVisible()) return "its window is not shown";
  // What a person would hit there (another control over it, or none while
  // it is still unfolding).
  QWidget* hit = top->childAt(widget->mapTo(top, widget->rect().center()));
  // A descendant at the centre counts as the widget itself, such as a label lying inside a button.
  if (hit != widget && !widget->isAncestorOf(hit)) return "covered at its centre: " + widget->objectName().toStdString();
  return "";
}

std::string TestInputDriver::click(QWidget* widget) {
  if (std::string reason = clickable(widget); !reason.empty()) return reason;
  QWidget* top = widget->window();
  const QPoint centre = widget->rect().center();
  // The event goes to the window, so its local position is in the window's coordinates, not the
  // widget's.
  const QPointF local = widget->mapTo(top, centre);
  const QPointF global = widget->mapToGlobal(centre);
  QMouseEvent press(QEvent::MouseButtonPress, local, local, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(top->windowHandle(), &press);
  // The buttons argument is the state after the event, hence the left button for the press and
  // none for the release. sendEvent delivers at once, so the handlers have run by the time click
  // returns.
  QMouseEvent release(QEvent::MouseButtonRelease, local, local, global, Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QCoreApplication::sendEvent(top->windowHandle(), &release);
  return "";
}

namespace {

// Keys are sent to the window, which passes them to the widget with the focus; that is why type
// and paste click into their target first.
void SendKey(QWidget* top, int key, Qt::KeyboardModifiers modifiers, const QString& text) {
  QKeyEvent press(QEvent::KeyPress, key, modifiers, text);
  QCoreApplication::sendEvent(top->windowHandle(), &press);
  QKeyEvent release(QEvent::KeyRelease, key, modifiers, text);
  QCoreApplication::sendEvent(top->windowHandle(), &release);
}

}  // namespace

std::string TestInputDriver::type(QWidget* widget, const std::string& text) {
  if (std::string reason = click(widget); !reason.empty()) return reason;
  QWidget* top = widget->window();
  const QString characters = QString::fromStdString(text);
  for (qsizetype i = 0; i < characters.size(); ++i) {
    // A pair of surrogates is one key.
    const qsizetype length = characters.at(i).isHighSurrogate() && i + 1 < characters.size() ? 2 : 1;
    const QString key = characters.mid(i, length);
    const QChar first = key.at(0);
    // Qt's key codes for ASCII letters are those of the capitals: both a and A give 0x41, and only
    // A adds Shift. A character outside ASCII has no code here and travels in the event's text
    // alone.
    const int code = first.unicode() < 0x80 ? static_cast<int>(first.toUpper().unicode()) : static_cast<int>(Qt::Key_unknown);
    SendKey(top, code, first.isUpper() ? Qt::ShiftModifier : Qt::NoModifier, key);
    // Together with the loop's own step this passes both halves of a surrogate pair.
    i += length - 1;
  }
  return "";
}

std::string TestInputDriver::paste(QWidget* widget, const std::string& text) {
  if (std::string reason = click(widget); !reason.empty()) return reason;
  // Replaces what the clipboard held, and the text stays there afterwards.
  QGuiApplication::clipboard()->setText(QString::fromStdString(text));
  SendKey(widget->window(), Qt::Key_V, Qt::ControlModifier, QString());
  return "";
}

void TestInputDriver::poll() {
  for (const std::filesystem::path& file : PendingTestCommands(folder_)) {
    std::ifstream in(file);
    std::string text(kMaxCommandBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // Cuts the buffer to what was read, so no zero bytes reach the parser; a file that could not
    // be opened gives an empty text.
    text.resize(static_cast<size_t>(in.gcount()));
    std::string error;
    std::optional<TestCommand> command = ParseTestCommand(text, &error);
    if (command && command->kind == TestCommand::Kind::click) {
      // When find returns null it has already set the error; otherwise the result of the action
      // takes its place.
      if (QWidget* widget = find(command->path, &error)) error = click(widget);
    } else if (command && command->kind == TestCommand::Kind::find) {
      if (QWidget* widget = find(command->path, &error)) error = clickable(widget);
    } else if (command && command->kind == TestCommand::Kind::type) {
      if (QWidget* widget = find(command->path, &error)) error = type(widget, command->text);
    } else if (command && command->kind == TestCommand::Kind::paste) {
      if (QWidget* widget = find(command->path, &error)) error = paste(widget, command->text);
    } else if (command && command->kind == TestCommand::Kind::shot) {
      error = hooks_.shot ? hooks_.shot(command->name) : "no pictures are taken";
    }
    AppLog::write(error.empty() ? kAppLogInfo : kAppLogError, "Test input %s: %s", file.filename().c_str(),
                  error.empty() ? "done" : error.c_str());
    // Runs before the answer is given, so whoever waits for the answer finds the hook's work
    // already done.
    if (hooks_.afterCommand) hooks_.afterCommand();
    AnswerTestCommand(file, error.empty() ? "ok" : "error: " + error);
  }
}

}  // namespace nexalis::gui::qt
