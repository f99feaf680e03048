/*
 * Pins down the code text that each listed error kind reports, for transfer errors and for probe
 * errors. Several kinds share one code, so the tables fix which differences a reader of the code
 * can no longer see.
 */
#include "storage/error.hpp"

#include <gtest/gtest.h>

using kw_storage::ProbeError;
using kw_storage::TransferError;

TEST(StorageErrors, CodesByKind) {
  using K = TransferError::Kind;
  const std::pair<K, const char*> transfer[] = {
      {K::Invalid, "invalid"}, {K::Conflict, "conflict"}, {K::Checksum, "checksum"}, {K::Smb, "transfer"},
      {K::Io, "transfer"}, {K::Cancelled, "transfer"}, {K::Remote, "transfer"}, {K::Connect, "connect"},
      {K::Cleanup, "cleanup"}, {K::Unsupported, "unsupported"}};
  for (auto [k, code] : transfer) EXPECT_EQ((TransferError{k, {}, {}}.code()), code);
  using P = ProbeError::Kind;
  // Random, Write and WriteIo all come out as "write"; Read, ReadIo and Mismatch as "checksum".
  const std::pair<P, const char*> probe[] = {
      {P::Invalid, "invalid"}, {P::Connect, "connect"}, {P::Directory, "directory"}, {P::Random, "write"},
      {P::Write, "write"}, {P::WriteIo, "write"}, {P::Read, "checksum"}, {P::ReadIo, "checksum"},
      {P::Mismatch, "checksum"}, {P::Cleanup, "cleanup"}};
  for (auto [k, code] : probe) EXPECT_EQ(ProbeError::of(k).code(), code);
  // The outer error decides the code: "cleanup", although the error it wraps would report
  // "checksum".
  auto nested = ProbeError::cleanup(".kw-test-x", ProbeError::of(P::Mismatch));
  EXPECT_EQ(nested.code(), "cleanup");
  ASSERT_TRUE(nested.earlier);
  EXPECT_EQ(nested.earlier->kind, P::Mismatch);
}
