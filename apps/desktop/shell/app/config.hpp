#pragma once
// The fixed configuration the application is built from: identity, the main window's definition and the page's
// content security policy. Nothing of it is read at run time.
#include <string_view>

namespace kw_shell::config {

inline constexpr std::string_view kProductName = "Kelpwick";
inline constexpr std::string_view kVersion = "0.1.0";
inline constexpr std::string_view kIdentifier = "app.kelpwick.desktop";
inline constexpr std::string_view kPackage = "kelpwick";

// The one window, label "main". Created by the agent, never by the shell at start.
struct WindowDefinition {
  std::string_view label;
  std::string_view page;
  int width, height;          // first size, logical pixels
  int min_width, min_height;  // no maximum
};
inline constexpr WindowDefinition kMainWindow{"main", "index.html", 1216, 804, 920, 660};

// The page's own origin: a scheme of this application, registered secure and CORS-enabled.
inline constexpr std::string_view kScheme = "kelpwick";
inline constexpr std::string_view kOrigin = "kelpwick://app";

// Sent as a response header with every page file; the directives in this order. The bridge talks through the
// web view's message handler, not through a network origin, so connect-src needs no IPC address.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; connect-src ipc: 'self'";

}  // namespace kw_shell::config
