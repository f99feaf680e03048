/*
 * Turns requests into JSON text and JSON replies back into typed receipts. On the way out,
 * write_requests builds one object per request: path, op, then the fields of the action held in
 * the variant. On the way in, read_receipts parses the text and passes each array item to
 * read_receipt, which picks the type from "result" and pulls its fields through Fields. Errors
 * come back as values, and the first one ends the reading.
 */
#include "protocol/records.hpp"

#include "base/json.hpp"

#include <type_traits>

namespace kw_protocol {

namespace {

using Json = nlohmann::ordered_json;
// Merges one lambda per action type into a single visitor. None of them is a catch-all, so a new
// alternative in Action does not compile until fields handles it.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};

// An absent value is written as an explicit null, so the key is present either way.
Json nullable(const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); }

// Writes the action's fields after "op", in protocol order.
void fields(Json& j, const Action& a) {
  // ordered_json keeps keys in the order they are first assigned, so the order of these statements
  // is the order in the output.
  std::visit(Overload{
                 [](const action::Root&) {},
                 [&](const action::Probe& p) { j["content"] = p.content; },
                 [&](const action::Directory& d) { j["create"] = d.create; },
                 [](const action::Digest&) {},
                 [&](const action::Read& r) {
                   j["offset"] = r.offset;
                   j["length"] = r.length;
                 },
                 [&](const action::Stage& s) {
                   j["offset"] = s.offset;
                   j["content"] = s.content;
                   j["digest"] = s.digest;
                 },
                 [](const action::Discard&) {},
                 [&](const action::Publish& p) {
                   j["destination"] = p.destination;
                   j["digest"] = p.digest;
                   j["previous"] = nullable(p.previous);
                 },
                 [&](const action::Archive& a) {
                   j["destination"] = a.destination;
                   j["digest"] = a.digest;
                 },
                 [&](const action::Remove& r) { j["digest"] = r.digest; },
                 [&](const action::Permissions& p) {
                   j["digest"] = p.digest;
                   j["mode"] = p.mode;
                 },
             },
             a);
}

// Field readers: present and of exactly the declared JSON type.
class Fields {
 public:
  // Holds only a reference, so the object must outlive the reader.
  explicit Fields(const Json& o) : o_(o) {}

  bool text(const char* key, std::string& out) {
    auto it = o_.find(key);
    // A missing key and a wrong type fail alike, and out keeps its old value.
    if (it == o_.end() || !it->is_string()) return fail(key);
    out = it->get<std::string>();
    return true;
  }
  bool u64(const char* key, std::uint64_t& out) {
    auto it = o_.find(key);
    std::optional<std::uint64_t> v;
    if (it != o_.end()) v = kw_base::json::as_u64(*it);
    if (!v) return fail(key);
    out = *v;
    return true;
  }
  bool flag(const char* key, bool& out) {
    auto it = o_.find(key);
    if (it == o_.end() || !it->is_boolean()) return fail(key);
    out = it->get<bool>();
    return true;
  }
  const std::string& bad() const { return bad_; }

 private:
  // Returns false so that a reader can record the key and fail in one statement.
  bool fail(const char* key) {
    bad_ = key;
    return false;
  }
  const Json& o_;
  std::string bad_;
};

// For {"result":"file","size":5} the size is read, the digest is not found, and the message names
// "file" and "digest".
std::expected<Receipt, ReadError> field_error(const Fields& f, std::string_view result) {
  return std::unexpected(ReadError{"receipt \"" + std::string(result) + "\": field \"" + f.bad() +
                                   "\" missing or of the wrong type"});
}

}  // namespace

std::string_view op_name(const Action& a) {
  // Indexed by the variant's position, so the names must follow the order of Action's
  // alternatives. The assertion compares only the counts: swapping two alternatives compiles and
  // sends the wrong op.
  static constexpr std::string_view names[] = {"root",    "probe",   "directory", "digest",  "read",       "stage",
                                               "discard", "publish", "archive",   "remove",  "permissions"};
  static_assert(std::size(names) == std::variant_size_v<Action>);
  return names[a.index()];
}

std::string_view result_name(const Receipt& r) {
  // The same rule of order holds here, against Receipt.
  static constexpr std::string_view names[] = {"root",     "ok",     "probe",  "absent", "file",   "offset",
                                               "data",     "conflict", "denied", "failed", "cleanup"};
  static_assert(std::size(names) == std::variant_size_v<Receipt>);
  return names[r.index()];
}

Json to_json(const Request& r) {
  Json j = Json::object();
  j["path"] = r.path;
  j["op"] = op_name(r.action);
  fields(j, r.action);
  return j;
}

std::string write_requests(std::span<const Request> requests) {
  Json array = Json::array();
  for (const auto& r : requests) array.push_back(to_json(r));
  return kw_base::json::dump(array);
}

std::expected<Receipt, ReadError> read_receipt(const Json& o) {
  if (!o.is_object()) return std::unexpected(ReadError{"a receipt is not an object"});
  auto tag = o.find("result");
  if (tag == o.end() || !tag->is_string()) return std::unexpected(ReadError{"no \"result\" text"});
  // A reference into o, not a copy; it is valid as long as o is left unchanged.
  const std::string& result = tag->get_ref<const std::string&>();
  Fields f(o);
  if (result == "root") {
    receipt::Root r;
    if (!f.text("name", r.name)) return field_error(f, result);
    return r;
  }
  if (result == "ok") return receipt::Ok{};
  if (result == "probe") {
    receipt::Probe r;
    // The || chain stops at the first reader that fails, so bad() names the first faulty field in
    // this order. Fields that are not asked for are ignored.
    if (!f.u64("size", r.size) || !f.text("digest", r.digest) || !f.flag("cleanup", r.cleanup)) {
      return field_error(f, result);
    }
    return r;
  }
  if (result == "absent") return receipt::Absent{};
  if (result == "file") {
    receipt::File r;
    if (!f.u64("size", r.size) || !f.text("digest", r.digest)) return field_error(f, result);
    return r;
  }
  if (result == "offset") {
    receipt::Offset r;
    if (!f.u64("next", r.next)) return field_error(f, result);
    return r;
  }
  if (result == "data") {
    receipt::Data r;
    if (!f.text("content", r.content) || !f.u64("size", r.size)) return field_error(f, result);
    return r;
  }
  if (result == "conflict") return receipt::Conflict{};
  if (result == "denied") return receipt::Denied{};
  if (result == "failed") return receipt::Failed{};
  if (result == "cleanup") return receipt::Cleanup{};
  // The tags are matched exactly, including case; anything else is an error rather than a skipped
  // item.
  return std::unexpected(ReadError{"unknown result"});
}

// All or nothing: one bad receipt discards those already read. An empty array gives an empty
// vector, and the receipts keep the order of the reply.
std::expected<std::vector<Receipt>, ReadError> read_receipts(std::string_view text) {
  auto doc = kw_base::json::parse_strict(text);
  if (!doc) return std::unexpected(ReadError{doc.error().message});
  if (!doc->is_array()) return std::unexpected(ReadError{"the reply is not an array"});
  std::vector<Receipt> out;
  out.reserve(doc->size());
  for (const auto& item : *doc) {
    auto r = read_receipt(item);
    if (!r) return std::unexpected(r.error());
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace kw_protocol
