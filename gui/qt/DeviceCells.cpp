/*
 * Builds the rows of the device list and ties each to a model object. A factory picks the cell
 * class by identifier, and setObjectValue then fills the cell and, where the row has changing
 * values, observes them. Input goes the other way: a slot looks up the device and calls it or sets
 * one of its properties, and the observers bring the result back to the widgets. A refused name,
 * for example, sets the device's error, whose observer runs showError, which shows the strip and
 * makes the row taller. Rows can be set again on the same cell, so old observers have to go before
 * new ones are made.
 */
#include "gui/qt/DeviceCells.h"

#include <QEnterEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QPainter>
#include <QResizeEvent>

#include "control/flat/NxLib.h"
#include "gui/app/NotificationStyle.h"
#include "gui/base/Localizer.h"
#include "gui/base/StringHelpers.h"
#include "gui/model/Device.h"
#include "gui/model/DeviceActions.h"
#include "gui/model/DeviceChild.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/qt/DeviceActionButton.h"
#include "gui/qt/ElidedLabel.h"
#include "gui/qt/NXColor.h"
#include "gui/qt/NXNotificationView.h"
#include "gui/qt/NamedImageView.h"
#include "gui/qt/ShortTextFormatter.h"
#include "gui/qt/UserCells.h"

namespace nexalis::gui::qt {
namespace {

QString Text(const std::string& key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

const NotificationStyle& ErrorStyle() { return NotificationStyleFor(kNotificationError); }

// Works on a copy of the label's own palette, so its other colours stay as they are.
void SetTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

// Device row geometry, points.
constexpr int kMargin = 8;
// The expander takes 8 to 28 across, the status image starts at 34 and the texts at 58.
constexpr int kExpanderSize = 20;
constexpr int kStatusImageLeft = 34;
// The child cells use this as their left margin too, which lines their contents up with the
// device's name.
constexpr int kTextLeft = 58;
constexpr int kCloseSize = 16;

}  // namespace

NXCellView::NXCellView(QWidget* parent) : QWidget(parent) {}

QColor NXCellView::backgroundColor() const { return palette().color(QPalette::Midlight); }

// Painting goes through the virtual drawBackgroundRect, so a subclass changes the background by
// overriding that. Qt paints the child widgets afterwards, on top.
void NXCellView::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  drawBackgroundRect(painter);
}

void NXCellView::drawBackgroundRect(QPainter& painter) { painter.fillRect(rect(), backgroundColor()); }

// Creates and wires the child widgets, which the row owns as their Qt parent. Nothing here depends
// on a device, and the slots test device_, so a click in a row without one does nothing.
NXDeviceCellView::NXDeviceCellView(QWidget* parent)
    : NXCellView(parent),
      textField_(new QLineEdit(this)),
      statusTextField_(new ElidedLabel(this)),
      statusImage_(new NamedImageView(this)),
      expander_(new NamedImageButton(this)),
      errorTextField_(new QLabel(this)),
      closeErrorButton_(new NXNotificationCloseButton(this)),
      closeOpacity_(new QGraphicsOpacityEffect(this)) {
  setAttribute(Qt::WA_Hover);
  setFixedHeight(kHeight);
  textField_->setObjectName("name");
  textField_->setFrame(false);
  QFont bold = textField_->font();
  bold.setBold(true);
  textField_->setFont(bold);
  // The library takes a name up to its limit: a longer one cannot even be
  // typed or pasted, and the row says why.
  auto* nameLimit = new ShortTextFormatter(textField_);
  // The limit is in bytes, not letters: the name leaves the field as UTF-8, where é takes two.
  nameLimit->setMaxBytes(NX_MAX_DESCRIPTION_BYTES);
  // The validator is also what makes the field emit inputRejected, which leads to nameRefused.
  textField_->setValidator(nameLimit);
  statusTextField_->setObjectName("status");
  statusImage_->setObjectName("statusImage");
  expander_->setObjectName("expander");
  errorTextField_->setObjectName("error");
  // A label does not paint its background by default, so without this the palette's fill set below
  // would not show.
  errorTextField_->setAutoFillBackground(true);
  errorTextField_->setWordWrap(true);
  closeErrorButton_->setObjectName("closeError");
  // Two separate conditions govern the close control: an error makes it visible, the pointer over
  // the row makes it opaque. At opacity 0 it still has its place and still takes the mouse.
  closeErrorButton_->setGraphicsEffect(closeOpacity_);
  closeErrorButton_->installEventFilter(this);
  closeErrorButton_->setAttribute(Qt::WA_Hover);
  closeOpacity_->setOpacity(0);
  // The strip keeps its fill behind the text.
  QPalette strip = errorTextField_->palette();
  strip.setColor(QPalette::Window, colorWithInt(ErrorStyle().fillColor));
  errorTextField_->setPalette(strip);
  closeErrorButton_->setImageName(kNotificationCloseImage, colorWithInt(ErrorStyle().lineColor));
  errorTextField_->hide();
  closeErrorButton_->hide();

  // Qt emits this on Return and again when the field loses focus; the modified flag tested in
  // nameEdited keeps one edit from being sent twice.
  connect(textField_, &QLineEdit::editingFinished, this, [this] { nameEdited(); });
  connect(textField_, &QLineEdit::inputRejected, this, [this] { nameRefused(); });
  connect(expander_, &QAbstractButton::clicked, this, [this] {
    if (device_ && toggle_) toggle_(device_);
  });
  connect(closeErrorButton_, &QAbstractButton::clicked, this, [this] {
    // The click leaves the strip alone; showError changes it when the device's error changes.
    if (device_) device_->closeError();
  });
}

NXDeviceCellView::~NXDeviceCellView() = default;

// A set error counts even if its text is empty. showError uses the same test and the same two
// heights, so the height told to the page and the cell's own agree.
int NXDeviceCellView::rowHeight(const Device& device) { return device.error.get() ? kErrorHeight : kHeight; }

void NXDeviceCellView::setObjectValue(const std::shared_ptr<Device>& device) {
  // The old observers go before device_ is replaced: they hold a bare pointer to the old device,
  // which may be destroyed by the assignment. The members' order keeps the same rule at
  // destruction, as bindings_ is declared after device_ and so goes first.
  bindings_.clear();
  device_ = device;
  if (!device) {
    setObjectName(QString());
    textField_->clear();
    textField_->setPlaceholderText(QString());
    textField_->setReadOnly(true);
    statusTextField_->clear();
    statusImage_->setImage(QString(), QColor());
    expander_->setImage(QString(), QColor());
    // Without a device there is no error, so this hides the strip and brings the row back to 60.
    showError();
    return;
  }
  setObjectName("device:" + QString::fromStdString(device->id));
  textField_->setPlaceholderText(Text("device-description-placeholder"));
  mouseEvent(false);
  // The observers capture a bare pointer, because a shared one stored in the device's own
  // properties would keep the device alive. device_ holds it for as long as the bindings exist.
  Device* raw = device.get();
  bindings_.emplace_back(raw->nameProperty().observe(
      [this](const std::string& name) {
        // Text being typed stays until the person finishes it.
        if (textField_->isModified()) return;
        textField_->setText(QString::fromStdString(name));
        // Marks the text as the model's: nameEdited ignores it, and the next observed name may
        // replace it.
        textField_->setModified(false);
      },
      true));
  // Only this computer's devices can be renamed; the library refuses any
  // other, so another computer's device shows its name read-only.
  bindings_.emplace_back(Model::model().localNode.observe(
      [this, raw](const std::shared_ptr<Node>&) {
        // The device holds its node weakly, so a node that has gone makes the field read-only. The
        // test runs again when localNode changes, since the answer may then differ.
        const std::shared_ptr<Node> node = raw->node.lock();
        textField_->setReadOnly(!node || !node->local());
      },
      true));
  // One function serves three properties of different types, hence the ignored auto argument. It
  // reads all three from the device each time, so text, image and their shared colour match
  // whichever changed; with no colour set, both are dark grey.
  auto statusLine = [this, raw](const auto&) {
    const QColor color = raw->statusColor.get() ? colorWithInt(*raw->statusColor.get()) : QColor(Qt::darkGray);
    statusTextField_->setText(QString::fromStdString(raw->statusText.get()));
    SetTextColor(statusTextField_, color);
    statusImage_->setImage(QString::fromStdString(raw->statusImage.get().value_or("")), color);
  };
  bindings_.emplace_back(raw->statusText.observe(statusLine, true));
  bindings_.emplace_back(raw->statusColor.observe(statusLine, true));
  bindings_.emplace_back(raw->statusImage.observe(statusLine, true));
  bindings_.emplace_back(raw->expanderImage.observe(
      [this](const std::optional<std::string>& image) {
        expander_->setImage(QString::fromStdString(image.value_or("")), QColor(Qt::darkGray));
      },
      true));
  bindings_.emplace_back(raw->error.observe([this](const std::optional<std::string>&) { showError(); }, true));
  bindings_.emplace_back(raw->enabled.observe([this](bool enabled) { textField_->setEnabled(enabled); }, true));
}

void NXDeviceCellView::setToggleDeviceExpansion(std::function<void(const std::shared_ptr<Device>&)> toggle) {
  toggle_ = std::move(toggle);
}

double NXDeviceCellView::closeErrorButtonOpacity() const { return closeOpacity_->opacity(); }

void NXDeviceCellView::nameEdited() {
  if (!device_ || textField_->isReadOnly() || !textField_->isModified()) return;
  // Cleared before setName, because the name observer skips the field while it is modified; the
  // name that results can then be shown.
  textField_->setModified(false);
  const std::string name = textField_->text().toStdString();
  // An edit that ends where it began, such as Lab to Lab2 and back, sends nothing.
  if (name != device_->name()) device_->setName(name);
}

void NXDeviceCellView::nameRefused() {
  // Only the length limit refuses an edit; a read-only field takes none.
  if (!device_ || textField_->isReadOnly()) return;
  // The message goes into the device's error, not into the label, so it appears and is closed like
  // any other error of the device.
  device_->error.set(replacingPlaceholder(Localizer::localizedStringForKey("device/name-too-long"), "{max}",
                                          std::to_string(NX_MAX_DESCRIPTION_BYTES)));
}

void NXDeviceCellView::showError() {
  const std::optional<std::string> error = device_ ? device_->error.get() : std::nullopt;
  errorTextField_->setText(error ? QString::fromStdString(*error) : QString());
  errorTextField_->setVisible(error.has_value());
  closeErrorButton_->setVisible(error.has_value());
  setFixedHeight(error ? kErrorHeight : kHeight);
  // Called here as well as from resizeEvent, since an unchanged height brings no resize event.
  layoutError();
  // The strip's fill and the border are painted in drawBackgroundRect, not by child widgets, so
  // the row itself must repaint.
  update();
}

// Places the children by hand from the current width. At 300 wide the name runs from 58 to 292,
// the error text from 8 to 268, and the close control from 276 to 292 with its top at 60 + (30 -
// 16) / 2 = 67. The max calls keep widths from going negative in a very narrow row.
void NXDeviceCellView::layoutError() {
  const int w = width();
  expander_->setGeometry(kMargin, (kHeight - kExpanderSize) / 2, kExpanderSize, kExpanderSize);
  statusImage_->move(kStatusImageLeft, (kHeight - kNamedImageSize) / 2);
  textField_->setGeometry(kTextLeft, 8, std::max(0, w - kTextLeft - kMargin), 22);
  // Starts 2 further right than the name and is 2 narrower, so both end at the same right edge.
  statusTextField_->setGeometry(kTextLeft + 2, 32, std::max(0, w - kTextLeft - kMargin - 2), 20);
  const int stripTop = kHeight;
  const int strip = kErrorHeight - kHeight;
  errorTextField_->setGeometry(kMargin, stripTop, std::max(0, w - 2 * kMargin - kCloseSize - kMargin), strip);
  closeErrorButton_->setGeometry(w - kMargin - kCloseSize, stripTop + (strip - kCloseSize) / 2, kCloseSize, kCloseSize);
}

void NXDeviceCellView::resizeEvent(QResizeEvent* event) {
  NXCellView::resizeEvent(event);
  layoutError();
}

// Later drawing covers earlier: the white fill, then the error strip and border, then the
// separator, which replaces the border's top line.
void NXDeviceCellView::drawBackgroundRect(QPainter& painter) {
  NXCellView::drawBackgroundRect(painter);
  const double w = width();
  painter.save();
  if (device_ && device_->error.get()) {
    const QColor fill = colorWithInt(ErrorStyle().fillColor);
    painter.fillRect(QRectF(0, kHeight, w, kErrorHeight - kHeight), fill);
    painter.setPen(QPen(fill, 1));
    // A pen 1 wide is centred on its line, so the half offsets put it on whole pixels: the border
    // lies on rows 0 and 59, and the line below on row 60, the strip's first.
    painter.drawRect(QRectF(0.5, 0.5, w - 1, kHeight - 1));
    painter.setPen(QPen(colorWithInt(ErrorStyle().lineColor), 1));
    painter.drawLine(QPointF(0, kHeight + 0.5), QPointF(w, kHeight + 0.5));
  }
  painter.setPen(QPen(colorWithInt(kSeparatorColor), 1));
  painter.drawLine(QPointF(0, 0.5), QPointF(w, 0.5));
  painter.restore();
}

void NXDeviceCellView::enterEvent(QEnterEvent* event) {
  NXCellView::enterEvent(event);
  mouseEvent(true);
}

// Qt sends the row no leave event when the pointer moves onto one of its children, so the close
// control stays opaque while the pointer is on it.
void NXDeviceCellView::leaveEvent(QEvent* event) {
  NXCellView::leaveEvent(event);
  mouseEvent(false);
}

bool NXDeviceCellView::eventFilter(QObject* watched, QEvent* event) {
  if (watched == closeErrorButton_) {
    if (event->type() == QEvent::Enter) closeErrorButtonHovered(true);
    if (event->type() == QEvent::Leave) closeErrorButtonHovered(false);
  }
  // The filter only watches: the base returns false, and the button still gets its own enter and
  // leave events.
  return NXCellView::eventFilter(watched, event);
}

void NXDeviceCellView::mouseEvent(bool entered) {
  hovered_ = entered;
  closeOpacity_->setOpacity(entered ? 1 : 0);
}

void NXDeviceCellView::closeErrorButtonHovered(bool entered) {
  closeErrorButton_->setImageName(entered ? ErrorStyle().hoverCloseImage : kNotificationCloseImage,
                                  colorWithInt(ErrorStyle().lineColor));
}

DeviceChildCell::DeviceChildCell(QWidget* parent) : QWidget(parent) { setFixedHeight(DeviceChild::kDefaultHeight); }

// Without a row the cell keeps its last height. The overriding methods call this first, so
// objectValue() already gives the new row when they go on.
void DeviceChildCell::setObjectValue(const std::shared_ptr<DeviceChild>& row) {
  row_ = row;
  if (row) setFixedHeight(row->height());
  update();
}

void DeviceChildCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), colorWithInt(kBackgroundColor));
}

// The buttons start without a parent and get buttons_ as theirs when the layout takes them.
// Disabling that common parent blocks both at once and leaves each button's own enabled state, set
// by configure, untouched.
ActionsCell::ActionsCell(Layout layout, QWidget* parent)
    : DeviceChildCell(parent),
      layout_(layout),
      button_(new DeviceActionButton),
      secondButton_(new DeviceActionButton),
      buttons_(new QWidget(this)) {
  auto* row = new QHBoxLayout(buttons_);
  constexpr int kSpacing = 10;  // points between the buttons
  row->setSpacing(kSpacing);
  for (DeviceActionButton* each : {button_, secondButton_}) each->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
  if (layout == Layout::big) {
    // Connect and decline: the two centred.
    row->setContentsMargins(kMargin, 0, kMargin, 0);
    // Equal stretches on both sides centre the buttons. A hidden button takes no room in the
    // layout, so a single one is centred too.
    row->addStretch(1);
    row->addWidget(button_);
    row->addWidget(secondButton_);
    row->addStretch(1);
  } else {
    // Share, unshare, remove, disconnect: under the device's name.
    row->setContentsMargins(kTextLeft, 0, kMargin, 0);
    row->addWidget(button_);
    row->addWidget(secondButton_);
    row->addStretch(1);
  }
  auto* outer = new QHBoxLayout(this);
  outer->setContentsMargins(0, 0, 0, 0);
  outer->addWidget(buttons_);
  button_->configure(DeviceAction::none);
  secondButton_->configure(DeviceAction::none);
  connect(button_, &QAbstractButton::clicked, this, [this] { buttonClicked(); });
  connect(secondButton_, &QAbstractButton::clicked, this, [this] { secondButtonClicked(); });
}

// Both values go in through one arg call, so a %2 inside the id is not taken for the second place.
QString ActionsCell::buttonName(const std::string& deviceId, DeviceAction action) {
  return QString("action:%1:%2").arg(QString::fromStdString(deviceId), DeviceActionName(action));
}

// Null when there is no row or the row is of another type, so the callers test the result.
std::shared_ptr<DeviceActions> ActionsCell::actions() const {
  return std::dynamic_pointer_cast<DeviceActions>(objectValue());
}

void ActionsCell::setObjectValue(const std::shared_ptr<DeviceChild>& row) {
  DeviceChildCell::setObjectValue(row);
  std::shared_ptr<DeviceActions> actions = this->actions();
  // The base has already stored the row, so a click on buttons left from an earlier row finds no
  // actions and does nothing.
  if (!actions) return;
  button_->configure(actions->button);
  secondButton_->configure(actions->secondButton);
  std::shared_ptr<Device> device = actions->device();
  const std::string id = device ? device->id : std::string();
  button_->setObjectName(buttonName(id, actions->button));
  secondButton_->setObjectName(buttonName(id, actions->secondButton));
  // No second click while one of the device's commands runs.
  enabledBinding_ = device ? device->enabled.observe([this](bool enabled) { buttons_->setEnabled(enabled); }, true)
                           : rx::Disposable();
  // The device shown before may have left the buttons disabled, and without a device no observer
  // would enable them again.
  if (!device) buttons_->setEnabled(true);
}

void ActionsCell::buttonClicked() { start(false); }

void ActionsCell::secondButtonClicked() { start(true); }

// Takes the action from the row at the time of the click. If the row's device has gone, the click
// has no effect.
void ActionsCell::start(bool second) {
  std::shared_ptr<DeviceActions> actions = this->actions();
  if (!actions) return;
  std::shared_ptr<Device> device = actions->device();
  if (!device) return;
  device->start(second ? actions->secondButton : actions->button);
}

ConnCountCell::ConnCountCell(QWidget* parent)
    : DeviceChildCell(parent), connections_(new QLabel(this)), counter_(new QLabel(this)) {
  connections_->setObjectName("connections");
  counter_->setObjectName("counter");
  connections_->setText(Text("device/connections.header"));
  QFont bold = connections_->font();
  bold.setBold(true);
  connections_->setFont(bold);
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kTextLeft, 0, kMargin, 0);
  row->addWidget(connections_);
  row->addStretch(1);
  row->addWidget(counter_);
}

// Reads the number once, without observing it, so a new number appears when the row is set again.
// A row of another type empties the counter.
void ConnCountCell::setObjectValue(const std::shared_ptr<DeviceChild>& row) {
  DeviceChildCell::setObjectValue(row);
  auto count = std::dynamic_pointer_cast<InviteCount>(row);
  counter_->setText(count ? QString::fromStdString(count->description()) : QString());
}

InviteCell::InviteCell(QWidget* parent)
    : DeviceChildCell(parent), emailEdit_(new QLineEdit(this)), button_(new NamedImageButton(this)) {
  emailEdit_->setObjectName("email");
  button_->setObjectName("invite");
  emailEdit_->setPlaceholderText(Text("device.invite.placeholder"));
  button_->setImage("btn_dev_share", colorWithInt(ButtonColor::blue.text));
  // Hidden by hand at first: the field starts empty, and textChanged, which decides from then on,
  // comes only with a change.
  button_->hide();
  auto* row = new QHBoxLayout(this);
  row->setContentsMargins(kTextLeft, 0, kMargin, 0);
  row->addWidget(emailEdit_, 1);
  row->addWidget(button_);
  // textChanged also comes when the code sets the text, so the button is right for an address that
  // arrives from the model.
  connect(emailEdit_, &QLineEdit::textChanged, this,
          [this](const QString& text) { button_->setHidden(!isValidEmailAddress(enteredAddress(text))); });
  // textEdited comes only from the person's own edits, so text set from the model is not written
  // back to it.
  connect(emailEdit_, &QLineEdit::textEdited, this, [this](const QString& text) { textEdited(text); });
  connect(emailEdit_, &QLineEdit::returnPressed, this, [this] { emailEntered(); });
  connect(button_, &QAbstractButton::clicked, this, [this] { emailEntered(); });
}

void InviteCell::setObjectValue(const std::shared_ptr<DeviceChild>& row) {
  DeviceChildCell::setObjectValue(row);
  // Dropped before the type test, so a row of another kind does not leave the old field writing
  // into this one.
  emailBinding_ = rx::Disposable();
  auto field = std::dynamic_pointer_cast<InviteField>(row);
  if (!field) return;
  emailBinding_ = field->email.observe(
      [this](const std::string& email) {
        const QString text = QString::fromStdString(email);
        // Typing sets the model, whose observer comes back here with the same text. setText would
        // move the cursor to the end, so equal text is left alone.
        if (emailEdit_->text() != text) emailEdit_->setText(text);
      },
      true);
}

void InviteCell::textEdited(const QString& text) {
  auto field = std::dynamic_pointer_cast<InviteField>(objectValue());
  // Stores the text as typed, spaces included. A trimmed copy would differ from the field, and the
  // observer would write it back while the person is still typing.
  if (field) field->email.set(text.toStdString());
}

// Return and the button both lead here. The row holds its device weakly, so an invitation for a
// device that has gone is dropped.
void InviteCell::emailEntered() {
  auto field = std::dynamic_pointer_cast<InviteField>(objectValue());
  if (!field) return;
  std::shared_ptr<Device> device = field->device.lock();
  if (!device) return;
  const std::string email = enteredAddress(emailEdit_->text());
  // A field with nothing but white space trims to nothing and is not sent.
  if (email.empty()) return;
  // The button shows only for an address the library takes; Return hands
  // any other text to the library too, which refuses it with its reason
  // (the one nxcli prints) for the device's row to show: nothing reaches
  // the daemon.
  device->addInvite(email);
}

std::string InviteCell::enteredAddress(const QString& text) {
  // A pasted address often comes with spaces or a line end around it.
  return text.trimmed().toStdString();
}

// The base's paintEvent uses the base's kBackgroundColor; a constant of the same name hides it but
// does not override it, so this cell needs its own.
void InviteCell::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.fillRect(rect(), colorWithInt(kBackgroundColor));
}

// The strings must match kDeviceCellIdentifiers and the ids of the rows. Only the device row uses
// the context. Without a parent, the caller owns the cell.
QWidget* makeDeviceCellForIdentifier(const QString& identifier, const DeviceCellContext& context, QWidget* parent) {
  if (identifier == "DeviceCell") {
    auto* cell = new NXDeviceCellView(parent);
    cell->setToggleDeviceExpansion(context.toggleDeviceExpansion);
    return cell;
  }
  if (identifier == "BigButtonsCell") return new ActionsCell(ActionsCell::Layout::big, parent);
  if (identifier == "SmallButtonsCell") return new ActionsCell(ActionsCell::Layout::small, parent);
  if (identifier == "ConnCountCell") return new ConnCountCell(parent);
  if (identifier == "InviteCell") return new InviteCell(parent);
  if (identifier == "UserCell") return new UserCell(parent);
  if (identifier == "UserPlaceholderCell") return new UserPlaceholderCell(parent);
  return nullptr;
}

DeviceChildCell* makeDeviceCell(const std::shared_ptr<DeviceChild>& row, const DeviceCellContext& context,
                                QWidget* parent) {
  if (!row) return nullptr;
  QWidget* made = makeDeviceCellForIdentifier(QString::fromStdString(row->id()), context, parent);
  // Gives null both for an unknown identifier and for DeviceCell, whose view is not a
  // DeviceChildCell. The delete below is harmless on null and frees the view in the other case.
  auto* cell = dynamic_cast<DeviceChildCell*>(made);
  if (cell == nullptr) {
    // A child row naming the device row's identifier has no child cell.
    delete made;
    return nullptr;
  }
  cell->setObjectValue(row);
  return cell;
}

// Unlike the version for child rows, this returns a cell even for a null device: an empty row, 60
// high.
NXDeviceCellView* makeDeviceCell(const std::shared_ptr<Device>& device, const DeviceCellContext& context,
                                 QWidget* parent) {
  auto* cell = new NXDeviceCellView(parent);
  cell->setToggleDeviceExpansion(context.toggleDeviceExpansion);
  cell->setObjectValue(device);
  return cell;
}

}  // namespace nexalis::gui::qt
