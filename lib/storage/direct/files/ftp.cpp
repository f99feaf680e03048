#include "storage/direct/files/ftp.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/core.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/encoding.hpp"

namespace kw_storage::direct::files {
namespace {

// A listing larger than this is not a listing but a server filling our memory.
constexpr std::size_t kMaxListing = 64u << 20;
constexpr const char* kSystemRoots = "/etc/ssl/certs/ca-certificates.crt";

TransferError io_failure() { return TransferError::io_error(std::make_error_code(std::errc::io_error)); }

bool same_ascii_case_insensitive(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
    if (x != y) return false;
  }
  return true;
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// Each reply line without its line end.
template <class F>
void for_each_line(std::string_view text, F f) {
  while (!text.empty()) {
    auto end = text.find('\n');
    auto line = text.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    f(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
}

// The path part of a libcurl FTP URL: RFC 3986's unreserved characters and "/" pass, everything else is encoded.
std::string url_path(std::string_view path) { return kw_base::encoding::percent_encode(path, "-._~/"); }

// Control commands carry paths as text: a line end or NUL inside would start a command of the server's choosing.
bool safe_in_command(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) == s.npos; }

struct Slist {
  curl_slist* list = nullptr;
  Slist() = default;
  Slist(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(list); }
  void add(const std::string& s) { list = curl_slist_append(list, s.c_str()); }
};

void library_init() {
  static const CURLcode once = curl_global_init(CURL_GLOBAL_DEFAULT);
  (void)once;
}

// Debian's public roots, plus every certificate of the file KW_CA_CERT names.
Result<X509_STORE*> trust_anchors() {
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), &X509_STORE_free);
  if (!store) return std::unexpected(TransferError::remote());
  if (access(kSystemRoots, R_OK) == 0 && X509_STORE_load_file(store.get(), kSystemRoots) != 1) {
    return std::unexpected(TransferError::remote());
  }
  if (const char* extra = std::getenv("KW_CA_CERT"); extra && *extra) {
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(extra, "r"), &BIO_free);
    if (!in) return std::unexpected(TransferError::remote());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) {
      const int ok = X509_STORE_add_cert(store.get(), cert);
      X509_free(cert);
      if (ok != 1) return std::unexpected(TransferError::remote());
      ++added;
    }
    if (added == 0) return std::unexpected(TransferError::remote());
  }
  return store.release();
}

}  // namespace

bool private_for_plain_ftp(const sockaddr* address) {
  if (address->sa_family == AF_INET) {
    auto ip = ntohl(reinterpret_cast<const sockaddr_in*>(address)->sin_addr.s_addr);
    return (ip >> 24) == 127 || (ip >> 24) == 10 || (ip >> 20) == ((172u << 4) | 1u) || (ip >> 16) == ((192u << 8) | 168u);
  }
  if (address->sa_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_LOOPBACK(&a6);
  }
  return false;
}

bool listing_has(std::string_view listing, std::string_view name) {
  bool found = false;
  for_each_line(listing, [&](std::string_view line) {
    auto sp = line.find(' ');
    if (sp != line.npos && same_ascii_case_insensitive(line.substr(sp + 1), name)) found = true;
  });
  return found;
}

// The entry names of a listing, lower-cased.
std::set<std::string, std::less<>> listing_names(std::string_view listing) {
  std::set<std::string, std::less<>> names;
  for_each_line(listing, [&](std::string_view line) {
    auto sp = line.find(' ');
    if (sp != line.npos) names.insert(lower_ascii(line.substr(sp + 1)));
  });
  return names;
}

std::vector<std::string> listing_folders(std::string_view listing) {
  std::vector<std::string> names;
  for_each_line(listing, [&](std::string_view line) {
    auto sp = line.find(' ');
    if (sp == line.npos) return;
    auto facts = line.substr(0, sp);
    bool folder = false;
    while (!facts.empty()) {
      auto semi = facts.find(';');
      if (same_ascii_case_insensitive(facts.substr(0, semi), "type=dir")) folder = true;
      if (semi == facts.npos) break;
      facts.remove_prefix(semi + 1);
    }
    if (folder) names.emplace_back(line.substr(sp + 1));
  });
  return names;
}

struct Ftp::State {
  CURL* curl = nullptr;
  CURLM* multi = nullptr;  // drives `curl`; holds the cached control connection between requests
  bool tls = false;
  std::string login, password;
  std::string base;     // "ftp://host:port/"
  std::string folder;   // "/" + target folder: the server path every relative path is joined to
  std::string resolve;  // "host:port:address" for CURLOPT_RESOLVE, empty for a literal address
  sockaddr_storage pinned{};
  X509_STORE* roots = nullptr;  // the trust anchors (FTPS), built once and shared by every TLS connection
  std::string replies;  // control replies of the current request
  std::string body;     // listing of the current request
  bool body_overflow = false;
  // Per folder listed so far (its server path), the lower-cased names it held, plus those this connection
  // created there since. Only a hint for names that differ from an exact one in case: it may name files that
  // are gone (such a hint is checked by listing again) but misses only names others created since.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> listed;
  // The sockets libcurl holds open.
  std::vector<curl_socket_t> sockets;
  // The control connection of the request under way, once libcurl is about to use it: that connection and no
  // other is watched beside libcurl's own sockets. After a failure the request runs on a new one while the old
  // may still be open until the request ends, so neither the oldest socket nor any number kept from an
  // earlier request will do.
  curl_socket_t control = CURL_SOCKET_BAD;
  // The last request failed: the next one starts on a new control connection. A failure can leave the old one
  // out of step (libcurl 7.88 takes the refusal of a RETR or STOR, which arrives as the server resets the data
  // connection it was securing, for a failed passive mode, sends PASV and reads the refusal as its answer), and
  // every later command would then be judged on the reply to the one before it.
  bool fresh = false;

  ~State() {
    if (curl) curl_easy_cleanup(curl);
    if (multi) curl_multi_cleanup(multi);
    if (roots) X509_STORE_free(roots);
  }

  std::string server_path(std::string_view relative) const {
    std::string p = folder;
    if (p.back() != '/') p += '/';
    p += relative;
    return p;
  }
  // "%2F" makes curl's path absolute on the server rather than relative to the login folder.
  std::string url_of(std::string_view server_path) const { return fmt::format("{}%2F{}", base, url_path(server_path.substr(1))); }
  std::string folder_url(std::string_view server_path) const {
    auto u = url_of(server_path);
    if (u.back() != '/') u += '/';
    return u;
  }

  static size_t on_header(char* data, size_t size, size_t n, void* self) {
    static_cast<State*>(self)->replies.append(data, size * n);
    return size * n;
  }
  static size_t on_listing(char* data, size_t size, size_t n, void* self) {
    auto* s = static_cast<State*>(self);
    if (s->body.size() + size * n > kMaxListing) {
      s->body_overflow = true;
      return 0;
    }
    s->body.append(data, size * n);
    return size * n;
  }
  // Every connection libcurl opens, control and data alike, must go to the address that passed the checks.
  // A passive reply naming another host is never followed.
  static curl_socket_t on_open_socket(void* self, curlsocktype, curl_sockaddr* a) {
    auto* s = static_cast<State*>(self);
    const auto* want = reinterpret_cast<const sockaddr*>(&s->pinned);
    const auto* got = &a->addr;
    bool same = false;
    if (got->sa_family == want->sa_family && got->sa_family == AF_INET) {
      same = reinterpret_cast<const sockaddr_in*>(got)->sin_addr.s_addr ==
             reinterpret_cast<const sockaddr_in*>(want)->sin_addr.s_addr;
    } else if (got->sa_family == want->sa_family && got->sa_family == AF_INET6) {
      same = std::memcmp(&reinterpret_cast<const sockaddr_in6*>(got)->sin6_addr,
                         &reinterpret_cast<const sockaddr_in6*>(want)->sin6_addr, sizeof(in6_addr)) == 0;
    }
    if (!same) return CURL_SOCKET_BAD;
    const curl_socket_t fd = socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd != CURL_SOCKET_BAD) s->sockets.push_back(fd);
    return fd;
  }
  static int on_close_socket(void* self, curl_socket_t fd) {
    auto* s = static_cast<State*>(self);
    std::erase(s->sockets, fd);
    if (s->control == fd) s->control = CURL_SOCKET_BAD;
    return close(fd);
  }
  // Called once the request's control connection is set up or taken from the cache, before its first command
  // (no data connection is open yet): it is the open socket with the local port libcurl reports for it.
  static int on_request(void* self, char*, char*, int, int local_port) {
    auto* s = static_cast<State*>(self);
    s->control = CURL_SOCKET_BAD;
    for (const auto fd : s->sockets) {
      sockaddr_storage a{};
      socklen_t len = sizeof a;
      if (getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) continue;
      int port = -1;
      if (a.ss_family == AF_INET) port = ntohs(reinterpret_cast<const sockaddr_in*>(&a)->sin_port);
      if (a.ss_family == AF_INET6) port = ntohs(reinterpret_cast<const sockaddr_in6*>(&a)->sin6_port);
      if (port == local_port) s->control = fd;
    }
    return CURL_PREREQFUNC_OK;
  }

  // Every TLS connection, control and data, trusts exactly our anchors (parsing a bundle per data connection
  // would cost more than the transfer of a small file).
  static CURLcode on_tls_context(CURL*, void* ctx, void* self) {
    SSL_CTX_set1_cert_store(static_cast<SSL_CTX*>(ctx), static_cast<State*>(self)->roots);
    return CURLE_OK;
  }

  // A request from scratch on the same handle: its connection and TLS session cache survive the reset.
  void prepare(const std::string& url, curl_slist* resolve_list) {
    curl_easy_reset(curl);
    replies.clear();
    body.clear();
    body_overflow = false;
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "ftp");
    curl_easy_setopt(curl, CURLOPT_USERNAME, login.c_str());
    curl_easy_setopt(curl, CURLOPT_PASSWORD, password.c_str());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    if (fresh) curl_easy_setopt(curl, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, static_cast<long>(kFtpConnectLimit.count()));
    curl_easy_setopt(curl, CURLOPT_SERVER_RESPONSE_TIMEOUT, static_cast<long>(kFtpReplyLimit.count()));
    // Data connections: no byte for 30 seconds ends the transfer.
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, static_cast<long>(kFtpReplyLimit.count()));
    curl_easy_setopt(curl, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(curl, CURLOPT_FTP_USE_EPSV, 1L);
    curl_easy_setopt(curl, CURLOPT_FTP_SKIP_PASV_IP, 1L);
    // Every command names its server path in full: the working folder stays the target folder, and no
    // transfer or command pays a change of folder (and another back) on the control connection.
    curl_easy_setopt(curl, CURLOPT_FTP_FILEMETHOD, static_cast<long>(CURLFTPMETHOD_NOCWD));
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &State::on_open_socket);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &State::on_close_socket);
    curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
    curl_easy_setopt(curl, CURLOPT_PREREQFUNCTION, &State::on_request);
    curl_easy_setopt(curl, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &State::on_header);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &State::on_listing);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, this);
    if (resolve_list) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve_list);
    if (tls) {
      curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
      curl_easy_setopt(curl, CURLOPT_FTPSSLAUTH, static_cast<long>(CURLFTPAUTH_TLS));
      // TLS 1.2 only: servers require each data connection to resume the control connection's session, and
      // libcurl resumes the newest session it saw. Under TLS 1.2 that is the same session (resumption keeps its
      // id); under TLS 1.3 it is a ticket from the previous data connection, which such servers refuse.
      curl_easy_setopt(curl, CURLOPT_SSLVERSION,
                       static_cast<long>(CURL_SSLVERSION_TLSv1_2) | static_cast<long>(CURL_SSLVERSION_MAX_TLSv1_2));
      curl_easy_setopt(curl, CURLOPT_CAINFO, nullptr);
      curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &State::on_tls_context);
      curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, this);
      curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 1L);
    } else {
      curl_easy_setopt(curl, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_NONE));
    }
  }

  // libcurl 7.88 sleeps up to a second in its own wait while it sets up an FTP data connection (it does not
  // watch the new socket), which alone would cap small uploads at about one file a second. Driving the
  // transfer through the multi interface with a short wait keeps it moving; libcurl's own time limits still
  // apply, and a wait ends as soon as one of its sockets is ready.
  CURLcode perform() {
    Slist r;
    if (!resolve.empty()) {
      r.add(resolve);
      curl_easy_setopt(curl, CURLOPT_RESOLVE, r.list);
    }
    control = CURL_SOCKET_BAD;
    if (curl_multi_add_handle(multi, curl) != CURLM_OK) return CURLE_FAILED_INIT;
    CURLcode result = CURLE_OK;
    for (bool done = false; !done;) {
      int running = 0;
      if (curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      // A reply read in one pass often only moves libcurl to its next step (the passive reply, to opening the
      // data connection), which it takes in the next pass: waiting for a socket in between would wait for nothing.
      if (running != 0 && curl_multi_perform(multi, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE && m->easy_handle == curl) {
          result = m->data.result;
          done = true;
        }
      }
      if (done || running == 0) break;
      long wait = 0;
      curl_multi_timeout(multi, &wait);
      if (wait < 0 || wait > 10) wait = 10;
      // While a new data connection waits for the server to begin its TLS handshake, libcurl watches only that
      // socket, yet the server begins it only once libcurl has read its reply to the transfer command on the
      // control connection: without watching that one too, every data connection costs a full wait.
      curl_waitfd watched{};
      unsigned extra = 0;
      if (control != CURL_SOCKET_BAD) {
        watched.fd = control;
        watched.events = CURL_WAIT_POLLIN;
        extra = 1;
      }
      curl_multi_poll(multi, extra ? &watched : nullptr, extra, static_cast<int>(wait), nullptr);
    }
    curl_multi_remove_handle(multi, curl);
    control = CURL_SOCKET_BAD;
    fresh = result != CURLE_OK;
    return result;
  }

  // Control commands only, no transfer; `commands` run in order and the first refusal fails the request.
  Result<void> commands(std::initializer_list<std::string> list) {
    Slist q;
    for (const auto& c : list) {
      if (!safe_in_command(c)) return std::unexpected(TransferError::invalid());
      q.add(c);
    }
    prepare(base, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    curl_easy_setopt(curl, CURLOPT_QUOTE, q.list);
    if (perform() != CURLE_OK) return std::unexpected(TransferError::remote());
    return {};
  }

  Result<std::string> mlsd(const std::string& server_path) {
    prepare(folder_url(server_path), nullptr);
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, "MLSD");
    if (perform() != CURLE_OK || body_overflow) return std::unexpected(TransferError::remote());
    return std::move(body);
  }

  // The server path of the folder holding `relative`, and its name there.
  std::pair<std::string, std::string_view> parent_of(std::string_view relative) const {
    auto slash = relative.rfind('/');
    if (slash == relative.npos) return {folder, relative};
    return {server_path(relative.substr(0, slash)), relative.substr(slash + 1)};
  }

  Result<bool> exists(std::string_view relative) {
    auto [parent, name] = parent_of(relative);
    // The exact name first: MLST on the control connection, no data connection, and answered by the server's
    // own file system (which folds case where the server does). The asterisk keeps a refusal from failing the
    // request: libcurl would drop the control connection with it, and the next command would log in again.
    auto exact = commands({fmt::format("*MLST {}", server_path(relative))});
    // The request's replies: the log-in's on a new connection, then MLST's; none but MLST's can be a 550 in a
    // request that succeeded, and only MLST's "250-" reply holds a facts line (beginning with a space) before
    // its closing "250 " line.
    bool open = false, facts = false, missing = false;
    for_each_line(replies, [&](std::string_view line) {
      if (line.starts_with("250-")) open = true;
      else if (line.size() >= 4 && line[3] == ' ' && std::isdigit(static_cast<unsigned char>(line[0]))) open = false;
      else if (open && line.starts_with(' ')) facts = true;
      missing = missing || line.starts_with("550");
    });
    if (!exact) return std::unexpected(exact.error());  // the connection failed, not the command
    if (facts) return true;
    // Not under that spelling: a name that differs only in case still counts, which the parent's listing
    // answers. Any other refusal (a server without MLST) leaves the answer to the listing alone.
    auto known = listed.find(parent);
    if (missing && known != listed.end() && !known->second.contains(lower_ascii(name))) return false;
    auto listing = mlsd(parent);
    if (!listing) return std::unexpected(listing.error());
    listed.insert_or_assign(parent, listing_names(*listing));
    return listing_has(*listing, name);
  }

  // This connection put something at `relative` (or may have): its parent's listing now holds the name.
  void created(std::string_view relative) {
    auto [parent, name] = parent_of(relative);
    if (auto known = listed.find(parent); known != listed.end()) known->second.insert(lower_ascii(name));
  }
};

Ftp::Ftp(std::unique_ptr<State> s) : state_(std::move(s)) {}
Ftp::~Ftp() = default;

Result<std::unique_ptr<Ftp>> Ftp::open(const Address& address, std::string_view folder, std::string_view login,
                                       const std::string& password) {
  library_init();
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  int rc = getaddrinfo(address.host.c_str(), std::to_string(address.port).c_str(), &hints, &list);
  if (rc != 0) {
    return std::unexpected(TransferError::io_error(
        rc == EAI_SYSTEM ? std::error_code(errno, std::system_category())
                         : std::make_error_code(std::errc::host_unreachable)));
  }
  if (!list) return std::unexpected(TransferError::invalid());
  auto s = std::make_unique<State>();
  // Only the first address counts, and it is the one every connection goes to.
  std::memcpy(&s->pinned, list->ai_addr, list->ai_addrlen);
  freeaddrinfo(list);
  s->tls = address.scheme == "ftps";
  if (!s->tls && !private_for_plain_ftp(reinterpret_cast<const sockaddr*>(&s->pinned))) {
    return std::unexpected(TransferError::connect());
  }

  char ip[INET6_ADDRSTRLEN] = {};
  const auto* pa = reinterpret_cast<const sockaddr*>(&s->pinned);
  if (pa->sa_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(pa)->sin_addr, ip, sizeof ip);
  } else {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(pa)->sin6_addr, ip, sizeof ip);
  }
  in6_addr probe{};
  bool literal = inet_pton(AF_INET, address.host.c_str(), &probe) == 1 ||
                 inet_pton(AF_INET6, address.host.c_str(), &probe) == 1;
  bool v6_literal = address.host.find(':') != std::string::npos;
  std::string host = v6_literal ? fmt::format("[{}]", address.host) : address.host;
  if (!literal) {
    const bool v6 = pa->sa_family == AF_INET6;
    s->resolve = fmt::format("{}:{}:{}{}{}", address.host, address.port, v6 ? "[" : "", ip, v6 ? "]" : "");
  }
  s->base = fmt::format("ftp://{}:{}/", host, address.port);
  s->folder = fmt::format("/{}", folder);
  s->login = std::string(login);
  s->password = password;

  if (s->tls) {
    auto roots = trust_anchors();
    if (!roots) return std::unexpected(roots.error());
    s->roots = *roots;
  }
  if (!safe_in_command(s->folder) || !safe_in_command(s->login) || !safe_in_command(s->password)) {
    return std::unexpected(TransferError::invalid());
  }

  s->curl = curl_easy_init();
  s->multi = curl_multi_init();
  if (!s->curl || !s->multi) return std::unexpected(TransferError::io_error(std::make_error_code(std::errc::not_enough_memory)));
  // One connection kept: one replaced after a failure is closed, not left idle in the cache.
  curl_multi_setopt(s->multi, CURLMOPT_MAXCONNECTS, 1L);
  // Connect, greeting, AUTH TLS with PBSZ/PROT P on FTPS, login, and the change into the target folder.
  Slist into;
  into.add(fmt::format("CWD {}", s->folder));
  s->prepare(s->base, nullptr);
  curl_easy_setopt(s->curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(s->curl, CURLOPT_QUOTE, into.list);
  auto code = s->perform();
  if (code == CURLE_LOGIN_DENIED) return std::unexpected(TransferError::connect());
  if (code != CURLE_OK) return std::unexpected(TransferError::remote());
  return std::unique_ptr<Ftp>(new Ftp(std::move(s)));
}

Result<bool> Ftp::exists(std::string_view relative) {
  std::lock_guard g(control_);
  return state_->exists(relative);
}

Result<void> Ftp::put(std::string_view relative, LocalFile& source) {
  std::lock_guard g(control_);
  auto there = state_->exists(relative);
  if (!there) return std::unexpected(there.error());
  if (*there) return std::unexpected(TransferError::conflict());

  struct Upload {
    LocalFile* file;
    std::error_code failed;
  } up{&source, {}};
  auto read = +[](char* out, size_t size, size_t n, void* self) -> size_t {
    auto* u = static_cast<Upload*>(self);
    auto got = u->file->read_full(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out), size * n));
    if (!got) {
      u->failed = got.error();
      return CURL_READFUNC_ABORT;
    }
    return *got;
  };
  state_->prepare(state_->url_of(state_->server_path(relative)), nullptr);
  state_->created(relative);  // from here on a partial upload may be left under the name
  curl_easy_setopt(state_->curl, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(state_->curl, CURLOPT_READFUNCTION, read);
  curl_easy_setopt(state_->curl, CURLOPT_READDATA, &up);
  if (auto size = source.size()) curl_easy_setopt(state_->curl, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(*size));
  auto code = state_->perform();
  if (up.failed) return std::unexpected(TransferError::io_error(up.failed));
  switch (code) {
    case CURLE_OK: return {};
    // Bytes that could not go out over the data connection, or a data connection that stalled or failed to close.
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_ABORTED_BY_CALLBACK:
    case CURLE_READ_ERROR: return std::unexpected(io_failure());
    default: return std::unexpected(TransferError::remote());
  }
}

Result<std::optional<ETag>> Ftp::fetch(std::string_view relative, const Sink& sink, bool expected) {
  std::lock_guard g(control_);
  struct Download {
    const Sink* sink;
    std::error_code failed;
    bool any = false;
  } down{&sink, {}};
  auto write = +[](char* data, size_t size, size_t n, void* self) -> size_t {
    auto* d = static_cast<Download*>(self);
    d->any = true;
    auto r = (*d->sink)(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(data), size * n));
    if (!r) {
      d->failed = r.error();
      return 0;
    }
    return size * n;
  };
  auto retr = [&]() -> CURLcode {
    state_->prepare(state_->url_of(state_->server_path(relative)), nullptr);
    // No SIZE before RETR: the transfer ends at the data connection's end and the server's completion reply,
    // and every read is proven by its digest.
    curl_easy_setopt(state_->curl, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(state_->curl, CURLOPT_WRITEFUNCTION, write);
    curl_easy_setopt(state_->curl, CURLOPT_WRITEDATA, &down);
    return state_->perform();
  };
  if (expected) {
    // A file that should be there is simply read. Only a refusal before any byte arrived asks the existence
    // test, which tells "absent" from a failed read just as it would have first; the read is not tried again.
    const auto code = retr();
    if (down.failed) return std::unexpected(TransferError::io_error(down.failed));
    if (code == CURLE_OK) return std::optional<ETag>{ETag{}};
    if (down.any) return std::unexpected(TransferError::remote());
    auto there = state_->exists(relative);
    if (!there) return std::unexpected(there.error());
    if (!*there) return std::optional<ETag>{};
    return std::unexpected(TransferError::remote());
  }
  auto there = state_->exists(relative);
  if (!there) return std::unexpected(there.error());
  if (!*there) return std::optional<ETag>{};
  const auto code = retr();
  if (down.failed) return std::unexpected(TransferError::io_error(down.failed));
  if (code != CURLE_OK) return std::unexpected(TransferError::remote());
  return std::optional<ETag>{ETag{}};
}

Result<void> Ftp::remove(std::string_view relative) {
  std::lock_guard g(control_);
  return state_->commands({fmt::format("DELE {}", state_->server_path(relative))});
}

Result<void> Ftp::rename(std::string_view from, std::string_view to) {
  std::lock_guard g(control_);
  state_->created(to);
  return state_->commands({fmt::format("RNFR {}", state_->server_path(from)), fmt::format("RNTO {}", state_->server_path(to))});
}

Result<std::vector<std::string>> Ftp::folders() {
  std::lock_guard g(control_);
  auto listing = state_->mlsd(state_->folder);
  if (!listing) return std::unexpected(listing.error());
  return listing_folders(*listing);
}

Result<void> Ftp::make_folder(std::string_view relative) {
  std::lock_guard g(control_);
  state_->created(relative);
  return state_->commands({fmt::format("MKD {}", state_->server_path(relative))});
}

Result<void> Ftp::directory(std::string_view relative, bool create) {
  std::lock_guard g(control_);
  if (create) {
    auto there = state_->exists(relative);
    if (!there) return std::unexpected(there.error());
    if (!*there) {
      state_->created(relative);
      if (auto r = state_->commands({fmt::format("MKD {}", state_->server_path(relative))}); !r) return r;
    }
  }
  if (auto r = state_->commands({fmt::format("MLST {}", state_->server_path(relative))}); !r) return r;
  // The facts line of the MLST reply is the one that begins with a space.
  bool folder = false;
  for_each_line(state_->replies, [&](std::string_view line) {
    if (line.starts_with(' ') && lower_ascii(line).find("type=dir;") != std::string::npos) folder = true;
  });
  if (!folder) return std::unexpected(TransferError::conflict());
  return {};
}

}  // namespace kw_storage::direct::files
