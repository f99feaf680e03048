/*
 * Pins the exact JSON text of the backup records and the way an endpoint is read back from JSON.
 * The writer tests build a record, compare its whole text, then mostly change fields and compare
 * again, so key order, the null for an unset optional and the spelling of each enum value are all
 * fixed. Records are written either whole, through to_text or js::Value, or through write_fields
 * into an object that then gets further keys. The last test goes the other way and feeds
 * read_endpoint accepted and refused documents.
 */
#include <gtest/gtest.h>

#include "backup/records/records.hpp"

namespace js = kw_base::json;
namespace rt = kw_engine::retention;
using namespace kw_backup;

namespace {
// The two retentions cover both shapes of on_delete: keep writes "when" alone, while next_backup
// adds a "scope" key.
const rt::Retention keep_all{rt::OnDelete::keep(), rt::OnChange::All};
const rt::Retention ten_next{rt::OnDelete::next_backup(rt::DeleteScope::CurrentAndHistory), rt::OnChange::LastTen};

// Leaves last, error, success and run_id unset and the counters and flags at their defaults, which
// the first expected text shows as null, 0 and false. Each caller gets its own copy to change.
Task fresh_task() {
  return Task{.id = "0123456789abcdef0123456789abcdef",
              .name = "Photos",
              .source = "/home/ann/Photos",
              .target = "fedcba9876543210fedcba9876543210",
              .destination = "data/00112233aabbccdd/0123456789abcdef0123456789abcdef",
              .schedule = schedule::Daily{"02:00"},
              .next_at = 1700000000,
              .retention = keep_all};
}
}  // namespace

TEST(Records, EndpointAndTarget) {
  Target t{.id = "fedcba9876543210fedcba9876543210",
           .cleanup = true,
           .endpoint = {"NAS", "//nas/photos", 445, "backup"},
           .checked = 1700000000};
  EXPECT_EQ(to_text(t),
            R"({"id":"fedcba9876543210fedcba9876543210","cleanup":true,)"
            R"("endpoint":{"name":"NAS","unc":"//nas/photos","port":445,"username":"backup"},)"
            R"("checked":1700000000,"error":null})");
  // The second state turns the null error into a string and uses a negative time, which must come
  // out with its sign.
  t.cleanup = false;
  t.error = "connect";
  t.checked = -5;
  EXPECT_EQ(to_text(t),
            R"({"id":"fedcba9876543210fedcba9876543210","cleanup":false,)"
            R"("endpoint":{"name":"NAS","unc":"//nas/photos","port":445,"username":"backup"},)"
            R"("checked":-5,"error":"connect"})");
}

TEST(Records, TaskWithoutAndWithRuns) {
  Task t = fresh_task();
  EXPECT_EQ(to_text(t),
            R"({"id":"0123456789abcdef0123456789abcdef","name":"Photos","source":"/home/ann/Photos",)"
            R"("target":"fedcba9876543210fedcba9876543210",)"
            R"("destination":"data/00112233aabbccdd/0123456789abcdef0123456789abcdef",)"
            R"("last":null,"error":null,"success":null,"schedule":{"frequency":"daily","time":"02:00"},)"
            R"("next_at":1700000000,"retention":{"on_delete":{"when":"keep"},"on_change":"all"},)"
            R"("run_id":null,"skipped":0,"deferred":false,"denied":false})");

  // A task whose newest run is still going on, embedded in a row that adds keys of its own after the task's.
  t.schedule = schedule::Manual{};
  // An empty next_at must still be written, as null; leaving the key out would change the text.
  t.next_at.reset();
  t.retention = ten_next;
  t.last = 1700000100;
  t.error = "busy";
  t.success = 1690000000;
  t.run_id = 42;
  t.skipped = 3;
  t.deferred = true;
  t.denied = true;
  js::Value row = js::Value::object();
  // write_fields adds to the object it is given instead of replacing it. "status", set afterwards,
  // must come out last, so the object has to keep insertion order rather than sort its keys.
  write_fields(row, t);
  row["status"] = "running";
  EXPECT_EQ(js::dump(row),
            R"({"id":"0123456789abcdef0123456789abcdef","name":"Photos","source":"/home/ann/Photos",)"
            R"("target":"fedcba9876543210fedcba9876543210",)"
            R"("destination":"data/00112233aabbccdd/0123456789abcdef0123456789abcdef",)"
            R"("last":1700000100,"error":"busy","success":1690000000,"schedule":{"frequency":"manual"},)"
            R"("next_at":null,"retention":{"on_delete":{"when":"nextBackup","scope":"currentAndHistory"},)"
            R"("on_change":"lastTen"},"run_id":42,"skipped":3,"deferred":true,"denied":true,"status":"running"})");
}

TEST(Records, RunStillRunningAndFinished) {
  // The type is qualified because the test body is a member of a class derived from testing::Test,
  // whose own member function Run would otherwise hide it.
  kw_backup::Run r{.task = "0123456789abcdef0123456789abcdef", .name = "Photos", .started = 1700000000,
        .retention = keep_all, .run_id = 7};
  EXPECT_EQ(to_text(r),
            R"({"task":"0123456789abcdef0123456789abcdef","name":"Photos","started":1700000000,"finished":null,)"
            R"("error":null,"files":0,"bytes":0,"scheduled_at":null,"incremental":null,"scanned_bytes":null,)"
            R"("retention":{"on_delete":{"when":"keep"},"on_change":"all"},"cleaned":0,"cleaned_bytes":0,)"
            R"("cleanup_pending":false,"run_id":7,"skipped":0,"deferred":false})");
  r.finished = 1700000500;
  r.error = "cancelled";
  r.files = 12;
  // The largest 64-bit unsigned value, 2^64 - 1. Passing through a signed integer or a double on
  // the way to the text would alter it.
  r.bytes = 18446744073709551615ull;
  r.scheduled_at = 1699999980;
  // A set optional holding false or 0 is not the same as an empty one: incremental and
  // scanned_bytes were null above and must now read false and 0.
  r.incremental = false;
  r.scanned_bytes = 0;
  r.retention = ten_next;
  r.cleaned = 2;
  r.cleaned_bytes = 4096;
  r.cleanup_pending = true;
  r.skipped = 1;
  r.deferred = true;
  EXPECT_EQ(to_text(r),
            R"({"task":"0123456789abcdef0123456789abcdef","name":"Photos","started":1700000000,)"
            R"("finished":1700000500,"error":"cancelled","files":12,"bytes":18446744073709551615,)"
            R"("scheduled_at":1699999980,"incremental":false,"scanned_bytes":0,)"
            R"("retention":{"on_delete":{"when":"nextBackup","scope":"currentAndHistory"},"on_change":"lastTen"},)"
            R"("cleaned":2,"cleaned_bytes":4096,"cleanup_pending":true,"run_id":7,"skipped":1,"deferred":true})");
}

TEST(Records, VersionIssueListing) {
  Version v{.path = "a/b.txt", .number = 3, .size = 10, .timestamp = 1700000000, .current = true, .retained = 3};
  EXPECT_EQ(to_text(v), R"({"path":"a/b.txt","number":3,"size":10,"timestamp":1700000000,"mode":null,)"
                        R"("current":true,"retained":3,"protected":false,"managed":false})");
  // The literal is octal, while JSON has only decimal numbers: 32768 + 6*64 + 4*8 + 4 = 33188.
  v.mode = 0100644;
  v.current = false;
  // The member ends in an underscore because protected is a C++ keyword; the JSON key has none.
  v.protected_ = true;
  v.managed = true;
  EXPECT_EQ(to_text(v), R"({"path":"a/b.txt","number":3,"size":10,"timestamp":1700000000,"mode":33188,)"
                        R"("current":false,"retained":3,"protected":true,"managed":true})");

  // Quotes inside a path must come out escaped. The expected text is a raw string, so its
  // backslashes are literal characters.
  EXPECT_EQ(to_text(SourceIssue{"sourceDenied", "x/\"q\".txt"}), R"({"code":"sourceDenied","path":"x/\"q\".txt"})");
  EXPECT_EQ(to_text(Listing{}), R"({"folders":[],"limited":false})");
  EXPECT_EQ(to_text(Listing{{"Photos", "Ünïcode"}, true}), R"({"folders":["Photos","Ünïcode"],"limited":true})");
  // A list of records is an array of their objects.
  EXPECT_EQ(to_text(std::vector<SourceIssue>{{"sourceLink", "l"}, {"readFailed", "r"}}),
            R"([{"code":"sourceLink","path":"l"},{"code":"readFailed","path":"r"}])");
}

TEST(Records, ProgressPlainAndEmbedded) {
  Progress p{.run_id = 9};
  // Everything after "phase" for a record where only run_id was given.
  const std::string zeros =
      R"("done":0,"total":0,"files":0,"bytes":0,"incremental":false,"scanned_entries":0,"scanned_bytes":0,)"
      R"("checked_files":0,"file_bytes":0,"file_size":0,"manifested":0,"manifest_batch":0,"cleaned":0,)"
      R"("cleaned_bytes":0,"skipped":0,"deferred":false)";
  EXPECT_EQ(to_text(p), R"({"run_id":9,"phase":"scan",)" + zeros + "}");

  // The values follow declaration order, and the counters from done to skipped run from 1 to 14,
  // so two swapped counters would show in the text.
  p = Progress{9, Phase::CheckConnection, 1, 2, 3, 4, true, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, true};
  js::Value message = js::Value::object();
  write_fields(message, p);
  message["paused"] = false;
  EXPECT_EQ(js::dump(message),
            R"({"run_id":9,"phase":"checkConnection","done":1,"total":2,"files":3,"bytes":4,"incremental":true,)"
            R"("scanned_entries":5,"scanned_bytes":6,"checked_files":7,"file_bytes":8,"file_size":9,)"
            R"("manifested":10,"manifest_batch":11,"cleaned":12,"cleaned_bytes":13,"skipped":14,"deferred":true,)"
            R"("paused":false})");

  // The table is written by hand; a new phase is tested only once it gets an entry here.
  const std::pair<Phase, const char*> phases[] = {
      {Phase::Scan, "scan"},         {Phase::Preflight, "preflight"}, {Phase::CheckConnection, "checkConnection"},
      {Phase::Checking, "checking"}, {Phase::Upload, "upload"},       {Phase::Verify, "verify"},
      {Phase::Published, "published"}, {Phase::Manifest, "manifest"}, {Phase::Cleaning, "cleaning"},
      {Phase::Finalizing, "finalizing"}};
  for (auto [phase, text] : phases) EXPECT_EQ(name(phase), text);
}

TEST(Records, TextThatIsNotUtf8IsWrittenWithReplacements) {
  // A path straight from the file system may hold any bytes; the writer neither throws nor emits invalid JSON.
  Task t = fresh_task();
  // In UTF-8, 0xe9 opens a three-byte sequence that the slash cuts short, and 0xff never occurs.
  // Each becomes one U+FFFD (EF BF BD), and the slash survives.
  t.source = std::string("/home/ann/caf\xe9/\xff");
  // The replacement has to happen while the value is built, since the strict dump below throws on
  // ill-formed strings.
  js::Value row = js::Value(t);
  EXPECT_NO_THROW((void)row.dump());  // nlohmann's strict serialiser: no ill-formed text left inside
  auto back = js::parse_strict(to_text(t));
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)["source"], "/home/ann/caf\xEF\xBF\xBD/\xEF\xBF\xBD");

  // 0xc3 expects one continuation byte and "(" is none, so only 0xc3 is replaced and the
  // parenthesis stays.
  SourceIssue issue{"invalidName", std::string("dir/\xc3(")};
  EXPECT_EQ(to_text(issue), "{\"code\":\"invalidName\",\"path\":\"dir/\xEF\xBF\xBD(\"}");
  // A continuation byte with nothing before it, as the whole path.
  Version v{.path = std::string("\x80"), .number = 1};
  EXPECT_NO_THROW((void)js::Value(v).dump());
  EXPECT_NO_THROW((void)js::Value(Listing{{std::string("\xfe")}, false}).dump());
}

TEST(Records, EndpointIsReadBackFromTheInterface) {
  const Endpoint nas{"NAS", "//nas/photos", 445, "backup"};
  // An endpoint may be an object with its keys in any order and unknown keys ignored, or an array
  // with the four values in declaration order.
  for (const char* doc : {R"({"name":"NAS","unc":"//nas/photos","port":445,"username":"backup"})",
                          R"({"username":"backup","extra":[1],"port":445,"unc":"//nas/photos","name":"NAS"})",
                          R"(["NAS","//nas/photos",445,"backup"])"}) {
    auto e = read_endpoint(js::parse_strict(doc).value());
    ASSERT_TRUE(e) << doc << ": " << e.error().message;
    EXPECT_EQ(*e, nas);
  }
  EXPECT_EQ(read_endpoint(js::Value(nas)).value(), nas);
  // 65535 and 0 are the ends of the 16-bit range, and both are accepted.
  EXPECT_EQ(read_endpoint(js::parse_strict(R"(["a","b",65535,"c"])").value()).value().port, 65535);
  EXPECT_EQ(read_endpoint(js::parse_strict(R"(["a","b",0,"c"])").value()).value().port, 0);

  // Messages are matched as substrings, so the text around them may vary. Unlike an unknown object
  // key, an extra array element is an error. Ports are not converted: 445.0 and "445" are refused
  // although their value would fit.
  const std::pair<const char*, const char*> bad[] = {
      {R"(["NAS","//nas/photos",445])", "invalid length 3, expected struct Endpoint"},
      {R"(["NAS","//nas/photos",445,"backup","x"])", "invalid length 5"},
      {R"({"name":"NAS","unc":"//nas","port":445})", "missing field `username`"},
      {R"({"name":"NAS","unc":"//nas","port":65536,"username":"u"})", "expected u16"},
      {R"({"name":"NAS","unc":"//nas","port":-1,"username":"u"})", "expected u16"},
      {R"({"name":"NAS","unc":"//nas","port":445.0,"username":"u"})", "invalid type: floating point"},
      {R"({"name":"NAS","unc":"//nas","port":"445","username":"u"})", "invalid type: string"},
      {R"({"name":null,"unc":"//nas","port":445,"username":"u"})", "invalid type: null, expected a string"},
      {R"("//nas")", "expected struct Endpoint"},
  };
  for (auto [doc, message] : bad) {
    auto e = read_endpoint(js::parse_strict(doc).value());
    // Stops the test here, because the next line reads the error, which exists only when reading
    // failed.
    ASSERT_FALSE(e) << doc;
    EXPECT_NE(e.error().message.find(message), std::string::npos) << doc << ": " << e.error().message;
  }
}
