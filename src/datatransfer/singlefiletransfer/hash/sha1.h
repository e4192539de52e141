// SHA-1 whose running state can be taken at any point and resumed later, also in another
// process: the state at a part's offset travels with the part of a parallel upload, so the
// drive service can hash parts that arrive out of order. Built on OpenSSL's SHA_CTX (SHA-NI
// where the CPU has it).
#pragma once

#include <openssl/sha.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/context/context.h"
#include "base/error/error.h"

namespace zelsdk::client {
struct SHA1CTX;
}

namespace datatransfer::singlefiletransfer::hash {

// The complete state of a SHA-1 computation.
struct Sha1State {
  std::array<uint32_t, 5> h{};  // chaining values after the last complete 64-byte block
  std::array<uint8_t, 64> x{};  // bytes of the block not yet complete
  int nx = 0;                   // bytes of `x` in use, 0 to 63
  uint64_t len = 0;             // bytes hashed so far

  friend bool operator==(const Sha1State&, const Sha1State&) = default;
};

// The SHA-1 initial chaining values (h0 to h4).
inline constexpr std::array<uint32_t, 5> kSha1InitialH = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu,
                                                          0x10325476u, 0xC3D2E1F0u};

// A running SHA-1. Copyable: a copy continues independently from the same point.
class Sha1 {
 public:
  Sha1();  // empty: the state of no bytes hashed
  // Resumes from a saved state; fails when `nx` is outside 0..63 or disagrees with `len`.
  static base::Result<Sha1> Resume(const Sha1State& state);

  void Update(const void* data, size_t len);
  void Update(std::string_view data) { Update(data.data(), data.size()); }

  // The state after everything fed so far.
  Sha1State State() const;
  // Bytes fed so far.
  uint64_t Length() const;
  // The digest of everything fed so far; the computation may go on afterwards.
  std::array<uint8_t, 20> Sum() const;
  // Sum() as 40 lower-case hexadecimal digits.
  std::string HexSum() const;

 private:
  SHA_CTX ctx_;
};

// Feeds the `length` bytes of the file open as `fd` (at `path`, for the texts) that start at
// `offset` into `sum`, in positioned reads of up to `buf`'s size: whoever else reads the same
// descriptor meanwhile is not disturbed. A file that ends first is no error. Gives the bytes
// fed, and the read's error, or an error when `ctx` ends between two reads.
std::pair<int64_t, base::Error> FeedFile(const base::Context& ctx, int fd, const std::string& path,
                                         int64_t offset, int64_t length, Sha1& sum,
                                         std::span<char> buf);

// The SHA-1 of the whole file open as `fd` (at `path`, for the texts) as 40 upper-case
// hexadecimal digits (the form the drive service compares), read from its start in 512 KiB
// positioned reads. Failures to read carry the system error; a context that ends between two
// reads ends the hashing with an error.
base::Result<std::string> FileSha1(const base::Context& ctx, int fd, const std::string& path);

// The drive service's form of a state taken at a block boundary: the five chaining values and
// the offset. The state must hold no partial block (`nx` 0): parts of parallel uploads start
// at multiples of 64 bytes.
base::Result<zelsdk::client::SHA1CTX> ToSha1Ctx(const Sha1State& state, int64_t partOffset);
// The state a SHA1CTX stands for (used by whoever receives parts: the fakes of the tests).
// Fails when `H` does not hold five 32-bit values or the offset is negative or not a
// multiple of 64.
base::Result<Sha1State> FromSha1Ctx(const zelsdk::client::SHA1CTX& ctx);

}  // namespace datatransfer::singlefiletransfer::hash
