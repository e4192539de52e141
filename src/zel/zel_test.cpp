/*
 * Checks how a Zel turns service replies into results, retries, log records and mapped errors.
 * ZelTest sends the drive operations through the registry's real client to a loopback fake, while
 * the hosting operations end in an in-memory client. ZelHostingTest runs the hosting operations
 * over HTTP as well. A test scripts replies, calls the Zel, then reads back the recorded requests,
 * the log and the waits. The scripts are consumed in order, so they must follow the order in which
 * an operation sends its requests. Neither the log nor the recorded requests empty themselves
 * between the steps of a test, and counts and indexes depend on that.
 */
#include "zel/zel.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/parser.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "hosting-sdk/client/models.h"
#include "support/hostile_server.h"
#include "support/memory_log.h"
#include "support/scoped.h"
#include "vik/client_pool.h"
#include "vik/sdk_error.h"
#include "zel-sdk/client/client.h"
#include "zel/parse_error.h"
#include "zel/zelclient/client_factory.h"
#include "zel/zelclient/hosting_client_sdk.h"
#include "zel/zelerror/zelerror.h"

namespace zel {
namespace {

using namespace std::chrono_literals;
namespace hosting = ::hostingsdk::client;
using fakes::drive_service::FakeDriveService;
using fakes::drive_service::Reply;

// File IDs that the request records' rules accept: 40 characters.
const std::string kFile = std::string(40, '1');
// Two distinct folder IDs, so that a test can tell which parent a request named.
const std::string kFolderA = std::string(40, 'a');
const std::string kFolderB = std::string(40, 'b');

// The default body is an empty JSON object, so a test that cares about the status alone still
// gives the client something to parse.
Reply reply(int status, std::string body = "{}",
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}
// A failure the service's gateway reports: no code, the status alone (503: ErrCloudBusy).
Reply gateway(int status) { return reply(status, "", {{"x-brel-error-message", "busy"}}); }
// The code is pasted into the JSON unescaped, so it must hold no quotes or backslashes. With 404
// and NotFound the body is {"code":"NotFound","message":"m"}.
Reply serviceCode(int status, const std::string& code) {
  return reply(status, R"({"code":")" + code + R"(","message":"m"})");
}

// A body that does not parse becomes a default Value instead of stopping the test here. Callers
// that expect a key dereference what Find gives; to check that a key is absent, compare the result
// with nullptr, as the marker tests do.
base::json::Value bodyOf(const fakes::drive_service::RecordedRequest& r) {
  auto v = base::json::Parse(r.body);
  return v ? *v : base::json::Value();
}

// A hosting client in memory: records each request and answers with scripted results.
class FakeHostingClient final : public zelclient::HostingClient {
 public:
  // Reports a token credential, while the setters below drop what they are given. A token change
  // therefore can't be seen through this fake; ZelHostingTest checks it on the wire.
  bool HasAccessTokenCredential() const override { return true; }
  void SetAccessToken(const std::string&) override {}
  void SetRefreshToken(const std::string&) override {}
  void SetExpireTime(const std::string&) override {}

  // A reply of the call whose wrapper is M, with this body.
  template <class M, class B>
  static zelclient::HostingResult<M> ok(B body) {
    auto m = std::make_shared<M>();
    m->Body = std::make_shared<B>(std::move(body));
    return {m, base::Error()};
  }
  // The wrapper is present even beside an error. The case of a null wrapper has to be built by
  // hand, as HostingOperationsMakeOneAttempt does.
  template <class M>
  static zelclient::HostingResult<M> fail(base::Error err) {
    return {std::make_shared<M>(), std::move(err)};
  }

  // The scripted answers, one function per operation. A test must set the one it needs before the
  // call, since invoking an empty std::function throws std::bad_function_call.
  std::function<zelclient::HostingResult<hosting::ListFileModel>()> listFile;
  std::function<zelclient::HostingResult<hosting::CreateFileModel>()> createFile;
  std::function<zelclient::HostingResult<hosting::GetFileModel>()> getFile;
  std::function<zelclient::HostingResult<hosting::ListUploadedPartsModel>()> listParts;
  std::function<zelclient::HostingResult<hosting::GetDownloadUrlModel>()> downloadUrl;

  // Copies of the latest request of each operation. A second call of the same operation overwrites
  // the first one's record.
  hosting::HostingListFileRequest lastList;
  hosting::HostingCreateFileRequest lastCreate;
  hosting::HostingGetFileRequest lastGet;
  hosting::HostingListUploadedPartRequest lastParts;
  hosting::HostingGetDownloadUrlRequest lastUrl;
  // Counts the calls of the five scripted operations together. CompleteFile and GetUploadUrl below
  // do not add to it.
  int calls = 0;

  zelclient::HostingResult<hosting::ListFileModel> ListFile(
      const hosting::HostingListFileRequest& r) override {
    // The request is counted and stored before the script runs, so the record is there even when
    // the scripted answer is a failure.
    ++calls, lastList = r;
    return listFile();
  }
  zelclient::HostingResult<hosting::CreateFileModel> CreateFile(
      const hosting::HostingCreateFileRequest& r) override {
    ++calls, lastCreate = r;
    return createFile();
  }
  zelclient::HostingResult<hosting::GetFileModel> GetFile(
      const hosting::HostingGetFileRequest& r) override {
    ++calls, lastGet = r;
    return getFile();
  }
  zelclient::HostingResult<hosting::ListUploadedPartsModel> ListUploadedParts(
      const hosting::HostingListUploadedPartRequest& r) override {
    ++calls, lastParts = r;
    return listParts();
  }
  zelclient::HostingResult<hosting::GetDownloadUrlModel> GetDownloadUrl(
      const hosting::HostingGetDownloadUrlRequest& r) override {
    ++calls, lastUrl = r;
    return downloadUrl();
  }
  zelclient::HostingResult<hosting::CompleteFileModel> CompleteFile(
      const hosting::HostingCompleteFileRequest&) override {
    // The tests here do not need this operation, so it fails with a fixed text instead of having a
    // script.
    return fail<hosting::CompleteFileModel>(base::NewError("unused"));
  }
  zelclient::HostingResult<hosting::GetUploadUrlModel> GetUploadUrl(
      const hosting::HostingGetUploadUrlRequest&) override {
    return fail<hosting::GetUploadUrlModel>(base::NewError("unused"));
  }
};

// Fixture for the tests that need control of the waits or of the hosting client. It joins a fake
// clock, the loopback service, the in-memory hosting client and a registry that knows one user, u1
// of dom.
class ZelTest : public ::testing::Test {
 protected:
  ZelTest() {
    fake.SetDefault(reply(200));
    // AddToken returns an error, so false means success. The token runs out two hours from now on
    // the fake clock, which the tests leave alone, so it stays current throughout.
    EXPECT_FALSE(registry.AddToken("dom", "u1", fake.host(), "tok-1", "", "", clock.Now() + 2h));
  }

  // Builds a Zel whose waits are written to a list instead of being slept, which keeps the retry
  // tests fast and lets them check the delays. The hooks point into the fixture, so the Zel must
  // not outlive it.
  std::shared_ptr<Zel> make(const std::string& user = "u1") {
    ZelHooks hooks;
    hooks.registry = &registry;
    hooks.sleep = [this](std::chrono::milliseconds d) {
      std::lock_guard lock(mu);
      waits.push_back(d);
    };
    return NewZel("dom", user, log.logger, hooks);
  }

  // The records of failed attempts written under `message`, as their RetryCont values.
  std::vector<int64_t> retryCounts(const std::string& message) const {
    std::vector<int64_t> out;
    for (const auto& r : log.WithMessage(message)) {
      const base::json::Value* n = r.Find("RetryCont");
      // A record with no RetryCont, or with one that is not an integer, counts as -1. It then
      // spoils the comparison with {0, 1, 2} instead of dropping out unnoticed.
      out.push_back(n ? n->AsInt64().value_or(-1) : -1);
    }
    return out;
  }

  // Order matters: the registry takes the clock and its callback hands out the hosting client, so
  // both are declared before it and destroyed after it.
  base::FakeClock clock;
  FakeDriveService fake;
  std::shared_ptr<FakeHostingClient> hosting = std::make_shared<FakeHostingClient>();
  // Plain HTTP to the loopback fake; everything else as the registry configures it.
  zelclient::clientFactory registry{
      clock,
      [this](const zelclient::HostingConfig&) {
        // Hands out the same object each time, so that a test can script it through the fixture
        // and compare it by pointer. The cast is needed because the pair must hold the base type.
        return std::make_pair(std::static_pointer_cast<zelclient::HostingClient>(hosting),
                              base::Error());
      },
      [](zelsdk::client::Config& config) {
        config.Protocol = "http";
        return zelsdk::client::NewClient(&config);
      }};
  testsupport::MemoryLog log;
  std::mutex mu;  // guards waits
  std::vector<std::chrono::milliseconds> waits;
};

// The six retried operations, each run once with the fake's current script.
struct RetriedOp {
  std::string name;
  // Must differ between the operations: the log is not cleared from one to the next, and the
  // attempts are counted by this message.
  std::string failure;  // the record of a failed attempt
  std::string path;
  // Reduces the operations' different result types to their error, so that one loop can drive them
  // all.
  std::function<base::Error(const Zel&)> run;
};

std::vector<RetriedOp> retriedOps() {
  // The lambdas capture by value, so each holds its own copy of the context and can run after this
  // function has returned.
  const base::Context ctx;
  return {
      {"Mkdir", "CreateFileFailed", "/v2/file/create",
       [=](const Zel& z) { return z.Mkdir(ctx, "1", "", kFolderA, "new", "").Err; }},
      {"Rename", "RenameFileFailed", "/v2/file/update",
       [=](const Zel& z) { return z.Rename(ctx, "1", kFile, "n2"); }},
      {"ListFileMeta", "ListFileMetaFailed", "/v2/file/list",
       [=](const Zel& z) { return z.ListFileMeta(ctx, "1", "", kFolderA, "", 100).Err; }},
      {"ListUploadPart", "ListUploadPartFailed", "/v2/file/list_uploaded_parts",
       [=](const Zel& z) { return z.ListUploadPart(ctx, "1", "", kFile, "up", 0, 100).Err; }},
      {"GetFile", "GetFileFailed", "/v2/file/get",
       [=](const Zel& z) { return z.GetFile(ctx, "1", "", kFile, "").Err; }},
      {"GetFileDownloadUrl", "GetFileDownloadFailed", "/v2/file/get_download_url",
       [=](const Zel& z) { return z.GetFileDownloadUrl(ctx, "1", "", kFile, "").Err; }},
  };
}

// A 503 without a code is transient, so each operation uses up all three scripted replies and then
// gives the mapped error of the last one.
TEST_F(ZelTest, RetriedOperationsMakeThreeCallsOnATransientFailure) {
  auto z = make();
  for (const RetriedOp& op : retriedOps()) {
    SCOPED_TRACE(op.name);
    // Requests and waits start afresh for each operation, because the counts below are per
    // operation.
    fake.Clear();
    waits.clear();
    fake.Script({gateway(503), gateway(503), gateway(503)});
    EXPECT_EQ(op.run(*z), ErrCloudBusy);
    const auto requests = fake.Requests();
    ASSERT_EQ(requests.size(), 3u);
    for (const auto& r : requests) EXPECT_EQ(r.path, op.path);
    // Each failed attempt writes its own record, numbered from zero, the last one included.
    EXPECT_EQ(retryCounts(op.failure), (std::vector<int64_t>{0, 1, 2}));
    // Three attempts have two gaps between them; nothing is waited for after the last failure.
    ASSERT_EQ(waits.size(), 2u);
    // The bounds are 500 ms give or take half, which is 250 to 750. The second wait is centred
    // half as much again higher: 750 ms give or take half is 375 to 1125.
    EXPECT_GE(waits[0], 250ms);
    EXPECT_LE(waits[0], 750ms);
    EXPECT_GE(waits[1], 375ms);
    EXPECT_LE(waits[1], 1125ms);
  }
}

TEST_F(ZelTest, RetriedOperationsStopOnAFailureThatIsNotTransient) {
  auto z = make();
  for (const RetriedOp& op : retriedOps()) {
    SCOPED_TRACE(op.name);
    // One failure of each kind: one with a code from the service, and one where the status alone
    // decides.
    for (const Reply& r : {serviceCode(404, "NotFound"), gateway(400)}) {
      fake.Clear();
      waits.clear();
      // The 200 is there to expose a retry: a second attempt would succeed and raise the request
      // count to 2.
      fake.Script({r, reply(200)});
      // Counted here are the attempts; what each operation makes of the failure is checked
      // below.
      (void)op.run(*z);
      EXPECT_EQ(fake.RequestCount(), 1u);
      EXPECT_TRUE(waits.empty());
    }
  }
  // Not-found is no error for the listings, and the error itself for the others.
  fake.Script({serviceCode(404, "NotFound")});
  auto listed = z->ListFileMeta({}, "1", "", kFolderA, "", 100);
  EXPECT_FALSE(listed.Err);
  EXPECT_FALSE(listed.Found);
  EXPECT_EQ(listed.Body, nullptr);
  fake.Script({serviceCode(404, "NotFound")});
  EXPECT_EQ(z->GetFile({}, "1", "", kFile, "").Err, ErrNotFound);
  fake.Script({gateway(400)});
  // With no code in the reply, the status 400 alone leads to ErrInvalidParameter.
  EXPECT_EQ(z->GetFile({}, "1", "", kFile, "").Err, ErrInvalidParameter);
}

TEST_F(ZelTest, OneTransientFailureThenSuccess) {
  auto z = make();
  // 429 counts as transient just as 503 does. The second reply ends the retries, so one failure
  // record and one wait remain.
  fake.Script({gateway(429), reply(200, R"({"file_id":"f1","name":"a.txt"})")});
  auto got = z->GetFile({}, "1", "", kFile, "rev-1");
  ASSERT_FALSE(got.Err);
  ASSERT_NE(got.Body, nullptr);
  EXPECT_EQ(got.Body->Name.value_or(""), "a.txt");
  EXPECT_EQ(fake.RequestCount(), 2u);
  EXPECT_EQ(retryCounts("GetFileFailed"), std::vector<int64_t>{0});
  EXPECT_EQ(waits.size(), 1u);
  // The second request is the retry, so this shows that the arguments are sent again in full and
  // not just on the first attempt.
  EXPECT_EQ(bodyOf(fake.Requests()[1]).Find("revision_id")->text(), "rev-1");

  // A success writes no failure record.
  fake.Clear();
  fake.Script({reply(200, R"({"url":"https://store.example/o?sig=1"})")});
  auto url = z->GetFileDownloadUrl({}, "1", "", kFile, "");
  EXPECT_EQ(url.Value, "https://store.example/o?sig=1");
  EXPECT_TRUE(log.WithMessage("GetFileDownloadFailed").empty());
  const auto sent = bodyOf(fake.Requests()[0]);
  // The link is asked for with a lifetime of 14400 seconds, which is 4 hours.
  EXPECT_EQ(sent.Find("expire_sec")->text(), "14400");
  // An empty revision leaves the key out of the body altogether, unlike share_id in Mkdir, which
  // is sent as an empty text.
  EXPECT_EQ(sent.Find("revision_id"), nullptr);
}

TEST_F(ZelTest, NetworkFailuresAreRetriedAndTheirRecordsHideTheEndpoint) {
  // A port nothing listens on: connection refused, three times.
  ASSERT_FALSE(registry.AddToken("dom", "u2", "127.0.0.1:1", "tok-2", "", "", clock.Now() + 2h));
  auto z = make("u2");
  auto got = z->ListUploadPart({}, "1", "", kFile, "up", 0, 100);
  EXPECT_EQ(got.Err, ErrNetworkFailed);
  EXPECT_EQ(retryCounts("ListUploadPartFailed"), (std::vector<int64_t>{0, 1, 2}));
  // Each of the three attempts leaves this record next to its ListUploadPartFailed record.
  EXPECT_EQ(log.WithMessage("NetWorkFailed").size(), 3u);
  EXPECT_EQ(waits.size(), 2u);
  // The whole log is searched, not just the failure records, since the address could reach it
  // through any error text. The token is held to the same rule below.
  EXPECT_EQ(log.Text().find("127.0.0.1"), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find("tok-2"), std::string::npos);
}

// An endpoint that the HTTP layer refuses is named by its error, outside any URL.
TEST_F(ZelTest, FailureRecordsHideAnEndpointTheRequestRefuses) {
  // One endpoint has a path after its port and the other has a space in it. Each doubles as the
  // user name, which gives it an entry of its own in the registry.
  for (const std::string endpoint : {"h.example.com:8080/x", "h.example.com bad"}) {
    (void)registry.AddToken("dom", endpoint, endpoint, "tok-2", "", "", clock.Now() + 2h);
    EXPECT_TRUE(make(endpoint)->GetFile({}, "1", "", kFile, "").Err);
  }
  // One record for each endpoint: a request refused before it is sent is not retried.
  ASSERT_EQ(retryCounts("GetFileFailed").size(), 2u);
  EXPECT_EQ(log.Text().find("h.example.com"), std::string::npos) << log.Text();
}

TEST_F(ZelTest, EveryAttemptLooksTheClientUpAgain) {
  fake.Script({gateway(503), reply(200)});
  // The token changes between the two attempts: the first wait hands it over.
  ZelHooks hooks;
  // The hooks are built by hand because make() installs a sleep that only records the wait, while
  // this test has to act during it.
  hooks.registry = &registry;
  hooks.sleep = [&](std::chrono::milliseconds) {
    // The endpoint is left empty, yet the second request still reaches the fake, so the registry
    // keeps the address it had and takes just the new token.
    ASSERT_FALSE(registry.AddToken("dom", "u1", "", "tok-2", "", "", clock.Now() + 3h));
  };
  Zel withUpdate("dom", "u1", log.logger, hooks);
  ASSERT_FALSE(withUpdate.Rename({}, "1", kFile, "n2"));
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].Header("authorization").value_or(""), "Bearer tok-1");
  // A client looked up once before the loop could have gone on sending tok-1; looking it up on
  // each attempt is what lets a retry use a token renewed in the meantime.
  EXPECT_EQ(requests[1].Header("authorization").value_or(""), "Bearer tok-2");
}

// The user was not added to the registry, so the lookup fails before any request. That failure is
// not transient either, hence no waits, and it is the same for drive and hosting operations.
TEST_F(ZelTest, WithoutAClientNothingIsSent) {
  auto z = make("nobody");
  EXPECT_EQ(z->GetFile({}, "1", "", kFile, "").Err, zelerror::ErrClientNotFound);
  EXPECT_EQ(z->Mkdir({}, "1", "", kFolderA, "x", "").Err, zelerror::ErrClientNotFound);
  EXPECT_EQ(z->HostingMkdir({}, "1", "", "/a", "x").Err, zelerror::ErrClientNotFound);
  EXPECT_EQ(fake.RequestCount(), 0u);
  EXPECT_TRUE(waits.empty());
  EXPECT_EQ(hosting->calls, 0);
}

TEST_F(ZelTest, MkdirCheckNameModes) {
  auto z = make();
  struct Case {
    std::string given, sent;
  };
  // The name check accepts auto_rename and refuse as they are; overwrite and an empty text are
  // sent as refuse, so neither asks the service to replace an existing folder.
  for (const Case& c : std::vector<Case>{{"overwrite", "refuse"},
                                         {"", "refuse"},
                                         {"auto_rename", "auto_rename"},
                                         {"refuse", "refuse"}}) {
    fake.Clear();
    fake.Script({reply(201, R"({"file_id":"new-id"})")});
    auto got = z->Mkdir({}, "1", "", kFolderA, "dir", c.given);
    ASSERT_FALSE(got.Err) << c.given;
    EXPECT_EQ(got.Value, "new-id");
    const auto sent = bodyOf(fake.Requests().at(0));
    EXPECT_EQ(sent.Find("check_name_mode")->text(), c.sent) << c.given;
    EXPECT_FALSE(sent.Find("auto_rename")->AsBool());
    EXPECT_EQ(sent.Find("type")->text(), "folder");
    EXPECT_EQ(sent.Find("content_type")->text(), "text/plain");
    EXPECT_EQ(sent.Find("parent_file_id")->text(), kFolderA);
    EXPECT_EQ(sent.Find("share_id")->text(), "");  // an empty text is sent as such
  }
  // The log keeps its records across the loop, so there is one success record for each of the four
  // cases.
  EXPECT_EQ(log.WithMessage("MkDirSucc").size(), 4u);
}

// Follows the part marker both ways. Going out, 0 means from the start and is left out. Coming
// back it is text: "42" becomes 42, an empty text means no further page, and "4x" is an error.
TEST_F(ZelTest, ListUploadPartMarkers) {
  auto z = make();
  fake.Script({reply(
      200,
      R"({"uploaded_parts":[{"part_number":1},{"part_number":2}],"next_part_number_marker":"42"})")});
  auto first = z->ListUploadPart({}, "1", "", kFile, "up", 0, 100);
  ASSERT_FALSE(first.Err);
  EXPECT_TRUE(first.Found);
  ASSERT_NE(first.Parts, nullptr);
  EXPECT_EQ(first.Parts->size(), 2u);
  EXPECT_EQ(first.NextMarker, 42);
  EXPECT_EQ(bodyOf(fake.Requests().at(0)).Find("part_number_marker"), nullptr);

  fake.Script({reply(200, R"({"uploaded_parts":[],"next_part_number_marker":""})")});
  auto last = z->ListUploadPart({}, "1", "", kFile, "up", 5, 100);
  ASSERT_FALSE(last.Err);
  EXPECT_EQ(last.NextMarker, std::nullopt);
  // Index 1 because the fake was not cleared: a new script leaves the requests already recorded in
  // place.
  EXPECT_EQ(bodyOf(fake.Requests().at(1)).Find("part_number_marker")->text(), "5");

  fake.Script({reply(200, R"({"next_part_number_marker":"4x"})")});
  auto bad = z->ListUploadPart({}, "1", "", kFile, "up", 0, 100);
  EXPECT_TRUE(bad.Err);
  // A marker that can't be read fails the whole page, so no parts are given out with the error.
  EXPECT_EQ(bad.Parts, nullptr);

  fake.Script({serviceCode(404, "NotFound")});
  auto gone = z->ListUploadPart({}, "1", "", kFile, "up", 0, 100);
  EXPECT_FALSE(gone.Err);
  EXPECT_FALSE(gone.Found);  // the file: no upload of it is left to resume
  EXPECT_EQ(gone.Parts, nullptr);
  // The longer code means that the upload is unknown, not the file. It must stay an error, where
  // plain NotFound above is just an empty result.
  fake.Script({serviceCode(404, "NotFound.UploadId")});
  EXPECT_EQ(z->ListUploadPart({}, "1", "", kFile, "up", 0, 100).Err, ErrNotfoundUploadId);
}

TEST_F(ZelTest, MkdirByPathCreatesOnlyWhatIsMissing) {
  auto z = make();
  // The root needs no lookup: both spellings give its fixed ID without a request.
  EXPECT_EQ(z->MkdirByPath({}, "1", "/").Value, "root");
  EXPECT_EQ(z->MkdirByPath({}, "1", "").Value, "root");
  EXPECT_EQ(fake.RequestCount(), 0u);

  // In the order the requests come: /a/b is not there, /a is there as kFolderA, and then b is
  // created inside it. The search goes from the full path upwards and creation goes back down.
  fake.Script({serviceCode(404, "NotFound"), reply(200, R"({"file_id":")" + kFolderA + R"("})"),
               reply(201, R"({"file_id":"B1"})")});
  auto got = z->MkdirByPath({}, "1", "/a/b//");
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Value, "B1");
  const auto requests = fake.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The trailing slashes are cut before the lookup; left in, they would add empty names to the
  // path.
  EXPECT_EQ(bodyOf(requests[0]).Find("file_path")->text(), "/a/b");
  EXPECT_EQ(bodyOf(requests[1]).Find("file_path")->text(), "/a");
  EXPECT_EQ(requests[2].path, "/v2/file/create");
  EXPECT_EQ(bodyOf(requests[2]).Find("parent_file_id")->text(), kFolderA);
  EXPECT_EQ(bodyOf(requests[2]).Find("name")->text(), "b");
  EXPECT_EQ(bodyOf(requests[2]).Find("check_name_mode")->text(), "refuse");
}

// The names are found leaf first, f.txt, then b, then a, and are joined in reverse to /a/b/f.txt.
// The walk ends at the parent "root", which is not looked up itself.
TEST_F(ZelTest, GetFilePathByIDWalksUpToTheRoot) {
  auto z = make();
  EXPECT_EQ(z->GetFilePathByID({}, "1", "root").Value, "/");
  EXPECT_EQ(fake.RequestCount(), 0u);
  fake.Script({reply(200, R"({"name":"f.txt","parent_file_id":")" + kFolderB + R"("})"),
               reply(200, R"({"name":"b","parent_file_id":")" + kFolderA + R"("})"),
               reply(200, R"({"name":"a","parent_file_id":"root"})")});
  auto got = z->GetFilePathByID({}, "1", kFile);
  ASSERT_FALSE(got.Err);
  EXPECT_EQ(got.Value, "/a/b/f.txt");
  ASSERT_EQ(fake.RequestCount(), 3u);
  EXPECT_EQ(bodyOf(fake.Requests()[1]).Find("file_id")->text(), kFolderB);
}

TEST_F(ZelTest, GetFilePathByIDStopsAtACycleOfParents) {
  auto z = make();
  // B names A as its parent and A names B again. The walk notices that B was already visited and
  // stops after two requests; without that check it would go round for ever.
  fake.Script({reply(200, R"({"name":"b","parent_file_id":")" + kFolderA + R"("})"),
               reply(200, R"({"name":"a","parent_file_id":")" + kFolderB + R"("})")});
  auto got = z->GetFilePathByID({}, "1", kFolderB);
  ASSERT_TRUE(got.Err);
  EXPECT_EQ(got.Err.Text(),
            "the parent folders of file " + kFolderB + " form a cycle at " + kFolderB);
  EXPECT_EQ(got.Value, "");
  EXPECT_EQ(fake.RequestCount(), 2u);
}

// The path is looked up first, and when that fails no rename is sent, which is why there is one
// request. The caller gets the lookup's error and an empty value.
TEST_F(ZelTest, RenameByPathOfAMissingPath) {
  auto z = make();
  fake.Script({serviceCode(404, "NotFound")});
  auto got = z->RenameByPath({}, "1", "/missing", "n");
  EXPECT_EQ(got.Err, ErrNotFound);
  EXPECT_EQ(got.Value, "");
  EXPECT_EQ(fake.RequestCount(), 1u);
  EXPECT_EQ(log.WithMessage("MoveFromPathNoExist").size(), 1u);
}

TEST_F(ZelTest, DeleteFileSendsOnlyWhatIsGiven) {
  auto z = make();
  // A 204 with an empty body has to pass as success: there is no JSON to parse.
  fake.Script({reply(204, "")});
  // The two empty texts add no keys to the body, and neither does the last argument, although it
  // is not empty.
  ASSERT_FALSE(z->DeleteFile({}, "", "", kFile, "rev"));
  const auto sent = bodyOf(fake.Requests().at(0));
  // The file ID alone, beside the header map's key that every request body carries.
  std::vector<std::string> keys;
  for (const auto& [k, v] : sent.object()) {
    if (k != "httpheaders") keys.push_back(k);
  }
  EXPECT_EQ(keys, std::vector<std::string>{"file_id"}) << fake.Requests()[0].body;
  EXPECT_EQ(sent.Find("file_id")->text(), kFile);
}

TEST_F(ZelTest, AccessorsAndRuntime) {
  auto z = make();
  // The key is the domain and the user joined without a separator: "dom" and "u1" give "domu1".
  EXPECT_EQ(z->GetClientKey(), "domu1");
  const auto& rt = z->ZelRuntime();
  EXPECT_EQ(rt.MaxAttempts, 3);
  EXPECT_EQ(rt.Autoretry, false);
  EXPECT_EQ(rt.ConnectTimeout, 10000);
  EXPECT_EQ(rt.ReadTimeout, 50000);
  EXPECT_FALSE(rt.BackoffPolicy.has_value());
  // Compared with the registry's own result, so this checks that the accessors hand out the shared
  // client and do not build another.
  EXPECT_EQ(z->GetClient(), registry.GetClient("dom", "u1"));
  EXPECT_EQ(z->GetHostingClient(), hosting);
}

// Hosting operations call the client once even for a failure that the drive operations would
// retry. The rest of the test checks how each result, empty or missing ones included, reaches the
// caller.
TEST_F(ZelTest, HostingOperationsMakeOneAttempt) {
  using namespace zelclient;
  auto z = make();
  auto busy = [] {
    auto e = std::make_shared<vik::SDKError>();
    // The error has no code, just a status inside its JSON data. The mapping has to read 503 from
    // there to arrive at ErrCloudBusy.
    e->Data = R"({"statusCode":503})";
    return base::Error(std::move(e));
  };

  hosting->createFile = [&] { return FakeHostingClient::fail<hosting::CreateFileModel>(busy()); };
  EXPECT_EQ(z->HostingMkdir({}, "1", "s", "/parent", "dir").Err, ErrCloudBusy);
  EXPECT_EQ(hosting->calls, 1);
  EXPECT_EQ(log.WithMessage("CreateFileFailed").size(), 1u);
  EXPECT_TRUE(waits.empty());
  hosting->createFile = [] {
    hosting::HostingCreateFileResponse r;
    r.FilePath = "/parent/dir";
    return FakeHostingClient::ok<hosting::CreateFileModel>(r);
  };
  // The value is the new folder's path, where the drive Mkdir gives its file ID.
  EXPECT_EQ(z->HostingMkdir({}, "1", "s", "/parent", "dir").Value, "/parent/dir");
  EXPECT_EQ(hosting->lastCreate.Type, "folder");
  EXPECT_EQ(hosting->lastCreate.ContentType, "text/plain");
  EXPECT_EQ(hosting->lastCreate.ParentFilePath, "/parent");

  // Not found is no error for the listing; other failures are mapped.
  hosting->listFile = [] {
    auto e = std::make_shared<vik::SDKError>();
    e->Code = "NotFound";
    return FakeHostingClient::fail<hosting::ListFileModel>(base::Error(std::move(e)));
  };
  auto listed = z->HostingListFileMeta({}, "1", "", "/p", "", 100);
  EXPECT_FALSE(listed.Err);
  EXPECT_FALSE(listed.Found);
  EXPECT_EQ(hosting->lastList.ParentFilePath, "/p");
  EXPECT_EQ(hosting->lastList.Marker, "");

  // HostingGetFile gives the client's error itself.
  const base::Error raw = busy();
  hosting->getFile = [&] { return FakeHostingClient::fail<hosting::GetFileModel>(raw); };
  EXPECT_EQ(z->HostingGetFile({}, "1", "s", "/p/f", "rev").Err, raw);
  EXPECT_EQ(hosting->lastGet.FilePath, "/p/f");

  hosting->downloadUrl = [] {
    hosting::HostingGetDownloadUrlResponse r;
    r.Url = "https://store.example/o";
    return FakeHostingClient::ok<hosting::GetDownloadUrlModel>(r);
  };
  EXPECT_EQ(z->HostingGetFileDownloadUrl({}, "1", "s", "/p/f", "").Value,
            "https://store.example/o");
  EXPECT_EQ(hosting->lastUrl.ExpireSec, 14400);
  // A response without a URL gives an empty value.
  hosting->downloadUrl = [] {
    return FakeHostingClient::ok<hosting::GetDownloadUrlModel>(
        hosting::HostingGetDownloadUrlResponse{});
  };
  EXPECT_EQ(z->HostingGetFileDownloadUrl({}, "1", "s", "/p/f", "").Value, "");
  // Neither a response nor an error: the wrapper must check for null before it reads the body, and
  // it reports this as an error of its own.
  hosting->downloadUrl = [] {
    return HostingResult<hosting::GetDownloadUrlModel>{nullptr, base::Error()};
  };
  EXPECT_EQ(z->HostingGetFileDownloadUrl({}, "1", "s", "/p/f", "").Err, ErrorEmptyResponse);
}

// The hosting parts are converted into the drive client's part type. Number, size, etag and upload
// URL carry over, and the marker text "3" becomes the number 3.
TEST_F(ZelTest, HostingListUploadPartGivesDriveClientPartRecords) {
  using namespace zelclient;
  auto z = make();
  hosting->listParts = [] {
    hosting::HostingListUploadedPartResponse r;
    r.UploadedParts = std::make_shared<std::vector<std::shared_ptr<hosting::UploadPartInfo>>>();
    for (int64_t n : {1, 2}) {
      auto p = std::make_shared<hosting::UploadPartInfo>();
      p->PartNumber = n;
      p->PartSize = 1024 * n;
      p->Etag = "e" + std::to_string(n);
      p->UploadUrl = "https://store.example/p" + std::to_string(n);
      // Set so that the check for an absent content type below means something: the conversion
      // leaves this field behind.
      p->ContentType = "application/octet-stream";
      r.UploadedParts->push_back(p);
    }
    r.NextPartNumberMarker = "3";
    return FakeHostingClient::ok<hosting::ListUploadedPartsModel>(r);
  };
  auto got = z->HostingListUploadPart({}, "1", "", "/p/f", "up", 0, 100);
  ASSERT_FALSE(got.Err);
  ASSERT_NE(got.Parts, nullptr);
  ASSERT_EQ(got.Parts->size(), 2u);
  const auto& second = *(*got.Parts)[1];
  EXPECT_EQ(second.PartNumber, 2);
  EXPECT_EQ(second.PartSize, 2048);
  EXPECT_EQ(second.Etag, "e2");
  EXPECT_EQ(second.UploadUrl, "https://store.example/p2");
  EXPECT_FALSE(second.ContentType.has_value());
  EXPECT_EQ(got.NextMarker, 3);
  // A marker of 0 is left out of the request, as in the drive listing, while the 7 of the next
  // call is passed on.
  EXPECT_FALSE(hosting->lastParts.PartNumberMarker.has_value());
  z->HostingListUploadPart({}, "1", "", "/p/f", "up", 7, 100);
  EXPECT_EQ(hosting->lastParts.PartNumberMarker, 7);
  EXPECT_EQ(hosting->calls, 2);
}

// The hosting path end to end: the registry's generated hosting client, over plain HTTP to the
// loopback fake, for every hosting operation the wrapper calls.
class ZelHostingTest : public ::testing::Test {
 protected:
  // No sleep hook is set, because hosting operations make one attempt and so have nothing to wait
  // for.
  ZelHostingTest() {
    EXPECT_FALSE(registry.AddToken("dom", "u1", fake.host(), "tok-1", "", "", clock.Now() + 2h));
    ZelHooks hooks;
    hooks.registry = &registry;
    z = std::make_unique<Zel>("dom", "u1", log.logger, hooks);
  }

  // The one request the fake received since the last call, as JSON.
  base::json::Value lastBody(const std::string& path) {
    // A copy, so the record can still be read after the fake has been cleared below. That clearing
    // is what lets the next call expect exactly one request again.
    const auto requests = fake.Requests();
    EXPECT_EQ(requests.size(), 1u);
    if (requests.empty()) return {};
    EXPECT_EQ(requests.back().path, path);
    EXPECT_EQ(requests.back().Header("authorization"), "Bearer " + token);
    EXPECT_EQ(requests.back().Header("host"), fake.host());
    fake.Clear();
    base::json::Value body = bodyOf(requests.back());
    // The key has to be there with a null value; a body without it fails the check too.
    EXPECT_TRUE(body.Find("headers") && body.Find("headers")->IsNull()) << requests.back().body;
    return body;
  }

  base::FakeClock clock;
  FakeDriveService fake;
  zelclient::clientFactory registry{clock, [](const zelclient::HostingConfig& config) {
                                      // The registry passes its configuration as const, so a copy
                                      // is switched to plain HTTP, which is what the loopback fake
                                      // speaks.
                                      zelclient::HostingConfig plain = config;
                                      plain.Protocol = "http";
                                      return zelclient::NewSdkHostingClient(plain);
                                    }};
  testsupport::MemoryLog log;
  // Declared after the registry and the log it uses, so that it is destroyed before them.
  std::unique_ptr<Zel> z;
  // The token lastBody expects. A test that registers another one must change this as well.
  std::string token = "tok-1";
};

// Takes each operation through real JSON in both directions. Every step scripts one reply, calls
// the operation and then calls lastBody, which checks the path and empties the record for the next
// step.
TEST_F(ZelHostingTest, EveryHostingOperationOfTheWrapper) {
  const base::Context ctx;
  fake.Script({reply(
      200,
      R"({"items":[{"name":"a","file_path":"/p/a","type":"file","size":3}],"next_marker":"m2"})")});
  auto listed = z->HostingListFileMeta(ctx, "1", "", "/p", "", 100);
  ASSERT_FALSE(listed.Err) << listed.Err.Text();
  ASSERT_TRUE(listed.Found && listed.Body && listed.Body->Items);
  EXPECT_EQ(listed.Body->NextMarker, "m2");
  EXPECT_EQ(listed.Body->Items->at(0)->FilePath, "/p/a");
  EXPECT_EQ(listed.Body->Items->at(0)->Size, 3);
  base::json::Value body = lastBody("/v2/hosting/file/list");
  EXPECT_EQ(body.Find("parent_file_path")->text(), "/p");
  EXPECT_EQ(body.Find("limit")->text(), "100");

  fake.Script({reply(201, R"({"file_path":"/parent/dir"})")});
  EXPECT_EQ(z->HostingMkdir(ctx, "1", "", "/parent", "dir").Value, "/parent/dir");
  body = lastBody("/v2/hosting/file/create");
  EXPECT_EQ(body.Find("type")->text(), "folder");
  EXPECT_EQ(body.Find("content_type")->text(), "text/plain");
  EXPECT_EQ(body.Find("name")->text(), "dir");

  fake.Script({reply(200, R"({"name":"f","size":5,"crc64_hash":"123","content_hash":"abc"})")});
  auto got = z->HostingGetFile(ctx, "1", "", "/p/f", "");
  ASSERT_FALSE(got.Err) << got.Err.Text();
  EXPECT_EQ(got.Body->Size, 5);
  EXPECT_EQ(got.Body->Crc64Hash, "123");
  EXPECT_EQ(lastBody("/v2/hosting/file/get").Find("file_path")->text(), "/p/f");

  fake.Script({reply(
      200,
      R"({"uploaded_parts":[{"part_number":1,"part_size":102400,"etag":"e","upload_url":"u"}],"next_part_number_marker":"2"})")});
  auto parts = z->HostingListUploadPart(ctx, "1", "", "/p/f", "up", 0, 100);
  ASSERT_FALSE(parts.Err) << parts.Err.Text();
  ASSERT_TRUE(parts.Parts && parts.Parts->size() == 1);
  EXPECT_EQ(parts.Parts->at(0)->Etag, "e");
  EXPECT_EQ(parts.Parts->at(0)->PartSize, 102400);
  EXPECT_EQ(parts.NextMarker, 2);
  body = lastBody("/v2/hosting/file/list_uploaded_parts");
  EXPECT_EQ(body.Find("upload_id")->text(), "up");
  // The call passed marker 0, so the key must be missing from the JSON itself and not be sent as
  // null or 0.
  EXPECT_EQ(body.Find("part_number_marker"), nullptr);

  fake.Script({reply(200, R"({"url":"https://store.example/o"})")});
  EXPECT_EQ(z->HostingGetFileDownloadUrl(ctx, "1", "", "/p/f", "").Value,
            "https://store.example/o");
  EXPECT_EQ(lastBody("/v2/hosting/file/get_download_url").Find("expire_sec")->text(), "14400");
}

TEST_F(ZelHostingTest, ServiceErrorsAreMappedAndFreshTokensReachTheClient) {
  const base::Context ctx;
  fake.Script({serviceCode(404, "NotFound")});
  auto listed = z->HostingListFileMeta(ctx, "1", "", "/gone", "", 100);
  EXPECT_FALSE(listed.Err) << "not found ends a listing without error";
  EXPECT_FALSE(listed.Found);
  // Called for its checks and for clearing the fake; the body it returns is not needed.
  lastBody("/v2/hosting/file/list");
  fake.Script({serviceCode(404, "NotFound")});
  auto parts = z->HostingListUploadPart(ctx, "1", "", "/gone", "up", 0, 100);
  EXPECT_FALSE(parts.Err) << "not found is an upload with no parts left, not an error";
  EXPECT_FALSE(parts.Found);
  EXPECT_EQ(parts.Parts, nullptr);
  lastBody("/v2/hosting/file/list_uploaded_parts");

  fake.Script({gateway(503)});
  EXPECT_EQ(z->HostingMkdir(ctx, "1", "", "/p", "d").Err, ErrCloudBusy);
  // Counted directly, since a 503 is what the drive operations would retry. The fake is then
  // cleared by hand because lastBody is not called in this step.
  EXPECT_EQ(fake.RequestCount(), 1u) << "one attempt";
  fake.Clear();

  // The Zel made in the constructor is kept, so the next call shows that a renewed token reaches
  // it without building a new one.
  ASSERT_FALSE(registry.AddToken("dom", "u1", fake.host(), "tok-2", "", "", clock.Now() + 3h));
  token = "tok-2";
  fake.Script({reply(200, R"({"url":"u2"})")});
  EXPECT_EQ(z->HostingGetFileDownloadUrl(ctx, "1", "", "/p/f", "").Value, "u2");
  lastBody("/v2/hosting/file/get_download_url");
}

// The hosting operations run with no limits of their own: one whose service takes the
// connection and then says nothing still fails, as a network failure, which the task retries.
TEST_F(ZelHostingTest, CallsToAServiceThatFallsSilentFailAsNetworkFailures) {
  // Silence is cut to 300 ms so that each case ends long before the 10 s allowed below, while
  // connecting keeps a generous 5 s because the listener does accept the connection.
  testsupport::ScopedHook limits(
      vik::serviceLimits,
      vik::ServiceLimits{.connect = 5s, .tlsHandshake = 300ms, .silence = 300ms});
  testsupport::SilentListener silent;
  ASSERT_FALSE(registry.AddToken("dom", "u2", silent.host(), "tok", "", "", clock.Now() + 2h));
  ZelHooks hooks;
  hooks.registry = &registry;
  Zel quiet("dom", "u2", log.logger, hooks);
  const base::Context ctx;
  struct Case {
    const char* name;
    std::function<base::Error()> call;
  };
  const Case cases[] = {
      {"list", [&] { return quiet.HostingListFileMeta(ctx, "1", "", "/p", "", 100).Err; }},
      {"create", [&] { return quiet.HostingMkdir(ctx, "1", "", "/p", "d").Err; }},
      {"download URL",
       [&] { return quiet.HostingGetFileDownloadUrl(ctx, "1", "", "/p/f", "").Err; }},
      // Returned unmapped; its callers only ask whether it failed.
      {"get",
       [&] {
         return ParseError(ctx, log.logger, quiet.HostingGetFile(ctx, "1", "", "/p/f", "").Err);
       }},
  };
  for (const Case& c : cases) {
    // The time limit turns a call that hangs into a failed assertion with the case's name, where a
    // plain call would block the whole test run.
    auto [err, hung] = silent.Await(c.call, 10s);
    ASSERT_FALSE(hung) << c.name << ": still waiting after 10 s";
    EXPECT_EQ(err, ErrNetworkFailed) << c.name << ": " << err.Text();
  }
  // The returned error says just that the network failed, so the log has to keep the reason. The
  // 300 ms in the text is the silence limit set above.
  EXPECT_NE(log.Text().find("no byte moved for 300 ms"), std::string::npos)
      << "the cause is in the failure's record";
}

}  // namespace
}  // namespace zel
