// The bytes of the Server Service exchange: packets we send, and strict readers of what comes back. Pure functions
// over byte spans, so that they can be tested and fuzzed without a server.
#include <algorithm>

#include "storage/smb/names.hpp"
#include "storage/smb/shares.hpp"

namespace kw_storage::smb::shares {

namespace smb2 = kw_platform::smb2;

namespace {

// Integers are little-endian, as put16 and put32 write them and get16 and get32 read them.
// check_reply refuses a reply that announces any other representation, so the readers need no byte
// swapping.
constexpr std::array<std::uint8_t, 4> kDrep{0x10, 0, 0, 0};

// 4b324fc8-1670-01d3-1278-5a47bf6ee188, version 3.0: the Server Service interface.
constexpr std::array<std::uint8_t, 16> kSrvsvc{0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01,
                                               0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88};
// 8a885d04-1ceb-11c9-9fe8-08002b104860, version 2: NDR.
constexpr std::array<std::uint8_t, 16> kNdr{0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                                            0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};

constexpr std::uint16_t kNetrShareEnum = 15;

void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Neither get16 nor get32 checks bounds: the caller must have made sure that the 2 or 4 bytes from
// `at` exist.
std::uint16_t get16(View v, std::size_t at) { return static_cast<std::uint16_t>(v[at] | (v[at + 1] << 8)); }
std::uint32_t get32(View v, std::size_t at) {
  return static_cast<std::uint32_t>(v[at]) | (static_cast<std::uint32_t>(v[at + 1]) << 8) |
         (static_cast<std::uint32_t>(v[at + 2]) << 16) | (static_cast<std::uint32_t>(v[at + 3]) << 24);
}

// On a short input the cursor stays where it was and `out` keeps its old value.
bool take32(Cursor& c, std::uint32_t& out) {
  if (c.remaining() < 4) return false;
  out = get32(c.bytes, c.pos);
  c.pos += 4;
  return true;
}

smb2::Error malformed(const char* what) { return smb2::Error{smb2::ErrorKind::Malformed, 0, what}; }

// Picks the shortest form for the code point: U+20AC lies below 0x10000 and becomes the three
// bytes E2 82 AC. Surrogates are not tested here; utf16_to_utf8 has combined or refused them
// before the call.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-16LE: a lone surrogate fails.
std::optional<std::string> utf16_to_utf8(View bytes, std::size_t units) {
  std::string out;
  out.reserve(units);
  for (std::size_t i = 0; i < units; ++i) {
    std::uint32_t u = get16(bytes, 2 * i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      // A high surrogate as the last unit has no partner, and reading on would leave the counted
      // units.
      if (i + 1 >= units) return std::nullopt;
      std::uint32_t low = get16(bytes, 2 * (i + 1));
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = U+1F600. The extra
      // step of `i` then skips the low half, which would otherwise be refused as a lone one.
      append_utf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
      ++i;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return std::nullopt;
    } else {
      append_utf8(out, u);
    }
  }
  return out;
}

}  // namespace

smb2::Error invalid() { return smb2::Error{smb2::ErrorKind::Malformed, 0, "Invalid or incomplete share list"}; }

Bytes bind_content() {
  Bytes b;
  put16(b, 65'535);  // max_xmit_frag
  put16(b, 65'535);  // max_recv_frag
  put32(b, 0);       // assoc_group_id
  b.push_back(1);    // n_context_elem
  b.insert(b.end(), 3, 0);
  // The same context id goes into request_content, which thereby calls the interface negotiated
  // here.
  put16(b, 0);       // p_cont_id
  b.push_back(1);    // n_transfer_syn
  b.push_back(0);
  b.insert(b.end(), kSrvsvc.begin(), kSrvsvc.end());
  put16(b, 3);  // interface version 3.0
  put16(b, 0);
  b.insert(b.end(), kNdr.begin(), kNdr.end());
  put32(b, 2);
  return b;
}

Bytes request_content() {
  Bytes b;
  // Eight 32-bit values follow the opnum, 8 * 4 = 32 bytes; a change to the stub must change this
  // number too.
  put32(b, 32);  // alloc_hint: the stub's size
  put16(b, 0);   // p_cont_id
  put16(b, kNetrShareEnum);
  put32(b, 0);            // ServerName: null
  put32(b, 1);            // Level
  put32(b, 1);            // union discriminant
  // Any non-zero value marks the pointer as present; the container's two fields then follow.
  put32(b, 0x00020000);   // SHARE_INFO_1_CONTAINER referent
  put32(b, 0);            // EntriesRead
  put32(b, 0);            // Buffer: null
  // Sets no limit on the size of the answer, because parse refuses a list that holds fewer entries
  // than the server's total.
  put32(b, 0xFFFFFFFF);   // PreferedMaximumLength
  put32(b, 0);            // ResumeHandle: null
  return b;
}

Bytes encode(std::uint8_t ptype, View content, std::uint32_t call_id) {
  Bytes b;
  b.reserve(kHeaderSize + content.size());
  b.push_back(5);
  b.push_back(0);
  b.push_back(ptype);
  b.push_back(kFirstFragment | kLastFragment);
  b.insert(b.end(), kDrep.begin(), kDrep.end());
  // The length field has 16 bits, so header and content together must stay within 65535 bytes. The
  // share request takes 16 + 40 = 56.
  put16(b, static_cast<std::uint16_t>(kHeaderSize + content.size()));
  put16(b, 0);  // auth_length
  put32(b, call_id);
  b.insert(b.end(), content.begin(), content.end());
  return b;
}

// Checks only what is needed to cut the packet out of the bytes; matching it to the call is left
// to check_reply, and its type to bind_accepted and response_stub.
smb2::Result<Packet> decode(View bytes) {
  if (bytes.size() < kHeaderSize) return std::unexpected(malformed("rpc reply shorter than its header"));
  if (bytes[0] != 5 || bytes[1] != 0) return std::unexpected(malformed("rpc reply of another version"));
  std::size_t frag_length = get16(bytes, 8);
  std::size_t auth_length = get16(bytes, 10);
  // The lower bound keeps the content range below from running backwards, the upper one keeps it
  // inside the input.
  if (frag_length < kHeaderSize || frag_length > bytes.size())
    return std::unexpected(malformed("rpc reply fragment length out of range"));
  // We bind without authentication; a reply carrying an authentication trailer is not one we asked for.
  if (auth_length != 0) return std::unexpected(malformed("rpc reply with authentication"));
  Packet p;
  p.ptype = bytes[2];
  p.flags = bytes[3];
  std::copy_n(bytes.begin() + 4, 4, p.drep.begin());
  p.call_id = get32(bytes, 12);
  p.content.assign(bytes.begin() + kHeaderSize, bytes.begin() + static_cast<std::ptrdiff_t>(frag_length));
  // Bytes after the fragment are only noted here; check_reply turns them into a failure.
  p.trailing = frag_length < bytes.size();
  return p;
}

// Both fragment flags must be set, so an answer split over several fragments is refused rather
// than joined.
smb2::Result<Packet> check_reply(Packet reply, std::uint32_t call_id) {
  constexpr std::uint8_t whole = kFirstFragment | kLastFragment;
  if (reply.call_id != call_id || reply.drep != kDrep || (reply.flags & whole) != whole || reply.trailing)
    return std::unexpected(invalid());
  return reply;
}

bool bind_accepted(const Packet& reply) {
  if (reply.ptype != kBindAck) return false;
  View c = reply.content;
  // max_xmit_frag, max_recv_frag, assoc_group_id, then the secondary address (length and bytes).
  if (c.size() < 10) return false;
  // A secondary address of 13 bytes ends at 10 + 13 = 23, and the result list then starts at 24.
  std::size_t at = 10 + get16(c, 8);
  at = (at + 3) & ~std::size_t{3};  // the content begins 4-aligned in the packet, so alignment carries over
  // n_results, reserved (3), then result (2), reason (2), transfer syntax (16), its version (4).
  if (at > c.size() || c.size() - at < 4 + 24) return false;
  // bind_content offers a single context, so only the first result is read.
  if (c[at] < 1) return false;
  at += 4;
  // Zero means acceptance. The transfer syntax is compared as well, since parse understands NDR
  // version 2 alone.
  if (get16(c, at) != 0) return false;
  if (!std::equal(kNdr.begin(), kNdr.end(), c.begin() + static_cast<std::ptrdiff_t>(at + 4))) return false;
  return get32(c, at + 20) == 2;
}

// The view points into the packet's content, so the packet must outlive it. Content of exactly 8
// bytes gives an empty stub, which parse refuses.
std::optional<View> response_stub(const Packet& reply) {
  if (reply.ptype != kResponse || reply.content.size() < 8) return std::nullopt;
  return View(reply.content).subspan(8);  // alloc_hint, p_cont_id, cancel_count, reserved
}

// Reads one string: maximum count, offset, actual count, the UTF-16 units, then padding. It works
// on a copy of the cursor, so `at` moves only on success.
std::optional<std::string> text(Cursor& at) {
  Cursor c = at;
  std::uint32_t max_count = 0, offset = 0, actual = 0;
  if (!take32(c, max_count) || !take32(c, offset) || !take32(c, actual)) return std::nullopt;
  // At least one unit is required because the count includes the terminating null, which is
  // checked below and left out of the result.
  if (offset != 0 || actual < 1 || actual > kMaxUnits || actual > max_count) return std::nullopt;
  std::size_t chars = 2 * std::size_t{actual};
  // For "AB" the count is 3: 6 bytes of units, padded to 8 so that the next value is 4-aligned.
  std::size_t padded = (chars + 3) & ~std::size_t{3};
  if (c.remaining() < padded) return std::nullopt;
  View units = c.bytes.subspan(c.pos, chars);
  if (get16(units, chars - 2) != 0) return std::nullopt;
  auto decoded = utf16_to_utf8(units, actual - 1);
  if (!decoded) return std::nullopt;
  at.pos = c.pos + padded;
  return decoded;
}

// Gives either the complete list or nothing: one bad entry fails the whole reply. A server without
// disk shares yields an empty vector, not nullopt.
std::optional<std::vector<std::string>> parse(View stub) {
  Cursor c{stub};
  std::uint32_t level = 0, discriminant = 0, container = 0, n = 0, buffer = 0;
  if (!take32(c, level) || level != 1) return std::nullopt;
  if (!take32(c, discriminant) || discriminant != 1) return std::nullopt;
  if (!take32(c, container) || container == 0) return std::nullopt;
  // Three values are read and two more fit in 20 bytes, so the next two reads cannot fail.
  if (stub.size() < 20) return std::nullopt;
  take32(c, n);
  take32(c, buffer);
  // Zero entries may come with a null buffer, but a non-zero count needs a real one.
  if (n > kMaxEntries || (n > 0 && buffer == 0)) return std::nullopt;
  if (buffer != 0) {
    std::uint32_t max_count = 0;
    if (!take32(c, max_count) || max_count != n) return std::nullopt;
  }
  // Each entry takes 12 bytes. Dividing avoids an overflowing product, and the check comes before
  // the allocation and lets the loop below ignore the results of take32.
  if (c.remaining() / 12 < n) return std::nullopt;
  struct Entry {
    std::uint32_t name, type, remark;
  };
  std::vector<Entry> entries(n);
  for (auto& e : entries) {
    take32(c, e.name);
    take32(c, e.type);
    take32(c, e.remark);
  }
  std::vector<std::string> names;
  // The strings follow the whole array in entry order, name before remark. Both must be read even
  // for a share that is dropped, or the cursor would be wrong for the next one.
  for (const auto& e : entries) {
    if (e.name == 0) return std::nullopt;
    auto name = text(c);
    if (!name) return std::nullopt;
    if (e.remark != 0 && !text(c)) return std::nullopt;
    // Only plain disk shares: printers, devices, IPC and the special (administrative) and temporary ones go.
    if (e.type == 0 && valid_component(*name)) names.push_back(std::move(*name));
  }
  std::uint32_t total = 0, resume = 0, status = 0;
  // A total above the number of entries would mean a partial list, which is refused.
  if (!take32(c, total) || total != n) return std::nullopt;
  if (!take32(c, resume)) return std::nullopt;
  // The resume value is a pointer: the handle itself follows only when it is not null.
  if (resume != 0) {
    std::uint32_t handle = 0;
    if (!take32(c, handle)) return std::nullopt;
  }
  // The call's own status comes last, and nothing may follow it.
  if (!take32(c, status) || status != 0 || c.remaining() != 0) return std::nullopt;
  return names;
}

}  // namespace kw_storage::smb::shares
