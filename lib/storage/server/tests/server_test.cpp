// The device-server client against our device-server test peer.
#include "storage/server/server.hpp"

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "tests/support/peer.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <unistd.h>

using kw_storage::TransferError;
using kw_storage::server::Server;
namespace https = kw_storage::https;
namespace kp = kw_protocol;
namespace ka = kw_protocol::action;
namespace kr = kw_protocol::receipt;
using Kind = TransferError::Kind;

namespace {

// Exercises Server against a running test peer whose port, token, certificate and store folder
// come from its published values. Record tests need no network; exchange tests queue faults and
// check how replies become errors; batch tests count round trips and read the stored files. The
// peer keeps its fault queue and request log per device, and each test has its own device name, so
// the counts are that test's alone. Faults are used up one per exchange, so they must be queued
// before the sends they are meant for.
std::string value(const char* key) { return kw_test_support::peer_value("devserver", key); }

std::shared_ptr<https::Client> client(bool trusted = true, https::Limits limits = {}) {
  // The variable is set only while the client is made, so that a later client(false) does not pick
  // up the certificate.
  if (trusted) ::setenv("KW_CA_CERT", value("CA").c_str(), 1);
  auto c = https::Client::make(limits);
  ::unsetenv("KW_CA_CERT");
  EXPECT_TRUE(c);
  return c ? *c : nullptr;
}

// Each test speaks as its own device, so that faults queued for it reach no other test.
std::string device_name() {
  // The process id keeps two runs against the same peer apart, in its queues and logs as well as
  // in file names built with unique().
  auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->name()) + "-" + std::to_string(::getpid());
}

// Default arguments are evaluated at each call, so every plain server() gets a client of its own.
Server server(std::shared_ptr<https::Client> c = client(), std::string token = value("TOKEN")) {
  return Server("https://127.0.0.1:" + value("PORT") + "/v1", device_name(), std::move(token), std::move(c));
}

std::string control_url(const std::string& path) { return "https://127.0.0.1:" + value("PORT") + path; }

// Queues faults for this test's device: one per coming exchange ({} for a normal answer).
void faults(const std::vector<nlohmann::json>& list) {
  https::Request r;
  r.method = "POST";
  r.url = control_url("/control");
  r.body = https::Body::bytes(nlohmann::json{{"device", device_name()}, {"faults", nlohmann::json(list)}}.dump());
  // A separate client carries the control request, so the connection under test is left alone. A
  // failed ASSERT here ends only this helper, not the calling test.
  auto res = client()->send(r);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200);
}

// Every request array this test's device sent, as the server received it.
nlohmann::ordered_json exchanges() {
  https::Request r;
  r.url = control_url("/log?device=" + device_name());
  auto res = client()->send(r);
  EXPECT_TRUE(res);
  // Parsing into ordered_json keeps the keys in the order they arrived, which the exact text
  // comparison with write_requests depends on.
  return res ? nlohmann::ordered_json::parse(res->body) : nlohmann::ordered_json::array();
}

std::string task_dir() { return ".kelpwick/" + std::string(32, 'a') + "/temporary/"; }
std::string unique(const std::string& stem) { return stem + "-" + device_name(); }

std::string stored(const std::string& path) {
  // Reads the peer's folder on disk directly, so the check does not rely on the client under test.
  // The "<missing>" text tells an absent file from an empty one.
  std::ifstream in(value("STORE") + "/" + path, std::ios::binary);
  if (!in) return "<missing>";
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Only a view: the string must outlive every Item built from it.
std::span<const std::uint8_t> bytes(const std::string& s) { return kw_base::encoding::bytes_of(s); }

}  // namespace

TEST(ServerRecords, StageRequestCarriesBase64AndDigest) {
  // An empty file still makes a complete request, with empty content and the digest of zero bytes.
  // Comparing the dumped text also fixes the order of the keys.
  auto empty = kw_storage::server::stage_request("p", 0, {});
  EXPECT_EQ(kp::to_json(empty).dump(),
            R"({"path":"p","op":"stage","offset":0,"content":"",)"
            R"("digest":"af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262"})");
  auto abc = kw_storage::server::stage_request("p", 9, bytes("abc"));
  const auto& stage = std::get<ka::Stage>(abc.action);
  // The offset is passed through as given and has no part in the digest, which covers only the
  // three bytes.
  EXPECT_EQ(stage.offset, 9u);
  EXPECT_EQ(stage.content, "YWJj");
  EXPECT_EQ(stage.digest, kw_base::blake3::to_hex(kw_base::blake3::hash(std::string_view("abc"))));
}

TEST(ServerRecords, CheckedCountsAndRefusals) {
  using V = std::vector<kp::Receipt>;
  // Absent is an ordinary answer, not a refusal, so it passes.
  EXPECT_TRUE(Server::checked(2, V{kr::Ok{}, kr::Absent{}}));
  struct Case {
    std::size_t count;
    V receipts;
    Kind kind;
  };
  // Failed with Conflict appears in both orders to show that position decides, not severity:
  // Failed first gives Remote, Conflict first gives Conflict.
  const Case cases[] = {
      {2, V{kr::Ok{}}, Kind::Remote},
      {1, V{kr::Ok{}, kr::Ok{}}, Kind::Remote},
      {0, V{kr::Conflict{}}, Kind::Remote},  // the count is checked first
      {2, V{kr::Ok{}, kr::Denied{}}, Kind::Connect},
      {2, V{kr::Failed{}, kr::Conflict{}}, Kind::Remote},
      {2, V{kr::Conflict{}, kr::Failed{}}, Kind::Conflict},
      {3, V{kr::Ok{}, kr::Cleanup{}, kr::Denied{}}, Kind::Cleanup},
  };
  for (const auto& c : cases) {
    auto r = Server::checked(c.count, c.receipts);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

TEST(ServerExchange, RequestsArriveAsWrittenAndReceiptsComeBack) {
  auto s = server();
  const std::string dir = unique("folder");
  const kp::Request requests[] = {{"", ka::Root{}}, {dir, ka::Directory{true}}, {dir + "/none", ka::Digest{}}};
  auto got = s.send(requests);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<kp::Receipt>{kr::Root{"kw-test-store"}, kr::Ok{}, kr::Absent{}}));
  auto log = exchanges();
  ASSERT_EQ(log.size(), 1u);
  // Compares the request array as the server logged it with the client's own serialisation, key
  // order included.
  EXPECT_EQ(log[0].dump(), kp::write_requests(requests));
  // The share's client stays usable for the next exchange.
  EXPECT_TRUE(s.call("", ka::Root{}));
}

TEST(ServerExchange, WrongReceiptCountFailsEvenWhenAllAreOk) {
  auto s = server();
  const std::string dir = unique("count");
  const kp::Request two[] = {{dir, ka::Directory{true}}, {dir, ka::Directory{true}}};
  // The first fault makes three receipts for two requests, the second leaves one; too many must
  // fail just as too few do.
  faults({nlohmann::json{{"append", {{"result", "ok"}}}}, nlohmann::json{{"drop", 1}}});
  for (int i = 0; i < 2; ++i) {
    auto r = s.send(two);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, Kind::Remote);
    EXPECT_EQ(r.error().code(), "transfer");
  }
}

TEST(ServerExchange, RepliesMapToErrors) {
  auto s = server();
  struct Case {
    nlohmann::json fault;
    Kind kind;
  };
  // The 302 case carries a body that would pass by itself, so it proves that the status is judged
  // too. The "file" receipt without a digest shows that one malformed receipt spoils the whole
  // array.
  const Case cases[] = {
      {{{"body", R"([{"result":"ok"},{"result":"denied"}])"}}, Kind::Connect},
      {{{"body", R"([{"result":"failed"},{"result":"conflict"}])"}}, Kind::Remote},
      {{{"body", R"([{"result":"conflict"},{"result":"ok"}])"}}, Kind::Conflict},
      {{{"body", R"([{"result":"ok"},{"result":"cleanup"}])"}}, Kind::Cleanup},
      {{{"body", "not json"}}, Kind::Remote},
      {{{"body", R"({"result":"ok"})"}}, Kind::Remote},
      {{{"body", R"([{"result":"ok"},{"result":"file","size":1}])"}}, Kind::Remote},
      {{{"status", 401}}, Kind::Connect},
      {{{"status", 403}}, Kind::Connect},
      {{{"status", 404}}, Kind::Remote},
      {{{"status", 500}}, Kind::Remote},
      {{{"status", 302}, {"body", R"([{"result":"ok"},{"result":"ok"}])"}}, Kind::Remote},
  };
  const kp::Request two[] = {{"a", ka::Digest{}}, {"b", ka::Digest{}}};
  for (const auto& c : cases) {
    // One fault is queued right before each exchange, so a case can never meet the fault of
    // another.
    faults({c.fault});
    auto r = s.send(two);
    ASSERT_FALSE(r) << c.fault.dump();
    EXPECT_EQ(r.error().kind, c.kind) << c.fault.dump();
  }
  // The real server's own refusal of a wrong token.
  auto intruder = server(client(), std::string(48, 'x'));
  auto r = intruder.call("", ka::Root{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "connect");
}

TEST(ServerExchange, WithoutTrustAnchorsTheFirstExchangeFails) {
  auto s = server(client(false));
  auto r = s.call("", ka::Root{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), "transfer");
  // The empty log shows that the failure came before any request reached the server, not from a
  // refusal.
  EXPECT_TRUE(exchanges().empty());
}

TEST(ServerExchange, SlowAndStalledRepliesHitTheLimits) {
  https::Limits limits;
  limits.idle = std::chrono::milliseconds(1500);
  limits.headers = std::chrono::milliseconds(1500);
  auto s = server(client(true, limits));
  // Two replies break the 1500 ms limits, one by starting late and one by stopping partway; the
  // third is only slightly delayed and is left for the last call.
  faults({nlohmann::json{{"delay", 5}}, nlohmann::json{{"stall_after", 5}, {"stall", 5}},
          nlohmann::json{{"delay", 0.2}}});
  for (int i = 0; i < 2; ++i) {
    auto r = s.call("", ka::Root{});
    ASSERT_FALSE(r) << i;
    EXPECT_EQ(r.error().kind, Kind::Remote);
  }
  // A reply well within the limits still arrives.
  auto ok = s.call("", ka::Root{});
  // This also shows that the same Server can be used again after two timed-out exchanges.
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, kp::Receipt(kr::Root{"kw-test-store"}));
}

TEST(ServerExchange, ExpectComparesTheWholeReceipt) {
  auto s = server();
  auto missing = s.expect(unique("nothing"), ka::Directory{false}, kr::Ok{});
  ASSERT_FALSE(missing);
  // The server did answer, only not with Ok, so this is a mismatch and not a Conflict or Remote
  // error.
  EXPECT_EQ(missing.error().kind, Kind::Checksum);
  EXPECT_TRUE(s.expect(unique("made"), ka::Directory{true}, kr::Ok{}));
  // A refusal is the refusal's error, not a mismatch.
  faults({nlohmann::json{{"body", R"([{"result":"conflict"}])"}}});
  auto refused = s.expect("x", ka::Discard{}, kr::Ok{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Conflict);
}

TEST(ServerBatch, SmallFilesInTwoRoundTrips) {
  auto s = server();
  std::vector<std::string> contents{"", "one", std::string(65536, 'z'), "four", "five!"};
  std::vector<std::string> paths;
  std::vector<Server::Item> items;
  for (std::size_t i = 0; i < contents.size(); ++i) paths.push_back(task_dir() + unique("f" + std::to_string(i)));
  // Items view the strings in contents, so that vector must not be resized or changed while they
  // are in use.
  for (std::size_t i = 0; i < contents.size(); ++i) items.push_back({paths[i], bytes(contents[i])});
  ASSERT_TRUE(s.batch(items));
  auto log = exchanges();
  // Five files cost two exchanges, not ten: one array of digest requests, then one of stage
  // requests.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].size(), contents.size());
  EXPECT_EQ(log[1].size(), contents.size());
  for (const auto& r : log[0]) EXPECT_EQ(r["op"], "digest");
  for (const auto& r : log[1]) EXPECT_EQ(r["op"], "stage");
  for (std::size_t i = 0; i < contents.size(); ++i) EXPECT_EQ(stored(paths[i]), contents[i]) << i;

  // Already staged: one round trip and nothing sent again.
  ASSERT_TRUE(s.batch(items));
  // Three is the two exchanges from before plus one for the digests; no stage request follows.
  EXPECT_EQ(exchanges().size(), 3u);

  // One staging file holds other content: it is discarded, then restaged with the others.
  const std::string changed = "FOUR";
  items[3].content = bytes(changed);
  ASSERT_TRUE(s.batch(items));
  log = exchanges();
  // Three earlier exchanges plus digest, discard and stage make six, so the discard is at index 4
  // and the stage at index 5.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[4][0]["op"], "discard");
  ASSERT_EQ(log[5].size(), 1u);
  EXPECT_EQ(log[5][0]["path"], paths[3]);
  EXPECT_EQ(stored(paths[3]), "FOUR");
}

TEST(ServerBatch, WrongStageReceiptsAndBadPaths) {
  auto s = server();
  const std::string content = "abc";
  Server::Item one[] = {{task_dir() + unique("g"), bytes(content)}};
  // The empty object lets the digest exchange through normally, and the second fault spoils the
  // stage reply: three bytes staged from offset 0 must end at 3, not 2.
  faults({nlohmann::json::object(), nlohmann::json{{"body", R"([{"result":"offset","next":2}])"}}});
  auto r = s.batch(one);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, Kind::Checksum);

  Server::Item outside[] = {{"data/x", bytes(content)}};
  auto refused = s.batch(outside);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Kind::Invalid);
  // The prefix is right but the last part is "..", so checking the prefix alone would not be
  // enough.
  Server::Item dotdot[] = {{".kelpwick/" + std::string(32, 'a') + "/temporary/..", bytes(content)}};
  EXPECT_FALSE(s.batch(dotdot));
  EXPECT_EQ(exchanges().size(), 2u);  // nothing was sent for the refused paths
}
