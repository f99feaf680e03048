#pragma once
// The common face of the "direct" targets: SFTP, FTP and FTPS (`Files`) on one side, WebDAV and S3-style stores
// (`Http`) on the other. Every file-level operation on such a target goes through the seven operations of
// `Direct`; they share one contract whatever the backend: same arguments, same results, same failure kinds, and
// no operation ever overwrites a file that changed on the server behind the program's back.
//
// The backends' side of the contract is in backend.hpp. All calls block the calling thread; one `Direct` serves
// one operation at a time.
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "storage/direct/backend.hpp"

#include "storage/direct/files/files.hpp"
#include "storage/direct/http/http.hpp"

namespace kw_storage::direct {

using files::Files;
using http::Http;
static_assert(Backend<Http>);
static_assert(Backend<Files>);

class Direct {
 public:
  using Variant = std::variant<Files, Http>;

  explicit Direct(Files f) : backend_(std::in_place_type<Files>, std::move(f)) {}
  explicit Direct(Http h) : backend_(std::in_place_type<Http>, std::move(h)) {}

  // Stores a local file under `path`. SFTP: exclusive create (an existing file fails with "transfer"). FTP: an
  // existing file fails with "conflict". HTTP: conditional on `precondition` as in Backend::put.
  Result<void> put(std::string_view path, LocalFile& source, const std::optional<ETag>& precondition = std::nullopt);
  // Downloads `path` into `target` (open for writing); nullopt when absent. `target` is rewound afterwards, also
  // when the path is absent.
  Result<std::optional<ETag>> fetch(std::string_view path, LocalFile& target);
  // Digest and ETag of the whole stored content (read through the network, nothing cached); nullopt when absent.
  Result<std::optional<std::pair<Digest, ETag>>> inspect(std::string_view path);
  // The digest alone: the same full read, but no ETag is taken, so on WebDAV a file written less than a second
  // ago (weak ETag) is read once, without the wait `inspect` needs for an ETag it can hand back.
  Result<std::optional<Digest>> digest(std::string_view path);
  // Deletes `path` (conditional on `etag` on HTTP), then proves it is gone: still there gives "conflict".
  Result<void> delete_(std::string_view path, const ETag& etag);
  // Removes `path` if it exists (conditional on the ETag just read on HTTP); absent: success, nothing sent.
  Result<void> discard(std::string_view path);
  // Moves the staged upload at `stage` to `destination`, after proving the stage holds `expected` and the
  // destination holds `previous` (nullopt: must not exist); verifies the destination afterwards.
  Result<void> publish(std::string_view stage, std::string_view destination, const Digest& expected,
                       const std::optional<Digest>& previous);

  // Whether stage_from serves this backend (SFTP). The others stage a local copy: HTTP sends its bytes twice
  // (the stage, then the published file) and FTP announces the size first.
  bool stages_from_feed() const;
  // Uploads `feed`'s bytes to the staging path `stage` as they are read, hashing exactly the bytes sent (no
  // local copy); "checksum" when they are not `expected`. A stage an earlier attempt left there is replaced.
  Result<void> stage_from(std::string_view stage, const Feed& feed, const Digest& expected);

  Variant& backend() { return backend_; }
  const Variant& backend() const { return backend_; }
  Files* files() { return std::get_if<Files>(&backend_); }
  Http* http() { return std::get_if<Http>(&backend_); }

 private:
  // The one path of downloads and full reads: `path`'s content into `sink`, by the backend's fetch. `expected`:
  // the file should be there (a stage, a file just moved there), which lets FTP read before it asks.
  Result<std::optional<ETag>> stream(std::string_view path, const Sink& sink, bool expected = false);
  // A full read for the content alone (HTTP: `Http::read`); false when absent.
  Result<bool> read(std::string_view path, const Sink& sink, bool expected = false);
  // `inspect` and `digest`, for a file that should be there or not.
  Result<std::optional<std::pair<Digest, ETag>>> inspect_as(std::string_view path, bool expected);
  Result<std::optional<Digest>> digest_as(std::string_view path, bool expected);

  Variant backend_;
};

}  // namespace kw_storage::direct
