#pragma once
// What the share's source files share among themselves: failures as values, the hexadecimal digest form the
// device server speaks, and the SMB and direct building blocks of the larger operations.
#include <optional>
#include <string>
#include <string_view>

#include "base/blake3.hpp"
#include "storage/direct/direct.hpp"
#include "storage/server/server.hpp"
#include "storage/share/share.hpp"
#include "storage/smb/transfer.hpp"

namespace kw_storage::detail {

inline std::unexpected<TransferError> fail(TransferError e) { return std::unexpected(std::move(e)); }

// The operation was called on a share that was closed (or moved from): nothing is left to send through.
inline TransferError closed() { return TransferError::remote(); }

inline std::string hex(const Digest& d) { return kw_base::blake3::to_hex(d); }
// 64 hexadecimal digits in either case; nothing otherwise.
std::optional<Digest> digest_of_hex(std::string_view text);

// valid_relative, and for a staging path temporary as well.
bool valid_path(std::string_view path);
bool valid_stage(std::string_view path);

// ---- SMB ----

// Reads an open SMB file to its announced size in 64 KiB blocks, handing each block to `copy` when given, and
// reporting "verify" progress after every block that leaves the file unfinished. The digest of what was read.
Result<Digest> read_remote(smb::transfer::OpenFile& from, const smb::transfer::BlockSink& copy,
                           const Progress& progress);
// Publishes an SMB staging file: verified by digest, destination checked against `previous`, then renamed.
Result<void> smb_publish(smb::transfer::Share& share, std::string_view stage, std::string_view destination,
                         const Digest& digest, const std::optional<Digest>& previous, const Progress& progress);

// ---- Direct ----

// The direct form of staging: a local temporary copy of the source, proven by digest, then uploaded.
Result<void> direct_stage(direct::Direct& d, std::string_view stage, Source& source, const Digest& expected);

// ---- Device server ----

// Ranged staging with resume: the server's partial staging file is continued when its bytes are a prefix of the
// source, discarded (and the call failed with "checksum") when they are not.
Result<void> server_stage(server::Server& s, std::string_view stage, Source& source, const Digest& expected);

}  // namespace kw_storage::detail
