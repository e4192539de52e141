/*
 * Checks the request helpers against fixed texts where the result is fully determined, and against
 * patterns where it is random. The RSA tests let the openssl command judge the signatures, so they
 * need that program on the path and a POSIX shell. Failures of the random source and of the signer
 * are brought about by replacing hookRead and hookRSA. The canonical form of CommonRequest is
 * tested here as well, next to the form encoding.
 */
#include "credentials/utils/utils.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cstdlib>
#include <fstream>
#include <set>

#include "base/text/text.h"
#include "credentials/credentials.h"
#include "credentials/fake_services_test.h"
#include "credentials/request/common_request.h"
#include "support/assertions.h"
#include "support/scoped.h"

namespace credentials::utils {
namespace {

using credentials::testing::TempDir;

// The string to sign encodes twice: the blank in "a b*c~d" becomes %20 and then %2520, and '*'
// becomes %2A and then %252A. The URL encodes once and writes the blank as '+'. The scheme given
// as "HTTPS" comes out in lower case.
TEST(StringToSign, MatchesTheTokenServiceCanonicalForm) {
  auto req = request::NewCommonRequest();
  req.Scheme = "HTTPS";
  req.Method = "GET";
  req.Domain = "sts.example.test";
  req.QueryParams = {{"Action", "AssumeRole"}, {"Format", "JSON"}, {"RoleSessionName", "a b*c~d"}};
  EXPECT_EQ(req.BuildStringToSign(),
            "GET&%2F&Action%3DAssumeRole%26Format%3DJSON%26RoleSessionName%3Da%2520b%252Ac~d");
  EXPECT_EQ(req.BuildURL(),
            "https://sts.example.test/?Action=AssumeRole&Format=JSON&RoleSessionName=a+b%2Ac~d");
  EXPECT_EQ(req.queries(), "/?Action=AssumeRole&Format=JSON&RoleSessionName=a+b%2Ac~d");
}

TEST(FormEncoding, SortsByKeyAndEscapesAllButUnreserved) {
  EXPECT_EQ(GetURLFormedMap({}), "");
  // Byte order puts "B" before "a" and "b". The two bytes of the UTF-8 letter are escaped one by
  // one, while "~-_." stays as it is.
  EXPECT_EQ(GetURLFormedMap({{"b", "x/y"}, {"a", "1=2&3"}, {"B", "\xC3\xA9~-_."}}),
            "B=%C3%A9~-_.&a=1%3D2%263&b=x%2Fy");
  EXPECT_EQ(GetURLFormedMap({{"k", ""}}), "k=");
}

TEST(Nonce, IsAVersion2UUIDInHexAndFresh) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto id = GetUUID();
    ASSERT_OK(id);
    // Twelve digits cover bytes 0 to 5; the fixed 2 opens byte 6 and the digit from 8 to b opens
    // byte 8. With the remaining 3 and 15 digits that makes 32.
    ASSERT_TRUE(RE2::FullMatch(*id, "[0-9a-f]{12}2[0-9a-f]{3}[89ab][0-9a-f]{15}")) << *id;
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Nonce, FailsWhenTheSecureRandomSourceFails) {
  testsupport::ScopedHook random(hookRead, [](std::span<uint8_t>) -> base::Result<size_t> {
    return base::Fail(base::NewError("no entropy"));
  });
  auto id = GetUUID();
  // Reports 15 of the 16 bytes asked for and no error of its own, so the failure has to come from
  // the length check in safeRandom.
  hookRead = [](std::span<uint8_t> out) -> base::Result<size_t> { return out.size() - 1; };
  auto shortRead = GetUUID();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().Text(), "no entropy");
  EXPECT_FALSE(shortRead);
}

TEST(RandomLetters, HaveTheAskedLengthAndOnlyLetters) {
  EXPECT_EQ(RandStringBytes(0), "");
  EXPECT_EQ(RandStringBytes(-3), "");
  std::string s = RandStringBytes(4096);
  ASSERT_EQ(s.size(), 4096u);
  EXPECT_TRUE(RE2::FullMatch(s, "[a-zA-Z]+"));
  // 4096 draws from 52 letters leave none out except with negligible chance.
  EXPECT_EQ(std::set<char>(s.begin(), s.end()).size(), 52u);
}

TEST(HmacSha1, MatchesTheRfc2202Vectors) {
  // RFC 2202 test case 2 and the well-known "quick brown fox" vector.
  EXPECT_EQ(base::text::HexEncode(
                *base::text::Base64Decode(ShaHmac1("what do ya want for nothing?", "Jefe"))),
            "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79");
  EXPECT_EQ(ShaHmac1("The quick brown fox jumps over the lazy dog", "key"),
            "3nybhbi3iqa8ino29wqQcBydtNk=");
}

TEST(Iso8601, FormatsAndReadsUtcToTheSecond) {
  using namespace std::chrono;
  sys_seconds t = sys_days(year(2022) / 8 / 31) + hours(11) + minutes(42) + seconds(15);
  // 999 milliseconds must be cut off, not rounded up to second 16.
  EXPECT_EQ(FormatISO8601(t + milliseconds(999)), "2022-08-31T11:42:15Z");
  auto parsed = ParseISO8601("2022-08-31T11:42:15Z");
  ASSERT_OK(parsed);
  EXPECT_EQ(parsed->seconds, t.time_since_epoch().count());
  // In turn: no text, no zone, an offset in place of Z, a day that does not exist, a blank in
  // place of T, and no date at all.
  for (const char* bad : {"", "2022-08-31T11:42:15", "2022-08-31T11:42:15+01:00",
                          "2022-02-30T11:42:15Z", "2022-08-31 11:42:15Z", "tomorrow"}) {
    EXPECT_FALSE(ParseISO8601(bad)) << bad;
  }
}

// Runs a shell command; true when it exits with 0.
bool run(const std::string& command) {
  // std::system returns the shell's wait status, which is 0 only for a normal exit with code 0; a
  // shell that cannot find the command gives another value.
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Makes a new 2048-bit key pair in a temporary folder for each test. genpkey writes the private
// key as PKCS #8, the form Sha256WithRsa reads, and the public key is derived from that file, so
// the order of the two commands matters. A failed assertion in SetUp keeps the test body from
// running.
class RsaSignature : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    key_ = (dir_.path() / "key.pem").string();
    pub_ = (dir_.path() / "pub.pem").string();
    ASSERT_TRUE(run(fmt::format(
        "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out '{}'", key_)));
    ASSERT_TRUE(run(fmt::format("openssl pkey -in '{}' -pubout -out '{}'", key_, pub_)));
  }

  // Whether openssl accepts `signatureB64` as the signature of `data` under the public key.
  bool verified(const std::string& data, const std::string& signatureB64) {
    auto raw = base::text::Base64Decode(signatureB64);
    // Text that is not Base64 counts as not verified, so a false result alone does not show that
    // openssl refused the signature.
    if (!raw) return false;
    std::string dataFile = dir_.Write("data.txt", data);
    std::string sigFile = dir_.Write("sig.bin", *raw);
    return run(fmt::format("openssl dgst -sha256 -verify '{}' -signature '{}' '{}'", pub_, sigFile,
                           dataFile));
  }

  TempDir dir_;
  std::string key_;
  std::string pub_;
};

TEST_F(RsaSignature, VerifiesWithTheMatchingPublicKey) {
  auto body = readPrivateKeyFile(key_);
  ASSERT_OK(body);
  // Sha256WithRsa takes the bare Base64 body, so the PEM marker lines must already be gone.
  ASSERT_EQ(body->find("-----"), std::string::npos);
  const std::string data = "GET&%2F&AccessKeyId%3Dpk-1%26Action%3DGenerateSessionAccessKey";
  auto signature = Sha256WithRsa(data, *body);
  ASSERT_OK(signature);
  EXPECT_TRUE(verified(data, *signature));
  // The same signature has just been accepted, so only the changed data can cause the refusal.
  EXPECT_FALSE(verified(data + "x", *signature));
}

TEST_F(RsaSignature, RefusesKeysItCannotSignWith) {
  std::string ec = (dir_.path() / "ec.pem").string();
  ASSERT_TRUE(run(
      fmt::format("openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out '{}'", ec)));
  std::string pkcs1 = (dir_.path() / "pkcs1.pem").string();
  // The same RSA key in its older wrapping: the key type is right, and only the PKCS #8 envelope
  // is missing.
  ASSERT_TRUE(run(fmt::format("openssl rsa -in '{}' -traditional -out '{}'", key_, pkcs1)));
  auto ecBody = readPrivateKeyFile(ec);
  auto pkcs1Body = readPrivateKeyFile(pkcs1);
  ASSERT_TRUE(ecBody && pkcs1Body);

  // The cases go one stage deeper at a time: Base64 decoding, PKCS #8 parsing, then the key type.
  // None of them reaches the signer.
  struct Case {
    std::string name;
    std::string secret;
    std::string text;  // beginning of the error text
  } cases[] = {
      {"not Base64", "not*base64\n", "private key is not valid Base64"},
      {"Base64 of no key", base::text::Base64Encode(std::string_view("hello world")),
       "private key is not a PKCS #8 key"},
      {"PKCS #1 RSA key", *pkcs1Body, "private key is not a PKCS #8 key"},
      {"EC key", *ecBody, "private key is not an RSA key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto signature = Sha256WithRsa("data", c.secret);
    ASSERT_FALSE(signature);
    // Only the beginning is compared, because an OpenSSL reason or a wrapped error may follow it.
    EXPECT_TRUE(signature.error().Text().starts_with(c.text)) << signature.error().Text();
  }

  // A failing signing step fails with the signer's error.
  const base::Error signerFailure = base::NewError("signer broke");
  testsupport::ScopedHook signer(hookRSA,
                                 [&](evp_pkey_st*, std::string_view) -> base::Result<std::string> {
                                   return base::Fail(signerFailure);
                                 });
  // A valid key passes all checks, so the call gets as far as the replaced signer.
  auto rsaBody = readPrivateKeyFile(key_);
  auto signature = Sha256WithRsa("data", *rsaBody);
  ASSERT_FALSE(signature);
  // Compares with the signer's own error object rather than its text, which shows that the error
  // is passed on.
  EXPECT_TRUE(base::Is(signature.error(), signerFailure));
}

}  // namespace
}  // namespace credentials::utils
