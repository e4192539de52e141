#include "vik/types.h"

#include <algorithm>
#include <cstring>

namespace vik {

base::Result<size_t> StringReader::Read(char* buf, size_t len) {
  const size_t n = std::min(len, text_.size() - pos_);
  std::memcpy(buf, text_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::shared_ptr<Reader> ToReader(const std::optional<std::string>& text) {
  return std::make_shared<StringReader>(text.value_or(std::string()));
}

base::Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.Read(buf, sizeof buf);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
}

}  // namespace vik
