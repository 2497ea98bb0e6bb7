// Test doubles of the application's page interfaces: a page that records the
// switcher's hooks and its notices, and a tab view kept as a list.
#pragma once

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "gui/app/Page.h"

namespace nexalis::gui::Testing {

// Hooks and notices share one list, so a test can check their order across both kinds, for example
// "canHide", "willHide", "error:x".
class FakePage : public Page {
 public:
  explicit FakePage(std::string className) : className_(std::move(className)) {}

  std::string className() const override { return className_; }
  bool canHidePage() override {
    events.push_back("canHide");
    // The question is recorded whatever the answer.
    return canHide;
  }
  void pageWillHide() override { events.push_back("willHide"); }
  void pageDidShow() override { events.push_back("didShow"); }
  void notifyError(const std::string& text) override { events.push_back("error:" + text); }
  void notifyInfo(const std::string& text) override { events.push_back("info:" + text); }

  bool canHide = true;
  std::vector<std::string> events;

 private:
  std::string className_;
};

// Keeps plain pointers and owns no page, so the pages must outlive their use through this view.
class FakeTabView : public TabView {
 public:
  void addPage(Page& page) override { pages.push_back(&page); }
  void selectPage(Page& page) override {
    // A page that was not added leaves the selection alone but is still recorded: with only A
    // added and selected, selecting B keeps A and appends B to selections.
    if (std::find(pages.begin(), pages.end(), &page) != pages.end()) selected = &page;
    selections.push_back(&page);
  }
  Page* selectedPage() const override { return selected; }
  void makeFirstResponder(Page& page) override { firstResponders.push_back(&page); }

  std::vector<Page*> pages;
  // Adding a page does not select it, so this stays null until selectPage() gets an added one.
  Page* selected = nullptr;
  std::vector<Page*> selections;
  std::vector<Page*> firstResponders;
};

}  // namespace nexalis::gui::Testing
