// Uploads and downloads: one streamed PUT, S3 multipart uploads, and GETs with the weak-ETag re-read.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <thread>

#include "storage/direct/http/http.hpp"
#include "storage/direct/http/xml.hpp"

namespace kw_storage::direct::http {
namespace {

// Read size of streamed upload bodies: the client's whole send buffer per call. 4 KiB reads cut a 1 GiB upload
// to Apache from curl's speed to three quarters of it (many small TLS records); 64 KiB matches curl -T.
constexpr std::size_t kUploadChunk = 64 * 1024;
// A refused answer's body up to this size is read and dropped rather than cut off.
constexpr std::uint64_t kDroppedInline = 1024 * 1024;

std::atomic<std::uint64_t> g_weak_waits{0};
std::atomic<std::int64_t> g_settling_ns{0};

void wait_for(std::chrono::nanoseconds d) {
  g_settling_ns.fetch_add(d.count());
  std::this_thread::sleep_for(d);
}

TransferError io(std::error_code ec) { return TransferError::io_error(ec); }

bool weak(const https::Response& r) {
  auto v = r.header("ETag");
  return v && v->size() >= 2 && v->starts_with("W/");
}

// Whether the response announces a body of at most kDroppedInline bytes.
bool small_body(const https::Response& r) {
  auto v = r.header("Content-Length");
  std::uint64_t n = 0;
  if (!v || v->empty()) return false;
  auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), n);
  return ec == std::errc() && end == v->data() + v->size() && n <= kDroppedInline;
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
std::chrono::nanoseconds settling_waited() { return std::chrono::nanoseconds(g_settling_ns.load()); }

void Http::wrote(std::string_view path) {
  if (s3_) return;
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard g(written_->lock);
  auto& at = written_->at;
  // Only fresh writes matter: the older ones go whenever the map has grown.
  if (at.size() >= 256) std::erase_if(at, [&](const auto& w) { return now - w.second >= kSettleAfterWrite; });
  at.insert_or_assign(std::string(path), now);
}

void Http::removed(std::string_view path) {
  std::lock_guard g(written_->lock);
  if (auto it = written_->at.find(path); it != written_->at.end()) written_->at.erase(it);
}

void Http::settle(std::string_view path) {
  std::chrono::steady_clock::time_point at;
  {
    std::lock_guard g(written_->lock);
    auto it = written_->at.find(path);
    if (it == written_->at.end()) return;
    at = it->second;
    written_->at.erase(it);
  }
  const auto age = std::chrono::steady_clock::now() - at;
  if (age < kSettleAfterWrite) wait_for(kSettleAfterWrite - age);
}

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
  wrote(path);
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

// One GET, judged on its status and headers before any byte of its body is read, so that only an accepted
// answer's body reaches the caller's sink. A WebDAV server's first answer may carry a weak ETag and be followed by
// a second GET after the wait; its body is never delivered, so the caller gets the content once. Such a body is
// read and dropped when it is small (cutting a response off closes the connection, and a new one costs more than
// reading it), and cut off otherwise.
Result<Http::Got> Http::get(std::string_view path, const Sink& sink, bool again) {
  auto r = request("GET", path);
  if (!r) return std::unexpected(r.error());
  std::optional<ETag> tag;
  std::optional<TransferError> refused;
  bool weak_answer = false;
  bool drop = false;
  r->on_headers = [&](const https::Response& head) -> std::expected<void, TransferError> {
    // Other statuses keep their bodies away from the sink; the status decides below.
    if (head.status < 200 || head.status > 299) return {};
    auto refuse = [&](TransferError e) {
      refused = e;
      return std::unexpected(std::move(e));
    };
    if (!again && head.status != 200) return refuse(TransferError::remote());
    if (!again && !s3_ && weak(head)) {
      weak_answer = true;
      drop = small_body(head);
      if (drop) return {};
      return refuse(TransferError::cancelled());
    }
    auto t = etag(head);
    if (!t) return refuse(t.error());
    tag = std::move(*t);
    return {};
  };
  const https::Sink deliver = straight(sink);
  r->sink = [&](std::span<const std::uint8_t> bytes) -> std::expected<void, TransferError> {
    if (drop) return {};
    return deliver(bytes);
  };
  // The second GET maps every status; the first tells an absent file apart.
  auto sent = again ? send(*client_, *r) : client_->send(*r);
  if (weak_answer) return Got{Got::Kind::Weak, {}};
  if (refused) return std::unexpected(*refused);
  if (!sent) {
    if (again || sent.error().is(TransferError::Kind::Io)) return std::unexpected(sent.error());
    return std::unexpected(TransferError::remote());
  }
  if (sent->status == 404) return Got{Got::Kind::Absent, {}};
  if (!tag) return std::unexpected(TransferError::remote());
  return Got{Got::Kind::Delivered, std::move(*tag)};
}

Result<std::optional<ETag>> Http::fetch(std::string_view path, const Sink& sink) {
  // A file this client has just written is asked for once it can be named exactly, not before.
  settle(path);
  auto first = get(path, sink, false);
  if (!first) return std::unexpected(first.error());
  if (first->kind == Got::Kind::Absent) return std::nullopt;
  if (first->kind == Got::Kind::Delivered) return std::move(first->tag);
  // A weak ETag: the server cannot yet name this version exactly (Apache: a write less than a second ago).
  g_weak_waits.fetch_add(1);
  wait_for(kWeakETagWait);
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
