#pragma once
// The application's own page origin, in both forms a web view may serve embedded pages under.
// Header-only so that the bridge's origin check can share it without linking the framework.
#include <string_view>

namespace webview::origin {

inline constexpr std::string_view kScheme = "veltrane";
inline constexpr std::string_view kHost = "localhost";
// Custom-scheme form: "veltrane://localhost/index.html".
inline constexpr std::string_view kCustomOrigin = "veltrane://localhost";
// The same pages in http form, the scheme's name as a subdomain of "localhost".
inline constexpr std::string_view kHttpHost = "veltrane.localhost";
inline constexpr std::string_view kHttpOrigin = "http://veltrane.localhost";

}  // namespace webview::origin
