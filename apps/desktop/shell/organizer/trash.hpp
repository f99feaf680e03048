#pragma once
// Moving copies to the Trash: the one move of the organizer and of smart folders, and the answer of a removal.
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "backup/error.hpp"
#include "base/json.hpp"

namespace organizer {

// Moves the file to the Trash; a refusal is an I/O error ("source"), and the file stays where it was.
kw_backup::Result<void> trash(const std::filesystem::path& path);

struct Receipt {
  std::vector<std::uint64_t> moved;                             // in processing order
  std::vector<std::pair<std::uint64_t, std::string>> failed;  // id and code, in processing order
  kw_base::json::Value json() const;
};

}  // namespace organizer
