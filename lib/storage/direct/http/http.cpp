/*
 * Builds and sends the requests for WebDAV servers and S3-style stores and turns their answers
 * into storage errors, tags and folder names. Http::make decides the kind once, by filling s3_ or
 * leaving it empty, and the later operations branch on that: request either presigns a URL or
 * joins encoded segments and adds basic authentication. Answers normally pass through send, which
 * maps statuses to error kinds, and listing adds a size limit and a UTF-8 check on top. Where 404
 * is an answer and not a failure, as in directory and resource_type, the client is called
 * directly.
 */
#include "storage/direct/http/http.hpp"

#include "base/utf8.hpp"
#include "storage/direct/http/xml.hpp"

namespace kw_storage::direct::http {
namespace {

// Error bodies are read only to be dropped; nothing a store sends for a refusal comes near this.
constexpr std::size_t kDroppedBodyLimit = 1024 * 1024;

// Requests the resource type alone, which is enough to tell a collection from a file; the Depth
// header each caller adds decides whether children are included.
constexpr std::string_view kPropfindBody =
    "<D:propfind xmlns:D=\"DAV:\"><D:prop><D:resourcetype/></D:prop></D:propfind>";

// The access key id and the region of an S3 user field ("key[|region]").
std::pair<std::string, std::string> split_user(std::string_view user) {
  // Only the first bar separates. "id" gets the default region, while "id|" yields an empty one,
  // which Http::make refuses as Invalid instead of falling back to the default.
  auto bar = user.find('|');
  if (bar == std::string_view::npos) return {std::string(user), "us-east-1"};
  return {std::string(user.substr(0, bar)), std::string(user.substr(bar + 1))};
}

// Signature Version 4 timestamps have no fractions of a second, so the time is cut to whole
// seconds.
std::chrono::sys_seconds now() {
  return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
}

// A 404 ends up as Remote here, so a caller that must recognise absence has to look at the status
// itself before this mapping.
Result<https::Response> by_status(https::Response response) {
  const long s = response.status;
  if (s == 401 || s == 403) return std::unexpected(TransferError::connect());
  if (s == 409 || s == 412) return std::unexpected(TransferError::conflict());
  if (s >= 200 && s <= 299) return response;
  return std::unexpected(TransferError::remote());
}

}  // namespace

std::uint64_t part_size(std::uint64_t size) {
  // Rounds up by testing the remainder, since adding kMaxParts - 1 first could overflow for huge
  // sizes. Up to 167,772,160,000 bytes (10,000 parts of 16 MiB) the threshold wins; one byte more
  // gives a split of 16,777,217, so the count stays within kMaxParts.
  const std::uint64_t split = size / kMaxParts + (size % kMaxParts != 0 ? 1 : 0);
  return std::max(split, kMultipartThreshold);
}

// The part size is at least the threshold, so the division is never by zero. 40 MiB gives two full
// parts and one of 8 MiB, so 3; a size of 0 gives 0 parts.
std::uint64_t part_count(std::uint64_t size) {
  const std::uint64_t part = part_size(size);
  return size / part + (size % part != 0 ? 1 : 0);
}

Result<Http> Http::make(std::string_view scheme, std::string_view url, std::string_view folder,
                        std::string_view user, std::string_view password) {
  return make(scheme, url, folder, user, password, nullptr);
}

Result<Http> Http::make(std::string_view scheme, std::string_view url, std::string_view folder,
                        std::string_view user, std::string_view password, std::shared_ptr<https::Client> client) {
  std::optional<S3Settings> s3;
  if (scheme == "s3") {
    auto slash = folder.find('/');
    S3Settings settings;
    settings.bucket = std::string(folder.substr(0, slash));
    // The missing slash is handled apart because npos + 1 wraps to 0, and substr(0) would make the
    // bucket name its own prefix. "photos/2024/a" splits into bucket "photos" and rest "2024/a".
    std::string rest = slash == std::string_view::npos ? std::string() : std::string(folder.substr(slash + 1));
    auto [key, region] = split_user(user);
    // Has to come before the moves below, which leave `key` and `region` without a dependable
    // value.
    if (settings.bucket.empty() || key.empty() || region.empty()) return std::unexpected(TransferError::invalid());
    settings.region = std::move(region);
    settings.credentials = {std::move(key), std::string(password)};
    // With the slash stored here, an object key is simply prefix + path. Without a folder the
    // prefix stays empty, because a lone "/" would become part of every key.
    settings.prefix = rest.empty() ? std::string() : rest + "/";
    s3 = std::move(settings);
  }
  auto parsed = Url::parse(url);
  // Plain http is refused for both kinds; WebDAV requests carry the password in their basic
  // authentication header.
  if (!parsed || parsed->scheme != "https") return std::unexpected(TransferError::remote());
  // For S3 only the authority of the URL is used later, as presigned builds the path from bucket
  // and key.
  if (s3) parsed->path = "/";
  if (!client) {
    auto made = https::client();
    if (!made) return std::unexpected(made.error());
    client = std::move(*made);
  }
  return Http(std::move(*parsed), std::string(user), std::string(password), std::move(s3), std::move(client));
}

// Requires s3_ to be set, which request and s3_folders check first. Bucket "b" with key "p/f"
// gives the path "/b/p/f", and bucket_only gives "/b". Headers such as If-Match are added by the
// callers afterwards and are not part of what is signed here.
https::Request Http::presigned(std::string_view method, std::string_view key,
                               std::vector<std::pair<std::string, std::string>> query, bool bucket_only) const {
  sigv4::Presign p;
  p.method = std::string(method);
  p.host = url_.authority();
  p.path = '/';
  p.path += sigv4::uri_encode(s3_->bucket, false);
  if (!bucket_only) {
    p.path += '/';
    p.path += sigv4::uri_encode(key, true);
  }
  // Query parameters must be handed over before signing: the signature covers them, so one
  // appended to the finished URL would invalidate it.
  p.query = std::move(query);
  p.region = s3_->region;
  p.time = now();
  p.expires = kPresignValidity;
  https::Request r;
  r.method = std::string(method);
  r.url = sigv4::presign(s3_->credentials, p).url;
  r.max_body = kDroppedBodyLimit;
  return r;
}

std::string Http::webdav_url(std::string_view path) const {
  std::string p = url_.path;
  // Dropped because each segment below brings its own leading "/"; a URL path of just "/" becomes
  // empty.
  if (p.ends_with('/')) p.pop_back();
  // The target folder itself (an empty path) is its URL with one trailing "/".
  if (path.empty() || path == "/") return "https://" + url_.authority() + p + "/";
  // A trailing slash survives as a last, empty segment. With base "/dav", the path "a/b/" adds
  // "/a", then "/b", then "/" with nothing after it, giving "/dav/a/b/".
  std::size_t i = 0;
  while (true) {
    auto next = path.find('/', i);
    p += '/';
    p += encode_segment(path.substr(i, next == std::string_view::npos ? std::string_view::npos : next - i));
    if (next == std::string_view::npos) break;
    i = next + 1;
  }
  return "https://" + url_.authority() + p;
}

Result<https::Request> Http::request(std::string_view method, std::string_view path) const {
  if (s3_) {
    if (method != "GET" && method != "PUT" && method != "DELETE" && method != "HEAD")
      return std::unexpected(TransferError::unsupported());
    std::string key = s3_->prefix + std::string(path);
    // The key is empty only when both prefix and path are; the request then addresses the bucket
    // itself, without a slash after its name.
    return presigned(method, key, {}, key.empty());
  }
  https::Request r;
  r.method = std::string(method);
  r.url = webdav_url(path);
  r.auth = https::Basic{user_, password_};
  r.max_body = kDroppedBodyLimit;
  return r;
}

Result<https::Response> send(https::Client& client, const https::Request& request) {
  auto response = client.send(request);
  if (!response) {
    // A local file that failed under a streamed body is a local failure; a cancel stays a cancel.
    if (response.error().is(TransferError::Kind::Io) || response.error().is(TransferError::Kind::Cancelled))
      return std::unexpected(response.error());
    return std::unexpected(TransferError::remote());
  }
  return by_status(std::move(*response));
}

Result<std::string> listing(https::Client& client, https::Request request) {
  std::string body;
  request.sink = [&body](std::span<const std::uint8_t> bytes) -> std::expected<void, TransferError> {
    // Subtracting keeps the check free of overflow, and body.size() never exceeds the limit, so it
    // can't wrap either. With 8,388,600 bytes held, 8 more are accepted and 9 are refused.
    if (bytes.size() > kListingLimit - body.size()) return std::unexpected(TransferError::remote());
    body.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  };
  auto response = send(client, request);
  if (!response) return std::unexpected(response.error());
  // Checked on the whole body and not per chunk, because a chunk may end in the middle of a
  // multi-byte character.
  if (!kw_base::utf8::valid(body)) return std::unexpected(TransferError::remote());
  return body;
}

Result<ETag> etag(const https::Response& response) {
  auto value = response.header("ETag");
  // The length test rejects a lone quote, which would otherwise count as both the opening and the
  // closing one. A weak tag fails because it begins with W.
  if (!value || value->size() < 2 || value->front() != '"' || value->back() != '"')
    return std::unexpected(TransferError::unsupported());
  for (char c : *value) {
    // Bytes above 0x7f are caught whether char is signed (negative, so below 0x20) or unsigned
    // (above 0x7e). Line breaks are refused too, which matters because the tag is later sent back
    // in an If-Match header.
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return std::unexpected(TransferError::unsupported());
  }
  return ETag(*value);
}

https::Request condition(https::Request request, const std::optional<ETag>& etag) {
  if (etag) request.headers.push_back({"If-Match", *etag});
  else request.headers.push_back({"If-None-Match", "*"});
  return request;
}

Result<void> Http::create_folder(std::string_view path) {
  const std::string folder = std::string(path) + "/";
  if (!s3_) {
    // MKCOL needs no condition: WebDAV servers refuse it on an existing resource with 405, which
    // by_status reports as Remote, not Conflict.
    auto r = request("MKCOL", folder);
    if (!r) return std::unexpected(r.error());
    auto sent = send(*client_, *r);
    if (!sent) return std::unexpected(sent.error());
    return {};
  }
  auto r = request("PUT", folder);
  if (!r) return std::unexpected(r.error());
  // An ordinary PUT would silently replace an existing marker; with this header the store answers
  // 412, which becomes Conflict.
  r->headers.push_back({"If-None-Match", "*"});
  r->body = https::Body::bytes("");
  auto sent = send(*client_, *r);
  if (!sent) return std::unexpected(sent.error());
  return {};
}

Result<void> Http::delete_(std::string_view path, const ETag& etag) {
  auto r = request("DELETE", path);
  if (!r) return std::unexpected(r.error());
  r->headers.push_back({"If-Match", etag});
  auto sent = send(*client_, *r);
  if (!sent) return std::unexpected(sent.error());
  // Reached only once the server has accepted the deletion; after a refusal the file may still be
  // there, so nothing is recorded.
  removed(path);
  return {};
}

Result<void> Http::directory(std::string_view path, bool create) {
  if (s3_) {
    // A store's folder is its marker object: HEAD of the key with the trailing "/".
    auto r = request("HEAD", path.empty() ? std::string() : std::string(path) + "/");
    if (!r) return std::unexpected(r.error());
    // Sent without the common mapping, which would turn 404 into Remote and hide the one status
    // that allows creation. Other refusals, 401 and 403 included, therefore end as Conflict here.
    auto response = client_->send(*r);
    if (!response) return std::unexpected(TransferError::remote());
    if (response->status >= 200 && response->status <= 299) return {};
    if (response->status == 404 && create) return create_folder(path);
    return std::unexpected(TransferError::conflict());
  }
  // WebDAV defines no answer to HEAD on a collection (servers with listings off refuse it), so the folder's
  // resource type is asked for.
  auto folder = resource_type(path.empty() ? std::string() : std::string(path) + "/");
  if (!folder) return std::unexpected(folder.error());
  if (*folder == Resource::Collection) return {};
  if (*folder == Resource::Absent && create) {
    // Servers answer "path/" with 404 when a file is at "path": MKCOL would then be refused as something else.
    auto plain = resource_type(path);
    if (!plain) return std::unexpected(plain.error());
    // If anything but absence is found at the plain path, control falls through to Conflict and no
    // folder is made.
    if (*plain == Resource::Absent) return create_folder(path);
  }
  return std::unexpected(TransferError::conflict());
}

Result<Http::Resource> Http::resource_type(std::string_view path) const {
  auto r = request("PROPFIND", path);
  if (!r) return std::unexpected(r.error());
  r->headers = {{"Depth", "0"}, {"Content-Type", "application/xml"}};
  r->body = https::Body::bytes(std::string(kPropfindBody));
  auto response = client_->send(*r);  // one resource's properties: the body limit of a refusal is plenty
  if (!response) return std::unexpected(TransferError::remote());
  if (response->status == 404) return Resource::Absent;
  // A listing of properties comes as 207 Multi-Status. Any other status except 404 counts as
  // Other, even a refused login, and directory then reports Conflict.
  if (response->status != 207) return Resource::Other;
  if (!kw_base::utf8::valid(response->body)) return std::unexpected(TransferError::remote());
  auto collection = dav_is_collection(response->body);
  if (!collection) return std::unexpected(collection.error());
  return *collection ? Resource::Collection : Resource::Other;
}

// The outcome is inverted: the caller must pick a path and tag that the server has to refuse, such
// as an existing file with no tag, which sends If-None-Match: * and should bring 412. If the
// server accepts, `content` has really been written.
Result<void> Http::check_write_conflict(std::string_view path, std::string_view content,
                                        const std::optional<ETag>& etag) {
  auto r = request("PUT", path);
  if (!r) return std::unexpected(r.error());
  auto req = condition(std::move(*r), etag);
  // Asks for the connection to end with this exchange, so that no later request shares it with a
  // write that may be refused early.
  req.headers.push_back({"Connection", "close"});
  req.body = https::Body::bytes(std::string(content));
  auto sent = send(*client_, req);
  if (sent) return std::unexpected(TransferError::unsupported());
  if (sent.error().is(TransferError::Kind::Conflict)) return {};
  return std::unexpected(sent.error());
}

Result<std::vector<std::string>> Http::folders() {
  if (s3_) return s3_folders();
  Url base = url_;
  // Normalised to exactly one trailing slash; the same base is used for the request and for
  // reading the folder names out of the answer.
  if (base.path.ends_with('/')) base.path.pop_back();
  base.path += '/';
  https::Request r;
  r.method = "PROPFIND";
  r.url = base.text();
  r.auth = https::Basic{user_, password_};
  // Depth 1 covers the folder itself and its direct children, but nothing deeper.
  r.headers = {{"Depth", "1"}, {"Content-Type", "application/xml"}};
  r.body = https::Body::bytes(std::string(kPropfindBody));
  r.max_body = kDroppedBodyLimit;
  auto body = listing(*client_, std::move(r));
  if (!body) return std::unexpected(body.error());
  return dav_folders(base, *body);
}

Result<std::vector<std::string>> Http::s3_folders() {
  constexpr int kMaxPages = 16;
  constexpr std::size_t kEnoughNames = 500;
  const std::string& prefix = s3_->prefix;
  std::vector<std::string> names;
  std::optional<std::string> token;
  for (int page_no = 0; page_no < kMaxPages; ++page_no) {
    // The delimiter makes the store group keys at the next "/" after the prefix, so each direct
    // sub-folder comes back as one common prefix instead of all the objects inside it.
    std::vector<std::pair<std::string, std::string>> query = {
        {"list-type", "2"}, {"prefix", prefix}, {"delimiter", "/"}};
    if (token) query.emplace_back("continuation-token", *token);
    auto body = listing(*client_, presigned("GET", "", std::move(query), true));
    if (!body) return std::unexpected(body.error());
    auto page = parse_list_page(*body);
    if (!page) return std::unexpected(page.error());
    prefix_folders(prefix, page->prefixes, names);
    // Tested after a whole page has been added, so the result can hold more than kEnoughNames;
    // exactly 500 names with a token left still fetches another page.
    if (!page->next_token || names.size() > kEnoughNames) return names;
    token = std::move(page->next_token);
  }
  // Sixteen pages were read and the store still offers more: an error is returned, not a list that
  // would look complete.
  return std::unexpected(TransferError::remote());
}

void prefix_folders(std::string_view key_prefix, const std::vector<std::string>& common_prefixes,
                    std::vector<std::string>& names) {
  // A common prefix of just "/" more than the key prefix would be a folder without a name: not offered.
  for (const auto& p : common_prefixes) {
    // The length test comes first, so the subtraction below can't wrap. With key prefix "p/", the
    // entry "p/a/" (4 characters, more than 3) yields "a", while "p//" has only 3 and is dropped.
    if (p.size() > key_prefix.size() + 1 && p.starts_with(key_prefix) && p.ends_with('/'))
      names.push_back(p.substr(key_prefix.size(), p.size() - key_prefix.size() - 1));
  }
}

Result<std::vector<std::string>> buckets(std::string_view url, std::string_view user, std::string_view secret) {
  auto parsed = Url::parse(url);
  if (!parsed || parsed->scheme != "https") return std::unexpected(TransferError::remote());
  auto [key, region] = split_user(user);
  sigv4::Presign p;
  p.method = "GET";
  // Any path in the given URL is ignored; the buckets are listed at the service root, "/".
  p.host = parsed->authority();
  p.path = "/";
  p.region = region;
  p.time = now();
  p.expires = kPresignValidity;
  auto client = https::client();
  if (!client) return std::unexpected(client.error());
  https::Request r;
  r.url = sigv4::presign({std::move(key), std::string(secret)}, p).url;
  r.max_body = kDroppedBodyLimit;
  // The first star unwraps the result and the second the pointer in it; this client is made for
  // the one call and released on return.
  auto body = listing(**client, std::move(r));
  if (!body) return std::unexpected(body.error());
  return parse_bucket_names(*body);
}

}  // namespace kw_storage::direct::http
