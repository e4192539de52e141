/*
 * Converts between values, streams and text for request and reply bodies, and makes the date and
 * user-agent texts. The ToJSONString overloads differ mainly in how they treat absent values,
 * while the ReadAs functions read a whole stream into memory before returning anything.
 * AssertAsMap narrows a decoded value to a map and describes the value in its error when it is
 * something else. The only state kept between calls is the default user agent, built on first use.
 */
#include "vik-utils/service/service.h"

#include <fmt/format.h>

#include <chrono>
#include <ctime>

#include "base/json/parser.h"
#include "base/json/writer.h"

namespace vikutils::service {

namespace {

using base::json::Value;

// The reason for a failed write is dropped here; callers see only an absent text.
std::optional<std::string> writeCompact(const Value& v) {
  auto text = base::json::Write(v);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// The default text form of a value, as the service's messages show it: lists as "[a b]", maps
// as "map[k:v]" with sorted keys, absent as "<nil>".
void appendDefaultForm(std::string& out, const Value& v) {
  // Texts are added without quotes or escapes, so the number 1 and the text "1" look alike. A list
  // of 1, "a" and null gives "[1 a <nil>]". The form is meant for messages and cannot be parsed
  // back.
  switch (v.kind()) {
    case base::json::Kind::Null:
      out += "<nil>";
      return;
    case base::json::Kind::Bool:
      out += v.AsBool() ? "true" : "false";
      return;
    case base::json::Kind::Number:
    case base::json::Kind::String:
      out += v.text();
      return;
    case base::json::Kind::Array: {
      out += '[';
      bool first = true;
      for (const Value& item : v.array()) {
        if (!first) out += ' ';
        first = false;
        appendDefaultForm(out, item);
      }
      out += ']';
      return;
    }
    case base::json::Kind::Object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, item] : v.object()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        // Nested values use the same form, so a map with a list inside reads like "map[a:1
        // b:[true]]".
        appendDefaultForm(out, item);
      }
      out += ']';
      return;
    }
  }
}

// Reads to the end; closes the stream only when the read succeeded.
base::Result<std::string> readAndClose(vik::Reader& body) {
  auto content = vik::ReadAll(body);
  // Returning here, before Close, is what leaves the stream open after a failed read.
  if (!content) return base::Fail(content.error());
  // Every byte is in: a failure to close the spent stream cannot spoil them.
  (void)body.Close();
  return content;
}

std::string osName() {
#if defined(__APPLE__)
  return "darwin";
#elif defined(__linux__)
  return "linux";
#elif defined(_WIN32)
  return "windows";
#else
  return "unknown";
#endif
}

// The processor architecture under the names the service's agents use.
std::string archName() {
#if defined(__x86_64__) || defined(_M_X64)
  return "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

// The compiler that built the runtime, as its short name and version number.
std::string runtimeName() {
#if defined(__clang__)
  // Clang defines __GNUC__ as well, so its test has to come before the GCC one or it would be
  // reported as gcc.
  return fmt::format("clang/{}.{}.{}", __clang_major__, __clang_minor__, __clang_patchlevel__);
#elif defined(__GNUC__)
  return fmt::format("gcc/{}.{}.{}", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__);
#else
  return "cpp/23";
#endif
}

}  // namespace

std::optional<std::string> ToJSONString(const std::optional<std::string>& text) { return text; }
std::optional<std::string> ToJSONString(const std::string& text) { return text; }
std::optional<std::string> ToJSONString(const char* text) {
  // A null pointer becomes the text "null", unlike an unset optional text, which stays unset.
  if (!text) return std::string("null");
  return std::string(text);
}
std::optional<std::string> ToJSONString(const std::shared_ptr<std::string>& bytes) {
  // Null bytes give an empty text rather than "null".
  return bytes ? *bytes : std::string();
}
// Consumes the stream but does not close it; that is left to the caller.
std::optional<std::string> ToJSONString(vik::Reader& stream) {
  auto content = vik::ReadAll(stream);
  if (!content) return std::nullopt;
  return std::move(*content);
}
std::optional<std::string> ToJSONString(const std::shared_ptr<vik::Reader>& stream) {
  if (!stream) return std::string("null");
  return ToJSONString(*stream);
}
std::optional<std::string> ToJSONString(const Value& value) { return writeCompact(value); }
std::optional<std::string> ToJSONString(const base::json::Object& map) {
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : map) {
    w.Key(k);
    w.Write(v);
  }
  w.EndObject();
  // The writer is asked for an error once, after the object is closed, so one value that cannot be
  // written makes the whole result absent instead of a partial text.
  if (w.error()) return std::nullopt;
  return w.Take();
}
std::optional<std::string> ToJSONString(const std::optional<base::json::Object>& map) {
  if (!map) return std::string("null");
  return ToJSONString(*map);
}
std::optional<std::string> ToJSONString(const vik::StringMap& map) {
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [k, v] : map) {
    w.Key(k);
    if (v) {
      w.String(*v);
    } else {
      // An unset value keeps its key: a lone unset "a" gives {"a":null}.
      w.Null();
    }
  }
  w.EndObject();
  return w.Take();
}

base::Result<Value> ReadAsJSON(vik::Reader& body) {
  auto content = vik::ReadAll(body);
  if (!content) return base::Fail(content.error());
  // Empty input is not valid JSON, so it is answered here and does not reach the parser.
  if (content->empty()) return Value();
  // Every byte is in: a failure to close the spent stream cannot spoil them.
  (void)body.Close();
  // Parsing works on the copy in memory, after the stream is closed, so malformed JSON gives an
  // error with the stream already closed.
  return base::json::Parse(*content, base::json::ParseOptions{.first_value_only = true});
}

// Both functions return the raw bytes in a std::string; no character set is checked or converted.
base::Result<std::string> ReadAsString(vik::Reader& body) { return readAndClose(body); }
base::Result<std::string> ReadAsBytes(vik::Reader& body) { return readAndClose(body); }

base::Result<base::json::Object> AssertAsMap(const Value& value) {
  if (value.IsObject()) return value.object();
  // The text form is built only on failure. A list of "a" and "b" gives "[a b] is not a
  // map[string]interface{}".
  std::string text;
  appendDefaultForm(text, value);
  return base::Fail(base::NewError(text + " is not a map[string]interface{}"));
}

// Day and month names come from these tables, so the text does not depend on the locale. 0 gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string formatIMFFixdate(int64_t unixSeconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::chrono::sys_seconds t{std::chrono::seconds(unixSeconds)};
  // floor rounds towards the earlier day, so the time of day stays between 0 and 24 hours even
  // before 1970: -1 falls on 31 Dec 1969 at 23:59:59.
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{t - day};
  const std::chrono::weekday wd{day};
  // c_encoding counts from Sunday as 0, matching kDays; months count from 1, hence the
  // subtraction.
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<std::string> GetDateUTCString() {
  // Cuts off the fraction of a second, so the text does not run ahead of the clock.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return formatIMFFixdate(now.time_since_epoch().count());
}

const std::string& defaultUserAgent() {
  // A function-local static is initialised once even when threads race for the first call, and the
  // returned reference stays usable afterwards.
  static const std::string agent = fmt::format("TorvaneCloud ({}; {}) {} Core/0.01 VikDSL/1",
                                               osName(), archName(), runtimeName());
  return agent;
}

std::optional<std::string> GetUserAgent(const std::optional<std::string>& agent) {
  if (!agent || agent->empty()) return defaultUserAgent();
  return defaultUserAgent() + " " + *agent;
}

std::optional<std::string> DefaultString(const std::optional<std::string>& value,
                                         const std::optional<std::string>& defaultValue) {
  return value ? value : defaultValue;
}

std::optional<int64_t> DefaultNumber(const std::optional<int64_t>& value,
                                     const std::optional<int64_t>& defaultValue) {
  // The test is for presence, not for a non-zero number: a set 0 with a default of 5 gives 0. The
  // result is absent when both are.
  return value ? value : defaultValue;
}

bool Empty(const std::optional<std::string>& text) { return !text || text->empty(); }

bool EqualNumber(const std::optional<int64_t>& a, const std::optional<int64_t>& b) {
  // An absent value equals a set 0, so this cannot tell the two apart.
  return a.value_or(0) == b.value_or(0);
}

}  // namespace vikutils::service
