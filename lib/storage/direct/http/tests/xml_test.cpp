// Reading the stores' XML: WebDAV multistatus folder lists, ListObjectsV2 pages, bucket lists and multipart
// answers, and the refusal of documents that try DTDs or entities.
#include <gtest/gtest.h>

#include "storage/direct/http/xml.hpp"

namespace h = kw_storage::direct::http;

namespace {

h::Url base() { return *h::Url::parse("https://dav.example:8443/dav/Backups/"); }

std::string response(std::string_view href, bool collection) {
  return std::string("<D:response><D:href>") + std::string(href) + "</D:href><D:propstat><D:prop><D:resourcetype>" +
         (collection ? "<D:collection/>" : "") + "</D:resourcetype></D:prop></D:propstat></D:response>";
}

std::string multistatus(const std::string& responses) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><D:multistatus xmlns:D=\"DAV:\">" + responses +
         "</D:multistatus>";
}

}  // namespace

TEST(DavFolders, KeepsOnlyCollectionsOneLevelBelowTheFolder) {
  auto xml = multistatus(response("/dav/Backups/", true) + response("/dav/Backups/file.txt", false) +
                         response("/dav/Backups/a/", true) + response("https://dav.example:8443/dav/Backups/b%20c/", true) +
                         response("https://other.example:8443/dav/Backups/elsewhere/", true) +
                         response("https://dav.example/dav/Backups/otherport/", true) +
                         response("/dav/Backups/a/deeper/", true) + response("/dav/Other/x/", true) +
                         response("d", true) + response("../Backups/e/", true) + response("", true));
  auto names = h::dav_folders(base(), xml);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"a", "b c", "d", "e"}));
}

TEST(DavFolders, NamespacesDecideNotPrefixes) {
  // A default namespace and another prefix are the same "DAV:"; a "collection" in a foreign namespace is not.
  std::string xml =
      "<multistatus xmlns=\"DAV:\"><response><href>/dav/Backups/x/</href><propstat><prop><resourcetype>"
      "<collection/></resourcetype></prop></propstat></response>"
      "<response><href>/dav/Backups/y/</href><propstat><prop><resourcetype><z:collection xmlns:z=\"urn:other\"/>"
      "</resourcetype></prop></propstat></response></multistatus>";
  EXPECT_EQ(h::dav_folders(base(), xml).value(), (std::vector<std::string>{"x"}));
  std::string wrong_ns = "<D:multistatus xmlns:D=\"urn:not-dav\">" + response("/dav/Backups/x/", true) +
                         "</D:multistatus>";
  EXPECT_EQ(h::dav_folders(base(), wrong_ns).error().code(), "transfer");
}

TEST(DavFolders, RefusesWhatIsNotAMultistatus) {
  for (std::string bad : {std::string("<html><body>login</body></html>"), std::string("not xml at all"),
                          std::string("<D:multistatus xmlns:D=\"DAV:\">"),
                          // A DTD of any kind: no entity is ever declared, loaded or expanded.
                          std::string("<?xml version=\"1.0\"?><!DOCTYPE m [<!ENTITY e \"/dav/Backups/x/\">]>"
                                      "<D:multistatus xmlns:D=\"DAV:\"><D:response><D:href>&e;</D:href>"
                                      "<D:collection/></D:response></D:multistatus>"),
                          std::string("<?xml version=\"1.0\"?><!DOCTYPE m SYSTEM \"file:///etc/passwd\">"
                                      "<D:multistatus xmlns:D=\"DAV:\"/>"),
                          // An entity that was never declared.
                          multistatus(response("/dav/Backups/&x;/", true)),
                          // An href that decodes to something that is not UTF-8.
                          multistatus(response("/dav/Backups/%FF/", true))}) {
    auto r = h::dav_folders(base(), bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().code(), "transfer") << bad;
  }
  EXPECT_TRUE(h::dav_folders(base(), multistatus("")).value().empty());
}

TEST(DavCollection, TheResourceTypeOfOneAnswerDecides) {
  const std::string folder_ok = "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
                                "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  const std::string file_ok = "<D:propstat><D:prop><D:resourcetype/></D:prop>"
                              "<D:status>HTTP/1.1 200 OK</D:status></D:propstat>";
  // A collection named in a block the server could not answer proves nothing.
  const std::string unread = "<D:propstat><D:prop><D:resourcetype><D:collection/></D:resourcetype></D:prop>"
                             "<D:status>HTTP/1.1 404 Not Found</D:status></D:propstat>";
  auto one = [](const std::string& blocks) {
    return multistatus("<D:response><D:href>/dav/x/</D:href>" + blocks + "</D:response>");
  };
  struct Case {
    std::string name, xml;
    std::string outcome;  // "folder", "file" or an error code
  } cases[] = {
      {"collection", one(folder_ok), "folder"},
      {"file", one(file_ok), "file"},
      {"without status line", multistatus(response("/dav/x/", true)), "folder"},
      {"only an unreadable block", one(unread), "file"},
      {"unreadable block, then the answer", one(unread + folder_ok), "folder"},
      {"no response", multistatus(""), "transfer"},
      {"collection outside DAV:", one("<D:propstat><D:prop><D:resourcetype><collection/></D:resourcetype>"
                                      "</D:prop></D:propstat>"), "file"},
      {"not a multistatus", "<html>Forbidden</html>", "transfer"},
  };
  for (const auto& c : cases) {
    auto r = h::dav_is_collection(c.xml);
    EXPECT_EQ(r ? (*r ? "folder" : "file") : std::string(r.error().code()), c.outcome) << c.name;
  }
}

TEST(S3Xml, ListObjectsPage) {
  auto page = h::parse_list_page(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>b</Name><Prefix>2024/</Prefix><Contents><Key>2024/f</Key></Contents>"
      "<CommonPrefixes><Prefix>2024/a/</Prefix></CommonPrefixes><CommonPrefixes><Prefix>2024/b &amp; c/</Prefix>"
      "</CommonPrefixes><IsTruncated>true</IsTruncated><NextContinuationToken>tok+/=</NextContinuationToken>"
      "</ListBucketResult>");
  ASSERT_TRUE(page.has_value());
  EXPECT_EQ(page->prefixes, (std::vector<std::string>{"2024/a/", "2024/b & c/"}));
  EXPECT_EQ(page->next_token, "tok+/=");
  auto last = h::parse_list_page("<ListBucketResult><IsTruncated>false</IsTruncated></ListBucketResult>");
  ASSERT_TRUE(last.has_value());
  EXPECT_FALSE(last->next_token.has_value());
  EXPECT_EQ(h::parse_list_page("<Error><Code>AccessDenied</Code></Error>").error().code(), "transfer");
}

TEST(S3Xml, BucketNamesAndMultipartAnswers) {
  auto names = h::parse_bucket_names(
      "<ListAllMyBucketsResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Owner><ID>1</ID></Owner><Buckets>"
      "<Bucket><Name>zeta</Name></Bucket><Bucket><CreationDate>x</CreationDate></Bucket><Bucket><Name>alpha</Name>"
      "</Bucket></Buckets></ListAllMyBucketsResult>");
  EXPECT_EQ(names.value(), (std::vector<std::string>{"zeta", "alpha"}));
  EXPECT_EQ(h::parse_bucket_names("<ListBucketResult/>").error().code(), "transfer");

  EXPECT_EQ(h::parse_upload_id("<InitiateMultipartUploadResult><Bucket>b</Bucket><Key>k</Key><UploadId>u-1</UploadId>"
                               "</InitiateMultipartUploadResult>")
                .value(),
            "u-1");
  EXPECT_FALSE(h::parse_upload_id("<InitiateMultipartUploadResult><UploadId/></InitiateMultipartUploadResult>"));
  EXPECT_TRUE(h::parse_completion("<CompleteMultipartUploadResult><ETag>\"x\"</ETag></CompleteMultipartUploadResult>"));
  // An error document sent with status 200 is no completion.
  EXPECT_FALSE(h::parse_completion("<Error><Code>InternalError</Code></Error>"));
  EXPECT_EQ(h::completion_body({"\"e1\"", "\"e&2\""}),
            "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\"><Part><PartNumber>1"
            "</PartNumber><ETag>\"e1\"</ETag></Part><Part><PartNumber>2</PartNumber><ETag>\"e&amp;2\"</ETag></Part>"
            "</CompleteMultipartUpload>");
}
