// A view without tabs that shows one page at a time (the popover's and the
// login window's). Until a page is selected it shows an empty view.
#pragma once

#include <QStackedWidget>
#include <map>

#include "gui/app/Page.h"

namespace nexalis::gui::qt {

class NXPageController;

class QtTabView : public QStackedWidget, public TabView {
  Q_OBJECT
 public:
  explicit QtTabView(QWidget* parent = nullptr);

  // The page must be an NXPageController; its view becomes an item.
  void addPage(Page& page) override;
  void selectPage(Page& page) override;
  Page* selectedPage() const override;
  void makeFirstResponder(Page& page) override;

 private:
  QWidget* viewOf(Page& page) const;

  QWidget* empty_;
  std::map<QWidget*, Page*> pages_;
};

}  // namespace nexalis::gui::qt
