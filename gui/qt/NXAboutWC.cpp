/*
 * Builds the About window and keeps track of the windows that are open. The constructor sets up
 * two labels and the copy shortcut, then subscribes the version label to the model, so one
 * callback fills the text both at the start and on later changes. A Handle asks AboutWindows for a
 * window when it holds none, and both refer to it through QPointer, which turns null once Qt has
 * deleted a closed window.
 */
#include "gui/qt/NXAboutWC.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QKeySequence>
#include <QVBoxLayout>

#include "gui/base/Localizer.h"
#include "gui/model/Model.h"

namespace nexalis::gui::qt {
namespace {

constexpr int kMargin = 20;   // points
constexpr int kSpacing = 12;  // points

QString qtext(const std::string& text) { return QString::fromStdString(text); }

}  // namespace

NXAboutWC::NXAboutWC(QWidget* parent) : QWidget(parent, Qt::Window) {
  setObjectName("NXAboutWC");
  setWindowTitle(qtext(Localizer::localizedStringForKey("About")));
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  layout->setSpacing(kSpacing);
  versionTextField_ = new QLabel(this);
  versionTextField_->setObjectName("versionTextField");
  versionTextField_->setTextInteractionFlags(Qt::TextSelectableByMouse);
  versionTextField_->setAlignment(Qt::AlignHCenter);
  copyrightTextField_ = new QLabel(this);
  copyrightTextField_->setObjectName("copyrightTextField");
  copyrightTextField_->setAlignment(Qt::AlignHCenter);
  layout->addWidget(versionTextField_);
  layout->addWidget(copyrightTextField_);

  auto* copyAction = new QAction(this);
  copyAction->setObjectName("copy");
  copyAction->setShortcut(QKeySequence::Copy);
  copyAction->setShortcutContext(Qt::WindowShortcut);
  connect(copyAction, &QAction::triggered, this, [this] { copy(); });
  addAction(copyAction);

  copyrightTextField_->setText(qtext(Localizer::localizedStringForKey("about-(c)")));
  Model& model = Model::model();
  // The label has to exist by now, because the callback writes to it for the current value as well
  // as for later ones.
  serverVersion_ = model.serverVersion.observe(
      [this](const std::optional<std::string>& version) { versionTextField_->setText(qtext(aboutVersionText(version))); },
      true);
  question_ = askServerVersionIfUnknown(model, model.bridge());
}

NXAboutWC::~NXAboutWC() = default;

void NXAboutWC::copy() {
  QClipboard* clipboard = QApplication::clipboard();
  clipboard->clear();
  clipboard->setText(versionTextField_->text());
}

class AboutWindows::Handle final : public AboutWindow {
 public:
  explicit Handle(AboutWindows& owner) : owner_(owner) {}

  void show() override {
    if (window_.isNull()) window_ = owner_.create();
    window_->show();
    // Showing a window that is already visible does not bring it forward, so it is raised and
    // activated too.
    window_->raise();
    window_->activateWindow();
  }

 private:
  AboutWindows& owner_;
  QPointer<NXAboutWC> window_;
};

AboutWindows::~AboutWindows() {
  // These windows have no parent to delete them. For one that was closed earlier data() is null,
  // and deleting null does nothing.
  for (const QPointer<NXAboutWC>& window : windows_) delete window.data();
}

std::shared_ptr<AboutWindow> AboutWindows::make() { return std::make_shared<Handle>(*this); }

std::vector<NXAboutWC*> AboutWindows::open() const {
  std::vector<NXAboutWC*> open;
  for (const QPointer<NXAboutWC>& window : windows_) {
    if (!window.isNull()) open.push_back(window.data());
  }
  return open;
}

NXAboutWC* AboutWindows::create() {
  // Entries of closed windows go before the new one is added, so the list does not grow with each
  // reopening.
  std::erase_if(windows_, [](const QPointer<NXAboutWC>& window) { return window.isNull(); });
  auto* window = new NXAboutWC();
  window->setAttribute(Qt::WA_DeleteOnClose);
  windows_.emplace_back(window);
  return window;
}

}  // namespace nexalis::gui::qt
