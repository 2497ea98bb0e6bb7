// The devices page: the account's shared devices as an outline (one row per
// device; under the one open device its child rows: action buttons, users,
// invitation field, counter, placeholder), each row at its fixed height, and
// above it a stack of bars: the page's own notification bar on top, then the
// banners the master server publishes. The page changes only the devices'
// expansion flag; everything done to a device goes through the cells.
#pragma once

#include <json/value.h>

#include <chrono>

#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "gui/app/DevicesPageLogic.h"
#include "gui/qt/NXNotificationController.h"
#include "gui/qt/NXPageController.h"
#include "gui/rx/Disposable.h"

namespace nexalis::gui {
class Device;
class DeviceChild;
}  // namespace nexalis::gui

namespace nexalis::gui::qt {

// A row of the outline: a device (top level) or one of its child rows.
using OutlineItem = std::variant<std::shared_ptr<Device>, std::shared_ptr<DeviceChild>>;

// The outline: rows of fixed heights stacked in a scrolling column. Devices
// open and close only through expandItem/collapseItem (no disclosure
// triangles), the rows of an opening one unfolding; keys are ignored. What
// it shows comes from its data source.
class NXDevicesView : public QScrollArea {
  Q_OBJECT
 public:
  class DataSource {
   public:
    virtual ~DataSource() = default;
    // The children of an item; of none: the top-level items.
    virtual std::vector<OutlineItem> childrenOf(const std::optional<OutlineItem>& item) = 0;
    // A new view showing the item (the outline owns it); none leaves the row empty.
    virtual QWidget* viewForItem(const OutlineItem& item) = 0;
    virtual int heightOfRowByItem(const OutlineItem& item) = 0;
    virtual void itemDidExpand(const std::shared_ptr<Device>& device) = 0;
    virtual void itemDidCollapse(const std::shared_ptr<Device>& device) = 0;
    // A click on a row that its cell did not take.
    virtual void outlineViewClicked(int row) = 0;
  };

  explicit NXDevicesView(QWidget* parent = nullptr);
  ~NXDevicesView() override;

  void setDataSource(DataSource* source) { source_ = source; }
  // How long the rows of an opening device take to unfold; 0: at once.
  void setAnimationDuration(std::chrono::milliseconds duration) { animationDuration_ = duration; }

  static constexpr std::chrono::milliseconds kAnimationDuration{150};

  // Rebuilds every row from the data source, keeping the views of the items
  // shown before; open devices that are still listed stay open.
  void reloadData();

  // Only devices expand; an item already in that state changes nothing and
  // tells nothing.
  void expandItem(const OutlineItem& item);
  void collapseItem(const OutlineItem& item);
  bool isItemExpanded(const OutlineItem& item) const;
  static bool isItemExpandable(const OutlineItem& item);

  int numberOfRows() const { return static_cast<int>(rows_.size()); }
  // -1 when the item has no row.
  int rowForItem(const OutlineItem& item) const;
  std::optional<OutlineItem> itemAtRow(int row) const;
  // The row under a point of the view's viewport; -1 outside every row.
  int rowAtPoint(const QPoint& viewportPoint) const;

  // The view of the item's row, without making one; nullptr without a row.
  QWidget* viewForItem(const OutlineItem& item) const;
  std::optional<OutlineItem> selectedItem() const;
  // Selects the item's row alone; nothing when it has no row.
  void setSelectedItem(const OutlineItem& item);
  int selectedRow() const { return selectedRow_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct Row {
    OutlineItem item;
    QWidget* view = nullptr;
  };

  // Views of rows no longer shown go.
  void retire(std::vector<Row>& old);
  void addRow(const OutlineItem& item, QVBoxLayout* into, std::vector<Row>& old);
  void animateOpening(const std::shared_ptr<Device>& device);

  DataSource* source_ = nullptr;
  QWidget* rowsWidget_;
  QVBoxLayout* rowsLayout_;
  std::vector<Row> rows_;
  std::vector<QWidget*> childGroups_;  // the open device's rows, in the column
  std::chrono::milliseconds animationDuration_ = kAnimationDuration;
  std::vector<std::weak_ptr<Device>> expanded_;
  int selectedRow_ = -1;
  int pressedRow_ = -1;
};

class NXDevicesPageController : public NXPageController, private NXDevicesView::DataSource {
  Q_OBJECT
 public:
  explicit NXDevicesPageController(QObject* parent = nullptr);
  ~NXDevicesPageController() override;
  std::string className() const override { return "NXDevicesPageController"; }

  NXDevicesView* devicesView() { return view() ? devicesView_ : nullptr; }
  // The stack of bars above the outline.
  QWidget* stackView() { return view() ? stackView_ : nullptr; }

  // Keeps the keyboard on the outline.
  void pageDidShow() override;

  // Reloads the whole outline.
  void reloadObject();

  // Of none: the shared devices; of a device: its child rows; else none.
  std::vector<OutlineItem> childrenOf(const std::optional<OutlineItem>& item) override;

  // Opens or closes the device of the clicked row (child rows do not open).
  void outlineViewClicked(int row) override;
  // The expander of a device row.
  void toggleDeviceExpansion(const std::shared_ptr<Device>& device);
  // A device just shared: the outline reloads, and the device opens on the
  // main queue's next turn.
  void addDevice(const std::shared_ptr<Device>& device);

  // A "banner" event's banners (key -> banner).
  void updateBanners(const Json::Value* banners);
  void addBanner(const std::string& key, const BannerLook& look);
  void removeBanner(const std::string& key);
  void addBannerView(QWidget* view, bool prepend);
  // The page's own bar goes above every banner.
  void addNotificationArea(QWidget* view) override;

  // The controller of a banner's bar; nullptr when none is shown.
  NXNotificationController* banner(const std::string& key) const;
  // The bars in the stack, top to bottom.
  std::vector<QWidget*> stackedViews();

 protected:
  void viewDidLoad() override;

 private:
  // DataSource.
  QWidget* viewForItem(const OutlineItem& item) override;
  int heightOfRowByItem(const OutlineItem& item) override;
  void itemDidExpand(const std::shared_ptr<Device>& device) override;
  void itemDidCollapse(const std::shared_ptr<Device>& device) override;

  void toggle(const OutlineItem& item);

  // The window that shows the page may delete its view first.
  QPointer<NXDevicesView> devicesView_;
  QPointer<QWidget> stackView_;
  QPointer<QVBoxLayout> stackLayout_;
  BannerStack bannerStack_;
  std::map<std::string, std::unique_ptr<NXNotificationController>> banners_;
  // The observer object of the devices' error subscriptions: they end with the page.
  std::shared_ptr<int> errorObserver_ = std::make_shared<int>(0);
  rx::ScopedDisposable observation_;
};

}  // namespace nexalis::gui::qt
