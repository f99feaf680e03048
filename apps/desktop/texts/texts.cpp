/*
 * Answers label and language-code lookups from constant tables. A key goes through row(), a binary
 * search over the sorted indices, and language_index() then picks the column; find_label() passes
 * a miss on as nullopt, while label() ends the process.
 */
#include "apps/desktop/texts/texts.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "apps/desktop/texts/data.hpp"

namespace kw_texts {

namespace {

// The order must follow the Language enum, because the position here is the column index.
constexpr std::array<std::string_view, kLanguageCount> kCodes = {"zh-CN", "zh-TW", "en", "ja", "ko", "ar"};

const data::LabelRow* row(std::string_view key) noexcept {
  const std::uint16_t* first = data::labels_by_key;
  const std::uint16_t* last = first + data::label_count;
  const std::uint16_t* it =
      std::lower_bound(first, last, key, [](std::uint16_t i, std::string_view k) { return data::labels[i].key < k; });
  // lower_bound gives the first key not less than the wanted one, so an absent key lands on its
  // successor or on last; last must be ruled out before it is dereferenced.
  if (it == last || data::labels[*it].key != key) return nullptr;
  return &data::labels[*it];
}

}  // namespace

std::string_view language_code(std::uint64_t language) noexcept { return kCodes[language_index(language)]; }

std::optional<std::size_t> language_of(std::string_view code) noexcept {
  auto it = std::find(kCodes.begin(), kCodes.end(), code);
  if (it == kCodes.end()) return std::nullopt;
  return static_cast<std::size_t>(it - kCodes.begin());
}

std::optional<std::string_view> find_label(std::uint64_t language, std::string_view key) noexcept {
  const data::LabelRow* r = row(key);
  if (r == nullptr) return std::nullopt;
  return r->text[language_index(language)];
}

std::string_view label(std::uint64_t language, std::string_view key) {
  if (auto text = find_label(language, key)) return *text;
  // A string_view need not end in NUL, hence the explicit length.
  std::fprintf(stderr, "kw_texts: no label \"%.*s\"\n", static_cast<int>(key.size()), key.data());
  std::abort();
}

std::span<const std::string_view> label_keys() noexcept {
  // Built once, on the first call, and kept in a static so the returned span stays valid.
  static const std::vector<std::string_view> keys = [] {
    std::vector<std::string_view> k;
    for (std::size_t i = 0; i < data::label_count; ++i) k.push_back(data::labels[i].key);
    return k;
  }();
  return keys;
}

}  // namespace kw_texts
