/*
 * Turns the XML answers of WebDAV and S3-style servers into plain C++ values, and writes the one
 * XML body sent back. Each reader parses the text into a libxml2 tree through a single entry
 * point, checks the root element's name, then walks the tree and copies out the strings it wants.
 * Node pointers stay inside the function that holds the tree, since they die with it. WebDAV names
 * are matched together with their namespace, S3 names by local name alone. An unexpected root is
 * an error, while most incomplete entries within a list are skipped.
 */
#include "storage/direct/http/xml.hpp"

#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <memory>
#include <mutex>

namespace kw_storage::direct::http {
namespace {

struct DocFree {
  void operator()(xmlDoc* d) const { xmlFreeDoc(d); }
};
using Doc = std::unique_ptr<xmlDoc, DocFree>;

Result<Doc> read(std::string_view text) {
  static std::once_flag init;
  std::call_once(init, [] { xmlInitParser(); });
  // xmlReadMemory takes the length as an int, so a larger size would be changed by the cast below.
  if (text.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected(TransferError::remote());
  // No XML_PARSE_NOENT (entities would be substituted) and no XML_PARSE_DTDLOAD / DTDATTR: nothing is fetched
  // and nothing is expanded. The text was checked as UTF-8, so a different encoding declaration is overridden.
  const int options = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  Doc doc(xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, "UTF-8", options));
  // A DOCTYPE leaves a subset on the parsed tree, which is how one is noticed here. The root test
  // lets callers use the root element without a null check.
  if (!doc || doc->intSubset || doc->extSubset || !xmlDocGetRootElement(doc.get()))
    return std::unexpected(TransferError::remote());
  return doc;
}

// The type test comes first because text nodes carry a name too.
bool named(const xmlNode* n, std::string_view local) {
  return n->type == XML_ELEMENT_NODE && local == reinterpret_cast<const char*>(n->name);
}

// Compares the namespace URI and not the prefix, so D:href and x:href both match when their prefix
// is bound to "DAV:".
bool named_dav(const xmlNode* n, std::string_view local) {
  return named(n, local) && n->ns && n->ns->href && std::string_view("DAV:") == reinterpret_cast<const char*>(n->ns->href);
}

// Depth first in document order, without testing `n` itself; null when nothing matches.
template <class Pred>
const xmlNode* first_descendant(const xmlNode* n, const Pred& pred) {
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    if (pred(c)) return c;
    if (auto* d = first_descendant(c, pred)) return d;
  }
  return nullptr;
}

// Goes on below an element already handed to `fn`, so nested matches are visited too, parents
// before children.
template <class Fn>
void each_descendant(const xmlNode* n, const Fn& fn) {
  for (const xmlNode* c = n->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    fn(c);
    each_descendant(c, fn);
  }
}

const xmlNode* child(const xmlNode* n, std::string_view local) {
  for (const xmlNode* c = n->children; c; c = c->next)
    if (named(c, local)) return c;
  return nullptr;
}

// Joins the text of everything below the node, whitespace kept. libxml2 allocates that string, so
// it is copied and then released with xmlFree.
std::string text_of(const xmlNode* n) {
  std::string out;
  if (xmlChar* t = xmlNodeGetContent(n)) {
    out = reinterpret_cast<const char*>(t);
    xmlFree(t);
  }
  return out;
}

// A parsed document whose root element has the local name `root` (namespaces play no part).
struct Rooted {
  Doc doc;
  // Points into `doc`. Moving the unique_ptr leaves the tree where it is, so the pointer holds as
  // long as this struct keeps the document.
  const xmlNode* root = nullptr;
};
Result<Rooted> read_rooted(std::string_view text, std::string_view root) {
  auto doc = read(text);
  if (!doc) return std::unexpected(doc.error());
  const xmlNode* r = xmlDocGetRootElement(doc->get());
  if (!named(r, root)) return std::unexpected(TransferError::remote());
  return Rooted{std::move(*doc), r};
}

// Enough for element text only: quotes pass unchanged, so the result does not belong in an
// attribute value.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '&') out += "&amp;";
    else if (c == '<') out += "&lt;";
    else if (c == '>') out += "&gt;";
    else out += c;
  }
  return out;
}

}  // namespace

Result<std::vector<std::string>> dav_folders(const Url& base, std::string_view xml) {
  auto doc = read(xml);
  if (!doc) return std::unexpected(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!named_dav(root, "multistatus")) return std::unexpected(TransferError::remote());
  // Both paths are compared decoded, since a server may encode a character that the base URL
  // spells plainly, such as %7E for "~".
  auto base_path = decode_utf8(base.path);
  if (!base_path) return std::unexpected(TransferError::remote());

  std::vector<std::string> names;
  for (const xmlNode* r = root->children; r; r = r->next) {
    if (!named_dav(r, "response")) continue;
    if (!first_descendant(r, [](const xmlNode* n) { return named_dav(n, "collection"); })) continue;
    const xmlNode* href = first_descendant(r, [](const xmlNode* n) { return named_dav(n, "href"); });
    if (!href) continue;
    std::string text = text_of(href);
    if (text.empty()) continue;
    auto target = base.resolve(text);
    // An href that does not resolve or leads to another origin drops only its own entry, whereas a
    // path that is not UTF-8 fails the whole listing.
    if (!target || !target->same_origin(base)) continue;
    auto path = decode_utf8(target->path);
    if (!path) return std::unexpected(TransferError::remote());
    while (!path->empty() && path->back() == '/') path->pop_back();
    // With base "/dav/", "/dav/My%20Docs/" becomes "/dav/My Docs" and yields "My Docs". The
    // folder's own entry becomes "/dav", no longer has the prefix and drops out; "/dav/a/b/"
    // leaves "a/b" and is rejected for its slash.
    if (!path->starts_with(*base_path)) continue;
    std::string rest = path->substr(base_path->size());
    if (!rest.empty() && rest.find('/') == std::string::npos) names.push_back(std::move(rest));
  }
  return names;
}

Result<bool> dav_is_collection(std::string_view xml) {
  auto doc = read(xml);
  if (!doc) return std::unexpected(doc.error());
  const xmlNode* root = xmlDocGetRootElement(doc->get());
  if (!named_dav(root, "multistatus")) return std::unexpected(TransferError::remote());
  const xmlNode* response = first_descendant(root, [](const xmlNode* n) { return named_dav(n, "response"); });
  if (!response) return std::unexpected(TransferError::remote());
  for (const xmlNode* p = response->children; p; p = p->next) {
    if (!named_dav(p, "propstat")) continue;
    // A property the server could not read comes back in a block with another status, and says nothing.
    const xmlNode* status = first_descendant(p, [](const xmlNode* n) { return named_dav(n, "status"); });
    // The spaces make 200 match as a whole word, as in "HTTP/1.1 200 OK".
    if (status && text_of(status).find(" 200 ") == std::string::npos) continue;
    if (first_descendant(p, [](const xmlNode* n) { return named_dav(n, "collection"); })) return true;
  }
  return false;
}

Result<ListPage> parse_list_page(std::string_view xml) {
  auto d = read_rooted(xml, "ListBucketResult");
  if (!d) return std::unexpected(d.error());
  ListPage page;
  for (const xmlNode* c = d->root->children; c; c = c->next) {
    if (named(c, "CommonPrefixes")) {
      if (const xmlNode* p = child(c, "Prefix")) page.prefixes.push_back(text_of(p));
    } else if (named(c, "NextContinuationToken")) {
      // An empty token leaves next_token unset, just like a page without the element.
      if (auto token = text_of(c); !token.empty()) page.next_token = std::move(token);
    }
  }
  return page;
}

Result<std::vector<std::string>> parse_bucket_names(std::string_view xml) {
  auto d = read_rooted(xml, "ListAllMyBucketsResult");
  if (!d) return std::unexpected(d.error());
  std::vector<std::string> names;
  // Searches at any depth, because the Bucket elements may sit inside a wrapper element. A listing
  // without buckets gives an empty vector, not an error.
  each_descendant(d->root, [&](const xmlNode* n) {
    if (!named(n, "Bucket")) return;
    const xmlNode* name = first_descendant(n, [](const xmlNode* d) { return named(d, "Name"); });
    if (!name) return;
    if (auto t = text_of(name); !t.empty()) names.push_back(std::move(t));
  });
  return names;
}

Result<std::string> parse_upload_id(std::string_view xml) {
  auto d = read_rooted(xml, "InitiateMultipartUploadResult");
  if (!d) return std::unexpected(d.error());
  const xmlNode* id = child(d->root, "UploadId");
  std::string text = id ? text_of(id) : std::string();
  // A missing UploadId and an empty one fail alike, so a caller never receives an empty id.
  if (text.empty()) return std::unexpected(TransferError::remote());
  return text;
}

// Success rests on the root's name alone; nothing below it is read.
Result<void> parse_completion(std::string_view xml) {
  auto d = read_rooted(xml, "CompleteMultipartUploadResult");
  if (!d) return std::unexpected(d.error());
  return {};
}

std::string completion_body(const std::vector<ETag>& part_etags) {
  std::string body = "<CompleteMultipartUpload xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">";
  for (std::size_t i = 0; i < part_etags.size(); ++i) {
    // Part numbers come from the position, so part_etags[0] is part 1 and the vector must be in
    // part order without gaps.
    body += "<Part><PartNumber>" + std::to_string(i + 1) + "</PartNumber><ETag>" + escape(part_etags[i]) +
            "</ETag></Part>";
  }
  body += "</CompleteMultipartUpload>";
  return body;
}

}  // namespace kw_storage::direct::http
