#include "storage/smb/transfer.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "protocol/paths.hpp"
#include "storage/smb/client_error.hpp"
#include "storage/smb/names.hpp"

namespace kw_storage::smb::transfer {

namespace smb2 = kw_platform::smb2;
using kw_base::blake3::Digest;

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    if (open_) (void)connection_->close(file_);
    connection_ = o.connection_;
    file_ = o.file_;
    open_ = o.open_;
    head_ = std::move(o.head_);
    o.open_ = false;
  }
  return *this;
}

OpenFile::~OpenFile() {
  // A handle left open would hold its share mode (and a pending delete) on the server until logoff.
  if (open_ && connection_->usable()) (void)connection_->close(file_);
}

smb2::Result<void> OpenFile::close() {
  if (!open_) return std::unexpected(smb2::Error{smb2::ErrorKind::Invalid, 0, "file already closed"});
  open_ = false;
  auto r = connection_->close(file_);
  if (!r) return std::unexpected(r.error());
  return {};
}

smb2::Result<std::vector<smb2::StepResult>> OpenFile::finish(std::span<const smb2::Step> steps) {
  if (!open_) return std::unexpected(smb2::Error{smb2::ErrorKind::Invalid, 0, "file already closed"});
  if (steps.empty() || !std::holds_alternative<smb2::step::Close>(steps.back()))
    return std::unexpected(smb2::Error{smb2::ErrorKind::Invalid, 0, "a finishing chain ends with a Close"});
  open_ = false;
  auto r = connection_->compound(file_, steps);
  // Refused before the server saw it: the handle is still open there.
  if (!r && r.error().kind == smb2::ErrorKind::Invalid) (void)connection_->close(file_);
  return r;
}

smb2::Compounds OpenFile::finish_all(std::span<OpenFile* const> files,
                                     std::span<const std::vector<smb2::Step>> chains) {
  if (files.empty()) return {};
  std::vector<smb2::File> handles;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto& steps = chains[i];
    if (!files[i]->open_ || files[i]->connection_ != files.front()->connection_)
      return {{}, smb2::Error{smb2::ErrorKind::Invalid, 0, "file already closed or of another connection"}};
    if (steps.empty() || !std::holds_alternative<smb2::step::Close>(steps.back()))
      return {{}, smb2::Error{smb2::ErrorKind::Invalid, 0, "a finishing chain ends with a Close"}};
    handles.push_back(files[i]->file_);
  }
  auto r = files.front()->connection_->compounds(handles, chains);
  // The files after the answered ones were not sent (or the connection is gone): they close when dropped.
  for (std::size_t i = 0; i < r.chains.size(); ++i) files[i]->open_ = false;
  return r;
}

Share Share::make(smb2::Unc unc, smb2::Client client) {
  return Share{std::move(unc), std::make_unique<smb2::Client>(std::move(client))};
}

smb2::Result<void> Share::close() { return connection->close(); }

Result<smb2::Unc> Share::path(std::string_view relative) const {
  if (!valid_relative(relative)) return std::unexpected(TransferError::invalid());
  smb2::Unc full = unc;
  // The configured folder may end in separators; they carry no meaning.
  while (!full.folder.empty() && full.folder.back() == '\\') full.folder.pop_back();
  std::string rel(relative);
  for (char& ch : rel)
    if (ch == '/') ch = '\\';
  full.folder = full.folder.empty() ? rel : full.folder + "\\" + rel;
  return full;
}

namespace {

// A server refuses a folder opened as a file (and the reverse) itself, before we could look at the kind: that is the
// same conflict as a resource of the wrong kind, not a transfer failure.
TransferError create_error(const smb2::Error& e) {
  if (smb2::is_status(e, smb2::STATUS_FILE_IS_A_DIRECTORY) || smb2::is_status(e, smb2::STATUS_NOT_A_DIRECTORY))
    return TransferError::conflict();
  return smb_error(e);
}

namespace step = smb2::step;

smb2::CreateRequest reader_request(bool for_removal) {
  smb2::CreateRequest request;
  request.desired_access = smb2::access::GENERIC_READ | (for_removal ? smb2::access::DELETE : 0);
  request.share_access = smb2::share::READ;
  request.disposition = smb2::Disposition::FILE_OPEN;
  request.create_options = smb2::options::FILE_NON_DIRECTORY_FILE;
  return request;
}

// The first block is asked for in the same message as the open: a small file is then read in one round trip.
std::uint32_t head_size(const smb2::Connection& c) {
  return static_cast<std::uint32_t>(std::min<std::size_t>(kw_base::blake3::kReadChunk, c.max_read_size()));
}

smb2::Result<std::vector<std::uint8_t>> head_of(smb2::StepResult& read) {
  if (!read.ok()) return std::unexpected(*read.error);
  return std::move(read.data);
}

// The answer to the open of a reader: nothing when the file is absent, a conflict when it is no file.
Result<bool> opened_file(const smb2::StepResult& open) {
  if (!open.ok()) {
    if (smb2::is_status(*open.error, smb2::STATUS_OBJECT_NAME_NOT_FOUND)) return false;
    return std::unexpected(create_error(*open.error));
  }
  if (open.file.info.kind != smb2::Kind::File) return std::unexpected(TransferError::conflict());
  return true;
}

// The steps that remove a staging file through its own handle: open for removal, mark, close.
void add_discard(std::vector<smb2::Step>& steps, const std::string& path) {
  steps.emplace_back(std::in_place_type<step::Create>, path, reader_request(true));
  steps.emplace_back(std::in_place_type<step::DeletePending>, true);
  steps.emplace_back(std::in_place_type<step::Close>);
}

// The outcome of add_discard's steps from `at` on: the close's failure first, then the mark's.
Result<void> discarded(const std::vector<smb2::StepResult>& r, std::size_t at) {
  auto there = opened_file(r[at]);
  if (!there) return std::unexpected(there.error());
  if (!*there) return {};
  if (!r[at + 2].ok()) return std::unexpected(smb_error(*r[at + 2].error));
  if (!r[at + 1].ok()) return std::unexpected(smb_error(*r[at + 1].error));
  return {};
}

using Answers = Result<std::vector<smb2::StepResult>>;

// Where the answers of a batch end when the chains sent for its items (item sent[k] for chain k) were answered
// only up to `answered`: before the first item left unanswered, or just after it, with the reason as its answer,
// when it is the batch's first (a call answers at least one item). The batch's size when all were answered.
template <class T, class Map>
std::size_t answered_end(std::vector<T>& out, std::span<const std::size_t> sent, const smb2::Compounds& r, Map error) {
  if (r.chains.size() >= sent.size()) return out.size();
  const std::size_t first = sent[r.chains.size()];
  if (first > 0) return first;
  out[first] = std::unexpected(error(*r.stopped));
  return 1;
}

// One chain per path, made by `chain` from the path on the server, all of them in flight together: the answers per
// path, or its refusal (an invalid path is not sent), for a leading part of the paths (answered_end).
template <class Chain>
std::vector<Answers> per_path(Share& share, std::span<const std::string_view> relatives, Chain chain) {
  std::vector<Answers> out;
  out.reserve(relatives.size());
  std::vector<std::size_t> sent;
  std::vector<std::vector<smb2::Step>> chains;
  for (std::size_t i = 0; i < relatives.size(); ++i) {
    auto full = share.path(relatives[i]);
    out.emplace_back(full ? Answers() : std::unexpected(full.error()));
    if (!full) continue;
    chains.push_back(chain(full->folder));
    sent.push_back(i);
  }
  if (chains.empty()) return out;
  auto r = share.connection->connection.compounds(share.connection->tree, chains);
  for (std::size_t k = 0; k < r.chains.size(); ++k) out[sent[k]] = std::move(r.chains[k]);
  out.resize(answered_end(out, sent, r, create_error));
  return out;
}

}  // namespace

std::vector<Result<std::optional<OpenFile>>> Share::readers(std::span<const std::string_view> relatives,
                                                            bool for_removal) {
  auto& c = connection->connection;
  auto answered = per_path(*this, relatives, [&](const std::string& full) -> std::vector<smb2::Step> {
    return {step::Create{full, reader_request(for_removal)}, step::Read{0, head_size(c)}};
  });
  std::vector<Result<std::optional<OpenFile>>> out;
  out.reserve(answered.size());
  for (auto& answers : answered) {
    if (!answers) {
      out.emplace_back(std::unexpected(answers.error()));
      continue;
    }
    auto& open = (*answers)[0];
    if (!open.ok()) {
      if (smb2::is_status(*open.error, smb2::STATUS_OBJECT_NAME_NOT_FOUND)) {
        out.emplace_back(std::optional<OpenFile>{});
      } else {
        out.emplace_back(std::unexpected(create_error(*open.error)));
      }
      continue;
    }
    OpenFile file(c, open.file);
    if (open.file.info.kind != smb2::Kind::File) {
      (void)file.close();
      out.emplace_back(std::unexpected(TransferError::conflict()));
      continue;
    }
    file.set_head(head_of((*answers)[1]));
    out.emplace_back(std::optional<OpenFile>(std::move(file)));
  }
  return out;
}

Result<std::optional<OpenFile>> Share::reader(std::string_view relative, bool for_removal) {
  return std::move(readers(std::span(&relative, 1), for_removal).front());
}

Result<void> Share::discard_stage(std::string_view relative) {
  if (!kw_protocol::temporary(relative)) return std::unexpected(TransferError::invalid());
  auto full = path(relative);
  if (!full) return std::unexpected(full.error());
  std::vector<smb2::Step> steps;
  add_discard(steps, full->folder);
  auto r = connection->connection.compound(connection->tree, steps);
  if (!r) return std::unexpected(smb_error(r.error()));
  return discarded(*r, 0);
}

namespace {

smb2::CreateRequest stage_request() {
  smb2::CreateRequest request;
  request.desired_access = smb2::access::GENERIC_WRITE;
  request.file_attributes = 0;
  request.share_access = smb2::share::READ | smb2::share::DELETE;
  request.disposition = smb2::Disposition::FILE_CREATE;
  request.create_options = smb2::options::FILE_NON_DIRECTORY_FILE;
  return request;
}

bool closes(std::span<const smb2::Step> then) {
  return !then.empty() && std::holds_alternative<step::Close>(then.back());
}

// One staging file's answers, `made` being its create's: the file and what followed it, or the failure. A file left
// open by a failure is closed.
Result<Share::Staged> staged_file(smb2::Connection& c, std::span<const smb2::Step> then,
                                  std::vector<smb2::StepResult>& r, std::size_t made) {
  auto& created = r[made];
  if (!created.ok()) return std::unexpected(create_error(*created.error));
  Share::Staged staged{created.file, {}};
  staged.then.assign(std::make_move_iterator(r.begin() + static_cast<std::ptrdiff_t>(made + 1)),
                     std::make_move_iterator(r.end()));
  if (created.file.info.kind != smb2::Kind::File) {
    if (!closes(then)) (void)c.close(created.file);
    return std::unexpected(TransferError::conflict());
  }
  return staged;
}

}  // namespace

std::vector<Result<Share::Staged>> Share::stage_chains(std::span<const StageRequest> requests) {
  auto& c = connection->connection;
  std::vector<Result<Staged>> out(requests.size(), std::unexpected(TransferError::invalid()));
  std::vector<std::string> full(requests.size());
  std::vector<std::size_t> sent;  // the requests whose path is one to send
  std::vector<std::vector<smb2::Step>> chains;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    if (!kw_protocol::temporary(requests[i].relative)) continue;
    auto p = path(requests[i].relative);
    if (!p) continue;
    full[i] = p->folder;
    std::vector<smb2::Step> steps{step::Create{full[i], stage_request()}};
    steps.insert(steps.end(), requests[i].then.begin(), requests[i].then.end());
    chains.push_back(std::move(steps));
    sent.push_back(i);
  }
  if (chains.empty()) return out;
  auto first = c.compounds(connection->tree, chains);
  const std::size_t end = answered_end(out, sent, first, smb_error);
  // A left-over file of an earlier attempt (the create refused it, so nothing else of its chain ran): it is removed
  // through its own handle and the file created anew, in one message again. A new file is never used after a failed
  // removal.
  std::vector<std::size_t> again;
  std::vector<std::vector<smb2::Step>> retries;
  for (std::size_t k = 0; k < first.chains.size(); ++k) {
    auto& r = first.chains[k];
    if (!r[0].ok() && smb2::is_status(*r[0].error, smb2::STATUS_OBJECT_NAME_COLLISION)) {
      std::vector<smb2::Step> steps;
      add_discard(steps, full[sent[k]]);
      steps.insert(steps.end(), chains[k].begin(), chains[k].end());
      retries.push_back(std::move(steps));
      again.push_back(k);
      continue;
    }
    out[sent[k]] = staged_file(c, requests[sent[k]].then, r, 0);
  }
  out.resize(end);
  if (retries.empty()) return out;
  auto second = c.compounds(connection->tree, retries);
  for (std::size_t j = 0; j < again.size(); ++j) {
    const std::size_t i = sent[again[j]];
    // Not sent for want of credits (or its answers lost with the connection): the reason is its answer.
    if (j >= second.chains.size()) {
      out[i] = std::unexpected(smb_error(*second.stopped));
      continue;
    }
    auto& r = second.chains[j];
    if (auto d = discarded(r, 0); !d) {
      if (r[3].ok() && !closes(requests[i].then)) (void)c.close(r[3].file);
      out[i] = std::unexpected(d.error());
      continue;
    }
    out[i] = staged_file(c, requests[i].then, r, 3);
  }
  return out;
}

Result<Share::Staged> Share::stage_chain(std::string_view relative, std::span<const smb2::Step> then) {
  const StageRequest one{relative, then};
  return std::move(stage_chains(std::span(&one, 1)).front());
}

Result<OpenFile> Share::create_stage(std::string_view relative) {
  auto staged = stage_chain(relative, {});
  if (!staged) return std::unexpected(staged.error());
  return OpenFile(connection->connection, staged->file);
}

namespace {

// The outcome of a whole small stage from the answers to its steps after the create: in the order the separate
// steps give them (write, short write, checksum, flush, close).
Result<void> written(const Share::StageWrite& w, const Share::Staged& staged) {
  auto answer = staged.then.begin();
  Result<void> result;
  if (!w.bytes.empty()) {
    const auto& wrote = *answer++;
    if (!wrote.ok()) {
      result = std::unexpected(TransferError::io_error(io_code(*wrote.error)));
    } else if (wrote.count < w.bytes.size()) {
      result = std::unexpected(TransferError::io_error(write_zero()));
    }
  }
  if (result && !w.proven) result = std::unexpected(TransferError::checksum());
  if (w.proven) {
    const auto& flushed = *answer++;
    if (result && !flushed.ok()) result = std::unexpected(TransferError::io_error(io_code(*flushed.error)));
  }
  const auto& closed = *answer;
  if (!result) return result;
  if (!closed.ok()) return std::unexpected(smb_error(*closed.error));
  return {};
}

}  // namespace

std::vector<Result<void>> Share::write_stages(std::span<const StageWrite> stages) {
  std::vector<std::vector<smb2::Step>> thens;
  thens.reserve(stages.size());
  std::vector<StageRequest> requests;
  requests.reserve(stages.size());
  for (const auto& w : stages) {
    std::vector<smb2::Step> then;
    if (!w.bytes.empty()) then.push_back(step::Write{0, w.bytes});
    if (w.proven) then.push_back(step::Flush{});
    then.push_back(step::Close{});
    thens.push_back(std::move(then));
    requests.push_back({w.relative, thens.back()});
  }
  auto staged = stage_chains(requests);
  std::vector<Result<void>> out;
  out.reserve(staged.size());
  for (std::size_t i = 0; i < staged.size(); ++i) {
    auto& s = staged[i];
    out.push_back(s ? written(stages[i], *s) : std::unexpected(s.error()));
  }
  return out;
}

Result<void> Share::write_stage(std::string_view relative, std::span<const std::uint8_t> bytes, bool proven) {
  const StageWrite one{relative, bytes, proven};
  return write_stages(std::span(&one, 1)).front();
}

Result<void> Share::open_directory(std::string_view relative, smb2::Disposition disposition) {
  auto full = path(relative);
  if (!full) return std::unexpected(full.error());
  smb2::Step steps[] = {step::Create{full->folder, folder_request(disposition)}, step::Close{}};
  auto r = connection->connection.compound(connection->tree, steps);
  if (!r) return std::unexpected(smb_error(r.error()));
  if (!(*r)[0].ok()) return std::unexpected(create_error(*(*r)[0].error));
  if ((*r)[0].file.info.kind != smb2::Kind::Directory) return std::unexpected(TransferError::conflict());
  if (!(*r)[1].ok()) return std::unexpected(smb_error(*(*r)[1].error));
  return {};
}

std::vector<Result<std::optional<Digest>>> Share::digests(std::span<const std::string_view> relatives) {
  // A file of at most one block is opened, read and closed in one message; a larger one is read through a reader.
  const std::uint32_t head = head_size(connection->connection);
  auto answered = per_path(*this, relatives, [&](const std::string& full) -> std::vector<smb2::Step> {
    return {step::Create{full, reader_request(false)}, step::Read{0, head}, step::Close{}};
  });
  std::vector<Result<std::optional<Digest>>> out(answered.size());
  std::vector<std::size_t> large;
  for (std::size_t i = 0; i < answered.size(); ++i) {
    auto& answers = answered[i];
    auto& result = out[i];
    if (!answers) {
      result = std::unexpected(answers.error());
      continue;
    }
    auto there = opened_file((*answers)[0]);
    if (!there || !*there) {
      if (!there) result = std::unexpected(there.error());
      continue;
    }
    const std::uint64_t size = (*answers)[0].file.info.end_of_file;
    const auto& closed = (*answers)[2];
    if (size > head) {
      if (!closed.ok()) {
        result = std::unexpected(smb_error(*closed.error));
      } else {
        large.push_back(i);
      }
      continue;
    }
    auto& read = (*answers)[1];
    if (!read.ok()) {
      result = std::unexpected(TransferError::io_error(io_code(*read.error)));
    } else if (read.data.size() < size) {
      result = std::unexpected(TransferError::checksum());  // shorter than announced at open
    } else {
      kw_base::blake3::Hasher hasher;
      hasher.update(std::span<const std::uint8_t>(read.data).first(static_cast<std::size_t>(size)));
      result = std::optional<Digest>(hasher.finalize());
    }
    if (!closed.ok()) result = std::unexpected(smb_error(*closed.error));
  }
  for (std::size_t i : large) {
    auto found = reader(relatives[i], false);
    if (!found || !*found) {
      out[i] = found ? Result<std::optional<Digest>>() : std::unexpected(found.error());
      continue;
    }
    OpenFile& file = **found;
    std::vector<std::uint8_t> buffer(kw_base::blake3::kReadChunk);
    auto hashed = stream(file, buffer);
    auto closed = file.close();
    if (!closed) {
      out[i] = std::unexpected(smb_error(closed.error()));
    } else if (!hashed) {
      out[i] = std::unexpected(hashed.error());
    } else {
      out[i] = std::optional<Digest>(*hashed);
    }
  }
  return out;
}

Result<std::optional<Digest>> Share::digest(std::string_view relative) {
  return std::move(digests(std::span(&relative, 1)).front());
}

Result<std::unordered_set<std::string>> Share::names(std::string_view relative, std::string_view pattern) {
  std::string folder;
  if (relative.empty()) {
    folder = unc.folder;
    while (!folder.empty() && folder.back() == '\\') folder.pop_back();
  } else {
    auto full = path(relative);
    if (!full) return std::unexpected(full.error());
    folder = full->folder;
  }
  auto& c = connection->connection;
  auto dir = c.create(connection->tree, folder, folder_request(smb2::Disposition::FILE_OPEN));
  if (!dir) return std::unexpected(create_error(dir.error()));
  OpenFile open(c, *dir);
  if (!dir->info.is_directory()) {
    (void)open.close();
    return std::unexpected(TransferError::conflict());
  }
  std::unordered_set<std::string> out;
  auto listed = c.list_directory(*dir, pattern, [&](const smb2::DirEntry& e) {
    out.insert(ascii_fold(e.name));
    return true;
  });
  auto closed = open.close();
  if (!listed) return std::unexpected(smb_error(listed.error()));
  if (!closed) return std::unexpected(smb_error(closed.error()));
  return out;
}

std::string ascii_fold(std::string_view name) {
  std::string out(name);
  for (char& ch : out)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  return out;
}

smb2::CreateRequest folder_request(smb2::Disposition disposition) {
  smb2::CreateRequest r;
  r.desired_access = smb2::access::SYNCHRONIZE | smb2::access::FILE_LIST_DIRECTORY;
  r.share_access = smb2::share::READ | smb2::share::WRITE | smb2::share::DELETE;
  r.disposition = disposition;
  r.create_options = smb2::options::FILE_DIRECTORY_FILE;
  return r;
}

Result<void> write_block(OpenFile& file, std::span<const std::uint8_t> bytes, std::uint64_t offset) {
  auto written = file.connection().write(file.handle(), offset, bytes);
  if (!written) return std::unexpected(TransferError::io_error(io_code(written.error())));
  if (*written < bytes.size()) return std::unexpected(TransferError::io_error(write_zero()));
  return {};
}

Result<Digest> stream(OpenFile& from, std::span<std::uint8_t> buffer, const BlockSink& sink) {
  kw_base::blake3::Hasher hasher;
  const std::uint64_t size = from.size();
  const std::size_t block = buffer.empty() ? kw_base::blake3::kReadChunk : buffer.size();
  std::uint64_t done = 0;
  std::optional<TransferError> refused;
  // What arrives is handed on, hashed and reported in blocks of the buffer's size, so callers see the same blocks
  // as with one read at a time.
  auto take = [&](std::span<const std::uint8_t> chunk) {
    while (!chunk.empty()) {
      auto piece = chunk.first(std::min<std::size_t>(block, chunk.size()));
      if (sink) {
        if (auto r = sink(piece, done); !r) {
          refused = r.error();
          return false;
        }
      }
      hasher.update(piece);
      done += piece.size();
      chunk = chunk.subspan(piece.size());
    }
    return true;
  };
  if (const auto& head = from.head()) {
    if (!*head) return std::unexpected(TransferError::io_error(io_code(head->error())));
    std::span<const std::uint8_t> bytes(**head);
    if (!take(bytes.first(static_cast<std::size_t>(std::min<std::uint64_t>(bytes.size(), size)))))
      return std::unexpected(*refused);
  }
  if (done < size) {
    // The client keeps several reads in flight across the rest of the file.
    auto got = from.connection().download(from.handle(), done, size - done, take);
    if (refused) return std::unexpected(*refused);
    if (!got) return std::unexpected(TransferError::io_error(io_code(got.error())));
  }
  if (done < size) return std::unexpected(TransferError::checksum());  // shorter than announced at open
  return hasher.finalize();
}

}  // namespace kw_storage::smb::transfer
