// The client against a real smbd (tests/peers/smb): signing mandatory, a plain share and an encrypted one.
// What the client wrote is checked on the server's disk and, where it matters, with smbclient.
#include <algorithm>
#include <cstring>
#include <random>

#include "platform/smb2/tests/peer_support.hpp"

using namespace smb2_peer;

// ------------------------------------------------------------------------------------------------------------------

TEST(SmbSession, EveryDialectLogsInSignsAndEncryptsWhereTheShareRequiresIt) {
  // Each round caps the client at one dialect and expects exactly that one to be negotiated, then
  // runs the same write, read and delete on both shares. SMB 2.1 has no encryption, so for it the
  // encrypted share must fail at the tree connect.
  Peer p;
  struct Case {
    smb2::Dialect max;
    bool can_encrypt;
  } cases[] = {{smb2::Dialect::Smb210, false}, {smb2::Dialect::Smb300, true}, {smb2::Dialect::Smb302, true},
               {smb2::Dialect::Smb311, true}};
  for (auto& k : cases) {
    SCOPED_TRACE(static_cast<int>(k.max));
    auto c = session(p, options(k.max));
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->dialect(), k.max);
    EXPECT_TRUE(c->signing_required());
    for (auto* share : {"SMB_SHARE", "SMB_ENC_SHARE"}) {
      bool enc = std::string(share) == "SMB_ENC_SHARE";
      auto t = c->tree_connect(p.get(share));
      if (enc && !k.can_encrypt) {
        EXPECT_FALSE(t) << "an encrypted share must refuse a dialect without encryption";
        // The refusal is the expected end of this share's round. The session stays in use and is
        // logged off below.
        continue;
      }
      ASSERT_TRUE(t) << t.error().message();
      EXPECT_EQ(t->encrypted, enc);
      // These files lie in the root of the share, outside any test folder, so the dialect and
      // process id keep them apart.
      std::string name = "dialect-" + std::to_string(static_cast<int>(k.max)) + "-" + std::to_string(::getpid());
      auto f = c->create(*t, name, new_file());
      ASSERT_TRUE(f) << f.error().message();
      auto data = bytes("hello over " + std::string(share));
      ASSERT_EQ(c->write(*f, 0, data).value_or(0), data.size());
      // Larger than the content on purpose: "hello over SMB_SHARE" is 20 bytes, so the read has to
      // report 20 and not 100, and the buffer is cut to that before comparing.
      std::vector<std::uint8_t> back(100);
      auto n = c->read(*f, 0, back);
      ASSERT_TRUE(n) << n.error().message();
      back.resize(*n);
      EXPECT_EQ(back, data);
      // Allowed because new_file() asks for DELETE access. The close that follows removes the
      // file, which nothing else here would clean up.
      ASSERT_TRUE(c->set_delete_pending(*f));
      ASSERT_TRUE(c->close(*f));
      ASSERT_TRUE(c->tree_disconnect(*t));
    }
    EXPECT_TRUE(c->logoff());
  }
}

TEST(SmbSession, WrongPasswordIsLogonFailure) {
  Peer p;
  // The prefix keeps the password from being empty, which session() would replace with the right
  // one.
  auto c = session(p, options(), "not-" + p.get("SMB_PASSWORD"));
  ASSERT_FALSE(c);
  EXPECT_TRUE(smb2::is_status(c.error(), smb2::STATUS_LOGON_FAILURE)) << c.error().message();
}

TEST(SmbSession, LoginHelperConnectsToTheShareAndUnknownShareIsBadNetworkName) {
  Peer p;
  // The folder part is there to be dropped: the login result must name just the server and share.
  auto unc = smb2::Unc::parse("//127.0.0.1/" + p.get("SMB_SHARE") + "/some/folder");
  ASSERT_TRUE(unc);
  auto c = smb2::login(*unc, p.port(), "WORKGROUP\\" + p.get("SMB_USER"), p.get("SMB_PASSWORD"), options());
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->unc.to_string(), "\\\\127.0.0.1\\" + p.get("SMB_SHARE"));
  EXPECT_TRUE(c->close());
  // The account is valid here, so the login itself passes and the error has to come from
  // connecting to the share.
  auto bad = smb2::login(smb2::Unc{"127.0.0.1", "nosuchshare", {}}, p.port(), p.get("SMB_USER"), p.get("SMB_PASSWORD"),
                         options());
  ASSERT_FALSE(bad);
  EXPECT_TRUE(smb2::is_status(bad.error(), smb2::STATUS_BAD_NETWORK_NAME)) << bad.error().message();
}

// A byte flipped in a signed reply (plain share) or in an encrypted one (encrypted share) is refused, and the
// connection is not used again.
TEST(SmbSession, TamperedReplyIsRefused) {
  Peer p;
  for (auto* share : {"SMB_SHARE", "SMB_ENC_SHARE"}) {
    SCOPED_TRACE(share);
    auto c = session(p);
    ASSERT_TRUE(c) << c.error().message();
    auto t = c->tree_connect(p.get(share));
    ASSERT_TRUE(t) << t.error().message();
    // One reply is damaged and no more. The second create below then fails because the connection
    // has been given up, not because its own reply was changed too.
    bool armed = true;
    // The hook gets the frame by reference, so the flipped bit is what the client goes on to
    // check. Frames of 80 bytes or less pass unchanged and leave the hook armed.
    c->test_hooks().on_receive = [&](std::vector<std::uint8_t>& frame) {
      if (armed && frame.size() > 80) {
        frame[frame.size() - 1] ^= 0x01;  // the body's last byte: covered by the signature or the AEAD tag
        armed = false;
      }
    };
    // An empty name opens the root of the share, so this needs no file prepared beforehand.
    auto d = c->create(*t, "", folder(Disposition::FILE_OPEN));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().kind, smb2::ErrorKind::Signature) << d.error().message();
    EXPECT_FALSE(c->usable());
    auto again = c->create(*t, "", folder(Disposition::FILE_OPEN));
    EXPECT_FALSE(again);
  }
}

// ------------------------------------------------------------------------------------------------------------------

TEST_F(Share, CreateOnAnExistingFileIsCollision) {
  ASSERT_NO_FATAL_FAILURE(open());
  put("a", "first");
  // new_file() uses FILE_CREATE, which neither opens nor truncates an existing file. The content
  // check below confirms that "first" survived the attempt.
  auto f = conn->create(tree, at("a"), new_file());
  ASSERT_FALSE(f);
  EXPECT_TRUE(smb2::is_status(f.error(), smb2::STATUS_OBJECT_NAME_COLLISION)) << f.error().message();
  EXPECT_EQ(slurp(root / "a"), "first");
}

// The two statuses tell a caller whether just the last name is missing or a folder on the way to
// it, which would have to be made first.
TEST_F(Share, MissingFileIsNameNotFoundAndMissingParentIsPathNotFound) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto f = conn->create(tree, at("absent"), open_file());
  ASSERT_FALSE(f);
  EXPECT_TRUE(smb2::is_status(f.error(), smb2::STATUS_OBJECT_NAME_NOT_FOUND)) << f.error().message();
  auto g = conn->create(tree, at("no-folder/absent"), open_file());
  ASSERT_FALSE(g);
  EXPECT_TRUE(smb2::is_status(g.error(), smb2::STATUS_OBJECT_PATH_NOT_FOUND)) << g.error().message();
  // An error status is an ordinary, correctly signed answer, so it must not end the connection as
  // a tampered reply does.
  EXPECT_TRUE(conn->usable());
}

TEST_F(Share, FolderAndFileOpenedAsTheWrongKind) {
  ASSERT_NO_FATAL_FAILURE(open());
  put("file", "x");
  auto d = conn->create(tree, at("file"), folder(Disposition::FILE_OPEN));
  ASSERT_FALSE(d);
  EXPECT_TRUE(smb2::is_status(d.error(), smb2::STATUS_NOT_A_DIRECTORY)) << d.error().message();
  auto f = conn->create(tree, dir, open_file());
  ASSERT_FALSE(f);
  EXPECT_TRUE(smb2::is_status(f.error(), smb2::STATUS_FILE_IS_A_DIRECTORY)) << f.error().message();
  // With options 0 the request demands neither a file nor a folder, so the open succeeds on either
  // and the returned info tells which it was.
  auto any = conn->create(tree, dir, {smb2::access::FILE_READ_ATTRIBUTES, 0, smb2::share::READ, Disposition::FILE_OPEN, 0});
  ASSERT_TRUE(any) << any.error().message();
  EXPECT_TRUE(any->info.is_directory());
  EXPECT_TRUE(conn->close(*any));
}

TEST_F(Share, DeletePendingThroughTheHandleRemovesExactlyThatFile) {
  ASSERT_NO_FATAL_FAILURE(open());
  put("victim", "v");
  // Shares its beginning with "victim", so a deletion that matched by prefix or pattern would be
  // noticed.
  put("victim.keep", "k");
  put("other", "o");
  auto f = conn->create(tree, at("victim"), open_file(smb2::access::GENERIC_READ | smb2::access::DELETE));
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(conn->set_delete_pending(*f));
  EXPECT_TRUE(fs::exists(root / "victim")) << "removed only when the last handle closes";
  // open_file() shares read, write and delete, so this is not a sharing conflict: the pending
  // deletion alone blocks the open.
  auto again = conn->create(tree, at("victim"), open_file());
  ASSERT_FALSE(again);
  EXPECT_TRUE(smb2::is_status(again.error(), smb2::STATUS_DELETE_PENDING)) << again.error().message();
  ASSERT_TRUE(conn->close(*f));
  EXPECT_FALSE(fs::exists(root / "victim"));
  EXPECT_EQ(slurp(root / "victim.keep"), "k");
  EXPECT_EQ(slurp(root / "other"), "o");
}

TEST_F(Share, RenameHonoursReplaceIfExists) {
  ASSERT_NO_FATAL_FAILURE(open());
  put("new", "new content");
  put("old", "old content");
  // Renaming works on the open handle and needs DELETE access on it, which open_file() does not
  // ask for by default.
  auto f = conn->create(tree, at("new"), open_file(smb2::access::GENERIC_READ | smb2::access::DELETE));
  ASSERT_TRUE(f) << f.error().message();
  auto r = conn->rename(*f, at("old"), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(smb2::is_status(r.error(), smb2::STATUS_OBJECT_NAME_COLLISION)) << r.error().message();
  EXPECT_EQ(slurp(root / "old"), "old content");
  EXPECT_EQ(slurp(root / "new"), "new content");
  // The refused rename left the handle usable, so the same one is tried again, now with permission
  // to replace.
  ASSERT_TRUE(conn->rename(*f, at("old"), true));
  ASSERT_TRUE(conn->close(*f));
  EXPECT_EQ(slurp(root / "old"), "new content");
  EXPECT_FALSE(fs::exists(root / "new"));
  // Renaming onto a name that is free moves the file, into another folder too.
  auto sub = conn->create(tree, at("sub"), folder(Disposition::FILE_CREATE));
  ASSERT_TRUE(sub && conn->close(*sub));
  auto g = conn->create(tree, at("old"), open_file(smb2::access::GENERIC_READ | smb2::access::DELETE));
  ASSERT_TRUE(g);
  // The target is a path from the root of the share, not from the file's present folder, hence
  // at() here as well.
  ASSERT_TRUE(conn->rename(*g, at("sub/moved"), false));
  ASSERT_TRUE(conn->close(*g));
  EXPECT_EQ(slurp(root / "sub" / "moved"), "new content");
}

TEST_F(Share, LargeFileRoundTripsAndSmbclientAgrees) {
  ASSERT_NO_FATAL_FAILURE(open());
  // 9,449,529 bytes: too much for one request, and with an odd remainder so that the last piece is
  // a partial one. The fixed seed makes a failure repeatable.
  std::vector<std::uint8_t> data(9 * 1024 * 1024 + 12345);
  std::mt19937_64 rng(42);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  auto f = conn->create(tree, at("big"), new_file());
  ASSERT_TRUE(f) << f.error().message();
  auto n = conn->write(*f, 0, data);
  ASSERT_TRUE(n) << n.error().message();
  ASSERT_EQ(*n, data.size());
  ASSERT_TRUE(conn->flush(*f));
  auto closed = conn->close(*f);
  ASSERT_TRUE(closed);
  // The close result carries the final size, so the length is confirmed without another query.
  EXPECT_TRUE(closed->valid);
  EXPECT_EQ(closed->end_of_file, data.size());
  EXPECT_EQ(slurp(root / "big"), std::string(data.begin(), data.end()));

  auto local = kw_test_support::scratch("smb") / "got";
  // A second, independent client reads the file back, so a mistake that this client made the same
  // way in writing and reading would still show.
  ASSERT_EQ(smbclient(p, p.get("SMB_SHARE"), "get " + dir + "\\big " + local.string()), 0);
  EXPECT_EQ(slurp(local), std::string(data.begin(), data.end()));

  auto r = conn->create(tree, at("big"), open_file());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->info.end_of_file, data.size());
  // The buffer reaches 100,000 bytes past the end of the file. The read must stop at the end and
  // return the true count, not fail.
  std::vector<std::uint8_t> back(data.size() + 100000);
  auto got = conn->read(*r, 0, back);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, data.size());
  back.resize(*got);
  EXPECT_TRUE(back == data);
  std::vector<std::uint8_t> tail(10);
  // The fallback 99 is a count these reads cannot give, so an error is not mistaken for 0 bytes.
  EXPECT_EQ(conn->read(*r, data.size(), tail).value_or(99), 0u) << "reading at the end gives 0 bytes";
  // Starting three bytes before the end, a request for ten returns the three that are left.
  EXPECT_EQ(conn->read(*r, data.size() - 3, tail).value_or(99), 3u);
  auto all = conn->query_all(*r);
  ASSERT_TRUE(all) << all.error().message();
  EXPECT_EQ(all->standard.end_of_file, data.size());
  EXPECT_FALSE(all->standard.directory);
  ASSERT_TRUE(conn->close(*r));
}

// The streamed forms keep the pipeline full across the file; a source or sink that stops ends them cleanly.
TEST_F(Share, StreamedUploadAndDownload) {
  ASSERT_NO_FATAL_FAILURE(open());
  std::vector<std::uint8_t> data(5 * 1024 * 1024 + 999);
  std::mt19937 rng(5);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  auto f = conn->create(tree, at("streamed"), new_file());
  ASSERT_TRUE(f) << f.error().message();
  std::size_t given = 0;
  // The source fills `into` and returns how much it wrote; 0 ends the upload and nullopt aborts
  // it. At no more than 300,000 bytes a call, the 5,243,879 bytes take at least 18 calls, so the
  // client has to place short pieces without leaving gaps. Once `given` reaches the size, n
  // becomes 0 and the upload finishes.
  auto up = conn->upload(*f, 0, [&](std::span<std::uint8_t> into) -> std::optional<std::size_t> {
    std::size_t n = std::min<std::size_t>({into.size(), data.size() - given, 300000});  // short pieces on purpose
    std::memcpy(into.data(), data.data() + given, n);
    given += n;
    return n;
  });
  ASSERT_TRUE(up) << up.error().message();
  EXPECT_EQ(*up, data.size());
  EXPECT_EQ(slurp(root / "streamed"), std::string(data.begin(), data.end()));

  std::vector<std::uint8_t> back;
  // The largest possible length means "up to the end of the file"; the result is the count really
  // delivered. Appending the pieces as they come also checks that they arrive in file order.
  auto down = conn->download(*f, 0, ~0ull, [&](std::span<const std::uint8_t> piece) {
    back.insert(back.end(), piece.begin(), piece.end());
    return true;
  });
  ASSERT_TRUE(down) << down.error().message();
  EXPECT_EQ(*down, data.size());
  EXPECT_TRUE(back == data);

  int pieces = 0;
  // The first piece returns true and the second false, so the sink stops a download that is
  // already under way.
  auto stopped = conn->download(*f, 0, data.size(), [&](std::span<const std::uint8_t>) { return ++pieces < 2; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, smb2::ErrorKind::Aborted);
  // The source gives up on its first call, before supplying a byte, so the final check can expect
  // the file unchanged.
  auto refused = conn->upload(*f, 0, [](std::span<std::uint8_t>) -> std::optional<std::size_t> { return std::nullopt; });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, smb2::ErrorKind::Aborted);
  EXPECT_TRUE(conn->usable()) << "a stopped transfer leaves the connection in step";
  ASSERT_TRUE(conn->close(*f));
  EXPECT_EQ(slurp(root / "streamed"), std::string(data.begin(), data.end()));
}

TEST_F(Share, EncryptedShareCarriesLargeFiles) {
  ASSERT_NO_FATAL_FAILURE(open("SMB_ENC_SHARE"));
  // Without this the test could pass over an unencrypted connection and prove nothing about
  // encryption.
  ASSERT_TRUE(tree.encrypted);
  std::vector<std::uint8_t> data(3 * 1024 * 1024 + 7);
  std::mt19937 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());
  auto f = conn->create(tree, at("big"), new_file());
  ASSERT_TRUE(f) << f.error().message();
  // The fallback 0 cannot equal the size, so a failed write or read fails the assertion too.
  ASSERT_EQ(conn->write(*f, 0, data).value_or(0), data.size());
  std::vector<std::uint8_t> back(data.size());
  ASSERT_EQ(conn->read(*f, 0, back).value_or(0), data.size());
  EXPECT_TRUE(back == data);
  ASSERT_TRUE(conn->close(*f));
  // The disk holds the plain bytes: encryption covers the transport and must not reach the stored
  // file.
  EXPECT_EQ(slurp(root / "big"), std::string(data.begin(), data.end()));
}

TEST_F(Share, ListsAFolderOfManyEntriesInServerOrder) {
  ASSERT_NO_FATAL_FAILURE(open());
  constexpr int kCount = 2100;
  // The empty files are made directly on the server's disk, which spares 2,100 create and close
  // exchanges.
  for (int i = 0; i < kCount; ++i) std::ofstream(root / fmt_name(i));
  // The test process made these files, so they are handed to the user and group numbered SMB_UID.
  for (auto& e : fs::directory_iterator(root)) ::chown(e.path().c_str(), std::stoi(p.get("SMB_UID")), std::stoi(p.get("SMB_UID")));
  auto d = conn->create(tree, dir, folder(Disposition::FILE_OPEN));
  ASSERT_TRUE(d) << d.error().message();
  // Round by round, as the server sends them...
  std::vector<std::string> rounds_order;
  int rounds = 0;
  // `first` starts the scan and later rounds continue it on the same handle. An empty batch marks
  // the end and breaks before the increment, so `rounds` counts the batches that held entries. The
  // cap of 100 stops a listing that would not end.
  for (bool first = true; rounds < 100; first = false, ++rounds) {
    auto batch = conn->query_directory(*d, "*", first);
    ASSERT_TRUE(batch) << batch.error().message();
    if (batch->empty()) break;
    for (auto& e : *batch) rounds_order.push_back(e.name);
  }
  EXPECT_GT(rounds, 1) << "the listing should need several rounds";
  // ...and through list_directory, which must give the same order.
  std::vector<std::string> listed;
  // The handle has already been read to its end, so this also shows that list_directory starts
  // again from the first entry. Returning true asks for the next entry.
  ASSERT_TRUE(conn->list_directory(*d, "*", [&](const smb2::DirEntry& e) {
    listed.push_back(e.name);
    return true;
  }));
  ASSERT_TRUE(conn->close(*d));
  EXPECT_EQ(listed, rounds_order);
  std::vector<std::string> sorted = listed;
  std::ranges::sort(sorted);
  // The server lists these two as well, so 2,102 names are expected. Both sides are sorted because
  // the server's own order is not fixed.
  std::vector<std::string> want{".", ".."};
  for (int i = 0; i < kCount; ++i) want.push_back(fmt_name(i));
  std::ranges::sort(want);
  EXPECT_EQ(sorted, want);
}

// The share is an MS-DFS root with a referral link: the client never asks for DFS, so the server answers
// STATUS_PATH_NOT_COVERED, which comes back as the error it is (nothing is followed, no other server contacted),
// while the link shows in the listing as a reparse point and real files beside it open normally.
TEST_F(Share, DfsLinkIsNotFollowed) {
  ASSERT_NO_FATAL_FAILURE(open());
  // Tried both on the link itself and on a path leading through it, since either could tempt a
  // client to follow.
  for (auto path : {p.get("SMB_DFS_LINK"), p.get("SMB_DFS_LINK") + "/file"}) {
    auto f = conn->create(tree, path, open_file(smb2::access::FILE_READ_ATTRIBUTES));
    ASSERT_FALSE(f) << path;
    EXPECT_TRUE(smb2::is_status(f.error(), smb2::STATUS_PATH_NOT_COVERED)) << f.error().message();
  }
  EXPECT_TRUE(conn->usable());
  // This folder belongs to the share's own setup, so its path starts at the root of the share and
  // not at the test folder.
  auto d = conn->create(tree, "dfs", folder(Disposition::FILE_OPEN));
  ASSERT_TRUE(d) << d.error().message();
  std::map<std::string, std::uint32_t> seen;
  ASSERT_TRUE(conn->list_directory(*d, "*", [&](const smb2::DirEntry& e) {
    seen[e.name] = e.attributes;
    return true;
  }));
  ASSERT_TRUE(conn->close(*d));
  // Checked first because seen["dfslink"] would add a missing name with attributes 0 and blur the
  // reason for the failure.
  ASSERT_TRUE(seen.contains("dfslink"));
  EXPECT_NE(seen["dfslink"] & smb2::attr::REPARSE_POINT, 0u);
  auto plain = conn->create(tree, "dfs/plainfile", open_file());
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_TRUE(conn->close(*plain));
}

// The srvsvc pipe on IPC$: a DCE/RPC bind through FSCTL_PIPE_TRANSCEIVE comes back as a bind acknowledgement,
// also when the output asked for is too small for it (STATUS_BUFFER_OVERFLOW, rest read from the pipe).
TEST(SmbPipe, TransceiveOnSrvsvcReturnsTheWholeReply) {
  Peer p;
  auto c = session(p);
  ASSERT_TRUE(c) << c.error().message();
  auto ipc = c->tree_connect("IPC$");
  ASSERT_TRUE(ipc) << ipc.error().message();
  EXPECT_EQ(ipc->type, smb2::ShareType::Pipe);
  std::vector<std::uint8_t> bind = {5, 0, 11, 3, 0x10, 0, 0, 0, 72, 0, 0, 0, 1, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0,
                                    1, 0, 0, 0, 0, 0, 1, 0,
                                    0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01, 0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88,
                                    3, 0, 0, 0,
                                    0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60,
                                    2, 0, 0, 0};
  ASSERT_EQ(bind.size(), 72u);
  std::vector<std::uint8_t> whole;
  // The first round leaves ample room and gives the full length. The second allows 20 bytes, less
  // than the reply, so pipe_transceive has to fetch the rest itself and end with the same length.
  for (std::uint32_t max : {65535u, 20u}) {
    SCOPED_TRACE(max);
    // A new pipe for each round, so the bind is the first message on it both times.
    auto pipe = c->open_pipe(*ipc, "srvsvc");
    ASSERT_TRUE(pipe) << pipe.error().message();
    EXPECT_EQ(pipe->info.kind, smb2::Kind::Pipe);
    auto r = c->pipe_transceive(*pipe, bind, max);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->ctl_code, smb2::FSCTL_PIPE_TRANSCEIVE);
    // Protects the indexing below. Being above 20, it also fails the second round if just the
    // first part of the reply came back.
    ASSERT_GE(r->output.size(), 24u);
    EXPECT_EQ(r->output[2], 12) << "bind_ack";
    // The length is stored low byte first: bytes 0x44 and 0x00 would mean 68, and the output must
    // then hold exactly 68 bytes.
    EXPECT_EQ(r->output[8] | (r->output[9] << 8), static_cast<int>(r->output.size())) << "frag_length covers it all";
    if (whole.empty()) {
      whole = r->output;
    } else {
      EXPECT_EQ(r->output.size(), whole.size());
    }
    EXPECT_TRUE(c->close(*pipe));
  }
}
