/*
 * Pins the exact text of a history path and a stage path, so that a change to the layout on the
 * target fails here.
 */
#include "backup/pipeline/layout.hpp"

#include <gtest/gtest.h>

namespace pipeline = kw_backup::pipeline;

namespace {

TEST(Layout, HistoryFolderIsTheDigestOfThePath) {
  auto h = pipeline::history_path("0123456789abcdef0123456789abcdef", "", 7);
  // BLAKE3 of no bytes.
  EXPECT_EQ(h, ".kelpwick/0123456789abcdef0123456789abcdef/versions/"
               "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262/7");
  EXPECT_EQ(pipeline::stage_path("t", "op"), ".kelpwick/t/temporary/op");
}

}  // namespace
