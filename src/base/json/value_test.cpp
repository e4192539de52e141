/*
 * Checks, with GoogleTest, how numbers become decimal text, how that text is read back as integers
 * or doubles, and how containers are copied, moved and compared. Formatting and reading meet in
 * the stored text: a number built from a C++ float is formatted first and later parsed from that
 * result, so a change to the formatting can also break the reading tests. The two tables print the
 * expected or input text on failure to identify the row. Each test builds its own values, so the
 * tests can run in any order.
 */
#include "base/json/value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base::json {
namespace {

TEST(FormatFloat, ShortestTextWithExponentOnlyOutsideTheDecimalRange) {
  struct Case {
    // Holds 32-bit inputs too: widening a float to double is exact, so FormatFloat can narrow it
    // back without loss when is32 is set. The final row leaves is32 off and therefore gets the
    // digits of the widened value.
    double v;
    bool is32;
    const char* want;
  };
  const Case cases[] = {
      {0, false, "0"},
      {-0.0, false, "-0"},
      {1, false, "1"},
      {100, false, "100"},
      {0.1, false, "0.1"},
      {-2.5, false, "-2.5"},
      {3.14, false, "3.14"},
      {123456789.125, false, "123456789.125"},
      {1e20, false, "100000000000000000000"},
      // Whole values beyond 2^53: the shortest digits padded with zeros, not the exact value.
      {226797932753915008.0, false, "226797932753915000"},
      {-4289305879150051840.0, false, "-4289305879150052000"},
      {1.2345678901234568e20, false, "123456789012345680000"},
      {1e20f, true, "100000000000000000000"},
      {1e21, false, "1e+21"},
      {1.5e21, false, "1.5e+21"},
      {1e100, false, "1e+100"},
      {1e-6, false, "0.000001"},
      {0.000001234, false, "0.000001234"},
      {1e-7, false, "1e-7"},
      {1.25e-7, false, "1.25e-7"},
      {1e-10, false, "1e-10"},
      {5e-324, false, "5e-324"},
      {1.7976931348623157e308, false, "1.7976931348623157e+308"},
      // 32-bit values get the shortest text of their own width, not of the widened double.
      {0.1f, true, "0.1"},
      {0.3f, true, "0.3"},
      {16777216.0f, true, "16777216"},
      {1e21f, true, "1e+21"},
      {1e-7f, true, "1e-7"},
      {3.4028235e38f, true, "3.4028235e+38"},
      {0.1f, false, "0.10000000149011612"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatFloat(c.v, c.is32), c.want) << c.want;
  }
}

TEST(FormatFloat, NonFiniteValuesAreNamedAndMarked) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(FormatFloat(std::nan("")), "NaN");
  EXPECT_EQ(FormatFloat(inf), "+Inf");
  EXPECT_EQ(FormatFloat(-inf), "-Inf");
  EXPECT_TRUE(Value(inf).IsNonFinite());
  EXPECT_TRUE(Value(std::nanf("")).IsNonFinite());
  EXPECT_FALSE(Value(1.0).IsNonFinite());
  // The sign of an infinity survives only in the stored text, so AsDouble must recognise exactly
  // the names FormatFloat produces.
  EXPECT_EQ(Value(-inf).AsDouble(), -inf);
  EXPECT_FALSE(Value(inf).AsInt64().has_value());
}

TEST(Value, NumbersRememberWhereTheyCameFrom) {
  EXPECT_EQ(Value(7).number_kind(), NumberKind::Int);
  EXPECT_EQ(Value(int64_t{-7}).text(), "-7");
  EXPECT_EQ(Value(7u).number_kind(), NumberKind::Uint);
  EXPECT_EQ(Value(std::numeric_limits<uint64_t>::max()).text(), "18446744073709551615");
  EXPECT_EQ(Value(std::numeric_limits<long long>::min()).text(), "-9223372036854775808");
  EXPECT_EQ(Value(0.5).number_kind(), NumberKind::Float);
  EXPECT_EQ(Value(0.1f).text(), "0.1");
  EXPECT_TRUE(Value(3).IsInteger());
  // Value(3.0) has the text "3", but IsInteger looks at the number's origin and not at whether it
  // is whole.
  EXPECT_FALSE(Value(3.0).IsInteger());
  Value exact = Value::ExactNumber("123456789012345678901234567890");
  EXPECT_EQ(exact.number_kind(), NumberKind::Exact);
  EXPECT_FALSE(exact.IsInteger());
  EXPECT_EQ(exact.text(), "123456789012345678901234567890");
}

// Shows the route through the digits: "120E-1" splits into digits "12" and exponent 0, because the
// stripped zero raises the exponent from -1. "1e30" would need 31 digits and fails the 20-digit
// limit, while "18446744073709551616" passes that limit and fails only when parsed into 64 bits. A
// negative zero is still accepted as unsigned because its magnitude is 0.
TEST(Value, IntegerReadingIsExactOnTheDecimalText) {
  struct Case {
    const char* text;
    std::optional<int64_t> i64;
    std::optional<uint64_t> u64;
  };
  const Case cases[] = {
      {"12", 12, 12},
      {"12.0", 12, 12},
      {"1.2e1", 12, 12},
      {"120E-1", 12, 12},
      {"0e5", 0, 0},
      {"-0", 0, 0},
      {"-0.0e-3", 0, 0},
      {"-12", -12, std::nullopt},
      {"12.5", std::nullopt, std::nullopt},
      {"1e-1", std::nullopt, std::nullopt},
      {"1e30", std::nullopt, std::nullopt},
      {"1e999999999999", std::nullopt, std::nullopt},
      {"9223372036854775807", std::numeric_limits<int64_t>::max(), 9223372036854775807u},
      {"-9223372036854775808", std::numeric_limits<int64_t>::min(), std::nullopt},
      {"9223372036854775808", std::nullopt, 9223372036854775808u},
      {"18446744073709551615", std::nullopt, std::numeric_limits<uint64_t>::max()},
      {"18446744073709551616", std::nullopt, std::nullopt},
      {"123456789012345678901234567890", std::nullopt, std::nullopt},
      // Exact doubles would round these to whole numbers; the text does not.
      {"9007199254740993.5", std::nullopt, std::nullopt},
      {"9007199254740993", 9007199254740993, 9007199254740993u},
  };
  for (const Case& c : cases) {
    Value v = Value::ExactNumber(c.text);
    EXPECT_EQ(v.AsInt64(), c.i64) << c.text;
    EXPECT_EQ(v.AsUint64(), c.u64) << c.text;
  }
  EXPECT_EQ(Value(100.0).AsInt64(), 100);
  EXPECT_EQ(Value(1e21).AsUint64(), std::nullopt);
  EXPECT_EQ(Value("12").AsInt64(), std::nullopt);
}

// Out-of-range texts are told apart by digit count plus exponent: "1e400" gives 401, which is
// positive and so infinite, while "1e-400" gives -399 and becomes zero.
TEST(Value, DoubleReadingSaturatesHugeTexts) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Value::ExactNumber("0.1").AsDouble(), 0.1);
  EXPECT_EQ(Value::ExactNumber("-12.5e2").AsDouble(), -1250.0);
  EXPECT_EQ(Value::ExactNumber("1e400").AsDouble(), inf);
  EXPECT_EQ(Value::ExactNumber("-1e400").AsDouble(), -inf);
  EXPECT_EQ(Value::ExactNumber("1e-400").AsDouble(), 0.0);
  EXPECT_EQ(Value(7).AsDouble(), 7.0);
  EXPECT_EQ(Value(true).AsDouble(), std::nullopt);
}

TEST(Value, ContainersAreDeepCopiedAndReachedByKey) {
  Value v;
  v["b"]["c"] = 1;
  v["a"] = Array{Value("x"), Value(nullptr)};
  ASSERT_TRUE(v.IsObject());
  ASSERT_NE(v.Find("b"), nullptr);
  EXPECT_EQ(*v.Find("b")->Find("c"), Value(1));
  EXPECT_EQ(v.Find("missing"), nullptr);
  EXPECT_EQ(Value(3).Find("a"), nullptr);
  // The temporary is not const, so this picks the overload that converts the number to an empty
  // object, not the one returning a shared empty container.
  EXPECT_TRUE(Value(3).object().empty());
  EXPECT_TRUE(Value("s").array().empty());

  Value copy = v;
  copy["b"]["c"] = 2;
  copy["a"].array().push_back(Value(false));
  EXPECT_EQ(*v.Find("b")->Find("c"), Value(1));
  EXPECT_EQ(v.Find("a")->array().size(), 2u);
  EXPECT_NE(copy, v);
  copy = v;
  EXPECT_EQ(copy, v);

  // Keys are kept in byte order.
  Value o;
  o["b"] = 1;
  o["B"] = 2;
  // The first byte, 0xC3, must sort after 'a'; std::string compares bytes as unsigned even where
  // char is signed.
  o["\xc3\xa9"] = 3;
  o["a"] = 4;
  std::string keys;
  for (const auto& [k, _] : o.object()) keys += k + ",";
  EXPECT_EQ(keys, "B,a,b,\xc3\xa9,");
}

// A moved-from value is null and usable again, and a container may take the place of one of
// its own members (unwrapping {"data": ...} or [[...]]).
TEST(Value, MovedFromValuesAreNullAndMembersMayReplaceTheirParent) {
  // Taken by value because initializer_list elements are const: moving from a reference to one
  // would copy it and leave the source unchanged.
  for (Value src : {Value(Array{1, 2}), Value(Object{{"k", 1}}), Value("s"), Value(2.5)}) {
    Value dst = std::move(src);
    EXPECT_TRUE(src.IsNull());
    src.array().push_back(3);
    // The braces make a one-element array holding 3; parentheses would ask for three null
    // elements.
    EXPECT_EQ(src, Value(Array{3}));
    Value again;
    again = std::move(dst);
    EXPECT_TRUE(dst.IsNull());
    dst["k"] = 4;
    EXPECT_EQ(*dst.Find("k"), Value(4));
  }

  Value nested = Array{Array{1, Object{{"x", true}}}, 9};
  nested = std::move(nested.array()[0]);
  EXPECT_EQ(nested, Value(Array{1, Object{{"x", true}}}));
  Value wrapped = Object{{"data", Array{Value("a")}}, {"more", 1}};
  wrapped = std::move(wrapped["data"]);
  EXPECT_EQ(wrapped, Value(Array{Value("a")}));
  Value self = Array{1};
  Value& alias = self;
  // Move assignment has no self check: the contents go into a temporary, leaving this value null,
  // and the swap brings them back.
  self = std::move(alias);
  EXPECT_EQ(self, Value(Array{1}));
}

// Value(1.0) is formatted as "1" and so equals Value(1u), whereas the exact text "1.0" stays as
// written and differs. Kind is compared before text, which separates the string "1" from the
// number.
TEST(Value, EqualityComparesNumbersByText) {
  EXPECT_EQ(Value(1), Value::ExactNumber("1"));
  EXPECT_EQ(Value(1.0), Value(1u));
  EXPECT_NE(Value::ExactNumber("1.0"), Value(1));
  EXPECT_NE(Value("1"), Value(1));
  EXPECT_NE(Value(), Value(false));
  EXPECT_EQ(Value::EmptyArray(), Value(Array{}));
  EXPECT_NE(Value::EmptyArray(), Value::EmptyObject());
}

}  // namespace
}  // namespace base::json
