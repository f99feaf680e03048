// Addressing (bucket, key prefix, region, URLs of requests), ETag rules and multipart arithmetic: everything that
// is decided before a byte is sent.
#include <gtest/gtest.h>

#include "storage/direct/http/http.hpp"

namespace h = kw_storage::direct::http;
using Kind = kw_storage::TransferError::Kind;

namespace {

// The password is fixed to "secret", which the credential checks below compare against.
h::Http make(std::string_view scheme, std::string_view url, std::string_view folder, std::string_view user) {
  auto made = h::Http::make(scheme, url, folder, user, "secret");
  EXPECT_TRUE(made.has_value());
  return std::move(*made);
}

// nullopt leaves the ETag header out, while an empty string sends it with an empty value. The ETag
// tests need both.
kw_storage::https::Response with_etag(std::optional<std::string> value) {
  kw_storage::https::Response r;
  r.status = 200;
  r.headers.push_back({"Content-Type", "text/plain"});
  if (value) r.headers.push_back({"ETag", *value});
  return r;
}

}  // namespace

// The user field splits at its first bar only, so "AKID|x|y" gives the region "x|y"; without a bar
// the region is us-east-1. A non-empty prefix ends in a slash, so a key can be appended directly.
TEST(HttpAddress, S3FolderSplitsIntoBucketAndKeyPrefix) {
  struct Case {
    std::string folder, user, bucket, prefix, key, region;
  } cases[] = {
      {"photos", "AKID", "photos", "", "AKID", "us-east-1"},
      {"photos/2024/raw", "AKID|eu-west-1", "photos", "2024/raw/", "AKID", "eu-west-1"},
      {"photos/2024", "AKID|x|y", "photos", "2024/", "AKID", "x|y"},
  };
  for (const auto& c : cases) {
    auto http = make("s3", "https://s3.example:9000/photos", c.folder, c.user);
    ASSERT_TRUE(http.s3_mode());
    EXPECT_EQ(http.s3()->bucket, c.bucket) << c.folder;
    EXPECT_EQ(http.s3()->prefix, c.prefix) << c.folder;
    EXPECT_EQ(http.s3()->credentials.access_key, c.key) << c.user;
    EXPECT_EQ(http.s3()->region, c.region) << c.user;
    EXPECT_EQ(http.s3()->credentials.secret_key, "secret");
    // The URL's own /photos is dropped: bucket and prefix come from the folder argument.
    EXPECT_EQ(http.url().path, "/");
  }
  // In turn: no folder, an empty bucket before the slash, an empty region after the bar, an empty
  // access key before it, and an empty user field.
  for (auto [folder, user] : {std::pair{"", "AKID"}, {"/x", "AKID"}, {"b", "AKID|"}, {"b", "|eu-west-1"}, {"b", ""}}) {
    auto refused = h::Http::make("s3", "https://s3.example", folder, user, "secret");
    ASSERT_FALSE(refused.has_value()) << folder << " " << user;
    EXPECT_EQ(refused.error().code(), "invalid");
  }
  EXPECT_FALSE(make("webdav", "https://dav.example/Backups", "Backups", "u").s3_mode());
}

// The base URL may end in a slash or not, and its existing %20 is not encoded a second time. Port
// 443 disappears, 8443 stays. In the appended path, slashes survive, also a trailing one, while
// "q?#%" becomes q%3F%23%25. An empty path names the folder itself, with a slash at its end.
TEST(HttpAddress, WebDavPathsBecomeEncodedSegments) {
  struct Case {
    std::string url, path, expected;
  } cases[] = {
      {"https://dav.example/Backups", "a b/c", "https://dav.example/Backups/a%20b/c"},
      {"https://dav.example/Backups/", "a b/c", "https://dav.example/Backups/a%20b/c"},
      {"https://dav.example:8443/My%20Files", "x/", "https://dav.example:8443/My%20Files/x/"},
      {"https://dav.example:443/", "q?#%/r", "https://dav.example/q%3F%23%25/r"},
      {"https://dav.example/Backups", "", "https://dav.example/Backups/"},
  };
  for (const auto& c : cases) {
    auto http = make("webdav", c.url, "", "user");
    auto r = http.request("PUT", c.path);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->url, c.expected) << c.url << " + " << c.path;
    auto* basic = std::get_if<kw_storage::https::Basic>(&r->auth);
    ASSERT_NE(basic, nullptr);
    EXPECT_EQ(basic->user, "user");
    EXPECT_EQ(basic->password, "secret");
  }
}

TEST(HttpAddress, S3RequestsArePresignedPathStyleUrls) {
  // The URL path stops at /photos/2024 on purpose: the /raw in the expected address can only come
  // from the folder argument.
  auto http = make("s3", "https://127.0.0.1:9000/photos/2024", "photos/2024/raw", "AKID|eu-west-1");
  auto r = http.request("GET", "a b/c.txt");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->url.starts_with("https://127.0.0.1:9000/photos/2024/raw/a%20b/c.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&"))
      << r->url;
  // Slashes inside the credential are encoded as %2F because it is a query value. The date between
  // access key and region is left out of both checks, so they hold on whatever day the test runs.
  EXPECT_NE(r->url.find("X-Amz-Credential=AKID%2F"), std::string::npos);
  EXPECT_NE(r->url.find("%2Feu-west-1%2Fs3%2Faws4_request"), std::string::npos);
  EXPECT_NE(r->url.find("&X-Amz-Expires=900&X-Amz-SignedHeaders=host&X-Amz-Signature="), std::string::npos);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(r->auth));
  EXPECT_TRUE(r->headers.empty());
  // The default port is not part of the URL (and so not of the signed Host).
  auto plain = make("s3", "https://s3.example:443/", "b", "AKID");
  EXPECT_TRUE(plain.request("HEAD", "dir/")->url.starts_with("https://s3.example/b/dir/?"));
  // The refusal comes back as an error value, not as a signed URL. POST is among them although
  // presign itself accepts any method.
  for (auto method : {"POST", "PROPFIND", "MKCOL"}) {
    auto refused = http.request(method, "x");
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code(), "unsupported");
  }
}

// The value is returned with its quotes, ready to be sent back in If-Match. Tabs and spaces
// between the quotes are accepted.
TEST(HttpEtag, OnlyStrongQuotedPrintableValuesCount) {
  EXPECT_EQ(h::etag(with_etag("\"abc\"")).value(), "\"abc\"");
  EXPECT_EQ(h::etag(with_etag("\"a\tb c\"")).value(), "\"a\tb c\"");
  // In turn: header missing, empty value, weak tag, no quotes, a lone quote that is both first and
  // last character, no closing quote, a control byte, and bytes outside ASCII.
  for (std::optional<std::string> bad :
       {std::optional<std::string>{}, std::optional<std::string>{""}, std::optional<std::string>{"W/\"abc\""},
        std::optional<std::string>{"abc"}, std::optional<std::string>{"\""}, std::optional<std::string>{"\"abc"},
        std::optional<std::string>{"\"ab\x01\""}, std::optional<std::string>{"\"\xc3\xa4\""}}) {
    auto r = h::etag(with_etag(bad));
    ASSERT_FALSE(r.has_value()) << bad.value_or("(none)");
    EXPECT_EQ(r.error().code(), "unsupported");
  }
}

// An ETag allows replacing exactly that version; nullopt allows only creating what does not exist
// yet.
TEST(HttpEtag, ConditionIsIfMatchOrIfNoneMatchStar) {
  auto with = h::condition({}, std::string("\"v1\""));
  ASSERT_EQ(with.headers.size(), 1u);
  EXPECT_EQ(with.headers[0].name, "If-Match");
  EXPECT_EQ(with.headers[0].value, "\"v1\"");
  auto without = h::condition({}, std::nullopt);
  ASSERT_EQ(without.headers.size(), 1u);
  EXPECT_EQ(without.headers[0].name, "If-None-Match");
  EXPECT_EQ(without.headers[0].value, "*");
}

// The expected part size is the larger of 16 MiB and the size divided by 10,000, rounded up.
// 200,000,000,001 bytes give 20,000,001; rounding down to 20,000,000 would leave one byte for a
// part number 10,001.
TEST(HttpMultipart, PartSizeKeepsEveryUploadWithinTenThousandParts) {
  constexpr std::uint64_t MiB16 = 16'777'216;
  struct Case {
    std::uint64_t size, part, count;
  } cases[] = {
      {MiB16 + 1, MiB16, 2},
      {10 * MiB16, MiB16, 10},
      {167'772'160'000, MiB16, 10'000},        // the largest file with 16 MiB parts
      {167'772'160'001, MiB16 + 1, 10'000},    // one byte more: parts grow instead of their number
      {200'000'000'000, 20'000'000, 10'000},
      {200'000'000'001, 20'000'001, 10'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(h::part_size(c.size), c.part) << c.size;
    EXPECT_EQ(h::part_count(c.size), c.count) << c.size;
  }
}

TEST(HttpFolders, CommonPrefixesOnlyDirectlyBelowTheKeyPrefix) {
  std::vector<std::string> names;
  // Only a/ and b c/ count: "2024/raw/" leaves no name after the prefix, "2024/rawx/" does not
  // match the prefix's final slash, and "2024/raw/d" does not end in a slash.
  h::prefix_folders("2024/raw/", {"2024/raw/a/", "2024/raw/", "2024/rawx/", "2024/raw/b c/", "2024/raw/d"}, names);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b c"}));
  names.clear();
  // With an empty prefix, "/" would be a folder without a name and is left out, as is "y" without
  // its slash.
  h::prefix_folders("", {"x/", "/", "y"}, names);
  EXPECT_EQ(names, (std::vector<std::string>{"x"}));
}
