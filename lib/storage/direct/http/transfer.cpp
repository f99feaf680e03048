// Uploads and downloads: one streamed PUT, S3 multipart uploads, and GETs with the weak-ETag re-read.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

#include "storage/direct/http/http.hpp"
#include "storage/direct/http/xml.hpp"

namespace kw_storage::direct::http {
namespace {

// Read size of streamed upload bodies: the client's whole send buffer per call. 4 KiB reads cut a 1 GiB upload
// to Apache from curl's speed to three quarters of it (many small TLS records); 64 KiB matches curl -T.
constexpr std::size_t kUploadChunk = 64 * 1024;
constexpr std::size_t kReplayChunk = 64 * 1024;

std::atomic<std::uint64_t> g_weak_waits{0};

TransferError io(std::error_code ec) { return TransferError::io_error(ec); }

bool weak(const https::Response& r) {
  auto v = r.header("ETag");
  return v && v->size() >= 2 && v->starts_with("W/");
}

// The client's body sink writing straight into the caller's.
https::Sink straight(const Sink& sink) {
  return [&sink](std::span<const std::uint8_t> bytes) -> std::expected<void, TransferError> {
    if (auto w = sink(bytes); !w) return std::unexpected(io(w.error()));
    return {};
  };
}

}  // namespace

std::uint64_t weak_etag_waits() { return g_weak_waits.load(); }

Result<void> Http::put(std::string_view path, LocalFile& source, const std::optional<ETag>& precondition) {
  auto size = source.size();
  if (!size) return std::unexpected(io(size.error()));
  if (s3_ && *size > kMultipartThreshold) return put_multipart(path, source, *size, precondition);
  auto r = request("PUT", path);
  if (!r) return std::unexpected(r.error());
  auto req = condition(std::move(*r), precondition);
  // A second handle with its own offset: the body is read from the start whatever the caller does with `source`.
  auto second = source.reopen();
  if (!second) return std::unexpected(io(second.error()));
  auto file = std::make_shared<LocalFile>(std::move(*second));
  req.body = https::Body{*size, [file](std::span<std::uint8_t> out) -> std::expected<std::size_t, TransferError> {
                           auto n = file->read(out.first(std::min(out.size(), kUploadChunk)));
                           if (!n) return std::unexpected(io(n.error()));
                           return *n;
                         }};
  auto sent = send(*client_, req);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

Result<void> Http::put_multipart(std::string_view path, LocalFile& source, std::uint64_t size,
                                 const std::optional<ETag>& precondition) {
  const std::string key = s3_->prefix + std::string(path);
  auto created = listing(*client_, presigned("POST", key, {{"uploads", ""}}));
  if (!created) return std::unexpected(created.error());
  auto upload = parse_upload_id(*created);
  if (!upload) return std::unexpected(TransferError::remote());

  auto parts = [&]() -> Result<void> {
    // Read through a second handle from the start, like the single PUT: the caller's offset plays no part.
    auto file = source.reopen();
    if (!file) return std::unexpected(io(file.error()));
    const std::uint64_t part = part_size(size);
    const std::uint64_t count = part_count(size);
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(part, size)));
    std::vector<ETag> etags;
    etags.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t number = 1; number <= count; ++number) {
      const auto want = static_cast<std::size_t>(std::min(part, size - (number - 1) * part));
      auto got = file->read_full(std::span(buffer.data(), want));
      if (!got) return std::unexpected(io(got.error()));
      // The file shrank under us: what was measured cannot be sent.
      if (*got != want) return std::unexpected(io(std::make_error_code(std::errc::io_error)));
      auto req = presigned("PUT", key, {{"partNumber", std::to_string(number)}, {"uploadId", *upload}});
      auto offset = std::make_shared<std::size_t>(0);
      req.body = https::Body{want, [data = buffer.data(), want, offset](std::span<std::uint8_t> out)
                                       -> std::expected<std::size_t, TransferError> {
                               const std::size_t n = std::min(out.size(), want - *offset);
                               std::memcpy(out.data(), data + *offset, n);
                               *offset += n;
                               return n;
                             }};
      auto sent = send(*client_, req);
      if (!sent) return std::unexpected(sent.error());
      auto tag = etag(*sent);
      if (!tag) return std::unexpected(tag.error());
      etags.push_back(std::move(*tag));
    }
    auto complete = condition(presigned("POST", key, {{"uploadId", *upload}}), precondition);
    complete.body = https::Body::bytes(completion_body(etags));
    auto text = listing(*client_, std::move(complete));
    if (!text) return std::unexpected(text.error());
    if (!parse_completion(*text)) return std::unexpected(TransferError::remote());
    return {};
  }();
  if (!parts) {
    // Once, outcome ignored: a failed abort leaves the upload to the store's own expiry.
    (void)client_->send(presigned("DELETE", key, {{"uploadId", *upload}}));
  }
  return parts;
}

struct Http::Got {
  enum class Kind { Delivered, Absent, Weak } kind = Kind::Absent;
  ETag tag;
};

namespace {

// The body of an answer that may yet be refused: in memory up to kHeldInMemory, beyond that in an unnamed local
// file. Replayed into the caller's sink once the answer is accepted.
class Held {
 public:
  static constexpr std::size_t kHeldInMemory = 1024 * 1024;

  std::expected<void, TransferError> write(std::span<const std::uint8_t> bytes) {
    if (!file_ && memory_.size() + bytes.size() <= kHeldInMemory) {
      memory_.insert(memory_.end(), bytes.begin(), bytes.end());
      return {};
    }
    if (!file_) {
      auto f = LocalFile::temporary();
      if (!f) return std::unexpected(io(f.error()));
      file_ = std::move(*f);
      if (auto w = file_->write_all(memory_); !w) return std::unexpected(io(w.error()));
      memory_ = {};
    }
    if (auto w = file_->write_all(bytes); !w) return std::unexpected(io(w.error()));
    return {};
  }

  Result<void> replay(const Sink& sink) {
    if (!file_) {
      if (memory_.empty()) return {};
      if (auto w = sink(memory_); !w) return std::unexpected(io(w.error()));
      return {};
    }
    if (auto rw = file_->rewind(); !rw) return std::unexpected(io(rw.error()));
    std::vector<std::uint8_t> buffer(kReplayChunk);
    while (true) {
      auto n = file_->read(buffer);
      if (!n) return std::unexpected(io(n.error()));
      if (*n == 0) return {};
      if (auto w = sink(std::span<const std::uint8_t>(buffer.data(), *n)); !w) return std::unexpected(io(w.error()));
    }
  }

 private:
  std::vector<std::uint8_t> memory_;
  std::optional<LocalFile> file_;
};

}  // namespace

// One GET. The HTTPS client hands over status and headers only with the finished response, so a body goes
// straight to the caller only where a refusal afterwards cannot hurt: the refusal is then the call's result and
// the caller drops what it received. A WebDAV server's first answer may carry a weak ETag and be followed by a
// second GET, so its body is held back until the answer is accepted; otherwise the caller would get the content
// twice.
Result<Http::Got> Http::get(std::string_view path, const Sink& sink, bool again) {
  auto r = request("GET", path);
  if (!r) return std::unexpected(r.error());
  const bool hold_back = !s3_ && !again;
  Held held;
  if (hold_back) {
    r->sink = [&held](std::span<const std::uint8_t> bytes) { return held.write(bytes); };
  } else {
    r->sink = straight(sink);
  }
  https::Response response;
  if (again) {
    auto sent = send(*client_, *r);
    if (!sent) return std::unexpected(sent.error());
    response = std::move(*sent);
  } else {
    auto sent = client_->send(*r);
    if (!sent) {
      if (sent.error().is(TransferError::Kind::Io)) return std::unexpected(sent.error());
      return std::unexpected(TransferError::remote());
    }
    if (sent->status == 404) return Got{Got::Kind::Absent, {}};
    if (sent->status != 200) return std::unexpected(TransferError::remote());
    if (!s3_ && weak(*sent)) return Got{Got::Kind::Weak, {}};
    response = std::move(*sent);
  }
  auto tag = etag(response);
  if (!tag) return std::unexpected(tag.error());
  if (hold_back) {
    if (auto replayed = held.replay(sink); !replayed) return std::unexpected(replayed.error());
  }
  return Got{Got::Kind::Delivered, std::move(*tag)};
}

Result<std::optional<ETag>> Http::fetch(std::string_view path, const Sink& sink) {
  auto first = get(path, sink, false);
  if (!first) return std::unexpected(first.error());
  if (first->kind == Got::Kind::Absent) return std::nullopt;
  if (first->kind == Got::Kind::Delivered) return std::move(first->tag);
  // A weak ETag: the server cannot yet name this version exactly (Apache: a write less than a second ago).
  g_weak_waits.fetch_add(1);
  std::this_thread::sleep_for(kWeakETagWait);
  auto second = get(path, sink, true);
  if (!second) return std::unexpected(second.error());
  return std::move(second->tag);
}

Result<bool> Http::read(std::string_view path, const Sink& sink) {
  auto r = request("GET", path);
  if (!r) return std::unexpected(r.error());
  // Whatever reaches the sink before a refusal is dropped by the caller with the refusal.
  r->sink = straight(sink);
  auto sent = client_->send(*r);
  if (!sent) {
    if (sent.error().is(TransferError::Kind::Io)) return std::unexpected(sent.error());
    return std::unexpected(TransferError::remote());
  }
  if (sent->status == 404) return false;
  if (sent->status != 200) return std::unexpected(TransferError::remote());
  return true;
}

}  // namespace kw_storage::direct::http
