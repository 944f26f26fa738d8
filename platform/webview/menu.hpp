#pragma once
// Menu and tray models. Backends draw them; clicks come back to the program's handlers on the
// main thread by item id.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace webview {

struct MenuItem {
  enum class Kind { item, separator, submenu, predefined };
  Kind kind = Kind::item;
  std::string id;
  std::string text;
  bool enabled = true;
  std::string accelerator;  // "CmdOrCtrl+U"; empty: none
  std::vector<MenuItem> items;  // submenu entries
  // Predefined items act by themselves and never reach the menu handler; the role names the
  // platform action ("quit", "close_window", "minimize", "copy" ...).
  std::string role;

  static MenuItem item(std::string id, std::string text, bool enabled = true, std::string accelerator = {});
  static MenuItem separator();
  static MenuItem submenu(std::string text, std::vector<MenuItem> items, std::string id = {});
  static MenuItem predefined(std::string role, std::string text);
};

struct Menu {
  std::vector<MenuItem> items;
  // Depth-first search through submenus; null when absent.
  const MenuItem* find(std::string_view id) const;
};

// The platform's usual application menu: a first submenu named after the product (about, hide,
// quit ...), then Edit, View and Window.
Menu default_menu(const std::string& product_name);

struct TrayIcon {
  std::string tooltip;
  std::string icon_rgba;  // raw RGBA bytes, icon_width * icon_height * 4
  std::uint32_t icon_width = 0;
  std::uint32_t icon_height = 0;
  bool icon_as_template = false;
  bool menu_on_left_click = true;
  Menu menu;
};

struct TrayIconEvent {
  enum class Kind { click, double_click, enter, move, leave };
  enum class Button { left, right, middle };
  enum class State { up, down };
  Kind kind = Kind::click;
  Button button = Button::left;
  State state = State::up;
};

nlohmann::json to_json(const MenuItem& item);
nlohmann::json to_json(const Menu& menu);
nlohmann::json to_json(const TrayIcon& tray);

}  // namespace webview
