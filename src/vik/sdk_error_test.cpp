/*
 * Checks how an SDKError is built from a value map and how its text behaves once asked for. A
 * table feeds NewSDKError one map per row and compares the fields reached through base::As;
 * further tests wrap the error, change fields after the text was made and read one handle from
 * several threads. The order of calls matters in the text tests, because the first Error() call
 * keeps its text until SetErrMsg replaces it.
 */
#include "vik/sdk_error.h"

#include <gtest/gtest.h>

#include <limits>
#include <thread>
#include <vector>

#include "base/json/parser.h"

namespace vik {
namespace {

using base::json::Object;
using base::json::Value;

// A failed parse is reported without stopping the test, and a null Value takes its place, which
// NewSDKError reads as a map with no members.
Value parse(std::string_view text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : Value();
}

// One map and the four fields expected from it. A nullopt means the field must stay unset, which
// is not the same as an empty text: data that cannot be written gives "".
struct NewCase {
  const char* name;
  Value map;
  std::optional<std::string> code;
  std::optional<int64_t> status;
  std::optional<std::string> message;
  std::optional<std::string> data;
};

TEST(NewSDKErrorTest, ReadsTheMap) {
  // Value(400) is an integer made in code and yields the text "400", while the same digits parsed
  // from JSON text fail IsInteger and leave Code unset.
  const NewCase cases[] = {
      {"integer code becomes text", Value(Object{{"code", Value(400)}}), "400", {}, {}, {}},
      {"text code kept", Value(Object{{"code", Value("NotFound")}}), "NotFound", {}, {}, {}},
      {"code read from JSON text is dropped", parse(R"({"code":400})"), {}, {}, {}, {}},
      {"code of another kind is dropped", Value(Object{{"code", Value(true)}}), {}, {}, {}, {}},
      {"integer status", Value(Object{{"statusCode", Value(503)}}), {}, 503, {}, {}},
      {"decimal status text", Value(Object{{"statusCode", Value("502")}}), {}, 502, {}, {}},
      {"signed status text", Value(Object{{"statusCode", Value("+7")}}), {}, 7, {}, {}},
      {"negative status text", Value(Object{{"statusCode", Value("-7")}}), {}, -7, {}, {}},
      {"status text with letters", Value(Object{{"statusCode", Value("50x")}}), {}, {}, {}, {}},
      {"empty status text", Value(Object{{"statusCode", Value("")}}), {}, {}, {}, {}},
      {"status read from JSON text is dropped", parse(R"({"statusCode":500})"), {}, {}, {}, {}},
      {"numeric message is dropped", Value(Object{{"message", Value(12)}}), {}, {}, {}, {}},
      {"name and message",
       parse(R"({"name":"ParameterMissing","message":"'config' can not be unset"})"),
       {},
       {},
       "'config' can not be unset",
       {}},
      {"data written compact with sorted keys",
       parse(R"({"data":{"statusMessage":"404 Not Found","requestId":"r1","statusCode":404}})"),
       {},
       {},
       {},
       R"({"requestId":"r1","statusCode":404,"statusMessage":"404 Not Found"})"},
      {"data of any kind", Value(Object{{"data", Value("x")}}), {}, {}, {}, R"("x")"},
      {"data that cannot be written",
       Value(Object{{"data", Value(std::numeric_limits<double>::infinity())}}),
       {},
       {},
       {},
       ""},
      {"null data is absent", parse(R"({"data":null})"), {}, {}, {}, {}},
      {"absent map", Value(), {}, {}, {}, {}},
      {"map that is not an object", Value("oops"), {}, {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error err = NewSDKError(c.map);
    // Even a null or non-object map must give a real error. These fatal checks end the test before
    // sdk is dereferenced.
    ASSERT_TRUE(err);
    const SDKError* sdk = base::As<SDKError>(err);
    ASSERT_NE(sdk, nullptr);
    EXPECT_EQ(sdk->Code, c.code);
    EXPECT_EQ(sdk->StatusCode, c.status);
    EXPECT_EQ(sdk->Message, c.message);
    EXPECT_EQ(sdk->Data, c.data);
    EXPECT_FALSE(sdk->Stack);
  }
}

TEST(NewSDKErrorTest, FoundThroughWrapping) {
  // The SDKError is no longer the outermost error here, so base::As has to look beneath the
  // "create file" wrapper.
  base::Error err = base::Wrap(NewSDKError(Value(Object{{"code", Value("X")}})), "create file");
  const SDKError* sdk = base::As<SDKError>(err);
  ASSERT_NE(sdk, nullptr);
  EXPECT_EQ(sdk->Code, "X");
}

TEST(SDKErrorTextTest, FormatAndStability) {
  // The status is the text "507" because a bare 507 read from JSON would be dropped; parseDecimal
  // makes the number.
  auto sdk = MakeSDKError(parse(
      R"({"code":"QuotaExhausted","statusCode":"507","message":"full","data":{"b":1,"a":2}})"));
  const std::string want =
      "SDKError:\n   StatusCode: 507\n   Code: QuotaExhausted\n   Message: full\n"
      "   Data: {\"a\":2,\"b\":1}\n";
  // This call builds and keeps the text, so it must come before the field changes below.
  EXPECT_EQ(sdk->Error(), want);

  // The text is made once; changing a field afterwards does not change it.
  sdk->Message = "changed";
  sdk->StatusCode = 1;
  EXPECT_EQ(sdk->Error(), want);
  EXPECT_EQ(base::Error(sdk).Text(), want);

  sdk->SetErrMsg("replaced");
  EXPECT_EQ(sdk->Error(), "replaced");
  EXPECT_EQ(base::Error(sdk).Text(), "replaced");
}

TEST(SDKErrorTextTest, EmptyFieldsAndSetBeforeFirstUse) {
  auto sdk = MakeSDKError(Value());
  EXPECT_EQ(sdk->Error(), "SDKError:\n   StatusCode: 0\n   Code: \n   Message: \n   Data: \n");

  auto preset = MakeSDKError(Value(Object{{"message", Value("m")}}));
  // The text is set before any Error() call, so the fields, "m" included, are not formatted at
  // all.
  preset->SetErrMsg("own text");
  EXPECT_EQ(preset->Error(), "own text");
}

TEST(SDKErrorTextTest, SharedHandleGivesOneTextToEveryThread) {
  base::Error err = NewSDKError(Value(Object{{"message", Value("m")}}));
  // Sized in advance, so each thread writes its own element and the references handed out below
  // stay valid.
  std::vector<std::string> texts(8);
  {
    // The inner scope joins the threads through the jthread destructors, so the texts are complete
    // before they are compared.
    std::vector<std::jthread> threads;
    for (auto& t : texts) threads.emplace_back([&err, &t] { t = err.Text(); });
  }
  for (const auto& t : texts) EXPECT_EQ(t, texts.front());
}

}  // namespace
}  // namespace vik
