/*
 * Checks that a management Call turns into the right request and that its reply or failure comes
 * back in the right form. Two builders are tested as plain strings; the other tests send through a
 * client, and in some rows through a handle made by convert, then read both the result and what
 * the server received. Most use a ManageHarness, where replies are set on the fake before the send
 * they answer and Take drains the recorded requests, so a table's rows share one client and one
 * request log. The HTTPS test runs its own two servers, and the debug test changes a process-wide
 * level that it has to put back.
 */
#include "logservice-sdk/manage.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <zlib.h>

#include "logservice-sdk/diag_logger.h"
#include "logservice-sdk/manage_test_support.h"
#include "support/test_ca.h"
#include "support/test_server.h"

namespace logservicesdk {
namespace {

using testing::ErrorOf;
using testing::GoldenRow;
using testing::ManageHarness;

// The row with "%41" pins that caller text is never taken as already escaped: its percent sign is
// encoded too, giving "%2541", so the server decodes it back to the literal "%41". A blank differs
// by place, "%20" in a path but "+" in a query.
TEST(ManagePathsTest, SegmentsAndQueriesAreEscaped) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {ResourcePath({}), "/"},
      {ResourcePath({"logstores", "app/index"}), "/logstores/app%2Findex"},
      {ResourcePath({"logstores", "a b", "shards", "0"}), "/logstores/a%20b/shards/0"},
      {ResourcePath({"x?y#z", "%41"}), "/x%3Fy%23z/%2541"},
      {FormQuery({}), ""},
      {FormQuery({{"size", "500"}, {"offset", "0"}}), "?offset=0&size=500"},
      {FormQuery({{"q", "a b&c=d"}, {"empty", ""}}), "?empty=&q=a+b%26c%3Dd"},
      {OrderedQuery({{"to", "2"}, {"from", "1"}}), "?to=2&from=1"},
  };
  for (const auto& k : cases) EXPECT_EQ(k.got, k.want);
}

// The expected target is written out by hand instead of being built with ResourcePath, so a
// mistake in the escaping cannot cancel itself out. The harness also recomputes the signature over
// the received target, so signing the unescaped path would fail here.
TEST(ManageGoldenTest, ClientPathSendsWhatTheCallNames) {
  ManageHarness h;
  h.CheckAll({
      GoldenRow{
          .name = "escaped store name with a JSON body and a further header",
          .call =
              [](Client& c) {
                return ErrorOf(Send(
                    c, "proj",
                    {.method = "PUT",
                     .uri = ResourcePath({"logstores", "app/index"}) + FormQuery({{"type", "a b"}}),
                     .headers = HeaderSet::JSONBody,
                     .extra = {{"Accept", "application/json"}},
                     .body = R"({"k":1})"}));
              },
          .method = "PUT",
          .host = "proj.logs.test",
          .target = "/logstores/app%2Findex?type=a+b",
          .headers = HeaderSet::JSONBody,
          .extra = {{"Accept", "application/json"}},
          .body = R"({"k":1})",
      },
  });
}

// Each refusal must carry its exact text and must come before anything is sent.
TEST(ClientRequestTest, RequestsThatCannotBeSignedOrSentSafelyAreRefused) {
  ManageHarness h;
  struct Case {
    const char* name;
    std::function<base::Error(Client&)> call;
    std::string text;
  } cases[] = {
      {"no x-log-bodyrawsize",
       [](Client& c) {
         // Calls request directly, because each header set that Send can name includes
         // "x-log-bodyrawsize" and so could not produce this case.
         HeaderMap none;
         return ErrorOf(c.request("proj", "GET", "/", none, nullptr));
       },
       "Can't find 'x-log-bodyrawsize' header"},
      {"a body without Content-Type",
       [](Client& c) {
         // A pointer to an empty string counts as a body, unlike the nullptr of the row above, so
         // Content-Type is required although there are no bytes to describe.
         HeaderMap bare = Headers(HeaderSet::Bare, 0);
         std::string empty;
         return ErrorOf(c.request("proj", "POST", "/", bare, &empty));
       },
       "Can't find 'Content-Type' header"},
      {"a line break in a further header",
       [](Client& c) {
         return ErrorOf(Send(
             c, "proj", {.method = "GET", .uri = "/", .extra = {{"Accept", "a\r\nX-Evil: 1"}}}));
       },
       "header \"Accept\" holds CR, LF or NUL"},
      {"a line break on the handle path",
       [](Client& c) {
         // The retrying path must hand back the same text as the single attempt, with nothing
         // wrapped around it.
         LogProject p = convert(c, "proj");
         return ErrorOf(Send(p, {.method = "GET", .uri = "/", .extra = {{"Accept", "a\nb"}}}));
       },
       "header \"Accept\" holds CR, LF or NUL"},
      {"a header name that is not a token",
       [](Client& c) {
         return ErrorOf(Send(c, "proj", {.method = "GET", .uri = "/", .extra = {{"A: b", "c"}}}));
       },
       "bad header name \"A: b\""},
      {"a line break in the security token",
       [](Client& c) {
         // The token reaches the headers from the client's credentials, not from Call::extra, so
         // this covers a header the client adds itself. It is cleared again before returning
         // because the rows share one client, and the next row could otherwise meet this refusal
         // instead of its own.
         c.ResetAccessKeyToken(testing::kAccessKeyID, testing::kAccessKeySecret, "t\r\nX: y");
         auto r = Send(c, "proj", {.method = "GET", .uri = "/"});
         c.ResetAccessKeyToken(testing::kAccessKeyID, testing::kAccessKeySecret, "");
         return ErrorOf(r);
       },
       "header \"x-ovm-security-token\" holds CR, LF or NUL"},
      {"a project that is not a host label",
       [](Client& c) { return ErrorOf(Send(c, "evil.test/x", {.method = "GET", .uri = "/"})); },
       "invalid project name \"evil.test/x\""},
  };
  for (const auto& k : cases) {
    base::Error err = k.call(*h.client);
    EXPECT_EQ(err ? err.Text() : "", k.text) << k.name;
  }
  // Nothing drains the log inside the loop, so this one check covers all the rows.
  EXPECT_TRUE(h.Take().empty());
}

// Separates an absent body from an empty one: nullopt must give no MD5, while "" must give the MD5
// of zero bytes in upper-case hex.
TEST(ClientRequestTest, SignedHeadersFollowTheBodyAndTheToken) {
  ManageHarness h;
  struct Case {
    const char* name;
    std::string token;
    std::optional<std::string> body;
    std::string project;
    std::string wantHost, wantMD5, wantToken;
  } cases[] = {
      {"no body, no token", "", std::nullopt, "proj", "proj.logs.test", "", ""},
      {"an empty body still has an MD5", "", "", "proj", "proj.logs.test",
       "D41D8CD98F00B204E9800998ECF8427E", ""},
      {"a token, on the service host", "sts", std::nullopt, "", "logs.test", "", "sts"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    h.client->ResetAccessKeyToken(testing::kAccessKeyID, testing::kAccessKeySecret, k.token);
    // A present body, even an empty one, needs the set that carries Content-Type, or the request
    // would be refused before it is sent.
    auto r = Send(*h.client, k.project,
                  {.method = "POST",
                   .uri = "/x",
                   .headers = k.body ? HeaderSet::EmptyBody : HeaderSet::Bare,
                   .body = k.body});
    ASSERT_TRUE(r.has_value()) << r.error().Text();
    auto got = h.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Header("host"), k.wantHost);
    EXPECT_EQ(got[0].Header("content-md5"), k.wantMD5);
    // Presence is checked apart from the value, since an empty token must leave the header out,
    // not send it blank.
    EXPECT_EQ(got[0].headers.contains("x-ovm-security-token"), !k.token.empty());
    EXPECT_EQ(got[0].Header("x-ovm-security-token"), k.wantToken);
  }
}

// Where sources disagree, what came with the response wins over the body: a received 500 stays 500
// although the JSON says 401, and the header's "hdr" beats the body's request ID. A body that is
// not JSON leaves the code and message empty.
TEST(ClientRequestTest, ErrorRepliesAreOneAttemptAndKeepTheStatusReceived) {
  ManageHarness h;
  struct Case {
    const char* name;
    fakes::log_service::Reply reply;
    int32_t httpCode;
    std::string code, message, requestID;
  } cases[] = {
      {"HTML from a gateway", {502, {}, "<html>bad</html>", "text/html"}, 502, "", "", ""},
      {"the header's request ID wins",
       {404,
        {{"x-log-requestid", "hdr"}},
        R"({"errorCode":"E","errorMessage":"m","requestID":"body"})"},
       404,
       "E",
       "m",
       "hdr"},
      {"a body claiming another status",
       {500, {}, R"({"httpCode":401,"errorCode":"E"})"},
       500,
       "E",
       "",
       ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // The 200 queued behind the error is a trap: a second attempt would receive it and turn the
    // failure into a success.
    h.fake.Script({k.reply, {200, {}, "{}"}});
    auto r = Send(*h.client, "proj", {.method = "GET", .uri = "/"});
    ASSERT_FALSE(r.has_value());
    const Error* e = base::As<Error>(r.error());
    ASSERT_NE(e, nullptr) << r.error().Text();
    EXPECT_EQ(e->HTTPCode, k.httpCode);
    EXPECT_EQ(e->Code, k.code);
    EXPECT_EQ(e->Message, k.message);
    EXPECT_EQ(e->RequestID, k.requestID);
    EXPECT_EQ(h.Take().size(), 1u) << "attempts";
    // Replaces the script so that the 200 left over from a single attempt cannot answer a later
    // request.
    h.fake.Script({});
  }
}

TEST(ClientRequestTest, ABareHostIsReachedOverHTTPSAndCloseChangesNothing) {
  const auto& pki = testsupport::TestPki();
  ASSERT_TRUE(pki.ok) << "the openssl command could not make test certificates";
  testsupport::TestServer tls(
      std::make_unique<httplib::SSLServer>(pki.server_cert.c_str(), pki.server_key.c_str()),
      testsupport::TestServer::Connections::OneRequestEach);
  tls.Serve("/.*", 200, "{}");
  tls.Start();
  testsupport::TestServer plain(testsupport::TestServer::Connections::OneRequestEach);
  plain.Serve("/.*", 200, "{}");
  plain.Start();
  base::http::TransportOptions o;
  // The server certificate is issued for the test, so the handshake succeeds only if this CA is
  // given to the transport.
  o.ca_pem = pki.ca_pem;
  auto http = base::http::Client::New(o);
  ASSERT_TRUE(http.has_value());
  struct Case {
    std::string endpoint;
    testsupport::TestServer* server;
  } cases[] = {
      {tls.host(), &tls}, {"https://" + tls.host(), &tls}, {"http://" + plain.host(), &plain}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.endpoint);
    auto c = CreateNormalInterface(k.endpoint, "id", "secret", "");
    c->HTTPClient = *http;
    // Close runs before each of the two sends, so the second round also shows that a client still
    // works after it has been closed and used.
    for (int i = 0; i < 2; ++i) {
      EXPECT_FALSE(c->Close());
      // With an empty project the request goes to the endpoint host itself; a project name would
      // be put in front of it as a host label.
      auto r = Send(*c, "", {.method = "GET", .uri = "/a"});
      ASSERT_TRUE(r.has_value()) << r.error().Text();
    }
    EXPECT_EQ(k.server->last().path, "/a");
  }
}

// At debug level 5 both paths dump the request, and a status-200 reply; credentials never show.
TEST(ClientRequestTest, DebugDumpsFromLevelFiveWithCredentialsMasked) {
  ManageHarness h;
  h.client->ResetAccessKeyToken(testing::kAccessKeyID, testing::kAccessKeySecret, "sts-secret");
  const int saved = GlobalDebugLevel;
  struct Case {
    int level;
    int status;
    bool request, response;
  } cases[] = {{4, 200, false, false}, {5, 200, true, true}, {5, 404, true, false}};
  for (const auto& k : cases) {
    SCOPED_TRACE(::testing::Message() << "level " << k.level << ", status " << k.status);
    GlobalDebugLevel = k.level;
    // A default reply answers both sends below. The 404 row still expects two request dumps, one
    // per path, so the handle must not repeat a 404.
    h.fake.SetDefault({k.status, {}, "{}"});
    ::testing::internal::CaptureStdout();
    (void)Send(*h.client, "proj", {.method = "GET", .uri = "/"});  // judged by the dump alone
    LogProject p = convert(*h.client, "proj");
    (void)Send(p, {.method = "GET", .uri = "/"});  // the same on the handle's path
    std::string out = ::testing::internal::GetCapturedStdout();
    // Restored before the checks, since the level is global and would otherwise carry over into
    // later tests.
    GlobalDebugLevel = saved;
    auto count = [&](std::string_view what) {
      size_t n = 0;
      for (size_t at = out.find(what); at != std::string::npos; at = out.find(what, at + 1)) ++n;
      return n;
    };
    EXPECT_EQ(count("HTTP Request:"), k.request ? 2u : 0u) << out;
    EXPECT_EQ(count("HTTP Response:"), k.response ? 2u : 0u) << out;
    EXPECT_EQ(count("sts-secret"), 0u) << out;
    // This is how the Authorization value starts, so finding it would mean the header was dumped
    // unmasked.
    EXPECT_EQ(count(std::string("KSV ") + testing::kAccessKeyID), 0u) << out;
  }
}

// The management calls ask for deflate; what comes back so is read decoded, in both of the
// forms servers send under that name, and a body that does not decode whole is a read failure.
TEST(ClientRequestTest, DeflateRepliesAreDecodedWholeOrFail) {
  const std::string plain = R"({"logstores":["a","b"],"count":2})";
  // The sign of windowBits picks the form: positive writes a zlib header and checksum around the
  // data, negative writes the bare compressed data.
  auto deflated = [&](int windowBits) {
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, windowBits, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound is large enough for the whole result, so one call with Z_FINISH must reach the
    // stream end; the surplus is trimmed afterwards.
    std::string out(deflateBound(&z, plain.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
  };
  const std::string zlibForm = deflated(MAX_WBITS), rawForm = deflated(-MAX_WBITS);
  // The cut of 6 bytes takes the 4-byte zlib checksum and 2 bytes of compressed data. An empty
  // body marked deflate is a success, not a cut stream, and "Deflate" pins that letter case does
  // not matter.
  struct Case {
    std::string name, body, encoding, want;
    bool fails;
  } cases[] = {
      {"zlib stream", zlibForm, "deflate", plain, false},
      {"bare deflate data", rawForm, "Deflate", plain, false},
      {"not encoded", plain, "", plain, false},
      {"empty", "", "deflate", "", false},
      {"cut short", zlibForm.substr(0, zlibForm.size() - 6), "deflate", "", true},
      {"not deflate at all", "{not compressed}", "deflate", "", true},
  };
  ManageHarness h;
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    fakes::log_service::Reply reply{200, {}, k.body};
    if (!k.encoding.empty()) reply.headers.push_back({"Content-Encoding", k.encoding});
    h.fake.Script({reply});
    auto r =
        Send(*h.client, "proj",
             {.method = "GET", .uri = "/logstores", .headers = HeaderSet::Bare, .deflate = true});
    ASSERT_EQ(static_cast<bool>(r), !k.fails) << (r ? r->body : r.error().Text());
    if (!k.fails) {
      EXPECT_EQ(r->body, k.want);
    }
  }
}

}  // namespace
}  // namespace logservicesdk
