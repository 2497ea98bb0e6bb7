/*
 * Builds the popover's content, a header with three buttons above a tab view of pages, and turns
 * button clicks and menu choices into actions on the model and the services. The constructor fills
 * empty page slots, loadView() makes the widgets, and viewDidLoad(), which needs those widgets,
 * adds the menus, the page switching and the device observation. A chosen menu entry goes through
 * perform(), while validateMenu() refreshes the entries' state each time a menu is about to show.
 */
#include "gui/qt/PopoverViewController.h"

#include <QAction>
#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>
#include <cassert>

#include "gui/model/Model.h"

namespace nexalis::gui::qt {

namespace {

constexpr int kHeaderHeight = 44;              // points
constexpr int kContentWidth = 360;             // points
constexpr int kContentHeight = 480;            // points
// Header buttons draw their white title dimmed while disabled, as the
// platform draws a disabled control: 40 % opaque over the gradient.
constexpr int kHeaderTitleDisabledAlpha = 102;  // of 255

// A page that is not built yet: empty, with its class's name.
class EmptyPage : public NXPageController {
 public:
  explicit EmptyPage(std::string name) : name_(std::move(name)) {}
  std::string className() const override { return name_; }

 private:
  std::string name_;
};

// Leaves a page that was handed in alone and fills a null slot, so the page pointers taken later
// are not null.
void MakeIfMissing(std::unique_ptr<NXPageController>& page, const char* className) {
  if (!page) page = std::make_unique<EmptyPage>(className);
}

// The dynamic property that holds an action's index in its entry table: buildMenu() writes it and
// validateMenu() reads it.
const char* const kEntryProperty = "popoverEntry";

}  // namespace

PopoverHeader::PopoverHeader(QWidget* parent) : TarvelonGradientView(parent) { setFixedHeight(kHeaderHeight); }

PopoverViewController::PopoverViewController(Services services, PopoverPages pages, QObject* parent)
    : NXViewController(parent),
      services_(std::move(services)),
      pages_(std::move(pages)),
      startAtLogin_(*services_.defaults, *services_.loginItem) {
  // The initializer list has already dereferenced defaults and loginItem, so those two must not be
  // null either.
  assert(services_.menuHandler != nullptr && services_.deviceCommands != nullptr);
  MakeIfMissing(pages_.splash, "NXSplashPageController");
  MakeIfMissing(pages_.devices, "NXDevicesPageController");
  MakeIfMissing(pages_.upgrade, "NXUpgradePageController");
  MakeIfMissing(pages_.serverError, "NXServerErrorPageController");
  MakeIfMissing(pages_.daemonError, "NXDaemonErrorPageController");
  MakeIfMissing(pages_.sudo, "SudoPageController");
  MakeIfMissing(pages_.noDevices, "NoDevicesPageController");
}

// The pages controller goes before the pages because it was given plain pointers to them.
PopoverViewController::~PopoverViewController() {
  // The pages' views live in the tab view: let the pages go first, while it
  // still exists.
  pc_.reset();
  pages_ = PopoverPages();
}

// The returned view has no parent yet. Everything made here is a child of it and is deleted with
// it.
QWidget* PopoverViewController::loadView() {
  auto* view = new QWidget();
  view->setMinimumSize(kContentWidth, kContentHeight);
  auto* column = new QVBoxLayout(view);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);

  header_ = new PopoverHeader(view);
  auto* row = new QHBoxLayout(header_);
  row->setContentsMargins(8, 6, 8, 6);
  auto* title = new QLabel(QStringLiteral("Tarvelon"), header_);
  title->setStyleSheet(QStringLiteral("color: white; font-weight: 600;"));
  addButton_ = new QPushButton(QStringLiteral("+"), header_);
  addButton_->setObjectName(QStringLiteral("addButton"));
  rmMenuButton_ = new QPushButton(QStringLiteral("−"), header_);
  rmMenuButton_->setObjectName(QStringLiteral("rmMenuButton"));
  menuButton_ = new QPushButton(QStringLiteral("☰"), header_);
  menuButton_->setObjectName(QStringLiteral("menuButton"));
  for (QPushButton* button : {addButton_.data(), rmMenuButton_.data(), menuButton_.data()}) {
    button->setFlat(true);
    button->setFixedSize(28, 28);
    button->setCursor(Qt::PointingHandCursor);
    button->setStyleSheet(QStringLiteral("QPushButton { color: white; } "
                                         "QPushButton:disabled { color: rgba(255, 255, 255, %1); }")
                              .arg(kHeaderTitleDisabledAlpha));
  }
  row->addWidget(title);
  row->addStretch(1);
  row->addWidget(addButton_);
  row->addWidget(rmMenuButton_);
  row->addWidget(menuButton_);
  column->addWidget(header_);

  tabs_ = new QtTabView(view);
  column->addWidget(tabs_, 1);

  connect(menuButton_, &QPushButton::clicked, this, [this] { showMenu(); });
  connect(rmMenuButton_, &QPushButton::clicked, this, [this] { showRmMenu(); });
  connect(addButton_, &QPushButton::clicked, this, [this] { share(); });
  return view;
}

// Titles come from the localized copy, behaviour from the original table, so both must have the
// same order and length. The index counts separators too: in a table of share, separator, quit,
// the quit action gets 2.
std::unique_ptr<QMenu> PopoverViewController::buildMenu(const std::vector<PopoverMenuEntry>& entries,
                                                        const char* name) {
  auto menu = std::make_unique<QMenu>();
  menu->setObjectName(QString::fromLatin1(name));
  const std::vector<PopoverMenuEntry> localized = localizedEntries(entries, name);
  for (size_t i = 0; i < localized.size(); ++i) {
    const PopoverMenuEntry& entry = localized[i];
    if (entry.isSeparator()) {
      menu->addSeparator();
      continue;
    }
    QAction* action = menu->addAction(QString::fromStdString(entry.title));
    // The untranslated entry says what the action does.
    action->setProperty(kEntryProperty, QVariant::fromValue(static_cast<qulonglong>(i)));
    // Qt flips the check mark itself on a click; validateMenu() sets it from the real state before
    // the menu shows again.
    action->setCheckable(entry.action == PopoverAction::toggleStart);
    // Copied into the lambda because entries is a reference that may end with this call, long
    // before the action is triggered.
    const PopoverMenuEntry original = entries[i];
    connect(action, &QAction::triggered, this, [this, original] { perform(original); });
  }
  const std::vector<PopoverMenuEntry> table = entries;
  QMenu* raw = menu.get();
  // The plain pointer is enough: the menu is the sender, so the connection ends when it is
  // destroyed.
  connect(raw, &QMenu::aboutToShow, this, [this, raw] { validateMenu(*raw); });
  raw->setProperty("popoverMenuName", QString::fromLatin1(name));
  return menu;
}

// A menu other than mainMenu_ is taken for the remove menu. The stored indexes fit only while the
// table functions return the same order as when the menu was built.
void PopoverViewController::validateMenu(QMenu& menu) {
  const bool isMain = &menu == mainMenu_.get();
  const std::vector<PopoverMenuEntry> entries = isMain ? mainMenuEntries() : removeMenuEntries();
  for (QAction* action : menu.actions()) {
    QVariant index = action->property(kEntryProperty);
    // Separators carry no index and are skipped.
    if (!index.isValid() || index.toULongLong() >= entries.size()) continue;
    const PopoverMenuEntry& entry = entries[index.toULongLong()];
    MenuItemValidation state =
        validatePopoverMenuItem(entry, Model::model(), startAtLogin_.isOn(), services_.menuHandler);
    action->setEnabled(state.enabled);
    // Without a value the entry has no on/off state, and its mark is left as it is.
    if (state.on) action->setChecked(*state.on);
  }
}

void PopoverViewController::viewDidLoad() {
  assert(addButton_ && rmMenuButton_ && header_ && tabs_);
  mainMenu_ = buildMenu(mainMenuEntries(), kMainMenuName);
  rmMenu_ = buildMenu(removeMenuEntries(), kRemoveMenuName);
  pc_ = std::make_unique<PagesController>(
      *tabs_, std::vector<Page*>{pages_.noDevices.get(), pages_.devices.get(), pages_.splash.get(),
                                 pages_.upgrade.get(), pages_.serverError.get(), pages_.daemonError.get(),
                                 pages_.sudo.get()});
  enableButtons(false);
  pc_->activate(*pages_.splash);
  sharedDevicesObservation_ = Model::model().sharedDevices.observe(
      [this](const Model::DeviceList&) {
        // The add button's state stands in for the last value given to enableButtons(), so a
        // change in the device list needs no flag of its own. The pointers are checked because the
        // observation may outlive the widgets.
        if (rmMenuButton_ && addButton_) {
          rmMenuButton_->setEnabled(removeMenuButtonEnabled(addButton_->isEnabled(), Model::model()));
        }
      },
      true);
}

// The menu button is left out and stays usable on each page. The remove button also depends on the
// model, so passing true doesn't guarantee that it is enabled.
void PopoverViewController::enableButtons(bool enabled) {
  view();
  addButton_->setEnabled(enabled);
  rmMenuButton_->setEnabled(removeMenuButtonEnabled(enabled, Model::model()));
}

void PopoverViewController::showMenu() {
  view();
  mainMenu_->setActiveAction(nullptr);
  const QSize menuSize = mainMenu_->sizeHint();
  // Lines up the right edges: with a button 28 wide and a menu 200 wide, x is 28 - 200 = -172 from
  // the button's left edge, so the menu opens to the left, just below the button.
  mainMenu_->popup(
      menuButton_->mapToGlobal(QPoint(menuButton_->width() - menuSize.width(), menuButton_->height())));
}

void PopoverViewController::showRmMenu() {
  view();
  if (Model::model().sharedDevices.get().empty()) return;
  rmMenu_->setActiveAction(nullptr);
  rmMenu_->popup(rmMenuButton_->mapToGlobal(QPoint(0, rmMenuButton_->height())));
}

// Also reached from a menu entry, so it checks the selected page itself instead of relying on the
// add button being disabled. Before viewDidLoad() there is no pages controller and nothing
// happens.
void PopoverViewController::share() {
  if (!pc_) return;
  Page* selected = pc_->selected();
  if (selected != pages_.devices.get() && selected != pages_.noDevices.get()) return;
  if (pages_.showSharingWindow) pages_.showSharingWindow();
}

// The gui:: prefix is needed here and in the next two methods: the bare name would find the member
// function, which takes no arguments.
void PopoverViewController::unshareAll() { gui::unshareAll(Model::model(), *services_.deviceCommands); }
void PopoverViewController::removeAll() { gui::removeAll(Model::model(), *services_.deviceCommands); }
void PopoverViewController::disconnectAll() { gui::disconnectAll(Model::model(), *services_.deviceCommands); }
void PopoverViewController::toggleStart() { startAtLogin_.toggleStart(); }
void PopoverViewController::setInitialStartAtLogin() { startAtLogin_.setInitialStartAtLogin(); }

// Takes the untranslated entry and goes by its action, not its title. The command is used only for
// handler entries.
void PopoverViewController::perform(const PopoverMenuEntry& entry) {
  switch (entry.action) {
    case PopoverAction::share: share(); break;
    case PopoverAction::toggleStart: toggleStart(); break;
    case PopoverAction::unshareAll: unshareAll(); break;
    case PopoverAction::removeAll: removeAll(); break;
    case PopoverAction::disconnectAll: disconnectAll(); break;
    case PopoverAction::handler: services_.menuHandler->perform(entry.command); break;
    case PopoverAction::quit:
      if (services_.quit) services_.quit();
      break;
    case PopoverAction::none: break;
  }
}

}  // namespace nexalis::gui::qt
