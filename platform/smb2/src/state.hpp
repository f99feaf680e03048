#pragma once
// The inside of a Connection: negotiated parameters, session keys, message ids and credits, and the one place where
// messages are signed, encrypted, sent, received, decrypted and verified.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/smb2/client.hpp"
#include "platform/smb2/src/crypto.hpp"
#include "platform/smb2/src/messages.hpp"
#include "platform/smb2/src/transport.hpp"

namespace kw_platform::smb2 {

struct Reply {
  wire::Frame frame;
  std::size_t offset = 0;  // where the SMB2 message starts in frame (after a transform header)
  msg::Header h;
  wire::View message() const { return wire::View(frame).subspan(offset); }
};

inline Error make_error(ErrorKind k, std::string detail) { return Error{k, 0, std::move(detail)}; }
inline std::unexpected<Error> fail(ErrorKind k, std::string detail) {
  return std::unexpected(make_error(k, std::move(detail)));
}

struct Connection::State {
  Socket sock;
  Options opt;
  std::string host;
  TestHooks hooks;

  // NEGOTIATE
  std::uint16_t dialect = 0;
  std::uint16_t security_mode = 0;  // what we offered
  std::uint32_t capabilities = 0;   // what we offered
  std::vector<std::uint16_t> dialects;
  std::array<std::uint8_t, 16> client_guid{}, server_guid{};
  std::uint16_t server_security_mode = 0;
  std::uint32_t server_capabilities = 0;
  std::uint32_t max_read = 65536, max_write = 65536, max_transact = 65536;
  crypto::Cipher cipher = crypto::Cipher::None;
  std::uint16_t signing_algorithm = 0;  // 0 HMAC-SHA256 (2.x), 1 AES-CMAC (3.x), 2 AES-GMAC (3.1.1 when chosen)
  std::array<std::uint8_t, 64> preauth{};
  wire::Bytes server_blob;

  // Session
  std::uint64_t session_id = 0;
  bool keys = false;          // signing (and encryption) keys are in place
  bool signing = false;       // requests are signed and replies must be
  bool encrypt_all = false;   // the session encrypts everything
  bool validated = false;     // 3.0/3.0.2 negotiate validated
  crypto::Key16 session_key{}, signing_key{}, encryption_key{}, decryption_key{};

  // Message flow
  std::uint64_t next_mid = 0;
  std::uint32_t credits = 1;
  struct Sent {
    std::uint16_t command;
    std::uint64_t session_id;
    bool encrypted;
  };
  std::map<std::uint64_t, Sent> in_flight;  // by message id
  std::map<std::uint64_t, Reply> ready;
  std::uint64_t nonce_counter = 0;
  std::array<std::uint8_t, 8> nonce_salt{};
  std::optional<Error> broken;
  std::vector<wire::Frame> spare;  // receive buffers given back, reused so large replies cost no new pages

  // Gives a reply's buffer back for reuse.
  void recycle(Reply&& r) {
    if (spare.size() < 16) spare.push_back(std::move(r.frame));
  }

  ~State();

  bool multi_credit() const { return dialect >= 0x0210 && (server_capabilities & msg::CAP_LARGE_MTU); }
  std::uint16_t charge(std::uint32_t payload) const;
  bool smb3() const { return dialect >= 0x0300; }

  Result<std::uint64_t> send(msg::Request& q);
  // Sends the requests as one compound message (a request marked related acts on the file of the one before it);
  // their message ids in order. Their replies are awaited one by one like any other.
  Result<std::vector<std::uint64_t>> send_chain(std::span<msg::Request> chain);
  Result<Reply> await(std::uint64_t mid);
  Result<Reply> call(msg::Request& q);
  // Reads and dispatches one incoming message (waiting at most the reply limit for it).
  Result<void> pump();
  // Checks one reply message (of a frame, or of a compound reply) against its request and files it as ready.
  Result<void> take(Reply r, bool encrypted);

  void derive_keys(wire::View preauth_hash);
  void wipe_keys();
  // The signature of a message (header with a zeroed signature field, then the rest in parts).
  std::array<std::uint8_t, 16> sign(std::initializer_list<wire::View> parts) const;
  Error broke(Error e);  // the connection is unusable from now on
  Result<void> usable() const;
};

// A path below the share root as the server wants it: "\" separated, no leading separator, UTF-16LE.
Result<wire::Bytes> share_path(std::string_view path);

// Failure NT status of a reply as an Error ("STATUS_... in CREATE").
Error status_error(const Reply& r);

}  // namespace kw_platform::smb2
