#include "gui/qt/QtTabView.h"

#include "gui/qt/NXPageController.h"

namespace nexalis::gui::qt {

QtTabView::QtTabView(QWidget* parent) : QStackedWidget(parent), empty_(new QWidget(this)) {
  addWidget(empty_);
  setCurrentWidget(empty_);
  connect(this, &QStackedWidget::widgetRemoved, this, [this](int) {
    for (auto it = pages_.begin(); it != pages_.end();) {
      it = indexOf(it->first) < 0 ? pages_.erase(it) : std::next(it);
    }
  });
}

void QtTabView::addPage(Page& page) {
  auto* controller = dynamic_cast<NXPageController*>(&page);
  if (controller == nullptr) return;
  QWidget* view = controller->view();
  view->setVisible(true);
  addWidget(view);
  pages_[view] = &page;
}

QWidget* QtTabView::viewOf(Page& page) const {
  for (const auto& [view, candidate] : pages_) {
    if (candidate == &page) return view;
  }
  return nullptr;
}

void QtTabView::selectPage(Page& page) {
  if (QWidget* view = viewOf(page)) setCurrentWidget(view);
}

Page* QtTabView::selectedPage() const {
  auto found = pages_.find(currentWidget());
  return found == pages_.end() ? nullptr : found->second;
}

void QtTabView::makeFirstResponder(Page& page) {
  if (QWidget* view = viewOf(page)) view->setFocus(Qt::OtherFocusReason);
}

}  // namespace nexalis::gui::qt
