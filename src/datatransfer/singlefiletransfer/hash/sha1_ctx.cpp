// The drive service's form of a SHA-1 state, apart from the hash itself so that the hash
// builds without the drive-service client.
#include "datatransfer/singlefiletransfer/hash/sha1.h"
#include "zel-sdk/client/models.h"

namespace datatransfer::singlefiletransfer::hash {

base::Result<zelsdk::client::SHA1CTX> ToSha1Ctx(const Sha1State& state, int64_t partOffset) {
  // The service form carries only the chaining values and the offset, so bytes pending in `x`
  // would be dropped and the resumed hash would be wrong.
  if (state.nx != 0) {
    return base::Fail(
        base::Errorf("sha1: the state at offset {} holds {} bytes of an unfinished block",
                     partOffset, state.nx));
  }
  auto words = std::make_shared<std::vector<std::optional<int64_t>>>();
  // Widening from unsigned keeps large words positive: 0xEFCDAB89 becomes 4023233417, which
  // FromSha1Ctx accepts as a 32-bit value.
  for (uint32_t h : state.h) words->push_back(static_cast<int64_t>(h));
  zelsdk::client::SHA1CTX ctx;
  ctx.SetH(std::move(words));
  ctx.SetPartOffset(partOffset);
  return ctx;
}

base::Result<Sha1State> FromSha1Ctx(const zelsdk::client::SHA1CTX& ctx) {
  // A missing `H` counts as zero values and fails the same check, so the loop below can
  // dereference it.
  const size_t count = ctx.H ? ctx.H->size() : 0;
  if (count != 5) {
    return base::Fail(base::Errorf("sha1: a saved state needs 5 chaining values, not {}", count));
  }
  // A missing offset is read as 0, the start of the file. An offset of 128 passes the check, 100
  // does not.
  const int64_t offset = ctx.PartOffset.value_or(0);
  if (offset < 0 || offset % 64 != 0) {
    return base::Fail(
        base::Errorf("sha1: offset {} of a saved state is not a block boundary", offset));
  }
  Sha1State st;
  for (size_t i = 0; i < 5; i++) {
    const std::optional<int64_t>& w = (*ctx.H)[i];
    // The range is checked before the narrowing cast, which would otherwise drop the high bits
    // silently.
    if (!w || *w < 0 || *w > 0xFFFFFFFFll) {
      return base::Fail(base::NewError("sha1: a chaining value is not a 32-bit word"));
    }
    st.h[i] = static_cast<uint32_t>(*w);
  }
  // `nx` and `x` keep their zero defaults, which agree with a length that is a multiple of 64.
  st.len = static_cast<uint64_t>(offset);
  return st;
}

}  // namespace datatransfer::singlefiletransfer::hash
