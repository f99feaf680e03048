/*
 * Sends a list of requests to one URL as a single POST and turns the reply into receipts in
 * request order, or into one TransferError. All traffic passes through send, which judges the HTTP
 * status and leaves the receipts to checked. call and expect wrap it for a single request, expect
 * also demanding one exact receipt. batch combines them to stage a group of temporary files: it
 * asks for digests, discards what differs and stages what is needed in one further POST.
 */
#include "storage/server/server.hpp"

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "protocol/paths.hpp"

namespace kw_storage::server {

namespace kr = kw_protocol::receipt;
namespace ka = kw_protocol::action;

namespace {

// True when the receipt's digest text names exactly this digest, compared in constant time.
bool same_digest(const std::string& text, const kw_base::blake3::Digest& want) {
  // Text that is not a valid digest counts as a mismatch, not as an error; batch then replaces the
  // file.
  auto got = digest_of_hex(text);
  return got && kw_base::blake3::equal(*got, want);
}

}  // namespace

std::optional<kw_base::blake3::Digest> digest_of_hex(std::string_view text) {
  // A 32-byte digest is 64 hex digits. Checking the length first refuses overlong text before it
  // is decoded.
  if (text.size() != 64) return std::nullopt;
  auto bytes = kw_base::encoding::unhex(text);
  if (!bytes || bytes->size() != 32) return std::nullopt;
  kw_base::blake3::Digest d{};
  std::ranges::copy(*bytes, d.begin());
  return d;
}

Server::Server(std::string url, std::string device, std::string token, std::shared_ptr<https::Client> client)
    : url_(std::move(url)), device_(std::move(device)), token_(std::move(token)), client_(std::move(client)) {}

std::expected<std::vector<Receipt>, TransferError> Server::send(std::span<const Request> requests) {
  if (!client_) return std::unexpected(TransferError::remote());
  https::Request post;
  post.method = "POST";
  post.url = url_;
  post.headers = {{"kw-device", device_}, {"Content-Type", "application/json"}};
  post.auth = https::Bearer{token_};
  post.body = https::Body::bytes(kw_protocol::write_requests(requests));
  auto reply = client_->send(post);
  if (!reply) {
    // A refused header (a device name with a line break) is the caller's setting, not the server's fault.
    if (reply.error().is(TransferError::Kind::Invalid)) return std::unexpected(reply.error());
    return std::unexpected(TransferError::remote());
  }
  // Refused credentials are reported as a connect error, the same result that a Denied receipt
  // gives in checked.
  if (reply->status == 401 || reply->status == 403) return std::unexpected(TransferError::connect());
  // Redirects are not followed, and no other status carries receipts.
  if (reply->status < 200 || reply->status > 299) return std::unexpected(TransferError::remote());
  auto receipts = kw_protocol::read_receipts(reply->body);
  if (!receipts) return std::unexpected(TransferError::remote());
  return checked(requests.size(), std::move(*receipts));
}

std::expected<std::vector<Receipt>, TransferError> Server::checked(std::size_t count, std::vector<Receipt> receipts) {
  // Receipts carry no path here and are matched to requests by position, so a different count
  // makes all of them useless. batch relies on this when it indexes the receipts with its item
  // index.
  if (receipts.size() != count) return std::unexpected(TransferError::remote());
  // The first refusing receipt decides the error: for Ok, Denied, Conflict the caller gets
  // connect(), not conflict(). The other receipts are dropped, although their requests may have
  // taken effect.
  for (const auto& r : receipts) {
    if (std::holds_alternative<kr::Conflict>(r)) return std::unexpected(TransferError::conflict());
    if (std::holds_alternative<kr::Denied>(r)) return std::unexpected(TransferError::connect());
    if (std::holds_alternative<kr::Failed>(r)) return std::unexpected(TransferError::remote());
    if (std::holds_alternative<kr::Cleanup>(r)) return std::unexpected(TransferError::cleanup());
  }
  return receipts;
}

std::expected<Receipt, TransferError> Server::call(std::string path, Action action) {
  const Request one[] = {Request{std::move(path), std::move(action)}};
  auto receipts = send(one);
  if (!receipts) return std::unexpected(receipts.error());
  if (receipts->empty()) return std::unexpected(TransferError::remote());
  return std::move(receipts->front());
}

std::expected<void, TransferError> Server::expect(std::string path, Action action, const Receipt& expected) {
  auto got = call(std::move(path), std::move(action));
  if (!got) return std::unexpected(got.error());
  // Any other receipt, even one that reports success in another form, is treated as a checksum
  // failure.
  if (*got != expected) return std::unexpected(TransferError::checksum());
  return {};
}

std::expected<void, TransferError> Server::batch(std::span<const Item> items) {
  // All paths are checked before anything is sent, so one bad path leaves the server untouched.
  for (const auto& item : items) {
    if (!kw_protocol::valid_relative(item.path) || !kw_protocol::temporary(item.path)) {
      return std::unexpected(TransferError::invalid());
    }
  }
  if (items.empty()) return {};
  std::vector<Request> digests;
  digests.reserve(items.size());
  for (const auto& item : items) digests.push_back({item.path, ka::Digest{}});
  auto found = send(digests);
  if (!found) return std::unexpected(found.error());

  std::vector<Request> stages;
  std::vector<Receipt> expected;
  for (std::size_t i = 0; i < items.size(); ++i) {
    const Item& item = items[i];
    const Receipt& r = (*found)[i];
    if (const auto* file = std::get_if<kr::File>(&r)) {
      if (file->size == item.content.size() && same_digest(file->digest, kw_base::blake3::hash(item.content))) {
        continue;  // already staged with exactly this content
      }
    }
    // Whatever else is at the path must go before new content is staged from offset 0. Discards
    // are sent one by one, ahead of the common stage request; if a later step fails, a repeated
    // batch finds these paths absent and stages them again.
    if (!std::holds_alternative<kr::Absent>(r)) {
      auto gone = expect(item.path, ka::Discard{}, kr::Ok{});
      if (!gone) return std::unexpected(gone.error());
    }
    stages.push_back(stage_request(item.path, 0, item.content));
    // The receipt names the offset after the last byte: 300 bytes staged from 0 must give
    // Offset{300}.
    expected.push_back(kr::Offset{item.content.size()});
  }
  if (stages.empty()) return {};
  auto staged = send(stages);
  if (!staged) return std::unexpected(staged.error());
  // Compares the whole list in order, so a single wrong offset fails the batch.
  if (*staged != expected) return std::unexpected(TransferError::checksum());
  return {};
}

// The digest covers just the bytes of this piece, not the whole file. Base64 lets binary content
// travel inside JSON, at 4 characters for 3 bytes.
Request stage_request(std::string path, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  return Request{std::move(path), ka::Stage{offset, kw_base::encoding::base64(bytes),
                                            kw_base::blake3::to_hex(kw_base::blake3::hash(bytes))}};
}

}  // namespace kw_storage::server
