/*
 * Runs a three-page request form in one window that is built on first use. window() creates the
 * widget and its Controls, and windowDidLoad() fills them, connects the signals and ends in
 * reset(). The button calls next(), which acts by the page shown and moves on through change(),
 * where state, tab, indicator, header, focus and button are set together. sendRequest() can learn
 * of a failure later: its callback holds the wizard by QPointer and compares a request number, so
 * an answer that was overtaken changes nothing.
 */
#include "gui/qt/MCWizardController.h"

#include <QHBoxLayout>
#include <QPixmap>
#include <QPointer>
#include <QVBoxLayout>

#include "gui/base/Localizer.h"
#include "gui/base/StringHelpers.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"

// Lets a combo box item carry its device inside a QVariant, which buildList() stores and
// selectedDevice() reads back. The macro specialises a Qt template, so it stands outside the
// namespaces.
Q_DECLARE_METATYPE(std::shared_ptr<nexalis::gui::Device>)

namespace nexalis::gui::qt {
namespace {

constexpr int kWindowWidth = 480;   // points
constexpr int kHeaderHeight = 64;   // points of the gradient band
constexpr int kMargin = 20;         // points around a page's content
// Must match the value labels that windowDidLoad() puts into column 1 of the grid.
constexpr int kSummaryRows = 4;

QString Text(const std::string& key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

// The window's width is fixed, so long texts have to wrap: 480 less two margins of 20 leaves 440
// points for a line.
QLabel* WrappedLabel(QWidget* parent = nullptr) {
  auto* label = new QLabel(parent);
  label->setWordWrap(true);
  return label;
}

}  // namespace

// Plain pointers: the widgets belong to the window through their Qt parents, so none of them may
// be used once window_ is gone.
struct MCWizardController::Controls {
  TarvelonGradientView* gradient = nullptr;
  QStackedWidget* tabs = nullptr;
  QPushButton* button = nullptr;
  QLabel* header = nullptr;
  QLabel* image = nullptr;
  QLabel* intro = nullptr;
  QLabel* deviceLabel = nullptr;
  QComboBox* devices = nullptr;
  QLabel* emailLabel = nullptr;
  QLineEdit* email = nullptr;
  QLabel* programLabel = nullptr;
  QLineEdit* program = nullptr;
  QLabel* developerLabel = nullptr;
  QLineEdit* developer = nullptr;
  QCheckBox* readyToHelp = nullptr;
  QLabel* termsLink = nullptr;
  QLabel* thanks = nullptr;
  QGridLayout* grid = nullptr;
  QLabel* deviceField = nullptr;
  QLabel* programField = nullptr;
  QLabel* developerField = nullptr;
  QLabel* cooperateText = nullptr;
};

// The text starts as the one for cooperate_'s initial false, so cooperateText() is right before a
// window exists.
MCWizardController::MCWizardController(QObject* parent)
    : QObject(parent), cooperateText_(Text("No")) {}

MCWizardController::~MCWizardController() {
  // The observation ends before the widgets go, because its callback refills a list inside the
  // window. The QPointer in that callback would not stop it here: QObject clears it in its own
  // destructor, which runs after this one.
  observation_ = rx::ScopedDisposable();
  window_.reset();
}

// Goes through window() first, so each accessor below can be the first call made on a wizard and
// builds the window when needed.
MCWizardController::Controls& MCWizardController::ui() {
  window();
  return *controls_;
}

QWidget* MCWizardController::window() {
  if (!window_) {
    // Both pointers are set before windowDidLoad() runs. It ends in reset(), which calls window()
    // again, and a window_ that is already set is what stops that from building a second time.
    window_ = std::make_unique<QWidget>();
    controls_ = std::make_unique<Controls>();
    windowDidLoad();
  }
  return window_.get();
}

TarvelonGradientView* MCWizardController::gradient() { return ui().gradient; }
QStackedWidget* MCWizardController::tabs() { return ui().tabs; }
QPushButton* MCWizardController::button() { return ui().button; }
QLabel* MCWizardController::header() { return ui().header; }
QLabel* MCWizardController::image() { return ui().image; }
QComboBox* MCWizardController::devices() { return ui().devices; }
QLineEdit* MCWizardController::email() { return ui().email; }
QLineEdit* MCWizardController::program() { return ui().program; }
QLineEdit* MCWizardController::developer() { return ui().developer; }
QCheckBox* MCWizardController::readyToHelpBox() { return ui().readyToHelp; }
QLabel* MCWizardController::termsLink() { return ui().termsLink; }
QLabel* MCWizardController::thanks() { return ui().thanks; }
QLabel* MCWizardController::deviceField() { return ui().deviceField; }
QLabel* MCWizardController::programField() { return ui().programField; }
QLabel* MCWizardController::developerField() { return ui().developerField; }
QLabel* MCWizardController::cooperateLabel() { return ui().cooperateText; }
QGridLayout* MCWizardController::grid() { return ui().grid; }

void MCWizardController::windowDidLoad() {
  Controls& c = *controls_;
  QWidget& w = *window_;
  w.setObjectName("MCWizard");
  w.setWindowTitle(Text("mcwizard/title"));
  w.setFixedWidth(kWindowWidth);
  auto* layout = new QVBoxLayout(&w);
  layout->setContentsMargins(0, 0, 0, 0);

  // The header band in the product's gradient, the page indicator in front.
  c.gradient = new TarvelonGradientView(&w);
  c.gradient->setFixedHeight(kHeaderHeight);
  auto* band = new QHBoxLayout(c.gradient);
  band->setContentsMargins(kMargin, 0, kMargin, 0);
  c.header = new QLabel(c.gradient);
  c.header->setStyleSheet("color: white; font-weight: bold;");
  band->addWidget(c.header, 1);
  c.image = new QLabel(c.gradient);
  band->addWidget(c.image);
  layout->addWidget(c.gradient);
  c.image->raise();

  // The pages must be added in the order of the MCWizardState values: change() casts the state to
  // a tab index, and next() turns the index back into a state.
  c.tabs = new QStackedWidget(&w);
  layout->addWidget(c.tabs, 1);

  // Page 0: the dongle.
  auto* page0 = new QWidget;
  auto* form0 = new QVBoxLayout(page0);
  form0->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  // Widgets made without a parent here are adopted when the page's layout takes them, and the page
  // itself when the stack takes it.
  c.intro = WrappedLabel();
  c.deviceLabel = new QLabel;
  c.devices = new QComboBox;
  form0->addWidget(c.intro);
  form0->addWidget(c.deviceLabel);
  form0->addWidget(c.devices);
  form0->addStretch();
  c.tabs->addWidget(page0);

  // Page 1: the contact details.
  auto* page1 = new QWidget;
  auto* form1 = new QVBoxLayout(page1);
  form1->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  c.emailLabel = new QLabel;
  c.email = new QLineEdit;
  c.programLabel = new QLabel;
  c.program = new QLineEdit;
  c.developerLabel = new QLabel;
  c.developer = new QLineEdit;
  c.readyToHelp = new QCheckBox;
  c.termsLink = WrappedLabel();
  for (QWidget* each : std::initializer_list<QWidget*>{c.emailLabel, c.email, c.programLabel, c.program,
                                                       c.developerLabel, c.developer, c.readyToHelp, c.termsLink}) {
    form1->addWidget(each);
  }
  form1->addStretch();
  c.tabs->addWidget(page1);

  // Page 2: the thanks and the summary.
  auto* page2 = new QWidget;
  auto* form2 = new QVBoxLayout(page2);
  form2->setContentsMargins(kMargin, kMargin, kMargin, kMargin);
  c.thanks = WrappedLabel();
  form2->addWidget(c.thanks);
  c.grid = new QGridLayout;
  c.deviceField = new QLabel;
  c.programField = new QLabel;
  c.developerField = new QLabel;
  // Takes the stored text and not a fixed "No", because setCooperate() may have been called before
  // the window was built.
  c.cooperateText = new QLabel(cooperateText_);
  c.grid->addWidget(c.deviceField, 0, 1);
  c.grid->addWidget(c.programField, 1, 1);
  c.grid->addWidget(c.developerField, 2, 1);
  c.grid->addWidget(c.cooperateText, 3, 1);
  form2->addLayout(c.grid);
  form2->addStretch();
  c.tabs->addWidget(page2);

  auto* buttons = new QHBoxLayout;
  buttons->setContentsMargins(kMargin, 0, kMargin, kMargin);
  buttons->addStretch();
  c.button = new QPushButton(&w);
  c.button->setDefault(true);
  buttons->addWidget(c.button);
  layout->addLayout(buttons);
  connect(c.button, &QPushButton::clicked, this, [this] { next(); });

  // Texts.
  c.intro->setText(Text("mcwizard/intro.text"));
  c.deviceLabel->setText(Text("mcwizard/device.label"));
  c.emailLabel->setText(Text("mcwizard/email.label"));
  c.email->setPlaceholderText(Text("mcwizard/email.placeholder"));
  c.programLabel->setText(Text("mcwizard/program.label"));
  c.program->setPlaceholderText(Text("mcwizard/program.placeholder"));
  c.developerLabel->setText(Text("mcwizard/developer.label"));
  c.developer->setPlaceholderText(Text("mcwizard/developer.placeholder"));
  c.readyToHelp->setText(Text("mcwizard/ready-to-help"));
  c.termsLink->setTextFormat(Qt::PlainText);
  c.termsLink->setText(Text("mcwizard/terms.prefix"));
  // The address field is still empty at this point, so the placeholder becomes nothing.
  // sendRequest() sets the text again with the address used, before the last page is shown.
  c.thanks->setText(QString::fromStdString(
      replacingPlaceholder(Localizer::localizedStringForKey("mcwizard/thanks"), "{email}", c.email->text().toStdString())));

  // The summary's row labels in column 0; its values show "not specified"
  // when empty.
  const char* rowLabels[kSummaryRows] = {"mcwizard/row-label:dongle", "mcwizard/row-label:program",
                                         "mcwizard/row-label:developer", "mcwizard/row-label:cooperate"};
  // The order of the keys has to follow the rows of the value labels above: dongle 0, program 1,
  // developer 2, cooperate 3.
  for (int row = 0; row < kSummaryRows; ++row) c.grid->addWidget(new QLabel(Text(rowLabels[row])), row, 0);

  // The check box and the summary follow `cooperate`.
  c.readyToHelp->setChecked(cooperate_);
  connect(c.readyToHelp, &QCheckBox::toggled, this, [this](bool on) { setCooperate(on); });

  // The dongle list follows this computer's devices.
  if (std::shared_ptr<Node> node = Model::model().localNode.get()) {
    QPointer<MCWizardController> self(this);
    // The reported value is ignored, since buildList() reads the devices itself. Null asks it to
    // keep the selection the user has now.
    observation_ = node->devices.observe([self](const auto&) {
      if (self) self->buildList(nullptr);
    });
  }

  // Every edit of the address decides the button again.
  connect(c.email, &QLineEdit::textEdited, this, [this] { updateButton(); });

  // Starts on the first page with no device, so the window is complete even when it was asked for
  // without a reset() by the caller.
  reset(nullptr);
}

void MCWizardController::reset(const std::shared_ptr<Device>& device) {
  // On the first use this builds the window, which already runs reset(nullptr) inside; the rest
  // then runs a second time with the real device.
  window();
  device_ = device;
  // An answer to an earlier request no longer changes what is shown.
  ++requestNumber_;
  // Cleared before change(), which draws the header from it.
  requestFailed_ = false;
  buildList(device);
  change(MCWizardState::chooseDongle);
  const std::optional<std::string> address = Model::model().email.get();
  controls_->email->setText(QString::fromStdString(address.value_or("")));
  controls_->program->clear();
  controls_->developer->clear();
}

void MCWizardController::buildList(const std::shared_ptr<Device>& selected) {
  const std::shared_ptr<Node> node = Model::model().localNode.get();
  // Without a local node the list stays as it was.
  if (!node) return;
  QComboBox& list = *controls_->devices;
  std::shared_ptr<Device> chosen = selected;
  // The current selection has to be read before clear(), which removes it. device_ is the last
  // resort, for a list with nothing selected.
  if (!chosen) chosen = selectedDevice();
  if (!chosen) chosen = device_;
  list.clear();
  int index = -1;
  for (const auto& dongle : singleConnectionDongles(node->devices.get())) {
    // The count before the item is added is the row it will get: a match that comes third finds a
    // count of 2. Testing index < 0 keeps the first match.
    if (dongle == chosen && index < 0) index = list.count();
    list.addItem(QString::fromStdString(dongle->name()), QVariant::fromValue(dongle));
  }
  // QComboBox selects the first item by itself when an empty list is filled. Setting -1 undoes
  // that, so a device that is no longer offered leaves no selection instead of a different dongle.
  list.setCurrentIndex(index);
}

// Returns null when nothing is selected, which next() passes on as "no device".
std::shared_ptr<Device> MCWizardController::selectedDevice() const {
  const QComboBox& list = *controls_->devices;
  if (list.currentIndex() < 0) return nullptr;
  const QVariant value = list.currentData();
  return value.canConvert<std::shared_ptr<Device>>() ? value.value<std::shared_ptr<Device>>() : nullptr;
}

void MCWizardController::change(MCWizardState state) {
  Controls& c = *controls_;
  c.tabs->setCurrentIndex(static_cast<int>(state));
  // Set before showHeader() and updateButton(), which both read it.
  state_ = state;
  const MCWizardPage& page = mcWizardPage(state);
  indicatorImage_ = page.indicatorImage;
  c.image->setPixmap(QPixmap(":/images/" + indicatorImage_));
  showHeader();
  c.button->setText(Text(page.buttonKey));
  switch (page.firstResponder) {
    case MCWizardPage::FirstResponder::dongleList:
      c.devices->setFocus();
      break;
    case MCWizardPage::FirstResponder::emailField:
      c.email->setFocus();
      break;
    case MCWizardPage::FirstResponder::button:
      c.button->setFocus();
      break;
  }
  // The button is decided on entering a page too, so Send starts disabled
  // without a device or with an address that is not one.
  updateButton();
}

// The first case that fits wins: a failed request on the last page, then the page's own header,
// then the device's name for a page without one. With no device either, the header is empty.
void MCWizardController::showHeader() {
  const MCWizardPage& page = mcWizardPage(state_);
  QString text;
  if (state_ == MCWizardState::requestSent && requestFailed_) {
    text = Text(kMCWizardRequestFailedKey);
  } else if (page.headerKey != nullptr) {
    text = Text(page.headerKey);
  } else if (device_) {
    text = QString::fromStdString(device_->name());
  }
  controls_->header->setText(text);
  // The last page thanks only for a request that went out: under the
  // failure header it would say the opposite.
  controls_->thanks->setHidden(state_ == MCWizardState::requestSent && requestFailed_);
}

void MCWizardController::next() {
  Controls& c = *controls_;
  // Goes by the tab actually shown; an index that matches no state does nothing.
  const std::optional<MCWizardState> page = mcWizardStateFromRaw(c.tabs->currentIndex());
  if (!page) return;
  switch (*page) {
    case MCWizardState::chooseDongle:
      // Takes the list's selection even when it is null. From here on, sending and the button look
      // at device_ and not at the list.
      device_ = selectedDevice();
      change(MCWizardState::contactDetails);
      break;
    case MCWizardState::contactDetails:
      // Pressed only while enabled; a click that slips through still sends
      // nothing without a device and reports that.
      if (!c.button->isEnabled()) return;
      c.deviceField->setText(device_ ? QString::fromStdString(device_->name()) : QString());
      // The outcome is stored before change(), because the header and the thanks on the last page
      // are drawn from it.
      requestFailed_ = !sendRequest();
      change(MCWizardState::requestSent);
      break;
    case MCWizardState::requestSent:
      window_->close();
      break;
  }
}

// Returns whether the request went out. A failure that shows later arrives through the callback,
// when the last page may already be visible.
bool MCWizardController::sendRequest() {
  Controls& c = *controls_;
  MulticonnectRequestFields fields;
  fields.email = c.email->text().toStdString();
  fields.program = c.program->text().toStdString();
  fields.developer = c.developer->text().toStdString();
  fields.willHelp = cooperate_;

  // The summary shows what was sent.
  const QString notSpecified = Text("mcwizard/not-specified");
  // The words for an empty field appear in the summary alone; the request itself carries the empty
  // string.
  c.programField->setText(fields.program.empty() ? notSpecified : c.program->text());
  c.developerField->setText(fields.developer.empty() ? notSpecified : c.developer->text());
  c.thanks->setText(QString::fromStdString(
      replacingPlaceholder(Localizer::localizedStringForKey("mcwizard/thanks"), "{email}", fields.email)));

  // Captured by value below, so the callback can compare its own number with the newest one.
  const int number = ++requestNumber_;
  QPointer<MCWizardController> self(this);
  return sendMulticonnectRequest(Model::model().bridge(), device_.get(), fields, [self, number](bool sent) {
    // Success needs no change, as the last page already shows it. A failure counts if the wizard
    // still exists and neither a reset nor another send has raised the number.
    if (!self || self->requestNumber_ != number || sent) return;
    self->requestFailed_ = true;
    if (self->controls_) self->showHeader();
  });
}

// Reads device_ and the address as they are now, so it has to run after either has changed or a
// page was entered.
void MCWizardController::updateButton() {
  Controls& c = *controls_;
  c.button->setEnabled(mcWizardButtonEnabled(state_, device_ != nullptr, c.email->text().toStdString()));
}

// Works without a window too; the stored answer and text are then picked up when the window is
// built.
void MCWizardController::setCooperate(bool cooperate) {
  cooperate_ = cooperate;
  cooperateText_ = Text(cooperate ? "Yes" : "No");
  if (controls_) {
    controls_->cooperateText->setText(cooperateText_);
    // Setting the box emits toggled, which calls this method again. The second call finds the box
    // equal and stops: true on an empty box checks it, comes back once and ends.
    if (controls_->readyToHelp->isChecked() != cooperate) controls_->readyToHelp->setChecked(cooperate);
  }
}

}  // namespace nexalis::gui::qt
