/*
 * Checks the lenient decoders on single values, then the filling of whole records. The decoder
 * test walks a table: a row's JSON is parsed, sent to the decoder chosen by kind name, and the
 * value or failure comes back as text, so that both outcomes compare in the same way. The record
 * tests parse a literal, pass it to Convert and look at the filled fields or at the failure's
 * text. An error that tests false means success, so ASSERT_FALSE guards the conversions that must
 * work before their results are dereferenced.
 */
#include "vik/convert.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "base/json/parser.h"
#include "vik/test_records.h"

namespace vik {
namespace {

using base::json::Value;
using testrecords::CreateFileModel;

// A malformed literal is reported but does not end the test: the caller goes on with a null value.
// EXPECT is needed here because gtest's ASSERT macros return without a value and so do not compile
// in a function that returns one.
Value parse(std::string_view json) {
  auto v = base::json::Parse(json);
  EXPECT_TRUE(v.has_value()) << json;
  return v ? *v : Value();
}

// A decoder result as text: the value, or "error: " and the failure's text.
template <class T>
std::string show(const base::Result<T>& r) {
  // The prefix keeps a failure apart from a decoded value, so a row that wants "0" cannot pass on
  // an error.
  if (!r) return "error: " + r.error().Text();
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    // fmt prints int8_t and uint8_t as numbers, not as characters, so 127 gives "127".
    // Floating-point values get their shortest exact form: 1e39 as a double gives "1e+39".
    return fmt::format("{}", *r);
  }
}

// The map is built on the first call and then reused. "int" and "int64" share the result type
// int64_t but pass different kinds, and the difference shows only in failure texts:
// 9223372036854775808 gives "ReadInt: overflow" for one and "ReadInt64: overflow" for the other.
std::string decodeAs(const std::string& kind, const Value& v) {
  static const std::map<std::string, std::function<std::string(const Value&)>> decoders = {
      {"string", [](const Value& x) { return show(DecodeString(x)); }},
      {"bool", [](const Value& x) { return show(DecodeBool(x)); }},
      {"int", [](const Value& x) { return show(DecodeInteger<int64_t, IntegerKind::Int>(x)); }},
      {"uint", [](const Value& x) { return show(DecodeInteger<uint64_t, IntegerKind::Uint>(x)); }},
      {"int8", [](const Value& x) { return show(DecodeInteger<int8_t>(x)); }},
      {"uint8", [](const Value& x) { return show(DecodeInteger<uint8_t>(x)); }},
      {"int16", [](const Value& x) { return show(DecodeInteger<int16_t>(x)); }},
      {"uint16", [](const Value& x) { return show(DecodeInteger<uint16_t>(x)); }},
      {"int32", [](const Value& x) { return show(DecodeInteger<int32_t>(x)); }},
      {"uint32", [](const Value& x) { return show(DecodeInteger<uint32_t>(x)); }},
      {"int64", [](const Value& x) { return show(DecodeInteger<int64_t>(x)); }},
      {"uint64", [](const Value& x) { return show(DecodeInteger<uint64_t>(x)); }},
      {"float32", [](const Value& x) { return show(DecodeFloat32(x)); }},
      {"float64", [](const Value& x) { return show(DecodeFloat64(x)); }},
  };
  // at() throws for a kind that is not in the map, so a misspelled row fails the test instead of
  // being skipped.
  return decoders.at(kind)(v);
}

// `json` is a JSON text, so a string input carries its own quotes: R"("1.5")" tests a string and
// "1.5" a number.
struct DecodeCase {
  const char* kind;
  const char* json;
  const char* want;
};

// For integers the presence of a point picks the path, not the value: 9.2e18 is read as a float
// and passes, while 1e3 has no point and fails as a whole number. The range is checked before the
// fraction is dropped, so 127.5 fails for int8 although it would truncate to 127, and -0.5 fails
// for the unsigned kinds although it would truncate to 0; -127.9 lies inside the int8 range and
// gives -127.
TEST(LenientDecoders, ByKindAndInput) {
  // Booleans need numbers written as plain integers: 1e2 equals 100 and still fails. Their failure
  // text quotes the lower-cased input, so "YES" is reported as "yes". For float32 the two ends of
  // the range differ: 1e39 is too large and fails, while 1e-50 is too small and quietly becomes 0.
  const DecodeCase cases[] = {
      // text
      {"string", R"("abc")", "abc"},
      {"string", "12.50", "12.50"},
      {"string", "12345678901234567890123", "12345678901234567890123"},
      {"string", "null", ""},
      {"string", "false", "false"},
      {"string", "true", "true"},
      {"string", "[1]", "error: fuzzyStringDecoder: not number or string or bool"},
      {"string", "{}", "error: fuzzyStringDecoder: not number or string or bool"},
      // boolean
      {"bool", R"("TRUE")", "true"},
      {"bool", R"("False")", "false"},
      {"bool", R"("")", "false"},
      {"bool", R"("yes")", "error: fuzzyBoolDecoder: unsupported bool value: yes"},
      {"bool", R"("YES")", "error: fuzzyBoolDecoder: unsupported bool value: yes"},
      {"bool", "2", "true"},
      {"bool", "-1", "true"},
      {"bool", "0", "false"},
      {"bool", "1.5", "error: fuzzyBoolDecoder: get value from json.number failed"},
      {"bool", "1e2", "error: fuzzyBoolDecoder: get value from json.number failed"},
      {"bool", "9223372036854775808", "error: fuzzyBoolDecoder: get value from json.number failed"},
      {"bool", "-9223372036854775808", "true"},
      {"bool", "null", "false"},
      {"bool", "true", "true"},
      {"bool", "[]", "error: fuzzyBoolDecoder: not number or string or nil"},
      // integers: the inputs
      {"int64", R"("123")", "123"},
      {"int64", R"("")", "0"},
      {"int64", "null", "0"},
      {"int64", "true", "1"},
      {"int64", "false", "0"},
      {"int64", "12.9", "12"},
      {"int64", "-12.9", "-12"},
      {"int64", R"("1.5")", "1"},
      {"int64", "9.2e18", "9200000000000000000"},  // has a point: read as a float
      {"int64", R"("9.5e2")", "950"},
      {"int64", "1e3", "error: ReadInt64: invalid number: 1e3"},
      {"int64", R"("12abc")", "error: ReadInt64: invalid number: 12abc"},
      {"int64", R"("1.5abc")", "error: ReadFloat64: invalid number: 1.5abc"},
      {"int64", R"(" 12")", "error: ReadInt64: invalid number:  12"},
      {"int64", "[1]", "error: fuzzyIntegerDecoder: not number or string"},
      {"int64", "{}", "error: fuzzyIntegerDecoder: not number or string"},
      // integers: the bounds of each kind, whole and fractional
      {"int64", "9223372036854775807", "9223372036854775807"},
      {"int64", "-9223372036854775808", "-9223372036854775808"},
      {"int64", "9223372036854775808", "error: ReadInt64: overflow: 9223372036854775808"},
      {"int64", "-9223372036854775809", "error: ReadInt64: overflow: -9223372036854775809"},
      {"int64", "9223372036854775808.0", "error: fuzzy decode int64: exceed range"},
      {"int64", "9223372036854775807.0", "error: fuzzy decode int64: exceed range"},  // is 2^63
      {"int64", "9223372036854774784.0", "9223372036854774784"},  // largest double below 2^63
      {"int64", "-9223372036854775808.0", "-9223372036854775808"},
      {"int64", "-9223372036854777856.0", "error: fuzzy decode int64: exceed range"},
      {"int64", R"("1e19.5")", "error: ReadFloat64: invalid number: 1e19.5"},
      {"int", "9223372036854775808.5", "error: fuzzy decode int: exceed range"},
      {"int", "-3.99", "-3"},
      {"int", "9223372036854775808", "error: ReadInt: overflow: 9223372036854775808"},
      {"uint64", "18446744073709551615", "18446744073709551615"},
      {"uint64", "18446744073709551616", "error: ReadUint64: overflow: 18446744073709551616"},
      {"uint64", "18446744073709551616.0", "error: fuzzy decode uint64: exceed range"},
      {"uint64", "18446744073709549568.0", "18446744073709549568"},  // largest double below 2^64
      {"uint64", "-0.5", "error: fuzzy decode uint64: exceed range"},
      {"uint64", "-1", "error: ReadUint64: overflow: -1"},
      {"uint64", "-0", "0"},
      {"uint", "18446744073709551616.0", "error: fuzzy decode uint: exceed range"},
      {"uint", "-0.5", "error: fuzzy decode uint: exceed range"},
      {"uint", "7.7", "7"},
      {"int8", "127", "127"},
      {"int8", "-128", "-128"},
      {"int8", "128", "error: ReadInt8: overflow: 128"},
      {"int8", "300", "error: ReadInt8: overflow: 300"},
      {"int8", "-129", "error: ReadInt8: overflow: -129"},
      {"int8", "127.5", "error: fuzzy decode int8: exceed range"},
      {"int8", "300.5", "error: fuzzy decode int8: exceed range"},
      {"int8", "-128.5", "error: fuzzy decode int8: exceed range"},
      {"int8", "-127.9", "-127"},
      {"uint8", "255", "255"},
      {"uint8", "256", "error: ReadUint8: overflow: 256"},
      {"uint8", "255.5", "error: fuzzy decode uint8: exceed range"},
      {"uint8", "-0.5", "error: fuzzy decode uint8: exceed range"},
      {"int16", "32767.0", "32767"},
      {"int16", "32768.0", "error: fuzzy decode int16: exceed range"},
      {"int16", "-32768", "-32768"},
      {"int16", "-32769", "error: ReadInt16: overflow: -32769"},
      {"uint16", "65535", "65535"},
      {"uint16", "65535.5", "error: fuzzy decode uint16: exceed range"},
      {"uint16", "65536", "error: ReadUint16: overflow: 65536"},
      {"int32", "2147483647", "2147483647"},
      {"int32", "2147483648", "error: ReadInt32: overflow: 2147483648"},
      {"int32", "2147483647.5", "error: fuzzy decode int32: exceed range"},
      {"int32", "-2147483648.9", "error: fuzzy decode int32: exceed range"},
      {"int32", R"("-2147483648")", "-2147483648"},
      {"uint32", "4294967295", "4294967295"},
      {"uint32", "4294967295.5", "error: fuzzy decode uint32: exceed range"},
      {"uint32", "4294967296", "error: ReadUint32: overflow: 4294967296"},
      // floating point
      {"float32", "1.5", "1.5"},
      {"float32", R"("2.25")", "2.25"},
      {"float32", R"("")", "0"},
      {"float32", "null", "0"},
      {"float32", "true", "1"},
      {"float32", "false", "0"},
      {"float32", R"("abc")", "error: ReadFloat32: invalid number: abc"},
      {"float32", R"("NaN")", "error: ReadFloat32: invalid number: NaN"},
      {"float32", "1e39", "error: ReadFloat32: out of range: 1e39"},
      {"float32", "1e-50", "0"},
      {"float32", "[1]", "error: nullableFuzzyFloat32Decoder: not number or string"},
      {"float64", "1e39", "1e+39"},
      {"float64", R"("-0.125")", "-0.125"},
      {"float64", R"("1e400")", "error: ReadFloat64: out of range: 1e400"},
      {"float64", "{}", "error: nullableFuzzyFloat64Decoder: not number or string"},
  };
  // EXPECT lets the remaining rows run after a mismatch. The message names the kind and input
  // because all rows fail at the same source line.
  for (const auto& c : cases) {
    EXPECT_EQ(decodeAs(c.kind, parse(c.json)), c.want) << c.kind << " <- " << c.json;
  }
}

// One reply exercises the storage forms together: nested records, a list of records, a list and a
// map of scalars, and free-form values, with numbers and texts swapped in places.
TEST(Convert, FillsARecordLeniently) {
  const Value reply = parse(R"({
    "headers": {"x-request-id": "r1", "x-count": 5, "x-none": null},
    "body": {
      "file_id": "abc", "File_Id": "wrong case", "unknown": [1, 2],
      "rapid_upload": "TRUE", "hidden": 0, "count": 12.9, "size": "12345678901234567",
      "total": 18446744073709551615, "small": "", "ratio32": "0.5", "ratio64": 1e300,
      "part_info_list": [{"part_number": "1", "upload_url": "https://a/1"}, null, {"part_number": 2}],
      "tags": ["x", null, 7],
      "streams": {"a": [1.50, {"b": null}]},
      "streams_upload_info": {"k": {"n": 12345678901234567890}}
    }
  })");
  CreateFileModel m;
  // The Convert call in the message runs only if the assertion fails, so a passing test converts
  // once.
  ASSERT_FALSE(Convert(reply, m)) << Convert(reply, m).Text();

  ASSERT_TRUE(m.Headers);
  // A null map value keeps its key with an absent value. This differs from DecodeString on its
  // own, which turns null into an empty text.
  EXPECT_EQ(*m.Headers,
            (StringMap{{"x-request-id", "r1"}, {"x-count", "5"}, {"x-none", std::nullopt}}));
  ASSERT_TRUE(m.Body);
  const auto& b = *m.Body;
  // An absent optional is unequal to a plain value, so these comparisons check presence as well.
  EXPECT_EQ(b.FileId, "abc");
  EXPECT_EQ(b.RapidUpload, true);
  EXPECT_EQ(b.Hidden, false);
  EXPECT_EQ(b.Count, 12);
  // This number lies above 2^53, and a trip through a double would round it to 12345678901234568.
  // The exact result shows that digits without a point are read as an integer.
  EXPECT_EQ(b.Size, 12345678901234567);
  // The largest uint64_t value, which a signed 64-bit path could not hold.
  EXPECT_EQ(b.Total, 18446744073709551615u);
  // An empty string makes the field present with 0, whereas null would leave it absent.
  EXPECT_EQ(b.Small, 0);
  EXPECT_EQ(b.Ratio32, 0.5f);
  // 1e300 is far beyond the range of float, so this field has to be read at double width.
  EXPECT_EQ(b.Ratio64, 1e300);
  ASSERT_TRUE(b.PartInfoList);
  // Stops the test on a wrong size, since the indexing below is unchecked.
  ASSERT_EQ(b.PartInfoList->size(), 3u);
  EXPECT_EQ((*b.PartInfoList)[0]->PartNumber, 1);
  EXPECT_EQ((*b.PartInfoList)[0]->UploadUrl, "https://a/1");
  // A null element keeps its place as an empty pointer, so the part after it stays at index 2.
  EXPECT_FALSE((*b.PartInfoList)[1]);
  EXPECT_EQ((*b.PartInfoList)[2]->PartNumber, 2);
  EXPECT_FALSE((*b.PartInfoList)[2]->UploadUrl);
  ASSERT_TRUE(b.Tags);
  // Elements follow the same rule as map values: null is absent, not an empty text, and the number
  // 7 becomes "7".
  EXPECT_EQ(*b.Tags, (std::vector<std::optional<std::string>>{"x", std::nullopt, "7"}));
  // Free-form values are taken as they are, numbers exact.
  EXPECT_EQ(b.Streams, parse(R"({"a": [1.50, {"b": null}]})"));
  // The trailing zero survives because the number keeps its text; a double would give 1.5.
  EXPECT_EQ(b.Streams.Find("a")->array()[0].text(), "1.50");
  ASSERT_TRUE(b.StreamsUploadInfo);
  // Twenty digits are more than a double can carry exactly, so the match shows that the nested
  // number was not converted.
  EXPECT_EQ(b.StreamsUploadInfo->at("k").Find("n")->text(), "12345678901234567890");
}

// Null and missing members end in the same state, but an object whose members are all null or
// unknown still creates its record.
TEST(Convert, NullAndMissingMembersLeaveFieldsAbsent) {
  CreateFileModel m;
  ASSERT_FALSE(Convert(parse(R"({"headers": null, "body": {"file_id": null, "FILE_ID": "x",
                                 "part_info_list": null, "streams": null}})"),
                       m));
  EXPECT_FALSE(m.Headers);
  ASSERT_TRUE(m.Body);
  // "file_id" is null and "FILE_ID" differs in case, so neither supplies a value.
  EXPECT_FALSE(m.Body->FileId);
  EXPECT_FALSE(m.Body->PartInfoList);
  // A free-form field has no optional around it; a null value is its mark of absence.
  EXPECT_TRUE(m.Body->Streams.IsNull());

  // A reply without a body (204) leaves Body absent; a null value fills nothing.
  CreateFileModel empty;
  ASSERT_FALSE(Convert(parse(R"({"headers": {}})"), empty));
  EXPECT_FALSE(empty.Body);
  ASSERT_FALSE(Convert(Value(), empty));
}

// Pins the whole failure text. The path grows by ".key" for a record or map member and by "[i]",
// counted from zero, for a list element, so a bad number in the second part gives
// "body.part_info_list[1].part_number". A failure at the root, as in the last row, has no path and
// so no suffix. A container given the wrong JSON type reports what it expected and found.
TEST(Convert, FailuresNameTheDecoderThenTheField) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"({"body": {"hidden": "yes"}})",
       R"(fuzzyBoolDecoder: unsupported bool value: yes, error found in field "body.hidden")"},
      {R"({"body": {"part_info_list": [{"part_number": 1}, {"part_number": "x"}]}})",
       R"(ReadInt64: invalid number: x, error found in field "body.part_info_list[1].part_number")"},
      {R"({"body": {"tags": ["a", {}]}})",
       R"(fuzzyStringDecoder: not number or string or bool, error found in field "body.tags[1]")"},
      {R"({"headers": {"h": [1]}})",
       R"(fuzzyStringDecoder: not number or string or bool, error found in field "headers.h")"},
      {R"({"body": {"small": 300.5}})",
       R"(fuzzy decode uint8: exceed range, error found in field "body.small")"},
      {R"({"body": {"size": 9223372036854775808.0}})",
       R"(fuzzy decode int64: exceed range, error found in field "body.size")"},
      {R"({"body": "text"})",
       R"(ReadObjectCB: expect { or n, but found string, error found in field "body")"},
      {R"({"body": {"tags": "a"}})",
       R"(ReadArrayCB: expect [ or n, but found string, error found in field "body.tags")"},
      {R"({"body": {"streams_upload_info": [1]}})",
       R"(ReadMapCB: expect { or n, but found array, error found in field "body.streams_upload_info")"},
      {R"([1])", R"(ReadObjectCB: expect { or n, but found array)"},
  };
  for (const auto& c : cases) {
    // A fresh record for each row keeps values filled by an earlier row out of the next.
    CreateFileModel m;
    EXPECT_EQ(Convert(parse(c.json), m).Text(), c.want) << c.json;
  }
}

// A failed conversion is not rolled back, so a caller that needs all or nothing must discard the
// record after an error.
TEST(Convert, MembersBeforeTheFailureKeepTheirValues) {
  // Members are read in key order: "count" and "file_id" come before "hidden".
  auto body = std::make_shared<testrecords::CreateFileResponse>();
  // The argument is a shared pointer, which selects the overload for shared records. It already
  // points to a record, so that object is filled in place, and the path starts at "hidden" because
  // this record is the root.
  auto err = Convert(parse(R"({"count": 3, "file_id": "f", "hidden": [], "size": 9})"), body);
  EXPECT_EQ(err.Text(),
            R"(fuzzyBoolDecoder: not number or string or nil, error found in field "hidden")");
  EXPECT_EQ(body->Count, 3);
  EXPECT_EQ(body->FileId, "f");
  // "size" sorts after "hidden", so its 9 was never read.
  EXPECT_FALSE(body->Size);
}

// Bytes are accepted in two forms: a base64 string, or a list whose elements are each decoded as
// uint8 with the usual leniency.
TEST(Convert, BytesFromBase64OrAList) {
  testrecords::Config c;
  ASSERT_FALSE(Convert(parse(R"({"playlist": "I0VYVE0zVQ=="})"), c));
  ASSERT_TRUE(c.Playlist);
  EXPECT_EQ(*c.Playlist, "#EXTM3U");
  // The record is reused, and the new bytes replace the old ones rather than being appended. 104
  // is "h", and the quoted "105" still counts as a number and gives "i".
  ASSERT_FALSE(Convert(parse(R"({"playlist": [104, "105"]})"), c));
  EXPECT_EQ(*c.Playlist, "hi");
  // 256 is one above the uint8 limit, and the path names the element's index.
  EXPECT_EQ(Convert(parse(R"({"playlist": [256]})"), c).Text(),
            R"(ReadUint8: overflow: 256, error found in field "playlist[0]")");
}

}  // namespace
}  // namespace vik
