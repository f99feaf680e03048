// Presigning against the worked example that AWS publishes for query-string authentication, and the pieces a
// store recomputes (host with port, encoding of keys and query values).
#include <gtest/gtest.h>

#include "storage/direct/http/sigv4.hpp"

namespace sig = kw_storage::direct::http::sigv4;

namespace {

sig::Presign example() {
  sig::Presign p;
  p.method = "GET";
  p.host = "examplebucket.s3.amazonaws.com";
  p.path = "/test.txt";
  p.region = "us-east-1";
  p.time = std::chrono::sys_days{std::chrono::year{2013} / 5 / 24};
  p.expires = std::chrono::seconds(86400);
  return p;
}

const sig::Credentials kExampleKey{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"};

}  // namespace

TEST(Sigv4, MatchesThePublishedPresignedGetExample) {
  auto signed_ = sig::presign(kExampleKey, example());
  EXPECT_EQ(signed_.canonical_request,
            "GET\n/test.txt\n"
            "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
            "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host\n"
            "host:examplebucket.s3.amazonaws.com\n\nhost\nUNSIGNED-PAYLOAD");
  EXPECT_EQ(signed_.signature, "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
  EXPECT_EQ(signed_.url,
            "https://examplebucket.s3.amazonaws.com/test.txt?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20130524T000000Z&"
            "X-Amz-Expires=86400&X-Amz-SignedHeaders=host&X-Amz-Signature="
            "aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(Sigv4, SignsWhatTheStoreRecomputes) {
  auto base = sig::presign(kExampleKey, example());
  // The Host header carries a non-default port, and the signature covers it.
  auto ported = example();
  ported.host = "127.0.0.1:9000";
  auto p = sig::presign(kExampleKey, ported);
  EXPECT_TRUE(p.url.starts_with("https://127.0.0.1:9000/test.txt?"));
  EXPECT_NE(p.canonical_request.find("\nhost:127.0.0.1:9000\n"), std::string::npos);
  EXPECT_NE(p.signature, base.signature);
  // Method, region and secret are all part of the signature.
  auto post = example();
  post.method = "POST";
  EXPECT_NE(sig::presign(kExampleKey, post).signature, base.signature);
  auto region = example();
  region.region = "eu-west-1";
  EXPECT_NE(sig::presign(kExampleKey, region).url.find("%2Feu-west-1%2F"), std::string::npos);
  EXPECT_NE(sig::presign({kExampleKey.access_key, "other"}, example()).signature, base.signature);
}

TEST(Sigv4, EncodesQueryAndSortsIt) {
  auto p = example();
  p.query = {{"uploadId", "a b/c+d"}, {"partNumber", "2"}, {"uploads", ""}};
  auto s = sig::presign(kExampleKey, p);
  // Sorted by name in byte order (upper case before lower case); values fully encoded, "=" even when empty.
  EXPECT_NE(s.canonical_request.find("X-Amz-SignedHeaders=host&partNumber=2&uploadId=a%20b%2Fc%2Bd&uploads=\n"),
            std::string::npos);
  EXPECT_EQ(sig::uri_encode("2024/raw/a b~ä.txt", true), "2024/raw/a%20b~%C3%A4.txt");
  EXPECT_EQ(sig::uri_encode("a/b*(!)", false), "a%2Fb%2A%28%21%29");
  EXPECT_EQ(sig::amz_date(std::chrono::sys_seconds{std::chrono::seconds{1'700'000'000}}), "20231114T221320Z");
}
