#pragma once
// The cryptographic primitives the protocol needs, on OpenSSL 3 (MD4 and RC4 are small routines of our own, so the
// legacy provider is never needed).
#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <vector>

namespace kw_platform::smb2::crypto {

using Bytes = std::vector<std::uint8_t>;
using View = std::span<const std::uint8_t>;
using Key16 = std::array<std::uint8_t, 16>;

// Cryptographic random bytes (getrandom); false when the source failed.
bool random(std::span<std::uint8_t> out);
// Overwrites with zeros in a way the compiler keeps.
void wipe(void* p, std::size_t n);
// The whole capacity: a string moved from, or shortened, still holds its old bytes there.
inline void wipe(std::string& s) { wipe(s.data(), s.capacity()); s.clear(); }
inline void wipe(Bytes& b) { wipe(b.data(), b.size()); b.clear(); }
template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& a) { wipe(a.data(), N); }

Key16 md4(View data);
Key16 md5(std::initializer_list<View> parts);
Key16 hmac_md5(View key, std::initializer_list<View> parts);
std::array<std::uint8_t, 32> hmac_sha256(View key, std::initializer_list<View> parts);
std::array<std::uint8_t, 64> sha512(std::initializer_list<View> parts);
// AES-128-CMAC (RFC 4493). key must be 16 bytes.
Key16 aes_cmac(View key, std::initializer_list<View> parts);
// SP800-108 counter mode, PRF HMAC-SHA256, r = 32, L = 128: the SMB 3 key derivation.
Key16 kdf(View key, View label, View context);

class Rc4 {
 public:
  explicit Rc4(View key);
  ~Rc4();
  void apply(std::span<std::uint8_t> data);

 private:
  std::uint8_t s_[256];
  std::uint8_t i_ = 0, j_ = 0;
};

enum class Cipher : std::uint16_t { None = 0, Aes128Ccm = 1, Aes128Gcm = 2 };
// AEAD in place. nonce: 11 bytes for CCM, 12 for GCM. seal writes the 16-byte tag; open checks it (false on mismatch).
bool seal(Cipher c, View key, View nonce, View aad, std::span<std::uint8_t> data, std::span<std::uint8_t, 16> tag);
bool open(Cipher c, View key, View nonce, View aad, std::span<std::uint8_t> data, std::span<const std::uint8_t, 16> tag);

// AES-128-GMAC: the GCM tag over the parts as associated data, with no plaintext. nonce: 12 bytes.
Key16 aes_gmac(View key, View nonce, std::initializer_list<View> parts);

// Constant-time comparison.
bool equal(View a, View b);

}  // namespace kw_platform::smb2::crypto
