// Our own JSON writer: the bytes it makes are the system's (request bodies, text forms of
// records, log lines), so they are fixed here rather than left to a library.
//
// Strings are written as the service's peers expect: '"' and '\\' escaped, \n \r \t as such,
// other control characters as \u00XX, U+2028 and U+2029 as \u2028 and \u2029, invalid UTF-8
// bytes as \ufffd, and with EscapeHtml the characters < > & as \u003c \u003e \u0026.
// Indented output puts one member per line with `indent` per level, "key": value with one
// blank after the colon, and writes empty objects and arrays as {} and [].
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/json/value.h"

namespace base::json {

struct WriteOptions {
  std::string indent;       // with prefix empty too: compact
  std::string prefix;       // put before every line after the first (indented mode only)
  bool escape_html = true;  // < > & as \u003c \u003e \u0026
};

// Streaming writer. Calls must form a valid document (Key before each object member value);
// a non-finite float makes the writer fail (it writes null in its place and goes on): check
// error() at the end.
class Writer {
 public:
  explicit Writer(WriteOptions options = {});

  void Null();
  void Bool(bool b);
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Double(double v, bool is32 = false);
  // A number given as its JSON text, written unchanged.
  void RawNumber(std::string_view text);
  void String(std::string_view s);
  void BeginObject();
  void Key(std::string_view key);
  void EndObject();
  void BeginArray();
  void EndArray();
  // Writes a whole value (object members in key order).
  void Write(const Value& v);
  // Inserts already-written JSON text (the caller vouches that it is valid) as one value,
  // laid out in this writer's style; empty text gives null.
  void RawValue(std::string_view json);

  // The first failure (a non-finite number), if any.
  const Error& error() const { return error_; }
  const std::string& str() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  bool indented() const;
  void beforeValue();
  void newline();
  void endContainer(char close);
  void fail(std::string_view what);

  WriteOptions options_;
  std::string out_;
  // One entry per open container: number of values written in it so far.
  struct Level {
    bool object;
    int count;
  };
  std::vector<Level> stack_;
  bool after_key_ = false;
  Error error_;
};

// Appends `s` as a JSON string literal, quotes included.
void AppendQuoted(std::string& out, std::string_view s, bool escape_html = true);

// Whole-value conveniences.
Result<std::string> Write(const Value& v, const WriteOptions& options = {});
inline Result<std::string> WriteIndented(const Value& v, std::string indent = "   ") {
  WriteOptions options;
  options.indent = std::move(indent);
  return Write(v, options);
}

}  // namespace base::json
