// Compounds: a chain of requests in one message. A request after a CREATE is sent as related, with the file id
// that stands for "the file the request before opened", so the whole chain needs no answer before it is sent.
#include <fmt/format.h>

#include <algorithm>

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

// One chain on its way: built, sent, its replies not read yet.
struct Out {
  const Step* steps = nullptr;
  std::size_t count = 0;
  Built built;
  std::vector<std::uint64_t> mids;
};

// Reads a sent chain's replies into its results. Every reply is awaited, even after a failure, so that the
// connection stays in step; a Close refused after a Create that worked is followed by a close of its own.
Result<std::vector<StepResult>> collect(Connection& c, Connection::State& s, const Tree* tree, Out& o) {
  std::vector<StepResult> out(o.count);
  std::optional<Error> failed;
  for (std::size_t i = 0; i < o.count; ++i) {
    auto r = s.await(o.mids[i]);
    if (!r) {
      if (!failed) failed = r.error();
      continue;
    }
    if (!failed) {
      if (auto f = fill(s, tree, o.steps[i], *r, out[i]); !f) failed = f.error();
    }
    s.recycle(std::move(*r));
  }
  if (failed) return std::unexpected(*failed);
  // A Close that did not succeed after a Create that did: the handle may still be open on the server.
  for (std::size_t i = 0; i < o.count; ++i) {
    if (!std::holds_alternative<step::Close>(o.steps[i]) || out[i].ok() || !o.built.opener[i]) continue;
    const StepResult& opened = out[*o.built.opener[i]];
    if (opened.ok()) (void)c.close(opened.file);
  }
  return out;
}

Result<std::vector<StepResult>> run(Connection& c, Connection::State& s, const Tree* tree, const File* file,
                                    std::span<const Step> steps) {
  if (steps.empty()) return fail(ErrorKind::Invalid, "empty compound");
  auto b = build(s, tree, file, steps);
  if (!b) return std::unexpected(b.error());
  Out o{steps.data(), steps.size(), std::move(*b), {}};
  auto mids = s.send_chain(o.built.requests);
  if (!mids) return std::unexpected(mids.error());
  o.mids = std::move(*mids);
  return collect(c, s, tree, o);
}

}  // namespace

Result<std::vector<StepResult>> Connection::compound(const Tree& tree, std::span<const Step> steps) {
  if (steps.empty() || !std::holds_alternative<step::Create>(steps.front()))
    return fail(ErrorKind::Invalid, "a compound on a tree begins with a CREATE");
  return run(*this, *s_, &tree, nullptr, steps);
}

namespace {

// Whether a chain closes the file it was given before it opens one of its own.
bool closes_given(std::span<const Step> steps) {
  for (const auto& st : steps) {
    if (std::holds_alternative<step::Create>(st)) return false;
    if (std::holds_alternative<step::Close>(st)) return true;
  }
  return false;
}

// Many chains in flight, chain i on trees[i] and acting first on files[i] when given (none: each begins with a
// Create).
Compounds many(Connection& c, Connection::State& s, std::span<const Tree> trees, std::span<const File> files,
               std::span<const std::vector<Step>> chains, std::size_t window) {
  window = std::max<std::size_t>(window, 1);
  Compounds done;
  done.chains.reserve(chains.size());
  std::vector<Out> outs(chains.size());
  std::vector<std::optional<Error>> refused(chains.size());  // the chains that cannot be sent, and why
  std::optional<Error> lost;    // the first chain whose answers could not be read: the connection is gone
  std::optional<Error> unsent;  // why the chain after the last one sent could not go
  std::size_t settled = 0;
  // The replies of the chains already out are read, in order, once `window` chains are waiting: sending never
  // runs far ahead of the server. After a loss every chain sent is still read, only to keep the connection in step.
  auto settle_one = [&] {
    const std::size_t i = settled++;
    Result<std::vector<StepResult>> r;
    if (refused[i]) {
      StepResult refusal;
      refusal.error = refused[i];
      r = std::vector<StepResult>(chains[i].size(), refusal);
      if (!files.empty() && closes_given(chains[i])) (void)c.close(files[i]);
    } else {
      r = collect(c, s, &trees[i], outs[i]);
    }
    if (lost) return;
    if (!r) {
      lost = r.error();
      return;
    }
    done.chains.push_back(std::move(*r));
  };
  std::size_t sent = 0;
  for (; sent < chains.size(); ++sent) {
    if (sent - settled >= window) settle_one();
    if (lost) break;
    const auto& steps = chains[sent];
    if (steps.empty()) {
      refused[sent] = make_error(ErrorKind::Invalid, "empty compound");
      continue;
    }
    if (files.empty() && !std::holds_alternative<step::Create>(steps.front())) {
      refused[sent] = make_error(ErrorKind::Invalid, "a compound on a tree begins with a CREATE");
      continue;
    }
    auto b = build(s, &trees[sent], files.empty() ? nullptr : &files[sent], steps);
    if (!b) {
      refused[sent] = b.error();
      continue;
    }
    Out& o = outs[sent];
    o = Out{steps.data(), steps.size(), std::move(*b), {}};
    auto mids = s.send_chain(o.built.requests);
    if (!mids) {
      // Short of credits with nothing left to wait for, or the connection failed: nothing more goes out.
      unsent = mids.error();
      break;
    }
    o.mids = std::move(*mids);
  }
  while (settled < sent) settle_one();
  if (done.chains.size() < chains.size()) done.stopped = lost ? lost : unsent;
  return done;
}

Tree tree_of(const File& file) {
  Tree tree;
  tree.id = file.tree_id;
  tree.encrypted = file.encrypted;
  tree.type = file.info.kind == Kind::Pipe ? ShareType::Pipe : ShareType::Disk;
  return tree;
}

}  // namespace

Compounds Connection::compounds(const Tree& tree, std::span<const std::vector<Step>> chains, std::size_t window) {
  std::vector<Tree> trees(chains.size(), tree);
  return many(*this, *s_, trees, {}, chains, window);
}

Compounds Connection::compounds(std::span<const File> files, std::span<const std::vector<Step>> chains,
                                std::size_t window) {
  if (files.size() != chains.size())
    return Compounds{{}, make_error(ErrorKind::Invalid, "one file per compound")};
  std::vector<Tree> trees;
  trees.reserve(files.size());
  for (const auto& f : files) trees.push_back(tree_of(f));
  return many(*this, *s_, trees, files, chains, window);
}

Result<std::vector<StepResult>> Connection::compound(const File& file, std::span<const Step> steps) {
  const Tree tree = tree_of(file);
  return run(*this, *s_, &tree, &file, steps);
}

}  // namespace kw_platform::smb2
