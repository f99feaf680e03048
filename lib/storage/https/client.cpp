#include "storage/https/client.hpp"

#include "base/encoding.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace kw_storage::https {

namespace {

using Clock = std::chrono::steady_clock;

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

bool header_safe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool iequal(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// The state of one transfer, seen by curl's callbacks.
struct Transfer {
  const Request* request = nullptr;
  const Limits* limits = nullptr;
  Response response;
  std::optional<TransferError> failure;  // set by a callback that aborted the transfer

  std::uint64_t sent = 0;  // body bytes handed to curl
  Clock::time_point last_activity = Clock::now();
  std::optional<Clock::time_point> body_done_at;
  bool headers_done = false;
  curl_off_t last_ul = 0;
  curl_off_t last_dl = 0;

  void active() { last_activity = Clock::now(); }
  bool body_complete() const { return !request->body || sent >= request->body->length; }
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * count);
  t->active();
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) answers and their headers are forgotten.
    t->response.headers.clear();
    auto sp = line.find(' ');
    t->response.status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return line.size();
  }
  if (trim(line).empty()) {
    if (t->response.status >= 200) {
      t->headers_done = true;
      if (t->request->on_headers) {
        if (auto judged = t->request->on_headers(t->response); !judged) {
          t->failure = judged.error();
          return 0;  // anything but the line's length aborts the transfer
        }
      }
    }
    return line.size();
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.push_back({std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  }
  return line.size();
}

std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::size_t n = size * count;
  t->active();
  long status = t->response.status;
  if (t->request->sink && status >= 200 && status <= 299) {
    auto r = t->request->sink({reinterpret_cast<const std::uint8_t*>(data), n});
    if (!r) {
      t->failure = r.error();
      return CURL_WRITEFUNC_ERROR;
    }
    return n;
  }
  if (t->response.body.size() + n > t->request->max_body) {
    t->failure = TransferError::remote();
    return CURL_WRITEFUNC_ERROR;
  }
  t->response.body.append(data, n);
  return n;
}

std::size_t on_read(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const Body& body = *t->request->body;
  std::uint64_t left = body.length - t->sent;
  std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(left, size * count));
  if (want == 0) return 0;
  auto r = body.reader({reinterpret_cast<std::uint8_t*>(buffer), want});
  if (!r) {
    t->failure = r.error();
    return CURL_READFUNC_ABORT;
  }
  if (*r == 0 || *r > want) {
    // The source ended before its announced length (or overran it): the body would not match its length.
    t->failure = TransferError::io_error(std::make_error_code(std::errc::io_error));
    return CURL_READFUNC_ABORT;
  }
  t->sent += *r;
  return *r;
}

// Called often while bytes move and about once a second when they do not: enforces the idle limits.
int on_progress(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t ulnow) {
  auto* t = static_cast<Transfer*>(user);
  auto now = Clock::now();
  if (dlnow != t->last_dl || ulnow != t->last_ul) {
    t->last_dl = dlnow;
    t->last_ul = ulnow;
    t->last_activity = now;
  }
  bool body_sent = !t->request->body || static_cast<std::uint64_t>(ulnow) >= t->request->body->length;
  if (body_sent && !t->body_done_at) t->body_done_at = now;
  if (now - t->last_activity > t->limits->idle) return 1;
  if (!t->headers_done && t->body_done_at && now - *t->body_done_at > t->limits->headers) return 1;
  return 0;
}

}  // namespace

struct Client::Handle {
  CURL* curl = nullptr;
  Handle() : curl(curl_easy_init()) {}
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

Body Body::bytes(std::string content) {
  auto data = std::make_shared<std::string>(std::move(content));
  auto offset = std::make_shared<std::size_t>(0);
  Body b;
  b.length = data->size();
  b.reader = [data, offset](std::span<std::uint8_t> out) -> std::expected<std::size_t, TransferError> {
    std::size_t n = std::min(out.size(), data->size() - *offset);
    std::memcpy(out.data(), data->data() + *offset, n);
    *offset += n;
    return n;
  };
  return b;
}

std::optional<std::string_view> Response::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (iequal(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::expected<std::shared_ptr<Client>, TransferError> Client::make(Limits limits) {
  global_init();
  Anchors anchors;
  if (const char* file = std::getenv("KW_CA_CERT"); file != nullptr) {
    auto read = read_anchors(file);
    if (!read) return std::unexpected(read.error());
    anchors = std::move(*read);
  }
  std::shared_ptr<Client> c(new Client(limits, std::move(anchors.pem), anchors.count));
  // One handle made now, so that a library that cannot make handles fails the build of the client.
  auto h = std::make_unique<Handle>();
  if (!h->curl) return std::unexpected(TransferError::remote());
  c->return_handle(std::move(h));
  return c;
}

Client::Client(Limits limits, std::string pem, std::size_t anchors)
    : limits_(limits), pem_(std::move(pem)), anchors_(anchors) {}

Client::~Client() = default;

std::unique_ptr<Client::Handle> Client::borrow_handle() {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      auto h = std::move(idle_.back());
      idle_.pop_back();
      return h;
    }
  }
  auto h = std::make_unique<Handle>();
  return h->curl ? std::move(h) : nullptr;
}

void Client::return_handle(std::unique_ptr<Handle> h) {
  std::lock_guard lock(mutex_);
  idle_.push_back(std::move(h));
}

namespace {

using HeaderList = std::unique_ptr<curl_slist, SlistFree>;

// The method, URL and headers can be written as request lines: no line breaks anywhere, a method without spaces,
// header names without colons.
bool valid_lines(const Request& request) {
  if (request.method.empty() || !header_safe(request.method) || request.method.find(' ') != std::string::npos ||
      !header_safe(request.url)) {
    return false;
  }
  return std::ranges::all_of(request.headers, [](const Header& h) {
    return !h.name.empty() && header_safe(h.name) && header_safe(h.value) && h.name.find(':') == std::string::npos;
  });
}

bool valid_auth(const Request& request) {
  if (const auto* bearer = std::get_if<Bearer>(&request.auth)) return header_safe(bearer->token);
  if (const auto* basic = std::get_if<Basic>(&request.auth)) {
    return header_safe(basic->user) && header_safe(basic->password);
  }
  return true;
}

// The request's header lines with its authorization; nullptr when curl cannot hold them.
HeaderList header_list(const Request& request) {
  HeaderList list;
  auto add = [&list](const std::string& line) {
    curl_slist* longer = curl_slist_append(list.get(), line.c_str());
    if (longer == nullptr) return false;
    if (!list) list.reset(longer);  // later appends keep the same head
    return true;
  };
  bool ok = true;
  for (const auto& h : request.headers) ok = ok && add(h.name + ": " + h.value);
  // No "Expect: 100-continue": it costs a round trip (or a second's wait) on every request with a body.
  ok = ok && add("Expect:");
  if (const auto* basic = std::get_if<Basic>(&request.auth)) {
    ok = ok && add("Authorization: Basic " + kw_base::encoding::base64(kw_base::encoding::bytes_of(
                                                 basic->user + ":" + basic->password)));
  } else if (const auto* bearer = std::get_if<Bearer>(&request.auth)) {
    ok = ok && add("Authorization: Bearer " + bearer->token);
  }
  if (!ok) return nullptr;
  return list;
}

// Every option of one transfer, on a handle just reset: HTTPS only, verified against our anchors alone, no
// redirects, the callbacks on `t`. False when curl refuses one of them.
bool set_options(CURL* c, const Request& request, const Limits& limits, curl_slist* headers, curl_blob* anchors,
                 Transfer& t) {
  bool set = true;
  auto opt = [&set](CURLcode rc) { set = set && rc == CURLE_OK; };
  opt(curl_easy_setopt(c, CURLOPT_URL, request.url.c_str()));
  opt(curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https"));
  opt(curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1));
  opt(curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L));
  opt(curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L));
  // Only our anchors: no bundle file, no certificate folder, no native store.
  opt(curl_easy_setopt(c, CURLOPT_CAINFO, nullptr));
  opt(curl_easy_setopt(c, CURLOPT_CAPATH, nullptr));
  opt(curl_easy_setopt(c, CURLOPT_CAINFO_BLOB, anchors));
  opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L));
  opt(curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L));
  opt(curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2));
  opt(curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count())));
  opt(curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers));
  opt(curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header));
  opt(curl_easy_setopt(c, CURLOPT_HEADERDATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write));
  opt(curl_easy_setopt(c, CURLOPT_WRITEDATA, &t));
  opt(curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L));
  opt(curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress));
  opt(curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t));
  if (request.method == "HEAD") {
    opt(curl_easy_setopt(c, CURLOPT_NOBODY, 1L));
  } else if (request.method != "GET" || request.body) {
    opt(curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str()));
  }
  if (request.body) {
    opt(curl_easy_setopt(c, CURLOPT_UPLOAD, 1L));
    opt(curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body->length)));
    opt(curl_easy_setopt(c, CURLOPT_READFUNCTION, on_read));
    opt(curl_easy_setopt(c, CURLOPT_READDATA, &t));
  }
  return set;
}

}  // namespace

std::expected<Response, TransferError> Client::send(const Request& request) {
  if (!valid_lines(request)) return std::unexpected(TransferError::invalid());
  // Without trust anchors no server can be verified: fail before any byte leaves.
  if (anchors_ == 0) return std::unexpected(TransferError::remote());
  if (!valid_auth(request)) return std::unexpected(TransferError::invalid());
  HeaderList headers = header_list(request);
  if (!headers) return std::unexpected(TransferError::remote());

  auto handle = borrow_handle();
  if (!handle) return std::unexpected(TransferError::remote());
  CURL* c = handle->curl;
  // Reset keeps the handle's open connections and TLS sessions; every option is set again.
  curl_easy_reset(c);
  Transfer t;
  t.request = &request;
  t.limits = &limits_;
  curl_blob anchors{pem_.data(), pem_.size(), CURL_BLOB_NOCOPY};
  if (!set_options(c, request, limits_, headers.get(), &anchors, t)) {
    return_handle(std::move(handle));
    return std::unexpected(TransferError::remote());
  }

  CURLcode rc = curl_easy_perform(c);
  long connects = 0;
  curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &connects);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
  // Nothing of this request may linger in the pooled handle: the header list and the blob die here.
  curl_easy_reset(c);
  return_handle(std::move(handle));

  if (t.failure) return std::unexpected(*t.failure);
  if (rc != CURLE_OK || !t.headers_done) return std::unexpected(TransferError::remote());
  t.response.status = status;
  t.response.connections_opened = connects;
  return std::move(t.response);
}

}  // namespace kw_storage::https
