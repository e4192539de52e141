/*
 * Turns OpenSSL's digests and keys, and the base text and time helpers, into text that a request
 * can carry. GetUUID reads a seed through hookRead, adds letters from RandStringBytes and hashes
 * the two together; Sha256WithRsa decodes and checks a key, then hands it to hookRSA. Both run
 * whatever function the hook holds at the time of the call, and no lock guards the hooks: the one
 * mutex here covers only the letter generator. Where an OpenSSL call in the random, key or signing
 * steps fails, its queued reason goes into the returned error.
 */
#include "credentials/utils/utils.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <array>
#include <climits>
#include <memory>
#include <mutex>
#include <random>

#include "base/text/text.h"
#include "base/time/clock.h"
#include "base/time/time.h"

namespace credentials::utils {

namespace {

// The text of OpenSSL's most recent error (its queue is emptied), for error messages.
std::string opensslErrorText() {
  // ERR_get_error takes the oldest entry of the calling thread's queue. The clear drops the rest,
  // so that they cannot turn up in the message of a later, unrelated failure.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  std::array<char, 256> buf{};
  // Cuts a longer text to fit and ends it with a zero byte, so the buffer can be returned as a C
  // string.
  ERR_error_string_n(code, buf.data(), buf.size());
  return buf.data();
}

// These deleters let unique_ptr free the OpenSSL objects on every early return of the signing
// code.
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct P8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};

// A hook may report fewer bytes than asked without an error. That counts as a failure too, since
// the tail of `out` would otherwise keep its old content and weaken the seed.
base::Error safeRandom(std::span<uint8_t> out) {
  auto n = hookRead(out);
  if (!n) return n.error();
  if (*n != out.size())
    return base::Errorf("secure random source gave {} of {} bytes", *n, out.size());
  return {};
}

// The first 16 bytes of MD5(data), shaped as a UUID of version 2 with the RFC 4122 variant.
std::array<uint8_t, 16> newFromHash(std::string_view data) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md.data(), &len, EVP_md5(), nullptr);
  std::array<uint8_t, 16> u{};
  std::copy_n(md.begin(), u.size(), u.begin());
  // The high half of byte 6 becomes 2 and the top two bits of byte 8 become 10; for example 0xAB
  // turns into 0x2B and 0xFF into 0xBF.
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x20);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return u;
}

}  // namespace

std::function<base::Result<size_t>(std::span<uint8_t>)> hookRead =
    [](std::span<uint8_t> out) -> base::Result<size_t> {
  // RAND_bytes takes its length as an int, so a larger span is refused before the cast could
  // change its size.
  if (out.size() > static_cast<size_t>(INT_MAX))
    return base::Fail(base::NewError("random read too large"));
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) {
    return base::Fail(base::NewError("secure random source failed: " + opensslErrorText()));
  }
  return out.size();
};

std::function<base::Result<std::string>(evp_pkey_st*, std::string_view)> hookRSA =
    [](evp_pkey_st* key, std::string_view source) -> base::Result<std::string> {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t len = 0;
  auto data = reinterpret_cast<const unsigned char*>(source.data());
  // With a null output the first EVP_DigestSign only reports the room a signature may need; the
  // second call below writes it.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, data, source.size()) != 1) {
    return base::Fail(base::NewError("rsa: signing failed: " + opensslErrorText()));
  }
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, data,
                     source.size()) != 1) {
    return base::Fail(base::NewError("rsa: signing failed: " + opensslErrorText()));
  }
  // The second call sets `len` to the bytes really written, which may be fewer than the room
  // reported.
  sig.resize(len);
  return sig;
};

// Hashes 32 bytes, 16 from the secure source and 16 letters, into 16 bytes, which give 32
// hexadecimal digits.
base::Result<std::string> GetUUID() {
  std::array<uint8_t, 16> seed{};
  if (auto err = safeRandom(seed)) return base::Fail(err);
  std::string data(reinterpret_cast<const char*>(seed.data()), seed.size());
  data += RandStringBytes(16);
  return base::text::HexEncode(newFromHash(data));
}

std::string RandStringBytes(int n) {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // The process-wide generator; the mutex serialises its callers.
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  // Must come before the cast to size_t, where a negative count would become a huge length.
  if (n <= 0) return {};
  // Both ends are included, so the indexes run from 0 to 51.
  std::uniform_int_distribution<size_t> pick(0, kLetters.size() - 1);
  std::string out(static_cast<size_t>(n), '\0');
  std::lock_guard lock(mu);
  for (auto& c : out) c = kLetters[pick(gen)];
  return out;
}

std::string ShaHmac1(std::string_view source, std::string_view secret) {
  std::array<uint8_t, EVP_MAX_MD_SIZE> md{};
  unsigned int len = 0;
  // The digest is 20 bytes for SHA-1, hence 28 Base64 characters.
  HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(source.data()), source.size(), md.data(), &len);
  return base::text::Base64Encode(std::span<const uint8_t>(md.data(), len));
}

base::Result<std::string> Sha256WithRsa(std::string_view source, std::string_view secret) {
  auto der = base::text::Base64Decode(secret);
  if (!der) return base::Fail(base::Wrap(der.error(), "private key is not valid Base64"));
  // d2i moves the pointer it is given, so it gets this copy; the decoded bytes stay owned by
  // `der`.
  auto p = reinterpret_cast<const unsigned char*>(der->data());
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, P8Free> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size())));
  if (!p8) {
    return base::Fail(base::NewError("private key is not a PKCS #8 key: " + opensslErrorText()));
  }
  std::unique_ptr<EVP_PKEY, PkeyFree> key(EVP_PKCS82PKEY(p8.get()));
  if (!key) {
    return base::Fail(base::NewError("private key is not a PKCS #8 key: " + opensslErrorText()));
  }
  // Checked before signing because EVP_DigestSign also accepts other key types, such as EC, and
  // would return a signature of another scheme.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return base::Fail(base::NewError("private key is not an RSA key"));
  }
  auto sig = hookRSA(key.get(), source);
  if (!sig) return base::Fail(sig.error());
  return base::text::Base64Encode(*sig);
}

std::string FormatISO8601(std::chrono::system_clock::time_point t) {
  // Floor drops the fraction toward the past, also before 1970: half a second before the epoch
  // becomes 23:59:59, not 00:00:00.
  return base::FormatRFC3339Nano(base::FromSysTime(std::chrono::floor<std::chrono::seconds>(t)));
}

std::string GetTimeInFormatISO8601() { return FormatISO8601(base::RealClock().Now()); }

base::Result<base::UnixTime> ParseISO8601(std::string_view text) {
  // RFC 3339 in UTC only: the letter Z in place of an offset (a fraction of a second may come
  // before it).
  if (!text.ends_with('Z')) {
    return base::Fail(base::Errorf("cannot parse time {:?} as 2006-01-02T15:04:05Z", text));
  }
  return base::ParseRFC3339(text);
}

// The map orders keys by byte value, so upper-case keys come before lower-case ones.
std::string GetURLFormedMap(const std::map<std::string, std::string>& source) {
  std::string out;
  for (const auto& [key, value] : source) {
    // Empty only before the first pair, since even an empty key and value add '='.
    if (!out.empty()) out.push_back('&');
    out += base::text::QueryEscape(key);
    out.push_back('=');
    out += base::text::QueryEscape(value);
  }
  return out;
}

std::string_view SecretMark(std::string_view secret) {
  return secret.empty() ? "<empty>" : "<redacted>";
}

}  // namespace credentials::utils
