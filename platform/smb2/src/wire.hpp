#pragma once
// Little-endian byte writer and a bounds-checked reader: every read of a reply goes through Reader, which never
// reads past its span and reports a short buffer as failure instead.
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace kw_platform::smb2::wire {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;

// An allocator that leaves new bytes uninitialised: received frames are overwritten at once, and zero-filling a
// megabyte per READ reply first would be wasted work.
template <class T>
struct NoInit : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = NoInit<U>;
  };
  NoInit() = default;
  template <class U>
  NoInit(const NoInit<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};
using Frame = std::vector<std::uint8_t, NoInit<std::uint8_t>>;

class Writer {
 public:
  Bytes buf;
  // Some room from the start: small messages never reallocate (and g++ 12 stops misreading inserts into an empty
  // vector as overflows).
  Writer() { buf.reserve(256); }
  std::size_t size() const { return buf.size(); }
  void u8(std::uint8_t v) { buf.push_back(v); }
  void u16(std::uint16_t v) { put_le(v, 2); }
  void u32(std::uint32_t v) { put_le(v, 4); }
  void u64(std::uint64_t v) { put_le(v, 8); }
  void u32be(std::uint32_t v) {
    for (int i = 3; i >= 0; --i) buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void bytes(View v) { buf.insert(buf.end(), v.begin(), v.end()); }
  void text(std::string_view s) { buf.insert(buf.end(), s.begin(), s.end()); }
  void zeros(std::size_t n) { buf.insert(buf.end(), n, 0); }
  void align(std::size_t a) {
    while (buf.size() % a) buf.push_back(0);
  }
  // Patch a field written earlier (offsets/lengths known only later).
  void set_u16(std::size_t at, std::uint16_t v) { set_le(at, v, 2); }
  void set_u32(std::size_t at, std::uint32_t v) { set_le(at, v, 4); }

 private:
  void put_le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  void set_le(std::size_t at, std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) buf.at(at + i) = static_cast<std::uint8_t>(v >> (8 * i));
  }
};

inline std::uint16_t le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
inline std::uint32_t le32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline std::uint64_t le64(const std::uint8_t* p) {
  return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
inline void put16(std::uint8_t* p, std::uint16_t v) { p[0] = v & 0xff; p[1] = v >> 8; }
inline void put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline void put64(std::uint8_t* p, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Sequential reader over a span. Every getter fails (returns false / nullopt) rather than read past the end; after a
// failure ok() stays false so a parser may check once at the end.
class Reader {
 public:
  explicit Reader(View v) : v_(v) {}
  std::size_t pos() const { return pos_; }
  std::size_t remaining() const { return v_.size() - pos_; }
  bool ok() const { return ok_; }
  bool seek(std::size_t p) {
    if (p > v_.size()) return fail();
    pos_ = p;
    return true;
  }
  bool skip(std::size_t n) {
    if (n > remaining()) return fail();
    pos_ += n;
    return true;
  }
  std::uint8_t u8() { return need(1) ? v_[pos_++] : 0; }
  std::uint16_t u16() {
    if (!need(2)) return 0;
    auto v = le16(&v_[pos_]);
    pos_ += 2;
    return v;
  }
  std::uint32_t u32() {
    if (!need(4)) return 0;
    auto v = le32(&v_[pos_]);
    pos_ += 4;
    return v;
  }
  std::uint64_t u64() {
    if (!need(8)) return 0;
    auto v = le64(&v_[pos_]);
    pos_ += 8;
    return v;
  }
  View bytes(std::size_t n) {
    if (!need(n)) return {};
    auto s = v_.subspan(pos_, n);
    pos_ += n;
    return s;
  }

 private:
  bool need(std::size_t n) { return ok_ && (n <= remaining() || fail()); }
  bool fail() {
    ok_ = false;
    return false;
  }
  View v_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// The sub-span [offset, offset+length) of v, or nullopt when it does not lie inside v (overflow-safe).
inline std::optional<View> slice(View v, std::uint64_t offset, std::uint64_t length) {
  if (offset > v.size() || length > v.size() - offset) return std::nullopt;
  return v.subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

}  // namespace kw_platform::smb2::wire
