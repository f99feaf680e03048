// Trust anchors from a PEM file, decoded with OpenSSL so that a damaged file fails when the client is built,
// not at some later handshake.
#include "storage/https/client.hpp"
#include "storage/local_file.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

namespace kw_storage::https {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct OpenSslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// Blocks with other labels, such as a private key, are skipped by the caller rather than refused.
bool is_certificate(const char* name) {
  return std::strcmp(name, PEM_STRING_X509) == 0 || std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0 ||
         std::strcmp(name, PEM_STRING_X509_OLD) == 0;
}

bool only_space(const std::string& s) {
  return s.find_first_not_of(" \t\r\n") == std::string::npos;
}

std::expected<std::string, TransferError> read_file(const std::filesystem::path& file) {
  auto f = LocalFile::open_read(file);
  if (!f) return std::unexpected(TransferError::io_error(f.error()));
  std::string text;
  std::uint8_t buf[16384];
  for (;;) {
    auto n = f->read(buf);
    if (!n) return std::unexpected(TransferError::io_error(n.error()));
    if (*n == 0) return text;
    text.append(reinterpret_cast<const char*>(buf), *n);
  }
}

}  // namespace

// A blank file gives zero anchors without an error, as does one whose blocks are all of other
// types; `Client::send` then refuses every request. Text without a single PEM block is an error.
std::expected<Anchors, TransferError> read_anchors(const std::filesystem::path& file) {
  auto text = read_file(file);
  if (!text) return std::unexpected(text.error());
  if (only_space(*text)) return Anchors{};

  // This BIO reads `text` in place, so `text` must outlive it.
  BioPtr in(BIO_new_mem_buf(text->data(), static_cast<int>(text->size())));
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out || text->size() > static_cast<std::size_t>(INT32_MAX)) {
    return std::unexpected(TransferError::remote());
  }
  Anchors result;
  std::size_t blocks = 0;
  // The loop's end is judged from the last queued error, so one left by earlier OpenSSL calls must
  // not be there.
  ERR_clear_error();
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) {
      unsigned long err = ERR_peek_last_error();
      bool end = ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE;
      ERR_clear_error();
      // The end of the blocks shows as "no start line"; anything else is a damaged block.
      if (!end || blocks == 0) return std::unexpected(TransferError::remote());
      break;
    }
    // Owned before the label is looked at, so that skipping a block or returning early frees all
    // three buffers.
    std::unique_ptr<char, OpenSslFree> name_owner(name);
    std::unique_ptr<char, OpenSslFree> header_owner(header);
    std::unique_ptr<unsigned char, OpenSslFree> data_owner(data);
    ++blocks;
    if (!is_certificate(name)) continue;
    // Decoding advances `p` and leaves `data` for its owner to free. A trusted certificate carries
    // trust settings after the certificate itself, which only the AUX decoder consumes; with the
    // plain one `p` would stop short of the end and the block would be refused.
    const unsigned char* p = data;
    std::unique_ptr<X509, X509Free> cert(std::strcmp(name, PEM_STRING_X509_TRUSTED) == 0
                                             ? d2i_X509_AUX(nullptr, &p, len)
                                             : d2i_X509(nullptr, &p, len));
    if (!cert || p != data + len) return std::unexpected(TransferError::remote());
    // Written anew as a plain certificate: trust settings, and text around the blocks, do not
    // reach the result.
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return std::unexpected(TransferError::remote());
    ++result.count;
  }
  // `bytes` points into memory that `out` owns, hence the copy; with no certificates `pem` stays
  // empty.
  char* bytes = nullptr;
  long n = BIO_get_mem_data(out.get(), &bytes);
  if (n > 0) result.pem.assign(bytes, static_cast<std::size_t>(n));
  return result;
}

}  // namespace kw_storage::https
