#pragma once
// The backends of the storage conformance suite: one row per kind of target, each run against its real peer.
// A row says what differs between the kinds (as data); `Target` opens a fresh place on the row's peer and offers
// a way around the program (on the peer's disk, or through unconditional requests) to look at or change what
// is stored there behind the program's back.
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backup/cleanup/remove.hpp"
#include "backup/records/records.hpp"
#include "storage/share/share.hpp"

namespace kw_storage_test {

enum class Peer { Smb, Sftp, Ftp, Ftps, Webdav, S3, Device };

// How a test makes the removal of a connection-test file fail on a row's peer.
enum class CleanupFault {
  None,        // the connection test does not run there (SMB)
  LockFolder,  // the target folder is made read-only for the server's own user
  FrontFails,  // an HTTPS front answers every DELETE with 500 (the store runs as root: no permission stops it)
  Receipt,     // the device server answers with its "cleanup" receipt
};

struct Row {
  const char* name = "";
  Peer peer = Peer::Smb;
  // Connection test: whether it runs (SMB is tested by the target check), its step keys and its answer.
  bool probes = false;
  std::vector<std::string> steps;
  bool removals = false;
  // Removing a stored version exists there (SFTP and FTP cannot make a deletion depend on the content).
  bool removes = false;
  // Only the device server records permission bits.
  bool keeps_permissions = false;
  // Only SMB reports progress while bytes move.
  bool reports_progress = false;
  // The code of a publish whose staged bytes are not what was uploaded: the device server proves it itself and
  // refuses with "conflict"; the others find it by digest.
  const char* other_bytes = "checksum";
  // verify_download of a missing file: the device server's read is refused ("conflict"); the others find no
  // digest ("checksum").
  const char* verify_missing = "checksum";
  // The device server proves a removal's content itself, in the request that deletes: the caller's announcement
  // comes before that proof, and a file that is already gone counts as removed.
  bool server_proves = false;
  // WebDAV and S3 can be put behind the condition-breaking front.
  bool http = false;
  CleanupFault cleanup_fault = CleanupFault::None;
};

const std::vector<Row>& rows();
// The rows a test applies to (a test that is not about a kind of target is not instantiated for it).
std::vector<Row> rows_where(bool (*keep)(const Row&));
std::string row_name(const Row& row);
// Test names and messages show a row by its name.
inline void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

// A fresh place on a row's peer: its own folder (its own device on the device server), with paths of the
// target layout for one task.
class Target {
 public:
  explicit Target(const Row& row);

  const Row& row() const { return row_; }
  // The peer's own port, for relays put in front of it.
  std::uint16_t port() const { return port_; }
  // Opens the share on this target through `via` (a relay's port) or directly.
  kw_storage::Result<kw_storage::Share> open(std::optional<std::uint16_t> via = std::nullopt) const;
  // Opens it or fails the test.
  kw_storage::Share share(std::optional<std::uint16_t> via = std::nullopt) const;
  // The target as the catalog stores it (and its secret), for whole runs through the workspace. Sets KW_CA_CERT
  // for the kinds that need a trust anchor.
  kw_backup::Endpoint endpoint() const;
  const std::string& password() const { return password_; }

  // Paths of the layout: a staging file, a current copy and a numbered version of this test's task.
  std::string stage(const std::string& name = "op") const;
  std::string current(const std::string& name = "file.txt") const;
  std::string version(int number = 1) const;
  // Creates the layout's folders (data/<device>/<task>, .kelpwick/<task>/temporary, versions/<digest>).
  void layout(kw_storage::Share& share) const;

  // Around the program: what the peer stores at a relative path, written, read and removed directly.
  void put(const std::string& rel, const std::string& content) const;
  std::optional<std::string> get(const std::string& rel) const;
  void erase(const std::string& rel) const;
  // The test's folder on this machine (on S3 the fake's own store, whose file names carry suffixes).
  std::filesystem::path local(const std::string& rel = {}) const;
  // Makes the target folder read-only (or writable again) for the server's own user.
  void lock(bool on) const;

  // Device server: queue faults for this test's device, read what it sent.
  void faults(const std::vector<nlohmann::json>& list) const;
  nlohmann::json exchanges() const;

  // WebDAV and S3: the address of the same target behind another host port (a front), with its state folder.
  std::string address_on(std::uint16_t port) const;
  std::filesystem::path state() const;
  std::string upstream() const;
  std::string ca() const;

 private:
  const Row& row_;
  std::map<std::string, std::string> env_;
  std::uint16_t port_ = 0;
  std::string folder_;  // below the peer's root ("bucket/prefix" on S3; empty on the device server)
  std::string device_;  // device id (16 hex) in the layout; the device server's device name too
  std::string task_;    // task id (32 hex)
  std::string user_, password_;
};

std::string code(const kw_storage::Result<void>& r);
std::string code(const kw_backup::Result<void>& r);
kw_storage::Digest digest_of(const std::string& content);
std::span<const std::uint8_t> bytes(const std::string& s);
// Content of `n` bytes that differs at every position from `pattern(n, seed)` with another seed.
std::string pattern(std::size_t n, unsigned seed = 1);

// An HTTPS front (front.py) before a WebDAV or S3 target; stopped with its process group when dropped.
class Front {
 public:
  Front(const Target& target, const std::string& modes);
  ~Front();
  std::uint16_t port() const { return port_; }

 private:
  int pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace kw_storage_test
