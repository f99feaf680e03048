/*
 * Wraps OpenSSL into one-shot calls for hashes, MACs, key derivation and authenticated encryption,
 * with MD4 and RC4 written out by hand. Most hash and MAC calls hand their list of parts to digest
 * or mac, which treat them as one joined message; kdf builds on hmac_sha256, and seal and open are
 * the two directions of aead. Failure shows in two forms: OpenSSL-based functions that return
 * bytes give zeros, while random, seal and open give false. Calls share just the fetched MAC
 * algorithms, and an Rc4 object keeps its own place in its key stream.
 */
#include "platform/smb2/src/crypto.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <memory>

namespace kw_platform::smb2::crypto {
namespace {

// These deleters let the functions below return early at a failed step without leaking an OpenSSL
// context.
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};

// The statics are initialised once even with several threads and stay for the life of the process.
// A name other than "HMAC" selects CMAC.
EVP_MAC* fetched(const char* name) {
  // Fetched once per process: fetching per message would cost more than signing a small one.
  static EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  static EVP_MAC* cmac = EVP_MAC_fetch(nullptr, "CMAC", nullptr);
  return std::strcmp(name, "HMAC") == 0 ? hmac : cmac;
}

// Runs an EVP_MAC over the parts; out receives the full MAC (size given). A failure of OpenSSL leaves zeros, which
// never verifies and is never a valid key: callers treat all-zero results as the failure they are.
void mac(const char* name, const char* param_name, const char* param_value, View key,
         std::initializer_list<View> parts, std::uint8_t* out, std::size_t out_size) {
  std::memset(out, 0, out_size);
  EVP_MAC* m = fetched(name);
  if (!m) return;
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(m));
  if (!ctx) return;
  // The size 0 lets OpenSSL measure the string itself, and the end marker is how it finds the end
  // of the list.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(param_name, const_cast<char*>(param_value), 0),
      OSSL_PARAM_construct_end(),
  };
  if (!EVP_MAC_init(ctx.get(), key.data(), key.size(), params)) return;
  // Empty parts add nothing to the message and may have a null data pointer, so they are skipped.
  for (auto p : parts)
    if (!p.empty() && !EVP_MAC_update(ctx.get(), p.data(), p.size())) return;
  // The full MAC goes to a scratch buffer first, so out ends up either complete or still zero.
  std::uint8_t tmp[EVP_MAX_MD_SIZE];
  std::size_t len = 0;
  if (!EVP_MAC_final(ctx.get(), tmp, &len, sizeof tmp) || len < out_size) return;
  std::memcpy(out, tmp, out_size);
  wipe(tmp, sizeof tmp);
}

// Same contract as mac: out is zeroed first and filled in the last step, so a failure on the way
// leaves zeros.
void digest(const EVP_MD* md, std::initializer_list<View> parts, std::uint8_t* out, std::size_t out_size) {
  std::memset(out, 0, out_size);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || !EVP_DigestInit_ex(ctx.get(), md, nullptr)) return;
  for (auto p : parts)
    if (!p.empty() && !EVP_DigestUpdate(ctx.get(), p.data(), p.size())) return;
  unsigned len = 0;
  std::uint8_t tmp[EVP_MAX_MD_SIZE];
  if (!EVP_DigestFinal_ex(ctx.get(), tmp, &len) || len < out_size) return;
  std::memcpy(out, tmp, out_size);
}

// MD4 (RFC 1320), only for the NT one-way function of the password.
std::uint32_t rotl(std::uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }

void md4_block(std::uint32_t h[4], const std::uint8_t* p) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i)
    x[i] = static_cast<std::uint32_t>(p[4 * i]) | (static_cast<std::uint32_t>(p[4 * i + 1]) << 8) |
           (static_cast<std::uint32_t>(p[4 * i + 2]) << 16) | (static_cast<std::uint32_t>(p[4 * i + 3]) << 24);
  std::uint32_t a = h[0], b = h[1], c = h[2], d = h[3];
  auto F = [](std::uint32_t x_, std::uint32_t y, std::uint32_t z) { return (x_ & y) | (~x_ & z); };
  auto G = [](std::uint32_t x_, std::uint32_t y, std::uint32_t z) { return (x_ & y) | (x_ & z) | (y & z); };
  auto H = [](std::uint32_t x_, std::uint32_t y, std::uint32_t z) { return x_ ^ y ^ z; };
  static constexpr int r1[4] = {3, 7, 11, 19}, r2[4] = {3, 5, 9, 13}, r3[4] = {3, 9, 11, 15};
  // The variables change roles after each step instead of the steps being written out four ways.
  // After 16 steps, a multiple of four, a to d are back in their own places.
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rotl(a + F(b, c, d) + x[i], r1[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  // Round two reads the words column by column from a 4 by 4 grid: step 6 takes word 9.
  static constexpr int o2[16] = {0, 4, 8, 12, 1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rotl(a + G(b, c, d) + x[o2[i]] + 0x5A827999u, r2[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  // Round three takes the word whose index is the step number with its four bits reversed: step 1
  // takes word 8, step 3 takes word 12.
  static constexpr int o3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
  for (int i = 0; i < 16; ++i) {
    std::uint32_t t = rotl(a + H(b, c, d) + x[o3[i]] + 0x6ED9EBA1u, r3[i % 4]);
    a = d, d = c, c = b, b = t;
  }
  h[0] += a, h[1] += b, h[2] += c, h[3] += d;
  // The words are a copy of the input, which for the NT hash is the password.
  wipe(x, sizeof x);
}

}  // namespace

bool random(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // getrandom can give fewer bytes than asked or be interrupted by a signal, so the loop
    // continues behind what is already filled. An empty span succeeds without a call.
    ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void wipe(void* p, std::size_t n) {
  if (p && n) OPENSSL_cleanse(p, n);
}

Key16 md4(View data) {
  std::uint32_t h[4] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
  std::size_t full = data.size() / 64;
  for (std::size_t i = 0; i < full; ++i) md4_block(h, data.data() + 64 * i);
  std::uint8_t tail[128] = {};
  std::size_t rest = data.size() - 64 * full;
  if (rest) std::memcpy(tail, data.data() + 64 * full, rest);
  tail[rest] = 0x80;
  // The 0x80 byte and the 8-byte length must fit behind the remainder. With 55 bytes left they
  // just fill one block; with 56 a second one is needed. For 60 bytes, 0x80 goes to index 60 and
  // the length, 480 bits, to indexes 120 to 127, low byte first.
  std::size_t tail_len = rest < 56 ? 64 : 128;
  std::uint64_t bits = static_cast<std::uint64_t>(data.size()) * 8;
  for (int i = 0; i < 8; ++i) tail[tail_len - 8 + i] = static_cast<std::uint8_t>(bits >> (8 * i));
  md4_block(h, tail);
  if (tail_len == 128) md4_block(h, tail + 64);
  wipe(tail, sizeof tail);
  Key16 out;
  for (int i = 0; i < 4; ++i)
    for (int k = 0; k < 4; ++k) out[4 * i + k] = static_cast<std::uint8_t>(h[i] >> (8 * k));
  return out;
}

Key16 md5(std::initializer_list<View> parts) {
  Key16 out;
  digest(EVP_md5(), parts, out.data(), out.size());
  return out;
}

Key16 hmac_md5(View key, std::initializer_list<View> parts) {
  Key16 out;
  mac("HMAC", OSSL_MAC_PARAM_DIGEST, "MD5", key, parts, out.data(), out.size());
  return out;
}

std::array<std::uint8_t, 32> hmac_sha256(View key, std::initializer_list<View> parts) {
  std::array<std::uint8_t, 32> out;
  mac("HMAC", OSSL_MAC_PARAM_DIGEST, "SHA256", key, parts, out.data(), out.size());
  return out;
}

std::array<std::uint8_t, 64> sha512(std::initializer_list<View> parts) {
  std::array<std::uint8_t, 64> out;
  digest(EVP_sha512(), parts, out.data(), out.size());
  return out;
}

Key16 aes_cmac(View key, std::initializer_list<View> parts) {
  Key16 out;
  mac("CMAC", OSSL_MAC_PARAM_CIPHER, "AES-128-CBC", key, parts, out.data(), out.size());
  return out;
}

Key16 kdf(View key, View label, View context) {
  // The counter and the output length of 128 bits are big-endian, and the zero byte separates
  // label from context. One HMAC gives 32 bytes, more than the 16 needed, so the counter stays at
  // 1.
  static constexpr std::uint8_t counter[4] = {0, 0, 0, 1};
  static constexpr std::uint8_t zero[1] = {0};
  static constexpr std::uint8_t length[4] = {0, 0, 0, 128};
  auto full = hmac_sha256(key, {View(counter), label, View(zero), context, View(length)});
  Key16 out;
  std::memcpy(out.data(), full.data(), 16);
  wipe(full);
  return out;
}

Rc4::Rc4(View key) {
  for (int k = 0; k < 256; ++k) s_[k] = static_cast<std::uint8_t>(k);
  std::uint8_t j = 0;
  // The test for an empty key avoids a division by zero in the modulo; the table then stays in its
  // starting order.
  for (int k = 0; k < 256 && !key.empty(); ++k) {
    j = static_cast<std::uint8_t>(j + s_[k] + key[k % key.size()]);
    std::swap(s_[k], s_[j]);
  }
}

Rc4::~Rc4() { wipe(s_, sizeof s_); }

void Rc4::apply(std::span<std::uint8_t> data) {
  for (auto& b : data) {
    // The position carries over between calls, so 8 bytes and then 8 more give the same result as
    // 16 at once. Applying the same stream position twice restores the data.
    i_ = static_cast<std::uint8_t>(i_ + 1);
    j_ = static_cast<std::uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    b ^= s_[static_cast<std::uint8_t>(s_[i_] + s_[j_])];
  }
}

namespace {

bool aead(bool encrypt, Cipher c, View key, View nonce, View aad, std::span<std::uint8_t> data, std::uint8_t* tag) {
  const EVP_CIPHER* ev = c == Cipher::Aes128Ccm ? EVP_aes_128_ccm() : c == Cipher::Aes128Gcm ? EVP_aes_128_gcm() : nullptr;
  if (!ev || key.size() != 16 || data.size() > 0x7fffffff) return false;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  EVP_CIPHER_CTX* x = ctx.get();
  bool ccm = c == Cipher::Aes128Ccm;
  int len = 0;
  // The cipher is chosen first without a key, because the nonce length, and for CCM the tag, must
  // be set before the key and nonce go in.
  if (!EVP_CipherInit_ex(x, ev, nullptr, nullptr, nullptr, encrypt ? 1 : 0)) return false;
  if (!EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(nonce.size()), nullptr)) return false;
  // When sealing, the null pointer sets the tag length alone; when opening, the expected tag is
  // handed over here.
  if (ccm && !EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, 16, encrypt ? nullptr : tag)) return false;
  if (!EVP_CipherInit_ex(x, nullptr, nullptr, key.data(), nonce.data(), encrypt ? 1 : 0)) return false;
  // CCM needs the total length before the associated data.
  if (ccm && !EVP_CipherUpdate(x, nullptr, &len, nullptr, static_cast<int>(data.size()))) return false;
  if (!EVP_CipherUpdate(x, nullptr, &len, aad.data(), static_cast<int>(aad.size()))) return false;
  if (data.empty()) return false;  // an SMB message is never empty
  // For CCM decryption this call also checks the tag.
  if (EVP_CipherUpdate(x, data.data(), &len, data.data(), static_cast<int>(data.size())) != 1) return false;
  if (!encrypt && !ccm && !EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_SET_TAG, 16, tag)) return false;
  std::uint8_t fin[16];
  // CCM decryption has no final step, as its tag was checked by the update above.
  if (!ccm || encrypt) {
    if (EVP_CipherFinal_ex(x, fin, &len) != 1) return false;
  }
  if (encrypt && !EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, 16, tag)) return false;
  return true;
}

}  // namespace

bool seal(Cipher c, View key, View nonce, View aad, std::span<std::uint8_t> data, std::span<std::uint8_t, 16> tag) {
  return aead(true, c, key, nonce, aad, data, tag.data());
}

bool open(Cipher c, View key, View nonce, View aad, std::span<std::uint8_t> data,
          std::span<const std::uint8_t, 16> tag) {
  // OpenSSL takes the tag through a non-const pointer, so it gets a copy.
  std::uint8_t t[16];
  std::memcpy(t, tag.data(), 16);
  return aead(false, c, key, nonce, aad, data, t);
}

Key16 aes_gmac(View key, View nonce, std::initializer_list<View> parts) {
  Key16 tag{};
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || key.size() != 16 || nonce.size() != 12) return tag;
  EVP_CIPHER_CTX* x = ctx.get();
  int len = 0;
  if (!EVP_EncryptInit_ex(x, EVP_aes_128_gcm(), nullptr, key.data(), nonce.data())) return tag;
  for (auto p : parts) {
    for (std::size_t off = 0; off < p.size();) {  // EVP lengths are int
      int n = static_cast<int>(std::min<std::size_t>(p.size() - off, 1u << 30));
      if (!EVP_EncryptUpdate(x, nullptr, &len, p.data() + off, n)) return Key16{};
      off += static_cast<std::size_t>(n);
    }
  }
  std::uint8_t fin[16];
  if (EVP_EncryptFinal_ex(x, fin, &len) != 1 || !EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_AEAD_GET_TAG, 16, tag.data()))
    return Key16{};
  return tag;
}

// The lengths are compared first and openly; the constant time covers the contents.
bool equal(View a, View b) { return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0; }

}  // namespace kw_platform::smb2::crypto
