// What the page switcher and the application's delegate need of a page and of
// the tab view (a view without tabs) that holds the pages. The Qt pages
// implement Page (gui/qt/NXPageController.h), a QStackedWidget implements
// TabView (gui/qt/QtTabView.h); tests fake both.
#pragma once

#include <string>

namespace nexalis::gui {

class Page {
 public:
  virtual ~Page() = default;

  // The page's class name as its own code spells it ("NXSplashPageController",
  // "SudoPageController"...): the log lines name pages by it.
  virtual std::string className() const = 0;

  // Hooks of the page switcher: asked before the page is left (false keeps
  // it), told before it is hidden and after it is shown.
  virtual bool canHidePage() { return true; }
  virtual void pageWillHide() {}
  virtual void pageDidShow() {}

  // The page's notification bar: an error (red) or an information (blue).
  virtual void notifyError(const std::string& text) = 0;
  virtual void notifyInfo(const std::string& text) = 0;
};

// A view that shows one of its pages at a time. The page object is the
// identity of its item.
class TabView {
 public:
  virtual ~TabView() = default;
  // Adds an item for the page; its view is loaded and made visible.
  virtual void addPage(Page& page) = 0;
  // Shows the page's item (a page that is not an item changes nothing).
  virtual void selectPage(Page& page) = 0;
  // The page of the selected item, or nullptr.
  virtual Page* selectedPage() const = 0;
  // Makes the page the first responder of the tab view's window, if it has one.
  virtual void makeFirstResponder(Page& page) = 0;
};

}  // namespace nexalis::gui
