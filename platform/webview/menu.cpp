/*
 * Builds menu trees, searches them by id and turns them into JSON. The factory functions fill in
 * the fields that suit each kind of item, and default_menu combines them into a complete menu.
 * Lookup and conversion both recurse through the nested items, so submenus may be of varying
 * depth. The tray conversion reuses the menu one for its own menu.
 */
#include "platform/webview/menu.hpp"

namespace webview {

MenuItem MenuItem::item(std::string id, std::string text, bool enabled, std::string accelerator) {
  MenuItem m;
  m.id = std::move(id);
  m.text = std::move(text);
  m.enabled = enabled;
  m.accelerator = std::move(accelerator);
  return m;
}

MenuItem MenuItem::separator() {
  MenuItem m;
  m.kind = Kind::separator;
  return m;
}

// The id comes last because it is optional; a submenu built without one cannot be found by id,
// though its entries can.
MenuItem MenuItem::submenu(std::string text, std::vector<MenuItem> items, std::string id) {
  MenuItem m;
  m.kind = Kind::submenu;
  m.id = std::move(id);
  m.text = std::move(text);
  m.items = std::move(items);
  return m;
}

MenuItem MenuItem::predefined(std::string role, std::string text) {
  MenuItem m;
  m.kind = Kind::predefined;
  // Built before role is moved from on the next line; swapping the two could leave the id without
  // its role. Role "quit" gives the id "predefined:quit".
  m.id = "predefined:" + role;
  m.role = std::move(role);
  m.text = std::move(text);
  return m;
}

namespace {
// Checks an item before its children and returns the first match, so with duplicate ids the
// earlier one in reading order wins. The pointer refers into the given vector and dangles once
// that is destroyed or reallocated.
const MenuItem* find_in(const std::vector<MenuItem>& items, std::string_view id) {
  for (const auto& it : items) {
    // Separators and unnamed submenus have empty ids, so searching for an empty id finds nothing
    // instead of the first of these.
    if (!it.id.empty() && it.id == id) return &it;
    if (const MenuItem* sub = find_in(it.items, id)) return sub;
  }
  return nullptr;
}

const char* kind_name(MenuItem::Kind k) {
  switch (k) {
    case MenuItem::Kind::item: return "item";
    case MenuItem::Kind::separator: return "separator";
    case MenuItem::Kind::submenu: return "submenu";
    case MenuItem::Kind::predefined: return "predefined";
  }
  // Reached only by a value outside the enumeration, since each named kind returns above.
  return "item";
}
}  // namespace

const MenuItem* Menu::find(std::string_view id) const { return find_in(items, id); }

Menu default_menu(const std::string& product_name) {
  using M = MenuItem;
  Menu m;
  m.items.push_back(M::submenu(product_name, {M::predefined("about", "About " + product_name), M::separator(),
                                              M::predefined("services", "Services"), M::separator(),
                                              M::predefined("hide", "Hide " + product_name),
                                              M::predefined("hide_others", "Hide Others"),
                                              M::predefined("show_all", "Show All"), M::separator(),
                                              M::predefined("quit", "Quit " + product_name)}));
  // These submenus are given no id, so only their entries can be looked up, for example
  // "predefined:copy".
  m.items.push_back(M::submenu("Edit", {M::predefined("undo", "Undo"), M::predefined("redo", "Redo"),
                                        M::separator(), M::predefined("cut", "Cut"),
                                        M::predefined("copy", "Copy"), M::predefined("paste", "Paste"),
                                        M::predefined("select_all", "Select All")}));
  m.items.push_back(M::submenu("View", {M::predefined("fullscreen", "Toggle Full Screen")}));
  m.items.push_back(M::submenu("Window", {M::predefined("minimize", "Minimize"),
                                          M::predefined("maximize", "Zoom"), M::separator(),
                                          M::predefined("close_window", "Close Window")}));
  return m;
}

nlohmann::json to_json(const MenuItem& item) {
  nlohmann::json j = {{"kind", kind_name(item.kind)}};
  // A separator is written as its kind alone, so readers of the JSON must not expect an id, text
  // or enabled key on it.
  if (item.kind == MenuItem::Kind::separator) return j;
  j["id"] = item.id;
  j["text"] = item.text;
  j["enabled"] = item.enabled;
  if (!item.accelerator.empty()) j["accelerator"] = item.accelerator;
  if (!item.role.empty()) j["role"] = item.role;
  if (item.kind == MenuItem::Kind::submenu) {
    // Set before the loop so that an empty submenu still gives an empty array rather than lacking
    // the key.
    j["items"] = nlohmann::json::array();
    for (const auto& sub : item.items) j["items"].push_back(to_json(sub));
  }
  return j;
}

nlohmann::json to_json(const Menu& menu) {
  nlohmann::json items = nlohmann::json::array();
  for (const auto& it : menu.items) items.push_back(to_json(it));
  return items;
}

// Reports the size of the icon data in bytes, not the pixels. A 16 by 16 icon of four bytes per
// pixel shows 1024, so a mismatch with the width and height can be seen.
nlohmann::json to_json(const TrayIcon& tray) {
  return {{"tooltip", tray.tooltip},
          {"icon_width", tray.icon_width},
          {"icon_height", tray.icon_height},
          {"icon_bytes", tray.icon_rgba.size()},
          {"icon_as_template", tray.icon_as_template},
          {"menu_on_left_click", tray.menu_on_left_click},
          {"menu", to_json(tray.menu)}};
}

}  // namespace webview
