#pragma once
// The HTTPS client of every HTTP-based target (device server, WebDAV, S3-style stores).
//
// Trust: the certificates of the PEM file named by KW_CA_CERT are the client's only trust anchors; no system or
// built-in root is ever consulted. Without the variable (or with a file holding no certificate) the client is
// built, but every request fails with Remote before anything is sent. Chain and host-name checks are the usual
// ones. Only https URLs are accepted; HTTP/1.1 only.
//
// Redirects are never followed: a 3xx response is returned to the caller like any other status.
//
// Time limits (Limits): connecting (TCP and TLS) may take `connect`; while the request is sent and while the
// response body is read, the transfer fails after `idle` without any byte sent or received; after the last byte
// of the request body, the response headers must be complete within `headers`. A whole transfer has no limit, so
// uploads and downloads of any size succeed as long as bytes keep moving.
//
// Errors: every transport failure (connect, TLS, certificate refused, time limit, malformed response, a body
// larger than Request::max_body) is TransferError::Remote, its detail dropped. An error returned by the request's
// Reader, Sink or headers check aborts the transfer and is returned unchanged (so a caller can cancel with
// Cancelled or report a local read failure as Io). A header name or value with CR, LF or NUL is refused as Invalid
// before sending.
// The HTTP status is never an error here: the caller maps it.
//
// Connections: one Client per share; it keeps its curl handles and their connections open between requests.
// A Client may be used from several threads at once (each request takes a handle of its own from a pool).
// Requests run to completion on the calling thread.
#include "storage/error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kw_storage::https {

struct Limits {
  std::chrono::milliseconds connect{15'000};
  std::chrono::milliseconds idle{120'000};
  std::chrono::milliseconds headers{120'000};
};

struct Header {
  std::string name;
  std::string value;
};

// Supplies the next bytes of a streamed request body into `out`; returns how many (0 only at the end).
using Reader = std::function<std::expected<std::size_t, TransferError>(std::span<std::uint8_t> out)>;
// Receives the next piece of a 2xx response body.
using Sink = std::function<std::expected<void, TransferError>(std::span<const std::uint8_t> bytes)>;
struct Response;
// Judges a response on its status and headers (its body still empty); an error refuses it.
using HeadersCheck = std::function<std::expected<void, TransferError>(const Response& head)>;

struct Basic {
  std::string user;
  std::string password;
};
struct Bearer {
  std::string token;
};
// Sent preemptively as the Authorization header; never logged.
using Auth = std::variant<std::monostate, Basic, Bearer>;

// A request body of known length (sent with Content-Length). The reader must supply exactly `length` bytes:
// ending early fails the request with Io (errc::io_error); bytes beyond `length` are never asked for.
struct Body {
  std::uint64_t length = 0;
  Reader reader;

  // A body held in memory (copied into the Body).
  static Body bytes(std::string content);
};

struct Request {
  std::string method = "GET";  // any token: GET, HEAD, PUT, POST, DELETE, PROPFIND, MKCOL, MOVE, ...
  std::string url;             // absolute https URL, already percent-encoded
  std::vector<Header> headers;
  Auth auth;
  std::optional<Body> body;
  // When set, the body of a 2xx response goes here piece by piece and Response::body stays empty. Bodies of
  // other statuses (and every body without a sink) are collected into Response::body.
  Sink sink;
  // When set, called once the final response's status and headers are complete, before any byte of its body is
  // read: a refusal ends the transfer there (the connection is then closed) and is what `send` returns.
  HeadersCheck on_headers;
  // Most bytes collected into Response::body; more fails the request with Remote.
  std::size_t max_body = 16 * 1024 * 1024;
};

struct Response {
  long status = 0;
  std::vector<Header> headers;  // of the final response, in arrival order, names as the server wrote them
  std::string body;
  long connections_opened = 0;  // new connections this request needed (0 when one was reused)

  // The first header of that name (case-insensitive), value without surrounding white space.
  std::optional<std::string_view> header(std::string_view name) const;
};

class Client {
 public:
  // Reads KW_CA_CERT now: a file that cannot be read fails with Io, one that is not valid PEM with Remote.
  static std::expected<std::shared_ptr<Client>, TransferError> make(Limits limits = {});

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  std::expected<Response, TransferError> send(const Request& request);

  const Limits& limits() const { return limits_; }
  std::size_t anchor_count() const { return anchors_; }

 private:
  struct Handle;
  Client(Limits limits, std::string pem, std::size_t anchors);
  // An idle handle from the pool, or a new one (nullptr when curl cannot make one); handed back when done.
  std::unique_ptr<Handle> borrow_handle();
  void return_handle(std::unique_ptr<Handle> h);

  Limits limits_;
  std::string pem_;  // the anchors re-encoded as PEM, handed to every TLS handshake
  std::size_t anchors_ = 0;
  std::mutex mutex_;
  std::vector<std::unique_ptr<Handle>> idle_;
};

// Builds the client of one share with the standard limits.
inline std::expected<std::shared_ptr<Client>, TransferError> client() { return Client::make(); }

// The certificates of a PEM file, re-encoded as PEM, and their number. Read failure: Io. Text that is not PEM,
// a damaged PEM block or a certificate block that does not decode: Remote. A file that is empty or only white
// space holds no certificate (count 0); blocks of other types (keys, parameters) are skipped.
struct Anchors {
  std::string pem;
  std::size_t count = 0;
};
std::expected<Anchors, TransferError> read_anchors(const std::filesystem::path& file);

}  // namespace kw_storage::https
