#pragma once
// The page files compiled into the executable, looked up by their path under the application's origin.
#include <span>
#include <string_view>

namespace kw_shell::bridge {

struct PageFile {
  std::string_view path;  // "/index.html", "/assets/index-1a2b3c.js", ...
  std::span<const unsigned char> bytes;
};

// Every embedded file, by path.
std::span<const PageFile> page_files();

// The file for a request path ("/" is "/index.html"); nullptr when there is none.
const PageFile* find_page_file(std::string_view path);

// The MIME type for a file path, by its extension; "application/octet-stream" for anything unknown.
std::string_view mime_type(std::string_view path);

}  // namespace kw_shell::bridge
