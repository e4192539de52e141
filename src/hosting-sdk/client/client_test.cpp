// What the hosting client holds beyond the shared client core (whose own tests run with the
// drive client): its expiry setter's error, its runtime map and hosts, the counts of its
// description, and the rules and text forms of its records.
#include "hosting-sdk/client/client.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json/writer.h"
#include "hosting-sdk/client/catalogue.h"
#include "support/assertions.h"
#include "vik-core/operation.h"
#include "vik/validate.h"

namespace hostingsdk::client {
namespace {

// The config's expiry text takes two routes, NewClient through Init and the setter called later,
// and a text that is no time must give an error on both. What stays behind differs: the setter
// leaves the old expiry in place, while a failed Init leaves a partly filled client.
TEST(ClientExpiry, SetExpireTimeReportsATextThatIsNoTime) {
  Client none;
  // A client built without Init holds no credential, so even an unreadable text gives an empty
  // error here.
  EXPECT_FALSE(none.SetExpireTime("not a time")) << "no credential: nothing to report";

  Config config;
  config.SetAccessToken("t").SetExpireTime("2030-01-01T00:00:00Z");
  auto [client, err] = NewClient(&config);
  ASSERT_OK(err);
  EXPECT_TRUE(client->SetExpireTime("not a time"));
  EXPECT_EQ(client->GetExpireTime(), "2030-01-01T00:00:00Z") << "kept";
  EXPECT_FALSE(client->SetExpireTime("2031-02-03T04:05:06Z"));
  EXPECT_EQ(client->GetExpireTime(), "2031-02-03T04:05:06Z");

  // The endpoint is set too, so that the test can tell where Init stopped: the credential is
  // already stored when the expiry is refused, and the endpoint has not been taken over yet.
  Config bad;
  bad.SetAccessToken("t").SetExpireTime("yesterday").SetEndpoint("h");
  auto [stored, badErr] = NewClient(&bad);
  EXPECT_TRUE(badErr);
  EXPECT_NE(stored->GetAccessTokenCredential(), nullptr) << "stored even though Init failed";
  EXPECT_FALSE(stored->GetEndpoint().has_value());
}

TEST(RuntimeOptionMap, CarriesTheTimeoutedEntry) {
  // The whole map is compared as JSON text, so a new option, a renamed key or a changed default
  // shows up here. The keys come out sorted, and unset options appear with their defaults, such as
  // 3 for maxAttempts, which the retry test in operations_test.cpp relies on.
  RuntimeOptions empty;
  EXPECT_EQ(*base::json::Write(
                vikcore::RuntimeOptionMap(RuntimeOptions::Info(), &empty, Frame().runtimeExtras)),
            R"({"backoff":{"period":1,"policy":"no"},"connectTimeout":0,"httpProxy":"",)"
            R"("httpsProxy":"","ignoreSSL":false,"localAddr":"","maxIdleConns":0,"noProxy":"",)"
            R"("readTimeout":0,"retry":{"maxAttempts":3,"retryable":false},"socks5NetWork":"",)"
            R"("socks5Proxy":"","timeouted":"retry"})");
  EXPECT_STREQ(Frame().headerKey, "headers");
}

// DefaultHost puts the domain before the host that the word selects: "d" with "auth" gives
// "d.auth.zel.example". An unknown word gives an empty text, not a fallback host.
TEST(Hosts, AccountsUseTheAuthHostOthersTheDriveServicesApiHost) {
  EXPECT_EQ(ApiHost(), zelcredentials::service::DefaultApiHost()) << "one setting for all";
  EXPECT_EQ(DefaultHost("api", "d"), "d." + ApiHost());
  EXPECT_EQ(DefaultHost("auth", "d"), "d.auth.zel.example");
  EXPECT_EQ(DefaultHost("nowhere", "d"), "");
}

// These numbers must be changed together with the description. Its 53 operations have one request
// and one answer wrapper apiece, which makes 106 of the 153 records and leaves 47 that are
// neither.
TEST(Catalogue, CountsOfTheDescription) {
  EXPECT_EQ(catalogue::Operations().size(), 53u);
  EXPECT_EQ(catalogue::Records().size(), 153u);
  size_t wrappers = 0, requests = 0, headersOnly = 0;
  for (const auto& r : catalogue::Records()) {
    wrappers += r.wrapper;
    // The size is tested before fields[0] is read, since a record may have no fields. A request is
    // recognised by having the header map as its first field, so the order of fields matters here.
    requests += !r.wrapper && r.info().fields.size() > 0 &&
                std::string(r.info().fields[0].WireKey()) == "headers";
    // A wrapper with a single field has headers and no body; 6 of the 53 are of this kind.
    headersOnly += r.wrapper && r.info().fields.size() == 1;
  }
  EXPECT_EQ(wrappers, 53u);
  EXPECT_EQ(requests, 53u);
  EXPECT_EQ(headersOnly, 6u);
  const std::pair<const vik::RecordInfo&, size_t> sizes[] = {
      {BaseHostingFileResponse::Info(), 22},
      {HostingGetFileResponse::Info(), 22},
      {HostingCompleteFileResponse::Info(), 23},
      {HostingMoveFileResponse::Info(), 5},
      {GetDriveResponse::Info(), 14},
      {UpdateShareResponse::Info(), 16},
      {GetUserResponse::Info(), 14},
      {Config::Info(), 14},
      {RuntimeOptions::Info(), 14},
  };
  for (const auto& [info, n] : sizes) EXPECT_EQ(info.fields.size(), n) << info.name;
  // The position and the C++ name are pinned here, and the next line pins a wire key instead,
  // which is the name that appears in the JSON.
  EXPECT_STREQ(HostingCompleteFileResponse::Info().fields[3].name, "Crc");
  EXPECT_STREQ(HostingVideoDRMLicenseRequest::Info().fields[1].WireKey(), "drmType");
}

// Validation reports the first broken rule in its own order. With drive id "12a" and no name, the
// pattern error comes out; with drive id "1" the same request gets as far as the missing name. An
// empty drive id passes, although the pattern asks for at least one digit.
TEST(Records, ValidationRulesOfTheRequests) {
  // The null entry comes first to show that it is passed over without an error; the message
  // expected below comes from the part numbered 10001, one above the limit of 10000.
  auto parts = std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>();
  parts->push_back(nullptr);
  parts->push_back(std::make_shared<UploadPartInfo>(UploadPartInfo().SetPartNumber(10001)));
  // The name has 1000 characters but 2000 bytes in UTF-8, and it must be accepted.
  const std::string thousandLetters = [] {
    std::string s;
    for (int i = 0; i < 1000; ++i) s += "\xc3\xa9";  // two bytes each
    return s;
  }();
  struct Case {
    const char* what;
    base::Error err;
    const char* message;  // "" for none
  } cases[] = {
      {"empty name",
       vik::Validate(HostingCreateFileRequest().SetName("").SetParentFilePath("/").SetType("file")),
       "The length of Name is 0 which is less than 1"},
      {"no name", vik::Validate(HostingCreateFileRequest().SetDriveId("1")),
       "name should be setted"},
      {"non-ASCII name",
       vik::Validate(HostingCreateFileRequest()
                         .SetName(thousandLetters)
                         .SetParentFilePath("/")
                         .SetType("file")),
       ""},
      {"drive id", vik::Validate(HostingCreateFileRequest().SetDriveId("12a")),
       "12a is not matched [0-9]+"},
      {"empty drive id", vik::Validate(HostingGetFileRequest().SetDriveId("").SetFilePath("/a")),
       ""},
      {"limit", vik::Validate(HostingListFileRequest().SetParentFilePath("/").SetLimit(200)),
       "The size of Limit is 200.000000 which is greater than 100.000000"},
      {"part number",
       vik::Validate(
           HostingGetUploadUrlRequest().SetFilePath("/a").SetUploadId("u").SetPartInfoList(parts)),
       "The size of PartNumber is 10001.000000 which is greater than 10000.000000"},
      {"marker",
       vik::Validate(
           HostingListUploadedPartRequest().SetFilePath("/a").SetUploadId("u").SetPartNumberMarker(
               0)),
       "The size of PartNumberMarker is 0.000000 which is less than 1.000000"},
      {"drm key", vik::Validate(HostingVideoDRMLicenseRequest()), "drmType should be setted"},
      {"store files", vik::Validate(ListStoreFileRequest().SetLimit(1001)),
       "The size of Limit is 1001.000000 which is greater than 1000.000000"},
      {"user id", vik::Validate(DeleteUserRequest()), "user_id should be setted"},
      {"share owner", vik::Validate(CreateShareRequest().SetDriveId("1")),
       "owner should be setted"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.err.Text(), c.message) << c.what;
}

TEST(Records, TextForms) {
  VideoM3u8Model m3u8;
  m3u8.SetBody(std::make_shared<std::string>("#EXT"));
  // The body is bytes, so the text form shows it in Base64: the four bytes of "#EXT" become
  // "I0VYVA==".
  EXPECT_EQ(m3u8.String(), "{\n   \"body\": \"I0VYVA==\"\n}");
  EXPECT_EQ(VideoM3u8Model().String(), "{}");
  EXPECT_EQ(DeleteFileModel().GoString(), "{}");

  auto headers = std::make_shared<vik::StringMap>();
  (*headers)["a"] = std::nullopt;
  HostingCompleteFileRequest complete;
  complete.SetHeaders(headers).SetFilePath("<&>").SetPartInfoList(
      std::make_shared<std::vector<std::shared_ptr<UploadPartInfo>>>());
  (*headers)["b"] = "late";  // shared with the caller, so it shows
  EXPECT_EQ(complete.String(),
            "{\n   \"headers\": {\n      \"a\": null,\n      \"b\": \"late\"\n   },\n"
            "   \"file_path\": \"\\u003c\\u0026\\u003e\"\n}");

  // Tokens and passwords never reach a text form; they still travel in the body.
  AccountAccessTokenResponse token;
  token.SetAccessToken("at").SetRefreshToken("rt").SetUserId("u");
  EXPECT_EQ(token.String(), "{\n   \"user_id\": \"u\"\n}");
  MobileLoginRequest login;
  // The SMS code is withheld as well as the password, so app_id is all that remains of the three
  // fields.
  login.SetAppId("a").SetPassword("pw").SetSmsCode("123456");
  EXPECT_EQ(login.String(), "{\n   \"app_id\": \"a\"\n}");
}

}  // namespace
}  // namespace hostingsdk::client
