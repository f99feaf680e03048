#pragma once
// The duplicate scan: regular files under the chosen folders grouped by size, files of a repeated size sampled
// (their first and last 4096 bytes), files whose size and sample repeat digested in full, and every copy of a
// group of equal digests compared byte for byte with the group's first copy. Most files are never opened. The
// scan reads only; its working tables live in a private temporary database that ends with it.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <vector>

#include "apps/desktop/shell/organizer/category.hpp"
#include "apps/desktop/shell/organizer/scan/context.hpp"
#include "apps/desktop/shell/organizer/scan/copy.hpp"
#include "backup/error.hpp"
#include "base/json.hpp"

namespace kw_backup {
class Workspace;
}

namespace organizer {

struct Receipt;

namespace scan {

struct Report {
  std::uint64_t count = 0;
  std::uint64_t skipped = 0;
  // Largest size first, then by digest; copies in ascending path order; at least two per group.
  std::vector<std::vector<CopyInfo>> groups;

  kw_base::json::Value json() const;
  // The ids as a set, when they may be moved: none repeated, all known, and at least one copy of every group
  // left; "invalid" otherwise.
  kw_backup::Result<std::vector<std::uint64_t>> validate(const std::vector<std::uint64_t>& ids) const;

  // Moves the selected copies to the Trash, each proved identical to a copy of its group that stays and with
  // its backed-up versions protected first; the report keeps what is left. "invalid" (nothing moved) for a
  // selection the report does not allow. `progress` receives the number of copies handled so far.
  using Trash = std::function<kw_backup::Result<void>(const std::filesystem::path&)>;
  kw_backup::Result<Receipt> clean(kw_backup::Workspace& workspace, const std::vector<std::uint64_t>& ids,
                                   const Trash& trash, const std::function<void(std::uint64_t)>& progress);
};

// Where the scan never looks: the application's data folder and the home Trash (both canonical when they
// exist), and folders named like trash or program folders anywhere.
struct Exclusions {
  std::filesystem::path data;
  std::filesystem::path home_trash;
};

bool excluded(const std::filesystem::path& path, const Exclusions& exclusions);

// The sample (sample = true and more than 8192 bytes: the digest of the first and last 4096 bytes) or the full
// digest of a file listed with `size`; "changed" when the file is not the one listed or changed while read.
kw_backup::Result<kw_base::blake3::Digest> fingerprint(const std::filesystem::path& path, std::uint64_t size,
                                                       bool sample, Context& context);

// `folders` are canonical folders the caller checked; `data_folder` is the application's data folder.
kw_backup::Result<Report> scan(const std::vector<std::filesystem::path>& folders, bool recursive, Category category,
                               std::uint64_t minimum, const std::filesystem::path& data_folder, Context& context);

}  // namespace scan
}  // namespace organizer
