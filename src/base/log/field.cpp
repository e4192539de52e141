/*
 * Builds the typed fields that loggers attach to records. Each constructor sets the key, the kind
 * and the one member that this kind is read from; the encoder later picks the member by the kind,
 * so the two must agree. Call stacks are turned into text here, at once, while the other values
 * are formatted when the field is encoded.
 */
#include "base/log/field.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <fmt/format.h>

#include <cstdlib>

namespace base::log {

namespace {

Field make(std::string key, FieldKind kind) {
  Field f;
  f.key = std::move(key);
  f.kind = kind;
  return f;
}

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  // Names that are not mangled C++ names, such as main, fail to demangle and are returned as they
  // are.
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  // The demangler allocates its result with malloc, so it must be released with free, after the
  // copy.
  std::free(out);
  return s;
}

std::string frameText(void* pc) {
  Dl_info info{};
  if (dladdr(pc, &info) == 0) return fmt::format("??\n\t??+{}", pc);
  std::string fn = info.dli_sname ? demangle(info.dli_sname) : std::string("??");
  const auto base = reinterpret_cast<uintptr_t>(info.dli_fbase);
  const auto at = reinterpret_cast<uintptr_t>(pc);
  // The offset is relative to where the object was loaded: base 0x1000 and address 0x1234 give
  // +0x234, which stays the same when the load address changes.
  return fmt::format("{}\n\t{}+{:#x}", fn, info.dli_fname ? info.dli_fname : "??", at - base);
}

}  // namespace

Field Skip() { return Field{}; }

Field String(std::string key, std::string_view value) {
  Field f = make(std::move(key), FieldKind::String);
  f.text = value;
  return f;
}

Field Int64(std::string key, int64_t value) {
  Field f = make(std::move(key), FieldKind::Int64);
  f.integer = value;
  return f;
}

Field Uint64(std::string key, uint64_t value) {
  Field f = make(std::move(key), FieldKind::Uint64);
  f.uinteger = value;
  return f;
}

Field Uint32(std::string key, uint32_t value) { return Uint64(std::move(key), value); }

Field Bool(std::string key, bool value) {
  Field f = make(std::move(key), FieldKind::Bool);
  f.integer = value ? 1 : 0;
  return f;
}

Field Float64(std::string key, double value) {
  Field f = make(std::move(key), FieldKind::Float64);
  f.number = value;
  return f;
}

Field Float32(std::string key, float value) {
  Field f = make(std::move(key), FieldKind::Float32);
  // Widening to double is exact, so the encoder can cast back to the same float.
  f.number = value;
  return f;
}

Field Duration(std::string key, std::chrono::nanoseconds value) {
  Field f = make(std::move(key), FieldKind::Duration);
  f.integer = value.count();
  return f;
}

Field Time(std::string key, UnixTime value) {
  Field f = make(std::move(key), FieldKind::Time);
  f.time = value;
  return f;
}

Field ByteString(std::string key, std::string_view bytes) {
  Field f = make(std::move(key), FieldKind::ByteString);
  f.text = bytes;
  return f;
}

Field Structured(std::string key, json::Value value) {
  Field f = make(std::move(key), FieldKind::Any);
  // Copies of the field share this one immutable value instead of duplicating the tree.
  f.value = std::make_shared<const json::Value>(std::move(value));
  return f;
}

Field Error(const base::Error& err) { return NamedError("error", err); }

Field NamedError(std::string key, const base::Error& err) {
  if (!err) return Skip();
  Field f = make(std::move(key), FieldKind::Error);
  f.error = err;
  return f;
}

Field StackSkip(std::string key, int skip) {
  constexpr int kMaxFrames = 64;
  void* pcs[kMaxFrames];
  const int n = backtrace(pcs, kMaxFrames);
  // Frame 0 is this function; the caller of StackSkip is frame 1. The outermost frame is the
  // thread's start-up and is left out.
  const int first = 1 + (skip > 0 ? skip : 0);
  const int last = n - 1;
  std::string text;
  // With 10 frames captured and skip 1, frames 2 to 8 are written; if too few remain, the text is
  // empty.
  for (int i = first; i < last; ++i) {
    if (!text.empty()) text += '\n';
    text += frameText(pcs[i]);
  }
  Field f = make(std::move(key), FieldKind::Stack);
  f.text = std::move(text);
  return f;
}

// Skips one more frame, its own, so that the stack starts at the caller of Stack.
Field Stack(std::string key) { return StackSkip(std::move(key), 1); }

}  // namespace base::log
