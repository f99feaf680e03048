#pragma once
// Reaching the WebDAV and S3 peers from tests: an `Http` on a fresh folder of its own, local files with given
// content, and reading back what a fetch delivers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/encoding.hpp"
#include "base/random.hpp"
#include "storage/direct/http/http.hpp"
#include "tests/support/peer.hpp"

namespace kw_http_test {

namespace h = kw_storage::direct::http;
using kw_storage::direct::ETag;
using kw_storage::direct::Result;
using kw_storage::LocalFile;

struct Peer {
  std::string kind;  // "webdav" or "s3"
  std::map<std::string, std::string> env;

  static Peer of(const std::string& kind) { return {kind, kw_test_support::peer(kind)}; }
  std::string user() const { return kind == "s3" ? env.at("ACCESS_KEY") : env.at("USER"); }
  std::string secret() const { return kind == "s3" ? env.at("SECRET_KEY") : env.at("PASSWORD"); }

  // The client trusts exactly this peer's test CA (read when the Http is made).
  void trust() const { ::setenv("KW_CA_CERT", env.at("CA_CERT").c_str(), 1); }

  // An Http on `folder` (below the server root, or "bucket/prefix" on S3).
  h::Http open(const std::string& folder, std::string user = {}, std::string secret = {}) const {
    trust();
    auto made = h::Http::make(kind, env.at("URL") + "/" + folder, folder, user.empty() ? this->user() : user,
                              secret.empty() ? this->secret() : secret);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().code());
    return std::move(*made);
  }

  // A fresh folder for one test: created on WebDAV, a fresh key prefix in the bucket on S3.
  std::string fresh_folder() const {
    std::string name = "t" + *kw_base::random::hex(6);
    if (kind == "s3") return env.at("BUCKET") + "/" + name;
    auto root = open("");
    auto made = root.create_folder(name);
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().code());
    return name;
  }
};

inline LocalFile file_with(std::string_view content) {
  auto f = LocalFile::temporary();
  EXPECT_TRUE(f.has_value());
  EXPECT_TRUE(f->write_all(kw_base::encoding::bytes_of(content)).has_value());
  EXPECT_TRUE(f->rewind().has_value());
  return std::move(*f);
}

struct Fetched {
  std::optional<ETag> etag;
  std::string content;
};

inline Result<Fetched> fetch(h::Http& http, std::string_view path) {
  Fetched out;
  auto r = http.fetch(path, [&out](std::span<const std::uint8_t> bytes) -> std::expected<void, std::error_code> {
    out.content.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return {};
  });
  if (!r) return std::unexpected(r.error());
  out.etag = *r;
  return out;
}

inline std::string code(const Result<void>& r) { return r ? "ok" : std::string(r.error().code()); }

}  // namespace kw_http_test
