#include "storage/smb/transfer.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "protocol/paths.hpp"
#include "storage/smb/client_error.hpp"
#include "storage/smb/names.hpp"

namespace kw_storage::smb::transfer {

namespace smb2 = kw_platform::smb2;
using kw_base::blake3::Digest;

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (open_) (void)connection_->close(file_);
    connection_ = o.connection_;
    file_ = o.file_;
    open_ = o.open_;
    o.open_ = false;
  }
  return *this;
}

OpenFile::~OpenFile() {
  // A handle left open would hold its share mode (and a pending delete) on the server until logoff.
  if (open_ && connection_->usable()) (void)connection_->close(file_);
}

smb2::Result<void> OpenFile::close() {
  if (!open_) return std::unexpected(smb2::Error{smb2::ErrorKind::Invalid, 0, "file already closed"});
  open_ = false;
  auto r = connection_->close(file_);
  if (!r) return std::unexpected(r.error());
  return {};
}

Share Share::make(smb2::Unc unc, smb2::Client client) {
  return Share{std::move(unc), std::make_unique<smb2::Client>(std::move(client))};
}

smb2::Result<void> Share::close() { return connection->close(); }

Result<smb2::Unc> Share::path(std::string_view relative) const {
  if (!valid_relative(relative)) return std::unexpected(TransferError::invalid());
  smb2::Unc full = unc;
  // The configured folder may end in separators; they carry no meaning.
  while (!full.folder.empty() && full.folder.back() == '\\') full.folder.pop_back();
  std::string rel(relative);
  for (char& ch : rel)
    if (ch == '/') ch = '\\';
  full.folder = full.folder.empty() ? rel : full.folder + "\\" + rel;
  return full;
}

namespace {

// A server refuses a folder opened as a file (and the reverse) itself, before we could look at the kind: that is the
// same conflict as a resource of the wrong kind, not a transfer failure.
TransferError create_error(const smb2::Error& e) {
  if (smb2::is_status(e, smb2::STATUS_FILE_IS_A_DIRECTORY) || smb2::is_status(e, smb2::STATUS_NOT_A_DIRECTORY))
    return TransferError::conflict();
  return smb_error(e);
}

// Opens with the given parameters; a resource of another kind than `want` is released and is a conflict.
Result<OpenFile> open_kind(smb2::Client& client, const std::string& path, const smb2::CreateRequest& request,
                           smb2::Kind want) {
  auto file = client.connection.create(client.tree, path, request);
  if (!file) return std::unexpected(create_error(file.error()));
  OpenFile open(client.connection, *file);
  if (file->info.kind != want) {
    (void)open.close();
    return std::unexpected(TransferError::conflict());
  }
  return open;
}

}  // namespace

Result<std::optional<OpenFile>> Share::reader(std::string_view relative, bool for_removal) {
  auto full = path(relative);
  if (!full) return std::unexpected(full.error());
  smb2::CreateRequest request;
  request.desired_access = smb2::access::GENERIC_READ | (for_removal ? smb2::access::DELETE : 0);
  request.share_access = smb2::share::READ;
  request.disposition = smb2::Disposition::FILE_OPEN;
  request.create_options = smb2::options::FILE_NON_DIRECTORY_FILE;
  auto file = connection->connection.create(connection->tree, full->folder, request);
  if (!file) {
    if (smb2::is_status(file.error(), smb2::STATUS_OBJECT_NAME_NOT_FOUND)) return std::optional<OpenFile>{};
    return std::unexpected(create_error(file.error()));
  }
  OpenFile open(connection->connection, *file);
  if (file->info.kind != smb2::Kind::File) {
    (void)open.close();
    return std::unexpected(TransferError::conflict());
  }
  return std::optional<OpenFile>(std::move(open));
}

Result<void> Share::discard_stage(std::string_view relative) {
  if (!kw_protocol::temporary(relative)) return std::unexpected(TransferError::invalid());
  auto found = reader(relative, true);
  if (!found) return std::unexpected(found.error());
  if (!*found) return {};
  OpenFile& file = **found;
  auto marked = file.connection().set_delete_pending(file.handle(), true);
  auto closed = file.close();
  if (!closed) return std::unexpected(smb_error(closed.error()));
  if (!marked) return std::unexpected(smb_error(marked.error()));
  return {};
}

Result<OpenFile> Share::create_stage(std::string_view relative) {
  if (auto discarded = discard_stage(relative); !discarded) return std::unexpected(discarded.error());
  auto full = path(relative);
  if (!full) return std::unexpected(full.error());
  smb2::CreateRequest request;
  request.desired_access = smb2::access::GENERIC_WRITE;
  request.file_attributes = 0;
  request.share_access = smb2::share::READ | smb2::share::DELETE;
  request.disposition = smb2::Disposition::FILE_CREATE;
  request.create_options = smb2::options::FILE_NON_DIRECTORY_FILE;
  return open_kind(*connection, full->folder, request, smb2::Kind::File);
}

Result<void> Share::open_directory(std::string_view relative, smb2::Disposition disposition) {
  auto full = path(relative);
  if (!full) return std::unexpected(full.error());
  auto dir = open_kind(*connection, full->folder, folder_request(disposition), smb2::Kind::Directory);
  if (!dir) return std::unexpected(dir.error());
  auto closed = dir->close();
  if (!closed) return std::unexpected(smb_error(closed.error()));
  return {};
}

Result<std::optional<Digest>> Share::digest(std::string_view relative) {
  auto found = reader(relative, false);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::optional<Digest>{};
  OpenFile& file = **found;
  std::vector<std::uint8_t> buffer(kw_base::blake3::kReadChunk);
  auto hashed = stream(file, buffer);
  auto closed = file.close();
  if (!closed) return std::unexpected(smb_error(closed.error()));
  if (!hashed) return std::unexpected(hashed.error());
  return std::optional<Digest>(*hashed);
}

smb2::CreateRequest folder_request(smb2::Disposition disposition) {
  smb2::CreateRequest r;
  r.desired_access = smb2::access::SYNCHRONIZE | smb2::access::FILE_LIST_DIRECTORY;
  r.share_access = smb2::share::READ | smb2::share::WRITE | smb2::share::DELETE;
  r.disposition = disposition;
  r.create_options = smb2::options::FILE_DIRECTORY_FILE;
  return r;
}

Result<void> write_block(OpenFile& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  auto written = file.connection().write(file.handle(), offset, bytes);
  if (!written) return std::unexpected(TransferError::io_error(io_code(written.error())));
  if (*written < bytes.size()) return std::unexpected(TransferError::io_error(write_zero()));
  return {};
}

Result<Digest> stream(OpenFile& from, std::span<std::uint8_t> buffer, const BlockSink& sink) {
  kw_base::blake3::Hasher hasher;
  const std::uint64_t size = from.size();
  const std::size_t block = buffer.empty() ? kw_base::blake3::kReadChunk : buffer.size();
  std::uint64_t done = 0;
  std::optional<TransferError> refused;
  // The client keeps several reads in flight across the whole file; what arrives is still handed on, hashed and
  // reported in blocks of the buffer's size, so callers see the same blocks as with one read at a time.
  auto got = from.connection().download(from.handle(), 0, size, [&](std::span<const std::uint8_t> chunk) {
    while (!chunk.empty()) {
      auto piece = chunk.first(std::min<std::size_t>(block, chunk.size()));
      if (sink) {
        if (auto r = sink(piece, done); !r) {
          refused = r.error();
          return false;
        }
      }
      hasher.update(piece);
      done += piece.size();
      chunk = chunk.subspan(piece.size());
    }
    return true;
  });
  if (refused) return std::unexpected(*refused);
  if (!got) return std::unexpected(TransferError::io_error(io_code(got.error())));
  if (done < size) return std::unexpected(TransferError::checksum());  // shorter than announced at open
  return hasher.finalize();
}

}  // namespace kw_storage::smb::transfer
