#include "platform/webview/page_script.hpp"

#include <stdexcept>

#include "embedded/webview_scripts.hpp"

namespace webview {

const std::string& page_object_script() {
  static const std::string script = [] {
    auto asset = webview_scripts().get("/page_object.js");
    // The table is built into this library; a missing or damaged entry is a broken build.
    if (!asset || !*asset) throw std::logic_error("the page object script is missing from the build");
    return std::move((*asset)->body);
  }();
  return script;
}

}  // namespace webview
