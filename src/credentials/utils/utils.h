// Helpers of the token requests: nonces, timestamps, form encoding, signatures, and the mark that
// stands for a secret in messages.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "base/time/time.h"

// OpenSSL's key type, declared here so that this header does not pull in OpenSSL.
struct evp_pkey_st;

namespace credentials::utils {

// Fills the whole span from the system's secure random source; returns the bytes written or an
// error. Default: OpenSSL's RAND_bytes. Replace only before any use (tests do).
extern std::function<base::Result<size_t>(std::span<uint8_t>)> hookRead;
// The RSA signing step: PKCS #1 v1.5 signature of the SHA-256 digest of `source` under `key`,
// as raw bytes. Default: OpenSSL's EVP_DigestSign. Replace only before any use.
extern std::function<base::Result<std::string>(evp_pkey_st* key, std::string_view source)> hookRSA;

// A fresh nonce: 32 lower-case hexadecimal digits, shaped as a version-2 UUID without dashes.
// Fails only when the secure random source does.
base::Result<std::string> GetUUID();

// `n` letters drawn uniformly from a-z and A-Z with the process-wide pseudo-random generator
// (safe from any thread); n <= 0 gives the empty text.
std::string RandStringBytes(int n);

// Standard Base64 of HMAC-SHA1(source) under the key `secret`.
std::string ShaHmac1(std::string_view source, std::string_view secret);

// Standard Base64 of the RSA PKCS #1 v1.5 signature of SHA-256(source). `secret` is the Base64
// body of a PKCS #8 private key (line breaks allowed). Fails when it is not Base64, not PKCS #8,
// not an RSA key, or when signing fails; no error text carries key material.
base::Result<std::string> Sha256WithRsa(std::string_view source, std::string_view secret);

// UTC time as "2006-01-02T15:04:05Z", to the second.
std::string FormatISO8601(std::chrono::system_clock::time_point t);
// The current time in that form.
std::string GetTimeInFormatISO8601();
// Reads that form (UTC, the letter Z; a fraction of a second is accepted); anything else fails.
base::Result<base::UnixTime> ParseISO8601(std::string_view text);

// The pairs sorted by key, each key and value form-encoded (blank as '+', bytes other than
// letters, digits, '-', '_', '.', '~' as %XX), written key=value and joined by '&'.
std::string GetURLFormedMap(const std::map<std::string, std::string>& source);

// What a message shows in place of a secret: whether it is empty, never the value.
std::string_view SecretMark(std::string_view secret);

}  // namespace credentials::utils
