/*
 * Parses PEM text with OpenSSL, either filtering a bundle down to its usable certificates or
 * confirming that a certificate and a private key belong together. Input is read through in-memory
 * BIOs, and every OpenSSL object is held by a unique_ptr so that early returns free it. Failed
 * parses leave entries in OpenSSL's per-thread error queue, so the failure paths empty it before
 * returning; otherwise later TLS calls on the same thread could mistake them for their own.
 */
#include "base/http/pem.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "base/http/http.h"

namespace base::http::internal {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
// For buffers that OpenSSL allocates and hands over, which must go back through its own allocator.
struct OpensslFree {
  void operator()(void* p) const { OPENSSL_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads the caller's bytes in place without copying, so `text` must outlive it.
BioPtr memoryBio(std::string_view text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// The reason of the last OpenSSL error, and the error queue emptied.
std::string opensslReason() {
  unsigned long code = ERR_peek_last_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    // OpenSSL returns null for a code it has no text for, and a std::string must not be built from
    // null.
    reason = r ? r : "unknown error";
  }
  ERR_clear_error();
  return reason;
}

}  // namespace

Result<std::string> ReadableCertificates(std::string_view pem) {
  BioPtr in = memoryBio(pem);
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!in || !out) return Fail(NewError("reading root certificates: out of memory"));
  int count = 0;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    // Each call moves on to the next PEM block; running out of blocks also counts as an error,
    // which is cleared after the loop.
    if (PEM_read_bio(in.get(), &name, &header, &data, &len) != 1) break;
    // Ownership is taken before the first `continue`, so skipped blocks are freed too.
    std::unique_ptr<char, OpensslFree> n(name), h(header);
    std::unique_ptr<unsigned char, OpensslFree> d(data);
    if (std::strcmp(name, PEM_STRING_X509) != 0) continue;
    // d2i_X509 advances the pointer it is given, hence the separate copy.
    const unsigned char* p = data;
    X509Ptr cert(d2i_X509(nullptr, &p, len));
    if (!cert) continue;
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) continue;
    ++count;
  }
  ERR_clear_error();
  if (count == 0) return Fail(ErrNoRootCertificate);
  char* buf = nullptr;
  // `buf` points into memory owned by `out`, so the text is copied into the returned string before
  // `out` is freed.
  long size = BIO_get_mem_data(out.get(), &buf);
  return std::string(buf, static_cast<size_t>(size));
}

Error CheckKeyPair(std::string_view cert_pem, std::string_view key_pem) {
  BioPtr cb = memoryBio(cert_pem);
  // Reads the first certificate in the text; any that follow it are not looked at.
  X509Ptr cert(cb ? PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    // Called just to empty the queue; the reason is dropped.
    opensslReason();
    return NewError("client certificate: no PEM certificate could be read");
  }
  BioPtr kb = memoryBio(key_pem);
  // An empty passphrase callback: an encrypted key fails instead of prompting on a terminal.
  static pem_password_cb* const noPassphrase = [](char*, int, int, void*) { return 0; };
  KeyPtr key(kb ? PEM_read_bio_PrivateKey(kb.get(), nullptr, noPassphrase, nullptr) : nullptr);
  if (!key) {
    std::string reason = opensslReason();
    return Errorf("client key: no PEM private key could be read{}{}", reason.empty() ? "" : ": ",
                  reason);
  }
  // Compares the certificate's public key with the one belonging to the private key.
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    opensslReason();
    return NewError("client certificate: private key does not match public key");
  }
  return Error();
}

}  // namespace base::http::internal
