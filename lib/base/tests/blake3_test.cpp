/*
 * Checks the BLAKE3 code against the external b3sum tool and checks how strict the hex form is.
 * Each file of a chosen size is written to a scratch folder and hashed by b3sum, then the
 * one-shot, file, descriptor and streaming paths must all give that same hex digest. The b3sum
 * program has to be on the PATH, since no expected digests are stored here.
 */
#include "base/blake3.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

#include "tests/support/peer.hpp"

namespace b3 = kw_base::blake3;

namespace {
// b3sum is the independent oracle: no Debian package ships the official test vectors.
std::string b3sum(const std::filesystem::path& file) {
  std::string cmd = "b3sum --no-names '" + file.string() + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return {};
  char buf[128] = {};
  std::string out = std::fgets(buf, sizeof buf, p) ? buf : "";
  ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}
}  // namespace

TEST(Blake3, MatchesB3sumAcrossChunkBoundaries) {
  auto dir = kw_test_support::scratch("b3");
  // BLAKE3 works in chunks of 1024 bytes, so the sizes sit on, just below and just above such
  // borders, plus the empty input.
  for (std::size_t size : {0ul, 1ul, 1023ul, 1024ul, 1025ul, 65536ul, 65537ul, 5ul * 1024 * 1024 + 3}) {
    std::string data(size, '\0');
    // The pattern repeats every 251 bytes, which does not divide 1024, so neighbouring chunks
    // differ and a mix-up of chunks changes the digest.
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>((i * 31 + size) % 251);
    auto file = dir / ("f" + std::to_string(size));
    std::ofstream(file, std::ios::binary).write(data.data(), static_cast<std::streamsize>(size));
    auto expected = b3sum(file);
    // A digest of 32 bytes is 64 hex digits; a tool that cannot run prints nothing to the pipe and
    // stops the test here.
    ASSERT_EQ(expected.size(), 64u) << "b3sum missing?";
    EXPECT_EQ(b3::to_hex(b3::hash(data)), expected) << size;
    auto f = b3::hash_file(file);
    ASSERT_TRUE(f);
    EXPECT_EQ(b3::to_hex(*f), expected) << size;
    // An open descriptor is hashed from its start whatever its offset, and the offset is left where it was.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ::lseek(fd, static_cast<off_t>(size / 2), SEEK_SET);
    auto held = b3::hash_fd(fd);
    const off_t offset = ::lseek(fd, 0, SEEK_CUR);
    ::close(fd);
    ASSERT_TRUE(held);
    EXPECT_EQ(b3::to_hex(held->digest), expected) << size;
    EXPECT_EQ(held->size, size);
    EXPECT_EQ(offset, static_cast<off_t>(size / 2));
    // Fed in odd pieces, the streaming hasher gives the same answer.
    b3::Hasher h;
    for (std::size_t i = 0; i < size; i += 777) h.update(std::string_view(data).substr(i, 777));
    EXPECT_EQ(b3::to_hex(h.finalize()), expected) << size;
  }
}

TEST(Blake3, HexFormIsStrict) {
  auto d = b3::hash(std::string_view("abc"));
  auto hex = b3::to_hex(d);
  ASSERT_TRUE(b3::from_hex(hex));
  EXPECT_TRUE(b3::equal(*b3::from_hex(hex), d));
  std::string upper = hex;
  upper[0] = 'A';
  upper[1] = 'B';
  EXPECT_FALSE(b3::from_hex(upper));
  EXPECT_FALSE(b3::from_hex(hex.substr(1)));
  auto other = d;
  // Only the lowest bit of the last byte differs, so a comparison that stops early would miss it.
  other[31] ^= 1;
  EXPECT_FALSE(b3::equal(d, other));
}
