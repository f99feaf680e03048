// Compounds against the real smbd: one message out and one back for a whole chain, signed on the plain share and
// encrypted on the other, and a refusal in the middle of a chain that neither hides the other answers nor leaves a
// handle open.
#include "platform/smb2/tests/peer_support.hpp"

using namespace smb2_peer;
namespace step = smb2::step;

namespace {

// Counts the messages the client receives while a chain is answered.
struct Frames {
  int count = 0;
  explicit Frames(smb2::Connection& c) {
    c.test_hooks().on_receive = [this](std::vector<std::uint8_t>&) { ++count; };
  }
};

smb2::CreateRequest removable() { return open_file(smb2::access::GENERIC_READ | smb2::access::DELETE); }

// Nobody holds the file open: an open that shares nothing succeeds.
void expect_no_handle(smb2::Connection& c, const smb2::Tree& t, const std::string& path) {
  auto f = c.create(t, path, {smb2::access::GENERIC_READ, 0, 0, Disposition::FILE_OPEN, 0});
  ASSERT_TRUE(f) << "a handle is still open: " << f.error().message();
  EXPECT_TRUE(c.close(*f));
}

}  // namespace

TEST_F(Share, CompoundsWriteAndReadAFileInOneMessageEach) {
  for (auto* share : {"SMB_SHARE", "SMB_ENC_SHARE"}) {
    SCOPED_TRACE(share);
    ASSERT_NO_FATAL_FAILURE(open(share));
    EXPECT_EQ(tree.encrypted, std::string(share) == "SMB_ENC_SHARE");
    auto content = bytes("small file, one round trip");
    Frames frames(*conn);
    smb2::Step write[] = {step::Create{at("f"), new_file()}, step::Write{0, content}, step::Flush{}, step::Close{}};
    auto w = conn->compound(tree, write);
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(frames.count, 1);
    for (auto& r : *w) EXPECT_TRUE(r.ok()) << r.error->message();
    EXPECT_EQ((*w)[1].count, content.size());
    EXPECT_TRUE((*w)[3].closed.valid);
    EXPECT_EQ((*w)[3].closed.end_of_file, content.size());
    EXPECT_EQ(slurp(root / "f"), "small file, one round trip");

    smb2::Step read[] = {step::Create{at("f"), open_file()}, step::Read{0, 65536}, step::Close{}};
    auto r = conn->compound(tree, read);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(frames.count, 2);
    ASSERT_TRUE((*r)[0].ok() && (*r)[1].ok() && (*r)[2].ok());
    EXPECT_EQ((*r)[0].file.info.end_of_file, content.size());
    EXPECT_EQ((*r)[1].data, content);
    ASSERT_NO_FATAL_FAILURE(expect_no_handle(*conn, tree, at("f")));

    // Without a Close the handle stays with the caller, and goes on like any other.
    smb2::Step head[] = {step::Create{at("f"), removable()}, step::Read{0, 5}};
    auto h = conn->compound(tree, head);
    ASSERT_TRUE(h && (*h)[0].ok() && (*h)[1].ok());
    EXPECT_EQ((*h)[1].data, bytes("small"));
    smb2::Step move[] = {step::Rename{at("g"), false}, step::Close{}};
    auto m = conn->compound((*h)[0].file, move);
    ASSERT_TRUE(m && (*m)[0].ok() && (*m)[1].ok());
    EXPECT_EQ(slurp(root / "g"), "small file, one round trip");
    EXPECT_FALSE(fs::exists(root / "f"));
    TearDown();
  }
}

// A failed Create fails what depends on it with its status; a refusal after a Create that worked leaves the rest
// answered and the file closed; the connection goes on.
TEST_F(Share, CompoundRefusedInTheMiddle) {
  ASSERT_NO_FATAL_FAILURE(open());
  put("a", "alpha");
  put("b", "beta");

  smb2::Step missing[] = {step::Create{at("absent"), open_file()}, step::Read{0, 4096}, step::Close{}};
  auto none = conn->compound(tree, missing);
  ASSERT_TRUE(none) << none.error().message();
  for (auto& r : *none) {
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(smb2::is_status(*r.error, smb2::STATUS_OBJECT_NAME_NOT_FOUND)) << r.error->message();
  }

  // Rename onto an existing name without replacing: refused, nothing moves, the Close still happens.
  smb2::Step collide[] = {step::Create{at("a"), removable()}, step::Rename{at("b"), false}, step::Close{}};
  auto c = conn->compound(tree, collide);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_TRUE((*c)[0].ok());
  ASSERT_FALSE((*c)[1].ok());
  EXPECT_TRUE(smb2::is_status(*(*c)[1].error, smb2::STATUS_OBJECT_NAME_COLLISION)) << (*c)[1].error->message();
  EXPECT_EQ(slurp(root / "a"), "alpha");
  EXPECT_EQ(slurp(root / "b"), "beta");
  ASSERT_NO_FATAL_FAILURE(expect_no_handle(*conn, tree, at("a")));

  // A read past the end answers no bytes; the steps after it still run.
  smb2::Step past[] = {step::Create{at("a"), open_file()}, step::Read{100, 4096}, step::Read{0, 4096}, step::Close{}};
  auto e = conn->compound(tree, past);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_TRUE((*e)[1].ok() && (*e)[1].data.empty());
  EXPECT_EQ((*e)[2].data, bytes("alpha"));
  EXPECT_TRUE((*e)[3].ok());
  ASSERT_NO_FATAL_FAILURE(expect_no_handle(*conn, tree, at("a")));
  EXPECT_TRUE(conn->usable());
}

// Two groups in one message: remove what is there, then create the name anew (a left-over file replaced), and
// the same chain where nothing was there to remove.
TEST_F(Share, CompoundRemovesAndCreatesAnewInOneMessage) {
  ASSERT_NO_FATAL_FAILURE(open());
  put("stage", "left over from before");
  auto content = bytes("fresh");
  for (bool existed : {true, false}) {
    SCOPED_TRACE(existed);
    Frames frames(*conn);
    smb2::Step chain[] = {step::Create{at("stage"), removable()}, step::DeletePending{}, step::Close{},
                          step::Create{at("stage"), new_file()},  step::Write{0, content}, step::Close{}};
    auto r = conn->compound(tree, chain);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(frames.count, 1);
    EXPECT_EQ((*r)[0].ok(), existed);
    EXPECT_EQ((*r)[2].ok(), existed);
    for (std::size_t i = 3; i < 6; ++i) EXPECT_TRUE((*r)[i].ok()) << (*r)[i].error->message();
    EXPECT_EQ(slurp(root / "stage"), "fresh");
    ASSERT_TRUE(fs::remove(root / "stage"));
  }
}

TEST_F(Share, CompoundRefusesWhatCannotBeSent) {
  ASSERT_NO_FATAL_FAILURE(open());
  smb2::Step no_create[] = {step::Read{0, 10}};
  auto r = conn->compound(tree, no_create);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, smb2::ErrorKind::Invalid);
  smb2::Step too_long[] = {step::Create{at("x"), open_file()}, step::Read{0, conn->max_read_size() + 1}};
  auto t = conn->compound(tree, too_long);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind, smb2::ErrorKind::Invalid);
  EXPECT_TRUE(conn->usable());
}

// Every message of a compound reply is verified on its own: a byte flipped in the first one (the CREATE answer,
// followed by the others in the same frame) is refused on the signed share as on the encrypted one.
TEST_F(Share, TamperedCompoundReplyIsRefused) {
  for (auto* share : {"SMB_SHARE", "SMB_ENC_SHARE"}) {
    SCOPED_TRACE(share);
    ASSERT_NO_FATAL_FAILURE(open(share));
    put("a", "alpha");
    bool armed = true;
    conn->test_hooks().on_receive = [&](std::vector<std::uint8_t>& frame) {
      if (armed && frame.size() > 300) {
        frame[100] ^= 0x01;  // inside the first message's body, whether or not a transform header comes first
        armed = false;
      }
    };
    smb2::Step read[] = {step::Create{at("a"), open_file()}, step::Read{0, 4096}, step::Close{}};
    auto r = conn->compound(tree, read);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, smb2::ErrorKind::Signature) << r.error().message();
    EXPECT_FALSE(conn->usable());
    TearDown();
  }
}

// Many chains in flight on one connection, each answered on its own and in order, on the signed share as on the
// encrypted one: all of them at once (more requests than the credits the server grants at once: the client waits
// for grants as replies come in), and 16 at a time. A chain refused in the middle leaves the others done and no
// handle open.
TEST_F(Share, ManyCompoundsInFlightEachAnsweredOnItsOwn) {
  for (auto* share : {"SMB_SHARE", "SMB_ENC_SHARE"}) {
    SCOPED_TRACE(share);
    ASSERT_NO_FATAL_FAILURE(open(share));
    put("f-taken", "was here first");
    constexpr int kFiles = 300;  // four requests each: 1,200 credits, more than granted at once
    std::vector<std::vector<std::uint8_t>> contents;
    std::vector<std::vector<smb2::Step>> chains;
    for (int i = 0; i < kFiles; ++i) contents.push_back(bytes(fmt_name(i)));
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = i == 7 ? "f-taken" : "f-" + std::to_string(i);
      chains.push_back({step::Create{at(name), new_file()}, step::Write{0, contents[i]}, step::Flush{}, step::Close{}});
    }
    Frames frames(*conn);
    auto r = conn->compounds(tree, chains, std::string(share) == "SMB_SHARE" ? kFiles : 16);
    ASSERT_FALSE(r.stopped) << r.stopped->message();
    ASSERT_EQ(r.chains.size(), chains.size());
    EXPECT_EQ(frames.count, kFiles);  // one reply message per chain
    for (int i = 0; i < kFiles; ++i) {
      const auto& answers = r.chains[i];
      ASSERT_EQ(answers.size(), 4u);
      if (i == 7) {
        for (const auto& a : answers) {
          ASSERT_FALSE(a.ok());
          EXPECT_TRUE(smb2::is_status(*a.error, smb2::STATUS_OBJECT_NAME_COLLISION)) << a.error->message();
        }
        continue;
      }
      for (const auto& a : answers) ASSERT_TRUE(a.ok()) << i << ": " << a.error->message();
      EXPECT_EQ(answers[1].count, contents[i].size());
      EXPECT_EQ(slurp(root / ("f-" + std::to_string(i))), fmt_name(i));
    }
    EXPECT_EQ(slurp(root / "f-taken"), "was here first");
    for (int i : {0, 8, kFiles - 1}) ASSERT_NO_FATAL_FAILURE(expect_no_handle(*conn, tree, at("f-" + std::to_string(i))));
    EXPECT_TRUE(conn->usable());
    TearDown();
  }
}

// A chain that cannot be sent is refused on its own, unsent, and the others go out and are answered; in the form
// on open files, a refused chain that would have closed its file closes it. A reply that fails its check in the
// middle ends the answers before its chain, the ones before it kept, and breaks the connection.
TEST_F(Share, ManyCompoundsRefusedOneByOneOrBrokenInTheMiddle) {
  ASSERT_NO_FATAL_FAILURE(open());
  auto content = bytes("x");
  std::vector<std::vector<smb2::Step>> chains = {
      {step::Create{at("a"), new_file()}, step::Write{0, content}, step::Close{}},
      {step::Create{at("b"), open_file()}, step::Read{0, conn->max_read_size() + 1}},
      {step::Read{0, 10}},
      {},
      {step::Create{at("c"), new_file()}, step::Write{0, content}, step::Close{}},
  };
  auto some = conn->compounds(tree, chains);
  ASSERT_FALSE(some.stopped) << some.stopped->message();
  ASSERT_EQ(some.chains.size(), chains.size());
  for (std::size_t i : {1u, 2u})
    for (const auto& a : some.chains[i]) {
      ASSERT_FALSE(a.ok());
      EXPECT_EQ(a.error->kind, smb2::ErrorKind::Invalid);
    }
  EXPECT_TRUE(some.chains[3].empty());
  for (std::size_t i : {0u, 4u})
    for (const auto& a : some.chains[i]) EXPECT_TRUE(a.ok()) << a.error->message();
  EXPECT_EQ(slurp(root / "a"), "x");
  EXPECT_EQ(slurp(root / "c"), "x");

  auto a = conn->create(tree, at("a"), removable());
  auto c = conn->create(tree, at("c"), removable());
  ASSERT_TRUE(a && c);
  const smb2::File files[] = {*a, *c};
  const std::vector<std::vector<smb2::Step>> finishing = {
      {step::Read{0, conn->max_read_size() + 1}, step::Close{}},
      {step::Read{0, 1}, step::Close{}},
  };
  auto done = conn->compounds(files, finishing);
  ASSERT_EQ(done.chains.size(), 2u);
  EXPECT_EQ(done.chains[0][1].error->kind, smb2::ErrorKind::Invalid);
  EXPECT_EQ(done.chains[1][0].data, content);
  ASSERT_NO_FATAL_FAILURE(expect_no_handle(*conn, tree, at("a")));
  ASSERT_NO_FATAL_FAILURE(expect_no_handle(*conn, tree, at("c")));
  EXPECT_TRUE(conn->usable());

  chains.clear();
  for (int i = 0; i < 6; ++i)
    chains.push_back({step::Create{at("d-" + std::to_string(i)), new_file()}, step::Write{0, content}, step::Close{}});
  int seen = 0;
  conn->test_hooks().on_receive = [&](std::vector<std::uint8_t>& frame) {
    if (++seen == 3) frame[100] ^= 0x01;
  };
  auto broken = conn->compounds(tree, chains, 2);
  ASSERT_TRUE(broken.stopped);
  EXPECT_EQ(broken.stopped->kind, smb2::ErrorKind::Signature) << broken.stopped->message();
  ASSERT_EQ(broken.chains.size(), 2u);
  for (const auto& answers : broken.chains)
    for (const auto& one : answers) EXPECT_TRUE(one.ok());
  EXPECT_FALSE(conn->usable());
}

// A server that grants fewer credits than it is asked for, until nothing is left in flight to bring more: the
// chains answered so far are returned, handles they kept included, and nothing after them was sent. Asking again
// for the rest goes on once the server grants again.
TEST_F(Share, ManyCompoundsShortOfCreditsAnswerALeadingPart) {
  for (auto* share : {"SMB_SHARE", "SMB_ENC_SHARE"}) {
    SCOPED_TRACE(share);
    ASSERT_NO_FATAL_FAILURE(open(share));
    constexpr std::uint16_t kWrite = 0x0009, kClose = 0x0006, kEcho = 0x000D;
    bool stingy = true;
    std::uint32_t withheld = 0;  // what the server granted and the client was not let count, given back afterwards
    // One credit for the last answer of each chain (and the ECHO's cost back): every chain costs more than it brings.
    conn->test_hooks().on_grant = [&](std::uint16_t command, std::uint16_t granted) -> std::uint16_t {
      if (!stingy) return static_cast<std::uint16_t>(granted + std::exchange(withheld, 0));
      const std::uint16_t given = command == kWrite || command == kClose || command == kEcho ? 1 : 0;
      withheld += granted - std::min(granted, given);
      return given;
    };
    constexpr int kFiles = 400;
    std::vector<std::vector<std::uint8_t>> contents;
    for (int i = 0; i < kFiles; ++i) contents.push_back(bytes(fmt_name(i)));
    std::vector<std::vector<smb2::Step>> chains;
    for (int i = 0; i < kFiles; ++i) {
      const std::string name = "s-" + std::to_string(i);
      if (i % 10 == 0) {
        chains.push_back({step::Create{at(name), new_file()}, step::Write{0, contents[i]}});  // keeps its handle
      } else {
        chains.push_back(
            {step::Create{at(name), new_file()}, step::Write{0, contents[i]}, step::Flush{}, step::Close{}});
      }
    }
    auto first = conn->compounds(tree, chains);
    ASSERT_TRUE(first.stopped);
    EXPECT_EQ(first.stopped->kind, smb2::ErrorKind::Invalid) << first.stopped->message();
    const std::size_t n = first.chains.size();
    ASSERT_GT(n, 10u);
    ASSERT_LT(n, chains.size());
    EXPECT_TRUE(conn->usable());
    for (std::size_t i = 0; i < kFiles; ++i) {
      const std::string name = "s-" + std::to_string(i);
      if (i >= n) {
        ASSERT_FALSE(fs::exists(root / name)) << "not answered, yet sent: " << name;
        continue;
      }
      for (const auto& a : first.chains[i]) ASSERT_TRUE(a.ok()) << name << ": " << a.error->message();
      EXPECT_EQ(slurp(root / name), fmt_name(static_cast<int>(i)));
      if (i % 10 == 0) {
        EXPECT_TRUE(conn->close(first.chains[i][0].file));
      }
    }

    stingy = false;
    auto rest = conn->compounds(tree, std::span(chains).subspan(n));
    ASSERT_FALSE(rest.stopped) << rest.stopped->message();
    ASSERT_EQ(rest.chains.size(), chains.size() - n);
    for (std::size_t i = n; i < kFiles; ++i) {
      if (i % 10 == 0) {
        EXPECT_TRUE(conn->close(rest.chains[i - n][0].file));
      }
      EXPECT_EQ(slurp(root / ("s-" + std::to_string(i))), fmt_name(static_cast<int>(i)));
    }
    for (int i : {0, 1, static_cast<int>(n), kFiles - 1})
      ASSERT_NO_FATAL_FAILURE(expect_no_handle(*conn, tree, at("s-" + std::to_string(i))));
    TearDown();
  }
}
