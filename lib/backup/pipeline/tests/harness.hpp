#pragma once
// Backups driven the way run control drives them, against the real peers: a source folder, its task index
// bound by the scan engine, a fresh target folder on one peer that the test can also see on the local disk,
// and one run = check_binding, scan, preflight, open the share, pipeline::backup.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/error.hpp"
#include "backup/pipeline/report.hpp"
#include "backup/records/records.hpp"
#include "base/json.hpp"
#include "base/sqlite.hpp"
#include "storage/share/share.hpp"

namespace kw_test_pipeline {

namespace fs = std::filesystem;

enum class Peer { Sftp, Smb, Webdav, Server, Ftp, Ftps, S3 };
// Every kind of target, for tests of behaviour that does not depend on the kind.
inline constexpr Peer kEveryPeer[] = {Peer::Smb, Peer::Sftp, Peer::Ftp, Peer::Ftps, Peer::Webdav, Peer::S3, Peer::Server};
std::string name_of(Peer p);
// The CTest fixture a peer needs ("sshd", "smb", "webdav", "devserver").
std::string fixture_of(Peer p);
Peer peer_named(std::string_view name);

// A folder of the test's own on a peer. The device server has one store for everything: its folder is the
// store itself, and tests keep apart by their task ids.
struct Target {
  Peer peer = Peer::Sftp;
  std::string folder;  // below the peer's root; empty for the device server
  fs::path local;      // the same folder on this machine
  std::string device;  // the device name a device-server share sends (its requests are logged under it)

  // A new connection to the folder.
  kw_backup::Result<kw_storage::Share> open() const;
  // Makes a file or folder the test created belong to the server's user.
  void own(const fs::path& p) const;
  // Writes a file on the target behind the program's back.
  void put(const std::string& relative, const std::string& content) const;
  // Deletes a file on the target behind the program's back.
  void remove(const std::string& relative) const;
  // Where the target keeps the file at `relative` on this machine (the S3 fake adds a suffix of its own).
  fs::path file(const std::string& relative) const;
  // The folder as the program sees it, on this machine: `local`, or for the S3 fake a copy of its objects under
  // their own names (folder markers as folders) made in `scratch`.
  fs::path view(const fs::path& scratch) const;
};

// A fresh folder (named by `tag` and random digits) on the peer.
Target fresh_target(Peer peer, const std::string& tag);

// A new task with random ids; destination "data/<device>/<task>".
kw_backup::Task new_task(const fs::path& source);

// The task's index created as task creation creates it: scan tables, then the pipeline's.
kw_base::sqlite::Connection create_index(const kw_backup::Task& task, const fs::path& index);

// One run as run control makes it. `hook` sees every report; the reports are also collected.
struct Outcome {
  kw_backup::Result<kw_backup::Progress> result;
  std::vector<kw_backup::Progress> reports;
  std::string code() const { return result ? std::string("ok") : std::string(result.error().code()); }
};
// `before_close` runs with the share still open after the pipeline (measurements of the connection).
Outcome run_once(const kw_backup::Task& task, const fs::path& index, const Target& target,
                 const kw_backup::pipeline::Hook& hook = {}, bool full = false,
                 const std::function<void()>& before_close = {});

// Everything one test needs: source and index in a scratch folder, a task, a target folder.
struct Harness {
  Harness(Peer peer, const std::string& tag);
  Outcome run(const kw_backup::pipeline::Hook& hook = {}) { return run_once(task, index, target, hook); }

  // Source helpers (relative paths, "/"-separated).
  void write(const std::string& relative, const std::string& content, unsigned mode = 0644) const;
  void mkdir(const std::string& relative) const;
  // The target's copy of a source path, and its history folder.
  fs::path current(const std::string& relative) const;
  fs::path history(const std::string& relative, std::uint64_t number) const;
  fs::path hidden() const;  // .kelpwick/<task> on the local disk
  std::vector<fs::path> files_in(const fs::path& folder) const;
  std::int64_t count(const std::string& query);

  fs::path scratch;
  fs::path source;
  fs::path index;
  kw_backup::Task task;
  Target target;
  kw_base::sqlite::Connection db;
};

std::string read_file(const fs::path& p);

// The request arrays this device sent to the device server, in order (its /log).
kw_base::json::Value server_log(const std::string& device);

}  // namespace kw_test_pipeline
