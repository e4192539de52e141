/*
 * Checks the JSON writer against whole expected texts, so a change of one blank, escape or digit
 * shows up as a failure. String escaping is tested alone first, then whole values in compact and
 * indented form, then the streaming calls, where the caller decides the order of the keys. The
 * last tests insert ready-made JSON and feed in numbers that JSON cannot express.
 */
#include "base/json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace base::json {
namespace {

std::string quote(std::string_view s, bool html = true) {
  std::string out;
  AppendQuoted(out, s, html);
  return out;
}

TEST(AppendQuoted, EscapesLikeThePeers) {
  struct Case {
    std::string in;
    std::string want;
  };
  // The control-character input is built with an explicit length of 5, since its leading zero byte
  // would otherwise end the text. The malformed inputs include an overlong form (c0 80), a
  // surrogate (ed a0 80), a code point past U+10FFFF (f4 90 80 80) and a cut-off sequence (e2 82).
  // The replacement character itself (ef bf bd) is valid input and passes through as its three
  // bytes.
  const Case cases[] = {
      {"plain text", R"("plain text")"},
      {"", R"("")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\b\f\x1f", 5), R"("\u0000\u0001\u0008\u000c\u001f")"},
      {"\x7f/", "\"\x7f/\""},
      {"<a href='x'>&amp;</a>", R"("\u003ca href='x'\u003e\u0026amp;\u003c/a\u003e")"},
      {"\xe2\x80\xa8|\xe2\x80\xa9", R"("\u2028|\u2029")"},
      {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "\"caf\xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd\""},
      // Each byte of a malformed sequence stands for one replacement character.
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"a\xc3", R"("a\ufffd")"},
      {"\xc0\x80", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\x80\xe2\x82\xac", "\"\\ufffd\xe2\x82\xac\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(quote(c.in), c.want) << c.want;
  }
  EXPECT_EQ(quote("<>&", false), R"("<>&")");
}

TEST(Write, CompactObjectsHaveSortedKeys) {
  Value v;
  // Keys go in as b, a, c, d, < and must come out sorted, so < (0x3c) leads. 1E+400 is beyond the
  // range of a double, so it can only come out right if its text is kept.
  v["b"] = 1;
  v["a"] = Array{Value(true), Value(), Value("x"), Value(-1.5), Value::ExactNumber("1E+400")};
  v["c"] = Value::EmptyObject();
  v["d"] = Value::EmptyArray();
  v["<"] = "&";
  EXPECT_EQ(*Write(v),
            R"({"\u003c":"\u0026","a":[true,null,"x",-1.5,1E+400],"b":1,"c":{},"d":[]})");
  WriteOptions raw;
  raw.escape_html = false;
  EXPECT_EQ(*Write(Value("<&>"), raw), R"("<&>")");
  EXPECT_EQ(*Write(Value()), "null");
  // Widened to double, 0.1f would print as 0.10000000149011612; the short text needs the value's
  // 32-bit width to be remembered.
  EXPECT_EQ(*Write(Value(0.1f)), "0.1");
}

TEST(Write, IndentedPutsOneMemberPerLine) {
  Value v;
  v["a"] = 1;
  v["b"] = Array{Value(1), Value(Array{}), Value(Object{{"k", Value("v")}})};
  v["c"] = Value::EmptyObject();
  v["d"] = Value::EmptyArray();
  v["e"]["x"] = "y";
  // Checked against Python's json.dumps(indent=3), which lays out the same way.
  EXPECT_EQ(*WriteIndented(v), R"({
   "a": 1,
   "b": [
      1,
      [],
      {
         "k": "v"
      }
   ],
   "c": {},
   "d": [],
   "e": {
      "x": "y"
   }
})");
  // The prefix goes ahead of the tabs, and the opening brace stands without it.
  WriteOptions opts;
  opts.prefix = "> ";
  opts.indent = "\t";
  EXPECT_EQ(*Write(Value(Object{{"a", Value(Array{Value(1)})}}), opts),
            "{\n> \t\"a\": [\n> \t\t1\n> \t]\n> }");
  EXPECT_EQ(*WriteIndented(Value::EmptyObject()), "{}");
  EXPECT_EQ(*WriteIndented(Value("x")), "\"x\"");
}

TEST(Writer, StreamsFieldsInTheCallersOrder) {
  for (bool indent : {false, true}) {
    WriteOptions opts;
    if (indent) opts.indent = "   ";
    Writer w(opts);
    w.BeginObject();
    w.Key("z");
    w.Int(-3);
    w.Key("a");
    w.BeginArray();
    // The largest uint64_t does not fit a signed integer or a double exactly, so it proves that
    // Uint keeps all 64 bits.
    w.Uint(std::numeric_limits<uint64_t>::max());
    w.Double(1e21);
    w.Double(0.1f, true);
    w.RawNumber("12.50");
    w.EndArray();
    w.Key("m");
    w.BeginObject();
    w.EndObject();
    w.Key("s");
    w.String("<x>");
    w.Key("n");
    w.Null();
    w.Key("b");
    w.Bool(false);
    w.EndObject();
    ASSERT_FALSE(w.error());
    if (!indent) {
      EXPECT_EQ(
          w.str(),
          R"({"z":-3,"a":[18446744073709551615,1e+21,0.1,12.50],"m":{},"s":"\u003cx\u003e","n":null,"b":false})");
    } else {
      EXPECT_EQ(w.Take(), R"({
   "z": -3,
   "a": [
      18446744073709551615,
      1e+21,
      0.1,
      12.50
   ],
   "m": {},
   "s": "\u003cx\u003e",
   "n": null,
   "b": false
})");
    }
  }
}

TEST(Writer, RawValuesAreLaidOutInTheWritersStyle) {
  // Unlike a Value, inserted JSON keeps its own key order (b, a, e) and number text (2.50), while
  // its blanks are dropped and its < and > are escaped.
  const char* raw = " { \"b\" : [1, 2.50 ,{}], \"a\":\"<\\\"x\\\">\", \"e\" : [ ] } ";
  Writer compact;
  compact.BeginArray();
  compact.RawValue(raw);
  compact.RawValue("");
  compact.RawValue(" true ");
  compact.EndArray();
  EXPECT_EQ(compact.str(), R"([{"b":[1,2.50,{}],"a":"\u003c\"x\"\u003e","e":[]},null,true])");

  Writer indented(WriteOptions{.indent = "  ", .prefix = "", .escape_html = true});
  indented.BeginObject();
  indented.Key("raw");
  indented.RawValue(raw);
  indented.Key("next");
  indented.Int(1);
  indented.EndObject();
  EXPECT_EQ(indented.str(), R"({
  "raw": {
    "b": [
      1,
      2.50,
      {}
    ],
    "a": "\u003c\"x\"\u003e",
    "e": []
  },
  "next": 1
})");
}

TEST(Write, NonFiniteNumbersFailTheWholeDocument) {
  const double inf = std::numeric_limits<double>::infinity();
  Value v;
  v["ok"] = 1;
  // The bad number sits inside an array inside an object, so the failure has to reach the result
  // of the whole call.
  v["bad"] = Array{Value(-inf)};
  auto r = Write(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Text(), "json: unsupported value: -Inf");
  EXPECT_FALSE(WriteIndented(Value(std::nan(""))).has_value());

  Writer w;
  w.BeginArray();
  w.Double(inf);
  w.Double(std::nan(""));
  w.EndArray();
  ASSERT_TRUE(w.error());
  EXPECT_EQ(w.error().Text(), "json: unsupported value: +Inf");  // the first failure stays
}

}  // namespace
}  // namespace base::json
