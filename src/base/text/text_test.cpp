/*
 * Checks the text helpers against tables of inputs and the exact bytes expected, with round trips
 * where a reverse function exists. The tables lean on the edges: broken UTF-8, embedded NULs,
 * characters next to the letter ranges, and malformed escapes or padding. One Base64 test compares
 * with the openssl command, so that program must be present where the tests run.
 */
#include "base/text/text.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "support/files.h"
#include "support/process.h"

namespace base::text {
namespace {

TEST(Utf8, CountsEachInvalidByteAsOneCharacter) {
  struct Case {
    std::string s;
    size_t count;
  };
  const Case cases[] = {
      {"", 0},
      {"abc", 3},
      {"caf\xc3\xa9", 4},
      {"\xe4\xb8\xad\xe6\x96\x87", 2},
      {"\xf0\x9f\x98\x80!", 2},
      {"\xff\xfe", 2},
      {"a\xc3", 2},             // truncated sequence
      {"\xe4\xb8", 2},          // truncated three-byte sequence: two bad bytes
      {"\xc0\xaf", 2},          // overlong
      {"\xed\xa0\x80", 3},      // surrogate
      {"\xf4\x90\x80\x80", 4},  // beyond U+10FFFF
      {"\x80\x80\xe2\x82\xac", 3},
  };
  // A row that fails prints its text and the loop goes on, so one run shows all the failing rows.
  for (const Case& c : cases) EXPECT_EQ(RuneCount(c.s), c.count) << c.s;

  EXPECT_EQ(DecodeRune("\xe2\x82\xac").value, U'\u20ac');
  EXPECT_EQ(DecodeRune("\xe2\x82\xac").size, 3u);
  EXPECT_EQ(DecodeRune("\xef\xbf\xbd").size, 3u);  // a real U+FFFD is three bytes
  EXPECT_EQ(DecodeRune("\xff").size, 1u);
  EXPECT_EQ(DecodeRune("").size, 0u);
}

TEST(Utf8, ValidityAndQuotedForm) {
  struct Case {
    std::string s;
    bool valid;
    std::string quoted;
  };
  // Where the quoted column is a raw string, \xe9 stands for four characters of text; in the first
  // column it is a single byte. The row with a NUL passes its length, as the literal would
  // otherwise end after "a".
  const Case cases[] = {
      {"", true, R"("")"},
      {"plain name.txt", true, R"("plain name.txt")"},
      {"caf\xc3\xa9", true, "\"caf\xc3\xa9\""},
      {"caf\xe9.txt", false, R"("caf\xe9.txt")"},
      {"..", true, R"("..")"},
      {std::string("a\0b", 3), true, R"("a\x00b")"},
      {"q\"b\\s", true, R"("q\"b\\s")"},
      {"l\nt\tr\r\x1b\x7f", true, R"("l\nt\tr\r\x1b\x7f")"},
      {"\xed\xa0\x80", false, R"("\xed\xa0\x80")"},                 // a surrogate, byte by byte
      {"evil\xe2\x80\xaetxt.exe", true, R"("evil\u202etxt.exe")"},  // right-to-left override
      {"\xc2\x85", true, R"("\u0085")"},                            // a C1 control
      {"\xef\xbf\xbd", true, "\"\xef\xbf\xbd\""},                   // a real U+FFFD stays
  };
  for (const Case& c : cases) {
    // Labels failures with the quoted form, because the raw bytes may be invalid UTF-8 or hold a
    // NUL.
    SCOPED_TRACE(Quote(c.s));
    EXPECT_EQ(ValidUTF8(c.s), c.valid);
    EXPECT_EQ(Quote(c.s), c.quoted);
    EXPECT_TRUE(ValidUTF8(Quote(c.s)));
    EXPECT_EQ(Quote(c.s).find('\0'), std::string::npos);
  }
}

TEST(Quote, APrefixCutAtACharacterBoundary) {
  // These rows use the default limit of 48 bytes. Exactly 48 stays whole and gets no dots; with 47
  // plus a two-byte character, the cut falls at 47.
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {std::string(48, 'x'), "\"" + std::string(48, 'x') + "\""},
      {std::string(100, 'x'), "\"" + std::string(48, 'x') + "\"..."},
      // A character that does not fit whole is left out whole.
      {std::string(47, 'x') + "\xc3\xa9", "\"" + std::string(47, 'x') + "\"..."},
  };
  for (const auto& [text, want] : cases) {
    const std::string got = QuotePrefix(text);
    EXPECT_EQ(got, want);
    EXPECT_TRUE(ValidUTF8(got));
  }
  // 0xE9 announces three bytes, but the blank after it is no continuation byte, so it counts as
  // one bad byte and ends exactly at the limit of 4.
  EXPECT_EQ(QuotePrefix("caf\xe9 au lait", 4), R"("caf\xe9"...)");
  // The limit counts the value's bytes, not those of their escapes.
  EXPECT_EQ(QuotePrefix("a\nbcd", 2), R"("a\n"...)");
}

TEST(Ascii, CaseMappingLeavesOtherBytesAlone) {
  // Neither byte of the two-byte letter lies in the ASCII letter ranges, so it keeps its case in
  // both directions.
  EXPECT_EQ(ToLower("Hello, W\xc3\x89RLD 42"), "hello, w\xc3\x89rld 42");
  EXPECT_EQ(ToUpper("Hello, w\xc3\xa9rld 42"), "HELLO, W\xc3\xa9RLD 42");
}

TEST(Ascii, EqualFoldFoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"Content-Length", "content-length", true},
      {"HOST", "host", true},
      {"", "", true},
      {"host", "hosts", false},
      {"@", "`", false},  // 0x40 and 0x60 differ by the case bit but are no letters
      {"[", "{", false},
      {"\xc3\x89", "\xc3\xa9", false},  // É and é: not ASCII, compared as they are
      {std::string_view("a\0b", 3), std::string_view("A\0B", 3), true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
    // Repeated with the sides swapped, since EqualFold folds each argument in a line of its own.
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " / " << c.a;
  }
}

TEST(Escape, QueryAndPathComponents) {
  struct Case {
    std::string in;
    const char* query;
    const char* path;
  };
  const Case cases[] = {
      {"", "", ""},
      {"AZaz09-_.~", "AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b", "a%20b"},
      {"a+b=c&d", "a%2Bb%3Dc%26d", "a+b=c&d"},
      {"/x?y#z%", "%2Fx%3Fy%23z%25", "%2Fx%3Fy%23z%25"},
      {"$,:;@*'!()", "%24%2C%3A%3B%40%2A%27%21%28%29", "$%2C:%3B@%2A%27%21%28%29"},
      {"\xc3\xa9\n", "%C3%A9%0A", "%C3%A9%0A"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(PathEscape(c.in), c.path) << c.in;
    // The round trip covers the query form alone: QueryUnescape would turn the '+' that PathEscape
    // keeps into a blank.
    EXPECT_EQ(QueryUnescape(QueryEscape(c.in)).value(), c.in);
  }
  // The decoded bytes need not be valid UTF-8: %e9 becomes the lone byte 0xE9.
  EXPECT_EQ(QueryUnescape("a+b%2b%2Bc%e9").value(), "a b++c\xe9");
  for (const char* bad : {"%", "%2", "%zz", "a%2"}) {
    auto r = QueryUnescape(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_NE(r.error().Text().find("invalid URL escape"), std::string::npos);
  }
}

TEST(Base64, StandardAlphabetWithPadding) {
  struct Case {
    std::string raw;
    const char* encoded;
  };
  // Lengths 0 to 6 cover each remainder modulo 3, and so each amount of padding. The last row
  // yields both '+' and '/', the two symbols of the alphabet.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe\x3e\x3f", 5), "AP/+Pj8="},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.raw), c.encoded);
    EXPECT_EQ(Base64Decode(c.encoded).value(), c.raw);
  }
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
  // These fail for different reasons: a length that is no multiple of 4 (the blank is not skipped,
  // so that text counts 9), '=' as second character, padding before the last group, characters
  // outside the alphabet, and data after padding.
  for (const char* bad : {"Zg", "Zg=", "Z===", "Zg==Zg==", "Zm9v YmFy", "Zm-_", "Zg=a"}) {
    EXPECT_FALSE(Base64Decode(bad).has_value()) << bad;
  }
}

TEST(Base64, AgreesWithOpenssl) {
  std::string raw;
  // 7 and 256 share no factor, so the first 256 steps already produce each byte value once. 300
  // bytes are whole groups of three, so no padding arises.
  for (int i = 0; i < 300; ++i) raw += static_cast<char>(i * 7 + 3);
  testsupport::TempDir tmp("base64");
  const std::string path = tmp.Write("raw", raw);
  // -A makes openssl write one unbroken line, the form Base64Encode gives.
  const std::string out =
      testsupport::Shell("openssl base64 -A -in " + testsupport::ShellQuote(path));
  EXPECT_EQ(out, Base64Encode(raw));
}

TEST(Hex, LowerCaseTwoDigitsPerByte) {
  // The length is passed because the literal starts with a NUL, which would otherwise leave an
  // empty view.
  EXPECT_EQ(HexEncode(std::string_view("\x00\x0f\xa5\xff", 4)), "000fa5ff");
  EXPECT_EQ(HexEncode(""), "");
}

}  // namespace
}  // namespace base::text
