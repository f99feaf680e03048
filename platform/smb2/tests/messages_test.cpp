// Parsers of replies refuse whatever does not fit the message; SPNEGO's reader refuses malformed DER.
#include <gtest/gtest.h>

#include <random>

#include "platform/smb2/src/messages.hpp"
#include "platform/smb2/src/spnego.hpp"
#include "platform/smb2/src/wire.hpp"

namespace smb2 = kw_platform::smb2;
namespace msg = kw_platform::smb2::msg;
namespace spnego = kw_platform::smb2::spnego;
using kw_platform::smb2::wire::Writer;

namespace {

// A reply header for command c followed by the body.
std::vector<std::uint8_t> reply(std::uint16_t c, const std::vector<std::uint8_t>& body) {
  // 64 bytes is the SMB2 header, so the body starts at 64. Offsets inside replies count from the
  // start of the header, which is why the tests below add 64 to a position in the body.
  std::vector<std::uint8_t> m(64, 0);
  msg::Header h;
  h.command = c;
  h.flags = msg::FLAG_RESPONSE;
  msg::put_header(m, h);
  m.insert(m.end(), body.begin(), body.end());
  return m;
}

// One FileDirectoryInformation entry; next = 0 for the last.
void entry(Writer& w, std::uint32_t next, std::u16string_view name, std::uint32_t attrs,
           std::optional<std::uint32_t> name_len = {}) {
  // The fixed part takes 64 bytes: two 32-bit fields, four times, end of file (5), allocation size
  // (8), attributes and name length. The name follows at 64.
  w.u32(next), w.u32(0);
  for (int i = 0; i < 4; ++i) w.u64(0);
  w.u64(5), w.u64(8), w.u32(attrs);
  // The length counts bytes, two per UTF-16 unit. name_len replaces the declared value only, and
  // the name is still written whole.
  w.u32(name_len.value_or(static_cast<std::uint32_t>(name.size() * 2)));
  for (char16_t c : name) w.u16(c);
}

}  // namespace

TEST(Messages, DirectoryEntriesAreWalkedStrictly) {
  Writer ok;
  // 64 bytes and a 4-byte name make 68, and padding to a multiple of 8 puts the next entry at 72,
  // the offset given here.
  entry(ok, 72, u"ab", 0x10);
  ok.align(8);
  entry(ok, 0, u"c\xD800", 0x20);  // a lone surrogate: kept, marked lossy
  auto e = msg::parse_directory_entries(ok.buf);
  ASSERT_TRUE(e);
  ASSERT_EQ(e->size(), 2u);
  EXPECT_EQ((*e)[0].name, "ab");
  EXPECT_TRUE((*e)[0].is_directory());
  EXPECT_FALSE((*e)[0].lossy_name);
  // The unpaired surrogate has no UTF-8 form and comes back as U+FFFD, the bytes EF BF BD.
  EXPECT_EQ((*e)[1].name, "c\xEF\xBF\xBD");
  EXPECT_TRUE((*e)[1].lossy_name);
  EXPECT_EQ((*e)[1].end_of_file, 5u);

  struct Case {
    const char* why;
    Writer w;
  } bad[4];
  bad[0].why = "next entry overlaps the name";
  // The four-character name occupies 64 to 71, so a next offset of 64 would start the second entry
  // on top of it.
  entry(bad[0].w, 64, u"abcd", 0);
  entry(bad[0].w, 0, u"x", 0);
  bad[1].why = "name runs past the buffer";
  entry(bad[1].w, 0, u"ab", 0, 400);
  bad[2].why = "next offset past the buffer";
  entry(bad[2].w, 4096, u"ab", 0);
  bad[3].why = "odd name length";
  // Three bytes lie within the buffer, so bounds alone would let them pass, but they end halfway
  // through a UTF-16 unit.
  entry(bad[3].w, 0, u"ab", 0, 3);
  for (auto& c : bad) EXPECT_FALSE(msg::parse_directory_entries(c.w.buf)) << c.why;
  EXPECT_FALSE(msg::parse_directory_entries(std::vector<std::uint8_t>(63, 0))) << "shorter than one entry";
}

TEST(Messages, ReadAndBufferRepliesMustPointInsideTheMessage) {
  // The fixed body is 16 bytes although its structure size field says 17, so data starts at 64 +
  // 16 = 80. off and len are what the reply claims, data is how many bytes really follow.
  auto read = [](std::uint8_t off, std::uint32_t len, std::size_t data) {
    Writer w;
    w.u16(17), w.u8(off), w.u8(0), w.u32(len), w.u32(0), w.u32(0);
    w.zeros(data);
    return reply(msg::READ, w.buf);
  };
  auto good = msg::parse_read(read(80, 10, 10), 100);
  ASSERT_TRUE(good);
  EXPECT_EQ(good->size(), 10u);
  EXPECT_FALSE(msg::parse_read(read(80, 11, 10), 100)) << "data past the end";
  EXPECT_FALSE(msg::parse_read(read(80, 10, 10), 9)) << "more than asked for";
  EXPECT_FALSE(msg::parse_read(read(20, 4, 10), 100)) << "data inside the header";
  EXPECT_FALSE(msg::parse_read(reply(msg::READ, {17, 0, 80}), 100)) << "truncated body";

  Writer q;
  // In 32 bits 72 + 0xFFFFFFF0 wraps round to 56, which would look like an end inside this 80-byte
  // message. The limit passed below is the largest possible, so the bounds check has to refuse it.
  q.u16(9), q.u16(72), q.u32(0xFFFFFFF0u), q.zeros(8);
  EXPECT_FALSE(msg::parse_buffer_reply(reply(msg::QUERY_INFO, q.buf), 0xFFFFFFFFu)) << "huge length";
  Writer wrong;
  wrong.u16(8), wrong.u16(72), wrong.u32(0);
  EXPECT_FALSE(msg::parse_buffer_reply(reply(msg::QUERY_INFO, wrong.buf), 100)) << "wrong structure size";
}

TEST(Messages, NegotiateContextsAreCheckedFor311) {
  // The body is 64 bytes, so with the header the contexts start at 128, the default ctx_off. count
  // is written as given, whatever contexts holds.
  auto negotiate = [](std::vector<std::uint8_t> contexts, std::uint16_t count, std::uint32_t ctx_off = 128) {
    Writer w;
    w.u16(65), w.u16(1), w.u16(0x0311), w.u16(count);
    w.zeros(16);
    w.u32(0), w.u32(1 << 20), w.u32(1 << 20), w.u32(1 << 20);
    w.u64(0), w.u64(0);
    w.u16(0), w.u16(0), w.u32(ctx_off);
    auto m = reply(msg::NEGOTIATE, w.buf);
    m.insert(m.end(), contexts.begin(), contexts.end());
    return m;
  };
  // Context type 1 with 6 bytes of data: one hash, no salt, hash id 1, which is SHA-512. Its 14
  // bytes are padded to 16 because the next context must start on a multiple of 8.
  Writer pre;
  pre.u16(1), pre.u16(6), pre.u32(0), pre.u16(1), pre.u16(0), pre.u16(1);
  pre.align(8);
  Writer enc = pre;
  // Context type 2 with 4 bytes of data: one cipher, id 2, AES-128-GCM.
  enc.u16(2), enc.u16(4), enc.u32(0), enc.u16(1), enc.u16(2);
  auto n = msg::parse_negotiate(negotiate(enc.buf, 2));
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->preauth_sha512);
  EXPECT_EQ(n->cipher, 2);
  EXPECT_FALSE(msg::parse_negotiate(negotiate(enc.buf, 3))) << "more contexts than present";
  EXPECT_FALSE(msg::parse_negotiate(negotiate(enc.buf, 2, 132))) << "unaligned contexts";
  Writer no_pre;
  no_pre.u16(2), no_pre.u16(4), no_pre.u32(0), no_pre.u16(1), no_pre.u16(2);
  EXPECT_FALSE(msg::parse_negotiate(negotiate(no_pre.buf, 1))) << "3.1.1 without pre-authentication integrity";
  Writer sha256;
  sha256.u16(1), sha256.u16(6), sha256.u32(0), sha256.u16(1), sha256.u16(0), sha256.u16(2);
  EXPECT_FALSE(msg::parse_negotiate(negotiate(sha256.buf, 1))) << "an integrity hash we did not offer";
}

TEST(Spnego, TokensRoundTripAndMalformedDerIsRefused) {
  std::vector<std::uint8_t> token = {1, 2, 3}, mic(16, 9);
  auto resp = spnego::response_token(token, mic);
  auto r = spnego::parse_response(resp);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->token, token);
  EXPECT_EQ(r->mic, mic);
  // Long-form lengths (a token over 127 bytes) are read as well as written.
  std::vector<std::uint8_t> big(3000, 7);
  auto r2 = spnego::parse_response(spnego::response_token(big, {}));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->token, big);

  // One byte less leaves the outer length pointing one past the end.
  std::vector<std::uint8_t> cut(resp.begin(), resp.end() - 1);
  EXPECT_FALSE(spnego::parse_response(cut)) << "truncated";
  auto trailing = resp;
  trailing.push_back(0);
  EXPECT_FALSE(spnego::parse_response(trailing)) << "trailing byte";
  // 0x80 as a length means "until an end marker", which BER allows and DER forbids.
  EXPECT_FALSE(spnego::parse_response(std::vector<std::uint8_t>{0xa1, 0x80, 0x30, 0x00, 0x00, 0x00})) << "indefinite length";
  EXPECT_FALSE(spnego::parse_response(std::vector<std::uint8_t>{0xa1, 0x85, 0xff, 0xff, 0xff, 0xff, 0xff})) << "absurd length";
  // negState values and field order.
  EXPECT_EQ(spnego::parse_response(std::vector<std::uint8_t>{0xa1, 0x07, 0x30, 0x05, 0xa0, 0x03, 0x0a, 0x01, 0x00})->state,
            spnego::State::AcceptCompleted);
  // Same nesting as the accepted token above, but the enumerated value is 7 and negState is
  // defined only from 0 to 3.
  EXPECT_FALSE(spnego::parse_response(std::vector<std::uint8_t>{0xa1, 0x07, 0x30, 0x05, 0xa0, 0x03, 0x0a, 0x01, 0x07}));
  EXPECT_TRUE(spnego::offers_ntlm(spnego::init_token(token)).value_or(false));
}

// Every parser, fed mutations of valid replies and random bytes, answers without reading outside its input
// (ASan checks that) and without crashing: the bounded run of the fuzz entry.
TEST(Messages, ParsersSurviveMutatedInput) {
  // A fixed seed makes each run repeat the same mutations, so a failure can be reproduced.
  std::mt19937 rng(1234);
  std::vector<std::vector<std::uint8_t>> seeds;
  Writer d;
  entry(d, 0, u"name", 0);
  Writer q;
  q.u16(9), q.u16(72), q.u32(static_cast<std::uint32_t>(d.buf.size()));
  q.bytes(d.buf);
  seeds.push_back(reply(msg::QUERY_DIRECTORY, q.buf));
  Writer io;
  // The fixed part is 48 bytes, so the 4 output bytes start at 64 + 48 = 112, the offset it
  // declares.
  io.u16(49), io.u16(0), io.u32(smb2::FSCTL_PIPE_TRANSCEIVE), io.zeros(16), io.u32(0), io.u32(0), io.u32(112),
      io.u32(4), io.u32(0), io.u32(0), io.u32(0xdeadbeef);
  seeds.push_back(reply(msg::IOCTL, io.buf));
  seeds.push_back(reply(msg::CREATE, std::vector<std::uint8_t>(89, 0)));
  // A CREATE reply must open with its structure size, 89. Without it the seed would be turned away
  // at the first check and its mutations would rarely get further.
  seeds.back()[64] = 89;
  for (std::uint16_t c = 0; c < 19; ++c) seeds.push_back(reply(c, std::vector<std::uint8_t>(100, 0)));
  for (int round = 0; round < 20000; ++round) {
    auto m = seeds[rng() % seeds.size()];
    int flips = 1 + rng() % 8;
    // Only bytes from 64 on are changed, so the header keeps its command.
    for (int i = 0; i < flips; ++i) m[64 + rng() % (m.size() - 64)] = static_cast<std::uint8_t>(rng());
    // The new size runs from 64 up to the present one, so the body may vanish but the header stays
    // whole and subspan(64) below remains valid.
    if (rng() % 4 == 0) m.resize(64 + rng() % (m.size() - 63));
    (void)msg::parse_any(m);
    (void)spnego::parse_response(std::span(m).subspan(64));
  }
}
