/*
 * Feeds ParseIni literal text and checks the resulting map or the exact error. One large sample
 * covers the accepted forms together, and a table covers the refused lines with their numbers.
 */
#include "credentials/utils/ini.h"

#include <gtest/gtest.h>

#include "support/assertions.h"

namespace credentials::utils {
namespace {

TEST(Ini, ReadsSectionsKeysAndTheDialectsMarks) {
  // The sample mixes both line endings and has no line feed at the end, so the last key also tests
  // reading up to the end of the text.
  auto file = ParseIni(
      "\xEF\xBB\xBF; leading comment\r\n"
      "top = before any section\n"
      "[default]\n"
      "  type = access_key  \n"
      "# comment\n"
      "access_key_id: id ; inline comment\n"
      "quoted = \"a ; b # c\"\n"
      "single = 'x'\n"
      "quoted_then_comment = \"s3cr;et\"  ; the secret\n"
      "single_then_hash = 'v#1'\t# note\n"
      "quote_inside = \"a\"b\n"
      "hash_in_value = ab#cd\n"
      "empty =\n"
      "dup = first\n"
      "dup = second\n"
      "\n"
      "[ other ]\n"
      "k = v");
  ASSERT_OK(file);
  // The [] operator gives an empty string for a missing key, which fails the comparison; at throws
  // instead.
  EXPECT_EQ((*file)[""]["top"], "before any section");
  const IniSection& d = (*file)["default"];
  EXPECT_EQ(d.at("type"), "access_key");
  EXPECT_EQ(d.at("access_key_id"), "id");
  EXPECT_EQ(d.at("quoted"), "a ; b # c");
  EXPECT_EQ(d.at("single"), "x");
  // A comment after a quoted value ends it; the quotes still come off.
  EXPECT_EQ(d.at("quoted_then_comment"), "s3cr;et");
  EXPECT_EQ(d.at("single_then_hash"), "v#1");
  // Text after the closing quote that is no comment leaves the value as written.
  EXPECT_EQ(d.at("quote_inside"), "\"a\"b");
  EXPECT_EQ(d.at("hash_in_value"), "ab#cd");
  EXPECT_EQ(d.at("empty"), "");
  EXPECT_EQ(d.at("dup"), "second");
  EXPECT_EQ((*file)["other"].at("k"), "v");
}

// The bad lines stand at different depths, which shows that lines are counted from 1 and that
// section headers count too.
TEST(Ini, RefusesLinesItCannotRead) {
  struct Case {
    const char* text;
    const char* error;
  } cases[] = {
      {"[default\nk = v\n", "syntax error on line 1: unclosed section name"},
      {"[s]\nk = v\njust words\n", "syntax error on line 3: expected key = value"},
      {"[s]\n = value\n", "syntax error on line 2: expected key = value"},
  };
  for (const auto& c : cases) {
    auto file = ParseIni(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace credentials::utils
