// The Server Service bytes: what we send, and the strict reading of what comes back.
#include <gtest/gtest.h>

#include <functional>

#include "base/encoding.hpp"
#include "storage/smb/shares.hpp"
#include "storage/smb/tests/stub_builder.hpp"

namespace {

namespace shares = kw_storage::smb::shares;
namespace smb2 = kw_platform::smb2;
using kw_storage::smb::test::disk;
using kw_storage::smb::test::ShareEntry;
using kw_storage::smb::test::Stub;
using Names = std::vector<std::string>;

std::string hex(const std::vector<std::uint8_t>& b) { return kw_base::encoding::hex(b); }

// Pins the encoder to exact bytes, so any change in field order or width shows up here. The bind
// is a 16-byte header plus 56 bytes of content (8 of sizes and group, 8 for the context, 20 for
// each of the two syntaxes). The request is 16, then 8 for alloc_hint, context and opnum, then a
// 32-byte stub, which is why alloc_hint reads 32.
TEST(SharesPackets, BindAndRequestAreTheExactBytes) {
  auto bind = shares::encode(shares::kBind, shares::bind_content(), 1);
  EXPECT_EQ(hex(bind),
            "05000b03" "10000000" "4800" "0000" "01000000"  // v5.0 bind, first|last, drep, 72 bytes, call 1
            "ffff" "ffff" "00000000"                        // max_xmit_frag, max_recv_frag, assoc_group_id
            "01000000" "0000" "0100"                        // one context: id 0, one transfer syntax
            "c84f324b7016d30112785a47bf6ee188" "03000000"   // srvsvc 3.0
            "045d888aeb1cc9119fe808002b104860" "02000000"); // NDR 2
  auto request = shares::encode(shares::kRequest, shares::request_content(), 2);
  EXPECT_EQ(hex(request),
            "05000003" "10000000" "3800" "0000" "02000000"  // request, 56 bytes, call 2
            "20000000" "0000" "0f00"                        // alloc_hint 32, context 0, opnum 15
            "00000000" "01000000" "01000000" "00000200"     // no server name, level 1, union 1, container
            "00000000" "00000000" "ffffffff" "00000000");   // no entries, no buffer, no limit, no resume
  // The sizes must agree with the length fields inside the packets: 0x48 is 72 and 0x38 is 56.
  EXPECT_EQ(bind.size(), 72u);
  EXPECT_EQ(request.size(), 56u);
}

// A reply as a server lays it out.
Stub typical() {
  Stub s;
  // Five of the eight entries are there to be dropped: IPC$, C$ and tmp carry high type bits,
  // printer has type 1, and "trailing." is a plain disk share whose name is not valid. Later tests
  // change entries by index, so their order matters.
  s.entries = {disk(u"Backups", 0, u"Time machines"), disk(u"IPC$", 0x80000003, u"IPC Service"),
               disk(u"C$", 0x80000000), disk(u"printer", 1), disk(u"Photos"), disk(u"trailing."),
               disk(u"tmp", 0x40000000), disk(u"Fotos \u00e4\U0001F600")};
  return s;
}

// The last name also covers the conversion from UTF-16 to UTF-8: U+1F600 arrives as a surrogate
// pair and must leave as the four bytes f0 9f 98 80.
TEST(SharesParse, KeepsPlainDiskSharesWithValidNamesInOrder) {
  auto names = shares::parse(typical().bytes());
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (Names{"Backups", "Photos", "Fotos \xc3\xa4\xf0\x9f\x98\x80"}));
}

TEST(SharesParse, EmptyListAndResumeHandle) {
  Stub none;  // n = 0, null buffer
  auto stub = none.bytes();
  // Eight 32-bit words: level, discriminant, container, count and buffer referent, then total,
  // resume handle and status.
  EXPECT_EQ(stub.size(), 32u);
  EXPECT_EQ(shares::parse(stub), Names{});
  Stub wrong_total;
  wrong_total.total = 1;
  EXPECT_FALSE(shares::parse(wrong_total.bytes()));
  Stub zero_with_buffer;  // a server may send an empty conformant array
  zero_with_buffer.buffer_referent = 0x20008;
  EXPECT_EQ(shares::parse(zero_with_buffer.bytes()), Names{});

  Stub resumed = typical();
  resumed.resume = 7;
  EXPECT_EQ(shares::parse(resumed.bytes())->size(), 3u);
  auto cut = resumed.bytes();
  // Cuts the four bytes before the status, so the status stands where the handle belongs and
  // nothing follows it.
  cut.erase(cut.end() - 8, cut.end() - 4);  // the handle missing after a non-zero referent
  EXPECT_FALSE(shares::parse(cut));
}

TEST(SharesParse, NothingMayFollowTheStatusAndNoPrefixDecodes) {
  auto stub = typical().bytes();
  auto longer = stub;
  longer.push_back(0);
  EXPECT_FALSE(shares::parse(longer));
  // Each shorter length ends inside a different field, so this loop exercises the bounds check of
  // every read in the reply.
  for (std::size_t n = 0; n < stub.size(); ++n)
    EXPECT_FALSE(shares::parse(std::span(stub).first(n))) << "prefix of " << n << " bytes";
}

// Each case starts from a fresh typical() and changes one aspect, so a refusal can be traced to
// that rule. Some changes hit entries that would be dropped anyway, such as the null name on IPC$
// and the lone surrogates on C$: an entry must be well formed even if its share is never offered.
TEST(SharesParse, EveryBrokenRuleRefusesTheWholeReply) {
  const std::pair<const char*, std::function<void(Stub&)>> cases[] = {
      {"level 2", [](Stub& s) { s.level = 2; }},
      {"discriminant 2", [](Stub& s) { s.discriminant = 2; }},
      {"null container", [](Stub& s) { s.container = 0; }},
      {"entries without buffer", [](Stub& s) { s.buffer_referent = 0; }},
      {"max count other than n", [](Stub& s) { s.max_count = 9; }},
      {"total other than n", [](Stub& s) { s.total = 9; }},
      {"failure status", [](Stub& s) { s.status = 5; }},
      {"null netname", [](Stub& s) { s.entries[1].name_referent = 0; }},
      {"string offset", [](Stub& s) { s.entries[0].name.offset = 1; }},
      {"unterminated string", [](Stub& s) { s.entries[4].name.terminate = false; }},
      {"unterminated remark", [](Stub& s) { s.entries[0].remark->terminate = false; }},
      {"actual count 0", [](Stub& s) { s.entries[0].name = {u"", {}, {}, {}, false, true}; }},
      {"actual above max", [](Stub& s) { s.entries[0].name.max_count = 3; }},
      {"actual above 32768", [](Stub& s) { s.entries[0].name.actual = 32769; }},
      {"padding missing", [](Stub& s) { s.entries[4].name.pad = false; }},
      {"lone high surrogate", [](Stub& s) { s.entries[2].name.units = u"C\xd800"; }},
      {"lone low surrogate", [](Stub& s) { s.entries[2].name.units = u"\xdc00"; }},
      {"more entries claimed than sent", [](Stub& s) { s.entries_read = 9; s.max_count = 9; s.total = 9; }},
  };
  for (const auto& [what, change] : cases) {
    Stub s = typical();
    change(s);
    EXPECT_FALSE(shares::parse(s.bytes())) << what;
  }
}

TEST(SharesParse, EntryLimitIs4096) {
  auto many = [](std::size_t n) {
    Stub s;
    // Only 26 different names occur, so the count of 4096 below also shows that repeated names are
    // kept.
    for (std::size_t i = 0; i < n; ++i) s.entries.push_back(disk(u"s" + std::u16string(1, u'a' + i % 26)));
    return s.bytes();
  };
  auto at_limit = shares::parse(many(4096));
  ASSERT_TRUE(at_limit);
  EXPECT_EQ(at_limit->size(), 4096u);
  EXPECT_FALSE(shares::parse(many(4097)));
}

TEST(SharesText, LongestStringAndPositionAfterPadding) {
  Stub s;
  s.entries = {disk(std::u16string(32767, u'x')), disk(u"ab")};
  auto bytes = s.bytes();
  // The head is 20 bytes and MaxCount 4; each entry takes 12, for name referent, type and remark
  // referent. The cursor therefore starts at the first name's own counts.
  shares::Cursor at{bytes, 24 + 24};  // head, MaxCount, two entries
  auto first = shares::text(at);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 32767u);
  // Three 32-bit counts, then 32767 characters and the terminator: 32768 units of two bytes,
  // already a multiple of four, so no padding.
  EXPECT_EQ(at.pos, 48u + 12 + 65536);
  EXPECT_EQ(shares::text(at), "ab");
  // "ab" with its terminator is 6 bytes, padded to 8. A cursor left before the padding would
  // misread the next string.
  EXPECT_EQ(at.pos, 48u + 12 + 65536 + 12 + 8);
  // Too long for a share name, so parse drops it but still accepts the reply.
  EXPECT_EQ(shares::parse(bytes), Names{"ab"});
}

shares::Packet packet(std::uint8_t ptype, std::vector<std::uint8_t> content, std::uint32_t call_id) {
  auto decoded = shares::decode(shares::encode(ptype, content, call_id));
  EXPECT_TRUE(decoded);
  return *decoded;
}

TEST(SharesReplies, OnlyOneWholeLittleEndianFragmentForOurCall) {
  // Eight bytes of response header and four of stub, 28 bytes with the packet header. The cases
  // below patch single header bytes of this packet: 0 version, 3 fragment flags, 4 data
  // representation, 8 length, 10 authentication length.
  auto good = shares::encode(shares::kResponse, std::vector<std::uint8_t>(8 + 4), 2);
  EXPECT_TRUE(shares::check_reply(*shares::decode(good), 2));
  // Compares the text as well as the kind, because a decoding failure is Malformed too and only
  // the text tells the two apart.
  auto refused = [](const smb2::Result<shares::Packet>& r) {
    return !r && r.error().kind == smb2::ErrorKind::Malformed &&
           r.error().detail == "Invalid or incomplete share list";
  };
  EXPECT_TRUE(refused(shares::check_reply(*shares::decode(good), 3)));
  auto first_only = good;
  first_only[3] = shares::kFirstFragment;
  EXPECT_TRUE(refused(shares::check_reply(*shares::decode(first_only), 2)));
  auto two = first_only;  // two fragments in one answer
  auto last = good;
  last[3] = shares::kLastFragment;
  two.insert(two.end(), last.begin(), last.end());
  EXPECT_TRUE(refused(shares::check_reply(*shares::decode(two), 2)));
  auto big_endian = good;
  big_endian[4] = 0x00;
  EXPECT_TRUE(refused(shares::check_reply(*shares::decode(big_endian), 2)));

  // Not a connection-oriented packet at all: the client's decoding failure, not the share-list error.
  auto version4 = good;
  version4[0] = 4;
  auto overlong = good;
  // Claims 200 bytes where only 28 are present.
  overlong[8] = 200;
  auto with_auth = good;
  with_auth[10] = 4;
  // The last item is one byte short of the 16-byte header.
  for (const auto& bytes : {version4, overlong, with_auth, std::vector<std::uint8_t>(good.begin(), good.begin() + 15)}) {
    auto r = shares::decode(bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, smb2::ErrorKind::Malformed);
    EXPECT_NE(r.error().detail, "Invalid or incomplete share list");
  }

  EXPECT_TRUE(shares::response_stub(packet(shares::kResponse, std::vector<std::uint8_t>(8), 2)));
  EXPECT_FALSE(shares::response_stub(packet(shares::kFault, std::vector<std::uint8_t>(16), 2)));
  // Seven bytes cannot hold the eight-byte response header, while exactly eight, as above, is a
  // valid response with an empty stub.
  EXPECT_FALSE(shares::response_stub(packet(shares::kResponse, std::vector<std::uint8_t>(7), 2)));
}

// Builds the content of a bind_ack without the packet header, which packet() adds. The port
// length, result and syntax version are written as one low byte followed by zeros, so arguments
// must stay below 256.
std::vector<std::uint8_t> bind_ack(std::string_view port, std::uint16_t result, std::uint32_t syntax_version,
                                   std::uint8_t results = 1) {
  std::vector<std::uint8_t> c = {0xb8, 0x10, 0xb8, 0x10, 0x12, 0x34, 0, 0};
  c.push_back(static_cast<std::uint8_t>(port.size()));
  c.push_back(0);
  // The port has any length, so zeros follow until the result list is aligned to four, counted
  // from the packet's start. With the 12-character pipe name the content is 22 bytes, 38 with the
  // header, and two zeros are added.
  c.insert(c.end(), port.begin(), port.end());
  while ((c.size() + 16) % 4) c.push_back(0);
  c.insert(c.end(), {results, 0, 0, 0, static_cast<std::uint8_t>(result), 0, 0, 0});
  // The same NDR syntax identifier that the bind offers.
  c.insert(c.end(), {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60});
  c.insert(c.end(), {static_cast<std::uint8_t>(syntax_version), 0, 0, 0});
  return c;
}

TEST(SharesReplies, BindMustAcceptNdrVersion2) {
  // The length is given explicitly so that the terminating zero is counted as part of the port.
  EXPECT_TRUE(shares::bind_accepted(packet(shares::kBindAck, bind_ack(std::string("\\PIPE\\srvsvc\0", 13), 0, 2), 1)));
  EXPECT_TRUE(shares::bind_accepted(packet(shares::kBindAck, bind_ack("", 0, 2), 1)));
  EXPECT_FALSE(shares::bind_accepted(packet(shares::kBindAck, bind_ack("\\PIPE\\srvsvc", 2, 2), 1)));
  EXPECT_FALSE(shares::bind_accepted(packet(shares::kBindAck, bind_ack("\\PIPE\\srvsvc", 0, 1), 1)));
  // The count says no results although the bytes of one still follow, so the count itself must be
  // honoured.
  EXPECT_FALSE(shares::bind_accepted(packet(shares::kBindAck, bind_ack("\\PIPE\\srvsvc", 0, 2, 0), 1)));
  EXPECT_FALSE(shares::bind_accepted(packet(13, bind_ack("\\PIPE\\srvsvc", 0, 2), 1)));  // bind_nak
  auto ack = bind_ack("\\PIPE\\srvsvc", 0, 2);
  // packet() writes a correct length for each shortened content, so decoding succeeds and
  // bind_accepted alone has to notice what is missing.
  for (std::size_t n = 0; n < ack.size(); ++n)
    EXPECT_FALSE(shares::bind_accepted(packet(shares::kBindAck, {ack.begin(), ack.begin() + n}, 1))) << n;
  // A port length of 65535 in a content of 52 bytes must not carry the reader past the end.
  auto huge_port = ack;
  huge_port[8] = 0xff;
  huge_port[9] = 0xff;
  EXPECT_FALSE(shares::bind_accepted(packet(shares::kBindAck, huge_port, 1)));
}

}  // namespace
