#pragma once
// Manifests: the record, kept on the target itself, of one batch of work. Format 1 says which versions a batch
// of uploads made current and where the replaced ones went; format 2 (written by the cleanup) which stored
// versions a batch of removals took away. Both live in .kelpwick/<task>/manifests/, named by the BLAKE3 digest
// of their own text, so a manifest is never overwritten and storing the same text twice stores it once.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "backup/error.hpp"
#include "backup/pipeline/pending.hpp"
#include "backup/records/records.hpp"
#include "storage/share/share.hpp"

namespace kw_backup::pipeline {

// ".kelpwick/<task>/manifests"
std::string manifests_folder(std::string_view task);

// Format 1: one flushed batch of published operations, entries in batch order (ascending path).
struct Manifest {
  std::uint64_t format = 1;
  std::string binding;  // the task id
  std::vector<Entry> entries;
};

// The compact JSON text (keys in their fixed order, UTF-8 written as itself). The same manifest always gives
// the same text. A path that is not UTF-8 cannot be written: Error::Json.
Result<std::string> manifest_text(const Manifest& manifest);

// Stores one manifest of either format under the digest of its bytes: nothing is written when it is already
// there; a file of that name with other content is "conflict" and stays untouched.
Result<void> write_manifest(kw_storage::Share& share, const Task& task, std::span<const std::uint8_t> json);
Result<void> write_manifest(kw_storage::Share& share, const Task& task, std::string_view json);

}  // namespace kw_backup::pipeline
