/*
 * Turns a list of share entries into the raw bytes of one reply for tests. Callers fill a Stub,
 * often through disk(), and bytes() serialises it, taking each unset optional from the real data
 * and each set one verbatim, so a header can contradict what follows it.
 */
#pragma once
// Builds NetrShareEnum level-1 reply stubs the way a server lays them out, with knobs to break each rule.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kw_storage::smb::test {

struct Str {
  std::u16string units;  // without terminator
  // Changes only the written header; the units emitted stay the same.
  std::optional<std::uint32_t> max_count, offset, actual;  // overrides
  bool terminate = true;
  bool pad = true;
};

struct ShareEntry {
  Str name;
  std::uint32_t type = 0;
  std::optional<Str> remark;
  std::uint32_t name_referent = 0x20004;
};

struct Stub {
  std::vector<ShareEntry> entries;
  std::uint32_t level = 1, discriminant = 1, container = 0x20000;
  std::optional<std::uint32_t> entries_read, buffer_referent, max_count, total;
  std::optional<std::uint32_t> resume;  // referent's handle when set
  std::uint32_t status = 0;

  std::vector<std::uint8_t> bytes() const {
    std::vector<std::uint8_t> b;
    auto u32 = [&](std::uint32_t v) {
      for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    };
    auto n = static_cast<std::uint32_t>(entries.size());
    u32(level);
    u32(discriminant);
    u32(container);
    u32(entries_read.value_or(n));
    // No entries gives a null pointer, and the array's max_count is then left out as well.
    std::uint32_t buffer = buffer_referent.value_or(n ? 0x20008 : 0);
    u32(buffer);
    if (buffer != 0) u32(max_count.value_or(n));
    // Fixed-size parts of all entries come first; their strings follow in the same order.
    for (const auto& e : entries) {
      u32(e.name_referent);
      u32(e.type);
      u32(e.remark ? 0x2000c : 0);
    }
    auto str = [&](const Str& s) {
      std::u16string u = s.units;
      // The terminator counts: "AB" gives count 3 and 6 bytes, then 2 bytes of padding.
      if (s.terminate) u.push_back(0);
      auto count = static_cast<std::uint32_t>(u.size());
      u32(s.max_count.value_or(count));
      u32(s.offset.value_or(0));
      u32(s.actual.value_or(count));
      for (char16_t c : u) {
        b.push_back(static_cast<std::uint8_t>(c));
        b.push_back(static_cast<std::uint8_t>(c >> 8));
      }
      if (s.pad)
        while (b.size() % 4) b.push_back(0);
    };
    for (const auto& e : entries) {
      str(e.name);
      if (e.remark) str(*e.remark);
    }
    u32(total.value_or(n));
    // A handle of 0 still counts as set and writes both words.
    u32(resume ? 0x20010 : 0);
    if (resume) u32(*resume);
    u32(status);
    return b;
  }
};

inline ShareEntry disk(std::u16string name, std::uint32_t type = 0, std::optional<std::u16string> remark = {}) {
  ShareEntry e;
  e.name.units = std::move(name);
  e.type = type;
  // An empty remark is still present, unlike an absent one, which gets a null referent.
  if (remark) e.remark = Str{*remark, {}, {}, {}, true, true};
  return e;
}

}  // namespace kw_storage::smb::test
