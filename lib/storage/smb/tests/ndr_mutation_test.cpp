// A bounded, deterministic mutation run over the reply readers: the CI form of the fuzz target. Whatever the bytes,
// the readers answer without reading out of bounds (the sanitizers watch), and what they accept obeys the rules.
#include <gtest/gtest.h>

#include <random>

#include "storage/smb/names.hpp"
#include "storage/smb/shares.hpp"
#include "storage/smb/tests/stub_builder.hpp"

namespace {

namespace shares = kw_storage::smb::shares;
using kw_storage::smb::test::disk;
using kw_storage::smb::test::Stub;
using Bytes = std::vector<std::uint8_t>;

std::vector<Bytes> seeds() {
  std::vector<Bytes> out;
  Stub typical;
  typical.entries = {disk(u"Backups", 0, u"remark"), disk(u"IPC$", 0x80000003, u"IPC"), disk(u"C$", 0x80000000),
                     disk(u"Photos \U0001F600"), disk(u"a.")};
  out.push_back(typical.bytes());
  typical.resume = 3;
  out.push_back(typical.bytes());
  out.push_back(Stub{}.bytes());
  Stub many;
  for (int i = 0; i < 40; ++i) many.entries.push_back(disk(u"share" + std::u16string(1, u'a' + i % 26)));
  out.push_back(many.bytes());
  return out;
}

// Byte flips, interesting words, insertions, deletions and truncation, a few at a time.
void mutate(Bytes& b, std::mt19937_64& rng) {
  static constexpr std::uint32_t words[] = {0, 1, 2, 3, 4, 0x7fffffff, 0xffffffff, 4096, 4097, 32768, 32769,
                                            0x20000, 0xd800, 0xdc00};
  int steps = 1 + static_cast<int>(rng() % 4);
  for (int s = 0; s < steps; ++s) {
    std::size_t at = b.empty() ? 0 : rng() % b.size();
    switch (rng() % 6) {
      case 0:
        if (!b.empty()) b[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        break;
      case 1:
        if (b.size() >= 4) {
          at &= ~std::size_t{3};
          std::uint32_t w = words[rng() % std::size(words)];
          for (int i = 0; i < 4 && at + i < b.size(); ++i) b[at + i] = static_cast<std::uint8_t>(w >> (8 * i));
        }
        break;
      case 2: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(rng())); break;
      case 3:
        if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 4: b.resize(at); break;
      case 5:
        if (!b.empty()) b[at] = static_cast<std::uint8_t>(rng());
        break;
    }
  }
}

TEST(SharesMutation, ReadersStaySoundOnMutatedReplies) {
  std::mt19937_64 rng(0x6b656c70);  // fixed: every run tries the same inputs
  const auto corpus = seeds();
  std::size_t accepted = 0;
  for (int i = 0; i < 30'000; ++i) {
    Bytes b = corpus[static_cast<std::size_t>(i) % corpus.size()];
    mutate(b, rng);
    auto names = shares::parse(b);
    if (names) {
      ++accepted;
      EXPECT_LE(names->size(), shares::kMaxEntries);
      for (const auto& n : *names) EXPECT_TRUE(kw_storage::smb::valid_component(n)) << n;
      EXPECT_EQ(shares::parse(b), names);
    }
    // The same bytes as a whole packet, and as a bind acknowledgement's content.
    if (auto p = shares::decode(b)) {
      (void)shares::check_reply(*p, 2);
      (void)shares::bind_accepted(*p);
      (void)shares::response_stub(*p);
    }
    shares::Packet ack{shares::kBindAck, 3, {0x10, 0, 0, 0}, 1, b, false};
    (void)shares::bind_accepted(ack);
    shares::Cursor at{b, b.empty() ? 0 : rng() % b.size()};
    (void)shares::text(at);
    EXPECT_LE(at.pos, b.size());
  }
  // Some mutations keep a reply valid (a changed remark, referent or padding byte): the run reaches past the head.
  EXPECT_GT(accepted, 100u);
}

}  // namespace
