#pragma once
// The label rows as the generator writes them (labels.generated.cpp in the build folder); read only by texts.cpp.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace kw_texts::data {

struct LabelRow {
  std::string_view key;
  std::array<std::string_view, 6> text;  // one column per language, the product name already in place
};

extern const std::size_t label_count;
extern const LabelRow labels[];             // table order
extern const std::uint16_t labels_by_key[];  // row indices, keys in ascending byte order

}  // namespace kw_texts::data
