/*
 * Wraps NTLM messages in nested DER elements and unwraps the server's answers. The writers build
 * from the inside out: each tlv call puts a tag and length in front of content that is already
 * complete. The readers go the other way, with only() for a wrapper that must hold a single
 * element and Der for a run of siblings. Views handed out while reading point into the caller's
 * blob; only the finished Response holds copies.
 */
#include "platform/smb2/src/spnego.hpp"

#include <algorithm>

namespace kw_platform::smb2::spnego {
namespace {

constexpr std::uint8_t kSpnegoOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};
constexpr std::uint8_t kNtlmOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

void put_len(Bytes& out, std::size_t n) {
  // Lengths below 128 take one byte; longer ones take a count byte and then the length, high byte
  // first. For 300 (0x12C) tmp collects 2C 01 and the output is 82 01 2C. tmp has room for four
  // bytes, so n must fit in 32 bits.
  if (n < 0x80) {
    out.push_back(static_cast<std::uint8_t>(n));
    return;
  }
  std::uint8_t tmp[4];
  int k = 0;
  while (n) tmp[k++] = static_cast<std::uint8_t>(n & 0xff), n >>= 8;
  out.push_back(static_cast<std::uint8_t>(0x80 | k));
  while (k) out.push_back(tmp[--k]);
}

Bytes tlv(std::uint8_t tag, View content) {
  Bytes out{tag};
  put_len(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes cat(std::initializer_list<View> parts) {
  Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// One DER element read from a buffer.
struct Tlv {
  std::uint8_t tag;
  View content;
};

class Der {
 public:
  explicit Der(View v) : v_(v) {}
  bool done() const { return pos_ == v_.size(); }
  std::optional<Tlv> next() {
    // pos_ never passes the end, so this subtraction cannot wrap; the checks below also compare
    // against what is left instead of adding to p.
    if (v_.size() - pos_ < 2) return std::nullopt;
    std::uint8_t tag = v_[pos_];
    if ((tag & 0x1f) == 0x1f) return std::nullopt;  // multi-byte tags never occur here
    std::size_t p = pos_ + 1;
    std::size_t len = v_[p++];
    if (len & 0x80) {
      std::size_t k = len & 0x7f;
      if (k == 0 || k > 4 || v_.size() - p < k) return std::nullopt;  // indefinite or absurd lengths
      len = 0;
      for (std::size_t i = 0; i < k; ++i) len = (len << 8) | v_[p++];
    }
    if (len > v_.size() - p) return std::nullopt;
    // The position moves only on success. After a nullopt done() stays false, so a loop over
    // next() must leave on failure or it would spin.
    pos_ = p + len;
    return Tlv{tag, v_.subspan(p, len)};
  }

 private:
  View v_;
  std::size_t pos_ = 0;
};

// Exactly one element of the given tag spanning the whole view.
std::optional<View> only(View v, std::uint8_t tag) {
  Der d(v);
  auto t = d.next();
  if (!t || t->tag != tag || !d.done()) return std::nullopt;
  return t->content;
}

bool is_ntlm(View oid) { return std::ranges::equal(oid, View(kNtlmOid)); }

}  // namespace

// Gives 14 bytes: 30 0c for the sequence, 06 0a for the identifier, then its ten bytes.
Bytes mech_type_list() { return tlv(0x30, tlv(0x06, kNtlmOid)); }

Bytes init_token(View ntlm_negotiate) {
  Bytes mech_types = tlv(0xa0, mech_type_list());
  Bytes mech_token = tlv(0xa2, tlv(0x04, ntlm_negotiate));
  Bytes init = tlv(0xa0, tlv(0x30, cat({View(mech_types), View(mech_token)})));
  // The temporary from the inner tlv lives until the end of this full expression, so the View of
  // it is still valid while cat copies.
  return tlv(0x60, cat({View(tlv(0x06, kSpnegoOid)), View(init)}));
}

Bytes response_token(View ntlm_authenticate, View mic) {
  Bytes body = tlv(0xa2, tlv(0x04, ntlm_authenticate));
  // An empty mic leaves the field out altogether instead of sending an empty octet string.
  if (!mic.empty()) {
    Bytes m = tlv(0xa3, tlv(0x04, mic));
    body.insert(body.end(), m.begin(), m.end());
  }
  return tlv(0xa1, tlv(0x30, body));
}

std::optional<bool> offers_ntlm(View blob) {
  if (blob.empty()) return true;
  auto app = only(blob, 0x60);
  if (!app) return std::nullopt;
  Der d(*app);
  auto oid = d.next();
  if (!oid || oid->tag != 0x06 || !std::ranges::equal(oid->content, View(kSpnegoOid))) return std::nullopt;
  auto tok = d.next();
  if (!tok || tok->tag != 0xa0 || !d.done()) return std::nullopt;
  auto seq = only(tok->content, 0x30);
  if (!seq) return std::nullopt;
  Der fields(*seq);
  while (!fields.done()) {
    auto f = fields.next();
    if (!f) return std::nullopt;
    if (f->tag != 0xa0) continue;  // reqFlags, hints, mechListMIC: not needed
    auto list = only(f->content, 0x30);
    if (!list) return std::nullopt;
    Der oids(*list);
    bool found = false;
    while (!oids.done()) {
      auto o = oids.next();
      if (!o || o->tag != 0x06) return std::nullopt;
      // The loop runs on after a match, so a malformed later entry still makes the whole list
      // fail.
      found = found || is_ntlm(o->content);
    }
    return found;
  }
  // Reached only when the token has no mechanism list.
  return false;
}

std::optional<Response> parse_response(View blob) {
  auto outer = only(blob, 0xa1);
  if (!outer) return std::nullopt;
  auto seq = only(*outer, 0x30);
  if (!seq) return std::nullopt;
  Response r;
  Der d(*seq);
  // Starts below the first field number so that 0xa0 passes. Fields a0, a2 give 0 then 2 and are
  // accepted; a2 followed by a1 fails because 1 <= 2.
  int last = -1;
  while (!d.done()) {
    auto f = d.next();
    if (!f || f->tag < 0xa0 || f->tag > 0xa3 || f->tag - 0xa0 <= last) return std::nullopt;  // in order, no repeats
    last = f->tag - 0xa0;
    switch (f->tag) {
      case 0xa0: {
        auto e = only(f->content, 0x0a);
        // The bound keeps the cast within the four named wire values; Absent remains only when the
        // field is missing.
        if (!e || e->size() != 1 || (*e)[0] > 3) return std::nullopt;
        r.state = static_cast<State>((*e)[0]);
        break;
      }
      case 0xa1: {
        auto o = only(f->content, 0x06);
        if (!o) return std::nullopt;
        r.mech_is_ntlm = is_ntlm(*o);
        break;
      }
      case 0xa2: {
        auto o = only(f->content, 0x04);
        if (!o) return std::nullopt;
        // Copied, so the Response may outlive blob.
        r.token = Bytes(o->begin(), o->end());
        break;
      }
      case 0xa3: {
        auto o = only(f->content, 0x04);
        if (!o) return std::nullopt;
        r.mic = Bytes(o->begin(), o->end());
        break;
      }
    }
  }
  return r;
}

}  // namespace kw_platform::smb2::spnego
