// Operations on open files, folders and pipes.
#include <algorithm>
#include <cstring>
#include <deque>
#include <limits>
#include <fmt/format.h>

#include "platform/smb2/src/state.hpp"
#include "platform/smb2/src/text.hpp"

namespace kw_platform::smb2 {

// Turns a caller's path into the form sent on the wire: relative to the share root, with
// backslashes, in UTF-16LE. "/docs/a.txt" becomes "docs\a.txt". A path that is empty or made of
// slashes alone gives an empty name, the root itself.
Result<wire::Bytes> share_path(std::string_view p) {
  std::string s(p);
  std::ranges::replace(s, '/', '\\');
  std::size_t lead = s.find_first_not_of('\\');
  s.erase(0, lead == std::string::npos ? s.size() : lead);
  if (s.find('\0') != std::string::npos) return fail(ErrorKind::Invalid, "NUL in path");
  auto u = text::to_utf16le(s);
  if (!u) return fail(ErrorKind::Invalid, "path is not valid UTF-8");
  // The limit is in bytes of UTF-16, not characters: 32767 two-byte units, 65534 bytes, still
  // pass.
  if (u->size() > 0xFFFF) return fail(ErrorKind::Invalid, "path too long");
  return std::move(*u);
}

namespace {

Result<void> check_status(const Reply& r) {
  if (r.h.status != STATUS_SUCCESS) return std::unexpected(status_error(r));
  return {};
}

}  // namespace

Result<File> Connection::create(const Tree& tree, std::string_view path, const CreateRequest& request) {
  auto name = share_path(path);
  if (!name) return std::unexpected(name.error());
  auto q = msg::create_request(tree.id, *name, request);
  q.encrypt = tree.encrypted;
  auto r = s_->call(q);
  if (!r) return std::unexpected(r.error());
  if (auto c = check_status(*r); !c) return std::unexpected(c.error());
  auto c = msg::parse_create(r->message());
  if (!c) return std::unexpected(s_->broke(make_error(ErrorKind::Malformed, "CREATE reply")));
  // The File carries the tree id and encryption flag along, so later operations need the File but
  // not the Tree.
  File f;
  f.id = c->id;
  f.tree_id = tree.id;
  f.encrypted = tree.encrypted;
  f.info = c->info;
  // The share type decides here, whatever kind the reply was read as.
  if (tree.type == ShareType::Pipe) f.info.kind = Kind::Pipe;
  return f;
}

Result<File> Connection::open_pipe(const Tree& ipc, std::string_view pipe_name) {
  CreateRequest r;
  r.desired_access = access::FILE_READ_DATA | access::FILE_WRITE_DATA | access::FILE_APPEND_DATA |
                     access::FILE_READ_EA | access::FILE_WRITE_EA | access::FILE_READ_ATTRIBUTES |
                     access::FILE_WRITE_ATTRIBUTES | access::READ_CONTROL | access::SYNCHRONIZE;
  r.share_access = share::READ | share::WRITE | share::DELETE;
  r.disposition = Disposition::FILE_OPEN;
  r.create_options = options::FILE_NON_DIRECTORY_FILE;
  auto f = create(ipc, pipe_name, r);
  // create marks what it opens on a pipe share as a pipe, so another kind means the wrong sort of
  // tree was passed. The handle is open by then and has to be closed before the failure is
  // returned.
  if (f && f->info.kind != Kind::Pipe) {
    (void)close(*f);
    return fail(ErrorKind::Invalid, "not a pipe");
  }
  return f;
}

Result<CloseInfo> Connection::close(const File& file) {
  auto q = msg::close_request(file);
  auto r = s_->call(q);
  if (!r) return std::unexpected(r.error());
  if (auto c = check_status(*r); !c) return std::unexpected(c.error());
  auto c = msg::parse_close(r->message());
  if (!c) return std::unexpected(s_->broke(make_error(ErrorKind::Malformed, "CLOSE reply")));
  return *c;
}

namespace {

// Splits [0, size) into requests made by make(at, len) and keeps up to max_in_flight of them out (within the
// credits granted). make may return a shorter request (its payload), nothing (no more to send) or a failure. Each
// reply, in order, goes to take(at, len, reply), which says how many bytes of its request count; fewer than len ends
// the run (the end of the file, a short write) and what is still out is drained and ignored. The first failure is
// returned after the drain, so the connection stays in step.
template <class Make, class Take>
Result<std::uint64_t> pipeline(Connection::State& s, std::uint64_t size, std::size_t chunk, Make make, Take take) {
  // One request still waiting for its reply: the id to await, where its range starts within the
  // run, and the length really asked for, which can be less than the chunk.
  struct Part {
    std::uint64_t mid;
    std::uint64_t at;
    std::uint32_t len;
  };
  std::deque<Part> out;
  // next is where the following request starts; total is the end of the unbroken range confirmed
  // so far.
  std::uint64_t next = 0, total = 0;
  // Both stop the sending, but differ for replies still out: after exhausted they are counted as
  // usual, after ended they are dropped.
  bool ended = false, exhausted = false;
  std::optional<Error> err;
  // A setting of 0 would send nothing and report an empty success, so at least one request is
  // allowed.
  unsigned depth = std::max(1u, s.opt.max_in_flight);
  while (true) {
    while (next < size && !ended && !exhausted && !err && out.size() < depth) {
      auto len = static_cast<std::uint32_t>(std::min<std::uint64_t>(chunk, size - next));
      // With replies pending, waiting for them brings more credits. With none pending nothing
      // would ever arrive, so the request is cut to fit instead: 3 credits turn 1 MiB into 196608
      // bytes, and 0 credits still try 65536.
      if (s.credits < s.charge(len)) {
        if (!out.empty()) break;  // grants arrive with the replies
        len = std::min<std::uint32_t>(len, std::max<std::uint32_t>(s.credits, 1) * 65536);
      }
      Result<std::optional<msg::Request>> q = make(next, len);
      if (!q) {
        err = q.error();
        break;
      }
      if (!*q) {
        exhausted = true;
        break;
      }
      // make may have filled less than it was offered. Taking the real payload keeps the ranges
      // adjacent and stops a full reply to a small request from looking short.
      len = (*q)->payload;
      auto mid = s.send(**q);
      if (!mid) {
        err = mid.error();
        break;
      }
      out.push_back({*mid, next, len});
      next += len;
    }
    // The inner loop breaks on lack of credits just when something is out, so an empty queue here
    // means that the run is finished or has failed.
    if (out.empty()) break;
    Part p = out.front();
    out.pop_front();
    // The oldest request is awaited first, so take sees the ranges in rising order even if the
    // server answers out of order.
    auto r = s.await(p.mid);
    if (!r) {
      if (!err) err = r.error();
      continue;
    }
    // These replies are awaited but not looked at, so a status that belongs to a range behind the
    // end does not turn the run into a failure.
    if (err || ended) continue;
    Result<std::size_t> got = take(p.at, p.len, *r);
    if (!got) {
      err = got.error();
      continue;
    }
    // Earlier parts were all complete, so the end of this one is the total. With chunks of 65536
    // and a file of 100000 bytes, the second reply brings 34464, ends the run and gives 65536 +
    // 34464 = 100000; a third request is drained.
    total = p.at + *got;
    if (*got < p.len) ended = true;
  }
  if (err) return std::unexpected(*err);
  return total;
}

// The reply to one READ: its data (empty at the end of the file).
Result<wire::View> read_data(Connection::State& s, const Reply& r, std::uint32_t len) {
  // Reading at or past the end is no error: zero bytes are fewer than asked, which makes pipeline
  // stop.
  if (r.h.status == STATUS_END_OF_FILE) return wire::View{};
  if (r.h.status != STATUS_SUCCESS) return std::unexpected(status_error(r));
  auto data = msg::parse_read(r.message(), len);
  if (!data) return std::unexpected(s.broke(make_error(ErrorKind::Malformed, "READ reply")));
  return *data;
}

// The count the server accepted for one WRITE.
Result<std::size_t> write_count(Connection::State& s, const Reply& r, std::uint32_t len) {
  if (r.h.status != STATUS_SUCCESS) return std::unexpected(status_error(r));
  auto count = msg::parse_write(r.message());
  // A count above the request's length would push the total past what was sent, so it is treated
  // as a broken reply.
  if (!count || *count > len) return std::unexpected(s.broke(make_error(ErrorKind::Malformed, "WRITE reply")));
  return *count;
}

// The smaller of the option and the server's limit, but at least 4096: an option of 1000 gives
// 4096. The floor stays within the server's limit because connect refuses limits below it.
std::size_t io_chunk(const Connection::State& s, std::uint32_t server_max) {
  return std::max<std::size_t>(4096, std::min<std::size_t>(s.opt.max_io_size, server_max));
}

}  // namespace

// Fills the buffer from offset on; fewer bytes than its size mean that the file ended. An empty
// buffer returns 0 without asking the server.
Result<std::size_t> Connection::read(const File& file, std::uint64_t offset, std::span<std::uint8_t> buffer) {
  auto& s = *s_;
  auto n = pipeline(
      s, buffer.size(), io_chunk(s, s.max_read),
      [&](std::uint64_t at, std::uint32_t len) -> Result<std::optional<msg::Request>> {
        return msg::read_request(file, offset + at, len);
      },
      [&](std::uint64_t at, std::uint32_t len, Reply& r) -> Result<std::size_t> {
        auto data = read_data(s, r, len);
        if (!data) return std::unexpected(data.error());
        if (!data->empty()) std::memcpy(buffer.data() + at, data->data(), data->size());
        // data points into the reply, so its size is read before the reply is given back for
        // reuse.
        std::size_t n = data->size();
        s.recycle(std::move(r));
        return n;
      });
  if (!n) return std::unexpected(n.error());
  return static_cast<std::size_t>(*n);
}

// Hands the data to sink piece by piece, in file order. The span lies in a reply that is recycled
// right after the call, so sink has to copy what it wants to keep.
Result<std::uint64_t> Connection::download(const File& file, std::uint64_t offset, std::uint64_t length,
                                           const std::function<bool(std::span<const std::uint8_t>)>& sink) {
  auto& s = *s_;
  return pipeline(
      s, length, io_chunk(s, s.max_read),
      [&](std::uint64_t at, std::uint32_t len) -> Result<std::optional<msg::Request>> {
        return msg::read_request(file, offset + at, len);
      },
      [&](std::uint64_t, std::uint32_t len, Reply& r) -> Result<std::size_t> {
        auto data = read_data(s, r, len);
        if (!data) return std::unexpected(data.error());
        // Replies still out are drained by pipeline before this error reaches the caller, so the
        // connection can be used further.
        if (!data->empty() && !sink(*data)) return fail(ErrorKind::Aborted, "the sink stopped the download");
        std::size_t n = data->size();
        s.recycle(std::move(r));
        return n;
      });
}

Result<std::size_t> Connection::write(const File& file, std::uint64_t offset, std::span<const std::uint8_t> bytes) {
  auto& s = *s_;
  // pipeline sends nothing for a size of zero, so an empty write is sent as one request of its own
  // and the server can still report an error.
  if (bytes.empty()) {
    auto q = msg::write_request(file, offset, {});
    auto r = s.call(q);
    if (!r) return std::unexpected(r.error());
    if (auto c = check_status(*r); !c) return std::unexpected(c.error());
    return 0;
  }
  // The result counts the unbroken range from offset. It can be less than bytes.size() without an
  // error, and chunks that were already out behind a short one may have been written too.
  auto n = pipeline(
      s, bytes.size(), io_chunk(s, s.max_write),
      [&](std::uint64_t at, std::uint32_t len) -> Result<std::optional<msg::Request>> {
        return msg::write_request(file, offset + at, bytes.subspan(at, len));
      },
      [&](std::uint64_t, std::uint32_t len, Reply& r) { return write_count(s, r, len); });
  if (!n) return std::unexpected(n.error());
  return static_cast<std::size_t>(*n);
}

Result<std::uint64_t> Connection::upload(const File& file, std::uint64_t offset,
                                         const std::function<std::optional<std::size_t>(std::span<std::uint8_t>)>& source) {
  auto& s = *s_;
  std::size_t chunk = io_chunk(s, s.max_write);
  // One buffer serves every request: a request's data is in the kernel once send returns. It is page-aligned:
  // the kernel copies file pages into a misaligned buffer several times slower.
  std::vector<std::uint8_t> storage(chunk + 4096);
  auto misalign = reinterpret_cast<std::uintptr_t>(storage.data()) % 4096;
  std::span<std::uint8_t> buf(storage.data() + (misalign ? 4096 - misalign : 0), chunk);
  // The size is not known beforehand, so the run is open-ended and source ends it by returning 0.
  // Subtracting offset keeps offset + at from overflowing.
  return pipeline(
      s, std::numeric_limits<std::uint64_t>::max() - offset, chunk,
      [&](std::uint64_t at, std::uint32_t len) -> Result<std::optional<msg::Request>> {
        // source may give fewer bytes than offered without ending the upload; the next request
        // starts right behind them. Nothing at all (nullopt) aborts, while 0 is a normal end.
        auto n = source(std::span(buf.data(), len));
        if (!n) return fail(ErrorKind::Aborted, "the source stopped the upload");
        if (*n == 0) return std::nullopt;
        if (*n > len) return fail(ErrorKind::Invalid, "the source gave more than asked");
        return msg::write_request(file, offset + at, std::span(buf.data(), *n));
      },
      [&](std::uint64_t, std::uint32_t len, Reply& r) { return write_count(s, r, len); });
}

Result<void> Connection::flush(const File& file) {
  auto q = msg::flush_request(file);
  auto r = s_->call(q);
  if (!r) return std::unexpected(r.error());
  if (auto c = check_status(*r); !c) return c;
  if (!msg::parse_simple(r->message())) return std::unexpected(s_->broke(make_error(ErrorKind::Malformed, "FLUSH reply")));
  return {};
}

// Returns one batch of entries, and an empty vector once the server has no more. The place in the
// listing is kept with the open folder, so calls with restart off continue where the last one
// stopped.
Result<std::vector<DirEntry>> Connection::query_directory(const File& dir, std::string_view pattern, bool restart) {
  auto& s = *s_;
  auto pat = text::to_utf16le(pattern);
  if (!pat) return fail(ErrorKind::Invalid, "pattern is not valid UTF-8");
  std::uint32_t output = std::min<std::uint32_t>(s.max_transact, s.multi_credit() ? 256 * 1024 : 65536);
  auto q = msg::query_directory_request(dir, *pat, restart ? msg::RESTART_SCANS : 0, output);
  auto r = s.call(q);
  if (!r) return std::unexpected(r.error());
  if (r->h.status == STATUS_NO_MORE_FILES) return std::vector<DirEntry>{};
  if (auto c = check_status(*r); !c) return std::unexpected(c.error());
  auto buf = msg::parse_buffer_reply(r->message(), output);
  // A successful reply with an empty buffer is refused, since passing it on as an empty batch
  // would look like the end of the listing.
  auto entries = buf && !buf->empty() ? msg::parse_directory_entries(*buf) : std::nullopt;
  if (!entries) return std::unexpected(s.broke(make_error(ErrorKind::Malformed, "QUERY_DIRECTORY reply")));
  return std::move(*entries);
}

Result<void> Connection::list_directory(const File& dir, std::string_view pattern,
                                        const std::function<bool(const DirEntry&)>& on_entry) {
  // A server that never says "no more files" must not keep us here forever.
  constexpr std::size_t kMaxEntries = 16u << 20;
  // Counts across batches. The limit is 16777216 entries, and the check follows on_entry, so the
  // callback has seen the one too many when the failure comes.
  std::size_t seen = 0;
  // The first query restarts the scan, so a folder handle that was listed before begins again from
  // the top.
  for (bool first = true;; first = false) {
    auto batch = query_directory(dir, pattern, first);
    // Nothing matching the pattern at all: an empty listing, not a failure.
    if (!batch && first && is_status(batch.error(), STATUS_NO_SUCH_FILE)) return {};
    if (!batch) return std::unexpected(batch.error());
    if (batch->empty()) return {};
    for (auto& e : *batch) {
      // A false from the callback is a normal stop, reported as success.
      if (!on_entry(e)) return {};
      if (++seen > kMaxEntries) return fail(ErrorKind::Malformed, "endless folder listing");
    }
  }
}

namespace {

// Shared path of the file queries: asks for one information class and has parse turn the buffer
// into a T. output goes both to the server as the limit and to the check of the reply.
template <class T, class Parse>
Result<T> query(Connection::State& s, const File& f, std::uint8_t cls, std::uint32_t output, Parse parse) {
  auto q = msg::query_info_request(f, msg::INFO_FILE, cls, output);
  auto r = s.call(q);
  if (!r) return std::unexpected(r.error());
  if (auto c = check_status(*r); !c) return std::unexpected(c.error());
  auto buf = msg::parse_buffer_reply(r->message(), output);
  auto v = buf ? parse(*buf) : std::nullopt;
  if (!v) return std::unexpected(s.broke(make_error(ErrorKind::Malformed, "QUERY_INFO reply")));
  return *v;
}

// Shared path of the file changes: data is the encoded form of the class cls and has to stay alive
// until the call returns.
Result<void> set(Connection::State& s, const File& f, std::uint8_t cls, wire::View data) {
  auto q = msg::set_info_request(f, msg::INFO_FILE, cls, data);
  auto r = s.call(q);
  if (!r) return std::unexpected(r.error());
  if (auto c = check_status(*r); !c) return c;
  if (!msg::parse_set_info(r->message())) return std::unexpected(s.broke(make_error(ErrorKind::Malformed, "SET_INFO reply")));
  return {};
}

}  // namespace

Result<BasicInfo> Connection::query_basic(const File& f) {
  return query<BasicInfo>(*s_, f, msg::FILE_BASIC, 40, msg::parse_basic);
}
Result<StandardInfo> Connection::query_standard(const File& f) {
  return query<StandardInfo>(*s_, f, msg::FILE_STANDARD, 24, msg::parse_standard);
}
// This class ends with the file's name, which varies in length, hence the larger limit than for
// the two above.
Result<AllInfo> Connection::query_all(const File& f) {
  return query<AllInfo>(*s_, f, msg::FILE_ALL, 4096, msg::parse_all);
}

// The new path is counted from the share root, not from the file's present folder. The root
// itself, an empty name after clean-up, cannot be a target.
Result<void> Connection::rename(const File& f, std::string_view new_path, bool replace_if_exists) {
  auto name = share_path(new_path);
  if (!name) return std::unexpected(name.error());
  if (name->empty()) return fail(ErrorKind::Invalid, "empty rename target");
  return set(*s_, f, msg::FILE_RENAME, msg::rename_info(*name, replace_if_exists));
}

// The file goes away when its last handle is closed; until then pending = false takes the request
// back.
Result<void> Connection::set_delete_pending(const File& f, bool pending) {
  std::uint8_t b[1] = {static_cast<std::uint8_t>(pending ? 1 : 0)};
  return set(*s_, f, msg::FILE_DISPOSITION, b);
}

// A size below the present one cuts the file off, a larger one extends it.
Result<void> Connection::set_end_of_file(const File& f, std::uint64_t size) {
  std::uint8_t b[8];
  wire::put64(b, size);
  return set(*s_, f, msg::FILE_END_OF_FILE, b);
}

Result<void> Connection::set_basic(const File& f, const BasicInfo& info) {
  return set(*s_, f, msg::FILE_BASIC, msg::basic_info(info));
}

namespace {

// One IOCTL exchange; STATUS_BUFFER_OVERFLOW counts as an answer (with its partial output), told by *overflow.
Result<IoctlResult> ioctl_once(Connection::State& s, const File& f, std::uint32_t ctl, wire::View input,
                               std::uint32_t max_output, bool is_fsctl, bool& overflow) {
  // The request is built from bare ids, so the file's encryption flag has to be set by hand.
  auto q = msg::ioctl_request(f.tree_id, f.id, ctl, input, max_output, is_fsctl);
  q.encrypt = f.encrypted;
  auto r = s.call(q);
  if (!r) return std::unexpected(r.error());
  if (r->h.status != STATUS_SUCCESS && r->h.status != STATUS_BUFFER_OVERFLOW) return std::unexpected(status_error(*r));
  auto o = msg::parse_ioctl(r->message());
  if (!o || o->output.size() > max_output)
    return std::unexpected(s.broke(make_error(ErrorKind::Malformed, "IOCTL reply")));
  // Set once the reply has been accepted, so callers look at it just when the result holds a
  // value.
  overflow = r->h.status == STATUS_BUFFER_OVERFLOW;
  // The output is copied, because o points into the reply, which ends with this function.
  return IoctlResult{o->ctl_code, wire::Bytes(o->output.begin(), o->output.end())};
}

}  // namespace

Result<IoctlResult> Connection::ioctl(const File& f, std::uint32_t ctl, std::span<const std::uint8_t> input,
                                      std::uint32_t max_output, bool is_fsctl) {
  bool overflow = false;
  auto r = ioctl_once(*s_, f, ctl, input, max_output, is_fsctl, overflow);
  // A plain IOCTL has no way to fetch the rest, so partial output is dropped and the overflow
  // becomes an error, unlike in pipe_transceive.
  if (r && overflow) return std::unexpected(Error{ErrorKind::Status, STATUS_BUFFER_OVERFLOW, "IOCTL"});
  return r;
}

// Writes a message to the pipe and collects the whole answer. With max_output 1024 and an answer
// of 3000 bytes, the first exchange brings 1024 and overflows, then a READ brings the other 1976
// and ends the loop.
Result<IoctlResult> Connection::pipe_transceive(const File& pipe, std::span<const std::uint8_t> input,
                                                std::uint32_t max_output, std::size_t max_total) {
  auto& s = *s_;
  bool overflow = false;
  auto res = ioctl_once(s, pipe, FSCTL_PIPE_TRANSCEIVE, input, max_output, true, overflow);
  if (!res) return res;
  // The reply message was longer than the output asked for: the rest waits in the pipe.
  for (unsigned rounds = 0; overflow; ++rounds) {
    // Two brakes: the size limit stops an answer that keeps growing, and the round limit stops one
    // that keeps overflowing without bringing data.
    if (res->output.size() > max_total || rounds > 4096)
      return fail(ErrorKind::Malformed, "pipe reply longer than allowed");
    std::uint32_t len = std::min<std::uint32_t>(s.max_read, 65536);
    auto rq = msg::read_request(pipe, 0, len);
    auto rr = s.call(rq);
    if (!rr) return std::unexpected(rr.error());
    if (rr->h.status != STATUS_SUCCESS && rr->h.status != STATUS_BUFFER_OVERFLOW)
      return std::unexpected(status_error(*rr));
    // An overflow here means that the same message goes on, so the loop reads again; success marks
    // its end.
    overflow = rr->h.status == STATUS_BUFFER_OVERFLOW;
    auto data = msg::parse_read(rr->message(), len);
    if (!data) return std::unexpected(s.broke(make_error(ErrorKind::Malformed, "READ reply")));
    res->output.insert(res->output.end(), data->begin(), data->end());
  }
  // The loop tests the size before a read, so what the last read added is tested here. The output
  // can pass max_total by up to one read before it is refused.
  if (res->output.size() > max_total) return fail(ErrorKind::Malformed, "pipe reply longer than allowed");
  return res;
}

}  // namespace kw_platform::smb2
