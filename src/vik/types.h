// Small value types shared by the REST runtime and the generated clients: the header map, the
// optional-value helpers, and the byte stream that request and reply bodies travel in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error/error.h"

namespace vik {

// The most bytes a whole-body read takes by default (base::http::kDefaultReadAllLimit).
inline constexpr size_t kReadAllLimit = 8 * 1024 * 1024;

// Header names (exact, letter case included) to values; an entry may hold no value, and such
// entries are never sent.
using StringMap = std::map<std::string, std::optional<std::string>>;

// Optional values from plain ones, and plain values (zero for an absent one) from optional ones.
inline std::optional<std::string> String(std::string v) {
  return std::optional<std::string>(std::move(v));
}
inline std::optional<int> Int(int v) { return v; }
inline std::optional<bool> Bool(bool v) { return v; }
inline std::string StringValue(const std::optional<std::string>& v) {
  return v.value_or(std::string());
}
inline int IntValue(const std::optional<int>& v) { return v.value_or(0); }
inline int64_t Int64Value(const std::optional<int64_t>& v) { return v.value_or(0); }
inline bool BoolValue(const std::optional<bool>& v) { return v.value_or(false); }
inline double Float64Value(const std::optional<double>& v) { return v.value_or(0.0); }

// A byte stream: request bodies and reply bodies. Not thread-safe; one reader at a time.
class Reader {
 public:
  virtual ~Reader() = default;
  // Reads at most `len` bytes into `buf`; 0 means the end of the stream.
  virtual base::Result<size_t> Read(char* buf, size_t len) = 0;
  // Releases the stream. Streams with nothing to release keep this default.
  virtual base::Error Close() { return {}; }
};

// A stream over a text held in memory.
class StringReader final : public Reader {
 public:
  explicit StringReader(std::string text) : text_(std::move(text)) {}
  base::Result<size_t> Read(char* buf, size_t len) override;

 private:
  std::string text_;
  size_t pos_ = 0;
};

// A stream over `text`; an empty one when the text is absent.
std::shared_ptr<Reader> ToReader(const std::optional<std::string>& text);

// Reads `r` to its end, at most `limit` bytes: a longer stream fails with
// base::http::ErrBodyTooLarge after reading one byte beyond the limit and nothing more. Reply
// bodies are small JSON; the default is the HTTP layer's whole-body limit.
base::Result<std::string> ReadAll(Reader& r, size_t limit = kReadAllLimit);

}  // namespace vik
