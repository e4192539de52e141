// Copyable SHA-1 states in the forms the drive service knows: the chaining values with the
// part's offset (SHA1CTX, sent with each part of a parallel upload) and a full JSON record of
// the state (YMTSha1Ctx, Base64-encoded).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error/error.h"
#include "datatransfer/singlefiletransfer/hash/sha1.h"

namespace datatransfer::singlefiletransfer::zel::upload {

// A copyable hash state.
class YmtHash {
 public:
  virtual ~YmtHash() = default;
  virtual void FromHash(const hash::Sha1& h) = 0;
  virtual std::string GetHashType() const = 0;
  // Fails when the state holds part of a block (the part's offset is not a multiple of 64).
  virtual base::Result<zelsdk::client::SHA1CTX> ToSha1Ctx(int64_t offset) const = 0;
};

// The complete state of a running SHA-1.
class YMTSha1Digest final : public YmtHash {
 public:
  void FromHash(const hash::Sha1& h) override { state_ = h.State(); }
  std::string GetHashType() const override { return "sha1"; }
  base::Result<zelsdk::client::SHA1CTX> ToSha1Ctx(int64_t offset) const override;
  // Base64 of {"hash_type","h0".."h4","Nl","Nh","data","num"}, every value a JSON string.
  base::Result<std::string> ToBase64JsonCtx() const;
  const hash::Sha1State& State() const { return state_; }

 private:
  hash::Sha1State state_ = initialState();
  static hash::Sha1State initialState();
};

hash::Sha1 getSumHash();
std::unique_ptr<YmtHash> GetYmtHash();

}  // namespace datatransfer::singlefiletransfer::zel::upload
