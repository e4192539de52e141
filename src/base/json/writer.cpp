#include "base/json/writer.h"

#include <cmath>

#include "base/text/text.h"

namespace base::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes written as they are; the rest are escaped. Control characters, '"' and '\\' always
// need escaping; '<', '>' and '&' only with escape_html. DEL (0x7f) is written as it is.
bool isSafeAscii(unsigned char c, bool escapeHtml) {
  if (c < 0x20 || c == '"' || c == '\\') return false;
  if (escapeHtml && (c == '<' || c == '>' || c == '&')) return false;
  return true;
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool escape_html) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (isSafeAscii(c, escape_html)) {
        ++i;
        continue;
      }
      out.append(s, start, i - start);
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
      }
      start = ++i;
      continue;
    }
    const text::Rune r = text::DecodeRune(s.substr(i));
    if (r.value == text::kReplacementChar && r.size == 1) {
      out.append(s, start, i - start);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // U+2028 and U+2029 are valid JSON but end lines in JavaScript; peers expect them escaped.
    if (r.value == 0x2028 || r.value == 0x2029) {
      out.append(s, start, i - start);
      out += r.value == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s, start, s.size() - start);
  out += '"';
}

Writer::Writer(WriteOptions options) : options_(std::move(options)) {}

bool Writer::indented() const { return !options_.indent.empty() || !options_.prefix.empty(); }

void Writer::newline() {
  out_ += '\n';
  out_ += options_.prefix;
  for (size_t i = 0; i < stack_.size(); ++i) out_ += options_.indent;
}

void Writer::beforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (stack_.empty()) return;
  Level& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  if (indented()) newline();
}

void Writer::Null() {
  beforeValue();
  out_ += "null";
}

void Writer::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
}

void Writer::Int(int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Uint(uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
}

void Writer::Double(double v, bool is32) {
  const std::string text = FormatFloat(v, is32);
  if (!std::isfinite(v)) {
    fail(text);
    Null();
    return;
  }
  RawNumber(text);
}

void Writer::RawNumber(std::string_view text) {
  beforeValue();
  out_ += text;
}

void Writer::String(std::string_view s) {
  beforeValue();
  AppendQuoted(out_, s, options_.escape_html);
}

void Writer::BeginObject() {
  beforeValue();
  out_ += '{';
  stack_.push_back({true, 0});
}

void Writer::Key(std::string_view key) {
  Level& top = stack_.back();
  if (top.count++ > 0) out_ += ',';
  if (indented()) newline();
  AppendQuoted(out_, key, options_.escape_html);
  out_ += indented() ? ": " : ":";
  after_key_ = true;
}

void Writer::EndObject() { endContainer('}'); }

void Writer::BeginArray() {
  beforeValue();
  out_ += '[';
  stack_.push_back({false, 0});
}

void Writer::EndArray() { endContainer(']'); }

void Writer::endContainer(char close) {
  const bool any = stack_.back().count > 0;
  stack_.pop_back();
  if (any && indented()) newline();
  out_ += close;
}

void Writer::fail(std::string_view what) {
  if (!error_) error_ = Errorf("json: unsupported value: {}", what);
}

void Writer::Write(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      Null();
      return;
    case Kind::Bool:
      Bool(v.AsBool());
      return;
    case Kind::Number:
      if (v.IsNonFinite()) {
        fail(v.text());
        Null();
      } else {
        RawNumber(v.text());
      }
      return;
    case Kind::String:
      String(v.text());
      return;
    case Kind::Array:
      BeginArray();
      for (const Value& e : v.array()) Write(e);
      EndArray();
      return;
    case Kind::Object:
      BeginObject();
      for (const auto& [key, member] : v.object()) {
        Key(key);
        Write(member);
      }
      EndObject();
      return;
  }
}

// Re-lays out `json` (taken to be valid JSON) in this writer's style: white space outside
// strings is dropped and replaced by this writer's line breaks and indentation, and strings get
// the same HTML and line-separator escapes as written strings, so raw and written values look
// alike in one document.
void Writer::RawValue(std::string_view json) {
  size_t i = 0;
  auto skipSpace = [&] {
    while (i < json.size() &&
           (json[i] == ' ' || json[i] == '\t' || json[i] == '\n' || json[i] == '\r')) {
      ++i;
    }
  };
  skipSpace();
  if (i == json.size()) {
    Null();
    return;
  }
  const size_t depth = stack_.size();
  bool first = true;  // nothing of the raw value written yet
  while (i < json.size()) {
    const char c = json[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c == '{' || c == '[') {
      if (first) beforeValue();
      first = false;
      ++i;
      skipSpace();
      const char close = c == '{' ? '}' : ']';
      if (i < json.size() && json[i] == close) {
        out_ += c;
        out_ += close;
        ++i;
      } else {
        out_ += c;
        stack_.push_back({c == '{', 0});
        if (indented()) newline();
      }
    } else if (c == '}' || c == ']') {
      if (stack_.size() <= depth) break;  // unbalanced input: stop rather than unwind ours
      stack_.pop_back();
      if (indented()) newline();
      out_ += c;
      ++i;
    } else if (c == ',') {
      out_ += ',';
      if (indented()) newline();
      ++i;
    } else if (c == ':') {
      out_ += indented() ? ": " : ":";
      ++i;
    } else if (c == '"') {
      if (first) beforeValue();
      first = false;
      // Find the closing quote, then re-escape only what escape_html and U+2028/9 add.
      size_t end = i + 1;
      while (end < json.size() && json[end] != '"') end += json[end] == '\\' ? 2 : 1;
      const std::string_view body = json.substr(i + 1, std::min(end, json.size()) - i - 1);
      out_ += '"';
      for (size_t k = 0; k < body.size(); ++k) {
        const auto b = static_cast<unsigned char>(body[k]);
        if (options_.escape_html && (b == '<' || b == '>' || b == '&')) {
          out_ += "\\u00";
          out_ += kHex[b >> 4];
          out_ += kHex[b & 0xF];
        } else if (b == 0xE2 && k + 2 < body.size() && body[k + 1] == '\x80' &&
                   (body[k + 2] == '\xA8' || body[k + 2] == '\xA9')) {
          out_ += body[k + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          k += 2;
        } else {
          out_ += body[k];
        }
      }
      out_ += '"';
      i = end + 1;
    } else {
      if (first) beforeValue();
      first = false;
      // A number or a literal: copy up to the next delimiter.
      size_t end = i;
      while (end < json.size() && json[end] != ',' && json[end] != ']' && json[end] != '}' &&
             json[end] != ':' && json[end] != ' ' && json[end] != '\t' && json[end] != '\n' &&
             json[end] != '\r') {
        ++end;
      }
      out_.append(json, i, end - i);
      i = end;
    }
    if (stack_.size() == depth && !first) break;  // the raw value is complete
  }
  // Whatever the input left open is closed so that later calls stay consistent.
  while (stack_.size() > depth) endContainer(stack_.back().object ? '}' : ']');
}

Result<std::string> Write(const Value& v, const WriteOptions& options) {
  Writer w(options);
  w.Write(v);
  if (w.error()) return Fail(w.error());
  return w.Take();
}

}  // namespace base::json
