// A menu as data: titles and nested menus, which the windowing layer turns
// into its own menus after the texts are localised.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace nexalis::gui {

struct Menu;

struct MenuItem {
  std::string title;
  std::shared_ptr<Menu> submenu;  // none for a plain item
};

struct Menu {
  std::string title;
  std::vector<MenuItem> items;
};

}  // namespace nexalis::gui
