/*
 * Pins the short code string that backup::Error gives for its own kinds and for errors converted
 * from the SQLite, JSON, system, transfer, scan and probe layers. Both tests build errors in
 * memory and compare code() or kind(), so no file or workspace is involved.
 */
#include "backup/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

using kw_backup::Error;
using K = Error::Kind;

TEST(BackupError, PlainCodes) {
  const std::pair<K, const char*> table[] = {
      {K::Busy, "busy"}, {K::Invalid, "invalid"}, {K::BrowseFailed, "browseFailed"},
      {K::CreateFailed, "createFailed"}, {K::Database, "database"}, {K::Credential, "credential"},
      {K::Changed, "changed"}, {K::WrongFolder, "wrongFolder"}, {K::Access, "access"},
      {K::SourceDenied, "sourceDenied"}, {K::Cancelled, "cancelled"}, {K::Review, "review"},
      {K::PreviewChanged, "previewChanged"}, {K::ManagedFiles, "managedFiles"},
      {K::ProviderUnavailable, "providerUnavailable"}, {K::ProviderDisabled, "providerDisabled"},
      {K::StorageOverlap, "storageOverlap"}, {K::StorageMirrorFailed, "storageMirrorFailed"}};
  for (auto [k, code] : table) EXPECT_EQ(Error(k).code(), code);
  EXPECT_EQ(Error::path("a/b").code(), "path");
  EXPECT_EQ(Error(kw_base::sqlite::Error{5, 5, "locked"}).code(), "database");
  // A bare system error maps to the general "source"; the same EACCES wrapped in a ScanError below
  // gives "sourceDenied".
  EXPECT_EQ(Error(std::error_code(EACCES, std::generic_category())).code(), "source");
  EXPECT_EQ(Error(kw_backup::JsonError{"x"}).code(), "database");
}

TEST(BackupError, LowerLayersConvert) {
  using kw_engine::ScanError;
  using kw_storage::ProbeError;
  using kw_storage::TransferError;
  // Copy initialization compiles only while the conversion is implicit; the Error(...) casts below
  // would accept an explicit one too.
  Error cancelled = TransferError::cancelled();
  EXPECT_EQ(cancelled.kind(), K::Cancelled);
  EXPECT_EQ(cancelled.code(), "cancelled");
  EXPECT_EQ(Error(TransferError::remote()).code(), "transfer");
  EXPECT_EQ(Error(TransferError::unsupported()).code(), "unsupported");
  EXPECT_EQ(Error(ScanError::cancelled()).kind(), K::Cancelled);
  std::error_code denied(EACCES, std::generic_category());
  std::error_code gone(ENOENT, std::generic_category());
  std::error_code eio(EIO, std::generic_category());
  EXPECT_EQ(Error(ScanError::io_error(denied)).code(), "sourceDenied");
  EXPECT_EQ(Error(ScanError::io_error(gone)).code(), "sourceMissing");
  EXPECT_EQ(Error(ScanError::io_error(eio)).code(), "readFailed");
  // A walk error without a system code means an unsupported source, while one carrying EACCES is
  // classified by that code.
  EXPECT_EQ(Error(ScanError::walk({}, std::nullopt)).code(), "sourceUnsupported");
  EXPECT_EQ(Error(ScanError::walk(denied, "x")).code(), "sourceDenied");
  // The layer decides here: EIO from the index is "database", but EIO from reading the source is
  // "readFailed".
  EXPECT_EQ(Error(ScanError::index(eio)).code(), "database");
  EXPECT_EQ(Error(ScanError::index_in_source()).code(), "indexInSource");
  // The outer cleanup failure sets the code, not the mismatch nested in it.
  EXPECT_EQ(Error(ProbeError::cleanup("f", ProbeError::of(ProbeError::Kind::Mismatch))).code(), "cleanup");
  EXPECT_EQ(Error(ProbeError::of(ProbeError::Kind::WriteIo)).code(), "write");
}
