#pragma once
// The kind of a file by the extension of its name: the filter of a duplicate scan and a field of every copy.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

namespace organizer {

enum class Category : std::uint8_t { All = 0, Document = 1, Video = 2, Image = 3, Archive = 4, Other = 5 };

// "all", "document", "video", "image", "archive", "other".
std::string_view name(Category c);
// The category of that name; nothing for any other text.
std::optional<Category> category_named(std::string_view name);

}  // namespace organizer

namespace organizer::scan {

// By the text after the last dot of the file name, ASCII letters compared without case; never All.
Category category(const std::filesystem::path& path);

}  // namespace organizer::scan
