/*
 * Finds embedded page files by exact path with a linear scan and derives a MIME type from a path's
 * extension.
 */
#include "apps/desktop/shell/bridge/page_files.hpp"

#include <array>
#include <utility>

namespace kw_shell::bridge {

const PageFile* find_page_file(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const auto& f : page_files())
    if (f.path == path) return &f;
  return nullptr;
}

std::string_view mime_type(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kTypes{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
  }};
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  // A dot before the last slash belongs to a folder: in "/a.b/readme" the dot is at 2 and the
  // slash at 4, so there is no extension. In "/a/b.min.js" the last dot gives ".js".
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "application/octet-stream";
  const auto ext = path.substr(dot);
  // The comparison is case-sensitive: ".PNG" falls through to the default.
  for (const auto& [e, type] : kTypes)
    if (e == ext) return type;
  return "application/octet-stream";
}

}  // namespace kw_shell::bridge
