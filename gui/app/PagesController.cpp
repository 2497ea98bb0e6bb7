#include "gui/app/PagesController.h"

#include <regex>

#include "gui/app/AppLog.h"

namespace nexalis::gui {
namespace {


// An optional module prefix "Tarvelon.", an optional "NX", then the page's
// name before "PageController". std::regex has no named groups: the page is
// group 3.
const std::regex& PageRegex() {
  static const std::regex regex(R"((Tarvelon\.)?(NX)?(\w+)PageController)");
  return regex;
}

}  // namespace

PagesController::PagesController(TabView& tabView, const std::vector<Page*>& pages) : tabView_(tabView) {
  for (Page* page : pages) tabView_.addPage(*page);
}

std::string PagesController::pageName(const std::string& className) {
  std::smatch match;
  if (std::regex_search(className, match, PageRegex())) return match[3].str();
  return className;
}

bool PagesController::activatePage(Page& page) {
  Page* shown = tabView_.selectedPage();
  if (shown != nullptr && !shown->canHidePage()) return false;
  if (shown != nullptr && shown != &page) shown->pageWillHide();
  tabView_.selectPage(page);
  tabView_.makeFirstResponder(page);
  if (shown == &page) return true;
  page.pageDidShow();
  std::string from = shown != nullptr ? pageName(shown->className()) : "nil";
  std::string to = pageName(page.className());
  // Page switches are logged whatever "loglevel" says.
  AppLog::write(kAppLogInfo, "Page switch: %s -> %s", from.c_str(), to.c_str());
  return true;
}

}  // namespace nexalis::gui
