// States that once stopped every later run of a task: an interrupted reset of an operation in "intent", a folder
// the target cannot make, one file whose stored copy or path the target does not accept. On every kind of
// target the run goes on, names the path in its skips with the failure's code, and leaves the stored copy as
// it is.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include "backup/pipeline/layout.hpp"
#include "harness.hpp"

namespace {

using kw_backup::Phase;
using kw_backup::Progress;
using kw_test_pipeline::Harness;
using kw_test_pipeline::Peer;
using kw_test_pipeline::read_file;
namespace fs = std::filesystem;
namespace pipeline = kw_backup::pipeline;

std::string skips(Harness& h) {
  std::string out;
  auto q = h.db.prepare("SELECT path, code FROM skipped ORDER BY path");
  while (q && q->step().value_or(false)) out += (out.empty() ? "" : ",") + q->text(0) + ":" + q->text(1);
  return out;
}

// What the target holds at `relative` below the destination ("" when nothing).
std::string stored(Harness& h, const std::string& relative) {
  const fs::path p = h.target.view(h.scratch) / h.task.destination / relative;
  return fs::is_regular_file(p) ? read_file(p) : "";
}

std::string version(Harness& h, const std::string& relative, std::uint64_t number) {
  const fs::path p = h.target.view(h.scratch) / pipeline::history_path(h.task.id, relative, number);
  return fs::is_regular_file(p) ? read_file(p) : "";
}

bool stages_left(Harness& h) {
  const fs::path t = h.target.view(h.scratch) / ".kelpwick" / h.task.id / "temporary";
  return fs::exists(t) && !fs::is_empty(t);
}

// The run stops right after the operation of `path` entered "intent" with its stage complete: as a kill there
// leaves it. `partial` (S3) also puts half the content at the stage path, as an upload aborted half-way would.
pipeline::Hook stop_in_intent(Harness& h, const std::string& path, const std::string& partial) {
  return [&h, path, partial](const Progress& p) -> kw_backup::Result<void> {
    if (p.phase != Phase::Verify) return {};
    if (!partial.empty()) {
      auto q = h.db.query("SELECT operation FROM pending WHERE path = ?1", path);
      if (q && q->step().value_or(false)) h.target.put(pipeline::stage_path(h.task.id, q->text(0)), partial);
    }
    EXPECT_TRUE(h.db.run("UPDATE pending SET state = 'intent', timestamp = 1 WHERE path = ?1", path));
    return kw_backup::fail(kw_backup::Error::Kind::Cancelled);
  };
}

// A reset cut off between discarding the stage and queueing the row again: the first write of "queued" fails.
constexpr const char* kRefuseQueued = R"(CREATE TRIGGER refuse_queued BEFORE UPDATE OF state ON pending
  WHEN NEW.state = 'queued' BEGIN SELECT RAISE(ABORT, 'cut off'); END)";

TEST(Recovery, ResetOfAnIntentOperationCutOffQueuesItAgain) {
  struct Case {
    Peer peer;
    bool replaces;  // a changed file (archives the old copy) or a new path
    bool partial;   // the stage holds half the content (S3)
  };
  std::vector<Case> cases;
  for (Peer p : kw_test_pipeline::kEveryPeer) {
    cases.push_back({p, true, false});
    cases.push_back({p, false, false});
  }
  cases.push_back({Peer::S3, true, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(kw_test_pipeline::name_of(c.peer) + (c.replaces ? " replacing" : " new") +
                 (c.partial ? " partial stage" : ""));
    Harness h(c.peer, "reset");
    h.write("a.txt", "one");
    ASSERT_EQ(h.run().code(), "ok");
    const std::string path = c.replaces ? "a.txt" : "n.txt";
    const std::string content(70000, c.replaces ? 't' : 'n');
    h.write(path, content);
    ASSERT_EQ(h.run(stop_in_intent(h, path, c.partial ? content.substr(0, 30000) : "")).code(), "cancelled");

    ASSERT_TRUE(h.db.exec(kRefuseQueued));
    EXPECT_EQ(h.run().code(), "database");
    ASSERT_TRUE(h.db.exec("DROP TRIGGER refuse_queued"));

    for (int run = 0; run < 2; ++run) ASSERT_EQ(h.run().code(), "ok") << "run " << run;
    EXPECT_EQ(stored(h, path), content);
    if (c.replaces) {
      EXPECT_EQ(version(h, path, 1), "one");
    }
    EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
    EXPECT_EQ(skips(h), "");
    EXPECT_FALSE(stages_left(h));
  }
}

// A folder path longer than any of the targets stores below its prefix, yet short enough for this machine.
std::string too_long_folder(const Harness& h) {
  const std::size_t room = 4090 - h.source.string().size();
  std::string out(200, 'd');
  while (out.size() + 201 <= room) out += "/" + std::string(200, 'd');
  if (out.size() + 2 <= room) out += "/" + std::string(std::min<std::size_t>(200, room - out.size() - 1), 'e');
  return out;
}

TEST(Recovery, FolderTheTargetCannotMakeIsSkippedOnEveryRunUntilItIsGone) {
  for (Peer peer : kw_test_pipeline::kEveryPeer) {
    SCOPED_TRACE(kw_test_pipeline::name_of(peer));
    // SMB and the device server store paths of this length: there the folder is simply backed up.
    const bool refused = peer != Peer::Smb && peer != Peer::Server;
    // A long target folder, so that the path is too long there while the source can still hold it.
    Harness h(peer, peer == Peer::Server ? "deep" : "deep" + std::string(180, 'p'));
    h.write("a.txt", "a");
    const std::string deep = too_long_folder(h);
    h.mkdir(deep);
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(run);
      h.write("b" + std::to_string(run), "b");
      ASSERT_EQ(h.run().code(), "ok");
      EXPECT_EQ(stored(h, "b" + std::to_string(run)), "b");
      const std::string s = skips(h);
      if (refused) {
        EXPECT_EQ(s.rfind(std::string(200, 'd'), 0), 0u) << s;
        EXPECT_EQ(h.count("SELECT count(*) FROM skipped"), 1);
      } else {
        EXPECT_EQ(s, "");
        EXPECT_EQ(h.count("SELECT count(*) FROM latest WHERE length(path) = " + std::to_string(deep.size())), 1);
      }
      EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
    }
    EXPECT_EQ(stored(h, "a.txt"), "a");
    fs::remove_all(h.source / deep.substr(0, 200));
    ASSERT_EQ(h.run().code(), "ok");
    EXPECT_EQ(skips(h), "");
  }
}

// Where a batch is staged before it is published (WebDAV), a file inside a folder the target then refuses was
// already staged: its stage goes with it.
TEST(Recovery, StagesWrittenAheadInsideARefusedFolderAreDiscarded) {
  Harness h(Peer::Webdav, "refused");
  h.write("a.txt", "a");
  ASSERT_EQ(h.run().code(), "ok");
  h.target.put(h.task.destination + "/d", "a file where the folder goes");
  h.write("d/x.txt", "x");
  h.write("d/y.txt", "y");
  h.write("e.txt", "e");
  ASSERT_EQ(h.run().code(), "ok");
  EXPECT_EQ(skips(h), "d:conflict");
  EXPECT_EQ(stored(h, "e.txt"), "e");
  EXPECT_EQ(stored(h, "d"), "a file where the folder goes");
  EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
  EXPECT_FALSE(stages_left(h));
}

// Files of at most this size fit the local temporary space the direct targets stage through in this test.
constexpr rlim_t kTemporarySpace = 1 << 20;

struct Trouble {
  const char* name;
  bool direct_only;  // only direct servers other than SFTP stage through a local temporary copy
  std::function<void(Harness&)> before;  // after a first run stored "f.txt" and "g.txt"
  const char* code;
  std::string kept;  // what the target keeps at "f.txt" ("" for nothing)
};

TEST(Recovery, FailureOfOnePathSkipsItAndTheRunGoesOn) {
  const std::vector<Trouble> troubles = {
      {"stored copy altered, file touched", false,
       [](Harness& h) {
         h.target.put(h.task.destination + "/f.txt", "altered on the server");
         h.write("f.txt", "f");
       },
       "conflict", "altered on the server"},
      {"stored copy altered, file changed", false,
       [](Harness& h) {
         h.target.put(h.task.destination + "/f.txt", "altered on the server");
         h.write("f.txt", "f, second version");
       },
       "conflict", "altered on the server"},
      {"stored copy deleted, file changed", false,
       [](Harness& h) {
         h.target.remove(h.task.destination + "/f.txt");
         h.write("f.txt", "f, second version");
       },
       "conflict", ""},
      {"a new path placed on the server by hand", false,
       [](Harness& h) {
         h.write("h.txt", "h");
         h.target.put(h.task.destination + "/h.txt", "placed by hand");
       },
       "conflict", "f"},
      {"larger than the temporary space", true,
       [](Harness& h) { h.write("f.txt", std::string(2 * kTemporarySpace, 'x')); }, "transfer", "f"},
  };
  ::signal(SIGXFSZ, SIG_IGN);  // a write over the file size limit fails with EFBIG instead
  for (const auto& t : troubles) {
    for (Peer peer : kw_test_pipeline::kEveryPeer) {
      const bool copies = peer != Peer::Smb && peer != Peer::Server && peer != Peer::Sftp;
      if (t.direct_only && !copies) continue;
      SCOPED_TRACE(std::string(t.name) + " on " + kw_test_pipeline::name_of(peer));
      Harness h(peer, "trouble");
      h.write("f.txt", "f");
      h.write("g.txt", "g");
      ASSERT_EQ(h.run().code(), "ok");
      t.before(h);
      const std::string path = std::string(t.name).starts_with("a new path") ? "h.txt" : "f.txt";
      h.write("g.txt", "g, second version");
      h.write("z.txt", "z");
      rlimit old{};
      ::getrlimit(RLIMIT_FSIZE, &old);
      rlimit small{kTemporarySpace, old.rlim_max};
      if (t.direct_only) ::setrlimit(RLIMIT_FSIZE, &small);
      auto out = h.run();
      if (t.direct_only) ::setrlimit(RLIMIT_FSIZE, &old);
      ASSERT_EQ(out.code(), "ok");
      EXPECT_EQ(skips(h), path + ":" + t.code);
      EXPECT_EQ(stored(h, "g.txt"), "g, second version");
      EXPECT_EQ(version(h, "g.txt", 1), "g");
      EXPECT_EQ(stored(h, "z.txt"), "z");
      EXPECT_EQ(stored(h, "f.txt"), t.kept);
      if (path == "h.txt") {
        EXPECT_EQ(stored(h, "h.txt"), "placed by hand");
      }
      EXPECT_EQ(h.count("SELECT count(*) FROM pending"), 0);
      // Still to do: the next run tries the path again.
      EXPECT_EQ(h.db.scalar("SELECT dirty FROM entries WHERE path = ?1", path).value_or(std::nullopt), 1);
      EXPECT_FALSE(stages_left(h));
    }
  }
}

// SFTP stages straight from the source: a file larger than the local temporary space is backed up all the same.
TEST(Recovery, SftpStagesWithoutALocalCopy) {
  Harness h(Peer::Sftp, "nocopy");
  const std::string big(2 * kTemporarySpace, 'y');
  h.write("f.txt", big);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ::getrlimit(RLIMIT_FSIZE, &old);
  rlimit small{kTemporarySpace, old.rlim_max};
  ::setrlimit(RLIMIT_FSIZE, &small);
  auto out = h.run();
  ::setrlimit(RLIMIT_FSIZE, &old);
  ASSERT_EQ(out.code(), "ok");
  EXPECT_EQ(skips(h), "");
  EXPECT_EQ(stored(h, "f.txt"), big);
  EXPECT_FALSE(stages_left(h));
}

}  // namespace
