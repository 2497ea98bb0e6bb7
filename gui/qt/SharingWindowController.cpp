#include "gui/qt/SharingWindowController.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPainter>
#include <QVBoxLayout>

#include "gui/app/SharingChoice.h"
#include "gui/base/Localizer.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"
#include "gui/qt/QtColor.h"

namespace nexalis::gui::qt {
namespace {

constexpr int kWindowWidth = 460;    // points
constexpr int kListHeight = 4 * SharingWindowController::kRowHeight;
constexpr int kMargin = 16;          // points around the window's content
constexpr int kCellMargin = 10;      // points inside a row
constexpr double kBoxRadius = 4;     // points of the class box's corners

QString Text(const std::string& key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

void SetTextColor(QLabel& label, const QColor& color) {
  QPalette palette = label.palette();
  palette.setColor(QPalette::WindowText, color);
  label.setPalette(palette);
}

}  // namespace

DongleClassBox::DongleClassBox(QWidget* parent) : QFrame(parent) {}

void DongleClassBox::setColors(const QColor& fill, const QColor& border) {
  fill_ = fill;
  border_ = border;
  update();
}

void DongleClassBox::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(fill_);
  painter.setPen(border_.alpha() == 0 ? QPen(Qt::NoPen) : QPen(border_, 1));
  painter.drawRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), kBoxRadius, kBoxRadius);
}

ShareableDeviceCell::ShareableDeviceCell(QWidget* parent)
    : QWidget(parent),
      radio_(new QRadioButton(this)),
      textField_(new QLabel(this)),
      mcBox_(new DongleClassBox(this)),
      mcText_(new QLabel(mcBox_)) {
  setObjectName(SharingWindowController::deviceCellId);
  radio_->setAutoExclusive(false);
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(kCellMargin, 0, kCellMargin, 0);
  layout->addWidget(radio_);
  layout->addWidget(textField_, 1);
  auto* boxLayout = new QHBoxLayout(mcBox_);
  boxLayout->setContentsMargins(6, 2, 6, 2);
  boxLayout->addWidget(mcText_);
  layout->addWidget(mcBox_);
  connect(radio_, &QRadioButton::clicked, this, [this] { Q_EMIT radioClicked(this); });
}

void ShareableDeviceCell::setObjectValue(const std::shared_ptr<Device>& device) {
  device_ = device;
  if (!device) return;
  const ShareableRowLook look = shareableRowLook(device->dongleMode);
  textField_->setText(QString::fromStdString(device->name()));
  SetTextColor(*textField_, look.grayName ? QColor(Qt::gray) : QColor(Qt::black));
  mcBox_->setColors(look.boxFill ? toQColor(*look.boxFill) : QColor(Qt::transparent),
                    look.boxBorder ? toQColor(*look.boxBorder) : QColor(Qt::transparent));
  QColor classColor = toQColor(look.classTextColor);
  classColor.setAlphaF(static_cast<float>(look.classTextAlpha));
  SetTextColor(*mcText_, classColor);
  mcText_->setText(Text(look.classTextKey));
}

void ShareableDeviceCell::setSelected(bool selected) { radio_->setChecked(selected); }

SharingWindowController::SharingWindowController(QWidget* parent) : QWidget(parent, Qt::Window) {
  windowDidLoad();
}

SharingWindowController::~SharingWindowController() {
  observation_ = rx::ScopedDisposable();
  loggedInObservation_ = rx::ScopedDisposable();
}

void SharingWindowController::windowDidLoad() {
  setObjectName("SharingWindow");
  setFixedWidth(kWindowWidth);
  auto* layout = new QVBoxLayout(this);
  layout->setContentsMargins(kMargin, kMargin, kMargin, kMargin);

  title_ = new QLabel(this);
  QFont titleFont = title_->font();
  titleFont.setBold(true);
  title_->setFont(titleFont);
  layout->addWidget(title_);

  devices_ = new QTableWidget(0, 1, this);
  devices_->horizontalHeader()->hide();
  devices_->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
  devices_->verticalHeader()->hide();
  devices_->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
  devices_->verticalHeader()->setDefaultSectionSize(kRowHeight);
  devices_->setSelectionBehavior(QAbstractItemView::SelectRows);
  devices_->setSelectionMode(QAbstractItemView::SingleSelection);
  devices_->setEditTriggers(QAbstractItemView::NoEditTriggers);
  devices_->setShowGrid(false);
  devices_->setFixedHeight(kListHeight);
  layout->addWidget(devices_);
  connect(devices_, &QTableWidget::itemSelectionChanged, this, [this] { selectionDidChangeTo(selectedRow()); });

  multiconnectButton_ = new QCheckBox(this);
  layout->addWidget(multiconnectButton_);

  singleConnBanner_ = new QFrame(this);
  singleConnBanner_->setFrameShape(QFrame::StyledPanel);
  auto* banner = new QHBoxLayout(singleConnBanner_);
  mcRequestHeader_ = new QLabel(singleConnBanner_);
  mcRequestHeader_->setWordWrap(true);
  mcRequestButton_ = new QPushButton(singleConnBanner_);
  banner->addWidget(mcRequestHeader_, 1);
  banner->addWidget(mcRequestButton_);
  layout->addWidget(singleConnBanner_);
  connect(mcRequestButton_, &QPushButton::clicked, this, [this] { requestMcSupport(); });

  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  cancelButton_ = new QPushButton(this);
  nextButton_ = new QPushButton(this);
  nextButton_->setDefault(true);
  buttons->addWidget(cancelButton_);
  buttons->addWidget(nextButton_);
  layout->addLayout(buttons);
  connect(cancelButton_, &QPushButton::clicked, this, [this] { cancel(); });
  connect(nextButton_, &QPushButton::clicked, this, [this] { goNext(); });

  setWindowTitle(Text("sharing/title"));
  title_->setText(Text("sharing/title"));
  cancelButton_->setText(Text("cancel.button"));
  nextButton_->setText(Text("sharing/share.button"));
  multiconnectButton_->setText(Text("sharing/multiconnect.check"));
  mcRequestButton_->setText(Text("sharing/mc-request.button"));
  mcRequestHeader_->setText(Text("sharing/mc-request.header"));

  selectionDidChangeTo(-1);

  // The list follows this computer's devices (that node object).
  if (std::shared_ptr<Node> node = Model::model().localNode.get()) {
    observation_ = node->devices.observe([this](const auto&) { buildList(); });
  }
  buildList();

  // A log-out closes the window.
  loggedInObservation_ = Model::model().loggedInProperty().observe([this](bool loggedIn) {
    if (!loggedIn) close();
  });
}

void SharingWindowController::buildList() {
  const std::shared_ptr<Node> node = Model::model().localNode.get();
  if (!node) return;
  const std::shared_ptr<Device> remembered = selectedDevice();
  shareableDevices_ = gui::shareableDevices(node->devices.get());

  devices_->blockSignals(true);
  devices_->clearSelection();
  devices_->setRowCount(0);
  devices_->setRowCount(static_cast<int>(shareableDevices_.size()));
  for (int row = 0; row < devices_->rowCount(); ++row) {
    devices_->setItem(row, 0, new QTableWidgetItem);
    auto* cell = new ShareableDeviceCell;
    cell->setObjectValue(shareableDevices_[static_cast<size_t>(row)]);
    connect(cell, &ShareableDeviceCell::radioClicked, this, [this](ShareableDeviceCell* clicked) { radioClicked(clicked); });
    devices_->setCellWidget(row, 0, cell);
  }
  devices_->blockSignals(false);
  selectionDidChangeTo(-1);
  nextButton_->setEnabled(false);

  for (size_t row = 0; row < shareableDevices_.size(); ++row) {
    if (remembered && shareableDevices_[row] == remembered) selectRow(static_cast<int>(row));
  }
}

int SharingWindowController::selectedRow() const {
  const QModelIndexList rows = devices_->selectionModel()->selectedRows();
  return rows.isEmpty() ? -1 : rows.first().row();
}

std::shared_ptr<Device> SharingWindowController::selectedDevice() const {
  const int row = selectedRow();
  if (row < 0 || static_cast<size_t>(row) >= shareableDevices_.size()) return nullptr;
  return shareableDevices_[static_cast<size_t>(row)];
}

void SharingWindowController::selectRow(int row) { devices_->selectRow(row); }

ShareableDeviceCell* SharingWindowController::cellAt(int row) const {
  return qobject_cast<ShareableDeviceCell*>(devices_->cellWidget(row, 0));
}

void SharingWindowController::selectionDidChangeTo(int row) {
  const Device* selected =
      row >= 0 && static_cast<size_t>(row) < shareableDevices_.size() ? shareableDevices_[static_cast<size_t>(row)].get()
                                                                      : nullptr;
  const SharingControls controls = sharingControlsFor(selected);
  nextButton_->setEnabled(controls.nextEnabled);
  multiconnectButton_->setVisible(controls.multiconnectShown);
  singleConnBanner_->setVisible(controls.singleConnBannerShown);
  for (int each = 0; each < devices_->rowCount(); ++each) {
    if (ShareableDeviceCell* cell = cellAt(each)) cell->setSelected(each == row);
  }
}

void SharingWindowController::radioClicked(ShareableDeviceCell* cell) {
  if (cell == nullptr) return;
  for (size_t row = 0; row < shareableDevices_.size(); ++row) {
    if (cell->objectValue() && shareableDevices_[row] == cell->objectValue()) {
      selectRow(static_cast<int>(row));
      // A click on the selected row's radio would turn it off.
      cell->setSelected(true);
      return;
    }
  }
}

void SharingWindowController::goNext() {
  const std::shared_ptr<Device> device = selectedDevice();
  if (!device || !nextButton_->isEnabled()) return;
  const bool multiconnect = shareAsMulticonnect(*device, multiconnectButton_->isChecked());
  Callback done = std::move(callback);
  callback = nullptr;
  if (done) done(device, multiconnect);
  close();
}

void SharingWindowController::cancel() { close(); }

void SharingWindowController::requestMcSupport() {
  const std::shared_ptr<Device> device = selectedDevice();
  QWidget* window = wizard_.window();
  window->show();
  window->raise();
  window->activateWindow();
  wizard_.reset(device);
}

void SharingWindowController::closeEvent(QCloseEvent* event) {
  observation_ = rx::ScopedDisposable();
  if (callback) {
    Callback done = std::move(callback);
    callback = nullptr;
    done(nullptr, false);
  }
  if (wizard_.isWindowLoaded()) wizard_.window()->close();
  event->accept();
}

}  // namespace nexalis::gui::qt
