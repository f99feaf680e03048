// The page files compiled into the executable: every file the page refers to is there, with a type the web view
// accepts under the content policy (a module script must be served as JavaScript).
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "apps/desktop/shell/bridge/page_files.hpp"

namespace kw_shell::bridge {
namespace {

TEST(PageFiles, TheEntryDocumentAndEverythingItLoads) {
  const PageFile* index = find_page_file("/");
  ASSERT_NE(index, nullptr);
  EXPECT_EQ(index, find_page_file("/index.html"));
  const std::string html(index->bytes.begin(), index->bytes.end());
  // Every same-origin reference of the entry document is embedded.
  std::regex ref(R"re((?:src|href)="(/[^"]+)")re");
  int refs = 0;
  for (auto it = std::sregex_iterator(html.begin(), html.end(), ref); it != std::sregex_iterator(); ++it, ++refs)
    EXPECT_NE(find_page_file((*it)[1].str()), nullptr) << (*it)[1].str();
  EXPECT_GE(refs, 2);  // at least the script module and the icon
  EXPECT_EQ(find_page_file("/nope.js"), nullptr);
  EXPECT_EQ(find_page_file("/index.html/"), nullptr);
}

TEST(PageFiles, MimeTypes) {
  struct Case {
    std::string_view path, type;
  };
  for (auto [path, type] : {Case{"/index.html", "text/html; charset=utf-8"},
                            Case{"/assets/index-AbC1.js", "text/javascript; charset=utf-8"},
                            Case{"/assets/index-AbC1.css", "text/css; charset=utf-8"}, Case{"/mark.svg", "image/svg+xml"},
                            Case{"/assets/manrope-latin-wght-normal-x.woff2", "font/woff2"},
                            Case{"/noextension", "application/octet-stream"},
                            Case{"/dir.d/file", "application/octet-stream"}, Case{"/x.JS", "application/octet-stream"}}) {
    EXPECT_EQ(mime_type(path), type) << path;
  }
}

}  // namespace
}  // namespace kw_shell::bridge
