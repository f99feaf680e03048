#pragma once
// The client of a device server: every exchange is one HTTPS POST of a JSON array of requests, answered by a
// JSON array of as many receipts. The device is named by the "kw-device" header and admitted by a bearer token.
// The token is never logged or written anywhere.
//
// One exchange at a time per Server; nothing is retried. A refusal receipt anywhere in a reply fails the whole
// exchange (the first refusal decides): "conflict" -> Conflict, "denied" -> Connect, "failed" -> Remote,
// "cleanup" -> Cleanup. Status 401/403 -> Connect; any other status outside 200-299, a transport failure, a
// body that is not a JSON array of receipts, or the wrong number of receipts -> Remote.
#include "base/blake3.hpp"
#include "protocol/records.hpp"
#include "storage/error.hpp"
#include "storage/https/client.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kw_storage::server {

using kw_protocol::Action;
using kw_protocol::Receipt;
using kw_protocol::Request;

class Server {
 public:
  // url: "https://host:port/v1". The client is this share's own (connections are reused between exchanges).
  Server(std::string url, std::string device, std::string token, std::shared_ptr<https::Client> client);

  // One exchange: the receipts, one per request, in request order.
  std::expected<std::vector<Receipt>, TransferError> send(std::span<const Request> requests);
  // The count must match and no receipt may be a refusal; the receipts are returned unchanged.
  static std::expected<std::vector<Receipt>, TransferError> checked(std::size_t count, std::vector<Receipt> receipts);
  // A single request; never returns a refusal receipt.
  std::expected<Receipt, TransferError> call(std::string path, Action action);
  // call, and the receipt must equal `expected`; otherwise Checksum.
  std::expected<void, TransferError> expect(std::string path, Action action, const Receipt& expected);

  struct Item {
    std::string path;                     // a staging path (".kelpwick/<task>/temporary/<name>")
    std::span<const std::uint8_t> content;  // the whole content, already in memory
  };
  // Stages small files in two round trips: digests of all staging paths, then one stage request for each file
  // not already staged with exactly this content. A staging file with other content is discarded first.
  // The stage receipts must be exactly the expected offsets; otherwise Checksum. A path that is not a valid
  // staging path is refused with Invalid before anything is sent.
  std::expected<void, TransferError> batch(std::span<const Item> items);

  const std::string& url() const { return url_; }
  const std::string& device() const { return device_; }

 private:
  std::string url_;
  std::string device_;
  std::string token_;
  std::shared_ptr<https::Client> client_;
};

// A digest as the device server writes it: 64 hexadecimal digits in either case; nothing otherwise.
std::optional<kw_base::blake3::Digest> digest_of_hex(std::string_view text);

// A "stage" request: the bytes in base64 at `offset`, with their BLAKE3 digest in lowercase hexadecimal.
Request stage_request(std::string path, std::uint64_t offset, std::span<const std::uint8_t> bytes);

}  // namespace kw_storage::server
