// The low-level SHA-1 interface is deprecated in OpenSSL 3 but is the one that exposes the
// running state (EVP hides it); it is kept there for exactly this use.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "datatransfer/singlefiletransfer/hash/sha1.h"

#include <cstring>

#include "base/text/text.h"
#include "zel-sdk/client/models.h"

namespace datatransfer::singlefiletransfer::hash {

Sha1::Sha1() { SHA1_Init(&ctx_); }

base::Result<Sha1> Sha1::Resume(const Sha1State& state) {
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
  SHA_CTX copy = ctx_;
  std::array<uint8_t, 20> out{};
  SHA1_Final(out.data(), &copy);
  return out;
}

std::string Sha1::HexSum() const {
  auto sum = Sum();
  return base::text::HexEncode(std::span<const uint8_t>(sum.data(), sum.size()));
}

base::Result<zelsdk::client::SHA1CTX> ToSha1Ctx(const Sha1State& state, int64_t partOffset) {
  if (state.nx != 0) {
    return base::Fail(
        base::Errorf("sha1: the state at offset {} holds {} bytes of an unfinished block",
                     partOffset, state.nx));
  }
  auto words = std::make_shared<std::vector<std::optional<int64_t>>>();
  for (uint32_t h : state.h) words->push_back(static_cast<int64_t>(h));
  zelsdk::client::SHA1CTX ctx;
  ctx.SetH(std::move(words));
  ctx.SetPartOffset(partOffset);
  return ctx;
}

base::Result<Sha1State> FromSha1Ctx(const zelsdk::client::SHA1CTX& ctx) {
  const size_t count = ctx.H ? ctx.H->size() : 0;
  if (count != 5) {
    return base::Fail(base::Errorf("sha1: a saved state needs 5 chaining values, not {}", count));
  }
  const int64_t offset = ctx.PartOffset.value_or(0);
  if (offset < 0 || offset % 64 != 0) {
    return base::Fail(
        base::Errorf("sha1: offset {} of a saved state is not a block boundary", offset));
  }
  Sha1State st;
  for (size_t i = 0; i < 5; i++) {
    const std::optional<int64_t>& w = (*ctx.H)[i];
    if (!w || *w < 0 || *w > 0xFFFFFFFFll) {
      return base::Fail(base::NewError("sha1: a chaining value is not a 32-bit word"));
    }
    st.h[i] = static_cast<uint32_t>(*w);
  }
  st.len = static_cast<uint64_t>(offset);
  return st;
}

}  // namespace datatransfer::singlefiletransfer::hash
