/*
 * Shows the model's shared devices as an outline of rows, with a stack of banner bars above it.
 * NXDevicesView keeps the rows, the selection and the list of open devices; it asks its data
 * source, the page controller, for items, cells and heights and reports clicks, openings and
 * closings back. The controller answers from the model and reloads the outline when the device
 * list or a device's error changes. A reload builds the row list anew but carries over the cells
 * of items that remain, so row numbers hold just until the next reload while items stay valid
 * across it.
 */
#include "gui/qt/NXDevicesPageController.h"

#include <QEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPropertyAnimation>
#include <QPointer>
#include <QTimer>
#include <algorithm>

#include "gui/model/Device.h"
#include "gui/model/DeviceChild.h"
#include "gui/model/Model.h"
#include "gui/qt/DeviceCells.h"

namespace nexalis::gui::qt {

namespace {

std::shared_ptr<Device> DeviceOf(const OutlineItem& item) {
  // The result is null for a child row as well as for an item holding a null device, so callers
  // need one test for both.
  const auto* device = std::get_if<std::shared_ptr<Device>>(&item);
  return device != nullptr ? *device : nullptr;
}

}  // namespace

// ---- NXDevicesView

NXDevicesView::NXDevicesView(QWidget* parent) : QScrollArea(parent) {
  setObjectName("devicesView");
  setWidgetResizable(true);
  setFrameShape(QFrame::NoFrame);
  setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  rowsWidget_ = new QWidget();
  rowsWidget_->setObjectName("devicesRows");
  rowsLayout_ = new QVBoxLayout(rowsWidget_);
  rowsLayout_->setContentsMargins(0, 0, 0, 0);
  rowsLayout_->setSpacing(0);
  // The stretch stays the last entry and keeps the rows packed at the top. Rows and groups are
  // therefore inserted at count() - 1, just before it.
  rowsLayout_->addStretch(1);
  rowsWidget_->installEventFilter(this);
  setWidget(rowsWidget_);
  setFocusPolicy(Qt::StrongFocus);
}

NXDevicesView::~NXDevicesView() = default;

void NXDevicesView::retire(std::vector<Row>& old) {
  // A cell may be inside one of its own handlers (a click that changed the
  // model): the views go on the next turn.
  for (Row& row : old) {
    // A null view means addRow has handed the cell to a new row, so it must not be deleted here.
    if (row.view == nullptr) continue;
    rowsLayout_->removeWidget(row.view);
    row.view->hide();
    row.view->deleteLater();
  }
  old.clear();
}

void NXDevicesView::addRow(const OutlineItem& item, QVBoxLayout* into, std::vector<Row>& old) {
  // The item's view of before when it had one, so what is being typed or
  // pointed at in it stays.
  Row row{item, nullptr};
  for (Row& before : old) {
    if (before.view != nullptr && before.item == item) {
      row.view = before.view;
      // Clearing the old entry passes the cell on: no other row can take it, and retire leaves it
      // alone.
      before.view = nullptr;
      break;
    }
  }
  if (row.view == nullptr) row.view = source_->viewForItem(item);
  if (row.view != nullptr) {
    // Set for carried-over cells too, because a device's error can change the height of its row.
    row.view->setFixedHeight(source_->heightOfRowByItem(item));
    if (into == rowsLayout_) {
      rowsLayout_->insertWidget(rowsLayout_->count() - 1, row.view);
    } else {
      // This also makes the cell a child of the new group, which takes a carried-over cell out of
      // its old group before that one is deleted.
      into->addWidget(row.view);
    }
    // Qt hides a widget when its parent changes, so a moved cell has to be shown again.
    row.view->show();
  }
  // An item without a view is still recorded, which keeps row numbers in step with the source's
  // items.
  rows_.push_back(row);
}

void NXDevicesView::reloadData() {
  // Remembered as an item and not as a number, since rows above it may come or go.
  const std::optional<OutlineItem> selected = selectedItem();
  std::vector<Row> old = std::move(rows_);
  rows_.clear();
  for (const Row& row : old) {
    if (row.view != nullptr && row.view->parentWidget() == rowsWidget_) rowsLayout_->removeWidget(row.view);
  }
  std::vector<QWidget*> oldGroups = std::move(childGroups_);
  childGroups_.clear();
  for (QWidget* group : oldGroups) rowsLayout_->removeWidget(group);
  selectedRow_ = -1;
  // A press made before the reload refers to an old row number, so its release must not count as a
  // click.
  pressedRow_ = -1;
  // Collects the open devices that are still listed. It replaces expanded_ after the loop, because
  // isItemExpanded reads expanded_ while the loop runs; devices no longer listed drop out this
  // way.
  std::vector<std::weak_ptr<Device>> stillOpen;
  if (source_ != nullptr) {
    for (const OutlineItem& item : source_->childrenOf(std::nullopt)) {
      addRow(item, rowsLayout_, old);
      std::shared_ptr<Device> device = DeviceOf(item);
      if (!device || !isItemExpanded(item)) continue;
      stillOpen.push_back(device);
      // The open device's rows in one group, which the opening animates.
      auto* group = new QWidget();
      // animateOpening finds the group by this name, so both places have to build it alike.
      group->setObjectName("rowsOf:" + QString::fromStdString(device->id));
      auto* groupLayout = new QVBoxLayout(group);
      groupLayout->setContentsMargins(0, 0, 0, 0);
      groupLayout->setSpacing(0);
      for (const OutlineItem& child : source_->childrenOf(item)) addRow(child, groupLayout, old);
      rowsLayout_->insertWidget(rowsLayout_->count() - 1, group);
      group->show();
      childGroups_.push_back(group);
    }
  }
  expanded_ = std::move(stillOpen);
  retire(old);
  // By now the cells that remain have moved to their new parents, so deleting the old groups does
  // not take them along.
  for (QWidget* group : oldGroups) {
    group->hide();
    group->deleteLater();
  }
  // Becomes -1 when the selected item has no row any more.
  if (selected) selectedRow_ = rowForItem(*selected);
}

void NXDevicesView::animateOpening(const std::shared_ptr<Device>& device) {
  // A duration of zero or less turns the animation off, and the group shows at full height at
  // once.
  if (animationDuration_ <= std::chrono::milliseconds(0)) return;
  const QString name = "rowsOf:" + QString::fromStdString(device->id);
  for (QWidget* group : childGroups_) {
    if (group->objectName() != name) continue;
    // Rows have fixed heights and no spacing, so three rows of 40 make the limit run from 0 to
    // 120.
    const int full = group->sizeHint().height();
    // The animation is a child of the group, so a reload that deletes the group ends it as well.
    auto* opening = new QPropertyAnimation(group, "maximumHeight", group);
    opening->setDuration(static_cast<int>(animationDuration_.count()));
    opening->setStartValue(0);
    opening->setEndValue(full);
    // Lifts the limit at the end, so the group is not held to the height it had when it opened.
    connect(opening, &QPropertyAnimation::finished, group, [group] { group->setMaximumHeight(QWIDGETSIZE_MAX); });
    opening->start(QAbstractAnimation::DeleteWhenStopped);
  }
}

bool NXDevicesView::isItemExpandable(const OutlineItem& item) { return DeviceOf(item) != nullptr; }

bool NXDevicesView::isItemExpanded(const OutlineItem& item) const {
  std::shared_ptr<Device> device = DeviceOf(item);
  if (!device) return false;
  // A device that no longer exists locks to null, which cannot equal the non-null device looked
  // for.
  return std::any_of(expanded_.begin(), expanded_.end(),
                     [&](const std::weak_ptr<Device>& open) { return open.lock() == device; });
}

void NXDevicesView::expandItem(const OutlineItem& item) {
  std::shared_ptr<Device> device = DeviceOf(item);
  // A device without a row cannot be opened; addDevice reloads first for this reason.
  if (!device || isItemExpanded(item) || rowForItem(item) < 0) return;
  // The order matters: reloadData makes child rows just for devices in expanded_, animateOpening
  // needs the group made there, and the source hears of it once the rows exist.
  expanded_.push_back(device);
  reloadData();
  animateOpening(device);
  if (source_ != nullptr) source_->itemDidExpand(device);
}

void NXDevicesView::collapseItem(const OutlineItem& item) {
  std::shared_ptr<Device> device = DeviceOf(item);
  if (!device || !isItemExpanded(item)) return;
  // Removed before the reload, which would otherwise build the child rows again.
  std::erase_if(expanded_, [&](const std::weak_ptr<Device>& open) { return open.lock() == device; });
  reloadData();
  if (source_ != nullptr) source_->itemDidCollapse(device);
}

int NXDevicesView::rowForItem(const OutlineItem& item) const {
  for (size_t i = 0; i < rows_.size(); ++i) {
    if (rows_[i].item == item) return static_cast<int>(i);
  }
  return -1;
}

std::optional<OutlineItem> NXDevicesView::itemAtRow(int row) const {
  if (row < 0 || row >= numberOfRows()) return std::nullopt;
  return rows_[static_cast<size_t>(row)].item;
}

int NXDevicesView::rowAtPoint(const QPoint& viewportPoint) const {
  // Mapping through the viewport takes scrolling into account: with the rows scrolled by 100, a
  // point at y 20 is at y 120 in the column.
  const QPoint inRows = rowsWidget_->mapFrom(viewport(), viewportPoint);
  for (size_t i = 0; i < rows_.size(); ++i) {
    const QWidget* view = rows_[i].view;
    if (view == nullptr || !view->isVisible()) continue;
    const QRect area(view->mapTo(rowsWidget_, QPoint(0, 0)), view->size());
    // A row of a group being opened shows only as far as the group does.
    const QWidget* group = view->parentWidget();
    // With a group at y 40 opened to a height of 30, a row from y 60 to 99 takes points down to y
    // 69.
    const QRect shown = group == rowsWidget_ ? area : area.intersected(group->geometry());
    if (shown.contains(inRows)) return static_cast<int>(i);
  }
  return -1;
}

QWidget* NXDevicesView::viewForItem(const OutlineItem& item) const {
  const int row = rowForItem(item);
  return row < 0 ? nullptr : rows_[static_cast<size_t>(row)].view;
}

std::optional<OutlineItem> NXDevicesView::selectedItem() const { return itemAtRow(selectedRow_); }

void NXDevicesView::setSelectedItem(const OutlineItem& item) {
  const int row = rowForItem(item);
  // An item without a row leaves the selection as it was.
  if (row >= 0) selectedRow_ = row;
}

// The outline takes no keys: no moving between rows, no typing to select.
void NXDevicesView::keyPressEvent(QKeyEvent* event) { event->accept(); }

bool NXDevicesView::eventFilter(QObject* watched, QEvent* event) {
  // Clicks the cells leave to the outline reach the rows' column.
  if (watched == rowsWidget_ && (event->type() == QEvent::MouseButtonPress ||
                                 event->type() == QEvent::MouseButtonRelease)) {
    auto* mouse = static_cast<QMouseEvent*>(event);
    // Other buttons are not consumed and go on to the widget.
    if (mouse->button() != Qt::LeftButton) return false;
    const int row = rowAtPoint(rowsWidget_->mapTo(viewport(), mouse->position().toPoint()));
    if (event->type() == QEvent::MouseButtonPress) {
      pressedRow_ = row;
      return true;
    }
    // A click needs press and release on the same row. Both are -1 off the rows, hence the check
    // for row >= 0.
    const bool click = row >= 0 && row == pressedRow_;
    pressedRow_ = -1;
    if (click) {
      // Selected before the source is told, because the source may open or close the device, and
      // the reload then carries the selection over by item.
      selectedRow_ = row;
      if (source_ != nullptr) source_->outlineViewClicked(row);
    }
    return true;
  }
  return QScrollArea::eventFilter(watched, event);
}

// ---- NXDevicesPageController

NXDevicesPageController::NXDevicesPageController(QObject* parent) : NXPageController(parent) {}

NXDevicesPageController::~NXDevicesPageController() {
  // The subscription's callback uses this controller, so it ends first. The outline may outlast
  // the controller; without a source its reloads and clicks call nobody.
  observation_ = rx::ScopedDisposable();
  if (devicesView_ != nullptr) devicesView_->setDataSource(nullptr);
}

void NXDevicesPageController::viewDidLoad() {
  NXPageController::viewDidLoad();
  auto* layout = new QVBoxLayout(view());
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  stackView_ = new QWidget();
  stackView_->setObjectName("bannerStack");
  stackLayout_ = new QVBoxLayout(stackView_);
  stackLayout_->setContentsMargins(0, 0, 0, 0);
  stackLayout_->setSpacing(0);
  layout->addWidget(stackView_);
  devicesView_ = new NXDevicesView();
  devicesView_->setDataSource(this);
  // The stretch factor gives the outline the height that the banners leave.
  layout->addWidget(devicesView_, 1);

  // Every later list of shared devices reloads the outline; each device's
  // error changes its row's height, so it reloads the outline as well.
  // The devices listed already are followed from the start too, so a
  // device's error shows at its full height before the next list arrives.
  auto follow = [this](const Model::DeviceList& devices) {
    for (const std::shared_ptr<Device>& device : devices) {
      // This runs for each new list, so a device that stays is passed again with the same
      // errorObserver_.
      device->subscribeForErrors(errorObserver_, [this](const std::optional<std::string>&) { reloadObject(); });
    }
  };
  // The observer outlives this call, so follow is captured by value.
  observation_ = Model::model().sharedDevices.observe([this, follow](const Model::DeviceList& devices) {
    reloadObject();
    follow(devices);
  });
  reloadObject();
  follow(Model::model().sharedDevices.get());
}

void NXDevicesPageController::pageDidShow() {
  if (devicesView_ != nullptr) devicesView_->setFocus();
}

void NXDevicesPageController::reloadObject() {
  // Can be called before the view is loaded, when there is no outline yet; viewDidLoad does its
  // own first load.
  if (devicesView_ != nullptr) devicesView_->reloadData();
}

std::vector<OutlineItem> NXDevicesPageController::childrenOf(const std::optional<OutlineItem>& item) {
  std::vector<OutlineItem> children;
  // No item asks for the top level. A child row has nothing below it and gives an empty list.
  if (!item) {
    for (const std::shared_ptr<Device>& device : Model::model().sharedDevices.get()) children.emplace_back(device);
  } else if (std::shared_ptr<Device> device = DeviceOf(*item)) {
    for (const std::shared_ptr<DeviceChild>& row : device->children.get()) {
      if (row) children.emplace_back(row);
    }
  }
  return children;
}

QWidget* NXDevicesPageController::viewForItem(const OutlineItem& item) {
  DeviceCellContext context;
  // A cell is deleted on a later turn and may outlast the controller, so its callback checks that
  // the controller is still there.
  QPointer<NXDevicesPageController> self(this);
  context.toggleDeviceExpansion = [self](const std::shared_ptr<Device>& device) {
    if (self) self->toggleDeviceExpansion(device);
  };
  if (std::shared_ptr<Device> device = DeviceOf(item)) return makeDeviceCell(device, context);
  return makeDeviceCell(std::get<std::shared_ptr<DeviceChild>>(item), context);
}

int NXDevicesPageController::heightOfRowByItem(const OutlineItem& item) {
  if (std::shared_ptr<Device> device = DeviceOf(item)) return DeviceRowHeight(*device);
  const std::shared_ptr<DeviceChild>& row = std::get<std::shared_ptr<DeviceChild>>(item);
  return row ? ChildRowHeight(*row) : DeviceChild::kDefaultHeight;
}

void NXDevicesPageController::itemDidExpand(const std::shared_ptr<Device>& expanded) {
  const std::vector<std::shared_ptr<Device>> open = DevicesToCollapse(Model::model().sharedDevices.get(), *expanded);
  QPointer<NXDevicesView> outline(devicesView_);
  for (const std::shared_ptr<Device>& device : open) {
    // After the expansion under way has finished.
    std::weak_ptr<Device> weak = device;
    // The outline is the timer's context, so the call is dropped if the outline goes first. The
    // weak pointer keeps a removed device from being held alive by the wait.
    QTimer::singleShot(0, devicesView_.data(), [outline, weak] {
      std::shared_ptr<Device> other = weak.lock();
      if (!outline || !other) return;
      // A device open before this outline knew it is only marked closed.
      if (outline->isItemExpanded(other)) {
        // collapseItem reports back through itemDidCollapse, so the device is marked closed on
        // this path too.
        outline->collapseItem(other);
      } else {
        other->setExpanded(false);
      }
    });
  }
  expanded->setExpanded(true);
  if (!open.empty()) reloadObject();
}

void NXDevicesPageController::itemDidCollapse(const std::shared_ptr<Device>& device) { device->setExpanded(false); }

void NXDevicesPageController::toggle(const OutlineItem& item) {
  if (devicesView_ == nullptr) return;
  // The outline's own list decides, not the device's flag. For a child row both expandItem and
  // isItemExpanded find no device, so clicking it changes nothing but the selection.
  if (devicesView_->isItemExpanded(item)) {
    devicesView_->collapseItem(item);
  } else {
    devicesView_->expandItem(item);
  }
}

void NXDevicesPageController::outlineViewClicked(int row) {
  if (devicesView_ == nullptr) return;
  if (std::optional<OutlineItem> item = devicesView_->itemAtRow(row)) toggle(*item);
}

void NXDevicesPageController::toggleDeviceExpansion(const std::shared_ptr<Device>& device) {
  if (device) toggle(OutlineItem(device));
}

void NXDevicesPageController::addDevice(const std::shared_ptr<Device>& device) {
  // The device needs a row before expandItem accepts it, so the list is reloaded first and the
  // opening waits for the next turn.
  reloadObject();
  if (!device || devicesView_ == nullptr) return;
  QPointer<NXDevicesView> outline(devicesView_);
  std::weak_ptr<Device> weak = device;
  QTimer::singleShot(0, devicesView_.data(), [outline, weak] {
    std::shared_ptr<Device> added = weak.lock();
    if (outline && added) outline->expandItem(added);
  });
}

void NXDevicesPageController::updateBanners(const Json::Value* banners) {
  // Called for its effect: the view has to be loaded, since viewDidLoad makes the stack the
  // banners go into.
  view();
  for (const BannerStack::Change& change : bannerStack_.update(banners)) {
    if (change.shown) {
      addBanner(change.key, change.look);
    } else {
      removeBanner(change.key);
    }
  }
}

void NXDevicesPageController::addBanner(const std::string& key, const BannerLook& look) {
  view();
  // A new key gets an empty entry, filled on the next line. A key already shown keeps its
  // controller and takes the new look.
  std::unique_ptr<NXNotificationController>& controller = banners_[key];
  if (!controller) controller = std::make_unique<NXNotificationController>();
  controller->view()->setObjectName(QString::fromStdString("banner:" + key));
  std::optional<QString> url;
  if (look.url) url = QString::fromStdString(*look.url);
  controller->set(look.type, QString::fromStdString(look.text), url);
  addBannerView(controller->view(), false);
}

void NXDevicesPageController::removeBanner(const std::string& key) {
  auto stored = banners_.find(key);
  if (stored == banners_.end()) return;
  // Moved out of the map so that the controller lives until the end of this function, while its
  // bar is taken out of the stack.
  std::unique_ptr<NXNotificationController> controller = std::move(stored->second);
  banners_.erase(stored);
  // Without this check view() could build a bar merely to remove it.
  if (controller->isViewLoaded()) {
    if (stackLayout_) stackLayout_->removeWidget(controller->view());
    controller->view()->hide();
    controller->view()->setParent(nullptr);
  }
}

void NXDevicesPageController::addBannerView(QWidget* bar, bool prepend) {
  if (view() == nullptr || !stackLayout_) return;
  // Taken out first so that a bar is not listed twice. Of three bars, adding the first again
  // leaves a count of 2, and it goes in at index 2, the end.
  stackLayout_->removeWidget(bar);
  if (bar->parentWidget() != stackView_) bar->setParent(stackView_);
  // As wide as the stack: a layout item spans its width.
  stackLayout_->insertWidget(prepend ? 0 : stackLayout_->count(), bar);
  bar->show();
}

void NXDevicesPageController::addNotificationArea(QWidget* bar) {
  bannerStack_.placeNotification();
  // Put at index 0, above the banners shown so far; banners added later go to the end.
  addBannerView(bar, true);
}

NXNotificationController* NXDevicesPageController::banner(const std::string& key) const {
  auto stored = banners_.find(key);
  // The controller still belongs to banners_, so the pointer holds until removeBanner is called
  // for that key.
  return stored == banners_.end() ? nullptr : stored->second.get();
}

std::vector<QWidget*> NXDevicesPageController::stackedViews() {
  std::vector<QWidget*> views;
  if (!stackLayout_) return views;
  // Goes from top to bottom, so the result has the order seen on the page.
  for (int i = 0; i < stackLayout_->count(); ++i) {
    QWidget* bar = stackLayout_->itemAt(i)->widget();
    if (bar != nullptr && bar->parentWidget() == stackView_) views.push_back(bar);
  }
  return views;
}

}  // namespace nexalis::gui::qt
