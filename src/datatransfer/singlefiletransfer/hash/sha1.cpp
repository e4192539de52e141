// The low-level SHA-1 interface is deprecated in OpenSSL 3 but is the one that exposes the
// running state (EVP hides it); it is kept there for exactly this use.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "datatransfer/singlefiletransfer/hash/sha1.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <vector>

#include "base/error/system_error.h"
#include "base/text/text.h"

namespace datatransfer::singlefiletransfer::hash {

Sha1::Sha1() { SHA1_Init(&ctx_); }

base::Result<Sha1> Sha1::Resume(const Sha1State& state) {
  // The waiting count must be 0 to 63 and equal the length modulo 64: after 70 bytes it is 6. The
  // copy into the block buffer below relies on this bound.
  if (state.nx < 0 || state.nx >= 64 || state.len % 64 != static_cast<uint64_t>(state.nx)) {
    return base::Fail(base::Errorf("sha1: saved state is inconsistent: {} bytes hashed, {} waiting",
                                   state.len, state.nx));
  }
  Sha1 s;
  SHA_CTX& c = s.ctx_;
  c.h0 = state.h[0];
  c.h1 = state.h[1];
  c.h2 = state.h[2];
  c.h3 = state.h[3];
  c.h4 = state.h[4];
  // OpenSSL counts bits in two 32-bit words: 536,870,912 bytes are 2^32 bits, giving Nl = 0 and Nh
  // = 1.
  const uint64_t bits = state.len * 8;
  c.Nl = static_cast<SHA_LONG>(bits & 0xFFFFFFFFu);
  c.Nh = static_cast<SHA_LONG>(bits >> 32);
  std::memset(c.data, 0, sizeof c.data);
  // OpenSSL keeps the waiting bytes in input order in the byte view of `data`.
  std::memcpy(c.data, state.x.data(), static_cast<size_t>(state.nx));
  c.num = static_cast<unsigned int>(state.nx);
  return s;
}

void Sha1::Update(const void* data, size_t len) {
  if (len > 0) SHA1_Update(&ctx_, data, len);
}

Sha1State Sha1::State() const {
  Sha1State st;
  st.h = {ctx_.h0, ctx_.h1, ctx_.h2, ctx_.h3, ctx_.h4};
  st.nx = static_cast<int>(ctx_.num);
  std::memcpy(st.x.data(), ctx_.data, static_cast<size_t>(st.nx));
  st.len = Length();
  return st;
}

uint64_t Sha1::Length() const {
  // The bit count spans two words; only whole bytes are ever fed.
  return ((static_cast<uint64_t>(ctx_.Nh) << 32) | ctx_.Nl) / 8;
}

std::array<uint8_t, 20> Sha1::Sum() const {
  // SHA1_Final pads and alters the context it is given, so it works on a copy and hashing can go
  // on after a sum.
  SHA_CTX copy = ctx_;
  std::array<uint8_t, 20> out{};
  SHA1_Final(out.data(), &copy);
  return out;
}

std::string Sha1::HexSum() const {
  auto sum = Sum();
  return base::text::HexEncode(std::span<const uint8_t>(sum.data(), sum.size()));
}

// Returns the bytes hashed along with any error; those bytes are already in `sum` even on failure.
// A count below `length` without an error means the file ended early. `buf` must not be empty,
// since a read of zero bytes would pass for the end of the file.
std::pair<int64_t, base::Error> FeedFile(const base::Context& ctx, int fd, const std::string& path,
                                         int64_t offset, int64_t length, Sha1& sum,
                                         std::span<char> buf) {
  int64_t done = 0;
  while (done < length) {
    if (ctx.Done()) return {done, base::Errorf("sha1 {}: stopped", path)};
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(length - done, static_cast<int64_t>(buf.size())));
    // pread takes its own position and leaves the descriptor's offset alone.
    const ssize_t n = ::pread(fd, buf.data(), want, offset + done);
    if (n < 0) {
      // An interrupted read adds nothing to `done`, so the same range is asked for again.
      if (errno == EINTR) continue;
      return {done, base::NewSystemError("read", path, errno)};
    }
    if (n == 0) break;
    sum.Update(buf.data(), static_cast<size_t>(n));
    done += n;
  }
  return {done, {}};
}

base::Result<std::string> FileSha1(const base::Context& ctx, int fd, const std::string& path) {
  Sha1 sum;
  std::vector<char> buf(512 * 1024);
  // The largest length stands for "to the end of the file": the loop stops at the first read that
  // returns nothing.
  auto [n, err] = FeedFile(ctx, fd, path, 0, std::numeric_limits<int64_t>::max(), sum, buf);
  if (err) return base::Fail(err);
  return base::text::ToUpper(sum.HexSum());
}

}  // namespace datatransfer::singlefiletransfer::hash
