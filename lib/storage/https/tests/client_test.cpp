// The HTTPS client against the device-server test peer, which also serves raw HTTP helpers.
#include "storage/https/client.hpp"

#include "base/blake3.hpp"
#include "tests/support/peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

using kw_storage::TransferError;
namespace https = kw_storage::https;
using Kind = TransferError::Kind;

namespace {

// Looks up one published value of the running "devserver" peer. The ports and CA file paths of
// these tests come from here, so none of them is fixed in the code.
std::string value(const char* key) { return kw_test_support::peer_value("devserver", key); }
// `port` is the key of a peer value, not a port number: url("/echo", "PORT2") looks up PORT2 and
// puts the result into the address. `path` is appended as it is, so a query has to be
// percent-encoded already.
std::string url(const std::string& path, const char* port = "PORT") {
  return "https://127.0.0.1:" + value(port) + path;
}

// Builds a client trusting `ca` (or nothing when empty), the way a share does: through KW_CA_CERT.
std::expected<std::shared_ptr<https::Client>, TransferError> with_ca(const std::string& ca, https::Limits limits = {}) {
  // Removing the variable, rather than setting it to an empty path, produces the "no anchors"
  // case; an inherited value would otherwise leak into the test.
  if (ca.empty()) {
    ::unsetenv("KW_CA_CERT");
  } else {
    ::setenv("KW_CA_CERT", ca.c_str(), 1);
  }
  // make reads KW_CA_CERT while it runs, so the variable can be cleared right after it and does
  // not reach the next client. The environment belongs to the whole process: call this while no
  // other thread is using it.
  auto c = https::Client::make(limits);
  ::unsetenv("KW_CA_CERT");
  return c;
}

// EXPECT is used because gtest's ASSERT macros need a function returning void. A failed build
// therefore comes back as nullptr, and the calling test has to assert the pointer before using it.
std::shared_ptr<https::Client> trusted(https::Limits limits = {}) {
  auto c = with_ca(value("CA"), limits);
  EXPECT_TRUE(c);
  return c ? *c : nullptr;
}

https::Request get(std::string u) {
  https::Request r;
  r.url = std::move(u);
  return r;
}

// A body that is not JSON makes parse throw, which gtest reports as a failure of the running test.
nlohmann::json echo_of(const https::Response& r) { return nlohmann::json::parse(r.body); }

std::string header_of(const nlohmann::json& echo, std::string_view name) {
  for (const auto& h : echo["headers"]) {
    if (h[0].get<std::string>() == name) return h[1].get<std::string>();
  }
  return "<none>";
}

std::filesystem::path write_file(const std::filesystem::path& dir, const char* name, const std::string& text) {
  auto p = dir / name;
  // The stream is a temporary, destroyed at the end of this statement, so the text is flushed and
  // the file closed before the path is handed on.
  std::ofstream(p, std::ios::binary) << text;
  return p;
}

// The connect limit keeps its default of 15 s. Both arguments are milliseconds, idle first.
https::Limits limits(int idle_ms, int headers_ms) {
  https::Limits l;
  l.idle = std::chrono::milliseconds(idle_ms);
  l.headers = std::chrono::milliseconds(headers_ms);
  return l;
}

}  // namespace

TEST(HttpsTrust, WithoutCaCertTheClientBuildsButNoRequestSucceeds) {
  auto c = with_ca("");
  ASSERT_TRUE(c);
  EXPECT_EQ((*c)->anchor_count(), 0u);
  auto r = (*c)->send(get(url("/echo")));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Remote);
  EXPECT_EQ(r.error().code(), "transfer");
}

TEST(HttpsTrust, CertificateFileFailures) {
  auto dir = kw_test_support::scratch("https");
  auto missing = with_ca((dir / "missing.pem").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Kind::Io);
  // A folder exists but cannot be read as a file. That has to count as a read failure (Io), not as
  // bad PEM text (Remote).
  auto folder = with_ca(dir.string());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().kind, Kind::Io);

  std::ifstream in(value("CA"));
  std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The entries fail at different stages: no PEM block at all, a block cut off before its end
  // line, characters that are not base64, base64 that holds no certificate, and a good certificate
  // followed by an unfinished block. The last one shows that a valid anchor does not excuse damage
  // after it.
  const std::pair<const char*, std::string> not_pem[] = {
      {"garbage.pem", "this is not a certificate\n"},
      {"cut.pem", pem.substr(0, pem.size() / 2)},
      {"badbase64.pem", "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n"},
      {"notx509.pem", "-----BEGIN CERTIFICATE-----\nQUJDRA==\n-----END CERTIFICATE-----\n"},
      {"goodthenbad.pem", pem + "-----BEGIN CERTIFICATE-----\nMIIB\n"},
  };
  for (const auto& [name, text] : not_pem) {
    auto c = with_ca(write_file(dir, name, text).string());
    ASSERT_FALSE(c) << name;
    EXPECT_EQ(c.error().kind, Kind::Remote) << name;
  }
  // An empty file holds no certificate: the client builds and trusts nothing.
  auto empty = with_ca(write_file(dir, "empty.pem", "\n").string());
  ASSERT_TRUE(empty);
  EXPECT_FALSE((*empty)->send(get(url("/echo"))));
  // Text around the blocks is allowed, as in the usual bundles.
  auto commented = with_ca(write_file(dir, "commented.pem", "# test CA\n" + pem + "trailing words\n").string());
  ASSERT_TRUE(commented);
  EXPECT_EQ((*commented)->anchor_count(), 1u);
  EXPECT_TRUE((*commented)->send(get(url("/echo"))));
}

TEST(HttpsTrust, OnlyTheCertificatesOfTheFileAreTrusted) {
  auto one = trusted();
  ASSERT_TRUE(one);
  auto ok = one->send(get(url("/echo")));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->status, 200);
  // The same client has just reached PORT, so what differs here is the server's certificate. The
  // loop below reaches PORT2 with the BOTH file, which shows that the server itself answers.
  auto other = one->send(get(url("/echo", "PORT2")));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind, Kind::Remote);

  auto both = with_ca(value("BOTH"));
  ASSERT_TRUE(both);
  EXPECT_EQ((*both)->anchor_count(), 2u);
  for (const char* port : {"PORT", "PORT2"}) {
    auto r = (*both)->send(get(url("/echo", port)));
    ASSERT_TRUE(r) << port;
    EXPECT_EQ(r->status, 200);
  }
  // The host-name rule: the certificate names 127.0.0.1 and localhost.
  auto by_name = one->send(get("https://localhost:" + value("PORT") + "/echo"));
  EXPECT_TRUE(by_name);
  // Only https.
  auto plain = one->send(get("http://127.0.0.1:" + value("PORT") + "/echo"));
  EXPECT_FALSE(plain);
}

TEST(HttpsRequests, RedirectIsReturnedUnchanged) {
  auto c = trusted();
  ASSERT_TRUE(c);
  auto r = c->send(get(url("/redirect")));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  // The two spellings of the name show that the lookup ignores case. This assertion comes first
  // because the next line dereferences the optional.
  ASSERT_TRUE(r->header("location"));
  EXPECT_EQ(*r->header("LOCATION"), "https://127.0.0.1:" + value("PORT") + "/elsewhere");
}

TEST(HttpsRequests, MethodsHeadersAndAuthentication) {
  auto c = trusted();
  ASSERT_TRUE(c);
  https::Request r = get(url("/echo"));
  r.method = "PROPFIND";
  r.headers = {{"Depth", "1"}, {"Content-Type", "application/xml"}};
  // The colon in the password is deliberate. The Basic scheme joins both parts as "alice:p:ss" and
  // the receiver splits at the first colon, so a password may hold colons while a user name may
  // not.
  r.auth = https::Basic{"alice", "p:ss"};
  r.body = https::Body::bytes("<propfind/>");
  auto res = c->send(r);
  ASSERT_TRUE(res);
  auto e = echo_of(*res);
  EXPECT_EQ(e["method"], "PROPFIND");
  // "<propfind/>" is 11 characters long: 8 letters and 3 signs. The peer's count and the
  // Content-Length header must both agree with that.
  EXPECT_EQ(e["length"], 11);
  EXPECT_EQ(header_of(e, "Depth"), "1");
  EXPECT_EQ(header_of(e, "Content-Length"), "11");
  EXPECT_EQ(header_of(e, "Authorization"), "Basic YWxpY2U6cDpzcw==");
  // libcurl can add "Expect: 100-continue" to uploads by itself and then hold the body back while
  // it waits for an interim reply, so its absence is checked.
  EXPECT_EQ(header_of(e, "Expect"), "<none>");
  EXPECT_EQ(res->header("ETag").value_or(""), "\"echo-1\"");

  https::Request m = get(url("/echo"));
  m.method = "MKCOL";
  m.auth = https::Bearer{"tok-123"};
  res = c->send(m);
  ASSERT_TRUE(res);
  e = echo_of(*res);
  EXPECT_EQ(e["method"], "MKCOL");
  EXPECT_EQ(e["length"], 0);
  EXPECT_EQ(header_of(e, "Authorization"), "Bearer tok-123");

  // A HEAD response ends with its headers, even if they announce the length a GET would return. A
  // client waiting for the 10 bytes would hang here until its idle limit.
  https::Request head = get(url("/bytes?n=10"));
  head.method = "HEAD";
  res = c->send(head);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");

  https::Request empty_put = get(url("/echo"));
  empty_put.method = "PUT";
  // A body of length 0 is not the same as no body: the PUT still has to announce "Content-Length:
  // 0".
  empty_put.body = https::Body::bytes("");
  res = c->send(empty_put);
  ASSERT_TRUE(res);
  EXPECT_EQ(header_of(echo_of(*res), "Content-Length"), "0");
}

TEST(HttpsRequests, HeaderInjectionIsRefusedBeforeSending) {
  auto c = trusted();
  ASSERT_TRUE(c);
  // Besides line breaks, an empty name and a name with a colon are refused. {"X:Y", "1"} would go
  // out as "X:Y: 1" and be read as header X with the value "Y: 1".
  for (auto [name, val] : {std::pair{"X-A", "1\r\nX-B: 2"}, {"X-A\nB", "1"}, {"", "1"}, {"X:Y", "1"}}) {
    https::Request r = get(url("/echo"));
    r.headers = {{name, val}};
    auto res = c->send(r);
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, Kind::Invalid);
  }
  https::Request r = get(url("/echo"));
  // The token ends up in the Authorization header, so credentials must pass the same check as the
  // headers a caller lists.
  r.auth = https::Bearer{"a\r\nb"};
  EXPECT_FALSE(c->send(r));
}

TEST(HttpsRequests, StreamedBodiesBothWays) {
  auto c = trusted();
  ASSERT_TRUE(c);
  // 5 MB in pieces of odd sizes, from a reader that hands out less than asked.
  const std::size_t total = 5'000'003;
  std::size_t produced = 0;
  kw_base::blake3::Hasher h;
  https::Request up = get(url("/echo"));
  up.method = "PUT";
  up.body = https::Body{total, [&](std::span<std::uint8_t> out) -> std::expected<std::size_t, TransferError> {
                          // The third bound keeps the total exact. If the buffer offered is large
                          // enough each time, 642 pieces of 7777 bytes (4,992,834) are followed by
                          // a last one of 7169.
                          std::size_t n = std::min<std::size_t>({out.size(), 7777, total - produced});
                          // The byte at position p is p * 31 modulo 256, so the pattern runs on
                          // across pieces instead of restarting with each one.
                          for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>((produced + i) * 31);
                          // Hashes exactly the bytes handed out, in that order, so that the result
                          // can be compared with the digest the peer reports for what it received.
                          h.update(out.first(n));
                          produced += n;
                          return n;
                        }};
  auto res = c->send(up);
  ASSERT_TRUE(res);
  auto e = echo_of(*res);
  EXPECT_EQ(e["length"], total);
  EXPECT_EQ(e["digest"], kw_base::blake3::to_hex(h.finalize()));

  std::size_t received = 0;
  https::Request down = get(url("/bytes?n=3000000"));
  down.sink = [&](std::span<const std::uint8_t> b) -> std::expected<void, TransferError> {
    received += b.size();
    return {};
  };
  down.max_body = 1000;  // the sink is not bounded by it
  res = c->send(down);
  ASSERT_TRUE(res);
  EXPECT_EQ(received, 3'000'000u);
  EXPECT_EQ(res->body, "");

  // A refused status keeps its body away from the sink.
  received = 0;
  // The sink is still set, but the 404 body is collected into the response instead, where the
  // max_body of 1000 does apply.
  down.url = url("/status?code=404");
  res = c->send(down);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_EQ(received, 0u);
}

// A response judged on its headers: refused there, none of its body reaches the sink and the refusal is the
// result; accepted, the body follows as usual.
TEST(HttpsRequests, HeadersAreJudgedBeforeAnyByteOfTheBody) {
  auto c = trusted();
  ASSERT_TRUE(c);
  std::size_t received = 0;
  long judged = 0;
  https::Request down = get(url("/bytes?n=3000000"));
  down.sink = [&](std::span<const std::uint8_t> b) -> std::expected<void, TransferError> {
    received += b.size();
    return {};
  };
  down.on_headers = [&](const https::Response& head) -> std::expected<void, TransferError> {
    judged = head.status;
    EXPECT_TRUE(head.body.empty());
    // Unsupported is not a kind the client reports for its own failures, so finding it in the
    // result proves that the check's error came through unchanged.
    return std::unexpected(TransferError::unsupported());
  };
  auto res = c->send(down);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Unsupported);
  EXPECT_EQ(judged, 200);
  EXPECT_EQ(received, 0u);

  down.on_headers = [&](const https::Response& head) -> std::expected<void, TransferError> {
    judged = head.status;
    return {};
  };
  // `judged` still holds 200 from the refused request. Without this reset the check below would
  // pass even if on_headers were not called again.
  judged = 0;
  res = c->send(down);
  ASSERT_TRUE(res);
  EXPECT_EQ(judged, 200);
  EXPECT_EQ(received, 3'000'000u);
}

TEST(HttpsRequests, CallbackFailuresAndLimitsEndTheRequest) {
  auto c = trusted();
  ASSERT_TRUE(c);
  https::Request down = get(url("/bytes?n=1000000"));
  // Refuses the very first piece. The caller must see Cancelled, not the Remote that stands for a
  // transport failure.
  down.sink = [](std::span<const std::uint8_t>) -> std::expected<void, TransferError> {
    return std::unexpected(TransferError::cancelled());
  };
  auto res = c->send(down);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Cancelled);

  https::Request up = get(url("/echo"));
  up.method = "PUT";
  up.body = https::Body{100, [](std::span<std::uint8_t>) -> std::expected<std::size_t, TransferError> {
                          return std::unexpected(TransferError::io_error(std::make_error_code(std::errc::io_error)));
                        }};
  res = c->send(up);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Io);

  // A source that ends before its announced length.
  up.body = https::Body{100, [](std::span<std::uint8_t>) -> std::expected<std::size_t, TransferError> { return 0; }};
  res = c->send(up);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Io);

  https::Request big = get(url("/bytes?n=5000"));
  // One byte less than the 5000 requested, so the limit is tested right at its edge.
  big.max_body = 4999;
  res = c->send(big);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, Kind::Remote);
  // The client stays usable after every failure above.
  EXPECT_TRUE(c->send(get(url("/echo"))));
}

TEST(HttpsRequests, ConnectionIsReused) {
  auto c = trusted();
  ASSERT_TRUE(c);
  auto first = c->send(get(url("/echo")));
  // Starts after the first request has returned its handle to the pool, so it can borrow the same
  // one with its open connection. Overlapping requests would each need their own.
  auto second = c->send(get(url("/echo")));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->connections_opened, 1);
  EXPECT_EQ(second->connections_opened, 0);
}

TEST(HttpsLimits, StallsFailButSlowSteadyTransfersDoNot) {
  using Clock = std::chrono::steady_clock;
  // In the first two clients one limit is 1 s and the other 60 s, so a quick failure can be put
  // down to the short one. The third has both at 1.5 s and serves the transfers that must succeed.
  auto idle = trusted(limits(1000, 60'000));
  auto headers = trusted(limits(60'000, 1000));
  auto both = trusted(limits(1500, 1500));
  ASSERT_TRUE(idle && headers && both);

  // The server sends part of the body and then nothing for 6 s.
  auto t0 = Clock::now();
  auto stalled = idle->send(get(url("/stall?bytes=100&seconds=6")));
  ASSERT_FALSE(stalled);
  EXPECT_EQ(stalled.error().kind, Kind::Remote);
  // The bound lies between the 1 s limit and the 6 s stall: a client that merely waited for the
  // server to finish would miss it. The two cases below choose their bounds the same way.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(5));

  // Headers that do not come within their limit.
  t0 = Clock::now();
  auto late = headers->send(get(url("/slow-headers?seconds=5")));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, Kind::Remote);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(4));

  // A server that stops reading the request body.
  t0 = Clock::now();
  https::Request up = get(url("/sink-stall?after=1000&seconds=8"));
  up.method = "PUT";
  // 1 GiB is far more than socket buffers hold, so sending really blocks once the peer stops
  // reading. A small body would vanish into the buffers and look sent.
  up.body = https::Body{std::uint64_t{1} << 30, [](std::span<std::uint8_t> out) -> std::expected<std::size_t, TransferError> {
                          std::fill(out.begin(), out.end(), 'u');
                          return out.size();
                        }};
  auto upload = idle->send(up);
  ASSERT_FALSE(upload);
  EXPECT_EQ(upload.error().kind, Kind::Remote);
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(7));

  // A body that keeps coming, byte by byte, for over twice the idle limit: no limit on the whole.
  auto trickle = both->send(get(url("/trickle?n=14&gap=0.25")));
  ASSERT_TRUE(trickle);
  EXPECT_EQ(trickle->body, std::string(14, 't'));

  // An upload that takes over twice the headers limit, bytes moving all the time: sending the body does not
  // count against the wait for the response headers.
  int pieces = 0;
  https::Request slow = get(url("/echo"));
  slow.method = "PUT";
  slow.body = https::Body{12, [&](std::span<std::uint8_t> out) -> std::expected<std::size_t, TransferError> {
                            // 12 pieces at 0.3 s make 3.6 s in all, beyond twice the 1.5 s headers
                            // limit, yet each pause is well within the idle limit.
                            std::this_thread::sleep_for(std::chrono::milliseconds(300));
                            ++pieces;
                            out[0] = 's';
                            return 1;
                          }};
  auto steady = both->send(slow);
  ASSERT_TRUE(steady);
  EXPECT_EQ(echo_of(*steady)["length"], 12);
  // Exactly 12 calls: once the announced length is reached, the reader is not asked again.
  EXPECT_EQ(pieces, 12);
}

TEST(HttpsRequests, OneClientServesSeveralThreads) {
  auto c = trusted();
  ASSERT_TRUE(c);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value because the loop changes it while the threads run; the client and
    // the counter are shared by reference.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        // The 20 sizes all differ, for example 3003 bytes for t = 2 and i = 3, so a response
        // delivered to the wrong thread would fail the size check.
        auto r = c->send(get(url("/bytes?n=" + std::to_string(1000 * (t + 1) + i))));
        if (r && r->status == 200 && r->body.size() == static_cast<std::size_t>(1000 * (t + 1) + i)) ++good;
      }
    });
  }
  // The threads use locals of this test, so they must end before it returns and before the counter
  // is judged.
  for (auto& th : threads) th.join();
  EXPECT_EQ(good.load(), 20);
}
