// Transfers against a real smbd: what the server holds afterwards is checked locally and with smbclient.
#include <gtest/gtest.h>

#include "base/blake3.hpp"
#include "storage/smb/share_backend.hpp"
#include "storage/smb/tests/peer_support.hpp"

namespace {

using kw_storage::TransferError;
using kw_storage::smb::test::SmbPeer;
namespace transfer = kw_storage::smb::transfer;
namespace smb2 = kw_platform::smb2;
namespace blake3 = kw_base::blake3;
using K = TransferError::Kind;

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7919) & 0xff);
  return s;
}

using SmbTransfer = SmbPeer;

TEST_F(SmbTransfer, PathsAreCheckedBeforeAnythingIsSent) {
  auto share = open();
  ASSERT_TRUE(share);
  auto full = share->path("a/b c/d.txt");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->folder, folder + "\\a\\b c\\d.txt");
  EXPECT_EQ(full->share, share_name());
  for (const char* bad : {"", "/a", "a/", "a//b", "a/../b", "a/b.", "a:b"}) {
    EXPECT_EQ(share->path(bad).error().kind, K::Invalid) << bad;
    EXPECT_EQ(share->reader(bad, false).error().kind, K::Invalid) << bad;
    EXPECT_EQ(share->digest(bad).error().kind, K::Invalid) << bad;
    EXPECT_EQ(share->open_directory(bad, smb2::Disposition::FILE_OPEN_IF).error().kind, K::Invalid) << bad;
  }
  // Staging operations accept only the staging area.
  for (const char* outside : {"data/x/temporary/f", "temporary/f", ".kelpwick/temporary", "x/.kelpwick/a/temporary/f",
                              ".kelpwick/temporary/x", ".kelpwick/t/temporary/f",
                              ".kelpwick/0123456789abcdef0123456789abcdef/temporary/a/b"}) {
    EXPECT_EQ(share->discard_stage(outside).error().kind, K::Invalid) << outside;
    EXPECT_EQ(share->create_stage(outside).error().kind, K::Invalid) << outside;
  }
  EXPECT_FALSE(std::filesystem::exists(local("temporary")));
}

TEST_F(SmbTransfer, AbsentOnlyWhenTheNameIsNotFound) {
  put("dir/file", "x");
  auto share = open();
  ASSERT_TRUE(share);
  auto missing = share->reader("dir/none", false);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_FALSE(share->digest("dir/none").value());

  auto no_parent = share->reader("nodir/file", false);  // a missing parent is an error, not absence
  ASSERT_FALSE(no_parent);
  EXPECT_EQ(no_parent.error().kind, K::Smb);
  EXPECT_EQ(no_parent.error().smb.status, smb2::STATUS_OBJECT_PATH_NOT_FOUND);
  EXPECT_EQ(share->digest("nodir/file").error().kind, K::Smb);

  EXPECT_EQ(share->reader("dir", false).error().kind, K::Conflict);  // a folder where a file is expected
}

TEST_F(SmbTransfer, DfsReferralsAreNotFollowed) {
  // The link lives at the share root; a target folder there is the root itself.
  auto t = target();
  t.folder.clear();
  auto client = kw_storage::smb::connect(t, port, user(), password());
  ASSERT_TRUE(client);
  auto share = transfer::Share::make(t, std::move(*client));
  auto link = share.reader(value("SMB_DFS_LINK"), false);
  ASSERT_FALSE(link) << "a referral was followed or taken for a file";
  EXPECT_EQ(link.error().kind, K::Smb);
  EXPECT_NE(link.error().smb.status, smb2::STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(SmbTransfer, StageWriteAndDigest) {
  mkdir(".kelpwick/0123456789abcdef0123456789abcdef/temporary");
  auto share = open();
  ASSERT_TRUE(share);
  const std::string path = ".kelpwick/0123456789abcdef0123456789abcdef/temporary/upload";
  const std::string content = pattern(3 * 65536 + 11);
  {
    auto file = share->create_stage(path);
    ASSERT_TRUE(file) << file.error().smb.what;
    EXPECT_EQ(file->size(), 0u);
    for (std::size_t off = 0; off < content.size(); off += 65536) {
      auto block = bytes(content).subspan(off, std::min<std::size_t>(65536, content.size() - off));
      ASSERT_TRUE(transfer::write_block(*file, block, off));
    }
    ASSERT_TRUE(file->connection().flush(file->handle()));
    ASSERT_TRUE(file->close());
  }
  EXPECT_EQ(fetch(path), content);
  auto digest = share->digest(path);
  ASSERT_TRUE(digest && *digest);
  EXPECT_EQ(**digest, blake3::hash(content));

  // A left-over staging file is replaced by a new, empty one.
  auto again = share->create_stage(path);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->size(), 0u);
  ASSERT_TRUE(again->close());
  EXPECT_EQ(read_local(path), "");

  put("empty", "");
  EXPECT_EQ(share->digest("empty").value(), blake3::hash(std::string_view{}));
}

// A whole small stage in one message: over a left-over file too; unproven bytes are written but answered "checksum".
TEST_F(SmbTransfer, WholeSmallStage) {
  const std::string path = ".kelpwick/0123456789abcdef0123456789abcdef/temporary/small";
  put(path, "left over from an earlier attempt");
  auto share = open();
  ASSERT_TRUE(share);
  ASSERT_TRUE(share->write_stage(path, bytes("proven"), true));
  EXPECT_EQ(read_local(path), "proven");
  auto unproven = share->write_stage(path, bytes("not proven"), false);
  ASSERT_FALSE(unproven);
  EXPECT_EQ(unproven.error().kind, K::Checksum);
  EXPECT_EQ(read_local(path), "not proven");
  ASSERT_TRUE(share->write_stage(path, {}, true));
  EXPECT_EQ(read_local(path), "");
  EXPECT_EQ(share->digest(path).value(), blake3::hash(std::string_view{}));
  // The staging folder is missing: the create's own failure.
  auto lost = share->write_stage(".kelpwick/fedcba9876543210fedcba9876543210/temporary/x", bytes("x"), true);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind, K::Smb);
  EXPECT_EQ(lost.error().smb.status, smb2::STATUS_OBJECT_PATH_NOT_FOUND);
}

// Many whole small stages with their messages in flight together: each answered on its own, in order (left-overs
// replaced among new ones, a path outside the staging area refused unsent, a missing folder refused by the server),
// and the connection goes on with no handle left open.
TEST_F(SmbTransfer, ManyWholeSmallStagesAtOnce) {
  const std::string stages = ".kelpwick/0123456789abcdef0123456789abcdef/temporary/";
  put(stages + "s3", "left over");
  put(stages + "s40", "left over too");
  auto share = open();
  ASSERT_TRUE(share);
  std::vector<std::string> paths, contents;
  for (int i = 0; i < 70; ++i) {
    paths.push_back(stages + "s" + std::to_string(i));
    contents.push_back(pattern(static_cast<std::size_t>(i) * 97));
  }
  paths[5] = "data/s5";
  paths[6] = ".kelpwick/fedcba9876543210fedcba9876543210/temporary/s6";
  std::vector<transfer::Share::StageWrite> writes;
  for (std::size_t i = 0; i < paths.size(); ++i) writes.push_back({paths[i], bytes(contents[i]), i != 9});
  auto r = share->write_stages(writes);
  ASSERT_EQ(r.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    const auto& one = r[i];
    if (i == 5) {
      EXPECT_EQ(one.error().kind, K::Invalid);
    } else if (i == 6) {
      EXPECT_EQ(one.error().kind, K::Smb);
      EXPECT_EQ(one.error().smb.status, smb2::STATUS_OBJECT_PATH_NOT_FOUND);
    } else if (i == 9) {
      EXPECT_EQ(one.error().kind, K::Checksum);  // written, not flushed
      EXPECT_EQ(read_local(paths[i]), contents[i]);
    } else {
      ASSERT_TRUE(one) << one.error().code();
      EXPECT_EQ(read_local(paths[i]), contents[i]);
    }
  }
  // Nothing holds a stage open: each can be discarded at once.
  for (std::size_t i : {0u, 3u, 40u, 69u}) EXPECT_TRUE(share->discard_stage(paths[i]));

}

// The batch forms of the backend: each item answered as its single call would answer it.
TEST_F(SmbTransfer, BatchFormsAnswerEachItemAsItsSingleCall) {
  const std::string stages = ".kelpwick/0123456789abcdef0123456789abcdef/temporary/";
  put(stages + "left", "left over");
  put("data/taken", "placed by hand");
  put("data/old", "the previous copy");
  auto share = open();
  ASSERT_TRUE(share);
  kw_storage::smb::SmbBackend backend(std::make_unique<transfer::Share>(std::move(*share)));
  EXPECT_FALSE(backend.capabilities().batched_stage);

  const std::string large = pattern(200000);
  const std::vector<std::string> contents = {"alpha", large, "left anew", "damaged", "taken", "replacing", "gone"};
  const std::vector<std::string> names = {"a", "large", "left", "bad", "taken", "old", "gone"};
  std::vector<kw_storage::Source> sources;
  for (const auto& c : contents) sources.push_back(kw_storage::Source::bytes(bytes(c)));
  std::vector<std::string> paths;
  std::vector<kw_storage::StageUpload> uploads;
  for (std::size_t i = 0; i < names.size(); ++i) paths.push_back(stages + names[i]);
  for (std::size_t i = 0; i < names.size(); ++i)
    uploads.push_back({paths[i], sources[i], blake3::hash(names[i] == "bad" ? "other" : contents[i])});
  auto staged = backend.stage_many(uploads, {});
  ASSERT_EQ(staged.size(), names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    SCOPED_TRACE(names[i]);
    if (names[i] == "bad") {
      EXPECT_EQ(staged[i].error().kind, K::Checksum);
    } else {
      ASSERT_TRUE(staged[i]) << staged[i].error().code();
      EXPECT_EQ(read_local(paths[i]), contents[i]);
    }
  }

  const std::vector<std::string> looked = {paths[0], stages + "absent", paths[1], "data/bad:name"};
  auto digests = backend.digest_many(looked);
  ASSERT_EQ(digests.size(), looked.size());
  EXPECT_EQ(digests[0].value(), blake3::hash("alpha"));
  EXPECT_FALSE(digests[1].value());
  EXPECT_EQ(digests[2].value(), blake3::hash(large));
  EXPECT_EQ(digests[3].error().kind, K::Invalid);

  ASSERT_TRUE(std::filesystem::remove(local(paths[6])));
  const std::vector<kw_storage::Move> moves = {
      {paths[0], "data/a", blake3::hash("alpha"), std::nullopt},
      {paths[1], "data/large", blake3::hash(large), std::nullopt},
      {paths[2], "data/left", blake3::hash("not what it holds"), std::nullopt},
      {paths[4], "data/taken", blake3::hash("taken"), std::nullopt},
      {paths[5], "data/old", blake3::hash("replacing"), blake3::hash("the previous copy")},
      {paths[6], "data/gone", blake3::hash("gone"), std::nullopt},
      {paths[3], "data/bad", blake3::hash("damaged"), blake3::hash("not there")},
  };
  auto moved = backend.publish_many(moves, {});
  ASSERT_EQ(moved.size(), moves.size());
  EXPECT_TRUE(moved[0]) << moved[0].error().code();
  EXPECT_TRUE(moved[1]) << moved[1].error().code();
  EXPECT_EQ(moved[2].error().kind, K::Checksum);
  EXPECT_EQ(moved[3].error().kind, K::Conflict);
  EXPECT_TRUE(moved[4]) << moved[4].error().code();
  EXPECT_EQ(moved[5].error().kind, K::Conflict);
  EXPECT_EQ(moved[6].error().kind, K::Conflict);
  EXPECT_EQ(read_local("data/a"), "alpha");
  EXPECT_EQ(read_local("data/large"), large);
  EXPECT_EQ(read_local("data/taken"), "placed by hand");
  EXPECT_EQ(read_local("data/old"), "replacing");
  EXPECT_FALSE(std::filesystem::exists(local("data/left")));
  EXPECT_FALSE(std::filesystem::exists(local("data/bad")));
  // The stages that did not move are held by nobody: each is discarded at once.
  for (std::size_t i : {2u, 3u, 4u}) EXPECT_TRUE(backend.discard_stage(paths[i]));
  EXPECT_FALSE(std::filesystem::exists(local(paths[4])));
}

// Many names of one folder are looked for in one listing of it: each answer is still the one its single call
// gives, for names absent, present under another case, a folder in the way, a name a listing cannot tell (an
// 8.3 alias), and every name of a folder that does not exist.
TEST_F(SmbTransfer, DigestsOfManyNamesOfAFolderAnswerAsTheirSingleCalls) {
  put("data/File-1", "one");
  put("data/file-2", "two");
  put("data/long name of a file.txt", "long");
  mkdir("data/folder-3");
  auto share = open();
  ASSERT_TRUE(share);
  kw_storage::smb::SmbBackend backend(std::make_unique<transfer::Share>(std::move(*share)));
  std::vector<std::string> paths = {"data/file-1", "data/file-2", "data/folder-3", "data/file-4", "data/file-5",
                                    "data/LONGNA~1.TXT", "data/file-6", "data/file-7", "data/file-8",
                                    "data/file-9", "data/bad:name"};
  for (char c = 'a'; c <= 'j'; ++c) paths.push_back(std::string("none/") + c);
  auto many = backend.digest_many(paths);
  ASSERT_EQ(many.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    auto one = backend.digest(paths[i], {});
    ASSERT_EQ(many[i].has_value(), one.has_value());
    if (one) {
      EXPECT_EQ(*many[i], *one);
    } else {
      EXPECT_EQ(many[i].error().code(), one.error().code());
      EXPECT_EQ(many[i].error().smb.status, one.error().smb.status);
    }
  }
  EXPECT_EQ(*many[0], blake3::hash("one"));
  EXPECT_EQ(*many[1], blake3::hash("two"));
  EXPECT_EQ(many[2].error().kind, K::Conflict);
  EXPECT_FALSE(*many[3]);
  EXPECT_FALSE(*many[9]);
  EXPECT_EQ(many[10].error().kind, K::Invalid);
  EXPECT_EQ(many.back().error().kind, K::Smb);
}

// A server that grants fewer credits than asked, until nothing left in flight can bring more: each batch form
// answers what was done as done and nothing else, the rest unanswered or refused as not sent, and asking again
// for what is left finishes it once the server grants again. No handle of an answered item stays open.
TEST_F(SmbTransfer, BatchFormsShortOfCreditsAnswerOnlyWhatWasDone) {
  const std::string stages = ".kelpwick/0123456789abcdef0123456789abcdef/temporary/";
  constexpr std::size_t kItems = 600;  // more chains than the credits held, each costing more than it brings
  std::vector<std::string> names, contents, paths, destinations;
  for (std::size_t i = 0; i < kItems; ++i) {
    names.push_back("f" + std::to_string(i));
    destinations.push_back("data/" + names.back());
    contents.push_back("content of " + names.back());
    paths.push_back(stages + names.back());
  }
  mkdir(stages);
  mkdir("data");
  // Each phase on a connection of its own, so that each starts with the credits a new session holds.
  bool stingy = false;
  std::uint32_t withheld = 0;  // granted by the server and not let count, given back once it is not stingy
  auto connect = [&]() -> std::unique_ptr<kw_storage::smb::SmbBackend> {
    auto share = open();
    if (!share) return nullptr;
    auto backend = std::make_unique<kw_storage::smb::SmbBackend>(std::make_unique<transfer::Share>(std::move(*share)));
    withheld = 0;
    backend->share().connection->connection.test_hooks().on_grant = [&](std::uint16_t command,
                                                                       std::uint16_t granted) -> std::uint16_t {
      if (!stingy) return static_cast<std::uint16_t>(granted + std::exchange(withheld, 0));
      // One credit for the answers that end a chain (READ, WRITE, CLOSE) and for an ECHO, none for the others.
      const std::uint16_t given = command == 0x0008 || command == 0x0009 || command == 0x0006 || command == 0x000D;
      withheld += granted - std::min(granted, given);
      return given;
    };
    return backend;
  };
  auto backend = connect();
  ASSERT_TRUE(backend);

  // Staging: every source read is answered; a stage answered done holds its bytes, one refused does not exist.
  std::vector<kw_storage::Source> sources;
  for (const auto& c : contents) sources.push_back(kw_storage::Source::bytes(bytes(c)));
  std::vector<kw_storage::StageUpload> uploads;
  for (std::size_t i = 0; i < kItems; ++i) uploads.push_back({paths[i], sources[i], blake3::hash(contents[i])});
  stingy = true;
  auto staged = backend->stage_many(uploads, {});
  stingy = false;
  ASSERT_EQ(staged.size(), kItems);
  std::size_t refused = 0;
  for (std::size_t i = 0; i < kItems; ++i) {
    if (staged[i]) {
      ASSERT_EQ(read_local(paths[i]), contents[i]) << i;
      continue;
    }
    ++refused;
    ASSERT_FALSE(std::filesystem::exists(local(paths[i]))) << i << ": " << staged[i].error().code();
    sources[i] = kw_storage::Source::bytes(bytes(contents[i]));
    auto again = backend->stage(paths[i], sources[i], blake3::hash(contents[i]), {});
    ASSERT_TRUE(again) << again.error().code();
  }
  EXPECT_GT(refused, 0u);

  // Digests and publishing: a leading part at a time, each answer true to the server, until all are done.
  for (bool publish : {false, true}) {
    SCOPED_TRACE(publish ? "publish" : "digest");
    backend = connect();
    ASSERT_TRUE(backend);
    std::size_t done = 0, rounds = 0;
    while (done < kItems) {
      ASSERT_LT(++rounds, 50u);
      stingy = rounds == 1;
      std::vector<kw_storage::Result<void>> moved;
      std::vector<kw_storage::Result<std::optional<kw_storage::Digest>>> digests;
      std::size_t answered = 0;
      if (publish) {
        std::vector<kw_storage::Move> moves;
        for (std::size_t i = done; i < kItems; ++i)
          moves.push_back({paths[i], destinations[i], blake3::hash(contents[i]), std::nullopt});
        moved = backend->publish_many(moves, {});
        answered = moved.size();
      } else {
        digests = backend->digest_many(std::span(paths).subspan(done));
        answered = digests.size();
      }
      stingy = false;
      ASSERT_GT(answered, 0u);
      std::size_t settled = done;
      for (std::size_t k = 0; k < answered; ++k) {
        const std::size_t i = done + k;
        const bool ok = publish ? moved[k].has_value() : digests[k].has_value();
        if (publish) {
          ASSERT_EQ(ok, std::filesystem::exists(local("data/" + names[i]))) << i;
          ASSERT_EQ(ok, !std::filesystem::exists(local(paths[i]))) << i;
          if (ok) {
            EXPECT_EQ(read_local("data/" + names[i]), contents[i]);
          }
        } else if (ok) {
          ASSERT_TRUE(*digests[k]) << i;
          EXPECT_EQ(**digests[k], blake3::hash(contents[i]));
        }
        if (!ok) break;  // not done: asked again with the rest
        settled = i + 1;
      }
      if (rounds == 1) {
        EXPECT_LT(settled, kItems) << "the first round was not short of credits";
      }
      for (std::size_t i = settled; i < kItems && publish; ++i) {
        ASSERT_TRUE(std::filesystem::exists(local(paths[i]))) << "not answered, yet moved: " << i;
      }
      done = settled;
    }
  }
  // Nothing holds a published file open: each is removed through its own handle at once.
  for (std::size_t i : {std::size_t{0}, kItems / 2, kItems - 1})
    EXPECT_TRUE(backend->remove("data/" + names[i], blake3::hash(contents[i]), {})) << i;
}

// Removals checked afterwards for many at once: one listing per folder, matched as the server matches names (ASCII
// case ignored), a name it cannot tell for sure asked for on its own.
TEST_F(SmbTransfer, RemovalsConfirmedByOneListingPerFolder) {
  const std::string a = "1 first", b = "2 second";
  put("data/one", a);
  put("data/two", b);
  put("other/Three.TXT", "3");
  put("other/caf\xc3\xa9", "4");
  auto share = open();
  ASSERT_TRUE(share);
  kw_storage::smb::SmbBackend backend(std::make_unique<transfer::Share>(std::move(*share)));
  ASSERT_TRUE(backend.remove_unconfirmed("data/one", blake3::hash(a), {}));
  ASSERT_TRUE(backend.remove_unconfirmed("data/two", blake3::hash(b), {}));
  EXPECT_FALSE(std::filesystem::exists(local("data/one")));
  std::vector<std::string> gone = {"data/one", "data/two", "other/none", "other/caf\xc3\xa8", "other/F~1"};
  EXPECT_TRUE(backend.confirm_removed(gone));
  for (const char* still : {"data/one", "other/three.txt", "other/caf\xc3\xa9"}) {
    if (std::string(still) == "data/one") put("data/one", a);  // back again, as if the deletion had not happened
    std::vector<std::string> one = {"data/two", still};
    auto r = backend.confirm_removed(one);
    ASSERT_FALSE(r) << still;
    EXPECT_EQ(r.error().kind, K::Conflict) << still;
  }
  // Several names of one folder: the listing asks for their common beginning, which the server matches
  // regardless of case too.
  std::vector<std::string> batch = {"other/three.txx", "other/three.txt"};
  EXPECT_EQ(backend.confirm_removed(batch).error().kind, K::Conflict);
  std::vector<std::string> none = {"other/three.txx", "other/three.tx"};
  EXPECT_TRUE(backend.confirm_removed(none));
  std::vector<std::string> lost = {"nodir/x"};
  EXPECT_EQ(backend.confirm_removed(lost).error().kind, K::Smb);
}

TEST_F(SmbTransfer, DiscardRemovesExactlyTheStagingFile) {
  put(".kelpwick/0123456789abcdef0123456789abcdef/temporary/old", "left over");
  put(".kelpwick/0123456789abcdef0123456789abcdef/temporary/other", "stays");
  auto share = open();
  ASSERT_TRUE(share);
  ASSERT_TRUE(share->discard_stage(".kelpwick/0123456789abcdef0123456789abcdef/temporary/old"));
  EXPECT_FALSE(std::filesystem::exists(local(".kelpwick/0123456789abcdef0123456789abcdef/temporary/old")));
  EXPECT_EQ(read_local(".kelpwick/0123456789abcdef0123456789abcdef/temporary/other"), "stays");
  EXPECT_TRUE(share->discard_stage(".kelpwick/0123456789abcdef0123456789abcdef/temporary/old"));  // already gone
  // A missing staging folder is an error of the server, not a file that is gone.
  EXPECT_EQ(share->discard_stage(".kelpwick/fedcba9876543210fedcba9876543210/temporary/x").error().kind, K::Smb);
}

TEST_F(SmbTransfer, DeletePendingOnTheHandleRemovesOnlyThatFile) {
  put("victim", "v");
  put("victim2", "w");
  auto share = open();
  ASSERT_TRUE(share);
  auto file = share->reader("victim", true);
  ASSERT_TRUE(file && *file);
  ASSERT_TRUE((*file)->connection().set_delete_pending((*file)->handle(), true));
  // Until the handle closes the name is still taken, and a new open is refused as pending deletion.
  auto during = share->reader("victim", false);
  ASSERT_FALSE(during);
  EXPECT_EQ(during.error().smb.status, smb2::STATUS_DELETE_PENDING);
  ASSERT_TRUE((*file)->close());
  EXPECT_FALSE(std::filesystem::exists(local("victim")));
  EXPECT_TRUE(std::filesystem::exists(local("victim2")));
}

TEST_F(SmbTransfer, CreateCollisionAndRenameWithoutReplace) {
  put("a", "first");
  put("b", "second");
  auto share = open();
  ASSERT_TRUE(share);
  auto& conn = share->connection->connection;
  auto& tree = share->connection->tree;
  smb2::CreateRequest exclusive;
  exclusive.desired_access = smb2::access::GENERIC_WRITE;
  exclusive.share_access = smb2::share::READ;
  exclusive.disposition = smb2::Disposition::FILE_CREATE;
  exclusive.create_options = smb2::options::FILE_NON_DIRECTORY_FILE;
  auto clash = conn.create(tree, folder + "\\a", exclusive);
  ASSERT_FALSE(clash);
  EXPECT_TRUE(smb2::is_status(clash.error(), smb2::STATUS_OBJECT_NAME_COLLISION)) << clash.error().message();
  EXPECT_EQ(read_local("a"), "first");

  auto file = share->reader("a", true);
  ASSERT_TRUE(file && *file);
  auto moved = conn.rename((*file)->handle(), folder + "\\b", false);
  ASSERT_FALSE(moved);
  EXPECT_TRUE(smb2::is_status(moved.error(), smb2::STATUS_OBJECT_NAME_COLLISION)) << moved.error().message();
  ASSERT_TRUE((*file)->close());
  EXPECT_EQ(read_local("a"), "first");
  EXPECT_EQ(read_local("b"), "second");
}

TEST_F(SmbTransfer, Folders) {
  put("file", "f");
  auto share = open();
  ASSERT_TRUE(share);
  EXPECT_EQ(share->open_directory("new", smb2::Disposition::FILE_OPEN).error().kind, K::Smb);
  ASSERT_TRUE(share->open_directory("new", smb2::Disposition::FILE_OPEN_IF));
  EXPECT_TRUE(std::filesystem::is_directory(local("new")));
  EXPECT_TRUE(share->open_directory("new", smb2::Disposition::FILE_OPEN));
  // A file where a folder is asked for is a conflict and stays a file.
  EXPECT_EQ(share->open_directory("file", smb2::Disposition::FILE_OPEN_IF).error().kind, K::Conflict);
  EXPECT_EQ(read_local("file"), "f");
}

TEST_F(SmbTransfer, EncryptedShare) {
  mkdir(".kelpwick/0123456789abcdef0123456789abcdef/temporary", "SMB_ENC_ROOT");
  auto share = open(value("SMB_ENC_SHARE"));
  ASSERT_TRUE(share);
  EXPECT_TRUE(share->connection->tree.encrypted);
  const std::string content = pattern(100'000);
  auto file = share->create_stage(".kelpwick/0123456789abcdef0123456789abcdef/temporary/f");
  ASSERT_TRUE(file) << file.error().smb.what;
  ASSERT_TRUE(transfer::write_block(*file, bytes(content), 0));
  ASSERT_TRUE(file->close());
  EXPECT_EQ(share->digest(".kelpwick/0123456789abcdef0123456789abcdef/temporary/f").value(), blake3::hash(content));
  ASSERT_TRUE(share->discard_stage(".kelpwick/0123456789abcdef0123456789abcdef/temporary/f"));
  EXPECT_FALSE(
      std::filesystem::exists(local(".kelpwick/0123456789abcdef0123456789abcdef/temporary/f", "SMB_ENC_ROOT")));
}

TEST_F(SmbTransfer, CopyLoopWritesEachBlockBeforeHashing) {
  const std::string content = pattern(200'000);
  put("src", content);
  mkdir(".kelpwick/0123456789abcdef0123456789abcdef/temporary");
  auto share = open();
  ASSERT_TRUE(share);
  auto from = share->reader("src", false);
  auto to = share->create_stage(".kelpwick/0123456789abcdef0123456789abcdef/temporary/copy");
  ASSERT_TRUE(from && *from && to);
  std::vector<std::uint8_t> buffer(65536);
  std::size_t blocks = 0;
  auto digest = transfer::stream(**from, buffer, [&](std::span<const std::uint8_t> block, std::uint64_t offset) {
    ++blocks;
    return transfer::write_block(*to, block, offset);
  });
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, blake3::hash(content));
  EXPECT_EQ(blocks, 4u);
  ASSERT_TRUE(to->connection().flush(to->handle()));
  ASSERT_TRUE(to->close());
  EXPECT_EQ(read_local(".kelpwick/0123456789abcdef0123456789abcdef/temporary/copy"), content);
}

}  // namespace
