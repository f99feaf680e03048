#include "storage/direct/files/sftp_raw.hpp"

#include <libssh2.h>

namespace kw_storage::direct::files::raw {
namespace {

class Writer {
 public:
  explicit Writer(std::uint8_t type) { out_.resize(4); out_.push_back(type); }
  void u32(std::uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) out_.push_back(static_cast<std::uint8_t>(v >> s));
  }
  void str(std::string_view s) {
    u32(static_cast<std::uint32_t>(s.size()));
    out_.insert(out_.end(), s.begin(), s.end());
  }
  std::vector<std::uint8_t> done() {
    auto n = static_cast<std::uint32_t>(out_.size() - 4);
    for (int i = 0; i < 4; ++i) out_[i] = static_cast<std::uint8_t>(n >> (24 - 8 * i));
    return std::move(out_);
  }

 private:
  std::vector<std::uint8_t> out_;
};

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
  std::optional<std::string> str() {
    auto n = u32();
    if (!n || b_.size() - pos_ < *n) return std::nullopt;
    std::string s(reinterpret_cast<const char*>(b_.data() + pos_), *n);
    pos_ += *n;
    return s;
  }

 private:
  std::span<const std::uint8_t> b_;
  std::size_t pos_ = 0;
};

}  // namespace

std::vector<std::uint8_t> init_packet() {
  Writer w(kInit);
  w.u32(3);
  return w.done();
}

std::vector<std::uint8_t> realpath_packet(std::uint32_t id, std::string_view path) {
  Writer w(kRealpath);
  w.u32(id);
  w.str(path);
  return w.done();
}

std::vector<std::uint8_t> posix_rename_packet(std::uint32_t id, std::string_view from, std::string_view to) {
  Writer w(kExtended);
  w.u32(id);
  w.str(kPosixRename);
  w.str(from);
  w.str(to);
  return w.done();
}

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
  auto got = r.u32();
  auto code = r.u32();
  return got && *got == id && code && *code == 0;
}

std::string strip_trailing_slashes(std::string path) {
  while (!path.empty() && path.back() == '/') path.pop_back();
  return path;
}

std::expected<void, int> RawSftp::send(const std::vector<std::uint8_t>& packet) {
  std::size_t done = 0;
  while (done < packet.size()) {
    auto n = libssh2_channel_write(channel_, reinterpret_cast<const char*>(packet.data() + done),
                                   packet.size() - done);
    if (n < 0) return std::unexpected(static_cast<int>(n));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<Packet, int> RawSftp::receive() {
  auto read_exact = [this](std::uint8_t* out, std::size_t len) -> std::expected<void, int> {
    std::size_t done = 0;
    while (done < len) {
      auto n = libssh2_channel_read(channel_, reinterpret_cast<char*>(out + done), len - done);
      if (n < 0) return std::unexpected(static_cast<int>(n));
      if (n == 0) return std::unexpected(LIBSSH2_ERROR_CHANNEL_CLOSED);
      done += static_cast<std::size_t>(n);
    }
    return {};
  };
  std::uint8_t head[4];
  if (auto r = read_exact(head, 4); !r) return std::unexpected(r.error());
  std::uint32_t len = (std::uint32_t{head[0]} << 24) | (std::uint32_t{head[1]} << 16) |
                      (std::uint32_t{head[2]} << 8) | head[3];
  if (len == 0 || len > kMaxPacket) return std::unexpected(LIBSSH2_ERROR_PROTO);
  std::vector<std::uint8_t> all(len);
  if (auto r = read_exact(all.data(), len); !r) return std::unexpected(r.error());
  return Packet{all[0], std::vector<std::uint8_t>(all.begin() + 1, all.end())};
}

std::expected<std::vector<std::string>, int> RawSftp::start() {
  if (auto r = send(init_packet()); !r) return std::unexpected(r.error());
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
  auto p = receive();
  if (!p) return std::unexpected(p.error());
  auto name = first_name(*p, id);
  if (!name) return std::unexpected(LIBSSH2_ERROR_SFTP_PROTOCOL);
  return *name;
}

std::expected<void, int> RawSftp::posix_rename(std::string_view from, std::string_view to) {
  auto id = next_id_++;
  if (auto r = send(posix_rename_packet(id, from, to)); !r) return std::unexpected(r.error());
  auto p = receive();
  if (!p) return std::unexpected(p.error());
  if (!status_ok(*p, id)) return std::unexpected(LIBSSH2_ERROR_SFTP_PROTOCOL);
  return {};
}

}  // namespace kw_storage::direct::files::raw
