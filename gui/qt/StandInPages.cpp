#include "gui/qt/StandInPages.h"

#include <QColor>
#include <QVBoxLayout>

#include "gui/base/Localizer.h"
#include "gui/model/Device.h"
#include "gui/model/Model.h"
#include "gui/model/Node.h"

namespace nexalis::gui::qt {

namespace {

QString Text(const std::string& key) { return QString::fromStdString(Localizer::localizedStringForKey(key)); }

constexpr int kPageMargin = 16;   // points around a page's content
constexpr int kTitlePoints = 15;  // title font size

}  // namespace

PlaceholderPageController::PlaceholderPageController(std::string className, QString title, QString text,
                                                     QObject* parent)
    : NXPageController(parent), className_(std::move(className)), titleText_(std::move(title)),
      bodyText_(std::move(text)) {}

void PlaceholderPageController::viewDidLoad() {
  NXPageController::viewDidLoad();
  auto* layout = new QVBoxLayout(view());
  layout->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
  title_ = new QLabel(titleText_);
  QFont font = title_->font();
  font.setPointSize(kTitlePoints);
  font.setBold(true);
  title_->setFont(font);
  title_->setAlignment(Qt::AlignCenter);
  text_ = new QLabel(bodyText_);
  text_->setWordWrap(true);
  text_->setAlignment(Qt::AlignCenter);
  layout->addStretch();
  layout->addWidget(title_);
  layout->addWidget(text_);
  layout->addStretch();
}

NXSplashPageController::NXSplashPageController(QObject* parent)
    : PlaceholderPageController("NXSplashPageController", "Tarvelon", Text("splash/starting"), parent) {}

void NXSplashPageController::showPleaseWait() {
  pleaseWait_ = true;
  view();
  text()->setText(Text("splash/please_wait"));
}

void NXSplashPageController::startSetup() {
  view();
  text()->setText(Text("splash/setup"));
}

NXLoginPageController::NXLoginPageController(QObject* parent)
    : PlaceholderPageController("NXLoginPageController", Text("login/title"), Text("login/message"), parent) {}

void NXLoginPageController::login() {}

NoDevicesPageController::NoDevicesPageController(QObject* parent)
    : PlaceholderPageController("NoDevicesPageController", Text("nodevices/title"), Text("nodevices/message"),
                                parent) {}

NXDevicesPageController::NXDevicesPageController(QObject* parent) : NXPageController(parent) {}

NXDevicesPageController::~NXDevicesPageController() = default;

void NXDevicesPageController::viewDidLoad() {
  NXPageController::viewDidLoad();
  auto* layout = new QVBoxLayout(view());
  layout->setContentsMargins(kPageMargin, kPageMargin, kPageMargin, kPageMargin);
  layout->addWidget(new QLabel(Text("devices/shared")));
  devices_ = new QListWidget();
  devices_->setObjectName("devices");
  layout->addWidget(devices_, 2);
  layout->addWidget(new QLabel(Text("devices/computers")));
  computers_ = new QListWidget();
  computers_->setObjectName("computers");
  layout->addWidget(computers_, 1);
  observation_ = Model::model().sharedDevices.observe([this](const Model::DeviceList&) { reload(); });
  reload();
}

void NXDevicesPageController::reload() {
  if (devices_ == nullptr) return;
  devices_->clear();
  for (const std::shared_ptr<Device>& device : Model::model().sharedDevices.get()) {
    std::shared_ptr<Node> node = device->node.lock();
    const QString owner = node ? QString::fromStdString(node->name.get()) : QString();
    auto* row = new QListWidgetItem(QString::fromStdString(device->name()) + "  (" + owner + ")  " +
                                    Text(device->statusText.get()));
    if (const std::optional<uint32_t>& color = device->statusColor.get()) {
      row->setForeground(QColor::fromRgb(static_cast<QRgb>(*color | 0xFF000000u)));
    }
    devices_->addItem(row);
  }
  computers_->clear();
  for (const auto& [id, node] : Model::model().nodes) {
    computers_->addItem(QString::fromStdString(node->name.get()) + (node->local() ? "  *" : ""));
  }
}

QStringList NXDevicesPageController::deviceRows() const {
  QStringList rows;
  if (devices_ != nullptr) {
    for (int i = 0; i < devices_->count(); ++i) rows << devices_->item(i)->text();
  }
  return rows;
}

QStringList NXDevicesPageController::computerRows() const {
  QStringList rows;
  if (computers_ != nullptr) {
    for (int i = 0; i < computers_->count(); ++i) rows << computers_->item(i)->text();
  }
  return rows;
}

}  // namespace nexalis::gui::qt
