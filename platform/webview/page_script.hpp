#pragma once
// The page-side global object (window.__VELTRANE__) and its internal invoke, run first in every
// page of every window.
#include <string>

namespace webview {

const std::string& page_object_script();
// The one name pages reach the framework by.
inline constexpr const char* kPageObject = "__VELTRANE__";
inline constexpr const char* kPageInternals = "__VELTRANE_INTERNALS__";

}  // namespace webview
