#pragma once
// AWS Signature Version 4 query-string presigning: the request's authority travels in its URL, so no request
// carries an authorisation header and none is spent on authentication. Generic over the method: GET, PUT,
// DELETE, HEAD and the POSTs of multipart uploads are all signed the same way. Only the Host header is signed and
// the payload is UNSIGNED-PAYLOAD, so bodies can be streamed.
#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kw_storage::direct::http::sigv4 {

struct Credentials {
  std::string access_key;
  std::string secret_key;
};

struct Presign {
  std::string method;
  std::string host;  // exactly the Host header the client will send: host, plus ":port" unless default
  std::string path;  // canonical URI, already encoded with uri_encode(…, true)
  std::vector<std::pair<std::string, std::string>> query;  // raw names and values, encoded here
  std::string region;
  std::string service = "s3";
  std::chrono::sys_seconds time;
  std::chrono::seconds expires{900};
};

struct Presigned {
  std::string url;                // https://host/path?query&X-Amz-Signature=…
  std::string canonical_request;  // for tests and diagnostics; carries no secret
  std::string signature;
};

Presigned presign(const Credentials& credentials, const Presign& request);

// AWS's UriEncode: every byte outside A-Z a-z 0-9 - . _ ~ becomes %XX (upper-case hex); "/" is kept when
// keep_slash is set (object keys in paths).
std::string uri_encode(std::string_view text, bool keep_slash);

// yyyymmddThhmmssZ
std::string amz_date(std::chrono::sys_seconds t);

}  // namespace kw_storage::direct::http::sigv4
