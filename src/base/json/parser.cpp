#include "base/json/parser.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <vector>

namespace base::json {

namespace {

// Deeper nesting is refused: the values are freed and written recursively, and threads other
// than the main one have small stacks. No document of the service comes near it.
constexpr size_t kMaxDepth = 1000;

// RapidJSON SAX handler that builds a Value. Open containers sit on `stack_`, each with the key
// of the member being read when it is an object.
class Builder {
 public:
  bool Null() { return add(Value()); }
  bool Bool(bool b) { return add(Value(b)); }
  // With kParseNumbersAsStringsFlag every number arrives through RawNumber; the typed events
  // are never called but the handler concept requires them.
  bool Int(int v) { return add(Value(v)); }
  bool Uint(unsigned v) { return add(Value(v)); }
  bool Int64(int64_t v) { return add(Value(v)); }
  bool Uint64(uint64_t v) { return add(Value(v)); }
  bool Double(double v) { return add(Value(v)); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return add(Value::ExactNumber(std::string(s, n)));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return add(Value(std::string(s, n))); }
  bool StartObject() { return open(Value::EmptyObject()); }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    stack_.back().key.assign(s, n);
    return true;
  }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool StartArray() { return open(Value::EmptyArray()); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  bool tooDeep() const { return too_deep_; }
  Value take() { return std::move(root_); }

 private:
  struct Open {
    Value value;
    std::string key;
  };

  bool add(Value v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return true;
    }
    Open& top = stack_.back();
    if (top.value.IsArray()) {
      top.value.array().push_back(std::move(v));
    } else {
      // A repeated key replaces the earlier member.
      top.value.object().insert_or_assign(std::move(top.key), std::move(v));
      top.key.clear();
    }
    return true;
  }

  bool open(Value v) {
    if (stack_.size() >= kMaxDepth) {
      too_deep_ = true;
      return false;
    }
    stack_.push_back({std::move(v), {}});
    return true;
  }

  bool close() {
    Value v = std::move(stack_.back().value);
    stack_.pop_back();
    return add(std::move(v));
  }

  std::vector<Open> stack_;
  Value root_;
  bool too_deep_ = false;
};

template <unsigned Flags>
rapidjson::ParseResult run(rapidjson::Reader& reader, std::string_view text, Builder& b) {
  // MemoryStream does not need a terminating NUL, so the view is read in place.
  rapidjson::MemoryStream ms(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(ms);
  return reader.Parse<Flags>(in, b);
}

}  // namespace

Result<Value> Parse(std::string_view text, const ParseOptions& options) {
  // Iterative parsing keeps deep documents off the C++ stack.
  constexpr unsigned kBase = rapidjson::kParseNumbersAsStringsFlag | rapidjson::kParseIterativeFlag;
  rapidjson::Reader reader;
  Builder builder;
  rapidjson::ParseResult r =
      options.first_value_only
          ? run<kBase | rapidjson::kParseStopWhenDoneFlag>(reader, text, builder)
          : run<kBase>(reader, text, builder);
  if (r.IsError()) {
    if (builder.tooDeep()) {
      return Fail(Errorf("invalid JSON at offset {}: nesting deeper than {} levels", r.Offset(),
                         kMaxDepth));
    }
    return Fail(
        Errorf("invalid JSON at offset {}: {}", r.Offset(), rapidjson::GetParseError_En(r.Code())));
  }
  return builder.take();
}

}  // namespace base::json
