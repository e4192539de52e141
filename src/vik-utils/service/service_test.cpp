/*
 * Checks the service helpers with bodies held in memory and with literal values: reading a body as
 * text, bytes or JSON, writing values as JSON, and the user agent, date and optional-value
 * defaults. The body tests share FakeBody, whose short reads force a helper to keep reading and
 * whose closed flag shows afterwards whether Close was reached. Many checks compare exact text,
 * error messages included, so a change of wording in a helper shows up here.
 */
#include "vik-utils/service/service.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstring>

#include "base/json/parser.h"
#include "vik/test_records.h"

namespace vikutils::service {
namespace {

using base::json::Value;

// A body that hands out its text in small pieces, can fail once it is read up to a point, and
// records whether it was closed.
class FakeBody final : public vik::Reader {
 public:
  explicit FakeBody(std::string text, bool failAtEnd = false)
      : text_(std::move(text)), failAtEnd_(failAtEnd) {}
  base::Result<size_t> Read(char* buf, size_t len) override {
    // The failure comes after the whole text has been handed out, so the helper already holds
    // complete data when it learns of the error.
    if (pos_ == text_.size() && failAtEnd_) return base::Fail(base::NewError("connection reset"));
    // At most three bytes go out per call: "hello, world" has 12, so a large buffer gets it in
    // four reads, and a fifth returns 0 for the end. A helper that took a short read for the end
    // would return just "hel".
    const size_t n = std::min({len, size_t(3), text_.size() - pos_});
    std::memcpy(buf, text_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Error Close() override {
    closed = true;
    return {};
  }
  bool closed = false;

 private:
  std::string text_;
  bool failAtEnd_;
  size_t pos_ = 0;
};

TEST(ReadAsJSON, Bodies) {
  {
    FakeBody body("");
    auto v = ReadAsJSON(body);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->IsNull());
    // An empty body counts as a null value, not as a parse error, and is left open, unlike the
    // body with a value in the next case.
    EXPECT_FALSE(body.closed);
    EXPECT_EQ(AssertAsMap(*v).error().Text(), "<nil> is not a map[string]interface{}");
  }
  {
    // The first JSON value is the result and the text after it is ignored without an error.
    FakeBody body(R"({"a":1} {"b":2})");
    auto v = ReadAsJSON(body);
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, *base::json::Parse(R"({"a":1})"));
    EXPECT_TRUE(body.closed);
  }
  {
    // Numbers must keep their written form: a double could hold neither the 30 digits nor the
    // trailing zero of 1.50.
    FakeBody body(R"({"n":123456789012345678901234567890,"f":1.50})");
    auto m = AssertAsMap(*ReadAsJSON(body));
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("n").text(), "123456789012345678901234567890");
    EXPECT_EQ(m->at("f").text(), "1.50");
  }
  {
    FakeBody body(R"({"a":)");
    EXPECT_FALSE(ReadAsJSON(body));
  }
  {
    // The JSON is complete before the failure, yet the read error must win over the parsed value.
    FakeBody body(R"({"a":1})", /*failAtEnd=*/true);
    auto v = ReadAsJSON(body);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().Text(), "connection reset");
    EXPECT_FALSE(body.closed);
  }
}

TEST(ReadAsString, ClosesOnlyAfterASuccessfulRead) {
  FakeBody ok("hello, world");
  EXPECT_EQ(*ReadAsString(ok), "hello, world");
  EXPECT_TRUE(ok.closed);
  // The length is given because the text starts with a NUL byte, at which a plain C string would
  // end.
  FakeBody bytes(std::string("\0\x01\xff", 3));
  EXPECT_EQ(*ReadAsBytes(bytes), std::string("\0\x01\xff", 3));
  FakeBody broken("partial", true);
  EXPECT_FALSE(ReadAsString(broken));
  EXPECT_FALSE(broken.closed);
}

TEST(AssertAsMap, DefaultTextFormOfOtherValues) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "<nil>"},     {R"([1,"a",{"k":true,"j":null}])", "[1 a map[j:<nil> k:true]]"},
      {R"("text")", "text"}, {"12.50", "12.50"},
      {"false", "false"},
  };
  // The array case also fixes key order: k is written before j in the JSON, but the text form
  // lists j first.
  for (const auto& [json, form] : cases) {
    auto r = AssertAsMap(*base::json::Parse(json));
    ASSERT_FALSE(r) << json;
    EXPECT_EQ(r.error().Text(), std::string(form) + " is not a map[string]interface{}");
  }
  auto m = AssertAsMap(*base::json::Parse(R"({"b":{"c":1},"a":null})"));
  ASSERT_TRUE(m);
  EXPECT_EQ(m->size(), 2u);
}

TEST(ToJSONString, Values) {
  EXPECT_EQ(ToJSONString(Value()), "null");
  // An empty optional object still becomes the text null, whereas an empty optional string below
  // gives no text at all.
  EXPECT_EQ(ToJSONString(std::optional<base::json::Object>()), "null");
  // Text passes through as it is, neither parsed nor quoted, so malformed JSON is no error here.
  const std::optional<std::string> text = "{not json";
  EXPECT_EQ(ToJSONString(text), text);
  EXPECT_EQ(ToJSONString(std::optional<std::string>()), std::nullopt);
  EXPECT_EQ(ToJSONString(std::make_shared<std::string>("raw")), "raw");
  FakeBody body("streamed");
  EXPECT_EQ(ToJSONString(body), "streamed");
  FakeBody broken("x", true);
  EXPECT_EQ(ToJSONString(broken), std::nullopt);
  // Sorted keys, escapes, null for the header-map key of a body.
  vik::testrecords::CreateFileRequest r;
  r.Name = "<a&b>";
  r.Type = "file";
  auto m = vik::ToMap(r);
  (*m)["httpheaders"] = Value();
  EXPECT_EQ(ToJSONString(m), R"({"httpheaders":null,"name":"\u003ca\u0026b\u003e","type":"file"})");
  EXPECT_EQ(ToJSONString(r), R"({"name":"\u003ca\u0026b\u003e","type":"file"})");
  // JSON has no form for NaN, so the result is empty, both for a record field and for a bare
  // value.
  r.Ratio = std::nan("");
  EXPECT_EQ(ToJSONString(r), std::nullopt);
  EXPECT_EQ(ToJSONString(Value(std::nan(""))), std::nullopt);
}

TEST(UserAgent, DefaultAndAppended) {
  const std::string& ua = defaultUserAgent();
  EXPECT_TRUE(RE2::FullMatch(
      ua,
      R"(TorvaneCloud \((linux|darwin); (amd64|arm64)\) (gcc|clang)/\d+\.\d+\.\d+ Core/0\.01 VikDSL/1)"))
      << ua;
  EXPECT_EQ(GetUserAgent(std::nullopt), ua);
  EXPECT_EQ(GetUserAgent(""), ua);
  EXPECT_EQ(GetUserAgent("app/2"), ua + " app/2");
}

TEST(DateUTC, ImfFixdate) {
  EXPECT_EQ(formatIMFFixdate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(formatIMFFixdate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  // The year 2000 is divisible by 400 and therefore has a 29 February, which a plain century rule
  // would drop.
  EXPECT_EQ(formatIMFFixdate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
  EXPECT_EQ(formatIMFFixdate(4102444799), "Thu, 31 Dec 2099 23:59:59 GMT");
  auto now = GetDateUTCString();
  ASSERT_TRUE(now);
  EXPECT_TRUE(RE2::FullMatch(
      *now,
      R"((Mon|Tue|Wed|Thu|Fri|Sat|Sun), \d\d (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \d{4} \d\d:\d\d:\d\d GMT)"))
      << *now;
}

TEST(OptionalHelpers, Defaults) {
  // A value that is set counts even when it is empty or zero; the default replaces just a missing
  // one.
  EXPECT_EQ(DefaultString(std::string(""), std::string("d")), "");
  EXPECT_EQ(DefaultString(std::nullopt, std::string("d")), "d");
  EXPECT_EQ(DefaultNumber(0, 5), 0);
  EXPECT_EQ(DefaultNumber(std::nullopt, 5), 5);
  EXPECT_EQ(DefaultNumber(vik::Int(3), std::nullopt), 3);
  EXPECT_TRUE(Empty(std::nullopt));
  EXPECT_TRUE(Empty(""));
  EXPECT_FALSE(Empty(" "));
  // A missing number compares as 0, so it equals 0 and differs from 1.
  EXPECT_TRUE(EqualNumber(std::nullopt, 0));
  EXPECT_FALSE(EqualNumber(1, std::nullopt));
  EXPECT_TRUE(EqualNumber(int64_t{1} << 40, int64_t{1} << 40));
  EXPECT_TRUE(IsUnset(std::shared_ptr<vik::testrecords::Config>()));
  // An empty map or an empty string is still set; a null pointer and a JSON null are not.
  EXPECT_FALSE(IsUnset(std::make_shared<vik::StringMap>()));
  EXPECT_TRUE(IsUnset(nullptr));
  EXPECT_TRUE(IsUnset(Value()));
  EXPECT_FALSE(IsUnset(std::optional<std::string>("")));
}

}  // namespace
}  // namespace vikutils::service
