/*
 * Checks the JSON parser from the outside: which texts it accepts, what values come out and the
 * exact wording of its errors. Most accepted documents are passed through Write and compared as
 * text, which covers a whole tree in one comparison but also makes those tests depend on the
 * writer's output. The error tests compare complete messages, so they pin RapidJSON's own wording
 * and offsets as well as the parser's prefix.
 */
#include "base/json/parser.h"

#include <gtest/gtest.h>

#include "base/json/writer.h"
#include "support/assertions.h"

namespace base::json {
namespace {

TEST(Parse, NumbersKeepTheirExactTextThroughARoundTrip) {
  // Each number would change if it went through a native type: 18446744073709551616 is one more
  // than a uint64_t can hold, and 12.50 and -0.000 would lose their trailing zeros.
  const char* text =
      R"({"big":123456789012345678901234567890,"neg":-0.000,"exp":1E+300,"frac":12.50,)"
      R"("list":[0,-1,18446744073709551616]})";
  auto v = Parse(text);
  ASSERT_OK(v);
  const Value* big = v->Find("big");
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->number_kind(), NumberKind::Exact);
  EXPECT_EQ(big->text(), "123456789012345678901234567890");
  EXPECT_EQ(v->Find("frac")->text(), "12.50");
  // The members come back sorted by key, so "neg" moves from second place to last while each
  // number's text stays the same.
  EXPECT_EQ(*Write(*v), R"({"big":123456789012345678901234567890,"exp":1E+300,"frac":12.50,)"
                        R"("list":[0,-1,18446744073709551616],"neg":-0.000})");
}

TEST(Parse, ReadsEveryKindOfValue) {
  auto v = Parse(
      " {\"s\":\"a\\u00e9\\ud83d\\ude00\\n\\\"\",\"t\":true,\"f\":false,\"n\":null,"
      "\"o\":{\"a\":[]},\"e\":{}} ");
  ASSERT_OK(v);
  EXPECT_EQ(v->Find("s")->text(), "a\xc3\xa9\xf0\x9f\x98\x80\n\"");
  EXPECT_EQ(*v->Find("t"), Value(true));
  EXPECT_EQ(*v->Find("f"), Value(false));
  EXPECT_TRUE(v->Find("n")->IsNull());
  EXPECT_TRUE(v->Find("o")->Find("a")->IsArray());
  EXPECT_TRUE(v->Find("e")->IsObject());
  // A document may be a bare scalar, which the builder stores directly as the root since no
  // container is open.
  for (const char* scalar : {"null", "true", "\"x\"", "-1.5e3"}) {
    auto s = Parse(scalar);
    ASSERT_TRUE(s.has_value()) << scalar;
    EXPECT_EQ(*Write(*s), scalar);
  }
}

TEST(Parse, LaterDuplicateKeysWin) {
  auto v = Parse(R"({"a":1,"b":{"x":1},"a":{"deep":true},"b":2})");
  ASSERT_TRUE(v.has_value());
  // The later value replaces the earlier one whole, even when its kind differs; nothing of {"x":1}
  // is merged into "b".
  EXPECT_EQ(*Write(*v), R"({"a":{"deep":true},"b":2})");
}

TEST(Parse, FirstValueOnlyIgnoresWhatFollows) {
  ParseOptions first{.first_value_only = true};
  for (const char* text : {R"({"a":1}{"b":2})", R"( {"a":1} trailing garbage)", "{\"a\":1}\n"}) {
    auto v = Parse(text, first);
    ASSERT_TRUE(v.has_value()) << text << ": " << v.error().Text();
    EXPECT_EQ(*Write(*v), R"({"a":1})");
  }
  // Without the option the same text fails: {"a":1} fills bytes 0 to 6, so the second value starts
  // at offset 7.
  auto whole = Parse(R"({"a":1}{"b":2})");
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Text(),
            "invalid JSON at offset 7: The document root must not be followed by other values.");
  // Stopping early still requires one value to be there.
  EXPECT_FALSE(Parse("", first).has_value());
}

TEST(Parse, SyntaxErrorsNameTheOffsetAndCause) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Offsets count bytes from 0. In {"a" 1} the colon is missed at the 1, byte 5, while a number
  // that is too big is reported at its first byte.
  const Case cases[] = {
      {"", "invalid JSON at offset 0: The document is empty."},
      {" \n\t ", "invalid JSON at offset 4: The document is empty."},
      {"{", "invalid JSON at offset 1: Missing a name for object member."},
      {"[1,]", "invalid JSON at offset 3: Invalid value."},
      {R"({"a" 1})", "invalid JSON at offset 5: Missing a colon after a name of object member."},
      {"nul", "invalid JSON at offset 3: Invalid value."},
      // The reader refuses numbers beyond the double range even though it keeps their text.
      {"1e400", "invalid JSON at offset 0: Number too big to be stored in double."},
      {"NaN", "invalid JSON at offset 0: Invalid value."},
      {"\"abc", "invalid JSON at offset 4: Missing a closing quotation mark in string."},
  };
  for (const Case& c : cases) {
    auto v = Parse(c.text);
    ASSERT_FALSE(v.has_value()) << c.text;
    EXPECT_EQ(v.error().Text(), c.want) << c.text;
  }
}

TEST(Parse, RefusesNestingBeyondTheLimit) {
  // Builds `depth` arrays inside one another, so nested(3) is [[[]]].
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(Parse(nested(1000)).has_value());
  auto deep = Parse(nested(1001));
  ASSERT_FALSE(deep.has_value());
  // A thousand open arrays are allowed; the bracket at offset 1000 is number 1001 and is refused.
  EXPECT_EQ(deep.error().Text(), "invalid JSON at offset 1000: nesting deeper than 1000 levels");
  // The brackets are never closed, but the depth limit stops the parse long before the end of the
  // text.
  EXPECT_FALSE(Parse(std::string(100000, '[')).has_value());
}

}  // namespace
}  // namespace base::json
