#pragma once
// The label table the application shows outside the page: window title, menus, the menu-bar item, the quit
// dialog, notifications and the keep-awake reason. The same rows, in the same order, are part of the page's
// tables; both are written from texts.json at build time. Lookups need no lock and no set-up.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace kw_texts {

// Columns of every row; the settings field `language` is this index.
enum Language : std::size_t { SimplifiedChinese = 0, TraditionalChinese, English, Japanese, Korean, Arabic };
inline constexpr std::size_t kLanguageCount = 6;

// The column a stored setting selects: values above the last column select the last one (Arabic).
constexpr std::size_t language_index(std::uint64_t setting) noexcept {
  return setting < kLanguageCount ? static_cast<std::size_t>(setting) : kLanguageCount - 1;
}
// "zh-CN", "zh-TW", "en", "ja", "ko", "ar" (the index as by language_index).
std::string_view language_code(std::uint64_t language) noexcept;
// The index of a language code, if it is one of the six.
std::optional<std::size_t> language_of(std::string_view code) noexcept;

// The label's text in the language (as by language_index), "{productName}" replaced. The text lives as long as
// the process. An unknown key is a programming error: label() reports it and aborts, find_label() answers none.
std::string_view label(std::uint64_t language, std::string_view key);
std::optional<std::string_view> find_label(std::uint64_t language, std::string_view key) noexcept;

// Every label key in table order.
std::span<const std::string_view> label_keys() noexcept;

}  // namespace kw_texts
