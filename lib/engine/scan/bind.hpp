#pragma once
// The scan tables of a task's index and the row that binds the index to one source folder.
#include <expected>
#include <filesystem>
#include <string>

#include "base/env.hpp"
#include "base/sqlite.hpp"
#include "engine/error.hpp"

namespace kw_engine::scan {

struct Bound {
  kw_base::sqlite::Connection db;
  std::filesystem::path root;  // canonical
  std::string identity;        // of the source folder
};

// Creates or opens the index for a source folder, migrates its scan tables and checks (or writes) its binding.
std::expected<Bound, ScanError> bind_source(const std::filesystem::path& root, const std::filesystem::path& index,
                                            kw_base::Env& env = kw_base::Env::real());

// Adds `created`, `accessed` and `observed` to `entries` when they are missing (and forgets the journal position).
std::expected<void, ScanError> ensure_activity_columns(kw_base::sqlite::Connection& db);

// `path` equals `top` or lies below it, compared component by component.
bool within(const std::filesystem::path& path, const std::filesystem::path& top);

}  // namespace kw_engine::scan
