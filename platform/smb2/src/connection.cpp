// Connection set-up and tear-down: NEGOTIATE, SESSION_SETUP (SPNEGO/NTLMv2), TREE_CONNECT, LOGOFF.
#include <algorithm>
#include <chrono>
#include <cstring>
#include <fmt/format.h>

#include "platform/smb2/src/ntlm.hpp"
#include "platform/smb2/src/spnego.hpp"
#include "platform/smb2/src/state.hpp"
#include "platform/smb2/src/text.hpp"

namespace kw_platform::smb2 {
namespace {

// Kept in rising order, because connect takes the last dialect it copies from here as the highest
// one offered.
constexpr std::uint16_t kDialects[] = {0x0202, 0x0210, 0x0300, 0x0302, 0x0311};

// One link of the running pre-authentication hash: SHA-512 over the previous 64-byte value
// followed by the raw message. Order matters, so callers feed messages in the order they crossed
// the wire.
std::array<std::uint8_t, 64> sha(const std::array<std::uint8_t, 64>& h, wire::View m) {
  return crypto::sha512({wire::View(h), m});
}

// Counts 100-nanosecond ticks since 1970 and shifts them to the 1601 epoch of FILETIME. One second
// after the Unix epoch gives 10000000 + 116444736000000000 = 116444736010000000.
std::uint64_t filetime_now() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
  return static_cast<std::uint64_t>(ticks) + 116444736000000000ull;
}

Result<void> random_or_fail(std::span<std::uint8_t> out) {
  if (!crypto::random(out)) return fail(ErrorKind::Crypto, "random source failed");
  return {};
}

}  // namespace

Connection::Connection(std::unique_ptr<State> s) : s_(std::move(s)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Result<Connection> Connection::connect(const std::string& host, std::uint16_t port, const Options& options) {
  auto s = std::make_unique<State>();
  s->opt = options;
  s->host = host;
  // The view is given its length of 3 because the set ends in a NUL, which a plain literal would
  // lose. The host later becomes part of the \\host\share path, where a separator would change the
  // meaning.
  if (host.empty() || host.find_first_of(std::string_view("\\/\0", 3)) != std::string::npos)
    return fail(ErrorKind::Invalid, "invalid server name");
  // Both bounds are inclusive: 0x0210 to 0x0302 leaves 0x0210, 0x0300 and 0x0302. A minimum above
  // the maximum leaves nothing and is refused below.
  for (auto d : kDialects)
    if (d >= static_cast<std::uint16_t>(options.min_dialect) && d <= static_cast<std::uint16_t>(options.max_dialect))
      s->dialects.push_back(d);
  if (s->dialects.empty()) return fail(ErrorKind::Invalid, "empty dialect range");
  if (auto r = random_or_fail(s->client_guid); !r) return std::unexpected(r.error());
  if (auto r = random_or_fail(s->nonce_salt); !r) return std::unexpected(r.error());

  auto sock = Socket::connect(host, port, options.timeouts.connect, options.timeouts.reply);
  if (!sock) return std::unexpected(sock.error());
  s->sock = std::move(*sock);

  msg::NegotiateOffer offer;
  offer.dialects = s->dialects;
  offer.security_mode = msg::SIGNING_ENABLED | (options.require_signing ? msg::SIGNING_REQUIRED : 0);
  // Never CAP_DFS: we do not follow referrals, and a server must not expect us to.
  offer.capabilities = msg::CAP_LARGE_MTU | (s->dialects.back() >= 0x0300 ? msg::CAP_ENCRYPTION : 0);
  offer.client_guid = s->client_guid;
  if (auto r = random_or_fail(offer.salt); !r) return std::unexpected(r.error());
  s->security_mode = offer.security_mode;
  s->capabilities = offer.capabilities;

  auto q = msg::negotiate_request(offer);
  auto reply = s->call(q);
  if (!reply) return std::unexpected(reply.error());
  if (reply->h.status != STATUS_SUCCESS) return std::unexpected(status_error(*reply));
  auto n = msg::parse_negotiate(reply->message());
  if (!n) return fail(ErrorKind::Malformed, "NEGOTIATE reply");
  if (std::ranges::find(s->dialects, n->dialect) == s->dialects.end())
    return fail(ErrorKind::Unsupported, fmt::format("server chose dialect {:#06x}, not offered", n->dialect));
  s->dialect = n->dialect;
  s->server_guid = n->server_guid;
  s->server_security_mode = n->security_mode;
  s->server_capabilities = n->capabilities;
  // The server's limits are cut to 8 MiB, or to 65536 bytes without multi-credit support; an offer
  // of 1 MiB then counts as 65536.
  std::uint32_t cap = s->multi_credit() ? 8u << 20 : 65536u;
  s->max_read = std::min(n->max_read, cap);
  s->max_write = std::min(n->max_write, cap);
  s->max_transact = std::min(n->max_transact, cap);
  // io_chunk does not go below 4096 bytes, so it relies on smaller limits being refused here.
  if (s->max_read < 4096 || s->max_write < 4096 || s->max_transact < 4096)
    return fail(ErrorKind::Malformed, "NEGOTIATE reply: maximum sizes too small");
  s->server_blob = n->security_blob;
  if (n->dialect == 0x0311) {
    // The chain starts from 64 zero bytes and takes in the request, then the reply. setup
    // continues from this value.
    s->preauth = sha(sha({}, q.w.buf), reply->message());
    // A missing cipher counts as 0, no encryption. The range check comes before the cast, so
    // s->cipher holds a named enumerator.
    std::uint16_t c = n->cipher.value_or(0);
    if (c != 0 && c != 1 && c != 2) return fail(ErrorKind::Unsupported, "server chose a cipher not offered");
    s->cipher = static_cast<crypto::Cipher>(c);
    std::uint16_t alg = n->signing.value_or(1);
    if (alg != 1 && alg != 2) return fail(ErrorKind::Unsupported, "server chose a signing algorithm not offered");
    s->signing_algorithm = alg;
  } else if (n->dialect >= 0x0300) {
    // These dialects carry no cipher choice in the reply: the capability bit alone tells that
    // encryption is there, and it is AES-128-CCM.
    s->signing_algorithm = 1;
    if (n->capabilities & msg::CAP_ENCRYPTION) s->cipher = crypto::Cipher::Aes128Ccm;
  }
  s->signing = options.require_signing || (n->security_mode & msg::SIGNING_REQUIRED);
  return Connection(std::move(s));
}

namespace {

// Only the NT one-way hash is needed: the password is wiped (all of its buffer) as soon as that is made.
std::optional<crypto::Key16> one_way(std::string& password, std::string_view user, std::string_view domain) {
  auto key = ntlm::ntowfv2(password, user, domain);
  crypto::wipe(password);
  return key;
}

}  // namespace

Result<void> Connection::session_setup(std::string_view user, std::string password, std::string_view domain) {
  return setup(user, one_way(password, user, domain), domain);
}

// Authenticates in two round trips: an NTLM negotiate message answered by a challenge, then an
// authenticate message answered by the final status. A missing key means that one_way met invalid
// text, which is reported here for both session_setup and login.
Result<void> Connection::setup(std::string_view user, std::optional<std::array<std::uint8_t, 16>> key,
                               std::string_view domain) {
  auto& s = *s_;
  if (!key) return fail(ErrorKind::Invalid, "user, domain or password is not valid UTF-8");
  struct KeyWipe {
    crypto::Key16& k;
    ~KeyWipe() { crypto::wipe(k); }
  } wipe_key{*key};
  if (auto u = s.usable(); !u) return u;
  if (s.session_id != 0) return fail(ErrorKind::Invalid, "session already set up");
  auto offered = spnego::offers_ntlm(s.server_blob);
  if (!offered) return fail(ErrorKind::Malformed, "NEGOTIATE security blob");
  if (!*offered) return fail(ErrorKind::Auth, "the server does not offer NTLM");

  // A local copy, so s.preauth keeps the value from NEGOTIATE and a later attempt starts from the
  // right place.
  std::array<std::uint8_t, 64> hash = s.preauth;
  auto negotiate = ntlm::negotiate_message();
  auto q1 = msg::session_setup_request(spnego::init_token(negotiate), s.security_mode & 0xff);
  auto mid1 = s.send(q1);
  if (!mid1) return std::unexpected(mid1.error());
  if (s.dialect == 0x0311) hash = sha(hash, q1.w.buf);
  auto r1 = s.await(*mid1);
  if (!r1) return std::unexpected(r1.error());
  // The first leg has to end in a challenge. Plain success would mean a session in which no proof
  // of the password was exchanged, so it is refused.
  if (r1->h.status != STATUS_MORE_PROCESSING_REQUIRED) {
    if (r1->h.status != STATUS_SUCCESS) return std::unexpected(status_error(*r1));
    return fail(ErrorKind::Auth, "server accepted the session without authentication");
  }
  if (s.dialect == 0x0311) hash = sha(hash, r1->message());
  auto b1 = msg::parse_session_setup(r1->message());
  auto t1 = b1 ? spnego::parse_response(b1->blob) : std::nullopt;
  // Zero is this class's mark for "no session", so a zero id from the server cannot be accepted.
  if (!t1 || !t1->token || r1->h.session_id == 0) return fail(ErrorKind::Malformed, "SESSION_SETUP challenge");
  if (!t1->mech_is_ntlm || t1->state == spnego::State::Reject) return fail(ErrorKind::Auth, "server refused NTLM");
  auto challenge = ntlm::parse_challenge(*t1->token);
  if (!challenge) return fail(ErrorKind::Malformed, "NTLM challenge");
  s.session_id = r1->h.session_id;

  ntlm::Inputs in;
  in.user = user;
  in.domain = domain;
  in.workstation = s.opt.client_name;
  in.response_key = *key;
  in.now = filetime_now();
  if (auto r = random_or_fail(in.client_challenge); !r) return r;
  if (auto r = random_or_fail(in.random_session_key); !r) return r;
  auto auth = ntlm::authenticate(negotiate, *t1->token, *challenge, in);
  crypto::wipe(in.response_key);
  crypto::wipe(in.random_session_key);
  if (!auth) {
    s.session_id = 0;
    return fail(ErrorKind::Invalid, "user name is not valid UTF-8");
  }
  bool key_exch = (auth->flags & ntlm::NEGOTIATE_KEY_EXCH) != 0;
  wire::Bytes mic;
  auto mech_list = spnego::mech_type_list();
  if (auth->has_mic) {
    ntlm::Security c2s(auth->exported_session_key, true, key_exch);
    auto m = c2s.sign(mech_list);
    mic.assign(m.begin(), m.end());
  }
  auto q2 = msg::session_setup_request(spnego::response_token(auth->message, mic), s.security_mode & 0xff);
  auto mid2 = s.send(q2);
  if (!mid2) return std::unexpected(mid2.error());
  if (s.dialect == 0x0311) hash = sha(hash, q2.w.buf);
  s.session_key = auth->exported_session_key;
  crypto::wipe(auth->exported_session_key);
  // The keys come from the hash up to the second request; the final reply is not part of it. They
  // have to exist before await, because that reply can already be signed with them.
  s.derive_keys(hash);
  auto r2 = s.await(*mid2);
  // Undoes the half-made session: with the id at zero and the keys gone, setup can be called again
  // if the connection is still usable.
  auto failed = [&](Error e) {
    s.session_id = 0;
    s.wipe_keys();
    return std::unexpected(std::move(e));
  };
  if (!r2) return failed(r2.error());
  if (r2->h.status != STATUS_SUCCESS) return failed(status_error(*r2));
  auto b2 = msg::parse_session_setup(r2->message());
  if (!b2) return failed(make_error(ErrorKind::Malformed, "SESSION_SETUP reply"));
  if (b2->flags & (msg::SESSION_FLAG_IS_GUEST | msg::SESSION_FLAG_IS_NULL))
    return failed(make_error(ErrorKind::Auth, "the server made this a guest session"));
  if (!b2->blob.empty()) {
    auto t2 = spnego::parse_response(b2->blob);
    if (!t2) return failed(make_error(ErrorKind::Malformed, "SESSION_SETUP final token"));
    if (t2->state != spnego::State::AcceptCompleted && t2->state != spnego::State::Absent)
      return failed(make_error(ErrorKind::Auth, "SPNEGO did not complete"));
    if (t2->mic) {
      // The server's mechListMIC proves the mechanism list was not tampered with on the way.
      crypto::Key16 sk = s.session_key;
      ntlm::Security s2c(sk, false, key_exch);
      crypto::wipe(sk);
      auto want = s2c.sign(mech_list);
      if (!crypto::equal(want, *t2->mic)) return failed(make_error(ErrorKind::Auth, "server mechListMIC mismatch"));
    }
  }
  // Encryption applies when either the server or the options ask for it. Without a negotiated
  // cipher the session is given up, not run in the clear.
  if ((b2->flags & msg::SESSION_FLAG_ENCRYPT_DATA) || s.opt.require_encryption) {
    if (s.cipher == crypto::Cipher::None)
      return failed(make_error(ErrorKind::Unsupported, "encryption required but no cipher negotiated"));
    s.encrypt_all = true;
  }
  return {};
}

Result<void> Connection::login(std::string_view typed_user, std::string password) {
  auto u = parse_user(typed_user);
  if (!u) {
    // one_way is not reached on this path, so the password has to be wiped here.
    crypto::wipe(password);
    return std::unexpected(u.error());
  }
  return setup(u->user, one_way(password, u->user, u->domain), u->domain);
}

Result<Tree> Connection::tree_connect(std::string_view share) {
  auto& s = *s_;
  if (s.session_id == 0) return fail(ErrorKind::Invalid, "no session");
  if (share.empty() || share.find_first_of(std::string_view("\\/\0", 3)) != std::string_view::npos)
    return fail(ErrorKind::Invalid, "invalid share name");
  auto path = text::to_utf16le(fmt::format("\\\\{}\\{}", s.host, share));
  if (!path) return fail(ErrorKind::Invalid, "share name is not valid UTF-8");
  auto q = msg::tree_connect_request(*path);
  auto r = s.call(q);
  if (!r) return std::unexpected(r.error());
  if (r->h.status != STATUS_SUCCESS) return std::unexpected(status_error(*r));
  auto t = msg::parse_tree_connect(r->message());
  if (!t) return std::unexpected(s.broke(make_error(ErrorKind::Malformed, "TREE_CONNECT reply")));
  // create copies this flag into the File, so that requests on the share can be encrypted even if
  // the session as a whole is not.
  t->encrypted = s.encrypt_all || (t->share_flags & msg::SHAREFLAG_ENCRYPT_DATA);
  // setup does not set encrypt_all without a cipher, so the share's own flag is what leads here.
  // The tree is released first, and the outcome of that is ignored in favour of the real reason.
  if (t->encrypted && s.cipher == crypto::Cipher::None) {
    (void)tree_disconnect(*t);
    return fail(ErrorKind::Unsupported, "the share requires encryption, which this dialect cannot do");
  }
  // 3.0 and 3.0.2 have no pre-authentication integrity: check once that nobody altered the negotiation.
  if ((s.dialect == 0x0300 || s.dialect == 0x0302) && !s.validated) {
    // Repeats what NEGOTIATE offered, with the dialects in the same order: 4 + 16 + 2 + 2 bytes
    // and 2 per dialect, so four dialects make 32 bytes.
    wire::Writer in;
    in.u32(s.capabilities);
    in.bytes(s.client_guid);
    in.u16(s.security_mode);
    in.u16(static_cast<std::uint16_t>(s.dialects.size()));
    for (auto d : s.dialects) in.u16(d);
    // All ones stand for no file, as this request concerns the connection. The 24 bytes of output
    // are capabilities (4), GUID (16), mode (2) and dialect (2).
    auto v = msg::ioctl_request(t->id, FileId{~0ull, ~0ull}, msg::FSCTL_VALIDATE_NEGOTIATE_INFO, in.buf, 24, true);
    v.encrypt = t->encrypted;
    auto vr = s.call(v);
    if (!vr) return std::unexpected(vr.error());
    if (vr->h.status != STATUS_SUCCESS) {
      return std::unexpected(s.broke(make_error(ErrorKind::Signature, "negotiate validation refused")));
    }
    auto o = msg::parse_ioctl(vr->message());
    // The size test comes before the reads at offsets 0, 4, 20 and 22, and each value has to match
    // what the NEGOTIATE reply said.
    if (!o || o->output.size() < 24 || wire::le32(o->output.data()) != s.server_capabilities ||
        std::memcmp(o->output.data() + 4, s.server_guid.data(), 16) != 0 ||
        wire::le16(o->output.data() + 20) != s.server_security_mode || wire::le16(o->output.data() + 22) != s.dialect)
      return std::unexpected(s.broke(make_error(ErrorKind::Signature, "negotiate validation mismatch")));
    s.validated = true;
  }
  return *t;
}

Result<void> Connection::tree_disconnect(const Tree& tree) {
  auto q = msg::simple_request(msg::TREE_DISCONNECT, tree.id);
  q.encrypt = tree.encrypted;
  auto r = s_->call(q);
  if (!r) return std::unexpected(r.error());
  if (r->h.status != STATUS_SUCCESS) return std::unexpected(status_error(*r));
  return {};
}

Result<void> Connection::logoff() {
  auto& s = *s_;
  // No session counts as done, so a second logoff succeeds.
  if (s.session_id == 0) return {};
  auto q = msg::simple_request(msg::LOGOFF, 0);
  auto r = s.call(q);
  // The session is forgotten whatever the outcome of the call, but not before it, since the
  // exchange itself still belongs to the session and may need its keys.
  s.session_id = 0;
  s.encrypt_all = false;
  s.wipe_keys();
  if (!r) return std::unexpected(r.error());
  if (r->h.status != STATUS_SUCCESS) return std::unexpected(status_error(*r));
  return {};
}

Dialect Connection::dialect() const noexcept { return static_cast<Dialect>(s_->dialect); }
std::uint32_t Connection::max_read_size() const noexcept { return s_->max_read; }
std::uint32_t Connection::max_write_size() const noexcept { return s_->max_write; }
// Reports what the server said in NEGOTIATE, not whether signing is on: require_signing in the
// options can turn that on alone.
bool Connection::signing_required() const noexcept { return s_->server_security_mode & msg::SIGNING_REQUIRED; }
bool Connection::session_encrypted() const noexcept { return s_->encrypt_all; }
std::uint16_t Connection::cipher() const noexcept { return static_cast<std::uint16_t>(s_->cipher); }
const std::string& Connection::host() const noexcept { return s_->host; }
// The null test makes this callable on a moved-from Connection; the getters above dereference s_
// and need a live one.
bool Connection::usable() const noexcept { return s_ && s_->usable().has_value(); }
TestHooks& Connection::test_hooks() noexcept { return s_->hooks; }

}  // namespace kw_platform::smb2
