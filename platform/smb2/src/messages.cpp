/*
 * Builds the bodies of SMB2 requests and turns the bytes of replies into structs, with no I/O and
 * no state of its own. A request builder returns a Request whose buffer already has room for the
 * header; send_chain fills that room through put_header once message id, credits and flags are
 * known. A reply passes parse_header first, then the parser for its command, which gets the
 * message from the header on because the offsets inside a message count from there.
 * QUERY_DIRECTORY and QUERY_INFO replies take a second step: parse_buffer_reply cuts out the
 * buffer, and another parser reads its contents. A malformed reply yields nullopt or false, and
 * the body parsers leave the status to their caller.
 */
#include "platform/smb2/src/messages.hpp"

#include <cstring>

#include "platform/smb2/src/text.hpp"

namespace kw_platform::smb2::msg {
namespace {

// The first byte separates a plain message from an encrypted one, which pump recognises by 0xFD in
// the same place.
constexpr std::uint8_t kProtocol[4] = {0xFE, 'S', 'M', 'B'};

// The body after the header, checked to hold at least the fixed part of a response whose StructureSize is `size`
// (an odd size counts one byte of variable buffer, which may be absent).
std::optional<wire::Reader> body(View m, std::uint16_t size) {
  if (m.size() < HEADER) return std::nullopt;
  wire::Reader r(m.subspan(HEADER));
  // The fixed part includes the two StructureSize bytes. For NEGOTIATE, 65 becomes 64, so the
  // message must hold at least 64 + 64 = 128 bytes; an even size such as 60 stays as it is.
  std::size_t fixed = size & ~1u;
  // Reading the size here leaves the returned reader just behind it, at the first real field.
  if (r.remaining() < fixed || r.u16() != size) return std::nullopt;
  return r;
}

void file_id(wire::Writer& w, const FileId& id) { w.u64(id.persistent), w.u64(id.volatile_); }

// Reads four consecutive 64-bit times in the wire order creation, access, write, change. Callers
// must pass their fields in that order, since the four parameters share one type and a swap would
// still compile.
void put_times(wire::Reader& r, FileTime& c, FileTime& a, FileTime& w, FileTime& ch) {
  c = r.u64(), a = r.u64(), w = r.u64(), ch = r.u64();
}

void align8(wire::Writer& w) { w.align(8); }

}  // namespace

// The position in the table is the command code, so the order must not change: 8 gives READ, and
// 19, one past the end, gives UNKNOWN.
const char* command_name(std::uint16_t c) {
  static constexpr const char* names[] = {
      "NEGOTIATE", "SESSION_SETUP", "LOGOFF", "TREE_CONNECT", "TREE_DISCONNECT", "CREATE", "CLOSE", "FLUSH",
      "READ", "WRITE", "LOCK", "IOCTL", "CANCEL", "ECHO", "QUERY_DIRECTORY", "CHANGE_NOTIFY", "QUERY_INFO",
      "SET_INFO", "OPLOCK_BREAK"};
  return c < std::size(names) ? names[c] : "UNKNOWN";
}

std::optional<Header> parse_header(View m) {
  // The length test must come first, as it keeps the comparisons and the fixed-offset reads below
  // inside the message.
  if (m.size() < HEADER || std::memcmp(m.data(), kProtocol, 4) != 0 || wire::le16(&m[4]) != 64) return std::nullopt;
  const std::uint8_t* p = m.data();
  Header h;
  h.credit_charge = wire::le16(p + 6);
  h.status = wire::le32(p + 8);
  h.command = wire::le16(p + 12);
  h.credits = wire::le16(p + 14);
  h.flags = wire::le32(p + 16);
  h.next_command = wire::le32(p + 20);
  h.message_id = wire::le64(p + 24);
  // An asynchronous reply uses bytes 32 to 39 for its async id, which covers the place of the tree
  // id. Only one of the two fields is filled; the other keeps its default.
  if (h.flags & FLAG_ASYNC) {
    h.async_id = wire::le64(p + 32);
  } else {
    h.tree_id = wire::le32(p + 36);
  }
  h.session_id = wire::le64(p + 40);
  return h;
}

// Overwrites the first 64 bytes of m, which must already exist. The values are written in the
// synchronous layout, with a tree id and no async id.
void put_header(std::span<std::uint8_t> m, const Header& h) {
  std::uint8_t* p = m.data();
  std::memcpy(p, kProtocol, 4);
  wire::put16(p + 4, 64);
  wire::put16(p + 6, h.credit_charge);
  wire::put32(p + 8, h.status);
  wire::put16(p + 12, h.command);
  wire::put16(p + 14, h.credits);
  wire::put32(p + 16, h.flags);
  wire::put32(p + 20, h.next_command);
  wire::put64(p + 24, h.message_id);
  wire::put32(p + 32, 0);
  wire::put32(p + 36, h.tree_id);
  wire::put64(p + 40, h.session_id);
  // The signature is computed with its own field zeroed, so send_chain signs after this call and
  // then copies the result to offset 48. Calling put_header again would erase it.
  std::memset(p + 48, 0, 16);
}

// ---------------------------------------------------------------------------------------------------------------

Request negotiate_request(const NegotiateOffer& o) {
  Request q(NEGOTIATE);
  auto& w = q.w;
  bool smb311 = false;
  for (auto d : o.dialects) smb311 = smb311 || d == 0x0311;
  w.u16(36);
  w.u16(static_cast<std::uint16_t>(o.dialects.size()));
  w.u16(o.security_mode);
  w.u16(0);
  w.u32(o.capabilities);
  w.bytes(o.client_guid);
  // Remembers where the context fields lie, because their offset is known only after the dialect
  // list has been written and padded.
  std::size_t ctx_field = w.size();
  w.u32(0), w.u16(0), w.u16(0);  // context offset/count (3.1.1) or ClientStartTime
  for (auto d : o.dialects) w.u16(d);
  if (!smb311) return q;
  align8(w);
  // The offset counts from the header. With five dialects the list ends at 64 + 36 + 10 = 110, and
  // padding moves the first context to 112.
  w.set_u32(ctx_field, static_cast<std::uint32_t>(w.size()));
  // This count must match the number of contexts written below.
  w.set_u16(ctx_field + 4, 3);
  // Pre-authentication integrity: SHA-512 with a fresh salt.
  w.u16(1), w.u16(38), w.u32(0);
  // The data length of 38 is three 16-bit fields plus 32 bytes of salt, so the salt must be
  // exactly 32 bytes long.
  w.u16(1), w.u16(32), w.u16(1), w.bytes(o.salt);
  align8(w);
  // Encryption: AES-128-GCM preferred, AES-128-CCM accepted.
  w.u16(2), w.u16(6), w.u32(0);
  w.u16(2), w.u16(2), w.u16(1);
  align8(w);
  // Signing: AES-GMAC preferred (far cheaper per byte), AES-CMAC (the 3.x default) accepted.
  w.u16(8), w.u16(6), w.u32(0);
  // The ids are in order of preference: 2 is AES-GMAC, the value State::sign tests for, and 1 is
  // AES-CMAC.
  w.u16(2), w.u16(2), w.u16(1);
  return q;
}

std::optional<NegotiateReply> parse_negotiate(View m) {
  auto r = body(m, 65);
  if (!r) return std::nullopt;
  NegotiateReply n;
  n.security_mode = r->u16();
  n.dialect = r->u16();
  std::uint16_t ctx_count = r->u16();
  auto g = r->bytes(16);
  n.capabilities = r->u32();
  n.max_transact = r->u32(), n.max_read = r->u32(), n.max_write = r->u32();
  r->skip(16);  // system time, server start time
  std::uint16_t blob_off = r->u16(), blob_len = r->u16();
  std::uint32_t ctx_off = r->u32();
  if (!r->ok()) return std::nullopt;
  // The bytes behind g may be used only after ok() has confirmed that all the fixed fields were
  // present.
  std::memcpy(n.server_guid.data(), g.data(), 16);
  if (blob_len) {
    auto b = wire::slice(m, blob_off, blob_len);
    // The blob must start behind the fixed part, at 128 or later, so it cannot overlap the header
    // or the fields just read.
    if (!b || blob_off < HEADER + 64) return std::nullopt;
    n.security_blob.assign(b->begin(), b->end());
  }
  // Older dialects have no contexts, so their count and offset fields are not interpreted.
  if (n.dialect != 0x0311) return n;
  if (ctx_count == 0 || ctx_count > 32 || ctx_off < HEADER + 64 || ctx_off > m.size() || ctx_off % 8)
    return std::nullopt;
  std::size_t pos = ctx_off;
  for (unsigned i = 0; i < ctx_count; ++i) {
    // Padding stands between contexts, not after the last one, so it is skipped only before the
    // next is read. A context at 128 with 38 data bytes ends at 174, and the next starts at 176.
    if (i) pos = (pos + 7) & ~std::size_t{7};
    auto head = wire::slice(m, pos, 8);
    if (!head) return std::nullopt;
    std::uint16_t type = wire::le16(head->data()), len = wire::le16(head->data() + 2);
    auto data = wire::slice(m, pos + 8, len);
    if (!data) return std::nullopt;
    pos += 8 + len;
    wire::Reader c(*data);
    switch (type) {
      case 1: {  // pre-authentication integrity: exactly one algorithm, SHA-512
        std::uint16_t count = c.u16(), salt_len = c.u16(), alg = c.u16();
        c.skip(salt_len);
        // The flag doubles as the check for duplicates: a second context of this type makes the
        // whole reply invalid.
        if (!c.ok() || count != 1 || alg != 1 || n.preauth_sha512) return std::nullopt;
        n.preauth_sha512 = true;
        break;
      }
      case 2: {  // encryption: exactly one cipher
        std::uint16_t count = c.u16(), cipher = c.u16();
        if (!c.ok() || count != 1 || n.cipher) return std::nullopt;
        n.cipher = cipher;
        break;
      }
      case 8: {  // signing: exactly one algorithm
        std::uint16_t count = c.u16(), alg = c.u16();
        if (!c.ok() || count != 1 || n.signing) return std::nullopt;
        n.signing = alg;
        break;
      }
      default:
        break;  // compression, netname, transport, RDMA: not asked for, ignored
    }
  }
  // A 3.1.1 reply must carry the pre-authentication context. The cipher and signing contexts may
  // be absent, which leaves their fields unset.
  if (!n.preauth_sha512) return std::nullopt;
  return n;
}

Request session_setup_request(View blob, std::uint16_t security_mode) {
  Request q(SESSION_SETUP);
  auto& w = q.w;
  w.u16(25);
  w.u8(0);  // flags: no binding
  w.u8(static_cast<std::uint8_t>(security_mode));
  w.u32(0);  // capabilities: no DFS
  w.u32(0);  // channel
  w.u16(static_cast<std::uint16_t>(HEADER + 24));
  // The length field has 16 bits, so the caller must keep the blob within 65535 bytes.
  w.u16(static_cast<std::uint16_t>(blob.size()));
  w.u64(0);  // previous session
  w.bytes(blob);
  return q;
}

std::optional<SessionSetupReply> parse_session_setup(View m) {
  auto r = body(m, 9);
  if (!r) return std::nullopt;
  SessionSetupReply s;
  s.flags = r->u16();
  std::uint16_t off = r->u16(), len = r->u16();
  if (!r->ok()) return std::nullopt;
  if (len) {
    auto b = wire::slice(m, off, len);
    if (!b || off < HEADER + 8) return std::nullopt;
    // The blob is copied, so the result stays usable after the reply's frame has been recycled.
    s.blob.assign(b->begin(), b->end());
  }
  return s;
}

Request tree_connect_request(View path) {
  Request q(TREE_CONNECT);
  auto& w = q.w;
  w.u16(9), w.u16(0);
  w.u16(static_cast<std::uint16_t>(HEADER + 8));
  w.u16(static_cast<std::uint16_t>(path.size()));
  w.bytes(path);
  return q;
}

std::optional<Tree> parse_tree_connect(View m) {
  auto r = body(m, 16);
  if (!r) return std::nullopt;
  Tree t;
  std::uint8_t type = r->u8();
  r->u8();
  t.share_flags = r->u32();
  t.capabilities = r->u32();
  t.maximal_access = r->u32();
  // The range check comes before the cast, so t.type holds only 1 (disk), 2 (pipe) or 3 (printer).
  if (!r->ok() || type < 1 || type > 3) return std::nullopt;
  t.type = static_cast<ShareType>(type);
  // The new tree id arrives in the header, not in the body; offset 36 is where put_header places
  // it in later requests.
  t.id = wire::le32(m.data() + 36);
  return t;
}

// Serves commands whose body is just a StructureSize of 4 and a reserved field; parse_simple
// checks the matching reply.
Request simple_request(std::uint16_t command, std::uint32_t tree_id) {
  Request q(command, tree_id);
  q.w.u16(4), q.w.u16(0);
  return q;
}

bool parse_simple(View m) { return body(m, 4).has_value(); }

Request flush_request(const File& f) {
  Request q(FLUSH, f.tree_id);
  // Requests on an open file take over its encryption setting. In a compound, send_chain refuses
  // requests that disagree on it.
  q.encrypt = f.encrypted;
  q.w.u16(24), q.w.u16(0), q.w.u32(0);
  file_id(q.w, f.id);
  return q;
}

Request create_request(std::uint32_t tree_id, View name, const CreateRequest& c) {
  Request q(CREATE, tree_id);
  auto& w = q.w;
  w.u16(57);
  w.u8(0);           // security flags
  w.u8(0);           // no oplock: nothing else may cache what we write
  w.u32(2);          // impersonation
  w.u64(0), w.u64(0);
  w.u32(c.desired_access);
  w.u32(c.file_attributes);
  w.u32(c.share_access);
  w.u32(static_cast<std::uint32_t>(c.disposition));
  w.u32(c.create_options);
  w.u16(static_cast<std::uint16_t>(HEADER + 56));
  w.u16(static_cast<std::uint16_t>(name.size()));
  w.u32(0), w.u32(0);  // no create contexts
  w.bytes(name);
  // StructureSize 57 counts one byte of buffer beyond the 56 fixed ones, so an empty name still
  // needs a byte to follow.
  if (name.empty()) w.u8(0);  // the buffer is never empty
  return q;
}

std::optional<CreateReply> parse_create(View m) {
  auto r = body(m, 89);
  if (!r) return std::nullopt;
  CreateReply c;
  r->u8(), r->u8();  // oplock level, flags
  c.info.create_action = r->u32();
  put_times(*r, c.info.creation_time, c.info.last_access_time, c.info.last_write_time, c.info.change_time);
  c.info.allocation_size = r->u64();
  c.info.end_of_file = r->u64();
  c.info.attributes = r->u32();
  r->u32();
  c.id.persistent = r->u64();
  c.id.volatile_ = r->u64();
  std::uint32_t ctx_off = r->u32(), ctx_len = r->u32();
  // The create contexts are not read, but a range that leaves the message still marks the reply as
  // malformed.
  if (!r->ok() || (ctx_len && !wire::slice(m, ctx_off, ctx_len))) return std::nullopt;
  c.info.kind = (c.info.attributes & attr::DIRECTORY) ? Kind::Directory : Kind::File;
  return c;
}

// send_chain sends this through call while it is itself short of credits. The request must
// therefore stay at a charge of one, or the nested send could run into the same shortage.
Request echo_request() {
  Request q(ECHO);
  q.w.u16(4), q.w.u16(0);
  return q;
}

Request close_request(const File& f) {
  Request q(CLOSE, f.tree_id);
  q.encrypt = f.encrypted;
  q.w.u16(24), q.w.u16(1), q.w.u32(0);  // SMB2_CLOSE_FLAG_POSTQUERY_ATTRIB
  file_id(q.w, f.id);
  return q;
}

std::optional<CloseInfo> parse_close(View m) {
  auto r = body(m, 60);
  if (!r) return std::nullopt;
  CloseInfo c;
  std::uint16_t flags = r->u16();
  r->u32();
  put_times(*r, c.creation_time, c.last_access_time, c.last_write_time, c.change_time);
  c.allocation_size = r->u64();
  c.end_of_file = r->u64();
  c.attributes = r->u32();
  if (!r->ok()) return std::nullopt;
  // The server sets this bit when it has returned the attributes close_request asked for. Without
  // it, the times, sizes and attributes must not be relied on.
  c.valid = (flags & 1) != 0;
  return c;
}

Request read_request(const File& f, std::uint64_t offset, std::uint32_t length) {
  Request q(READ, f.tree_id);
  q.encrypt = f.encrypted;
  // The charge follows the size of the data to come back, not of this small request: with
  // multi-credit, 100000 bytes cost (100000 - 1) / 65536 + 1 = 2 credits.
  q.payload = length;
  auto& w = q.w;
  // 0x50 is 80, or HEADER + 16: it asks the server to place the data right behind the fixed part
  // of the reply, the lowest offset parse_read accepts.
  w.u16(49), w.u8(0x50), w.u8(0);
  w.u32(length);
  w.u64(offset);
  file_id(w, f.id);
  w.u32(0), w.u32(0), w.u32(0), w.u16(0), w.u16(0);
  w.u8(0);
  return q;
}

// Returns a view into m, not a copy, so the reply's frame must outlive it. The caller passes the
// length it asked for as max_length, and a longer answer is refused.
std::optional<View> parse_read(View m, std::uint32_t max_length) {
  auto r = body(m, 17);
  if (!r) return std::nullopt;
  std::uint8_t off = r->u8();
  r->u8();
  std::uint32_t len = r->u32();
  if (!r->ok() || len > max_length) return std::nullopt;
  // An empty view is a valid answer without data, distinct from nullopt for a malformed one. The
  // offset means nothing here and is not checked.
  if (len == 0) return View{};
  auto d = wire::slice(m, off, len);
  if (!d || off < HEADER + 16) return std::nullopt;
  return d;
}

Request write_request(const File& f, std::uint64_t offset, View data) {
  Request q(WRITE, f.tree_id);
  q.encrypt = f.encrypted;
  q.payload = static_cast<std::uint32_t>(data.size());
  auto& w = q.w;
  w.u16(49);
  w.u16(static_cast<std::uint16_t>(HEADER + 48));
  w.u32(static_cast<std::uint32_t>(data.size()));
  w.u64(offset);
  file_id(w, f.id);
  w.u32(0), w.u32(0), w.u16(0), w.u16(0), w.u32(0);
  // The data is only referenced, so the caller must keep it alive and unchanged until the request
  // has been sent. The buffer ends at 64 + 48 = 112, the offset announced above, so the tail
  // follows it directly.
  q.tail = data;
  if (data.empty()) w.u8(0);
  return q;
}

std::optional<std::uint32_t> parse_write(View m) {
  auto r = body(m, 17);
  if (!r) return std::nullopt;
  r->u16();
  std::uint32_t count = r->u32();
  if (!r->ok()) return std::nullopt;
  // This is the count reported by the server; comparing it with the length sent is left to the
  // caller.
  return count;
}

Request query_directory_request(const File& dir, View pattern, std::uint8_t flags, std::uint32_t output) {
  Request q(QUERY_DIRECTORY, dir.tree_id);
  q.encrypt = dir.encrypted;
  // The charge is based on the room offered for the reply, since the request itself is small.
  q.payload = output;
  auto& w = q.w;
  w.u16(33), w.u8(FILE_DIRECTORY_INFORMATION), w.u8(flags), w.u32(0);
  file_id(w, dir.id);
  w.u16(static_cast<std::uint16_t>(HEADER + 32));
  w.u16(static_cast<std::uint16_t>(pattern.size()));
  w.u32(output);
  w.bytes(pattern);
  if (pattern.empty()) w.u8(0);
  return q;
}

// Shared by replies that consist of an offset, a length and a buffer. The result points into m and
// needs its frame to stay alive.
std::optional<View> parse_buffer_reply(View m, std::uint32_t max_length) {
  auto r = body(m, 9);
  if (!r) return std::nullopt;
  std::uint16_t off = r->u16();
  std::uint32_t len = r->u32();
  if (!r->ok() || len > max_length) return std::nullopt;
  if (len == 0) return View{};
  auto d = wire::slice(m, off, len);
  if (!d || off < HEADER + 8) return std::nullopt;
  return d;
}

// Needs at least one complete entry, so callers must handle an empty buffer beforehand, as
// parse_any does. One bad entry rejects the whole list.
std::optional<std::vector<DirEntry>> parse_directory_entries(View buf) {
  std::vector<DirEntry> out;
  std::size_t pos = 0;
  while (true) {
    auto fixed = wire::slice(buf, pos, 64);
    if (!fixed) return std::nullopt;
    wire::Reader r(*fixed);
    std::uint32_t next = r.u32();
    r.u32();  // file index
    DirEntry e;
    put_times(r, e.creation_time, e.last_access_time, e.last_write_time, e.change_time);
    // Here the file size comes before the allocation size, the reverse of the order in
    // parse_create, parse_close and parse_standard.
    e.end_of_file = r.u64();
    e.allocation_size = r.u64();
    e.attributes = r.u32();
    std::uint32_t name_len = r.u32();
    auto name = wire::slice(buf, pos + 64, name_len);
    if (!r.ok() || !name || name_len % 2) return std::nullopt;
    e.name = text::from_utf16le(*name, &e.lossy_name);
    out.push_back(std::move(e));
    if (next == 0) break;
    // Every entry must lie after the previous one's name: no overlap, no loop.
    if (next < 64 + static_cast<std::uint64_t>(name_len) || next > buf.size() - pos) return std::nullopt;
    // For a 10-byte name, next must be at least 64 + 10 = 74. The 64-bit sum above keeps a huge
    // name_len from wrapping round, and pos never passes the end of buf, so the subtraction there
    // cannot underflow.
    pos += next;
  }
  return out;
}

Request query_info_request(const File& f, std::uint8_t type, std::uint8_t cls, std::uint32_t output) {
  Request q(QUERY_INFO, f.tree_id);
  q.encrypt = f.encrypted;
  q.payload = output;
  auto& w = q.w;
  w.u16(41), w.u8(type), w.u8(cls);
  w.u32(output);
  w.u16(0), w.u16(0), w.u32(0);  // no input
  w.u32(0), w.u32(0);            // additional information, flags
  file_id(w, f.id);
  w.u8(0);
  return q;
}

// Uses the first 36 bytes and ignores whatever follows, such as the padding that brings the
// structure to 40.
std::optional<BasicInfo> parse_basic(View buf) {
  wire::Reader r(buf);
  BasicInfo b;
  put_times(r, b.creation_time, b.last_access_time, b.last_write_time, b.change_time);
  b.attributes = r.u32();
  if (!r.ok()) return std::nullopt;
  return b;
}

std::optional<StandardInfo> parse_standard(View buf) {
  wire::Reader r(buf);
  StandardInfo s;
  s.allocation_size = r.u64();
  s.end_of_file = r.u64();
  s.number_of_links = r.u32();
  s.delete_pending = r.u8() != 0;
  s.directory = r.u8() != 0;
  if (!r.ok()) return std::nullopt;
  return s;
}

std::optional<AllInfo> parse_all(View buf) {
  // 100 is the fixed part: 40 bytes of basic information, 24 of standard information and 36 more
  // up to and including the name length.
  if (buf.size() < 100) return std::nullopt;
  AllInfo a;
  auto b = parse_basic(buf.subspan(0, 40));
  auto s = parse_standard(buf.subspan(40, 24));
  if (!b || !s) return std::nullopt;
  a.basic = *b, a.standard = *s;
  wire::Reader r(buf.subspan(64));
  a.index_number = r.u64();
  r.u32();  // EA size
  a.access_flags = r.u32();
  a.current_byte_offset = r.u64();
  a.mode = r.u32();
  r.u32();  // alignment
  std::uint32_t name_len = r.u32();
  auto name = r.bytes(name_len);
  // A name length that runs past the buffer shows up in ok(), so the name is converted only after
  // this test. An odd length cannot be UTF-16.
  if (!r.ok() || name_len % 2) return std::nullopt;
  a.name = text::from_utf16le(name);
  return a;
}

Request set_info_request(const File& f, std::uint8_t type, std::uint8_t cls, View data) {
  Request q(SET_INFO, f.tree_id);
  q.encrypt = f.encrypted;
  // Here the request carries the bulk, so its own data sets the charge. Unlike in write_request,
  // the data is copied into the message.
  q.payload = static_cast<std::uint32_t>(data.size());
  auto& w = q.w;
  w.u16(33), w.u8(type), w.u8(cls);
  w.u32(static_cast<std::uint32_t>(data.size()));
  w.u16(static_cast<std::uint16_t>(HEADER + 32));
  w.u16(0), w.u32(0);
  file_id(w, f.id);
  w.bytes(data);
  return q;
}

bool parse_set_info(View m) { return body(m, 2).has_value(); }

// Builds the data for set_info_request. The name starts after 1 + 7 + 8 + 4 = 20 bytes, and its
// length is counted in bytes.
Bytes rename_info(View name, bool replace) {
  wire::Writer w;
  w.u8(replace ? 1 : 0);
  w.zeros(7);
  w.u64(0);  // root directory: none, the name is relative to the share
  w.u32(static_cast<std::uint32_t>(name.size()));
  w.bytes(name);
  return std::move(w.buf);
}

// Writes the layout parse_basic reads, padded to 40 bytes. A zero time tells the server to leave
// that time as it is.
Bytes basic_info(const BasicInfo& b) {
  wire::Writer w;
  w.u64(b.creation_time), w.u64(b.last_access_time), w.u64(b.last_write_time), w.u64(b.change_time);
  w.u32(b.attributes), w.u32(0);
  return std::move(w.buf);
}

Request ioctl_request(std::uint32_t tree_id, const FileId& id, std::uint32_t ctl, View input,
                      std::uint32_t max_output, bool is_fsctl) {
  Request q(IOCTL, tree_id);
  // The larger direction decides the charge: 24 bytes in and up to 65537 out cost two credits on a
  // multi-credit connection.
  q.payload = std::max<std::uint32_t>(static_cast<std::uint32_t>(input.size()), max_output);
  auto& w = q.w;
  w.u16(57), w.u16(0);
  w.u32(ctl);
  file_id(w, id);
  w.u32(input.empty() ? 0 : static_cast<std::uint32_t>(HEADER + 56));
  w.u32(static_cast<std::uint32_t>(input.size()));
  w.u32(0);  // max input response
  w.u32(0), w.u32(0);
  w.u32(max_output);
  w.u32(is_fsctl ? 1 : 0);
  w.u32(0);
  w.bytes(input);
  if (input.empty()) w.u8(0);
  return q;
}

std::optional<IoctlReply> parse_ioctl(View m) {
  auto r = body(m, 49);
  if (!r) return std::nullopt;
  IoctlReply o;
  r->u16();
  o.ctl_code = r->u32();
  o.id.persistent = r->u64();
  o.id.volatile_ = r->u64();
  std::uint32_t in_off = r->u32(), in_len = r->u32(), out_off = r->u32(), out_len = r->u32();
  if (!r->ok()) return std::nullopt;
  // Input echoed by the server is only checked to lie inside the message; its contents are not
  // passed on.
  if (in_len && !wire::slice(m, in_off, in_len)) return std::nullopt;
  if (out_len) {
    auto d = wire::slice(m, out_off, out_len);
    if (!d || out_off < HEADER + 48) return std::nullopt;
    o.output = *d;
  }
  return o;
}

// Picks the parser from the command in the header alone. With no request at hand to supply a
// length limit, buffers are capped at 1 << 24 bytes, 16 MiB.
bool parse_any(View m) {
  auto h = parse_header(m);
  if (!h) return false;
  switch (h->command) {
    case NEGOTIATE: return parse_negotiate(m).has_value();
    case SESSION_SETUP: return parse_session_setup(m).has_value();
    case TREE_CONNECT: return parse_tree_connect(m).has_value();
    case CREATE: return parse_create(m).has_value();
    case CLOSE: return parse_close(m).has_value();
    case READ: return parse_read(m, 1u << 24).has_value();
    case WRITE: return parse_write(m).has_value();
    case QUERY_DIRECTORY: {
      auto b = parse_buffer_reply(m, 1u << 24);
      return b && (b->empty() || parse_directory_entries(*b).has_value());
    }
    case QUERY_INFO: {
      auto b = parse_buffer_reply(m, 1u << 24);
      // The reply does not say which information class it holds, so it passes if one of the three
      // layouts fits. An empty buffer fits none.
      return b && (parse_all(*b) || parse_basic(*b) || parse_standard(*b));
    }
    case SET_INFO: return parse_set_info(m);
    case IOCTL: return parse_ioctl(m).has_value();
    // Commands without a case of their own, such as FLUSH and ECHO, are expected to have the plain
    // 4-byte body.
    default: return parse_simple(m);
  }
}

}  // namespace kw_platform::smb2::msg
