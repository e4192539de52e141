// The operation template against the fake drive service on loopback: request form, success
// forms, authorization, the failure map, retries, and a sweep over every described operation.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/json/parser.h"
#include "base/json/value.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "support/assertions.h"
#include "support/ports.h"
#include "support/scoped.h"
#include "vik-core/operation_test_support.h"
#include "vik-utils/service/service.h"
#include "vik/request.h"
#include "vik/sdk_error.h"
#include "vik/validate.h"
#include "zel-sdk/client/all_models.h"
#include "zel-sdk/client/catalogue.h"
#include "zel-sdk/client/client.h"
#include "zel-sdk/client/client_test_support.h"

namespace zelsdk::client {
namespace {

using fakes::drive_service::FakeDriveService;
using fakes::drive_service::RecordedRequest;
using fakes::drive_service::Reply;
using testing::clientFor;
using testing::fileId;
using testing::reply;

using vikcore::testing::Erase;
using Variant = vikcore::testing::Variant<Client>;
// These are references to the shared helper functions, which gives them short names here without
// wrapping them.
constexpr auto& dataStatus = vikcore::testing::DataStatus;
constexpr auto& sdk = vikcore::testing::SdkErrorOf;

// A create request that passes validation, so a variant using it fails only for the reason it
// tests. JsonBodyAndHeaders compares its JSON form character by character, so a change here needs
// the same change there.
CreateFileRequest createRequest() {
  CreateFileRequest r;
  r.SetDriveId("1").SetName("a.txt").SetParentFileId("root").SetSize(5).SetType("file");
  return r;
}

// Computes the expected signature directly with OpenSSL, apart from the client's own signing code,
// so that AccessKeySigning does not compare the client with itself.
std::string hmacSha1Base64(const std::string& key, const std::string& data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  // Base64 turns each started group of 3 bytes into 4 characters: the 20 bytes of a SHA-1 MAC give
  // 4 * ((20 + 2) / 3) = 28. EVP_EncodeBlock also writes a NUL after them, which falls on the
  // string's own terminator.
  std::string out(4 * ((len + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), mac, static_cast<int>(len));
  return out;
}

// Uses clientFor's default token, which is why the variants expect "Bearer tok".
std::shared_ptr<Client> bearer(FakeDriveService& f) { return clientFor(f); }

// A client without an endpoint: its requests go to the host names of the operations' words.
std::shared_ptr<Client> noEndpoint(FakeDriveService&) {
  Config config;
  config.SetProtocol("http").SetDomainId("dom").SetAccessToken("tok");
  return NewClient(&config).first;
}

// Sends requests to the fake service as if it were a proxy. A client without an endpoint picks a
// real host name, and this lets the fake receive the request and record that name without looking
// it up.
RuntimeOptions through(FakeDriveService& f) {
  RuntimeOptions o;
  o.SetHttpProxy(f.proxyURL());
  return o;
}

// A request with every required field set.
template <class R>
R filled() {
  // R needs a static Info() that describes its fields. The 40-digit ID is passed along because a
  // shorter one would break the length rule of many file-ID fields.
  R r;
  vikcore::testing::FillRequired(R::Info(), &r, fileId());
  return r;
}

// Builds the rows of the exchange test: a name, a maker for the client, the replies the fake
// gives, the call, and the check. The check receives the recorded requests, the error and the
// result with its type erased by Erase. It casts the result back with static_pointer_cast, which
// verifies nothing, so the model named in a check must be the one its call returns.
std::vector<Variant> variants() {
  std::vector<Variant> v;
  v.push_back({"JsonBodyAndHeaders",
               bearer,
               {reply(201, R"({"file_id":"f1","rapid_upload":true,"size_unknown":1})",
                      {{"x-brel-request-id", "r1"}})},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.CreateFileEx(createRequest(), RuntimeOptions()));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 ASSERT_OK(err);
                 auto m = std::static_pointer_cast<CreateFileModel>(r);
                 ASSERT_TRUE(m && m->Body);
                 EXPECT_EQ(m->Body->FileId, "f1");
                 EXPECT_EQ(m->Body->RapidUpload, true);
                 EXPECT_EQ((*m->Headers)["x-brel-request-id"], "r1");
                 ASSERT_EQ(reqs.size(), 1u);
                 const auto& q = reqs[0];
                 EXPECT_EQ(q.method, "POST");
                 EXPECT_EQ(q.path, "/v2/file/create");
                 // Fields come out in name order and unset ones are left out, except httpheaders,
                 // which is written as null even though it was not set.
                 EXPECT_EQ(q.body, R"({"drive_id":"1","httpheaders":null,"name":"a.txt",)"
                                   R"("parent_file_id":"root","size":5,"type":"file"})");
                 EXPECT_EQ(q.Header("content-type"), "application/json; charset=utf-8");
                 EXPECT_EQ(q.Header("authorization"), "Bearer tok");
                 EXPECT_EQ(q.Header("user-agent"), vikutils::service::defaultUserAgent());
                 // A bearer request carries no date header; AccessKeySigning shows that a signed
                 // one does.
                 EXPECT_FALSE(q.Header("date").has_value());
               }});
  // Creating a file succeeds with 201, so a 200 is a failure even with a well-formed body. The
  // HTTP status goes into the error's data, while StatusCode stays absent because the body holds
  // no statusCode.
  v.push_back({"WrongNeighbourStatusFails",
               bearer,
               {reply(200, R"({"file_id":"f1"})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.CreateFileEx(createRequest(), RuntimeOptions()));
               },
               [](const auto&, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_EQ(r, nullptr);
                 EXPECT_EQ(dataStatus(err), "200");
                 EXPECT_FALSE(sdk(err).StatusCode.has_value());
               }});
  // A 204 leaves Body null although the reply carried text, and the text form of the wrapper then
  // has no body member at all.
  v.push_back({"HeadersOnlyDrained",
               bearer,
               {reply(204, "ignored", {{"x-a", "b"}})},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.DeleteFileEx(DeleteFileRequest().SetFileId("f"), RuntimeOptions()));
               },
               [](const auto&, const base::Error& err, const std::shared_ptr<void>& r) {
                 ASSERT_OK(err);
                 auto m = std::static_pointer_cast<DeleteFileModel>(r);
                 EXPECT_EQ(m->Body, nullptr);
                 EXPECT_EQ((*m->Headers)["x-a"], "b");
                 EXPECT_EQ(m->String().find("\"body\""), std::string::npos);
               }});
  v.push_back({"AsyncTaskBody",
               bearer,
               {reply(202, R"({"async_task_id":"t9"})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(
                     c.TrashFileEx(TrashFileRequest().SetFileId(fileId()), RuntimeOptions()));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 ASSERT_OK(err);
                 EXPECT_EQ(std::static_pointer_cast<TrashFileModel>(r)->Body->AsyncTaskId, "t9");
                 EXPECT_EQ(reqs.at(0).path, "/v2/recyclebin/trash");
               }});
  v.push_back({"HeaderMapOverridesDefaultsAndStaysOutOfTheBody",
               bearer,
               {reply(201)},
               [](Client& c, FakeDriveService&) {
                 // An entry replaces the default header of the same name, and an entry without a
                 // value sends no header. The map travels as headers only, so the JSON body still
                 // shows httpheaders as null.
                 auto headers = std::make_shared<vik::StringMap>();
                 (*headers)["content-type"] = "text/x";
                 (*headers)["x-extra"] = "1";
                 (*headers)["x-absent"] = std::nullopt;
                 return Erase(
                     c.CreateFileEx(createRequest().SetHttpheaders(headers), RuntimeOptions()));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>&) {
                 ASSERT_OK(err);
                 const auto& q = reqs.at(0);
                 EXPECT_EQ(q.Header("content-type"), "text/x");
                 EXPECT_EQ(q.Header("x-extra"), "1");
                 EXPECT_FALSE(q.Header("x-absent").has_value());
                 EXPECT_NE(q.body.find(R"("httpheaders":null)"), std::string::npos);
               }});
  // This client has neither a domain nor a credential, so the nickname is the only thing that can
  // change the path, and no authorization header may appear.
  v.push_back({"NicknamePrefixesThePath",
               [](FakeDriveService& f) {
                 Config config;
                 config.SetEndpoint(f.host()).SetProtocol("http").SetNickname("n");
                 return NewClient(&config).first;
               },
               {reply(201)},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.CreateFileEx(createRequest(), RuntimeOptions()));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>&) {
                 ASSERT_OK(err);
                 EXPECT_EQ(reqs.at(0).path, "/n/v2/file/create");
                 EXPECT_FALSE(reqs.at(0).Header("authorization").has_value()) << "no credential";
               }});
  v.push_back({"DefaultHostThroughAProxy",
               noEndpoint,
               {reply(201)},
               [](Client& c, FakeDriveService& f) {
                 return Erase(
                     c.CreateFileEx(createRequest(), RuntimeOptions().SetHttpProxy(f.proxyURL())));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>&) {
                 ASSERT_OK(err);
                 const std::string host = "dom." + ApiHost();
                 EXPECT_EQ(reqs.at(0).Header("host"), host);
                 // A request through a proxy names its full URL in the request line, so the target
                 // shows both the host chosen from the domain and the path.
                 EXPECT_EQ(reqs.at(0).target, "http://" + host + "/v2/file/create");
               }});
  // An access key of type "sts" also sends its security token as a header, and that header is part
  // of what is signed.
  v.push_back({"AccessKeySigning",
               [](FakeDriveService& f) {
                 Config config;
                 config.SetEndpoint(f.host())
                     .SetProtocol("http")
                     .SetType("sts")
                     .SetAccessKeyId("id")
                     .SetAccessKeySecret("sec")
                     .SetSecurityToken("st");
                 auto [client, err] = NewClient(&config);
                 EXPECT_OK(err);
                 return client;
               },
               {reply(201)},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.CreateFileEx(createRequest(), RuntimeOptions()));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>&) {
                 ASSERT_OK(err);
                 const auto& q = reqs.at(0);
                 // Must be an ASSERT, since the value is dereferenced below to build the signed
                 // text.
                 ASSERT_TRUE(q.Header("date").has_value());
                 EXPECT_EQ(q.Header("accept"), "application/json");
                 EXPECT_EQ(q.Header("x-ovm-security-token"), "st");
                 // The signed text holds, in this order, the method, the accept header, an empty
                 // line, the content type, the date, the x-ovm headers sorted by name, and the
                 // path. The date is read back from the request because it differs on each run.
                 // One missing newline or a swapped header gives a different signature.
                 const std::string toSign =
                     "POST\napplication/json\n\napplication/json; charset=utf-8\n" +
                     *q.Header("date") +
                     "\nx-ovm-security-token:st\nx-ovm-signature-method:HMAC-SHA1\n"
                     "x-ovm-signature-version:1.0\n/v2/file/create";
                 EXPECT_EQ(q.Header("authorization"), "ovm id:" + hmacSha1Base64("sec", toSign));
               }});
  // With both kinds of credential set, the token is used and nothing is signed, so neither the
  // signature headers nor a date may appear.
  v.push_back({"BearerWinsOverAnAccessKey",
               [](FakeDriveService& f) {
                 Config config;
                 config.SetEndpoint(f.host())
                     .SetProtocol("http")
                     .SetAccessToken("tok")
                     .SetAccessKeyId("id")
                     .SetAccessKeySecret("sec");
                 return NewClient(&config).first;
               },
               {reply(201)},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.CreateFileEx(createRequest(), RuntimeOptions()));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>&) {
                 ASSERT_OK(err);
                 const auto& q = reqs.at(0);
                 EXPECT_EQ(q.Header("authorization"), "Bearer tok");
                 EXPECT_FALSE(q.Header("x-ovm-signature-method") || q.Header("date"));
               }});
  // When the reply has an x-brel-error-message header, the error is built from the headers and the
  // status line. The code "NotFound" in the body must therefore not reach the error.
  v.push_back({"FailureFromTheMessageHeader",
               bearer,
               {reply(404, R"({"code":"NotFound"})",
                      {{"x-brel-error-message", "gone"}, {"x-brel-request-id", "rid"}})},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFileEx(GetFileRequest().SetFileId(fileId()), RuntimeOptions()));
               },
               [](const auto&, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_EQ(r, nullptr);
                 const auto& e = sdk(err);
                 EXPECT_EQ(e.Message, "gone");
                 EXPECT_FALSE(e.Code.has_value()) << "the body is not read";
                 EXPECT_EQ(
                     e.Data,
                     R"({"requestId":"rid","statusCode":404,"statusMessage":"404 Not Found"})");
               }});
  // Without the message header, the code and message come from the JSON body. A statusCode given
  // as a number is not taken over, which matters for retries: only a text value there can lead to
  // one. The requestId is empty because the reply had no such header.
  v.push_back({"FailureFromTheBody",
               bearer,
               {reply(400, R"({"code":"InvalidParameter","message":"bad","statusCode":400})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFileEx(GetFileRequest().SetFileId(fileId()), RuntimeOptions()));
               },
               [](const auto&, const base::Error& err, const std::shared_ptr<void>&) {
                 const auto& e = sdk(err);
                 EXPECT_EQ(e.Code, "InvalidParameter");
                 EXPECT_EQ(e.Message, "bad");
                 EXPECT_FALSE(e.StatusCode.has_value()) << "a JSON number is no status code";
                 EXPECT_EQ(
                     e.Data,
                     R"({"requestId":"","statusCode":400,"statusMessage":"400 Bad Request"})");
               }});
  // A data object in the body takes the place of the usual one with requestId, statusCode and
  // statusMessage, so the HTTP status can no longer be read from such an error.
  v.push_back({"BodyDataReplacesTheReplyData",
               bearer,
               {reply(409, R"({"data":{"x":1}})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFileEx(GetFileRequest().SetFileId(fileId()), RuntimeOptions()));
               },
               [](const auto&, const base::Error& err, const std::shared_ptr<void>&) {
                 EXPECT_EQ(sdk(err).Data, R"({"x":1})");
               }});
  // A message or code that is not text is treated as absent. The error is still an SDKError,
  // unlike the one for a body that is no JSON object.
  v.push_back({"NonTextMessageStillAnSDKError",
               bearer,
               {reply(500, R"({"message":5,"code":7})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFileEx(GetFileRequest().SetFileId(fileId()), RuntimeOptions()));
               },
               [](const auto&, const base::Error& err, const std::shared_ptr<void>&) {
                 const auto& e = sdk(err);
                 EXPECT_FALSE(e.Message.has_value());
                 EXPECT_FALSE(e.Code.has_value());
               }});
  // Four bodies with two statuses make eight rows. No body is a JSON object: one is empty, one an
  // array, one a bare string and one HTML. Each gives an error that is not an SDKError, with a
  // failure status and with a success status alike.
  for (const char* body : {"", "[1,2]", "\"text\"", "<html>proxy</html>"}) {
    for (int status : {500, 200}) {
      v.push_back(
          {"UnusableBodyIsAnError",
           bearer,
           {reply(status, body)},
           [](Client& c, FakeDriveService&) {
             return Erase(c.GetFileEx(GetFileRequest().SetFileId(fileId()), RuntimeOptions()));
           },
           [body, status](const auto&, const base::Error& err, const std::shared_ptr<void>& r) {
             EXPECT_TRUE(err) << body << " " << status;
             EXPECT_EQ(base::As<vik::SDKError>(err), nullptr) << body << " " << status;
             EXPECT_EQ(r, nullptr);
           }});
    }
  }
  // The name is an object where text is expected, so converting the body fails after a successful
  // reply. The wrapper is returned together with the error here, whereas a refused status or a
  // failed validation gives null.
  v.push_back({"DecodingFailureKeepsThePartialWrapper",
               bearer,
               {reply(200, R"({"file_id":"f","name":{"not":"text"}})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFileEx(GetFileRequest().SetFileId(fileId()), RuntimeOptions()));
               },
               [](const auto&, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_TRUE(err);
                 ASSERT_NE(r, nullptr);
               }});
  // The request is validated before anything is sent, so no reply is prepared and the fake must
  // have recorded no request.
  v.push_back({"ValidationFailureSendsNothing",
               bearer,
               {},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFileEx(GetFileRequest(), RuntimeOptions()));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_EQ(err.Text(), "file_id should be setted");
                 EXPECT_EQ(r, nullptr);
                 EXPECT_TRUE(reqs.empty());
               }});
  // The form without options returns a non-null, empty wrapper on failure, where the Ex form
  // returns null for the same 404. A caller of the plain form can read the wrapper even when it
  // ignores the error.
  v.push_back({"PlainFormGivesAnEmptyWrapperOnError",
               bearer,
               {reply(404, "{}")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.GetFile(GetFileRequest().SetFileId(fileId())));
               },
               [](const auto&, const base::Error& err, const std::shared_ptr<void>& r) {
                 EXPECT_TRUE(err);
                 auto m = std::static_pointer_cast<GetFileModel>(r);
                 ASSERT_NE(m, nullptr);
                 EXPECT_EQ(m->String(), "{}");
               }});
  v.push_back(
      {"PlainFormValidationFailure",
       bearer,
       {},
       [](Client& c, FakeDriveService&) { return Erase(c.CreateFile(CreateFileRequest())); },
       [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
         // Of the fields missing here, name is the one reported, and the plain form keeps its
         // non-null wrapper for a failure before sending as well.
         EXPECT_EQ(err.Text(), "name should be setted");
         EXPECT_NE(r, nullptr);
         EXPECT_TRUE(reqs.empty());
       }});
  // Account operations use the word for the auth host, so without an endpoint they go to another
  // host than the file operations, with the same domain in front.
  v.push_back({"AccountOperationsGoToTheAuthHost",
               noEndpoint,
               {reply(200, R"({"access_token":"a","user_id":"u"})")},
               [](Client& c, FakeDriveService& f) {
                 return Erase(c.LinkEx(filled<AccountLinkRequest>(), through(f)));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 ASSERT_FALSE(err) << err.Text();
                 EXPECT_EQ(std::static_pointer_cast<LinkModel>(r)->Body->UserId, "u");
                 const std::string host = "dom." + std::string(kDefaultAuthHost);
                 EXPECT_EQ(reqs.at(0).Header("host"), host);
                 EXPECT_EQ(reqs.at(0).target, "http://" + host + "/v2/account/link");
               }});
  // The statistics operations have no default host: the bearer token must not go to whatever
  // answers on this machine.
  v.push_back({"StatisticsWithoutAnEndpointSendNothing",
               noEndpoint,
               {reply(200)},
               [](Client& c, FakeDriveService& f) {
                 return Erase(c.GetDriveUsedSizeEx(filled<GetDriveUsedSizeRequest>(), through(f)));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 // A reply is waiting and the proxy is set, so a request sent by mistake would
                 // reach the fake and be recorded. The empty list therefore shows that the call
                 // ended before sending.
                 EXPECT_NE(err.Text().find("no endpoint"), std::string::npos) << err.Text();
                 EXPECT_EQ(r, nullptr);
                 EXPECT_TRUE(reqs.empty());
               }});
  // The check does not look at the status, because both replies must give the same model.
  for (int status : {200, 202}) {
    v.push_back({"SummaryConvertsBoth200And202",
                 bearer,
                 {reply(status, R"({"drive_count":3,"state":"done"})", {{"x-a", "b"}})},
                 [](Client& c, FakeDriveService&) {
                   return Erase(c.GetDomainSummaryEx(GetDomainSummaryRequest(), RuntimeOptions()));
                 },
                 [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                   ASSERT_FALSE(err) << err.Text();
                   auto m = std::static_pointer_cast<GetDomainSummaryModel>(r);
                   EXPECT_EQ(m->Body->DriveCount, 3);
                   EXPECT_EQ(m->Body->State, "done");
                   EXPECT_EQ((*m->Headers)["x-a"], "b");
                   EXPECT_EQ(reqs.at(0).path, "/v2/statistics/summary");
                   // With an endpoint set, the statistics operations use it like the others and do
                   // not fall back to the local machine.
                   EXPECT_NE(reqs.at(0).Header("host"), "localhost");
                 }});
  }
  // 201 and 202 fill the same model, so a caller tells a finished copy from a task by its fields.
  // The third status, 200, is in the list to show that not every 2xx is accepted.
  for (int status : {201, 202, 200}) {
    v.push_back({"CopyTakes201Or202Alike",
                 bearer,
                 {reply(status, R"({"async_task_id":"t1","file_id":"f2"})")},
                 [](Client& c, FakeDriveService&) {
                   return Erase(c.CopyFileEx(filled<CopyFileRequest>(), RuntimeOptions()));
                 },
                 [status](const auto&, const base::Error& err, const std::shared_ptr<void>& r) {
                   if (status == 200) {
                     // The status is captured by value, because the check runs long after this
                     // loop has ended.
                     EXPECT_EQ(dataStatus(err), "200");
                     EXPECT_EQ(r, nullptr);
                     return;
                   }
                   ASSERT_FALSE(err) << err.Text();
                   auto m = std::static_pointer_cast<CopyFileModel>(r);
                   EXPECT_EQ(m->Body->AsyncTaskId, "t1");
                   EXPECT_EQ(m->Body->FileId, "f2");
                 }});
  }
  // Restoring has two success forms. A 204 gives headers only and drops the task ID from this
  // body, while the 202 in the next row reads it, so a caller must test Body for null before using
  // it.
  v.push_back({"RestoreAnswered204HasHeadersOnly",
               bearer,
               {reply(204, "{\"async_task_id\":\"dropped\"}", {{"x-a", "b"}})},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.RestoreFileEx(filled<RestoreFileRequest>(), RuntimeOptions()));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 ASSERT_FALSE(err) << err.Text();
                 auto m = std::static_pointer_cast<RestoreFileModel>(r);
                 EXPECT_EQ(m->Body, nullptr);
                 EXPECT_EQ((*m->Headers)["x-a"], "b");
                 EXPECT_EQ(reqs.at(0).path, "/v2/recyclebin/restore");
               }});
  v.push_back({"RestoreAnswered202HasTheTask",
               bearer,
               {reply(202, R"({"async_task_id":"t3"})")},
               [](Client& c, FakeDriveService&) {
                 return Erase(c.RestoreFileEx(filled<RestoreFileRequest>(), RuntimeOptions()));
               },
               [](const auto&, const base::Error& err, const std::shared_ptr<void>& r) {
                 ASSERT_FALSE(err) << err.Text();
                 EXPECT_EQ(std::static_pointer_cast<RestoreFileModel>(r)->Body->AsyncTaskId, "t3");
               }});
  // The body of a headers-only 200 is never read, so what it holds cannot fail the call.
  v.push_back({"HeadersOnly200LeavesAnyBodyUnread",
               bearer,
               {reply(200, "<html>not JSON</html>", {{"x-a", "b"}})},
               [](Client& c, FakeDriveService&) {
                 return Erase(
                     c.AddUserToSubdomainEx(filled<AddUserToSubdomainRequest>(), RuntimeOptions()));
               },
               [](const auto& reqs, const base::Error& err, const std::shared_ptr<void>& r) {
                 ASSERT_FALSE(err) << err.Text();
                 auto m = std::static_pointer_cast<AddUserToSubdomainModel>(r);
                 EXPECT_EQ((*m->Headers)["x-a"], "b");
                 EXPECT_EQ(m->String().find("\"body\""), std::string::npos);
                 EXPECT_EQ(reqs.size(), 1u);
               }});
  // A reply body together with the entries expected from it. A null text marks the row that must
  // fail, while empty text stands for a valid list without entries.
  struct ArrayCase {
    const char* body;
    const char* text;  // role and expiry of the Body's entries in order; null for a failure
  };
  for (const ArrayCase& a :
       {ArrayCase{R"([{"role_id":"r1"},{"role_id":"r2","expire_time":2}])", "r1/-;r2/2;"},
        ArrayCase{"[]", ""}, ArrayCase{R"({"role_id":"r1"})", nullptr}}) {
    // The case is copied into the check, since it runs after the loop. Its two pointers refer to
    // string literals and stay valid.
    v.push_back({"PermissionListIsAJsonArray",
                 bearer,
                 {reply(200, a.body)},
                 [](Client& c, FakeDriveService&) {
                   return Erase(
                       c.ListPermissionEx(filled<FileListPermissionRequest>(), RuntimeOptions()));
                 },
                 [a](const auto&, const base::Error& err, const std::shared_ptr<void>& r) {
                   if (!a.text) {
                     EXPECT_TRUE(err) << "an object where the list belongs";
                     return;
                   }
                   ASSERT_FALSE(err) << err.Text();
                   auto m = std::static_pointer_cast<ListPermissionModel>(r);
                   ASSERT_NE(m->Body, nullptr);
                   std::string joined;
                   // Writes each entry as role/expiry; with a hyphen for an absent value. The
                   // first row has no expiry for r1 and 2 for r2, which gives "r1/-;r2/2;". An
                   // empty list gives "", and the assertion above makes sure that it is an empty
                   // Body and not a missing one.
                   for (const auto& e : *m->Body) {
                     joined += e->RoleId.value_or("-") + "/" +
                               (e->ExpireTime ? std::to_string(*e->ExpireTime) : "-") + ";";
                   }
                   EXPECT_EQ(joined, a.text);
                 }});
  }
  return v;
}

// Holds no state of its own; it only gives the parameterised test its row type.
class TemplateVariant : public ::testing::TestWithParam<Variant> {};

TEST_P(TemplateVariant, Exchange) { vikcore::testing::RunVariant(GetParam()); }

// Several rows share a name, such as the eight of UnusableBodyIsAnError. GoogleTest requires
// distinct test names, so the naming function has to tell them apart by more than the row's name.
INSTANTIATE_TEST_SUITE_P(Operations, TemplateVariant, ::testing::ValuesIn(variants()),
                         vikcore::testing::VariantName<Client>);

TEST(Retry, TransportFailuresAreRetriedAsTheOptionsAllow) {
  // Declared before the hook, whose function refers to it. Locals are destroyed in reverse order,
  // so the counter outlives the hook.
  std::atomic<int> sends{0};
  // Wraps the send function so that each attempt is counted and then passed on unchanged. Counting
  // has to happen on this side because no server sees these requests.
  testsupport::ScopedHook counting(vik::hookDo, [&sends](vik::SendFunc send) -> vik::SendFunc {
    return [&sends, send](const base::Context& ctx, base::http::Request r) {
      ++sends;
      return send(ctx, std::move(r));
    };
  });
  // The limit counts repeats after the first send: the default of 3 gives 4 sends, 1 gives 2, and
  // 0 gives 1. Without autoretry there is a single send, even when the limit is set to 3 as in the
  // last row.
  struct Case {
    RuntimeOptions options;
    int attempts;
  } cases[] = {
      {RuntimeOptions().SetAutoretry(true), 4},
      {RuntimeOptions().SetAutoretry(true).SetMaxAttempts(1), 2},
      {RuntimeOptions().SetAutoretry(true).SetMaxAttempts(0), 1},
      {RuntimeOptions(), 1},
      {RuntimeOptions()
           .SetAutoretry(false)
           .SetMaxAttempts(3)
           .SetConnectTimeout(10000)
           .SetReadTimeout(50000),
       1},
  };
  Config config;
  // The test starts no server on this port, so each send fails in the transport and no reply is
  // ever read.
  config.SetEndpoint("127.0.0.1:" + std::to_string(testsupport::FreePort())).SetProtocol("http");
  auto [client, initErr] = NewClient(&config);
  for (const auto& c : cases) {
    // The client and the counter are shared by all rows, so the count starts again for each.
    sends = 0;
    auto [model, err] = client->GetFileEx(GetFileRequest().SetFileId(fileId()), c.options);
    EXPECT_TRUE(err);
    EXPECT_EQ(base::As<vik::SDKError>(err), nullptr) << "the transport's error, unchanged";
    EXPECT_EQ(sends.load(), c.attempts) << c.options.String();
  }
}

// What decides is the statusCode text in the body, not the HTTP status. A 503 with an empty object
// or with the number 503 is sent once, with the text "503" four times, and with the text "499"
// once. The HTML body is also retried: it cannot be read as a JSON object, so its error is no
// SDKError and is handled like a transport failure.
TEST(Retry, ServiceRefusalsAreRetriedOnlyWithABodyStatusCode) {
  struct Case {
    Reply reply;
    int attempts;
  } cases[] = {
      {reply(503, "{}"), 1},
      {reply(503, R"({"statusCode":503})"), 1},
      {reply(503, R"({"statusCode":"503"})"), 4},
      {reply(400, R"({"statusCode":"499"})"), 1},
      {reply(502, "<html>bad gateway</html>"), 4},
  };
  for (const auto& c : cases) {
    // A new fake for each row makes RequestCount start at zero.
    FakeDriveService fake;
    // The default reply answers every request, so each retry meets the same refusal and the count
    // runs up to the limit.
    fake.SetDefault(c.reply);
    auto client = clientFor(fake);
    auto [model, err] = client->GetFileEx(GetFileRequest().SetFileId(fileId()),
                                          RuntimeOptions().SetAutoretry(true));
    EXPECT_TRUE(err);
    EXPECT_EQ(fake.RequestCount(), static_cast<size_t>(c.attempts)) << c.reply.body;
    // Even when the body says nothing about the status, the error's data still holds the HTTP one.
    if (c.attempts == 1 && c.reply.body == "{}") {
      EXPECT_EQ(dataStatus(err), "503");
    }
  }
}

// Offers the two catalogue functions as static members, because a namespace cannot be passed as a
// template argument to SweepOperations.
struct Catalogue {
  static auto Operations() { return catalogue::Operations(); }
  static auto Records() { return catalogue::Records(); }
};

TEST(Sweep, EveryOperationOfTheDescription) {
  FakeDriveService fake;
  Config config;
  // This client has no endpoint and works through the proxy, which brings the default hosts into
  // the sweep; the direct client below has the fake itself as its endpoint. The domain must stay
  // equal to the "dom" in the host function passed to the sweep, or the expected hosts would not
  // match.
  config.SetProtocol("http").SetDomainId("dom").SetAccessToken("tok");
  auto [client, initErr] = NewClient(&config);
  ASSERT_FALSE(initErr);
  RuntimeOptions viaProxy;
  viaProxy.SetHttpProxy(fake.proxyURL());
  auto direct = clientFor(fake);
  vikcore::testing::SweepOperations<Catalogue>(
      fake, *client, *direct, viaProxy, [](const char* word) { return DefaultHost(word, "dom"); },
      fileId());
}

// The totals are written out, so a record or operation that is added or lost shows up here and the
// numbers have to be changed on purpose.
TEST(Catalogue, CountsOfTheDescription) {
  EXPECT_EQ(catalogue::Records().size(), 666u);
  EXPECT_EQ(catalogue::Operations().size(), 191u);
  size_t wrappers = 0;
  // The flag adds 0 or 1, so the sum is the number of wrapper records. It equals the number of
  // operations, 191.
  for (const auto& r : catalogue::Records()) wrappers += r.wrapper;
  EXPECT_EQ(wrappers, 191u);
  // The pairs hold references, so the record descriptions are not copied. Records that look alike
  // can differ in size, such as the 57 fields of UpdateFileMetaResponse and the 58 of
  // GetFileResponse, so each is listed by itself.
  const std::pair<const vik::RecordInfo&, size_t> sizes[] = {
      {BaseQORFileResponse::Info(), 57},
      {GetFileResponse::Info(), 58},
      {GetFileByPathResponse::Info(), 58},
      {UpdateFileMetaResponse::Info(), 57},
      {CompleteFileResponse::Info(), 59},
      {CreateFileRequest::Info(), 43},
      {Config::Info(), 14},
      {RuntimeOptions::Info(), 14},
      {BaseDriveResponse::Info(), 20},
      {GetDriveResponse::Info(), 20},
      {BaseShareResponse::Info(), 17},
      {UpdateShareResponse::Info(), 17},
      {BaseShareLinkResponse::Info(), 43},
      {UpdateShareLinkResponse::Info(), 43},
      {BaseFileUserPermissionResponse::Info(), 11},
      {GetViewFileResponse::Info(), 61},
      {ViewFileItem::Info(), 61},
      {ReportEventResponse::Info(), 0},
  };
  for (const auto& [info, n] : sizes) EXPECT_EQ(info.fields.size(), n) << info.name;
  // Two neighbouring positions pin the order as well as the count: a field inserted before them
  // would shift both. Order matters because validation reports the first failing field of the
  // table.
  EXPECT_STREQ(GetFileResponse::Info().fields[48].name, "Trashed");
  EXPECT_STREQ(GetFileResponse::Info().fields[47].name, "Thumbnail");
}

// One thread keeps replacing the token, user agent and domain while four others send requests.
// Each header sent must hold one whole value from some round of the writer. The values are
// replaced one after another, so a request may combine two rounds, and the checks below look at
// each header by itself.
TEST(Concurrency, ReplacingTokenUserAgentAndDomainWhileOperationsRun) {
  FakeDriveService fake;
  fake.SetDefault(reply(200, "{}"));
  Config config;
  // The starting values have the same form as the replaced ones, with the number 0, so a request
  // sent before the first replacement passes the same checks.
  config.SetProtocol("http").SetDomainId("d0").SetAccessToken("t0").SetUserAgent("u0");
  auto [client, initErr] = NewClient(&config);
  ASSERT_FALSE(initErr);
  std::atomic<int> generation{0};
  {
    // The writer is declared before the callers, so at the end of the block the callers are joined
    // first. Only then is the writer asked to stop and joined, which keeps it replacing values
    // while requests run. The bound on i ends the loop even without a stop request.
    std::jthread writer([&](std::stop_token stop) {
      for (int i = 1; !stop.stop_requested() && i < 100000; ++i) {
        const std::string g = std::to_string(i);
        client->GetAccessTokenCredential()->SetAccessToken("t" + g);
        client->GetAccessTokenCredential()->SetRefreshToken("r" + g);
        client->SetUserAgent("u" + g);
        client->SetDomainId("d" + g);
        // Stored after the values of this round are in place. It is read only once the writer has
        // been joined, so by then it is the highest number any request can carry.
        generation = i;
      }
    });
    std::vector<std::jthread> callers;
    for (int t = 0; t < 4; ++t) {
      callers.emplace_back([&] {
        RuntimeOptions options;
        // The client has no endpoint, so the domain is part of the host name of each request; the
        // proxy brings them all to the fake.
        options.SetHttpProxy(fake.proxyURL());
        for (int k = 0; k < 10; ++k) {
          auto [model, err] = client->GetFileEx(GetFileRequest().SetFileId(fileId()), options);
          EXPECT_OK(err);
        }
      });
    }
  }
  const auto reqs = fake.Requests();
  // Four callers with ten requests each. No retry is switched on, so a lost or doubled request
  // would change the count.
  ASSERT_EQ(reqs.size(), 40u);
  const int last = generation.load();
  for (const auto& q : reqs) {
    const std::string auth = q.Header("authorization").value_or("");
    ASSERT_EQ(auth.rfind("Bearer t", 0), 0u) << auth;
    // Skips the 8 characters of "Bearer t", so "Bearer t57" gives 57. A number above the last
    // round would mean a value that was never set.
    EXPECT_LE(std::stoi(auth.substr(8)), last);
    const std::string host = q.Header("host").value_or("");
    ASSERT_EQ(host.rfind("d", 0), 0u) << host;
    // Compares everything from the first dot on, since the domain before it may come from any
    // round: "d57." must be followed by the unchanged API host.
    EXPECT_EQ(host.substr(host.find('.')), "." + ApiHost());
    const std::string ua = q.Header("user-agent").value_or("");
    // The default user agent must come first, then one space and the replaced part, so a mixture
    // of two values at the joint would show.
    EXPECT_EQ(ua.rfind(vikutils::service::defaultUserAgent() + " u", 0), 0u) << ua;
  }
}

}  // namespace
}  // namespace zelsdk::client
