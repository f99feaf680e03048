#pragma once
// What both kinds of direct backend share with `Direct`: the types of the seven operations and the concept
// `Backend`, the member functions `Files` and `Http` each offer so that `Direct` (direct.hpp) can dispatch to
// them. Backends include this header, never direct.hpp (which includes them).
//
// Naming: "delete" is a C++ keyword, so the delete operation is `delete_` here, in `Direct` and in both
// backends. (`remove` stays free: the share's removal of a stored version uses that name for its HTTP part.)
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include "base/blake3.hpp"
#include "storage/error.hpp"
#include "storage/local_file.hpp"

namespace kw_storage::direct {

// HTTP targets: the complete ETag header value as the server sent it, double quotes included (strong ETags
// only). SFTP and FTP: the empty text. Callers hand it back opaquely to put, delete_ and publish.
using ETag = std::string;

// BLAKE3 of a whole content.
using Digest = kw_base::blake3::Digest;

// Receives a download's bytes in order, chunk by chunk. A failure stops the download; the backend returns it as
// TransferError::Io with that error inside.
using Sink = std::function<std::expected<void, std::error_code>(std::span<const std::uint8_t>)>;

// Hands out an upload's bytes in order: fills `out` unless the end comes first and says how many it gave (0 at
// the end).
using Feed = std::function<std::expected<std::size_t, std::error_code>(std::span<std::uint8_t>)>;

template <class T>
using Result = std::expected<T, TransferError>;

// The library errors of the SSH, SFTP, FTP and XML clients are all dropped the same way: their detail is neither
// logged nor kept.
template <class LibraryError>
TransferError remote(const LibraryError&) noexcept {
  return TransferError::remote();
}

// What `Direct` calls on each backend. Paths are relative to the target folder, "/"-separated, no leading "/",
// and have passed the path rules before they get here.
template <class B>
concept Backend = requires(B& b, std::string_view path, LocalFile& file, const std::optional<ETag>& precondition,
                           const ETag& etag, const Sink& sink) {
  // Stores `file` (already rewound to its start) under `path`. HTTP: `precondition` given means the server must
  // still hold exactly that version (If-Match), absent means the path must not exist (If-None-Match: *).
  // SFTP and FTP ignore it and never replace an existing file.
  { b.put(path, file, precondition) } -> std::same_as<Result<void>>;
  // Sends the content of `path` into `sink`. nullopt ("absent") when the path does not exist; otherwise the
  // ETag (empty on SFTP and FTP). Does not rewind anything.
  { b.fetch(path, sink) } -> std::same_as<Result<std::optional<ETag>>>;
  // Deletes `path`; HTTP sends `etag` as If-Match, SFTP and FTP ignore it. A missing path is a failure.
  { b.delete_(path, etag) } -> std::same_as<Result<void>>;
};

}  // namespace kw_storage::direct
