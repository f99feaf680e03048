/*
 * Builds the client side of an NTLMv2 exchange and signs messages with the keys it yields. The
 * order is the negotiate message, parsing the server's challenge, deriving the response key from
 * the password, then the authenticate message, which also yields the exported session key. The raw
 * bytes of the first two messages must be kept unchanged until then, because the integrity code
 * covers them. The signing object works for one direction and carries its cipher state and
 * sequence number from message to message.
 */
#include "platform/smb2/src/ntlm.hpp"

#include <cstring>

#include "platform/smb2/src/text.hpp"
#include "platform/smb2/src/wire.hpp"

namespace kw_platform::smb2::ntlm {
namespace {

constexpr std::uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr std::uint16_t AV_EOL = 0, AV_FLAGS = 6, AV_TIMESTAMP = 7;
constexpr std::uint32_t AV_FLAG_MIC = 0x2;

void version(wire::Writer& w) {
  // Product version fields are informational only; NTLM revision 15 is what every current peer sends.
  w.u8(10), w.u8(0), w.u16(19041), w.zeros(3), w.u8(15);
}

}  // namespace

Bytes negotiate_message(std::uint32_t flags) {
  wire::Writer w;
  w.bytes(kSignature);
  w.u32(1);
  w.u32(flags);
  // Offset 40 is the end of this message: signature 8, type 4, flags 4, two empty fields of 8 each
  // and version 8.
  w.u16(0), w.u16(0), w.u32(40);  // domain: none
  w.u16(0), w.u16(0), w.u32(40);  // workstation: none
  version(w);
  return std::move(w.buf);
}

std::optional<Challenge> parse_challenge(View m) {
  wire::Reader r(m);
  auto sig = r.bytes(8);
  // Type 2 marks a challenge; ok() is tested first so that a short message never reaches memcmp.
  if (!r.ok() || std::memcmp(sig.data(), kSignature, 8) != 0 || r.u32() != 2) return std::nullopt;
  std::uint16_t name_len = r.u16();
  r.u16();
  std::uint32_t name_off = r.u32();
  Challenge c;
  c.flags = r.u32();
  auto sc = r.bytes(8);
  r.skip(8);
  std::uint16_t ti_len = r.u16();
  r.u16();
  std::uint32_t ti_off = r.u32();
  if (!r.ok()) return std::nullopt;
  std::memcpy(c.server_challenge.data(), sc.data(), 8);
  // The target name is not kept, but a name pointing outside the message still gets the whole
  // challenge refused.
  if (name_len && !wire::slice(m, name_off, name_len)) return std::nullopt;
  if (ti_len == 0) return c;  // no target info: NTLMv2 still works, with an empty AV list added below
  auto ti = wire::slice(m, ti_off, ti_len);
  if (!ti) return std::nullopt;
  // Walk the AV pairs: each must fit, and the list must end with MsvAvEOL exactly at its end.
  wire::Reader a(*ti);
  bool eol = false;
  while (a.remaining() > 0) {
    std::uint16_t id = a.u16(), len = a.u16();
    auto v = a.bytes(len);
    if (!a.ok()) return std::nullopt;
    if (id == AV_EOL) {
      eol = true;
      break;
    }
    if (id == AV_TIMESTAMP) {
      // le64 reads eight bytes, so another length cannot be accepted here.
      if (len != 8) return std::nullopt;
      c.timestamp = wire::le64(v.data());
    }
  }
  // A list without a terminator, or with bytes after it, is refused.
  if (!eol || a.remaining() != 0) return std::nullopt;
  c.target_info.assign(ti->begin(), ti->end());
  return c;
}

std::optional<Key16> ntowfv2(std::string_view password, std::string_view user, std::string_view domain) {
  auto pw = text::to_utf16le(password);
  // Only the user name is upper-cased; the domain is hashed as given, so its case changes the key.
  auto ud = text::to_utf16le(text::upper(user) + std::string(domain));
  if (!pw || !ud) {
    // The user or domain may fail to convert after the password succeeded, and that UTF-16 copy
    // must not stay in memory.
    if (pw) crypto::wipe(*pw);
    return std::nullopt;
  }
  Key16 nt = crypto::md4(*pw);
  crypto::wipe(*pw);
  Key16 out = crypto::hmac_md5(nt, {View(*ud)});
  crypto::wipe(nt);
  return out;
}

V2 compute_v2(const Key16& key, const std::array<std::uint8_t, 8>& server_challenge,
              const std::array<std::uint8_t, 8>& client_challenge, std::uint64_t time, View av_pairs, bool lm_zero) {
  // The blob that is hashed and also sent: 28 fixed bytes (two version bytes, 6 zeros, time,
  // client challenge, 4 zeros), then the AV pairs and 4 zeros. The server recomputes the proof
  // from it, so the bytes sent must be the bytes hashed.
  wire::Writer temp;
  temp.u8(1), temp.u8(1), temp.zeros(6);
  temp.u64(time);
  temp.bytes(client_challenge);
  temp.zeros(4);
  temp.bytes(av_pairs);
  temp.zeros(4);
  V2 v;
  v.nt_proof = crypto::hmac_md5(key, {View(server_challenge), View(temp.buf)});
  v.nt_response.assign(v.nt_proof.begin(), v.nt_proof.end());
  v.nt_response.insert(v.nt_response.end(), temp.buf.begin(), temp.buf.end());
  if (lm_zero) {
    // Both branches give 24 bytes: zeros here, or a 16-byte HMAC followed by the 8-byte client
    // challenge.
    v.lm_response.assign(24, 0);
  } else {
    auto lm = crypto::hmac_md5(key, {View(server_challenge), View(client_challenge)});
    v.lm_response.assign(lm.begin(), lm.end());
    v.lm_response.insert(v.lm_response.end(), client_challenge.begin(), client_challenge.end());
  }
  v.session_base_key = crypto::hmac_md5(key, {View(v.nt_proof)});
  return v;
}

std::optional<Authenticate> authenticate(View negotiate_msg, View challenge_msg, const Challenge& ch,
                                         const Inputs& in) {
  auto domain = text::to_utf16le(in.domain);
  auto user = text::to_utf16le(in.user);
  auto ws = text::to_utf16le(in.workstation);
  if (!domain || !user || !ws) return std::nullopt;

  // The AV pairs we answer with: the server's, with the MIC flag added when the server sent a timestamp (then the
  // MIC protects the whole exchange), ending with MsvAvEOL.
  bool mic = ch.timestamp.has_value();
  wire::Writer av;
  std::uint32_t av_flags = 0;
  wire::Reader a(ch.target_info);
  while (a.remaining() >= 4) {
    std::uint16_t id = a.u16(), len = a.u16();
    auto v = a.bytes(len);
    if (!a.ok() || id == AV_EOL) break;
    if (id == AV_FLAGS && len == 4) {
      // Held back rather than copied, so that the flags can be written once, after the loop, with
      // the MIC bit merged in.
      av_flags = wire::le32(v.data());
      continue;
    }
    av.u16(id), av.u16(len), av.bytes(v);
  }
  if (mic) av_flags |= AV_FLAG_MIC;
  if (av_flags) av.u16(AV_FLAGS), av.u16(4), av.u32(av_flags);
  av.u16(AV_EOL), av.u16(0);

  // The server's own clock wins when it sent one, so a wrong local clock does not matter in that
  // case.
  std::uint64_t time = ch.timestamp.value_or(in.now);
  V2 v = compute_v2(in.response_key, ch.server_challenge, in.client_challenge, time, av.buf, mic);

  Authenticate out;
  // Keeps just the flags both sides know; Unicode is forced because the names below are written as
  // UTF-16.
  out.flags = (ch.flags & CLIENT_FLAGS) | NEGOTIATE_UNICODE;
  bool key_exch = (out.flags & NEGOTIATE_KEY_EXCH) != 0;
  Bytes enc_key;
  if (key_exch) {
    // With key exchange the session key is the caller's random one, sent encrypted with RC4 under
    // the session base key.
    out.exported_session_key = in.random_session_key;
    enc_key.assign(in.random_session_key.begin(), in.random_session_key.end());
    crypto::Rc4 rc4(v.session_base_key);
    rc4.apply(enc_key);
  } else {
    out.exported_session_key = v.session_base_key;  // NTLMv2: KeyExchangeKey = SessionBaseKey
  }
  crypto::wipe(v.session_base_key);

  wire::Writer w;
  w.bytes(kSignature);
  w.u32(3);
  // The payload starts at 88: signature 8, type 4, six fields of 8 (48), flags 4, version 8 and
  // MIC 16.
  std::uint32_t off = 88;
  // Writes length, maximum length and offset, then moves the offset on, so the calls must follow
  // the payload order. A 24-byte LM response at 88 puts NT at 112.
  auto field = [&](std::size_t len) {
    w.u16(static_cast<std::uint16_t>(len)), w.u16(static_cast<std::uint16_t>(len)), w.u32(off);
    off += static_cast<std::uint32_t>(len);
  };
  // Payload order: LM, NT, domain, user, workstation, session key; field headers are in their fixed order.
  std::uint32_t lm_off = off;
  off += static_cast<std::uint32_t>(v.lm_response.size());
  std::uint32_t nt_off = off;
  off += static_cast<std::uint32_t>(v.nt_response.size());
  w.u16(static_cast<std::uint16_t>(v.lm_response.size())), w.u16(static_cast<std::uint16_t>(v.lm_response.size()));
  w.u32(lm_off);
  w.u16(static_cast<std::uint16_t>(v.nt_response.size())), w.u16(static_cast<std::uint16_t>(v.nt_response.size()));
  w.u32(nt_off);
  field(domain->size());
  field(user->size());
  field(ws->size());
  field(enc_key.size());
  w.u32(out.flags);
  version(w);
  // The MIC is computed over the message with these 16 bytes still zero and copied in afterwards,
  // so the payload must be complete by then.
  std::size_t mic_at = w.size();
  w.zeros(16);
  w.bytes(v.lm_response);
  w.bytes(v.nt_response);
  w.bytes(*domain);
  w.bytes(*user);
  w.bytes(*ws);
  w.bytes(enc_key);
  if (mic) {
    auto m = crypto::hmac_md5(out.exported_session_key, {negotiate_msg, challenge_msg, View(w.buf)});
    std::memcpy(w.buf.data() + mic_at, m.data(), 16);
  }
  out.has_mic = mic;
  out.message = std::move(w.buf);
  return out;
}

// Each of the four constants has 58 characters; the length of 59 takes in the terminating NUL,
// which is part of the hashed input. Both ends must choose the same direction text to get matching
// keys.
Security::Security(const Key16& session_key, bool c2s, bool key_exch)
    : sign_key_(crypto::md5({View(session_key),
                             View(reinterpret_cast<const std::uint8_t*>(
                                      c2s ? "session key to client-to-server signing key magic constant"
                                          : "session key to server-to-client signing key magic constant"),
                                  59)})),
      seal_(crypto::md5({View(session_key),
                         View(reinterpret_cast<const std::uint8_t*>(
                                  c2s ? "session key to client-to-server sealing key magic constant"
                                      : "session key to server-to-client sealing key magic constant"),
                              59)})),
      key_exch_(key_exch) {}

// The result is version 1 in four bytes, an 8-byte checksum and the sequence number.
std::array<std::uint8_t, 16> Security::sign(View message) {
  std::uint8_t seq[4];
  wire::put32(seq, seq_);
  auto h = crypto::hmac_md5(sign_key_, {View(seq), message});
  std::array<std::uint8_t, 16> out{};
  out[0] = 1;
  std::memcpy(out.data() + 4, h.data(), 8);
  // The RC4 stream continues from call to call, so messages must be signed in the order the peer
  // verifies them.
  if (key_exch_) seal_.apply(std::span(out.data() + 4, 8));
  wire::put32(out.data() + 12, seq_);
  ++seq_;
  return out;
}

}  // namespace kw_platform::smb2::ntlm
