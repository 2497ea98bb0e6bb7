// Switches between the pages of one tab view and tells the pages when they are
// hidden and shown. Every page change of the application goes through
// activate(), which logs "Page switch: <old> -> <new>" at info level.
#pragma once

#include <string>
#include <vector>

#include "gui/app/Page.h"

namespace nexalis::gui {

class PagesController {
 public:
  // Adds an item for each page, in order. The tab view and the pages outlive
  // the controller.
  PagesController(TabView& tabView, const std::vector<Page*>& pages);

  TabView& tabView() const { return tabView_; }

  // The page of the selected item, or nullptr.
  Page* selected() const { return tabView_.selectedPage(); }

  // Makes the page the visible one. Answers the page, or nullptr when the
  // current page refused to be hidden (then nothing changed).
  template <class P>
  P* activate(P& page) {
    return activatePage(page) ? &page : nullptr;
  }

  // The short name of a page class for the log lines: "NXSplashPageController"
  // gives "Splash", "SudoPageController" "Sudo"; a class name that does not
  // end in "PageController" is given whole.
  static std::string pageName(const std::string& className);

 private:
  bool activatePage(Page& page);

  TabView& tabView_;
};

}  // namespace nexalis::gui
