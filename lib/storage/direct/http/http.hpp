#pragma once
// `Http`: the client of the two HTTP-based target kinds, WebDAV servers and S3-style object stores (path-style
// requests, AWS Signature Version 4 presigned URLs). It turns a relative path into a request, maps statuses to
// the storage error kinds, reads ETags and listings, and adds the conditional headers that keep the program from
// overwriting or deleting a version it has not seen: If-Match with a strong ETag, or If-None-Match: *.
//
// All calls block the calling thread. An `Http` is only read after it was made; its HTTPS client may serve
// several threads at once.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/direct/backend.hpp"
#include "storage/direct/http/sigv4.hpp"
#include "storage/direct/http/url.hpp"
#include "storage/https/client.hpp"

namespace kw_storage::direct::http {

// Uploads to S3-style stores above this size go in parts; WebDAV uploads are always one PUT.
inline constexpr std::uint64_t kMultipartThreshold = 16ull * 1024 * 1024;
inline constexpr std::uint64_t kMaxParts = 10'000;
// The largest listing body read (a body of exactly this size is accepted).
inline constexpr std::size_t kListingLimit = 8ull * 1024 * 1024;
// Presigned URLs are made per request and valid this long.
inline constexpr std::chrono::seconds kPresignValidity{900};
// How long a WebDAV read waits before asking again when the server's ETag was weak (Apache's stay weak for a
// second after a write).
inline constexpr std::chrono::nanoseconds kWeakETagWait = std::chrono::seconds(1) + std::chrono::milliseconds(100);

// How many times this process waited kWeakETagWait on a weak ETag (for diagnostics and benchmarks).
std::uint64_t weak_etag_waits();
// How long after its write a file this client stored is first read for its ETag on WebDAV: a read sooner would
// meet the weak one (Apache's rule: the request comes more than a second after the file's time) and pay the
// whole kWeakETagWait on top of a wasted request.
inline constexpr std::chrono::milliseconds kSettleAfterWrite{1020};
// All the time this process spent waiting for fresh writes to settle, either way (for diagnostics and benchmarks).
std::chrono::nanoseconds settling_waited();

// Part size of a multipart upload: the size split in kMaxParts, rounded up, but at least kMultipartThreshold.
std::uint64_t part_size(std::uint64_t size);
std::uint64_t part_count(std::uint64_t size);

struct S3Settings {
  std::string bucket;
  std::string region;
  sigv4::Credentials credentials;
  std::string prefix;  // the folder after the bucket followed by "/", or empty
};

class Http {
 public:
  // `Http::new`. scheme "s3" or "webdav"; url the target's https URL (as produced from its address); folder the
  // decoded target folder without leading or trailing "/"; user and password as stored with the target.
  // S3: the folder is "bucket[/prefix]", the user "access key id[|region]" (region "us-east-1" when missing),
  // the password the secret key; an empty bucket, key id or region is Invalid.
  static Result<Http> make(std::string_view scheme, std::string_view url, std::string_view folder,
                           std::string_view user, std::string_view password);
  // The same with a client already built.
  static Result<Http> make(std::string_view scheme, std::string_view url, std::string_view folder,
                           std::string_view user, std::string_view password, std::shared_ptr<https::Client> client);

  // A request for `path` (relative to the target folder; a trailing "/" is kept). S3: GET, PUT, DELETE and HEAD
  // of the object key (prefix + path) as presigned URLs; other methods are Unsupported. WebDAV: the folder URL
  // with each "/"-separated piece appended as an encoded segment, and basic authentication.
  Result<https::Request> request(std::string_view method, std::string_view path) const;

  // The three backend operations of `Direct` (see backend.hpp).
  Result<void> put(std::string_view path, LocalFile& source, const std::optional<ETag>& precondition);
  Result<std::optional<ETag>> fetch(std::string_view path, const Sink& sink);
  Result<void> delete_(std::string_view path, const ETag& etag);
  // The content of `path` into `sink` for a caller that needs no ETag (a digest): one GET, whatever its ETag,
  // so a fresh file's weak one costs no wait. false when absent (404); other statuses as `fetch` maps them.
  Result<bool> read(std::string_view path, const Sink& sink);

  // MKCOL (WebDAV) or an empty folder-marker object created with If-None-Match: * (S3) for "path/".
  Result<void> create_folder(std::string_view path);
  // Whether "path/" is a folder (WebDAV: PROPFIND with Depth 0 and its resource type; S3: HEAD of the marker):
  // absent with `create` makes it; a file there, or any other answer, is Conflict.
  Result<void> directory(std::string_view path, bool create);
  // Proves the server refuses a conditional write it must refuse: a refusal (409/412) is success, an accepted
  // write is Unsupported.
  Result<void> check_write_conflict(std::string_view path, std::string_view content,
                                    const std::optional<ETag>& etag);
  // Names of the target folder's sub-folders, in the server's order.
  Result<std::vector<std::string>> folders();

  bool s3_mode() const { return s3_.has_value(); }
  const std::optional<S3Settings>& s3() const { return s3_; }
  const Url& url() const { return url_; }
  https::Client& client() const { return *client_; }

 private:
  Http(Url url, std::string user, std::string password, std::optional<S3Settings> s3,
       std::shared_ptr<https::Client> client)
      : url_(std::move(url)), user_(std::move(user)), password_(std::move(password)), s3_(std::move(s3)),
        client_(std::move(client)), written_(std::make_shared<Written>()) {}

  // When this client's last write of each path was answered, for the writes less than kSettleAfterWrite old.
  struct Written {
    std::mutex lock;
    std::map<std::string, std::chrono::steady_clock::time_point, std::less<>> at;
  };
  void wrote(std::string_view path);
  void removed(std::string_view path);
  // Waits until this client's own write of `path`, if it is that fresh, has settled.
  void settle(std::string_view path);

  // A presigned request of any method on an object key (or on the bucket when `key` is empty and `bucket_only`).
  https::Request presigned(std::string_view method, std::string_view key,
                           std::vector<std::pair<std::string, std::string>> query = {},
                           bool bucket_only = false) const;
  std::string webdav_url(std::string_view path) const;
  Result<void> put_multipart(std::string_view path, LocalFile& source, std::uint64_t size,
                             const std::optional<ETag>& precondition);
  Result<std::vector<std::string>> s3_folders();
  enum class Resource { Collection, Absent, Other };
  // PROPFIND Depth 0 of `path`: 404 is Absent, a 207 collection Collection, any other answer Other.
  Result<Resource> resource_type(std::string_view path) const;
  struct Got;
  Result<Got> get(std::string_view path, const Sink& sink, bool again);

  Url url_;
  std::string user_;
  std::string password_;
  std::optional<S3Settings> s3_;
  std::shared_ptr<https::Client> client_;
  std::shared_ptr<Written> written_;
};

// The common status mapping: 2xx is the response; 401/403 Connect; 409/412 Conflict; every other status (3xx
// and 404 included) and every transport failure Remote. Failures of the request's own body reader (a local
// file) keep their kind.
Result<https::Response> send(https::Client& client, const https::Request& request);
// `send`, then the body as text: at most kListingLimit bytes, valid UTF-8; anything else is Remote.
Result<std::string> listing(https::Client& client, https::Request request);
// The response's ETag when it is a strong one: present, printable ASCII (and tabs), in double quotes; the
// whole value is returned, quotes included. Anything else (a weak W/"…" too) is Unsupported.
Result<ETag> etag(const https::Response& response);
// If-Match: the ETag, or If-None-Match: * without one.
https::Request condition(https::Request request, const std::optional<ETag>& etag);
// The folder names among a ListObjectsV2 page's common prefixes: those that begin with `key_prefix`, end with
// "/" and leave a non-empty name between the two, without the prefix and the final "/". Appended to `names` in order.
void prefix_folders(std::string_view key_prefix, const std::vector<std::string>& common_prefixes,
                    std::vector<std::string>& names);
// The account's bucket names (an S3 address without a bucket): a presigned GET of the service.
Result<std::vector<std::string>> buckets(std::string_view url, std::string_view user, std::string_view secret);

}  // namespace kw_storage::direct::http
