/*
 * Backs the in-memory stream and drains any stream into one string, failing as soon as a read
 * takes the total past the limit.
 */
#include "vik/types.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "base/http/http.h"

namespace vik {

static_assert(kReadAllLimit == base::http::kDefaultReadAllLimit);

base::Result<size_t> StringReader::Read(char* buf, size_t len) {
  // pos_ never passes text_.size(), so the subtraction cannot wrap; at the end n is 0.
  const size_t n = std::min(len, text_.size() - pos_);
  std::memcpy(buf, text_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::shared_ptr<Reader> ToReader(const std::optional<std::string>& text) {
  return std::make_shared<StringReader>(text.value_or(std::string()));
}

base::Result<std::string> ReadAll(Reader& r, size_t limit) {
  std::string out;
  char buf[16 * 1024];
  // One byte beyond the limit tells a stream of exactly `limit` bytes from a longer one.
  const size_t most = limit == SIZE_MAX ? limit : limit + 1;
  for (;;) {
    // With limit 10, most is 11 and out holds at most 10 here, so Read is never asked for zero
    // bytes.
    auto n = r.Read(buf, std::min(sizeof buf, most - out.size()));
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
    if (out.size() > limit) {
      return base::Fail(
          base::Wrapf(base::http::ErrBodyTooLarge, "reading the body: more than {} bytes", limit));
    }
  }
}

}  // namespace vik
