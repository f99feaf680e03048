// Compounds: a chain of requests in one message. A request after a CREATE is sent as related, with the file id
// that stands for "the file the request before opened", so the whole chain needs no answer before it is sent.
#include <fmt/format.h>

#include "platform/smb2/src/state.hpp"

namespace kw_platform::smb2 {
namespace {

// The file id of a related request: the server takes the one of the request before.
constexpr FileId kRelated{~0ull, ~0ull};

template <class... F>
struct Overload : F... {
  using F::operator()...;
};

struct Built {
  std::vector<msg::Request> requests;
  std::vector<std::optional<std::size_t>> opener;  // per step: the index of the Create whose file it acts on
};

Result<Built> build(Connection::State& s, const Tree* tree, const File* file, std::span<const Step> steps) {
  Built b;
  b.requests.reserve(steps.size());
  std::optional<std::size_t> open;  // the Create the steps act on now
  File target = file != nullptr ? *file : File{};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const bool related = open.has_value();
    File f = target;
    if (related) f.id = kRelated;
    if (!related && file == nullptr && !std::holds_alternative<step::Create>(steps[i]))
      return fail(ErrorKind::Invalid, "compound step without a file");
    Result<msg::Request> q = std::visit(
        Overload{
            [&](const step::Create& c) -> Result<msg::Request> {
              if (tree == nullptr) return fail(ErrorKind::Invalid, "compound CREATE without a tree");
              auto name = share_path(c.path);
              if (!name) return std::unexpected(name.error());
              auto r = msg::create_request(tree->id, *name, c.request);
              r.encrypt = tree->encrypted;
              target = File{};
              target.tree_id = tree->id;
              target.encrypted = tree->encrypted;
              open = i;
              return r;
            },
            [&](const step::Read& r) -> Result<msg::Request> {
              if (r.length == 0 || r.length > s.max_read) return fail(ErrorKind::Invalid, "compound READ length");
              return msg::read_request(f, r.offset, r.length);
            },
            [&](const step::Write& w) -> Result<msg::Request> {
              if (w.bytes.size() > s.max_write) return fail(ErrorKind::Invalid, "compound WRITE length");
              return msg::write_request(f, w.offset, w.bytes);
            },
            [&](const step::Flush&) -> Result<msg::Request> { return msg::flush_request(f); },
            [&](const step::Rename& r) -> Result<msg::Request> {
              auto name = share_path(r.new_path);
              if (!name) return std::unexpected(name.error());
              if (name->empty()) return fail(ErrorKind::Invalid, "empty rename target");
              return msg::set_info_request(f, msg::INFO_FILE, msg::FILE_RENAME,
                                           msg::rename_info(*name, r.replace_if_exists));
            },
            [&](const step::DeletePending& d) -> Result<msg::Request> {
              std::uint8_t v[1] = {static_cast<std::uint8_t>(d.pending ? 1 : 0)};
              return msg::set_info_request(f, msg::INFO_FILE, msg::FILE_DISPOSITION, v);
            },
            [&](const step::Close&) -> Result<msg::Request> { return msg::close_request(f); },
        },
        steps[i]);
    if (!q) return std::unexpected(q.error());
    // A Create starts a new group; what follows it is related to it.
    q->related = related && !std::holds_alternative<step::Create>(steps[i]);
    b.opener.push_back(std::holds_alternative<step::Create>(steps[i]) ? std::optional<std::size_t>{} : open);
    b.requests.push_back(std::move(*q));
  }
  return b;
}

// Reads one reply into the step's result; a reply that breaks the protocol breaks the connection.
Result<void> fill(Connection::State& s, const Tree* tree, const Step& st, const Reply& r, StepResult& out) {
  const bool eof_read = std::holds_alternative<step::Read>(st) && r.h.status == STATUS_END_OF_FILE;
  if (r.h.status != STATUS_SUCCESS && !eof_read) {
    out.error = status_error(r);
    return {};
  }
  auto malformed = [&](const char* what) { return std::unexpected(s.broke(make_error(ErrorKind::Malformed, what))); };
  if (std::holds_alternative<step::Create>(st)) {
    auto p = msg::parse_create(r.message());
    if (!p) return malformed("CREATE reply");
    out.file.id = p->id;
    out.file.tree_id = tree->id;
    out.file.encrypted = tree->encrypted;
    out.file.info = p->info;
    if (tree->type == ShareType::Pipe) out.file.info.kind = Kind::Pipe;
  } else if (auto* rd = std::get_if<step::Read>(&st)) {
    if (eof_read) return {};
    auto d = msg::parse_read(r.message(), rd->length);
    if (!d) return malformed("READ reply");
    out.data.assign(d->begin(), d->end());
  } else if (auto* w = std::get_if<step::Write>(&st)) {
    auto n = msg::parse_write(r.message());
    if (!n || *n > w->bytes.size()) return malformed("WRITE reply");
    out.count = *n;
  } else if (std::holds_alternative<step::Flush>(st)) {
    if (!msg::parse_simple(r.message())) return malformed("FLUSH reply");
  } else if (std::holds_alternative<step::Close>(st)) {
    auto c = msg::parse_close(r.message());
    if (!c) return malformed("CLOSE reply");
    out.closed = *c;
  } else if (!msg::parse_set_info(r.message())) {
    return malformed("SET_INFO reply");
  }
  return {};
}

Result<std::vector<StepResult>> run(Connection& c, Connection::State& s, const Tree* tree, const File* file,
                                    std::span<const Step> steps) {
  if (steps.empty()) return fail(ErrorKind::Invalid, "empty compound");
  auto b = build(s, tree, file, steps);
  if (!b) return std::unexpected(b.error());
  auto mids = s.send_chain(b->requests);
  if (!mids) return std::unexpected(mids.error());
  std::vector<StepResult> out(steps.size());
  std::optional<Error> failed;
  // Every reply is awaited, even after a failure, so that the connection stays in step.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    auto r = s.await((*mids)[i]);
    if (!r) {
      if (!failed) failed = r.error();
      continue;
    }
    if (!failed) {
      if (auto f = fill(s, tree, steps[i], *r, out[i]); !f) failed = f.error();
    }
    s.recycle(std::move(*r));
  }
  if (failed) return std::unexpected(*failed);
  // A Close that did not succeed after a Create that did: the handle may still be open on the server.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (!std::holds_alternative<step::Close>(steps[i]) || out[i].ok() || !b->opener[i]) continue;
    const StepResult& opened = out[*b->opener[i]];
    if (opened.ok()) (void)c.close(opened.file);
  }
  return out;
}

}  // namespace

Result<std::vector<StepResult>> Connection::compound(const Tree& tree, std::span<const Step> steps) {
  if (steps.empty() || !std::holds_alternative<step::Create>(steps.front()))
    return fail(ErrorKind::Invalid, "a compound on a tree begins with a CREATE");
  return run(*this, *s_, &tree, nullptr, steps);
}

Result<std::vector<StepResult>> Connection::compound(const File& file, std::span<const Step> steps) {
  Tree tree;
  tree.id = file.tree_id;
  tree.encrypted = file.encrypted;
  tree.type = file.info.kind == Kind::Pipe ? ShareType::Pipe : ShareType::Disk;
  return run(*this, *s_, &tree, &file, steps);
}

}  // namespace kw_platform::smb2
