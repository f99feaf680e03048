/*
 * Checks the manifest text byte for byte, its refusal of a path that is not UTF-8, and the shape
 * of the paths below .kelpwick. The golden test pairs a file with a folder, so that optional
 * fields appear both set and null. No index or target is needed, as the functions under test work
 * on plain values.
 */
#include "backup/pipeline/manifest.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "backup/pipeline/layout.hpp"

namespace pipeline = kw_backup::pipeline;

namespace {

const std::string kTask = "0123456789abcdef0123456789abcdef";

pipeline::Digest digest_of(std::string_view s) { return kw_base::blake3::hash(s); }

TEST(ManifestText, GoldenFormatOne) {
  pipeline::Entry file;
  file.operation = "aa000000000000000000000000000001";
  // The quotes and the backslash must come out escaped, while the é stays as it is.
  file.path = "docs/\"quoted\" \\ é.txt";
  file.number = 3;
  file.size = 5;
  file.mode = 420;
  file.timestamp = 1700000123;
  file.digest = digest_of("hello");
  // Set here but absent from the expected text: the manifest does not carry the previous digest.
  file.previous = digest_of("hell");
  file.current = "data/0011223344556677/" + kTask + "/" + file.path;
  // Version 3 replaces version 2, so the history path carries number 2.
  file.history = pipeline::history_path(kTask, file.path, 2);

  // Fields left unset must still be written: size and timestamp as 0, mode, digest and history as
  // null.
  pipeline::Entry folder;
  folder.operation = "aa000000000000000000000000000002";
  folder.path = "new folder";
  folder.number = 1;
  folder.current = "data/0011223344556677/" + kTask + "/new folder";

  auto text = pipeline::manifest_text({.format = 1, .binding = kTask, .entries = {file, folder}});
  ASSERT_TRUE(text);
  const std::string expected =
      R"({"format":1,"binding":"0123456789abcdef0123456789abcdef","entries":[)"
      R"({"operation":"aa000000000000000000000000000001","path":"docs/\"quoted\" \\ é.txt","number":3,"size":5,)"
      R"("mode":420,"timestamp":1700000123,"digest":")" +
      kw_base::blake3::to_hex(digest_of("hello")) +
      R"(","current":"data/0011223344556677/0123456789abcdef0123456789abcdef/docs/\"quoted\" \\ é.txt",)"
      R"("history":".kelpwick/0123456789abcdef0123456789abcdef/versions/)" +
      kw_base::blake3::to_hex(digest_of(file.path)) +
      R"(/2"},)"
      R"({"operation":"aa000000000000000000000000000002","path":"new folder","number":1,"size":0,"mode":null,)"
      R"("timestamp":0,"digest":null,"current":"data/0011223344556677/0123456789abcdef0123456789abcdef/new folder",)"
      R"("history":null}]})";
  EXPECT_EQ(*text, expected);
  // The name is the text's own digest: the same batch always lands on the same manifest.
  EXPECT_EQ(*pipeline::manifest_text({.format = 1, .binding = kTask, .entries = {file, folder}}), *text);
}

TEST(ManifestText, PathThatIsNotUtf8IsRefused) {
  pipeline::Entry e;
  e.operation = "aa000000000000000000000000000001";
  // The byte 0xff cannot occur in UTF-8.
  e.path = "bad\xff";
  e.current = "x";
  auto text = pipeline::manifest_text({.format = 1, .binding = kTask, .entries = {e}});
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().code(), "database");
}

TEST(Layout, HistoryFolderIsSixtyFourHexWhateverThePath) {
  const std::regex shape(R"(\.kelpwick/[0-9a-f]{32}/versions/[0-9a-f]{64}/[0-9]+)");
  // A short path, one of 501 bytes, and one with characters that some file systems refuse.
  for (const std::string& path : {std::string("a"), std::string(300, 'x') + "/" + std::string(200, 'y'),
                                  std::string("odd: *?<>|\" names/ü\u00e9")}) {
    auto h = pipeline::history_path(kTask, path, 12);
    EXPECT_TRUE(std::regex_match(h, shape)) << h;
    EXPECT_TRUE(h.ends_with("/12"));
  }
  EXPECT_EQ(pipeline::stage_path(kTask, "op"), ".kelpwick/" + kTask + "/temporary/op");
  EXPECT_EQ(pipeline::manifests_folder(kTask), ".kelpwick/" + kTask + "/manifests");
}

}  // namespace
