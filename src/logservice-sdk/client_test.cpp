#include "logservice-sdk/client.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "base/text/text.h"
#include "base/time/clock.h"
#include "fakes/log_service/fake_log_service.h"
#include "logservice-sdk/diag_logger.h"
#include "support/files.h"
#include "support/process.h"
#include "support/scoped.h"

namespace logservicesdk {
namespace {

using fakes::log_service::FakeLogService;
using fakes::log_service::ReceivedRequest;
using fakes::log_service::Reply;

// Runs a shell command with `input` on its standard input; its standard output.
std::string run(const std::string& cmd, const std::string& input) {
  // The input goes through a file, so bytes such as zeros or quotes in a compressed block never
  // pass through the shell's own parsing. The parentheses make the redirection cover the whole
  // command, and the directory has to live until the shell is done.
  testsupport::TempDir dir("logservicesdk");
  std::string in = dir.Write("input", input);
  return testsupport::Shell("(" + cmd + ") < " + testsupport::ShellQuote(in));
}

// The service error in `err`, kept alive apart from it.
std::shared_ptr<const Error> svc(const base::Error& err) { return base::AsShared<Error>(err); }

// A full set of headers for a compressed write. User-Agent is here to show that a header outside
// the signed set leaves the signing string unchanged.
HeaderMap writeHeaders() {
  return {{"Content-MD5", "1B2M2Y8ASGTPMRMPZXMT1Q"},
          {"Content-Type", "application/x-protobuf"},
          {"Date", "Thu, 01 Sep 2022 08:05:09 GMT"},
          {"x-log-apiversion", "0.6.0"},
          {"x-log-bodyrawsize", "42"},
          {"x-log-compresstype", "lz4"},
          {"x-log-signaturemethod", "hmac-sha1"},
          {"x-ovm-security-token", "tok"},
          {"User-Agent", "ua"}};
}

// The signed text is the method, Content-MD5, Content-Type and Date, each on its own line by
// position and without a name, then the x-log- and x-ovm- headers as sorted "name:value" lines,
// then the resource with no newline after it.
TEST(SignatureTest, StringToSignOfACompressedWrite) {
  auto s = StringToSign("POST", "/logstores/app", writeHeaders());
  ASSERT_TRUE(s);
  EXPECT_EQ(*s,
            "POST\n1B2M2Y8ASGTPMRMPZXMT1Q\napplication/x-protobuf\nThu, 01 Sep 2022 08:05:09 GMT\n"
            "x-log-apiversion:0.6.0\nx-log-bodyrawsize:42\nx-log-compresstype:lz4\n"
            "x-log-signaturemethod:hmac-sha1\nx-ovm-security-token:tok\n/logstores/app");
}

// Only the HMAC-SHA1 and its Base64 form are compared with OpenSSL here. The text fed to OpenSSL
// comes from `StringToSign` itself, so a wrong layout would pass this test; the literal strings in
// the neighbouring tests guard the layout.
TEST(SignatureTest, DigestMatchesOpenssl) {
  HeaderMap h = writeHeaders();
  auto text = StringToSign("POST", "/logstores/app/shards/route?key=0123abcd", h);
  ASSERT_TRUE(text);
  auto digest = signature("s3cr3t", "POST", "/logstores/app/shards/route?key=0123abcd", h);
  ASSERT_TRUE(digest);
  EXPECT_EQ(*digest, testsupport::OpensslHmacSha1Base64("s3cr3t", *text));
}

// The path stays percent-encoded while the query is decoded and sorted by key: "b=2&a=x+y&c=%41"
// is signed as "a=x y&b=2&c=A". Values of a repeated key follow each other without "&", giving
// "a=1a=2", and a "?" with nothing after it is dropped.
TEST(SignatureTest, CanonicalResourceAndHeaders) {
  struct Case {
    std::string uri;
    std::string resource;
  } cases[] = {
      {"/logstores/a?a=1&a=2", "/logstores/a?a=1a=2"},
      {"/p?b=2&a=x+y&c=%41", "/p?a=x y&b=2&c=A"},
      {"/logstores/a%20b%2Fc", "/logstores/a%20b%2Fc"},
      {"/p?", "/p"},
  };
  for (const auto& c : cases) {
    // Names are trimmed and put in lower case, and values are trimmed, so " X-Log-B " with " 2 "
    // becomes "x-log-b:2". Host is left out. The absent Content-MD5 and Content-Type still take
    // their lines, which is why two empty lines follow "GET".
    HeaderMap h{{"Date", "d"}, {" X-Log-B ", " 2 "}, {"x-ovm-a", "1"}, {"Host", "h"}};
    auto s = StringToSign("GET", c.uri, h);
    ASSERT_TRUE(s) << c.uri;
    EXPECT_EQ(*s, "GET\n\n\nd\nx-log-b:2\nx-ovm-a:1\n" + c.resource) << c.uri;
  }
  // Date is the one positional header that must exist. An invalid percent escape in the path also
  // makes the call fail instead of being signed as it stands.
  HeaderMap noDate;
  EXPECT_EQ(StringToSign("GET", "/", noDate).error().Text(), "Can't find 'Date' header");
  HeaderMap h{{"Date", "d"}};
  EXPECT_FALSE(StringToSign("GET", "/a%zz", h));
}

// `signRequest` returns an empty error on success and writes into the caller's header map. The raw
// size is checked first, so a map without it comes back untouched.
TEST(SignatureTest, SignRequestChecksAndFillsHeaders) {
  Credentials creds{"id", "secret", ""};
  HeaderMap none;
  EXPECT_EQ(signRequest(none, "POST", "/", nullptr, creds, "").Text(),
            "Can't find 'x-log-bodyrawsize' header");
  EXPECT_TRUE(none.empty());

  // A pointer to an empty string counts as a body, unlike a null pointer, so a Content-Type is
  // demanded. The MD5 is written before that check: a failed call can leave the map partly filled.
  std::string empty;
  HeaderMap noType{{"x-log-bodyrawsize", "0"}};
  EXPECT_EQ(signRequest(noType, "POST", "/", &empty, creds, "").Text(),
            "Can't find 'Content-Type' header");
  EXPECT_EQ(noType["Content-MD5"], "D41D8CD98F00B204E9800998ECF8427E");

  // With no body there is neither a Content-MD5 nor a need for a Content-Type, and an empty
  // security token adds no header. Absence is tested with `contains`, since `operator[]` would
  // insert the very entry being looked for.
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  ASSERT_FALSE(signRequest(h, "GET", "/", nullptr, creds, ""));
  EXPECT_FALSE(h.contains("x-ovm-security-token"));
  EXPECT_FALSE(h.contains("Content-MD5"));
  EXPECT_EQ(h["User-Agent"], DefaultUserAgent());
  EXPECT_TRUE(h["Authorization"].starts_with("KSV id:"));
}

TEST(ErrorTest, TextsAreIndentedJSON) {
  Error e(401, "Unauthorized", "a<b", "r1");
  EXPECT_EQ(e.Text(),
            "{\n    \"httpCode\": 401,\n    \"errorCode\": \"Unauthorized\",\n"
            "    \"errorMessage\": \"a\\u003cb\",\n    \"requestID\": \"r1\"\n}");
  // An error of another kind becomes a client error with HTTP code -1 and its text as the message.
  // A service error comes back as the same error, and an empty one stays empty, so passing a
  // result through `NewClientError` twice does no harm.
  base::Error plain = base::NewError("boom");
  base::Error wrapped = NewClientError(plain);
  auto c = svc(wrapped);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->HTTPCode, -1);
  EXPECT_EQ(c->Code, "ClientError");
  EXPECT_EQ(c->Message, "boom");
  // From here on this local hides the helper function `svc`, so calls to the helper have to stand
  // above it.
  base::Error svc = base::MakeError<Error>(500, "x", "y", "z");
  EXPECT_EQ(NewClientError(svc), svc);
  EXPECT_FALSE(NewClientError({}));
}

TEST(EndpointTest, BaseURLs) {
  struct Case {
    std::string endpoint;
    bool usingHTTP;
    std::string base;
  } cases[] = {
      {"https://log.example.com", false, "https://p.log.example.com"},
      {"log.example.com", false, "https://p.log.example.com"},
      {"http://log.example.com", false, "http://p.log.example.com"},
      {"https://log.example.com", true, "http://p.log.example.com"},
      {"HTTP://log.example.com", false, "https://p.HTTP://log.example.com"},
      {"http://10.1.2.3:80", false, "http://p.10.1.2.3:80"},
  };
  for (const auto& c : cases) {
    LogProject p = LogProject::New("p", c.endpoint, "id", "secret");
    // The flag has to be set before `parseEndpoint` runs for it to show in the base URL.
    p.UsingHTTP = c.usingHTTP;
    p.parseEndpoint();
    EXPECT_EQ(p.getBaseURL(), c.base) << c.endpoint;
  }
}

// A client of the fake, with back-offs short enough for tests.
std::shared_ptr<Client> fakeClient(const FakeLogService& fake, std::string token = "") {
  auto c = CreateNormalInterface(fake.endpoint(), "AKID", "SECRET", std::move(token));
  c->RetryBackOff.InitialInterval = std::chrono::milliseconds(5);
  c->RetryBackOff.MaxInterval = std::chrono::milliseconds(20);
  return c;
}

// Builds records with consecutive times. The run of 40 equal characters in each message gives LZ4
// something to shorten, and the number tells the records apart.
LogGroup group(int records) {
  LogGroup g;
  g.Topic = "topic";
  g.Source = "1.2.3.4";
  for (int i = 0; i < records; ++i) {
    Log l;
    l.Time = 1'700'000'000 + i;
    l.Contents.push_back(
        {"Message", "record " + std::to_string(i) + " " + std::string(40, 'x'), {}});
    g.Logs.push_back(l);
  }
  return g;
}

// Checks that the request was signed over the bytes and the path that were sent.
void expectSignedAsSent(const ReceivedRequest& r, const std::string& secret) {
  // The signed headers are rebuilt from what arrived, not from what the client meant to send, so a
  // header altered or lost on the way breaks the comparison.
  HeaderMap h;
  for (const auto& [name, value] : r.headers) {
    if (name.starts_with("x-log-") || name.starts_with("x-ovm-")) h[name] = value;
  }
  h["Date"] = r.Header("date");
  h["Content-Type"] = r.Header("content-type");
  h["Content-MD5"] = r.Header("content-md5");
  // The signature covers only the MD5 header's text. Comparing that header with the MD5 of the
  // received body is what ties the signature to the bytes.
  EXPECT_EQ(r.Header("content-md5"), contentMD5(r.body));
  std::string uri = r.path + (r.query.empty() ? "" : "?" + r.query);
  auto digest = signature(secret, r.method, uri, h);
  ASSERT_TRUE(digest);
  // The key ID is fixed to the one `fakeClient` uses, so this check suits only requests from such
  // clients.
  EXPECT_EQ(r.Header("authorization"), "KSV AKID:" + *digest);
}

TEST(LogStoreWriteTest, CompressedWriteReachesTheServiceSignedAndDecodable) {
  FakeLogService fake;
  auto c = fakeClient(fake, "sts-token");
  LogGroup g = group(20);
  ASSERT_FALSE(c->PutLogs("proj", "my store/1", g));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& r = reqs[0];
  // Through the address endpoint as proxy, to the project's host.
  EXPECT_EQ(r.target.substr(0, r.target.find('/', 7)),
            "http://proj.127.0.0.1:" + std::to_string(fake.port()));
  // The space and the slash in the store name are escaped. An unescaped slash would split the name
  // into two path segments.
  EXPECT_EQ(r.path, "/logstores/my%20store%2F1");
  EXPECT_EQ(r.Header("x-log-compresstype"), "lz4");
  EXPECT_EQ(r.Header("x-ovm-security-token"), "sts-token");
  // The raw size is the length before compression. The LZ4 block does not carry it, so a reader
  // needs this header to decode the body, as the Python call below does.
  EXPECT_EQ(r.Header("x-log-bodyrawsize"), std::to_string(Size(g)));
  ASSERT_TRUE(r.group) << r.decodeError;
  EXPECT_EQ(r.group->Logs.size(), 20u);
  expectSignedAsSent(r, "SECRET");

  // Debian's LZ4 reads the block back to the encoded group.
  std::string out =
      run("/usr/bin/python3 -c \"import sys, lz4.block; "
          "sys.stdout.write(lz4.block.decompress(sys.stdin.buffer.read(), "
          "uncompressed_size=" +
              r.Header("x-log-bodyrawsize") + ").hex())\"",
          r.body);
  // Hex on both sides keeps the binary result intact through Python's text output.
  EXPECT_EQ(out, base::text::HexEncode(*Marshal(g)));
}

TEST(LogStoreWriteTest, ShardRouteAndUncompressedAndRefusedWrites) {
  FakeLogService fake;
  auto c = fakeClient(fake);
  // A non-empty hash key selects the route path with a "key" query; an empty one falls back to the
  // plain store path.
  ASSERT_FALSE(c->PostLogStoreLogs("proj", "app", group(1), std::string("0123abcd")));
  ASSERT_FALSE(c->PostLogStoreLogs("proj", "app", group(1), std::string("")));
  ASSERT_FALSE(c->PutLogsWithCompressType("proj", "app", group(2), Compress_None));
  auto reqs = fake.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].path, "/logstores/app/shards/route");
  EXPECT_EQ(reqs[0].query, "key=0123abcd");
  expectSignedAsSent(reqs[0], "SECRET");
  EXPECT_EQ(reqs[1].path, "/logstores/app");
  EXPECT_EQ(reqs[1].query, "");
  // An uncompressed write names no compress type, and its raw size equals the length of the body
  // sent.
  EXPECT_EQ(reqs[2].Header("x-log-compresstype"), "");
  EXPECT_EQ(reqs[2].Header("x-log-bodyrawsize"), std::to_string(reqs[2].body.size()));
  EXPECT_EQ(reqs[2].Header("x-ovm-security-token"), "");

  // Nothing is sent for these.
  EXPECT_FALSE(c->PutLogs("proj", "app", LogGroup{}));
  // Empty input is a success that sends nothing, whereas an unknown compress type such as 2 or -1
  // is refused with `InvalidCompressError`.
  EXPECT_FALSE(c->PostLogStoreLogs("proj", "app", LogGroup{}, std::string("k")));
  EXPECT_EQ(c->PutLogsWithCompressType("proj", "app", group(1), 2), InvalidCompressError);
  EXPECT_EQ(c->PutRawLogWithCompressType("proj", "app", "x", -1), InvalidCompressError);
  EXPECT_FALSE(c->PutRawLogWithCompressType("proj", "app", "", Compress_LZ4));
  // Time is a required field of a record, so encoding fails and the failure arrives as a client
  // error before any request is made.
  LogGroup noTime = group(1);
  noTime.Logs[0].Time.reset();
  auto e = svc(c->PutLogs("proj", "app", noTime));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "ClientError");
  EXPECT_EQ(e->Message, "proto: required field not set");
  // A project name that is not a host label would change where the request goes.
  e = svc(c->PutLogs("evil.test/x?", "app", group(1)));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPCode, -1);
  // Still the three requests from the top of the test: none of the empty, refused or failed writes
  // reached the service.
  EXPECT_EQ(fake.RequestCount(), 3u);
}

TEST(LogStoreWriteTest, ErrorReplies) {
  FakeLogService fake;
  auto c = fakeClient(fake);
  // An `httpCode` of 0 means the write is expected to succeed. In the first case the two scripted
  // 503 replies use up two attempts and the third gets the fake's default reply, hence 3 attempts.
  // In the others the attempts equal the scripted replies. The 401 case also shows that the
  // request ID in the header wins over the one in the body.
  struct Case {
    const char* name;
    std::vector<Reply> script;
    size_t attempts;
    int httpCode;
    std::string code;
    std::string requestID;
  } cases[] = {
      {"503 twice then 200",
       {{503, {}, R"({"errorCode":"Busy","errorMessage":"m"})"}, {503, {}, "{}"}},
       3,
       0,
       "",
       ""},
      {"504 is not retried for POST",
       {{504, {{"x-log-requestid", "rid"}}, R"({"errorCode":"Timeout","errorMessage":"m"})"}},
       1,
       504,
       "Timeout",
       "rid"},
      {"401 with the request ID from the header",
       {{401,
         {{"x-log-requestid", "hdr"}},
         R"({"ErrorCode":"Unauthorized","errorMessage":"bad key","requestID":"body"})"}},
       1,
       401,
       "Unauthorized",
       "hdr"},
      {"400 not retried", {{400, {}, R"({"errorCode":"BadRequest"})"}}, 1, 400, "BadRequest", ""},
      {"502 with HTML becomes a client error holding the reply",
       {{502, {}, "<html>bad gateway</html>", "text/html"},
        {502, {}, "<html>bad gateway</html>", "text/html"},
        {400, {}, "<html>no</html>", "text/html"}},
       3,
       -1,
       "ClientError",
       ""},
  };
  for (const auto& k : cases) {
    fake.Script(k.script);
    // The fake serves all cases, so attempts are counted as a difference from this point.
    size_t before = fake.RequestCount();
    base::Error err = c->PutLogs("proj", "app", group(1));
    EXPECT_EQ(fake.RequestCount() - before, k.attempts) << k.name;
    if (k.httpCode == 0) {
      EXPECT_FALSE(err) << k.name << ": " << err.Text();
      continue;
    }
    auto e = svc(err);
    ASSERT_NE(e, nullptr) << k.name;
    EXPECT_EQ(e->HTTPCode, k.httpCode) << k.name;
    EXPECT_EQ(e->Code, k.code) << k.name;
    EXPECT_EQ(e->RequestID, k.requestID) << k.name;
    // The last reply's status, 400, appears inside the message, while the error's own code is -1
    // because the body was not the service's JSON. Finding "no" after the tag shows that the reply
    // kept is the last one, not an earlier 502.
    if (k.httpCode == -1) {
      EXPECT_NE(e->Message.find("\"RespBody\": \"\\u003chtml\\u003eno"), std::string::npos)
          << e->Message;
      EXPECT_NE(e->Message.find("\"HTTPCode\": 400"), std::string::npos) << e->Message;
    }
  }
}

TEST(RequestTest, DebugDumpsShowNoCredentialsAndNoBody) {
  FakeLogService fake;
  auto c = fakeClient(fake, "sts-secret-token");
  GlobalDebugLevel = 5;
  testing::internal::CaptureStdout();
  base::Error err = c->PutLogs("proj", "app", group(2));
  std::string out = testing::internal::GetCapturedStdout();
  // The level is put back before the first assertion, because a failing ASSERT leaves the test at
  // once and would keep later tests dumping.
  GlobalDebugLevel = 0;
  ASSERT_FALSE(err);
  EXPECT_NE(out.find("HTTP Request:"), std::string::npos) << out;
  EXPECT_NE(out.find("HTTP Response:"), std::string::npos) << out;
  EXPECT_NE(out.find("X-Ovm-Security-Token: ***"), std::string::npos) << out;
  EXPECT_EQ(out.find("sts-secret-token"), std::string::npos) << out;
  EXPECT_EQ(out.find("KSV AKID:"), std::string::npos) << out;
  EXPECT_EQ(out.find("record 0"), std::string::npos) << out;
}

TEST(RequestTest, RetryTimeOutEndsAPostThatKeepsFailing) {
  FakeLogService fake;
  fake.SetDefault({500, {}, R"({"errorCode":"Internal","errorMessage":"m"})"});
  auto c = fakeClient(fake);
  // This runs on the real clock. With back-offs around 5 to 20 ms, one second leaves room for many
  // attempts, so at least two is a loose bound. The final error wraps the last reply's error and
  // ends with the deadline, which is why its code is -1 and not 500.
  c->RetryTimeOut = std::chrono::milliseconds(1000);
  auto e = svc(c->PutLogs("proj", "app", group(1)));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->HTTPCode, -1);
  EXPECT_TRUE(e->Message.starts_with("stopped retrying err: {")) << e->Message;
  EXPECT_TRUE(e->Message.ends_with(": context deadline exceeded")) << e->Message;
  EXPECT_GE(fake.RequestCount(), 2u);
}

// The retry time of one operation, on a fake clock whose waits pass at once: 90 s unless the
// client or the handle sets another, and a handle's 0 puts its next request back on 90 s.
TEST(RequestTest, TheRetryTimeOfAnOperation) {
  using std::chrono::milliseconds;
  FakeLogService fake;
  fake.SetDefault({500, {}, R"({"errorCode":"Internal","errorMessage":"m"})"});
  struct Case {
    std::string name;
    milliseconds client;
    std::optional<milliseconds> handle;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"the default", milliseconds(0), std::nullopt, std::chrono::seconds(90)},
      {"the client's", milliseconds(1000), std::nullopt, std::chrono::seconds(1)},
      {"the handle's", milliseconds(1000), milliseconds(5000), std::chrono::seconds(5)},
      {"a handle's 0", milliseconds(1000), milliseconds(0), std::chrono::seconds(90)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the client, which keeps a plain pointer to it, so that the clock is
    // destroyed after the client.
    base::FakeClock clock;
    auto client = fakeClient(fake);
    client->RetryBackOff = {};  // the system's back-off: a dozen attempts in 90 s
    client->RetryTimeOut = c.client;
    client->Clock = &clock;
    // Moves the fake clock by the wait asked for instead of sleeping; with false returned, the
    // retries go on.
    client->RetryWait = [&clock](const base::Context&, std::chrono::nanoseconds d) {
      clock.Advance(d);
      return false;
    };
    LogProject p = convert(*client, "proj");
    if (c.handle) p.WithRetryTimeout(*c.handle);
    const auto start = clock.SteadyNow();
    const auto before = fake.RequestCount();
    HeaderMap h{{"x-log-bodyrawsize", "2"}, {"Content-Type", "application/json"}};
    const std::string body = "{}";
    auto resp = p.request("POST", "/logstores", h, &body);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded)) << resp.error().Text();
    EXPECT_TRUE(resp.error().Text().starts_with("stopped retrying err: {")) << resp.error().Text();
    // Time passes on this clock through the wait hook, so the waits must add up to exactly the
    // limit: the last one has to be cut to the time left, not run past it.
    EXPECT_EQ(clock.SteadyNow() - start, c.want);
    EXPECT_GE(fake.RequestCount() - before, 2u);
  }
}

// Each attempt is sent through an HTTP client whose whole-exchange limit is the request time
// limit: 60 s unless the client or the handle sets another (the HTTP layer's own tests show
// that limit kept).
TEST(RequestTest, EachAttemptRunsUnderTheRequestTimeLimit) {
  using std::chrono::milliseconds;
  FakeLogService fake;
  std::vector<milliseconds> limits;
  // Records the limit each new HTTP client is built with and still builds a real one, so the
  // requests go through. `limits` is declared first because the hook refers to it until the end of
  // the test.
  testsupport::ScopedHook record(hookNewHTTPClient,
                                 [&limits](const base::http::TransportOptions& o)
                                     -> base::Result<std::shared_ptr<base::http::Client>> {
                                   limits.push_back(o.total_timeout);
                                   return base::http::Client::New(o);
                                 });
  struct Case {
    std::string name;
    milliseconds client;
    std::optional<milliseconds> handle;
    milliseconds want;
  } cases[] = {
      {"the default", milliseconds(0), std::nullopt, milliseconds(60'000)},
      {"the client's", milliseconds(5000), std::nullopt, milliseconds(5000)},
      {"the handle's", milliseconds(5000), milliseconds(2000), milliseconds(2000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = fakeClient(fake);
    client->RequestTimeOut = c.client;
    LogProject p = convert(*client, "proj");
    if (c.handle) p.WithRequestTimeout(*c.handle);
    // Drops anything recorded while the handle was set up. The comparison below then also demands
    // that the request built exactly one HTTP client.
    limits.clear();
    HeaderMap h{{"x-log-bodyrawsize", "0"}};
    auto resp = p.request("GET", "/logstores", h, nullptr);
    ASSERT_TRUE(resp) << resp.error().Text();
    EXPECT_EQ(limits, std::vector<milliseconds>{c.want});
  }
}

// An HTTP client whose first sends fail as a dropped connection would.
class FlakyHTTPClient final : public base::http::Client {
 public:
  FlakyHTTPClient(std::shared_ptr<base::http::Client> inner, int failures)
      : inner_(std::move(inner)), failures_(failures) {}
  // Fails while `failures_` is above zero, then hands requests to the inner client. With 2
  // failures, sends 1 and 2 return a connect error and send 3 goes out. `sends` counts the failed
  // ones too.
  base::Result<std::unique_ptr<base::http::Response>> Send(const base::Context& ctx,
                                                           base::http::Request r) override {
    ++sends;
    if (failures_-- > 0) {
      return base::Fail(base::MakeError<base::http::TransportError>(
          base::http::TransportError::Kind::Connect, "connection refused"));
    }
    return inner_->Send(ctx, std::move(r));
  }
  void SetInsecureSkipVerify(bool skip) override { inner_->SetInsecureSkipVerify(skip); }
  int sends = 0;

 private:
  std::shared_ptr<base::http::Client> inner_;
  int failures_;
};

// The counterpart of the 504 case for POST, which stops after one attempt: a GET goes on until the
// retry time runs out, and the deadline stays recognisable inside the returned error.
TEST(RequestTest, AGetAnswered504IsRetriedUntilTheDeadline) {
  FakeLogService fake;
  fake.SetDefault({504, {}, R"({"errorCode":"Timeout","errorMessage":"m"})"});
  auto c = fakeClient(fake);
  c->RetryTimeOut = std::chrono::milliseconds(1000);
  LogProject p = convert(*c, "proj");
  HeaderMap h{{"x-log-bodyrawsize", "0"}};
  auto resp = p.request("GET", "/logstores", h, nullptr);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Text().starts_with("stopped retrying err: {")) << resp.error().Text();
  EXPECT_TRUE(base::Is(resp.error(), base::ErrDeadlineExceeded));
  EXPECT_GE(fake.RequestCount(), 2u);
}

TEST(RequestTest, TransportFailuresRetriedOnlyForGet) {
  FakeLogService fake;
  auto inner = base::http::Client::New({});
  ASSERT_TRUE(inner);
  // Two failures are set for both methods. GET gets through on its third send; POST gives up after
  // the first, and the transport error can still be found in what it returns.
  for (std::string method : {"GET", "POST"}) {
    auto flaky = std::make_shared<FlakyHTTPClient>(*inner, 2);
    auto c = fakeClient(fake);
    c->SetHTTPClient(flaky);
    // No project: the client's own HTTP client goes straight to the endpoint's host.
    LogProject p = convert(*c, "");
    // Made anew for each method, since signing writes into the map.
    HeaderMap h{{"x-log-bodyrawsize", "0"}};
    auto resp = p.request(method, "/logstores", h, nullptr);
    if (method == "GET") {
      ASSERT_TRUE(resp) << resp.error().Text();
      EXPECT_EQ((*resp)->status_code, 200);
      EXPECT_EQ(flaky->sends, 3);
    } else {
      ASSERT_FALSE(resp);
      EXPECT_NE(base::As<base::http::TransportError>(resp.error()), nullptr);
      EXPECT_EQ(flaky->sends, 1);
    }
  }
  LogProject p = convert(*fakeClient(fake), "proj");
  HeaderMap bare;
  auto missing = p.request("GET", "/logstores", bare, nullptr);
  ASSERT_FALSE(missing);
  auto e = svc(missing.error());
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, "ClientError");
  EXPECT_EQ(e->Message, "Can't find 'x-log-bodyrawsize' header");
  // Only the GET's third send arrived. The other sends failed inside the flaky client, and the
  // request without a raw size header stopped at signing.
  EXPECT_EQ(fake.RequestCount(), 1u);
}

// An LZ4 literal-only block starts with the length in the token's high four bits, where 15 means
// more bytes follow, each 255 asking for another. So 5 gives 0x50, 20 gives 0xF0 and 5, and 270 =
// 15 + 255 + 0 gives 0xF0, 0xFF, 0x00. That last header needs its explicit length, as its zero
// byte would otherwise end the string.
TEST(CopyIncompressibleTest, LiteralOnlyBlocksDecodeWithPythonLz4) {
  struct Case {
    size_t len;
    std::string header;
  } cases[] = {
      {5, "\x50"},
      {20, "\xF0\x05"},
      {270, std::string("\xF0\xFF\x00", 3)},
  };
  for (const auto& c : cases) {
    std::string src(c.len, '\0');
    // Since 131 is odd, the byte values repeat only after 256 positions: 7, 138, 13 and so on.
    for (size_t i = 0; i < c.len; ++i) src[i] = static_cast<char>((i * 131 + 7) & 0xFF);
    // Room for the literals, the extra length bytes and some slack: 287 bytes for 270 literals, of
    // which the block uses 273.
    std::string dst(c.len + c.len / 255 + 16, '\0');
    size_t n = copyIncompressible(src, std::span<char>(dst.data(), dst.size()));
    dst.resize(n);
    EXPECT_EQ(dst, c.header + src) << c.len;
    std::string out =
        run("/usr/bin/python3 -c \"import sys, lz4.block; "
            "sys.stdout.write(lz4.block.decompress(sys.stdin.buffer.read(), uncompressed_size=" +
                std::to_string(c.len) + ").hex())\"",
            dst);
    EXPECT_EQ(out, base::text::HexEncode(src)) << c.len;
  }
  // A whole block for 20 literals would take 22 bytes. With only 3 available, the call returns 3,
  // the size of the destination.
  std::string shortDst(3, '\0');
  EXPECT_EQ(copyIncompressible(std::string(20, 'a'), std::span<char>(shortDst.data(), 3)), 3u);
}

}  // namespace
}  // namespace logservicesdk
