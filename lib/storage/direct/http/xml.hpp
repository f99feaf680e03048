#pragma once
// The XML documents of WebDAV and S3-style stores, read through libxml2 with namespaces. Network access, DTDs
// and entities are off: a document that carries a DTD at all is refused, so no entity can be declared, loaded or
// expanded. Every failure is TransferError::Remote, the reader's detail dropped.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/direct/backend.hpp"
#include "storage/direct/http/url.hpp"

namespace kw_storage::direct::http {

// The sub-folder names in a PROPFIND Depth 1 answer for the folder at `base` (whose path ends with "/"): the
// "DAV:" responses that are collections, whose href has `base`'s origin and lies exactly one level below it.
// Document order. The root must be "DAV:" multistatus.
Result<std::vector<std::string>> dav_folders(const Url& base, std::string_view xml);

// Whether a PROPFIND Depth 0 answer describes a collection: a "DAV:" multistatus whose first "DAV:" response
// carries "DAV:collection" in a property block whose status is 200 (or in one without a status line).
Result<bool> dav_is_collection(std::string_view xml);

// One page of a ListObjectsV2 answer (root ListBucketResult; namespaces play no part).
struct ListPage {
  std::vector<std::string> prefixes;  // CommonPrefixes/Prefix, in order
  std::optional<std::string> next_token;
};
Result<ListPage> parse_list_page(std::string_view xml);

// ListAllMyBucketsResult: the Name of every Bucket element, in document order (namespaces play no part).
Result<std::vector<std::string>> parse_bucket_names(std::string_view xml);

// InitiateMultipartUploadResult: its UploadId.
Result<std::string> parse_upload_id(std::string_view xml);
// CompleteMultipartUploadResult (a store may send an Error document with status 200).
Result<void> parse_completion(std::string_view xml);
// The CompleteMultipartUpload body: part numbers 1..n with their ETags.
std::string completion_body(const std::vector<ETag>& part_etags);

}  // namespace kw_storage::direct::http
