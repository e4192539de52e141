/*
 * Writes a saved SHA-1 state either as a chaining context, built by hash::ToSha1Ctx, or as JSON
 * text in Base64. A digest starts from the state of a fresh hash until FromHash replaces it with
 * that of a running one.
 */
#include "datatransfer/singlefiletransfer/zel/upload/sha1_digest.h"

#include <fmt/format.h>

#include "base/text/text.h"
#include "zel-sdk/client/models.h"

namespace datatransfer::singlefiletransfer::zel::upload {

namespace {

// A JSON string member; the values are digits and Base64, which need no escaping.
void member(std::string& out, const char* key, const std::string& value) {
  // At size 1 only the opening brace is there, so the first member gets no comma.
  if (out.size() > 1) out += ',';
  out += fmt::format("\"{}\":\"{}\"", key, value);
}

}  // namespace

hash::Sha1State YMTSha1Digest::initialState() { return hash::Sha1().State(); }

base::Result<zelsdk::client::SHA1CTX> YMTSha1Digest::ToSha1Ctx(int64_t offset) const {
  return hash::ToSha1Ctx(state_, offset);
}

base::Result<std::string> YMTSha1Digest::ToBase64JsonCtx() const {
  // The length goes out in bits, split into 32-bit halves: 2^30 bytes are 2^33 bits, so Nl is 0
  // and Nh is 2.
  const uint64_t bits = state_.len * 8;
  std::string json = "{";
  member(json, "hash_type", GetHashType());
  const char* names[] = {"h0", "h1", "h2", "h3", "h4"};
  for (size_t i = 0; i < 5; ++i) member(json, names[i], std::to_string(state_.h[i]));
  member(json, "Nl", std::to_string(bits & 0xFFFFFFFFu));
  member(json, "Nh", std::to_string(bits >> 32));
  // Bytes not yet filling a 64-byte block: after 100 bytes, 36 are left over, so data holds those
  // and num is 36.
  member(json, "data",
         state_.nx > 0 ? base::text::Base64Encode(std::span<const uint8_t>(
                             state_.x.data(), static_cast<size_t>(state_.nx)))
                       : std::string());
  member(json, "num", std::to_string(state_.nx));
  json += '}';
  return base::text::Base64Encode(json);
}

hash::Sha1 getSumHash() { return hash::Sha1(); }

std::unique_ptr<YmtHash> GetYmtHash() { return std::make_unique<YMTSha1Digest>(); }

}  // namespace datatransfer::singlefiletransfer::zel::upload
