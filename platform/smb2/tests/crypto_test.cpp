// Known-answer checks of the primitives and of NTLMv2 (published vectors), and the AEAD refusing tampering.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include <string>

#include "platform/smb2/src/crypto.hpp"
#include "platform/smb2/src/ntlm.hpp"
#include "platform/smb2/src/text.hpp"

namespace crypto = kw_platform::smb2::crypto;
namespace ntlm = kw_platform::smb2::ntlm;
namespace text = kw_platform::smb2::text;

namespace {

// Reads pairs of hex digits and skips a space found where a pair would start. The step back plus
// the loop's own step of two moves on by one, which also works at index 0 because the unsigned
// index wraps and comes back to 1. An odd last digit is dropped, since a pair needs both
// characters.
std::vector<std::uint8_t> hex(std::string_view h) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < h.size(); i += 2) {
    if (h[i] == ' ') {
      --i;
      continue;
    }
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// Copies a fixed-size digest or tag into a vector, so that it compares with what hex() returns and
// a mismatch prints its bytes.
template <class T>
std::vector<std::uint8_t> vec(const T& a) {
  return {a.begin(), a.end()};
}

// Borrows the characters without copying them, so the string has to outlive the view. The literals
// and locals passed here do.
crypto::View str(std::string_view s) { return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()}; }

}  // namespace

TEST(Crypto, Md4MatchesRfc1320) {
  EXPECT_EQ(vec(crypto::md4(str(""))), hex("31d6cfe0d16ae931b73c59d7e0c089c0"));
  EXPECT_EQ(vec(crypto::md4(str("abc"))), hex("a448017aaf21d8525fc10ae87aa6729d"));
  EXPECT_EQ(vec(crypto::md4(str("message digest"))), hex("d9130a8164549fe818874806e1c7014b"));
  // 80 bytes, more than the 64-byte MD4 block, so this is the case where state has to carry over
  // from one block to the next.
  EXPECT_EQ(vec(crypto::md4(str("12345678901234567890123456789012345678901234567890123456789012345678901234567890"))),
            hex("e33b4ddc9c38f2199c3e7b164fcc0536"));
}

TEST(Crypto, AesCmacMatchesRfc4493) {
  auto key = hex("2b7e151628aed2a6abf7158809cf4f3c");
  // An empty message has no full last block, so CMAC pads it and mixes in the second subkey. The
  // 16-byte message below ends on a full block and takes the first subkey instead.
  EXPECT_EQ(vec(crypto::aes_cmac(key, {})), hex("bb1d6929e95937287fa37d129b756746"));
  EXPECT_EQ(vec(crypto::aes_cmac(key, {hex("6bc1bee22e409f96e93d7e117393172a")})),
            hex("070a16b46b4d4144f79bdd9dd04a287c"));
  // 40 bytes are two full blocks and a half one. Cutting them at 5 puts the seam inside the first
  // block, so the bytes have to be joined across parts before they are ciphered.
  auto m = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e5130c81c46a35ce411");
  // Split across parts, as signing feeds it, gives the same MAC.
  EXPECT_EQ(vec(crypto::aes_cmac(key, {crypto::View(m).first(5), crypto::View(m).subspan(5)})),
            hex("dfa66747de9ae63030ca32611497c827"));
}

// Our SP800-108 counter-mode KDF against OpenSSL's own KBKDF, with the SMB 3 labels.
TEST(Crypto, KdfAgreesWithOpensslKbkdf) {
  auto key = hex("7cd451825d0450d235424e44ba6e78cc");
  // The explicit lengths take in the terminating NUL: 11 characters and the NUL make 12, 7 and the
  // NUL make 8. SMB 3 counts that byte as part of label and context, and without it a different
  // key comes out.
  std::string label("SMB2AESCMAC", 12), context("SmbSign", 8);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "KBKDF", nullptr);
  ASSERT_NE(kdf, nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // KBKDF takes the label under the name of salt and the context under info. The array holds
  // pointers only, so key, label and context must stay alive and unchanged until the derive call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MODE, const_cast<char*>("counter"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_MAC, const_cast<char*>("HMAC"), 0),
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>("SHA256"), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, key.data(), key.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, label.data(), label.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, context.data(), context.size()),
      OSSL_PARAM_construct_end()};
  std::uint8_t want[16];
  // The output length is an input too: the KDF hashes in the number of bits wanted, 128 here, so
  // asking for 32 bytes would not give the same first 16.
  ASSERT_EQ(EVP_KDF_derive(ctx, want, sizeof want, params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  EXPECT_EQ(vec(crypto::kdf(key, str(label), str(context))), std::vector<std::uint8_t>(want, want + 16));
}

TEST(Crypto, AesGcmMatchesKnownAnswerAndBothCiphersRefuseTampering) {
  // McGrew/Viega GCM test case 2: zero key, zero IV, one zero block.
  std::vector<std::uint8_t> key(16, 0), iv(12, 0), data(16, 0);
  std::array<std::uint8_t, 16> tag;
  // seal() works in place: data goes in as plaintext and holds the ciphertext afterwards, with the
  // tag written separately.
  ASSERT_TRUE(crypto::seal(crypto::Cipher::Aes128Gcm, key, iv, {}, data, tag));
  EXPECT_EQ(data, hex("0388dace60b6a392f328c2b971b2fe78"));
  EXPECT_EQ(vec(tag), hex("ab6e47d42cec13bdf53a67b21257bddf"));

  // GMAC is the GCM tag with no plaintext: test case 1 (nothing at all), and associated data split across parts.
  EXPECT_EQ(vec(crypto::aes_gmac(key, iv, {})), hex("58e2fccefa7e3061367f1d57a4e7455a"));
  std::vector<std::uint8_t> aad(1000, 3);
  EXPECT_EQ(vec(crypto::aes_gmac(key, iv, {crypto::View(aad).first(1), crypto::View(aad).subspan(1)})),
            vec(crypto::aes_gmac(key, iv, {aad})));

  for (auto c : {crypto::Cipher::Aes128Ccm, crypto::Cipher::Aes128Gcm}) {
    SCOPED_TRACE(static_cast<int>(c));
    // The nonce length depends on the cipher: SMB 3 uses 11 bytes for CCM and 12 for GCM.
    std::vector<std::uint8_t> nonce(c == crypto::Cipher::Aes128Ccm ? 11 : 12, 7), aad(32, 9);
    std::vector<std::uint8_t> plain(1000);
    for (std::size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<std::uint8_t>(i);
    auto msg = plain;
    std::array<std::uint8_t, 16> t;
    ASSERT_TRUE(crypto::seal(c, hex("000102030405060708090a0b0c0d0e0f"), nonce, aad, msg, t));
    EXPECT_NE(msg, plain);
    // open() also decrypts in place, so each attempt below gets its own copy of the sealed message
    // and msg stays intact for the next.
    auto ok = msg;
    EXPECT_TRUE(crypto::open(c, hex("000102030405060708090a0b0c0d0e0f"), nonce, aad, ok, t));
    EXPECT_EQ(ok, plain);
    auto bad = msg;
    bad[500] ^= 1;
    EXPECT_FALSE(crypto::open(c, hex("000102030405060708090a0b0c0d0e0f"), nonce, aad, bad, t));
    // Here the ciphertext and tag are the genuine ones and only the associated data differs by a
    // bit, which shows that the tag covers it as well.
    auto bad_aad = aad;
    bad_aad[0] ^= 1;
    auto again = msg;
    EXPECT_FALSE(crypto::open(c, hex("000102030405060708090a0b0c0d0e0f"), nonce, bad_aad, again, t));
  }
}

// The NTLMv2 example published in MS-NLMP (section 4.2.4): user "User", domain "Domain", password "Password".
TEST(Ntlm, V2MatchesThePublishedExample) {
  auto key = ntlm::ntowfv2("Password", "User", "Domain");
  ASSERT_TRUE(key);
  EXPECT_EQ(vec(*key), hex("0c868a403bfd7a93a3001ef22ef02e3f"));

  std::array<std::uint8_t, 8> server{0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef}, client;
  client.fill(0xaa);
  // AV pairs, each a little-endian id and byte length before the value: 0200 0c00 is id 2 with 12
  // bytes, "Domain" in UTF-16LE, then id 1 with "Server", then the all-zero terminator.
  auto av = hex("02000c0044006f006d00610069006e00" "01000c00530065007200760065007200" "00000000");
  auto v = ntlm::compute_v2(*key, server, client, 0, av, false);
  EXPECT_EQ(vec(v.nt_proof), hex("68cd0ab851e51c96aabc927bebef6a1c"));
  // The LMv2 response is a 16-byte HMAC followed by the client challenge itself, hence the eight
  // aa bytes at the end.
  EXPECT_EQ(v.lm_response, hex("86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa"));
  EXPECT_EQ(vec(v.session_base_key), hex("8de40ccadbc14a82f15cb0ad0de95ca3"));

  // Key exchange: the client's random session key travels encrypted with RC4 under the session
  // base key. apply() overwrites its argument, so random holds the encrypted key when it is
  // compared.
  std::vector<std::uint8_t> random(16, 0x55);
  crypto::Rc4 rc4(v.session_base_key);
  rc4.apply(random);
  EXPECT_EQ(random, hex("c5dad2544fc9799094ce1ce90bc9d03e"));
}

TEST(Ntlm, UserNameIsUpperCasedBeyondAscii) {
  // The one-way function upper-cases the user name only: "émile" and "ÉMILE" give the same key, the domain does not.
  EXPECT_EQ(vec(*ntlm::ntowfv2("pw", "émile", "Dom")), vec(*ntlm::ntowfv2("pw", "ÉMILE", "Dom")));
  EXPECT_NE(vec(*ntlm::ntowfv2("pw", "user", "dom")), vec(*ntlm::ntowfv2("pw", "user", "DOM")));
  // The bytes ff and fe never occur in UTF-8, so this password has no UTF-16 form to hash and the
  // function returns nothing instead of a key.
  EXPECT_FALSE(ntlm::ntowfv2(std::string("\xff\xfe"), "user", ""));
}

namespace {

// A CHALLENGE message with the given target info placed at ti_off (declared length ti_len).
std::vector<std::uint8_t> challenge(std::vector<std::uint8_t> ti, std::uint32_t ti_off = 48,
                                    std::optional<std::uint16_t> ti_len = {}) {
  // The fixed part adds up to 48 bytes: signature and type 12, target name fields 8, flags 4,
  // server challenge 8, reserved 8, target info fields 8. That is why the default ti_off of 48
  // points right at the appended list.
  std::vector<std::uint8_t> m = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0, 2, 0, 0, 0};
  m.insert(m.end(), {0, 0, 0, 0, 48, 0, 0, 0});        // target name: empty
  m.insert(m.end(), {0x15, 0x82, 0x8a, 0xe2});         // flags
  m.insert(m.end(), {1, 2, 3, 4, 5, 6, 7, 8});         // server challenge
  m.insert(m.end(), 8, 0);                              // reserved
  // ti_len changes only the declared length, never the bytes appended, so a caller can make the
  // header disagree with the payload.
  std::uint16_t len = ti_len.value_or(static_cast<std::uint16_t>(ti.size()));
  m.insert(m.end(), {static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                     static_cast<std::uint8_t>(len), static_cast<std::uint8_t>(len >> 8),
                     static_cast<std::uint8_t>(ti_off), static_cast<std::uint8_t>(ti_off >> 8), 0, 0});
  m.insert(m.end(), ti.begin(), ti.end());
  return m;
}

}  // namespace

TEST(Ntlm, ChallengeParserRefusesWhatDoesNotFit) {
  auto ts = hex("07000800" "0011223344556677" "00000000");
  auto good = ntlm::parse_challenge(challenge(ts));
  ASSERT_TRUE(good);
  // The value bytes 00 11 ... 77 are little-endian, so the last one, 77, becomes the most
  // significant.
  EXPECT_EQ(good->timestamp, 0x7766554433221100ull);
  EXPECT_EQ(good->server_challenge[0], 1);

  // The first case declares 40 bytes at offset 48, up to 88, while the message with its 16-byte
  // list ends at 64. In the third the pair claims 32 bytes and only 6 follow.
  struct Case {
    const char* why;
    std::vector<std::uint8_t> msg;
  } bad[] = {
      {"target info past the end", challenge(ts, 48, 40)},
      {"target info offset past the end", challenge(ts, 4000)},
      {"AV pair longer than the list", challenge(hex("01002000" "4100" "00000000"))},
      {"no MsvAvEOL", challenge(hex("01000200" "4100"))},
      {"bytes after MsvAvEOL", challenge(hex("00000000" "01000200" "4100"))},
      {"timestamp of the wrong size", challenge(hex("07000400" "00112233" "00000000"))},
      {"truncated header", [&] {
         auto m = challenge(ts);
         // 30 bytes end inside the server challenge, which occupies 24 to 31.
         m.resize(30);
         return m;
       }()},
      {"wrong message type", [&] {
         auto m = challenge(ts);
         // Byte 8 is the low byte of the message type. 3 is AUTHENTICATE, which a client sends and
         // never receives.
         m[8] = 3;
         return m;
       }()},
  };
  for (auto& c : bad) EXPECT_FALSE(ntlm::parse_challenge(c.msg)) << c.why;
}

TEST(Ntlm, AuthenticateCarriesMicWhenTheServerSentATimestamp) {
  auto ts = hex("02000c0044006f006d00610069006e00" "07000800" "0011223344556677" "00000000");
  auto cmsg = challenge(ts);
  auto ch = ntlm::parse_challenge(cmsg);
  ASSERT_TRUE(ch);
  ntlm::Inputs in;
  in.user = "User";
  in.domain = "Domain";
  in.workstation = "WS";
  in.response_key = *ntlm::ntowfv2("Password", "User", "Domain");
  in.client_challenge.fill(0xaa);
  // Fixed in place of random bytes, so that the exported session key can be checked against a
  // known value further down.
  in.random_session_key.fill(0x55);
  auto neg = ntlm::negotiate_message();
  // The raw NEGOTIATE and CHALLENGE bytes are passed along with the parsed challenge because the
  // MIC is computed over them exactly as they went over the wire.
  auto a = ntlm::authenticate(neg, cmsg, *ch, in);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->has_mic);
  auto& m = a->message;
  // The MIC sits at 72 to 87, after 64 bytes of fixed fields and 8 of version, so anything shorter
  // than 88 would make the ranges below run past the end.
  ASSERT_GE(m.size(), 88u);
  // MIC = HMAC_MD5(exported key, NEGOTIATE || CHALLENGE || AUTHENTICATE with the MIC zeroed).
  std::vector<std::uint8_t> zeroed = m;
  std::fill(zeroed.begin() + 72, zeroed.begin() + 88, 0);
  auto want = crypto::hmac_md5(a->exported_session_key, {neg, cmsg, zeroed});
  EXPECT_TRUE(std::equal(want.begin(), want.end(), m.begin() + 72));
  EXPECT_EQ(vec(a->exported_session_key), std::vector<std::uint8_t>(16, 0x55));
  // With a timestamp the LM response is 24 zero bytes.
  std::uint16_t lm_len = m[12] | (m[13] << 8);
  // Only the low two bytes of the four-byte offset are read, enough for a message this small.
  std::uint32_t lm_off = m[16] | (m[17] << 8);
  ASSERT_EQ(lm_len, 24);
  EXPECT_TRUE(std::all_of(m.begin() + lm_off, m.begin() + lm_off + 24, [](auto b) { return b == 0; }));
}
