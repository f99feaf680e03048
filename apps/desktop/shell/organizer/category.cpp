/*
 * Maps file names to categories and categories to their text names. Both directions of the name
 * mapping share one array indexed by the enum's value, and the extension lookup goes through a
 * fixed table of lower-case extensions. Nothing here opens a file: the decision rests on the name
 * alone, and whatever is not recognised becomes Other.
 */
#include "apps/desktop/shell/organizer/category.hpp"

#include <array>
#include <string>
#include <utility>

#include "base/utf8.hpp"

namespace organizer {
namespace {

// Position is meaning here: entry i is the name of the Category with value i, both when a name is
// written and when it is read. A change to the enum needs the same change in this array.
constexpr std::array<std::string_view, 6> kNames = {"all", "document", "video", "image", "archive", "other"};

struct Kind {
  std::string_view extension;
  Category category;
};

// Entries have no dot and must be lower case, because the extension is lowered before it is
// compared.
constexpr Kind kKinds[] = {
    {"pdf", Category::Document},  {"txt", Category::Document},  {"rtf", Category::Document},
    {"doc", Category::Document},  {"xls", Category::Document},  {"ppt", Category::Document},
    {"csv", Category::Document},  {"key", Category::Document},  {"odt", Category::Document},
    {"ods", Category::Document},  {"odp", Category::Document},  {"md", Category::Document},
    {"docx", Category::Document}, {"xlsx", Category::Document}, {"pptx", Category::Document},
    {"epub", Category::Document}, {"pages", Category::Document}, {"numbers", Category::Document},
    {"mov", Category::Video},     {"mp4", Category::Video},     {"m4v", Category::Video},
    {"mkv", Category::Video},     {"avi", Category::Video},     {"wmv", Category::Video},
    {"flv", Category::Video},     {"mpg", Category::Video},     {"3gp", Category::Video},
    {"webm", Category::Video},    {"mpeg", Category::Video},
    {"jpg", Category::Image},     {"png", Category::Image},     {"gif", Category::Image},
    {"svg", Category::Image},     {"bmp", Category::Image},     {"tif", Category::Image},
    {"dng", Category::Image},     {"raw", Category::Image},     {"cr2", Category::Image},
    {"nef", Category::Image},     {"arw", Category::Image},     {"jpeg", Category::Image},
    {"webp", Category::Image},    {"heic", Category::Image},    {"heif", Category::Image},
    {"avif", Category::Image},    {"tiff", Category::Image},
    {"zip", Category::Archive},   {"tar", Category::Archive},   {"bz2", Category::Archive},
    {"rar", Category::Archive},   {"tgz", Category::Archive},   {"zst", Category::Archive},
    {"7z", Category::Archive},    {"gz", Category::Archive},    {"xz", Category::Archive},
};

}  // namespace

std::string_view name(Category c) { return kNames[static_cast<std::size_t>(c)]; }

// The match is exact, so "Video" with a capital finds nothing.
std::optional<Category> category_named(std::string_view text) {
  for (std::size_t i = 0; i < kNames.size(); ++i)
    if (kNames[i] == text) return static_cast<Category>(i);
  return std::nullopt;
}

}  // namespace organizer

namespace organizer::scan {

// Takes the last extension only: "Photo.JPG" gives "jpg" and Image, "a.tar.gz" gives "gz" and
// Archive. A name ending in a dot has an empty extension and is Other.
Category category(const std::filesystem::path& path) {
  const std::string file = path.filename().native();
  const std::size_t dot = file.rfind('.');
  // No dot, or a dot only at the start of the name (".profile"): no extension.
  if (dot == std::string::npos || dot == 0) return Category::Other;
  std::string extension = file.substr(dot + 1);
  if (extension.empty() || !kw_base::utf8::valid(extension)) return Category::Other;
  // Lowers ASCII letters by hand, so the result does not depend on the locale and the bytes of
  // other UTF-8 characters stay as they are.
  for (char& c : extension)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (const Kind& k : kKinds)
    if (k.extension == extension) return k.category;
  return Category::Other;
}

}  // namespace organizer::scan
