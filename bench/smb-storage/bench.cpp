// The storage layer's SMB loops on one large file: the digest of a stored file (64 KiB reads, hashed) and a
// staging upload written in 64 KiB blocks. Prints the seconds taken.
// usage: kw_bench_smb_storage digest|upload HOST PORT USER PASSWORD SHARE REMOTE [LOCAL [BLOCK_BYTES]]
// BLOCK_BYTES (upload only, default 65536) shows what larger blocks would gain.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/blake3.hpp"
#include "storage/local_file.hpp"
#include "storage/smb/connect.hpp"
#include "storage/smb/transfer.hpp"

namespace smb2 = kw_platform::smb2;
namespace transfer = kw_storage::smb::transfer;

int main(int argc, char** argv) {
  if (argc < 8 || (std::strcmp(argv[1], "upload") == 0 && argc < 9)) {
    std::fprintf(stderr, "usage: %s digest|upload HOST PORT USER PASSWORD SHARE REMOTE [LOCAL]\n", argv[0]);
    return 2;
  }
  const bool upload = std::strcmp(argv[1], "upload") == 0;
  const auto start = std::chrono::steady_clock::now();
  smb2::Unc target{argv[2], argv[6], {}};
  auto client = kw_storage::smb::connect(target, static_cast<std::uint16_t>(std::stoi(argv[3])), argv[4], argv[5]);
  if (!client) {
    std::fprintf(stderr, "login: %s\n", client.error().smb.what.c_str());
    return 1;
  }
  auto share = transfer::Share::make(target, std::move(*client));
  std::string result;
  if (upload) {
    auto local = kw_storage::LocalFile::open_read(argv[8]);
    auto file = share.create_stage(argv[7]);
    if (!local || !file) {
      std::fprintf(stderr, "open failed\n");
      return 1;
    }
    std::vector<std::uint8_t> buffer(argc > 9 ? std::stoul(argv[9]) : kw_base::blake3::kReadChunk);
    std::uint64_t offset = 0;
    for (;;) {
      auto n = local->read_full(buffer);
      if (!n) return 1;
      if (*n == 0) break;
      if (!transfer::write_block(*file, std::span(buffer).first(*n), offset)) {
        std::fprintf(stderr, "write failed\n");
        return 1;
      }
      offset += *n;
    }
    if (!file->connection().flush(file->handle()) || !file->close()) return 1;
    result = std::to_string(offset);
  } else {
    auto digest = share.digest(argv[7]);
    if (!digest || !*digest) {
      std::fprintf(stderr, "digest failed\n");
      return 1;
    }
    result = kw_base::blake3::to_hex(**digest);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  (void)share.close();
  std::printf("%.3f %s\n", seconds, result.c_str());
  return 0;
}
