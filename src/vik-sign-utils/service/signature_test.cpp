/*
 * Pins the string to sign byte by byte and checks the signature made from it. A sample request and
 * two tables of small cases cover the header lines and the resource, one test covers the pair
 * sorter, and the last ones compare signatures with a helper's result and with each other. The
 * expected texts are written out in full, so a change to the canonical form shows up here as a
 * failed comparison.
 */
#include "vik-sign-utils/service/signature.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/process.h"

namespace viksignutils::service {
namespace {

// The user-agent and host entries are there to show that they stay out of the signed text. There
// is no content-md5, so its line comes out empty.
vik::Request signedCreateFileRequest() {
  vik::Request r;
  r.Protocol = "https";
  r.Method = "POST";
  r.Pathname = "/v2/file/create";
  r.Headers = {
      {"user-agent", "agent/1.0"},
      {"host", "d1.api.example"},
      {"content-type", "application/json; charset=utf-8"},
      {"date", "Tue, 05 Mar 2024 08:09:10 GMT"},
      {"accept", "application/json"},
      {"x-ovm-signature-method", "HMAC-SHA1"},
      {"x-ovm-signature-version", "1.0"},
  };
  return r;
}

// The lines are the method, the four fixed headers, two prefixed headers and the resource. The
// empty third line is the absent content-md5, which keeps its place.
TEST(StringToSignTest, CreateFileGivesEightLines) {
  vik::Request r = signedCreateFileRequest();
  EXPECT_EQ(GetStringToSign(r),
            "POST\n"
            "application/json\n"
            "\n"
            "application/json; charset=utf-8\n"
            "Tue, 05 Mar 2024 08:09:10 GMT\n"
            "x-ovm-signature-method:HMAC-SHA1\n"
            "x-ovm-signature-version:1.0\n"
            "/v2/file/create");

  // A security token orders before the signature headers.
  r.Headers["x-ovm-security-token"] = "tok";
  // Only the token line is new: "se" sorts before "si", whatever the order in which the headers
  // were added.
  EXPECT_EQ(GetStringToSign(r),
            "POST\napplication/json\n\napplication/json; charset=utf-8\n"
            "Tue, 05 Mar 2024 08:09:10 GMT\n"
            "x-ovm-security-token:tok\n"
            "x-ovm-signature-method:HMAC-SHA1\n"
            "x-ovm-signature-version:1.0\n"
            "/v2/file/create");
}

// Each case varies only the query on the path "/p". The names must come out sorted and the values
// unescaped.
TEST(StringToSignTest, CanonicalResource) {
  struct Case {
    const char* name;
    vik::StringMap query;
    std::string want;
  };
  const Case cases[] = {
      {"no query", {}, "/p"},
      {"sorted, empty value gives the bare name", {{"b", "2"}, {"a", ""}}, "/p?a&b=2"},
      {"unset value gives the bare name", {{"a", std::nullopt}}, "/p?a"},
      {"nothing escaped", {{"k", "a b&c"}}, "/p?k=a b&c"},
      {"leading ampersands dropped", {{"&x", "1"}}, "/p?x=1"},
  };
  for (const auto& c : cases) {
    vik::Request r;
    r.Pathname = "/p";
    r.Query = c.query;
    const std::string s = getStringToSign(r);
    // The resource is whatever follows the last line feed, which holds as long as no path or query
    // in the table contains one.
    EXPECT_EQ(s.substr(s.rfind('\n') + 1), c.want) << c.name;
  }
}

TEST(StringToSignTest, Headers) {
  struct Case {
    const char* name;
    vik::StringMap headers;
    std::string want;  // the lines after the method
  };
  // Each wanted text starts after "GET" and its line feed. Four line feeds in a row are the four
  // fixed headers, all empty; prefixed headers come after them.
  const Case cases[] = {
      {"x-ovm header in any case", {{"X-Ovm-Meta", "v"}}, "\n\n\n\nx-ovm-meta:v\n"},
      {"other header contributes nothing", {{"X-Other", "v"}}, "\n\n\n\n"},
      {"Date with a capital is not the date", {{"Date", "Tue"}}, "\n\n\n\n"},
      {"lower-case date is", {{"date", "Tue"}}, "\n\n\nTue\n"},
      {"unset values are empty",
       {{"accept", std::nullopt}, {"x-ovm-a", std::nullopt}},
       "\n\n\n\nx-ovm-a:\n"},
      {"fixed header order",
       {{"accept", "A"}, {"content-md5", "M"}, {"content-type", "T"}, {"date", "D"}},
       "A\nM\nT\nD\n"},
      {"sorted by lower-cased name",
       {{"x-ovm-b", "2"}, {"X-OVM-A", "1"}},
       "\n\n\n\nx-ovm-a:1\nx-ovm-b:2\n"},
      {"lower-case spelling wins a collision",
       {{"X-Ovm-A", "upper"}, {"x-ovm-a", "lower"}},
       "\n\n\n\nx-ovm-a:lower\n"},
  };
  for (const auto& c : cases) {
    vik::Request r;
    r.Method = "GET";
    r.Pathname = "/r";
    r.Headers = c.headers;
    EXPECT_EQ(getStringToSign(r), "GET\n" + c.want + "/r") << c.name;
  }
}

// One line feed ends the method and four end the fixed headers, even when all five values are
// absent. An unset pathname adds nothing.
TEST(StringToSignTest, FiveLineFeedsBeforeTheHeaderText) {
  vik::Request empty;
  EXPECT_EQ(GetStringToSign(empty), "\n\n\n\n\n");

  vik::Request r;
  r.Headers = {{"x-ovm-z", "1"}};
  const std::string s = getSignedStr(r, "/res");
  const size_t headerText = s.find("x-ovm-z");
  ASSERT_NE(headerText, std::string::npos);
  EXPECT_EQ(std::count(s.begin(), s.begin() + headerText, '\n'), 5);
  EXPECT_EQ(s, "\n\n\n\n\nx-ovm-z:1\n/res");
}

// Each number belongs to its letter, so sorting the keys without moving the values along would
// fail the second check.
TEST(SorterTest, SortsPairsTogether) {
  Sorter s{{"c", "a", "b"}, {"3", "1", "2"}};
  s.Sort();
  EXPECT_EQ(s.Keys, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(s.Vals, (std::vector<std::string>{"1", "2", "3"}));
}

TEST(SignatureTest, MatchesOpenssl) {
  const std::string toSign = GetStringToSign(signedCreateFileRequest());
  struct Case {
    std::string data;
    std::optional<std::string> secret;
  };
  // The long secret exceeds the 64-byte block of SHA-1, so HMAC hashes it down before use, a
  // different path from the short keys. The 1000-byte text spans many blocks.
  const Case cases[] = {
      {toSign, "secret-key-1"},
      {toSign, std::nullopt},  // absent secret signs with an empty key
      {"", "k"},
      {std::string(1000, 'x'),
       "a-rather-long-secret-that-is-longer-than-the-sha1-block-of-64-bytes-xx"},
  };
  for (const auto& c : cases) {
    const std::string sig = GetSignature(c.data, c.secret);
    // SHA-1 gives 20 bytes: six groups of three and two bytes left over, so seven groups of four
    // characters with one padding sign at the end.
    EXPECT_EQ(sig.size(), 28u);
    EXPECT_EQ(sig.back(), '=');
    EXPECT_EQ(sig, testsupport::OpensslHmacSha1Base64(c.secret.value_or(""), c.data))
        << c.secret.value_or("<absent>");
  }
  EXPECT_EQ(GetSignature(std::nullopt, std::nullopt), GetSignature(std::string(), std::string()));
}

// Two requests built separately with the same contents must sign alike, and moving the date by one
// second must change the signature.
TEST(SignatureTest, OnlyTheDateChangesBetweenSeconds) {
  vik::Request a = signedCreateFileRequest();
  vik::Request b = a;
  b.Headers["date"] = "Tue, 05 Mar 2024 08:09:11 GMT";
  EXPECT_EQ(GetSignature(GetStringToSign(a), "s"),
            GetSignature(GetStringToSign(signedCreateFileRequest()), "s"));
  EXPECT_NE(GetSignature(GetStringToSign(a), "s"), GetSignature(GetStringToSign(b), "s"));
}

}  // namespace
}  // namespace viksignutils::service
