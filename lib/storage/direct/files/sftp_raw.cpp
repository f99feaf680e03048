/*
 * Builds and reads the packets of version 3 of the SFTP protocol and exchanges them with a server
 * over one SSH channel. The packet functions are pure: Writer puts requests together, and Reader
 * takes answers apart, giving nullopt when bytes run short. RawSftp queues requests in outbox_,
 * cuts the incoming bytes in inbox_ into packets and matches these to requests by id, parking
 * answers that come before their turn in early_. start() has to come first, since INIT opens the
 * session, and an error that loses the packet boundaries is kept in broken_ and ends the session's
 * use.
 */
#include "storage/direct/files/sftp_raw.hpp"

#include <libssh2.h>

#include <cstring>

namespace kw_storage::direct::files::raw {
namespace {

// Builds one packet in sending order. Integers go out big-endian, and strings and byte blocks
// carry a 4-byte length in front.
class Writer {
 public:
  // The first four bytes are held free for the length, which is known only in done().
  explicit Writer(std::uint8_t type) { out_.resize(4); out_.push_back(type); }
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  void u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
  }
  void bytes(std::span<const std::uint8_t> b) {
    u32(static_cast<std::uint32_t>(b.size()));
    out_.insert(out_.end(), b.begin(), b.end());
  }
  // Fills in the length, which counts the type and body but not itself. For INIT, out_ holds 4 + 1
  // + 4 = 9 bytes, so n is 5 and the packet is 00 00 00 05 01 00 00 00 03. The buffer is moved
  // out, so a Writer serves for one packet.
  std::vector<std::uint8_t> done() {
    auto n = static_cast<std::uint32_t>(out_.size() - 4);
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return std::move(out_);
  }

 private:
  std::vector<std::uint8_t> out_;
};

// Reads a body from front to back without copying it, so the bytes behind the span must outlive
// the Reader. pos_ never passes the end, which is what keeps the unsigned subtractions in the
// length checks from wrapping.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> b) : b_(b) {}
  bool empty() const { return pos_ == b_.size(); }
  std::optional<std::uint32_t> u32() {
    if (b_.size() - pos_ < 4) return std::nullopt;
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | b_[pos_++];
    return v;
  }
  std::optional<std::uint64_t> u64() {
    auto hi = u32();
    auto lo = u32();
    if (!hi || !lo) return std::nullopt;
    return (std::uint64_t{*hi} << 32) | *lo;
  }
  std::optional<std::span<const std::uint8_t>> bytes() {
    auto n = u32();
    // The announced length is compared with what is left rather than added to pos_, so that a huge
    // value cannot overflow the sum.
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    auto out = b_.subspan(pos_, *n);
    pos_ += *n;
    return out;
  }
  std::optional<std::string> str() {
    auto b = bytes();
    if (!b) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(b->data()), b->size());
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

// A request whose only argument is one string (a path or a handle).
std::vector<std::uint8_t> one_string(std::uint8_t type, std::uint32_t id, std::string_view s) {
  Writer w(type);
  w.u32(id);
  w.str(s);
  return w.done();
}

}  // namespace

std::vector<std::uint8_t> init_packet() {
  Writer w(kInit);
  w.u32(3);
  return w.done();
}

std::vector<std::uint8_t> realpath_packet(std::uint32_t id, std::string_view path) {
  return one_string(kRealpath, id, path);
}

std::vector<std::uint8_t> rename_packet(std::uint32_t id, std::string_view from, std::string_view to) {
  Writer w(kRename);
  w.u32(id);
  w.str(from);
  w.str(to);
  return w.done();
}

std::vector<std::uint8_t> posix_rename_packet(std::uint32_t id, std::string_view from, std::string_view to) {
  Writer w(kExtended);
  w.u32(id);
  // An extended request names its extension in a string ahead of the arguments.
  w.str(kPosixRename);
  w.str(from);
  w.str(to);
  return w.done();
}

std::vector<std::uint8_t> open_packet(std::uint32_t id, std::string_view path, std::uint32_t flags,
                                      std::optional<std::uint32_t> permissions) {
  Writer w(kOpen);
  w.u32(id);
  w.str(path);
  w.u32(flags);
  constexpr std::uint32_t kAttrPermissions = 0x04;
  // The attribute flags are sent even without permissions: a zero word tells the server that no
  // attribute follows.
  w.u32(permissions ? kAttrPermissions : 0);
  if (permissions) w.u32(*permissions);
  return w.done();
}

std::vector<std::uint8_t> lstat_packet(std::uint32_t id, std::string_view path) {
  return one_string(kLstat, id, path);
}

std::vector<std::uint8_t> remove_packet(std::uint32_t id, std::string_view path) {
  return one_string(kRemove, id, path);
}

std::vector<std::uint8_t> close_packet(std::uint32_t id, std::string_view handle) {
  return one_string(kClose, id, handle);
}

std::vector<std::uint8_t> read_packet(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                                      std::uint32_t length) {
  Writer w(kRead);
  w.u32(id);
  w.str(handle);
  w.u64(offset);
  w.u32(length);
  return w.done();
}

std::vector<std::uint8_t> write_packet(std::uint32_t id, std::string_view handle, std::uint64_t offset,
                                       std::span<const std::uint8_t> data) {
  Writer w(kWrite);
  w.u32(id);
  w.str(handle);
  w.u64(offset);
  w.bytes(data);
  return w.done();
}

// After the version number the body holds pairs of strings, name and data. A name without its data
// makes the whole body malformed, while a body that ends after the number gives an empty list.
std::optional<std::vector<std::string>> version_extensions(std::span<const std::uint8_t> body) {
  Reader r(body);
  if (!r.u32()) return std::nullopt;
  std::vector<std::string> names;
  while (!r.empty()) {
    auto name = r.str();
    auto data = r.str();
    if (!name || !data) return std::nullopt;
    names.push_back(std::move(*name));
  }
  return names;
}

std::optional<std::string> first_name(const Packet& p, std::uint32_t id) {
  if (p.type != kName) return std::nullopt;
  Reader r(p.body);
  auto got = r.u32();
  auto count = r.u32();
  if (!got || *got != id || !count || *count == 0) return std::nullopt;
  return r.str();
}

bool status_ok(const Packet& p, std::uint32_t id) {
  if (p.type != kStatus) return false;
  Reader r(p.body);
  // Id and code are read in statements of their own because each read moves the Reader on: the
  // order here is the order on the wire.
  auto got = r.u32();
  auto code = r.u32();
  return got && *got == id && code && *code == 0;
}

// Every answer except VERSION begins with the id of its request.
std::optional<std::uint32_t> answer_id(const Packet& p) { return Reader(p.body).u32(); }

std::optional<std::uint32_t> status_code(const Packet& p, std::uint32_t id) {
  if (p.type != kStatus) return std::nullopt;
  Reader r(p.body);
  auto got = r.u32();
  auto code = r.u32();
  if (!got || *got != id || !code) return std::nullopt;
  return code;
}

std::optional<std::string> handle_of(const Packet& p, std::uint32_t id) {
  if (p.type != kHandle) return std::nullopt;
  Reader r(p.body);
  auto got = r.u32();
  if (!got || *got != id) return std::nullopt;
  return r.str();
}

std::optional<std::span<const std::uint8_t>> data_of(const Packet& p, std::uint32_t id) {
  if (p.type != kData) return std::nullopt;
  Reader r(p.body);
  auto got = r.u32();
  if (!got || *got != id) return std::nullopt;
  return r.bytes();
}

// Each flag bit announces a field, so a field that is present must be read even when unused, or
// the next one would be taken from the wrong place. With flags 0x05 the size (8 bytes) is followed
// directly by the permissions (4 bytes); with 0x07 the owner and group (8 bytes) lie between them.
// A field the server left out stays nullopt in the result.
std::optional<Attributes> attributes_of(const Packet& p, std::uint32_t id) {
  if (p.type != kAttrs) return std::nullopt;
  Reader r(p.body);
  auto got = r.u32();
  auto flags = r.u32();
  if (!got || *got != id || !flags) return std::nullopt;
  // In the order of the protocol: size, owner and group, permissions (what follows is not needed).
  Attributes a;
  if (*flags & 0x01) {
    a.size = r.u64();
    if (!a.size) return std::nullopt;
  }
  if (*flags & 0x02) {
    if (!r.u32() || !r.u32()) return std::nullopt;
  }
  if (*flags & 0x04) {
    a.permissions = r.u32();
    if (!a.permissions) return std::nullopt;
  }
  return a;
}

std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

// Success means only that the packet is queued; a failure to write it may show up in a later call.
// Reaching kOutbox sends the whole queue, including the packet just added.
std::expected<void, int> RawSftp::send(const std::vector<std::uint8_t>& packet) {
  if (broken_) return std::unexpected(*broken_);
  outbox_.insert(outbox_.end(), packet.begin(), packet.end());
  if (outbox_.size() >= kOutbox) return flush();
  return {};
}

std::expected<void, int> RawSftp::flush() {
  if (broken_) return std::unexpected(*broken_);
  std::size_t done = 0;
  // The channel may take only part of the bytes, so the loop goes on from where the last write
  // stopped.
  while (done < outbox_.size()) {
    auto n = libssh2_channel_write(channel_, reinterpret_cast<const char*>(outbox_.data() + done),
                                   outbox_.size() - done);
    if (n < 0) {
      // How much of the queue the server got is unknown here, so nothing can be sent again. That
      // holds for a time limit too, which breaks the session here but not in receive().
      outbox_.clear();
      return broke(static_cast<int>(n));
    }
    done += static_cast<std::size_t>(n);
  }
  outbox_.clear();
  return {};
}

std::expected<Packet, int> RawSftp::receive() {
  if (broken_) return std::unexpected(*broken_);
  // Whatever is about to be waited for may be among the requests still queued.
  if (!outbox_.empty()) {
    if (auto r = flush(); !r) return std::unexpected(r.error());
  }
  // Whatever the channel has is taken at once and packets are cut from it: one library call per arrival
  // instead of two per packet (each call also polls the socket).
  auto fill = [this](std::size_t want) -> std::expected<void, int> {
    // Allocated at the first receive and not grown afterwards. At most 4 + 256 KiB are ever wanted
    // and the buffer holds 512 KiB, so once the unread bytes are moved to the front there is
    // always room to read into.
    if (inbox_.empty()) inbox_.resize(kInbox);
    while (end_ - taken_ < want) {
      if (taken_ > 0) {
        std::memmove(inbox_.data(), inbox_.data() + taken_, end_ - taken_);
        end_ -= taken_;
        taken_ = 0;
      }
      auto n = libssh2_channel_read(channel_, reinterpret_cast<char*>(inbox_.data() + end_), inbox_.size() - end_);
      // A time limit that ran out keeps what was received so far in place: the next call goes on from there.
      if (n == LIBSSH2_ERROR_TIMEOUT) return std::unexpected(static_cast<int>(n));
      if (n < 0) return broke(static_cast<int>(n));
      if (n == 0) return broke(LIBSSH2_ERROR_CHANNEL_CLOSED);
      end_ += static_cast<std::size_t>(n);
    }
    return {};
  };
  if (auto r = fill(4); !r) return std::unexpected(r.error());
  const std::uint8_t* head = inbox_.data() + taken_;
  std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                      (std::uint32_t{head[2]} << 8) | head[3];
  // The length includes the type byte, so zero is not a packet. The upper bound also keeps the
  // second fill within the buffer.
  if (len == 0 || len > kMaxPacket) return broke(LIBSSH2_ERROR_PROTO);
  if (auto r = fill(4 + std::size_t{len}); !r) return std::unexpected(r.error());
  // The address is worked out again because the second fill may have moved the bytes, which leaves
  // `head` pointing at the wrong place.
  const auto* body = inbox_.data() + taken_ + 4;
  Packet p{body[0], std::vector<std::uint8_t>(body + 1, body + len)};
  // The length field is consumed only together with its body. If the time limit runs out between
  // the two, the next call reads the same length again.
  taken_ += 4 + std::size_t{len};
  return p;
}

// Looks among the kept answers first, then receives until the wanted id turns up. If 5 is awaited
// and 6 comes first, 6 goes into early_ and is handed out by answer(6) without touching the
// channel.
std::expected<Packet, int> RawSftp::answer(std::uint32_t id) {
  if (auto kept = early_.find(id); kept != early_.end()) {
    Packet p = std::move(kept->second);
    early_.erase(kept);
    return p;
  }
  for (;;) {
    auto p = receive();
    if (!p) return p;
    auto of = answer_id(*p);
    if (!of) return broke(LIBSSH2_ERROR_PROTO);
    if (*of == id) return p;
    if (forgotten_.erase(*of) != 0) continue;
    // Only answers to requests still in flight are kept; anything else is a server out of step with us.
    if (*of >= next_id_ || early_.size() > 1024) return broke(LIBSSH2_ERROR_PROTO);
    early_.emplace(*of, std::move(*p));
  }
}

std::expected<std::vector<std::string>, int> RawSftp::start() {
  if (auto r = send(init_packet()); !r) return std::unexpected(r.error());
  // VERSION carries no request id, so it is taken with receive() and not with answer().
  auto p = receive();
  if (!p) return std::unexpected(p.error());
  if (p->type != kVersion) return std::unexpected(LIBSSH2_ERROR_PROTO);
  auto names = version_extensions(p->body);
  if (!names) return std::unexpected(LIBSSH2_ERROR_PROTO);
  return *names;
}

std::expected<std::string, int> RawSftp::realpath(std::string_view path) {
  auto id = next_id_++;
  if (auto r = send(realpath_packet(id, path)); !r) return std::unexpected(r.error());
  auto p = answer(id);
  if (!p) return std::unexpected(p.error());
  auto name = first_name(*p, id);
  if (!name) return std::unexpected(LIBSSH2_ERROR_SFTP_PROTOCOL);
  return *name;
}

std::expected<void, int> RawSftp::status_request(std::uint32_t id, const std::vector<std::uint8_t>& packet) {
  if (auto r = send(packet); !r) return std::unexpected(r.error());
  auto p = answer(id);
  if (!p) return std::unexpected(p.error());
  // A refusal by the server is reported but does not break the session: the answer was read whole
  // and the next request can follow.
  if (!status_ok(*p, id)) return std::unexpected(LIBSSH2_ERROR_SFTP_PROTOCOL);
  return {};
}

std::expected<void, int> RawSftp::posix_rename(std::string_view from, std::string_view to) {
  const auto id = next_id_++;
  return status_request(id, posix_rename_packet(id, from, to));
}

std::expected<void, int> RawSftp::rename(std::string_view from, std::string_view to) {
  const auto id = next_id_++;
  return status_request(id, rename_packet(id, from, to));
}

std::expected<void, int> RawSftp::remove(std::string_view path) {
  const auto id = next_id_++;
  return status_request(id, remove_packet(id, path));
}

}  // namespace kw_storage::direct::files::raw
