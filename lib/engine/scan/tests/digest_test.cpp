// Digests of single files and their re-checks, the access-time bookkeeping and the small helpers of the walk.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "base/blake3.hpp"
#include "base/encoding.hpp"
#include "engine/scan/scan.hpp"
#include "engine/scan/tests/support.hpp"
#include "tests/support/fault_env.hpp"

using namespace kw_engine::scan;
using namespace scan_test;

namespace {

std::string hex(const Signature& s) { return kw_base::blake3::to_hex(s.digest); }

TEST(Signature, ShortReadsDoNotEndTheFile) {
  // A read that delivers less than asked is not the end of the file; only a read of nothing is.
  auto s = make_source("short");
  const fs::path f = s.root / "f";
  // The odd 17 bytes make the size a multiple of neither 4093 nor 1 MiB, so with either cap the
  // last piece of data is shorter than the cap.
  write_file(f, pattern(3 * 1048576 + 17));
  for (std::size_t cap : {0u, 4093u, 1u << 20}) {
    SCOPED_TRACE(cap);
    kw_test_support::FaultEnv env;
    env.cap_reads(cap);
    auto sig = signature(f, *metadata(f), env);
    ASSERT_TRUE(sig) << sig.error().code();
    EXPECT_EQ(hex(*sig), b3sum(f));
    EXPECT_EQ(sig->size, 3u * 1048576 + 17);
  }
}

TEST(Signature, EmptyFileHasTheDigestOfNoBytes) {
  auto s = make_source("empty");
  write_file(s.root / "e", "");
  auto sig = signature(s.root / "e", *metadata(s.root / "e"));
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size, 0u);
  EXPECT_EQ(sig->digest, kw_base::blake3::hash(std::string_view()));
  // Only the permission bits are expected; with the file type included, a regular file would show
  // 0100644.
  EXPECT_EQ(sig->mode, 0644u);
}

TEST(Signature, AFileThatChangesIsReportedAsChanged) {
  auto s = make_source("changes");
  const fs::path f = s.root / "f";
  struct Case {
    const char* what;
    std::function<void()> during;  // runs after the first 1 MiB was read
    std::function<void()> before;  // runs after the walk saw the file
  };
  const Case cases[] = {
      {"grows", [&] { std::ofstream(f, std::ios::app) << "more"; }, nullptr},
      {"mtime", [&] {
         // UTIME_OMIT leaves the access time alone and only the modification time is set, so size
         // and content stay the same and cannot give the change away.
         struct timespec t[2] = {{0, UTIME_OMIT}, {12345, 0}};
         ::utimensat(AT_FDCWD, f.c_str(), t, 0);
       }, nullptr},
      {"replaced", nullptr, [&] {
         // The replacement has the same length as the file it displaces, so the size alone cannot
         // tell them apart.
         write_file(s.root / "new", pattern(2 * 1048576));
         fs::rename(s.root / "new", f);
       }},
      {"shrinks", [&] { fs::resize_file(f, 1048576 + 5); }, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Restores the full 2 MiB that an earlier case may have altered. The metadata must be read
    // after this write and before c.before(), or the test's own setup would count as the change.
    write_file(f, pattern(2 * 1048576));
    auto walked = *metadata(f);
    if (c.before) c.before();
    bool done = false;
    ScanProgress p{[&](std::uint64_t, std::uint64_t) {
      // The flag limits the change to the first progress report, and returning true lets the read
      // go on so that it can notice.
      if (c.during && !done) c.during();
      done = true;
      return true;
    }};
    auto sig = signature_with_progress(f, walked, p);
    ASSERT_FALSE(sig);
    EXPECT_EQ(sig.error().code(), "changed");
  }
}

TEST(Signature, CancelStopsWithinOneChunk) {
  auto s = make_source("cancel");
  write_file(s.root / "big", pattern(8 * 1048576));
  // Refuses at the first report, so exactly 1 MiB of the 8 is counted when the read stops.
  ScanProgress p{[](std::uint64_t, std::uint64_t) { return false; }};
  auto sig = signature_with_progress(s.root / "big", *metadata(s.root / "big"), p);
  ASSERT_FALSE(sig);
  EXPECT_EQ(sig.error().code(), "cancelled");
  EXPECT_EQ(p.bytes, 1048576u);
}

TEST(Signature, OpenFailuresCarryTheirSkipCode) {
  auto s = make_source("open");
  // Nothing opens the other end of this FIFO, so a blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((s.root / "fifo").c_str(), 0644), 0);
  fs::create_symlink("fifo", s.root / "link");
  auto md = *metadata(s.root / "fifo");
  auto fifo = signature(s.root / "fifo", md);  // opened without blocking, then refused as not a file
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().code(), "changed");
  auto link = signature(s.root / "link", *metadata(s.root / "link"));
  ASSERT_FALSE(link);
  EXPECT_EQ(link.error().code(), "readFailed") << "a final link is never followed (ELOOP)";
  // A missing file has no metadata to pass, so the FIFO's stands in; the expected code shows that
  // the failed open is what gets reported.
  auto gone = signature(s.root / "gone", md);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().code(), "sourceMissing");
}

TEST(SourceCode, MapsErrnoKinds) {
  const std::pair<int, std::string_view> cases[] = {
      {EACCES, "sourceDenied"}, {EPERM, "sourceDenied"},   {ENOENT, "sourceMissing"}, {ENOTDIR, "sourceMissing"},
      {ENETUNREACH, "sourceMissing"}, {ENOTCONN, "sourceMissing"}, {EIO, "readFailed"}, {ELOOP, "readFailed"}};
  for (auto [e, code] : cases) EXPECT_EQ(source_code({e, std::generic_category()}), code) << e;
}

TEST(RecordRead, KeepsTheLatestForeignAccess) {
  auto s = make_source("atime");
  auto b = bind_source(s.root, s.index);
  ASSERT_TRUE(b);
  ASSERT_TRUE(b->db.exec("INSERT INTO entries(path, digest, size, seen, accessed, observed) VALUES ('f', x'00', 1, 1, 100, 200)"));
  // Fills in the access time alone, the one field these steps vary.
  auto at = [](std::int64_t sec) {
    Metadata m;
    m.accessed = FileTime{sec, 0};
    return m;
  };
  struct Step {
    std::int64_t before, after, accessed, observed;
  };
  // Our own read (before equals what we observed last) does not count; someone else's later access does;
  // accessed never moves backwards.
  const Step steps[] = {{200, 300, 100, 300}, {400, 450, 400, 450}, {50, 460, 400, 460}};
  // The steps share one row and depend on their order. It starts at accessed 100, observed 200.
  // Before 200 equals observed, so accessed stays 100 and observed becomes 300. Then 400 differs
  // from 300 and is later than 100, so accessed becomes 400. Last, 50 differs from 450 but is
  // older than 400, so accessed stays.
  for (const auto& st : steps) {
    ASSERT_TRUE(record_read(b->db, "f", at(st.before), at(st.after)));
    EXPECT_EQ(*b->db.scalar("SELECT accessed FROM entries"), st.accessed);
    EXPECT_EQ(*b->db.scalar("SELECT observed FROM entries"), st.observed);
  }
}

TEST(Helpers, TimestampsQuotedFormsAndFreeSpace) {
  // Nanoseconds are dropped, and a time before 1970 yields no value rather than a negative one.
  EXPECT_EQ(timestamp(FileTime{5, 999}), 5);
  EXPECT_EQ(timestamp(FileTime{-1, 0}), std::nullopt);
  EXPECT_EQ(timestamp(std::nullopt), std::nullopt);

  // The literal is split because a hex escape takes in every hex digit that follows, and "b" is
  // one.
  EXPECT_EQ(quoted_form("a\xff" "b"), "\"a\\xFFb\"");
  EXPECT_EQ(quoted_form("q\"\\\n\x01"), "\"q\\\"\\\\\\n\\u{1}\"");
  // The first two bytes are valid UTF-8 and pass through whole; the other three would encode
  // U+D800, so each is escaped by itself.
  EXPECT_EQ(quoted_form("\xc3\xa9\xed\xa0\x80"), "\"\xc3\xa9\\xED\\xA0\\x80\"") << "a surrogate is not UTF-8";

  auto free = available_bytes(fs::temp_directory_path());
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
  // The explicit length keeps the NUL inside the path. Passed on as a C string it would end after
  // "a" and name a different path, so an error is expected.
  auto nul = available_bytes(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), std::errc::invalid_argument);
}

}  // namespace
