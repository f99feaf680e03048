// The storage layer's SMB paths on one large file: the digest of a stored file and a staging upload through the
// share (read, hashed and reported in 64 KiB blocks, several writes in flight). Prints the seconds taken.
// usage: kw_bench_smb_storage digest|upload HOST PORT USER PASSWORD SHARE REMOTE [LOCAL]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/blake3.hpp"
#include "platform/smb2/client.hpp"
#include "storage/local_file.hpp"
#include "storage/share/share.hpp"

namespace smb2 = kw_platform::smb2;

int main(int argc, char** argv) {
  if (argc < 8 || (std::strcmp(argv[1], "upload") == 0 && argc < 9)) {
    std::fprintf(stderr, "usage: %s digest|upload HOST PORT USER PASSWORD SHARE REMOTE [LOCAL]\n", argv[0]);
    return 2;
  }
  const bool upload = std::strcmp(argv[1], "upload") == 0;
  auto start = std::chrono::steady_clock::now();
  smb2::Unc target{argv[2], argv[6], {}};
  auto opened = kw_storage::Share::open_smb(target, static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4], argv[5]);
  if (!opened) {
    std::fprintf(stderr, "login: %s\n", opened.error().smb.what.c_str());
    return 1;
  }
  kw_storage::Share share = std::move(*opened);
  std::string result;
  if (upload) {
    auto expected = kw_base::blake3::hash_file(argv[8]);
    auto local = kw_storage::LocalFile::open_read(argv[8]);
    if (!local || !expected) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    auto size = local->size();
    const auto begin = std::chrono::steady_clock::now();
    auto staged = share.stage_with_progress(argv[7], kw_storage::Source::file(*local, *size + 1), *expected,
                                            [](std::string_view, std::uint64_t, std::uint64_t) { return true; });
    if (!staged) {
      std::fprintf(stderr, "stage failed: %s\n", std::string(staged.error().code()).c_str());
      return 1;
    }
    start = begin;
    result = std::to_string(*size);
  } else {
    auto digest = share.digest(argv[7]);
    if (!digest || !*digest) {
      std::fprintf(stderr, "digest failed\n");
      return 1;
    }
    result = kw_base::blake3::to_hex(**digest);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  share.close();
  std::printf("%.3f %s\n", seconds, result.c_str());
  return 0;
}
