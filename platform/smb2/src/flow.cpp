// Sending and receiving: credits, message ids, signing, encryption, verification of every reply.
#include <cstring>
#include <fmt/format.h>

#include "platform/smb2/src/state.hpp"

namespace kw_platform::smb2 {
namespace {

constexpr std::uint8_t kTransform[4] = {0xFD, 'S', 'M', 'B'};
constexpr std::size_t TRANSFORM = 52;
constexpr std::uint32_t CREDIT_TARGET = 512;

}  // namespace

Connection::State::~State() { wipe_keys(); }

void Connection::State::wipe_keys() {
  crypto::wipe(session_key), crypto::wipe(signing_key), crypto::wipe(encryption_key), crypto::wipe(decryption_key);
  keys = false;
}

Error Connection::State::broke(Error e) {
  if (e.kind != ErrorKind::Status && e.kind != ErrorKind::Invalid && !broken) {
    broken = e;
    sock.close();
  }
  return e;
}

Result<void> Connection::State::usable() const {
  if (broken) return fail(ErrorKind::Closed, fmt::format("connection unusable after: {}", broken->message()));
  if (!sock.open()) return fail(ErrorKind::Closed, "connection closed");
  return {};
}

std::uint16_t Connection::State::charge(std::uint32_t payload) const {
  if (!multi_credit() || payload == 0) return 1;
  return static_cast<std::uint16_t>((payload - 1) / 65536 + 1);
}

std::array<std::uint8_t, 16> Connection::State::sign(std::initializer_list<wire::View> parts) const {
  std::array<std::uint8_t, 16> out{};
  wire::View m = *parts.begin();  // the header is always whole in the first part
  if (signing_algorithm == 2) {
    // Nonce: the message id, then a 32-bit word whose low bit marks the server's messages and the next a CANCEL.
    std::uint8_t nonce[12] = {};
    std::memcpy(nonce, m.data() + 24, 8);
    std::uint32_t role = (wire::le32(m.data() + 16) & msg::FLAG_RESPONSE ? 1u : 0u) |
                         (wire::le16(m.data() + 12) == msg::CANCEL ? 2u : 0u);
    wire::put32(nonce + 8, role);
    out = crypto::aes_gmac(signing_key, nonce, parts);
  } else if (smb3()) {
    out = crypto::aes_cmac(signing_key, parts);
  } else {
    auto h = crypto::hmac_sha256(signing_key, parts);
    std::memcpy(out.data(), h.data(), 16);
  }
  return out;
}

Result<std::uint64_t> Connection::State::send(msg::Request& q) {
  auto mids = send_chain(std::span(&q, 1));
  if (!mids) return std::unexpected(mids.error());
  return mids->front();
}

Result<std::vector<std::uint64_t>> Connection::State::send_chain(std::span<msg::Request> chain) {
  if (auto u = usable(); !u) return std::unexpected(u.error());
  if (chain.empty()) return fail(ErrorKind::Invalid, "empty compound");
  std::uint32_t need = 0;
  for (auto& q : chain) need += charge(q.payload);
  // Wait for grants while requests are out. With nothing out the server owes us nothing more: one ECHO, which asks
  // for credits as every request does, gives it the chance to grant them; a server that still grants too few leaves
  // the chain unsent.
  bool asked = false;
  while (credits < need) {
    if (in_flight.empty()) {
      if (asked || credits == 0)
        return fail(ErrorKind::Invalid, fmt::format("{}: not enough credits", msg::command_name(chain.front().command)));
      asked = true;
      auto echo = msg::echo_request();
      auto r = call(echo);
      if (!r) return std::unexpected(r.error());
      const bool malformed = r->h.status == STATUS_SUCCESS && !msg::parse_simple(r->message());
      recycle(std::move(*r));
      if (malformed) return std::unexpected(broke(make_error(ErrorKind::Malformed, "ECHO reply")));
      continue;
    }
    if (auto p = pump(); !p) return std::unexpected(p.error());
  }
  // One message is either encrypted as a whole or not at all: every request of a compound must agree.
  auto encrypted = [&](const msg::Request& q) {
    return keys && (q.encrypt || encrypt_all) && q.command != msg::NEGOTIATE && q.command != msg::SESSION_SETUP &&
           cipher != crypto::Cipher::None;
  };
  const bool encrypt = encrypted(chain.front());
  for (auto& q : chain)
    if (encrypted(q) != encrypt || (chain.size() > 1 && (q.command == msg::NEGOTIATE || q.command == msg::SESSION_SETUP)))
      return fail(ErrorKind::Invalid, "compound mixes requests that cannot travel together");

  // Every request but the last is padded to 8 bytes and carries its data inline; the last one's data may stay
  // where it is (a large WRITE is not copied). Each request is signed over its own bytes, padding included.
  std::vector<std::uint64_t> mids;
  mids.reserve(chain.size());
  std::vector<std::size_t> starts;
  wire::Bytes joined;
  wire::View tail;
  for (std::size_t i = 0; i < chain.size(); ++i) {
    auto& q = chain[i];
    const bool last = i + 1 == chain.size();
    std::uint16_t charged = charge(q.payload);
    std::uint64_t mid = next_mid;
    next_mid += charged;
    credits -= charged;
    std::uint32_t ask = charged;
    if (last) ask += credits < CREDIT_TARGET ? CREDIT_TARGET - credits : 0;

    msg::Header h;
    h.command = q.command;
    h.credit_charge = multi_credit() ? charged : 0;
    h.credits = static_cast<std::uint16_t>(std::min<std::uint32_t>(ask, 0xFFFF));
    h.message_id = mid;
    h.tree_id = q.tree_id;
    h.session_id = q.command == msg::NEGOTIATE ? 0 : session_id;
    if (q.related && i > 0) h.flags |= msg::FLAG_RELATED;
    // 3.1.1 signs every TREE_CONNECT, whether or not signing is required: it protects the negotiation.
    bool must_sign = signing || (dialect == 0x0311 && q.command == msg::TREE_CONNECT);
    bool sign_it = !encrypt && keys && must_sign && session_id != 0 && q.command != msg::NEGOTIATE &&
                   q.command != msg::SESSION_SETUP;
    if (sign_it) h.flags |= msg::FLAG_SIGNED;
    auto& m = q.w.buf;
    if ((encrypt || !last) && !q.tail.empty()) {  // encryption works in place: the data joins the message
      m.insert(m.end(), q.tail.begin(), q.tail.end());
      q.tail = {};
    }
    if (!last) {
      while (m.size() % 8) m.push_back(0);
      h.next_command = static_cast<std::uint32_t>(m.size());
    }
    msg::put_header(m, h);
    if (sign_it) {
      auto sig = sign({wire::View(m), q.tail});
      std::memcpy(m.data() + 48, sig.data(), 16);
    }
    mids.push_back(mid);
    in_flight.emplace(mid, Sent{q.command, h.session_id, encrypt});
    if (chain.size() > 1) {
      joined.insert(joined.end(), m.begin(), m.end());
    }
    if (last) tail = q.tail;
  }
  wire::Bytes& m = chain.size() > 1 ? joined : chain.front().w.buf;

  Result<void> sent;
  if (encrypt) {
    std::uint8_t t[TRANSFORM] = {};
    std::memcpy(t, kTransform, 4);
    // Nonce: a per-connection random salt and a counter, so no nonce repeats under one key.
    std::uint64_t n = ++nonce_counter;
    wire::put64(t + 20, n);
    std::memcpy(t + 28, nonce_salt.data(), cipher == crypto::Cipher::Aes128Ccm ? 3 : 4);
    wire::put32(t + 36, static_cast<std::uint32_t>(m.size()));
    wire::put16(t + 42, 1);
    wire::put64(t + 44, session_id);
    std::size_t nonce_len = cipher == crypto::Cipher::Aes128Ccm ? 11 : 12;
    if (!crypto::seal(cipher, encryption_key, wire::View(t + 20, nonce_len), wire::View(t + 20, 32), m,
                      std::span<std::uint8_t, 16>(t + 4, 16)))
      return std::unexpected(broke(make_error(ErrorKind::Crypto, "encryption failed")));
    iovec parts[2] = {{t, TRANSFORM}, {m.data(), m.size()}};
    sent = sock.send(parts);
  } else {
    iovec parts[2] = {{m.data(), m.size()}, {const_cast<std::uint8_t*>(tail.data()), tail.size()}};
    sent = sock.send(std::span(parts, tail.empty() ? 1 : 2));
  }
  if (!sent) return std::unexpected(broke(sent.error()));
  return mids;
}

Result<void> Connection::State::pump() {
  Reply r;
  if (!spare.empty()) {
    r.frame = std::move(spare.back());
    spare.pop_back();
  }
  if (auto got = sock.receive(r.frame); !got) return std::unexpected(broke(got.error()));
  if (hooks.on_receive) {
    std::vector<std::uint8_t> copy(r.frame.begin(), r.frame.end());
    hooks.on_receive(copy);
    r.frame.assign(copy.begin(), copy.end());
  }
  auto& f = r.frame;
  bool encrypted = false;
  if (f.size() >= 4 && std::memcmp(f.data(), kTransform, 4) == 0) {
    if (f.size() < TRANSFORM + msg::HEADER) return std::unexpected(broke(make_error(ErrorKind::Malformed, "short encrypted message")));
    std::uint32_t size = wire::le32(&f[36]);
    std::uint16_t flags = wire::le16(&f[42]);
    std::uint64_t sid = wire::le64(&f[44]);
    if (!keys || cipher == crypto::Cipher::None || sid != session_id || flags != 1 || size != f.size() - TRANSFORM)
      return std::unexpected(broke(make_error(ErrorKind::Malformed, "unexpected encrypted message")));
    std::size_t nonce_len = cipher == crypto::Cipher::Aes128Ccm ? 11 : 12;
    std::array<std::uint8_t, 16> tag;
    std::memcpy(tag.data(), &f[4], 16);
    if (!crypto::open(cipher, decryption_key, wire::View(&f[20], nonce_len), wire::View(&f[20], 32),
                      std::span(f).subspan(TRANSFORM), tag))
      return std::unexpected(broke(make_error(ErrorKind::Signature, "encrypted reply failed authentication")));
    r.offset = TRANSFORM;
    encrypted = true;
  }
  // A compound reply holds several messages, each 8-byte aligned and chained by its NextCommand; each is checked
  // on its own, against its own request.
  auto all = std::span(f).subspan(r.offset);
  if (auto first = msg::parse_header(all); !first || first->next_command == 0) return take(std::move(r), encrypted);
  std::size_t at = 0;
  while (true) {
    auto rest = all.subspan(at);
    auto h = msg::parse_header(rest);
    if (!h) return std::unexpected(broke(make_error(ErrorKind::Malformed, "not an SMB2 reply")));
    std::size_t len = rest.size();
    if (h->next_command != 0) {
      if (h->next_command < msg::HEADER || h->next_command % 8 != 0 || h->next_command > rest.size())
        return std::unexpected(broke(make_error(ErrorKind::Malformed, "bad compound reply chain")));
      len = h->next_command;
    }
    Reply one;
    if (!spare.empty()) {
      one.frame = std::move(spare.back());
      spare.pop_back();
    }
    one.frame.assign(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(len));
    if (auto t = take(std::move(one), encrypted); !t) return t;
    if (h->next_command == 0) break;
    at += len;
  }
  recycle(std::move(r));
  return {};
}

Result<void> Connection::State::take(Reply r, bool encrypted) {
  auto m = std::span(r.frame).subspan(r.offset);
  auto h = msg::parse_header(m);
  if (!h || !(h->flags & msg::FLAG_RESPONSE)) return std::unexpected(broke(make_error(ErrorKind::Malformed, "not an SMB2 reply")));
  if (h->message_id == msg::NO_MESSAGE_ID) {
    // An unsolicited break notification: we never ask for oplocks or leases, so there is nothing to answer.
    if (h->command == msg::OPLOCK_BREAK) return {};
    return std::unexpected(broke(make_error(ErrorKind::Malformed, "unsolicited message")));
  }
  auto it = in_flight.find(h->message_id);
  if (it == in_flight.end()) return std::unexpected(broke(make_error(ErrorKind::Malformed, "reply to no request")));
  bool interim = h->status == STATUS_PENDING && (h->flags & msg::FLAG_ASYNC);
  // The reply must answer the request under that id, on the session it was sent on (only the first SESSION_SETUP
  // reply brings a session id of its own), so that no reply can pass as another one or slip out of signing.
  if (h->command != it->second.command ||
      (it->second.session_id != 0 && h->session_id != it->second.session_id) ||
      (encrypted && h->session_id != session_id))
    return std::unexpected(broke(make_error(ErrorKind::Malformed, "reply does not match its request")));

  if (!encrypted) {
    if (it->second.encrypted && !interim)
      return std::unexpected(broke(make_error(ErrorKind::Signature, "unencrypted reply to an encrypted request")));
    bool ours = keys && session_id != 0 && h->session_id == session_id;
    // SESSION_SETUP: only the final success is signed; a refusal carries nothing to protect.
    bool signed_session = signing || (dialect == 0x0311 && h->command == msg::TREE_CONNECT);
    bool must = ours && signed_session && !interim &&
                (h->command != msg::SESSION_SETUP || h->status == STATUS_SUCCESS);
    if (h->flags & msg::FLAG_SIGNED) {
      if (ours) {
        std::array<std::uint8_t, 16> got_sig;
        std::memcpy(got_sig.data(), m.data() + 48, 16);
        std::memset(m.data() + 48, 0, 16);
        auto want = sign({wire::View(m)});
        std::memcpy(m.data() + 48, got_sig.data(), 16);
        if (!crypto::equal(want, got_sig))
          return std::unexpected(broke(make_error(
              ErrorKind::Signature, fmt::format("bad signature on {} reply", msg::command_name(h->command)))));
      }
    } else if (must) {
      return std::unexpected(broke(
          make_error(ErrorKind::Signature, fmt::format("unsigned {} reply", msg::command_name(h->command)))));
    }
  }
  const std::uint16_t granted = hooks.on_grant ? hooks.on_grant(h->command, h->credits) : h->credits;
  credits = std::min<std::uint32_t>(credits + granted, 65535);
  if (interim) return {};  // the final answer follows under the same message id
  in_flight.erase(it);
  r.h = *h;
  ready.emplace(h->message_id, std::move(r));
  return {};
}

Result<Reply> Connection::State::await(std::uint64_t mid) {
  while (true) {
    if (auto it = ready.find(mid); it != ready.end()) {
      Reply r = std::move(it->second);
      ready.erase(it);
      return r;
    }
    if (!in_flight.contains(mid)) return fail(ErrorKind::Invalid, "no such request");
    if (auto p = pump(); !p) {
      auto e = p.error();
      if (e.kind == ErrorKind::Timeout) e.detail = "no reply in time";
      return std::unexpected(e);
    }
  }
}

Result<Reply> Connection::State::call(msg::Request& q) {
  auto mid = send(q);
  if (!mid) return std::unexpected(mid.error());
  return await(*mid);
}

void Connection::State::derive_keys(wire::View ctx) {
  auto label = [](const char* s) { return wire::View(reinterpret_cast<const std::uint8_t*>(s), std::strlen(s) + 1); };
  if (dialect == 0x0311) {
    signing_key = crypto::kdf(session_key, label("SMBSigningKey"), ctx);
    encryption_key = crypto::kdf(session_key, label("SMBC2SCipherKey"), ctx);
    decryption_key = crypto::kdf(session_key, label("SMBS2CCipherKey"), ctx);
  } else if (smb3()) {
    signing_key = crypto::kdf(session_key, label("SMB2AESCMAC"), label("SmbSign"));
    encryption_key = crypto::kdf(session_key, label("SMB2AESCCM"), label("ServerIn "));
    decryption_key = crypto::kdf(session_key, label("SMB2AESCCM"), label("ServerOut"));
  } else {
    signing_key = session_key;
  }
  keys = true;
}

Error status_error(const Reply& r) {
  return Error{ErrorKind::Status, r.h.status, msg::command_name(r.h.command)};
}

}  // namespace kw_platform::smb2
