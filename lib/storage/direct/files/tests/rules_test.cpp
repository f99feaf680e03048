// The decisions of the file backends that need no server: which addresses plain FTP may reach, how host-key
// fingerprints compare, how MLSD lines are read, and the raw SFTP packets.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include <array>
#include <cstring>

#include "storage/direct/files/ftp.hpp"
#include "storage/direct/files/sftp_raw.hpp"
#include "storage/direct/files/ssh.hpp"

namespace kw_storage::direct::files {
namespace {

bool allowed(const char* text) {
  sockaddr_storage ss{};
  if (std::strchr(text, ':')) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    EXPECT_EQ(inet_pton(AF_INET6, text, &a->sin6_addr), 1) << text;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    EXPECT_EQ(inet_pton(AF_INET, text, &a->sin_addr), 1) << text;
  }
  return private_for_plain_ftp(reinterpret_cast<const sockaddr*>(&ss));
}

TEST(PlainFtpAddress, OnlyPrivateRangesAndIpv6Loopback) {
  struct Case {
    const char* address;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},      {"127.10.0.1", true},     {"10.0.0.1", true},        {"10.255.255.255", true},
      {"172.16.0.0", true},     {"172.31.255.255", true}, {"192.168.0.1", true},     {"192.168.255.255", true},
      {"::1", true},            {"8.8.8.8", false},       {"172.32.0.1", false},     {"172.15.255.255", false},
      {"169.254.1.1", false},   {"192.169.0.1", false},   {"11.0.0.1", false},       {"128.0.0.1", false},
      {"fe80::1", false},       {"fd00::1", false},       {"::ffff:127.0.0.1", false}, {"::", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed(c.address), c.allowed) << c.address;
}

TEST(HostKey, FingerprintIsComparedExactlyInOpenSshTextForm) {
  std::array<std::uint8_t, 32> digest{};
  // Gives 32 different bytes, 1, 8, 15 and so on up to 218, so a swapped or dropped byte would
  // change the text.
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 7 + 1);
  const std::string text = fingerprint_text(digest);
  ASSERT_TRUE(text.starts_with("SHA256:"));
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, and the prefix adds 7.
  EXPECT_EQ(text.size(), 7u + 43u) << "unpadded base64 of 32 bytes";
  EXPECT_TRUE(host_key_matches(digest, text));
  EXPECT_FALSE(host_key_matches(digest, text + "="));
  EXPECT_FALSE(host_key_matches(digest, text + " "));
  EXPECT_FALSE(host_key_matches(digest, "SHA256:"));
  std::string other_case = text;
  // Starts behind the 7-character prefix so that the changed letter belongs to the digest. The
  // bytes 1, 8, 15 encode as "AQgP", so the "A" becomes "a" and nothing else differs.
  for (std::size_t i = 7; i < other_case.size(); ++i) {
    if (std::isalpha(static_cast<unsigned char>(other_case[i]))) {
      other_case[i] = static_cast<char>(other_case[i] ^ 0x20);
      break;
    }
  }
  EXPECT_FALSE(host_key_matches(digest, other_case));
}

// A second bar stays in the fingerprint. The part after the first bar must begin with exactly
// "SHA256:", in capitals and with the colon, but nothing needs to follow it: "x|SHA256:" still
// splits.
TEST(HostKey, UserFieldSplitsAtFirstBar) {
  auto u = split_sftp_user("backup|SHA256:abc|def");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->login, "backup");
  EXPECT_EQ(u->fingerprint, "SHA256:abc|def");
  EXPECT_TRUE(split_sftp_user("x|SHA256:"));
  EXPECT_FALSE(split_sftp_user("backup"));
  EXPECT_FALSE(split_sftp_user("backup|SHA256"));
  EXPECT_FALSE(split_sftp_user("backup|sha256:abcdefg"));
  EXPECT_FALSE(split_sftp_user("backup|MD5:aa:bb:cc"));
}

TEST(Mlsd, NamesAfterFirstSpaceIgnoringAsciiCase) {
  const std::string listing =
      "type=cdir;modify=20240101000000; .\r\n"
      "type=pdir;modify=20240101000000; ..\r\n"
      "type=file;size=3; Report 2024.txt\r\n"
      "Type=Dir;unique=1; Photos\r\n"
      "type=OS.unix=symlink; link\r\n"
      "no-space-line\r\n"
      "type=file; Ärger\r\n";
  EXPECT_TRUE(listing_has(listing, "report 2024.TXT"));
  EXPECT_TRUE(listing_has(listing, "photos"));
  EXPECT_FALSE(listing_has(listing, "report"));
  EXPECT_FALSE(listing_has(listing, "no-space-line"));
  EXPECT_FALSE(listing_has(listing, "ärger")) << "only ASCII letters fold";
  EXPECT_TRUE(listing_has(listing, "Ärger"));
  // The entries "." and ".." have the types cdir and pdir and the link has a type of its own, so
  // none of them counts as a folder. "Type=Dir" does, which shows that the fact's name and value
  // ignore case.
  EXPECT_EQ(listing_folders(listing), std::vector<std::string>{"Photos"});
}

TEST(RawSftp, PacketsAndAnswers) {
  EXPECT_EQ(raw::init_packet(), (std::vector<std::uint8_t>{0, 0, 0, 5, 1, 0, 0, 0, 3}));
  auto rename = raw::posix_rename_packet(7, "/a", "/b");
  const std::string name(raw::kPosixRename);
  // The length field starts as zero and is filled in once the packet is complete. The extension's
  // name length is written as a single low byte, which holds only for names under 256 bytes.
  std::vector<std::uint8_t> want{0, 0, 0, 0, 200, 0, 0, 0, 7, 0, 0, 0, static_cast<std::uint8_t>(name.size())};
  want.insert(want.end(), name.begin(), name.end());
  for (auto p : {"/a", "/b"}) {
    want.insert(want.end(), {0, 0, 0, 2});
    want.insert(want.end(), p, p + 2);
  }
  // The length leaves out its own 4 bytes. Setting the low byte alone is enough while the rest of
  // the packet stays under 256 bytes.
  want[3] = static_cast<std::uint8_t>(want.size() - 4);
  EXPECT_EQ(rename, want);

  // Holds version 3 and one extension, "x" with the data "1". Without the last byte the data is
  // shorter than its stated length, and the whole answer is refused instead of yielding the "x"
  // already read.
  std::vector<std::uint8_t> version{0, 0, 0, 3, 0, 0, 0, 1, 'x', 0, 0, 0, 1, '1'};
  EXPECT_EQ(raw::version_extensions(version), std::vector<std::string>{"x"});
  version.pop_back();
  EXPECT_FALSE(raw::version_extensions(version));

  // Answers request 9 with one name, "/r". The same bytes are refused when request 8 is asked
  // about.
  raw::Packet name_answer{raw::kName, {0, 0, 0, 9, 0, 0, 0, 1, 0, 0, 0, 2, '/', 'r'}};
  EXPECT_EQ(raw::first_name(name_answer, 9), "/r");
  EXPECT_FALSE(raw::first_name(name_answer, 8));
  // A name answer that lists zero names is well formed but has no first name to give.
  raw::Packet empty{raw::kName, {0, 0, 0, 9, 0, 0, 0, 0}};
  EXPECT_FALSE(raw::first_name(empty, 9));
  raw::Packet status{raw::kStatus, {0, 0, 0, 9, 0, 0, 0, 2}};
  EXPECT_FALSE(raw::first_name(status, 9));
  EXPECT_FALSE(raw::status_ok(status, 9));
  EXPECT_TRUE(raw::status_ok(raw::Packet{raw::kStatus, {0, 0, 0, 9, 0, 0, 0, 0}}, 9));

  // The root becomes empty so that joining it with "/" and a relative path gives no double slash.
  EXPECT_EQ(raw::strip_trailing_slashes("/"), "");
  EXPECT_EQ(raw::strip_trailing_slashes("/srv/backup//"), "/srv/backup");
}

// The requests and answers of transfers kept in flight: every field where the protocol puts it, and an answer
// to another request or of another type never taken for the one asked about.
TEST(RawSftp, TransferPacketsAndAnswers) {
  // The length 23 is type 1, id 4, path 4 + 2, open flags 4, attribute flags 4 and permissions 4.
  // The flags 0x2a combine write 0x02, create 0x08 and exclusive 0x20; attribute flag 4 announces
  // the permissions, and 0x01a4 is 0644.
  EXPECT_EQ(raw::open_packet(1, "/f", raw::kOpenWrite | raw::kOpenCreate | raw::kOpenExclusive, 0644),
            (std::vector<std::uint8_t>{0, 0, 0, 23, 3, 0, 0, 0, 1, 0, 0, 0, 2, '/', 'f', 0, 0, 0, 0x2a, 0, 0, 0, 4,
                                       0, 0, 0x01, 0xa4}));
  // Without permissions the attribute flags are 0 and their 4 bytes are absent, hence 19 instead
  // of 23.
  EXPECT_EQ(raw::open_packet(2, "/f", raw::kOpenRead, std::nullopt),
            (std::vector<std::uint8_t>{0, 0, 0, 19, 3, 0, 0, 0, 2, 0, 0, 0, 2, '/', 'f', 0, 0, 0, 1, 0, 0, 0, 0}));
  // The offset needs more than 32 bits and its halves differ, 1 and 2, so truncating it or
  // swapping the halves would show.
  EXPECT_EQ(raw::read_packet(3, "h", 0x100000002ULL, 4096),
            (std::vector<std::uint8_t>{0, 0, 0, 22, 5, 0, 0, 0, 3, 0, 0, 0, 1, 'h', 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0x10,
                                       0}));
  const std::vector<std::uint8_t> data{'a', 'b'};
  EXPECT_EQ(raw::write_packet(4, "h", 7, data),
            (std::vector<std::uint8_t>{0, 0, 0, 24, 6, 0, 0, 0, 4, 0, 0, 0, 1, 'h', 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 2,
                                       'a', 'b'}));
  EXPECT_EQ(raw::close_packet(5, "h"), (std::vector<std::uint8_t>{0, 0, 0, 10, 4, 0, 0, 0, 5, 0, 0, 0, 1, 'h'}));
  EXPECT_EQ(raw::lstat_packet(6, "/f"), (std::vector<std::uint8_t>{0, 0, 0, 11, 7, 0, 0, 0, 6, 0, 0, 0, 2, '/', 'f'}));

  raw::Packet handle{raw::kHandle, {0, 0, 0, 9, 0, 0, 0, 2, 'h', '1'}};
  EXPECT_EQ(raw::answer_id(handle), 9u);
  EXPECT_EQ(raw::handle_of(handle, 9), "h1");
  EXPECT_FALSE(raw::handle_of(handle, 8));
  raw::Packet eof{raw::kStatus, {0, 0, 0, 9, 0, 0, 0, 1}};
  EXPECT_EQ(raw::status_code(eof, 9), raw::kEof);
  EXPECT_FALSE(raw::status_code(eof, 8));
  // The id matches here, so these refusals rest on the packet's type alone.
  EXPECT_FALSE(raw::handle_of(eof, 9));
  EXPECT_FALSE(raw::data_of(eof, 9));

  raw::Packet bytes{raw::kData, {0, 0, 0, 9, 0, 0, 0, 2, 'x', 'y'}};
  auto got = raw::data_of(bytes, 9);
  ASSERT_TRUE(got);
  EXPECT_EQ(std::string(got->begin(), got->end()), "xy");
  bytes.body.pop_back();  // shorter than its length says
  EXPECT_FALSE(raw::data_of(bytes, 9));

  // Size, owner and group, permissions; a truncated answer is refused.
  raw::Packet attrs{raw::kAttrs, {0, 0, 0, 9, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0x10, 0, 0, 0, 0, 1, 0, 0, 0, 2,
                                  0, 0, 0x81, 0xa4}};
  // Flags 7 announce size, owner with group, and permissions. The owner and group, 1 and 2, must
  // be stepped over to reach 0x81a4, which is 0100644: a regular file with mode 0644.
  auto a = raw::attributes_of(attrs, 9);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->size, 4096u);
  EXPECT_EQ(a->permissions, 0100644u);
  attrs.body.resize(attrs.body.size() - 2);
  EXPECT_FALSE(raw::attributes_of(attrs, 9));
  // Flags 0 make a valid answer with no fields. Size and permissions then stay unset, so a size
  // the server left out cannot be mistaken for an empty file.
  raw::Packet bare{raw::kAttrs, {0, 0, 0, 9, 0, 0, 0, 0}};
  auto none = raw::attributes_of(bare, 9);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->size);
  EXPECT_FALSE(none->permissions);
}

}  // namespace
}  // namespace kw_storage::direct::files
