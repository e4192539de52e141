// The hosting operation frame against the fake service on loopback: what it does differently
// from the drive client's (header map, account host, headers-only and bytes answers, the answer
// chosen by status), signing checked with the openssl command line, retries and the result
// slot, and a sweep over every operation of the description.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/value.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "hosting-sdk/client/catalogue.h"
#include "hosting-sdk/client/client.h"
#include "support/assertions.h"
#include "support/process.h"
#include "vik-core/operation_test_support.h"
#include "vik-utils/service/service.h"
#include "vik/sdk_error.h"

namespace hostingsdk::client {
namespace {

using fakes::drive_service::FakeDriveService;
using fakes::drive_service::RecordedRequest;
using vikcore::testing::DataStatus;
using vikcore::testing::Erase;
using vikcore::testing::SdkErrorOf;
using Reply = fakes::drive_service::Reply;
using Requests = std::vector<RecordedRequest>;
using Variant = vikcore::testing::Variant<Client>;

// The default body is an empty JSON object, which the operations that decode JSON accept as an
// answer with no fields set.
Reply reply(int status, std::string body = "{}",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  return vikcore::testing::MakeReply(status, std::move(body), std::move(headers));
}

// The config is taken by value because NewClient wants a pointer to one that can be changed, and
// callers pass temporaries. A failed Init is recorded without stopping, as a function that returns
// a value cannot use the ASSERT macros.
std::shared_ptr<Client> clientWith(Config config) {
  auto [client, err] = NewClient(&config);
  EXPECT_OK(err);
  return client;
}

// A bearer client sending to the fake as its endpoint.
std::shared_ptr<Client> bearer(FakeDriveService& f) {
  return clientWith(
      Config().SetEndpoint(f.host()).SetProtocol("http").SetDomainId("dom").SetAccessToken("tok"));
}

// A bearer client without endpoint: it reaches the fake as its proxy, so the default host shows.
std::shared_ptr<Client> byDomain(FakeDriveService&) {
  // The parameter is not needed to build the client, but it gives this function the same signature
  // as bearer, so either can fill the client slot of a Variant. The proxy is set per call, in the
  // runtime options.
  return clientWith(Config().SetProtocol("http").SetDomainId("dom").SetAccessToken("tok"));
}

// The fields set here satisfy the validation rules, so a test that uses this request gets past
// validation and fails, if it should, at a later step.
HostingCreateFileRequest createRequest() {
  HostingCreateFileRequest r;
  r.SetDriveId("1").SetName("a.txt").SetParentFilePath("/docs").SetSize(5).SetType("file");
  return r;
}

HostingGetFileRequest getRequest() { return HostingGetFileRequest().SetFilePath("/docs/a.txt"); }

// A failed ASSERT returns from the function it stands in, which here is this helper. The check
// that called it goes on with its next line.
void noError(const base::Error& err) { ASSERT_OK(err); }

// An entry gives a name, a function that makes the client, the scripted replies, the call, and a
// check of the recorded requests, the error and the result. Erase drops the result's type so that
// one table can hold different operations; the cast in the check must therefore name the model of
// the operation that was called, as the compiler cannot notice a mismatch.
std::vector<Variant> variants() {
  std::vector<Variant> v;
  v.push_back(
      {"JsonBodyWithTheHeadersKey",
       bearer,
       {reply(
           201,
           R"({"file_path":"/docs/a.txt","upload_id":"u1","part_info_list":[{"part_number":1,"upload_url":"http://s/1"}]})",
           {{"x-brel-request-id", "r1"}})},
       [](Client& c, FakeDriveService&) {
         return Erase(c.CreateFileEx(createRequest(), RuntimeOptions()));
       },
       [](const Requests& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
         noError(err);
         auto m = std::static_pointer_cast<CreateFileModel>(r);
         ASSERT_TRUE(m && m->Body && m->Body->PartInfoList);
         EXPECT_EQ(m->Body->FilePath, "/docs/a.txt");
         EXPECT_EQ(m->Body->UploadId, "u1");
         EXPECT_EQ(m->Body->PartInfoList->at(0)->UploadUrl, "http://s/1");
         EXPECT_EQ((*m->Headers)["x-brel-request-id"], "r1");
         ASSERT_EQ(reqs.size(), 1u);
         EXPECT_EQ(reqs[0].path, "/v2/hosting/file/create");
         // The keys are written in sorted order. The "headers" key stays in the body as null
         // although the request has no header map, which is part of the wire form these operations
         // use.
         EXPECT_EQ(reqs[0].body, R"({"drive_id":"1","headers":null,"name":"a.txt",)"
                                 R"("parent_file_path":"/docs","size":5,"type":"file"})");
         EXPECT_EQ(reqs[0].Header("authorization"), "Bearer tok");
         EXPECT_EQ(reqs[0].Header("content-type"), "application/json; charset=utf-8");
       }});
  // The caller's headers go out as HTTP headers and the body still says null. They win over the
  // client's own: content-type arrives as "text/x" in place of the JSON type. An entry without a
  // value is not sent.
  v.push_back({"HeaderMapTravelsAsHeadersOnly",
               bearer,
               {reply(200)},
               [](Client& c, FakeDriveService&) {
                 auto headers = std::make_shared<vik::StringMap>();
                 (*headers)["content-type"] = "text/x";
                 (*headers)["x-extra"] = "1";
                 (*headers)["x-absent"] = std::nullopt;
                 return Erase(c.AdminListStoresEx(AdminListStoresRequest().SetHeaders(headers),
                                                  RuntimeOptions()));
               },
               [](const Requests& reqs, const base::Error& err, const std::shared_ptr<void>&) {
                 noError(err);
                 const auto& q = reqs.at(0);
                 EXPECT_EQ(q.body, R"({"headers":null})");
                 EXPECT_EQ(q.Header("content-type"), "text/x");
                 EXPECT_EQ(q.Header("x-extra"), "1");
                 EXPECT_FALSE(q.Header("x-absent").has_value());
               }});
  // With no endpoint configured, the host is built from the domain and the operation's host word.
  // The name need not resolve, because the request goes to the fake as HTTP proxy.
  v.push_back({"AccountOperationsGoToTheAuthHost",
               byDomain,
               {reply(200, R"({"access_token":"new"})")},
               [](Client& c, FakeDriveService& f) {
                 return Erase(c.AccountTokenEx(AccountTokenRequest()
                                                   .SetAppId("app")
                                                   .SetGrantType("refresh_token")
                                                   .SetRefreshToken("r"),
                                               RuntimeOptions().SetHttpProxy(f.proxyURL())));
               },
               [](const Requests& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 noError(err);
                 EXPECT_EQ(std::static_pointer_cast<AccountTokenModel>(r)->Body->AccessToken,
                           "new");
                 const std::string host = "dom." + AuthHost();
                 EXPECT_EQ(reqs.at(0).Header("host"), host);
                 // A request through a plain HTTP proxy carries the full URL in its request line,
                 // so the chosen host can be checked there as well as in the host header.
                 EXPECT_EQ(reqs.at(0).target, "http://" + host + "/v2/account/token");
               }});
  v.push_back({"OtherOperationsGoToTheApiHost",
               byDomain,
               {reply(200)},
               [](Client& c, FakeDriveService& f) {
                 return Erase(
                     c.GetFileEx(getRequest(), RuntimeOptions().SetHttpProxy(f.proxyURL())));
               },
               [](const Requests& reqs, const base::Error& err, const std::shared_ptr<void>&) {
                 noError(err);
                 EXPECT_EQ(reqs.at(0).Header("host"), "dom." + ApiHost());
               }});
  // The error-message header is sent along to show that it is ignored once the status is the
  // expected 204. The answer has headers alone, so its text form has no "body" key, not even a
  // null one.
  v.push_back({"DeleteIsHeadersOnlyAndLeavesTheBodyUnread",
               bearer,
               {reply(204, "", {{"x-a", "b"}, {"x-brel-error-message", "not looked at"}})},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.DeleteFileEx(HostingDeleteFileRequest().SetFilePath("/a"),
                                             RuntimeOptions()));
               },
               [](const Requests&, const base::Error& err, const std::shared_ptr<void>& r) {
                 noError(err);
                 auto m = std::static_pointer_cast<DeleteFileModel>(r);
                 EXPECT_EQ((*m->Headers)["x-a"], "b");
                 EXPECT_EQ(m->String().find("\"body\""), std::string::npos);
               }});
  // For a delete, 204 is the success status. A 200 takes the error path: the code is read from the
  // JSON body, the status goes into the error's data, and there is no result.
  v.push_back({"DeleteAnsweredWith200Fails",
               bearer,
               {reply(200, R"({"code":"Odd"})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(
                     c.DeleteDriveEx(DeleteDriveRequest().SetDriveId("1"), RuntimeOptions()));
               },
               [](const Requests&, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_EQ(r, nullptr);
                 EXPECT_EQ(SdkErrorOf(err).Code, "Odd");
                 EXPECT_EQ(DataStatus(err), "200");
               }});
  // A playlist is not JSON and need not be UTF-8: the bytes arrive unchanged.
  for (std::string body : {std::string("#EXTM3U\n#EXT-X-VERSION:3\n\xff\xfe"), std::string()}) {
    // The second round answers with no bytes at all and must still give a Body that is not null,
    // pointing to an empty string. The check captures the body by value, since it runs long after
    // the loop variable is gone.
    v.push_back(
        {"M3u8AnswerIsBytes",
         bearer,
         {reply(200, body, {{"x-m", "1"}})},
         [](Client& c, FakeDriveService&) {
           return Erase(
               c.VideoM3u8Ex(HostingVideoM3U8Request().SetFilePath("/v.mp4").SetSignToken("s"),
                             RuntimeOptions()));
         },
         [body](const Requests& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
           noError(err);
           auto m = std::static_pointer_cast<VideoM3u8Model>(r);
           ASSERT_NE(m->Body, nullptr);
           EXPECT_EQ(*m->Body, body);
           EXPECT_EQ((*m->Headers)["x-m"], "1");
           EXPECT_EQ(reqs.at(0).path, "/v2/hosting/file/video_m3u8");
         }});
  }
  // The answer chosen by status: a body after 200, headers alone after 204.
  for (int status : {200, 204}) {
    // One operation has two success forms. Both fill the headers; the 200 answer is decoded into
    // Body, while after 204 Body stays null, so a caller has to test it before use.
    v.push_back(
        {"TranscodeAnswerByStatus",
         bearer,
         {reply(status, status == 200 ? R"({"definition_list":["720p"],"duration":12})" : "",
                {{"x-t", "1"}})},
         [](Client& c, FakeDriveService&) {
           return Erase(c.VideoTranscodeEx(HostingVideoTranscodeRequest().SetFilePath("/v.mp4"),
                                           RuntimeOptions()));
         },
         [status](const Requests&, const base::Error& err, const std::shared_ptr<void>& r) {
           noError(err);
           auto m = std::static_pointer_cast<VideoTranscodeModel>(r);
           EXPECT_EQ((*m->Headers)["x-t"], "1");
           if (status == 204) {
             EXPECT_EQ(m->Body, nullptr);
             return;
           }
           ASSERT_NE(m->Body, nullptr);
           EXPECT_EQ(m->Body->Duration, 12);
           EXPECT_EQ(m->Body->DefinitionList->at(0), "720p");
         }});
  }
  // Any success-looking status other than the two above is still a failure: 201 with a well-formed
  // body gives an SDK error and no result.
  v.push_back({"TranscodeAnswered201Fails",
               bearer,
               {reply(201, "{}")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.VideoTranscodeEx(
                     HostingVideoTranscodeRequest().SetFilePath("/v.mp4"), RuntimeOptions()));
               },
               [](const Requests&, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_EQ(r, nullptr);
                 EXPECT_EQ(DataStatus(err), "201");
               }});
  // An error answer without a body cannot give the service's code: the call fails with the
  // decoding error (not an SDK error), and no result.
  v.push_back({"BodylessErrorAnswer",
               bearer,
               {reply(404, "")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFileEx(getRequest(), RuntimeOptions()));
               },
               [](const Requests&, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_TRUE(err);
                 EXPECT_EQ(base::As<vik::SDKError>(err), nullptr);
                 EXPECT_EQ(r, nullptr);
               }});
  // When the message header is present, the error is built from the headers and the body is not
  // needed. The same empty 404 that ended in a decoding error above therefore gives an SDK error
  // with message, request id and status.
  v.push_back({"BodylessErrorAnswerWithTheMessageHeader",
               bearer,
               {reply(404, "", {{"x-brel-error-message", "gone"}, {"x-brel-request-id", "rid"}})},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFileEx(getRequest(), RuntimeOptions()));
               },
               [](const Requests&, const base::Error& err, const std::shared_ptr<void>&) {
                 const auto& e = SdkErrorOf(err);
                 EXPECT_EQ(e.Message, "gone");
                 EXPECT_EQ(
                     e.Data,
                     R"({"requestId":"rid","statusCode":404,"statusMessage":"404 Not Found"})");
               }});
  // Create accepts 201, not 200, even when the body would decode as a valid answer.
  v.push_back({"CreateAnswered200Fails",
               bearer,
               {reply(200, R"({"file_path":"/x"})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.CreateFileEx(createRequest(), RuntimeOptions()));
               },
               [](const Requests&, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_EQ(r, nullptr);
                 EXPECT_EQ(DataStatus(err), "200");
               }});
  v.push_back({"UnwritableRequestSendsNothing",
               bearer,
               {reply(201)},
               [](Client& c, FakeDriveService&) {
                 // JSON has no form for NaN, so writing the body fails. This happens before the
                 // request is sent, and the scripted 201 stays unused.
                 auto extra = std::make_shared<base::json::Object>();
                 extra->emplace("x", base::json::Value(std::numeric_limits<double>::quiet_NaN()));
                 return Erase(
                     c.CreateFileEx(createRequest().SetAdditionData(extra), RuntimeOptions()));
               },
               [](const Requests& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_TRUE(err);
                 EXPECT_EQ(r, nullptr);
                 // The message after << is evaluated only when the expectation fails, so at(0) is
                 // not reached while the list is empty.
                 EXPECT_TRUE(reqs.empty()) << reqs.at(0).body;
               }});
  // ExpireSec is 59, one below the minimum of 60. No reply is scripted because validation comes
  // before sending.
  v.push_back({"ValidationFailureSendsNothing",
               bearer,
               {},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.VideoM3u8Ex(
                     HostingVideoM3U8Request().SetFilePath("/v").SetSignToken("s").SetExpireSec(59),
                     RuntimeOptions()));
               },
               [](const Requests& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_EQ(err.Text(),
                           "The size of ExpireSec is 59.000000 which is less than 60.000000");
                 EXPECT_EQ(r, nullptr);
                 EXPECT_TRUE(reqs.empty());
               }});
  // The form without Ex differs from the others on failure: it returns the error together with an
  // empty wrapper, where the Ex calls above return null. Its callers may read the wrapper, whose
  // fields are unset.
  v.push_back({"PlainFormGivesAnEmptyWrapper",
               bearer,
               {reply(500, R"({"code":"Boom"})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(
                     c.VideoM3u8(HostingVideoM3U8Request().SetFilePath("/v").SetSignToken("s")));
               },
               [](const Requests&, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_EQ(SdkErrorOf(err).Code, "Boom");
                 ASSERT_NE(r, nullptr);
                 EXPECT_EQ(std::static_pointer_cast<VideoM3u8Model>(r)->String(), "{}");
               }});
  // With both kinds of credential configured, the bearer token is used and the signing step is
  // left out entirely, so neither the signature-method header nor the date is sent.
  v.push_back({"BearerWinsOverAnAccessKey",
               [](FakeDriveService& f) {
                 return clientWith(Config()
                                       .SetEndpoint(f.host())
                                       .SetProtocol("http")
                                       .SetAccessToken("tok")
                                       .SetAccessKeyId("id")
                                       .SetAccessKeySecret("sec"));
               },
               {reply(200)},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFileEx(getRequest(), RuntimeOptions()));
               },
               [](const Requests& reqs, const base::Error& err, const std::shared_ptr<void>&) {
                 noError(err);
                 EXPECT_EQ(reqs.at(0).Header("authorization"), "Bearer tok");
                 EXPECT_FALSE(reqs.at(0).Header("x-ovm-signature-method") ||
                              reqs.at(0).Header("date"));
               }});
  // The nickname becomes a prefix of the path: "n" turns /v2/account/token into
  // /n/v2/account/token. Having no credential is not an error; the request just goes out without
  // an authorization header.
  v.push_back({"NicknameAndNoCredential",
               [](FakeDriveService& f) {
                 return clientWith(
                     Config().SetEndpoint(f.host()).SetProtocol("http").SetNickname("n"));
               },
               {reply(200)},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.AccountTokenEx(
                     AccountTokenRequest().SetAppId("a").SetGrantType("g").SetRefreshToken("r"),
                     RuntimeOptions()));
               },
               [](const Requests& reqs, const base::Error& err, const std::shared_ptr<void>&) {
                 noError(err);
                 EXPECT_EQ(reqs.at(0).path, "/n/v2/account/token");
                 EXPECT_FALSE(reqs.at(0).Header("authorization").has_value());
               }});
  return v;
}

class HostingVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(HostingVariant, Exchange) { vikcore::testing::RunVariant(GetParam()); }

// The table is built while the tests are being registered, before any of them runs, so its lambdas
// must not refer to locals of variants().
INSTANTIATE_TEST_SUITE_P(Operations, HostingVariant, ::testing::ValuesIn(variants()),
                         vikcore::testing::VariantName<Client>);

// The signature is checked against the text to sign built here from the recorded request and
// an HMAC computed by the openssl command line.
TEST(Signing, AccessKeySignatureMatchesOpenssl) {
  // The three rows cover a key with a security token, a plain key, and a caller's header that has
  // to be signed along with the client's own.
  struct Case {
    const char* securityToken;
    const char* extraHeader;  // an x-ovm- header given by the caller
  } cases[] = {{"st", nullptr}, {"", nullptr}, {"st", "x-ovm-a-custom"}};
  for (const auto& c : cases) {
    FakeDriveService fake;
    fake.Script({reply(200)});
    Config config;
    config.SetEndpoint(fake.host())
        .SetProtocol("http")
        .SetAccessKeyId("id")
        .SetAccessKeySecret("s3cr3t");
    // The test looks at the first character, so an empty text means no token. In that case the
    // type is left unset and the token header must be absent from both the request and the signed
    // text.
    if (*c.securityToken) config.SetType("sts").SetSecurityToken(c.securityToken);
    auto client = clientWith(config);
    HostingGetFileRequest request = getRequest();
    if (c.extraHeader) {
      auto headers = std::make_shared<vik::StringMap>();
      (*headers)[c.extraHeader] = "v";
      request.SetHeaders(headers);
    }
    auto [model, err] = client->GetFileEx(request, RuntimeOptions());
    ASSERT_OK(err);
    const auto q = fake.Requests().at(0);
    // The date is part of the signed text and changes from run to run, so it is taken from the
    // recorded request; the assertion guards the dereference below.
    ASSERT_TRUE(q.Header("date").has_value());
    EXPECT_EQ(q.Header("x-ovm-security-token").has_value(), *c.securityToken != '\0');
    std::string toSign =
        "POST\napplication/json\n\napplication/json; charset=utf-8\n" + *q.Header("date") + "\n";
    // The x-ovm- headers are signed in alphabetical order, one "name:value" line apiece. The
    // caller's header is named x-ovm-a-custom so that it sorts before the security token, which in
    // turn sorts before the signature headers; another name could need another place in this
    // sequence.
    if (c.extraHeader) toSign += std::string(c.extraHeader) + ":v\n";
    if (*c.securityToken) toSign += std::string("x-ovm-security-token:") + c.securityToken + "\n";
    // The path comes last and has no line break after it; an extra one would change the HMAC.
    toSign += "x-ovm-signature-method:HMAC-SHA1\nx-ovm-signature-version:1.0\n/v2/hosting/file/get";
    const std::string signature = testsupport::OpensslHmacSha1Base64("s3cr3t", toSign);
    ASSERT_FALSE(signature.empty()) << "openssl did not run";
    EXPECT_EQ(q.Header("authorization"), "ovm id:" + signature) << toSign;
  }
}

// An answer of 503 with code "Busy" ends after one request. A body with a statusCode is tried
// again: one first attempt and the default 3 repeats make 4. In the last row the message header is
// there, so the error comes from the headers, the body's statusCode has no effect, and one request
// is made.
TEST(Retry, ServiceRefusalsEndTheLoopUnlessTheBodyCarriesAStatusCode) {
  struct Case {
    Reply reply;
    int attempts;
  } cases[] = {
      {reply(503, R"({"code":"Busy","message":"later"})"), 1},
      {reply(500, R"({"statusCode":"500"})"), 4},
      {reply(500, R"({"statusCode":"500"})", {{"x-brel-error-message", "m"}}), 1},
  };
  for (const auto& c : cases) {
    FakeDriveService fake;
    // A default reply answers however many requests arrive, so a wrong attempt count shows as a
    // number and not as a script that ran out.
    fake.SetDefault(c.reply);
    auto client = bearer(fake);
    auto [model, err] = client->ListFileEx(HostingListFileRequest().SetParentFilePath("/"),
                                           RuntimeOptions().SetAutoretry(true));
    EXPECT_TRUE(err);
    EXPECT_EQ(fake.RequestCount(), static_cast<size_t>(c.attempts)) << c.reply.body;
  }
}

// A later attempt that fails before a success answer gives back what an earlier attempt put
// into the call's result slot, not nothing.
TEST(Retry, AFailedLaterAttemptReturnsTheResultSlot) {
  FakeDriveService fake;
  // The first answer is valid JSON with an object where the name should be text, so decoding fails
  // after file_path has been stored. That failure is repeated, and the second answer fails
  // earlier, as it is not JSON at all.
  fake.Script({reply(200, R"({"file_path":"/a","name":{"not":"text"}})"),
               reply(200, "<html>proxy</html>")});
  auto client = bearer(fake);
  // SetMaxAttempts counts the repeats, not the first attempt, so 1 allows the two requests
  // expected below.
  auto [model, err] =
      client->GetFileEx(getRequest(), RuntimeOptions().SetAutoretry(true).SetMaxAttempts(1));
  EXPECT_EQ(fake.RequestCount(), 2u);
  EXPECT_TRUE(err);
  EXPECT_EQ(base::As<vik::SDKError>(err), nullptr) << "the second attempt's syntax error";
  // A result that is not null does not mean success here: the error is set as well, and Body holds
  // what the first attempt had decoded. Callers have to look at the error first.
  ASSERT_NE(model, nullptr);
  ASSERT_NE(model->Body, nullptr);
  EXPECT_EQ(model->Body->FilePath, "/a");
}

// A namespace cannot be a template argument, so this struct offers the two catalogue functions as
// static members for SweepOperations.
struct Catalogue {
  static auto Operations() { return catalogue::Operations(); }
  static auto Records() { return catalogue::Records(); }
};

// Two clients are needed: the one without endpoint goes through the proxy and shows the default
// host, the other sends straight to the fake. The lambda turns an operation's host word into the
// host to expect, and gives an empty text for an unknown word.
TEST(Sweep, EveryOperationOfTheDescription) {
  FakeDriveService fake;
  auto client = byDomain(fake);
  auto direct = bearer(fake);
  RuntimeOptions viaProxy;
  viaProxy.SetHttpProxy(fake.proxyURL());
  vikcore::testing::SweepOperations<Catalogue>(
      fake, *client, *direct, viaProxy,
      [](const char* word) {
        // Copying into a string makes the comparisons below compare the characters and not the
        // pointers.
        const std::string w = word;
        return w == "auth" ? "dom." + AuthHost() : w == "api" ? "dom." + ApiHost() : std::string();
      },
      "1");
}

// The host word and the path are separate entries in the description, and this keeps them in step:
// an operation under /v2/account/ must say "auth" and the rest "api". With 17 account operations
// out of 53, 36 go to the API host.
TEST(Sweep, HostWordFollowsTheAccountPaths) {
  size_t account = 0;
  for (const auto& op : catalogue::Operations()) {
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test.
    const bool isAccount = std::string(op.info.path).rfind("/v2/account/", 0) == 0;
    account += isAccount;
    EXPECT_STREQ(op.info.host, isAccount ? "auth" : "api") << op.info.name;
  }
  EXPECT_EQ(account, 17u);
}

}  // namespace
}  // namespace hostingsdk::client
