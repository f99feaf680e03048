#pragma once
// Task indexes for tests, at any version of the chain, built the way the program builds them: the scan engine
// binds a real folder, the pipeline adds its tables, and the later versions are the statements their owners run.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "backup/records/records.hpp"
#include "base/blake3.hpp"
#include "base/sqlite.hpp"

namespace kw_test_index {

kw_backup::Task task();  // a task with fixed ids and destination

// An index of task() at `version` (0 to 6), bound to a source folder in a temporary folder that is removed with
// it; the index file lies there too unless `at` names another place. Version 0 has the scan tables only.
struct Index {
  explicit Index(int version, const std::filesystem::path& at = {}, const kw_backup::Task& bound = task());
  Index(const Index&) = delete;
  ~Index();

  std::filesystem::path dir;
  std::filesystem::path file;
  kw_base::sqlite::Connection db;
};

// Raises an index at version 3 to `version` (4 to 6) with the organizer's and smart folders' own statements.
void raise(kw_base::sqlite::Connection& db, int version);

kw_base::blake3::Digest digest(std::string_view content);

// A row of `entries` as a scan leaves it; no digest makes it a folder.
void entry(kw_base::sqlite::Connection& db, const std::string& path, std::optional<std::string> content,
           std::uint32_t mode = 0644, int seen = 1, int dirty = 1);
// A row of `versions` (columns of version 1 only); no digest makes it a folder.
void version(kw_base::sqlite::Connection& db, const std::string& path, std::int64_t number,
             std::optional<std::string> content, std::uint32_t mode = 0644);

std::int64_t count(kw_base::sqlite::Connection& db, const std::string& sql);
// The first column of the first row as text: "" for no row or NULL, "?" when the query fails.
std::string text(kw_base::sqlite::Connection& db, const std::string& sql);
// Every row of `skipped` as "path=code", in path order, joined by ",".
std::string skipped(kw_base::sqlite::Connection& db);

}  // namespace kw_test_index
