/*
 * Turns a request description into a URL that carries its own signature. presign formats the time
 * once, encodes and sorts the query, hashes the canonical request built from it, and signs that
 * hash with a key derived through a chain of HMACs. The returned URL reuses the host, path and
 * query strings that were signed, so the two cannot differ. No state survives a call.
 */
#include "storage/direct/http/sigv4.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <span>

#include <fmt/format.h>

#include "base/encoding.hpp"
#include "storage/direct/http/url.hpp"

namespace kw_storage::direct::http::sigv4 {
namespace {

using Mac = std::array<std::uint8_t, 32>;

Mac hmac(std::span<const std::uint8_t> key, std::string_view data) {
  Mac out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out.data(), &len);
  return out;
}

std::string sha256_hex(std::string_view data) {
  Mac out{};
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return kw_base::encoding::hex(out);
}

}  // namespace

std::string uri_encode(std::string_view text, bool keep_slash) {
  return percent_encode(text, keep_slash ? "-._~/" : "-._~");
}

std::string amz_date(std::chrono::sys_seconds t) {
  std::time_t tt = t.time_since_epoch().count();
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

Presigned presign(const Credentials& credentials, const Presign& r) {
  const std::string date_time = amz_date(r.time);
  // 20240102T030405Z gives 20240102. Cutting the day from the same stamp keeps scope and
  // X-Amz-Date in agreement around midnight.
  const std::string date = date_time.substr(0, 8);
  const std::string scope = fmt::format("{}/{}/{}/aws4_request", date, r.region, r.service);

  std::vector<std::pair<std::string, std::string>> query;
  query.reserve(r.query.size() + 5);
  // Encoding comes before sorting because the canonical order is that of the encoded names. A
  // slash becomes %2F here, unlike in the path.
  for (const auto& [name, value] : r.query) query.emplace_back(uri_encode(name, false), uri_encode(value, false));
  query.emplace_back("X-Amz-Algorithm", "AWS4-HMAC-SHA256");
  query.emplace_back("X-Amz-Credential", uri_encode(credentials.access_key + "/" + scope, false));
  query.emplace_back("X-Amz-Date", date_time);
  query.emplace_back("X-Amz-Expires", std::to_string(r.expires.count()));
  query.emplace_back("X-Amz-SignedHeaders", "host");
  // Byte order puts the X-Amz-* names before lower-case ones such as uploadId.
  std::sort(query.begin(), query.end());
  std::string canonical_query;
  for (const auto& [name, value] : query) {
    if (!canonical_query.empty()) canonical_query += '&';
    canonical_query += name + "=" + value;
  }

  Presigned out;
  out.canonical_request =
      fmt::format("{}\n{}\n{}\nhost:{}\n\nhost\nUNSIGNED-PAYLOAD", r.method, r.path, canonical_query, r.host);
  const std::string to_sign =
      fmt::format("AWS4-HMAC-SHA256\n{}\n{}\n{}", date_time, scope, sha256_hex(out.canonical_request));

  const std::string secret = "AWS4" + credentials.secret_key;
  // Each MAC is the key of the next. Date, region and service must match scope, or the server
  // derives another key.
  Mac key = hmac(kw_base::encoding::bytes_of(secret), date);
  key = hmac(key, r.region);
  key = hmac(key, r.service);
  key = hmac(key, "aws4_request");
  out.signature = kw_base::encoding::hex(hmac(key, to_sign));
  // The signature comes last, outside the sorted query, because it cannot be part of what it
  // signs.
  out.url = fmt::format("https://{}{}?{}&X-Amz-Signature={}", r.host, r.path, canonical_query, out.signature);
  return out;
}

}  // namespace kw_storage::direct::http::sigv4
