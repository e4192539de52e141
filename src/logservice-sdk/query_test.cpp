/*
 * Checks the log queries from both ends: the exact request each sends, and how replies with odd
 * headers or bodies are read. Every test that talks to the service uses a fake one that answers
 * with scripted replies, used in the order of the calls. The same reply is often given to several
 * kinds of query, because they differ in what they accept. The rules for progress, keys and
 * default parameters are tested directly on values, without a request.
 */
#include <gtest/gtest.h>

#include "logservice-sdk/client.h"
#include "logservice-sdk/manage_test_support.h"
#include "support/assertions.h"

namespace logservicesdk {
namespace {

using fakes::log_service::Reply;
using testing::ErrorOf;
using testing::GoldenRow;
using testing::ManageHarness;

// The default count matters: the log and histogram queries fail without that header. An empty
// argument leaves its header out, which differs from sending it empty.
Reply queryReply(std::string body, std::string count = "1", std::string progress = "Complete") {
  Reply r{200, {}, std::move(body)};
  if (!count.empty()) r.headers.emplace_back("x-log-count", count);
  if (!progress.empty()) r.headers.emplace_back("x-log-progress", progress);
  return r;
}

// Null when the error is of another kind, so the tests assert on the pointer before they read its
// fields.
const BadResponseError* badResponse(const base::Error& err) {
  return base::As<BadResponseError>(err);
}

// The targets list the parameters by name in alphabetical order, whatever order the code built
// them in. GetLogs and GetLogLines share one target, as do their V2 forms: they differ only in how
// the reply is read.
TEST(QueryGoldenTest, EveryQuerySendsItsParameters) {
  // Every query is a GET of the store asking for JSON.
  auto row = [](std::string name, std::function<base::Error(Client&)> call, std::string target,
                std::string reply = "[]") {
    // The default body "[]" suits the log and histogram queries. GetContextLogs decodes an object
    // and is given "{}" instead.
    return GoldenRow{.name = std::move(name),
                     .call = std::move(call),
                     .method = "GET",
                     .host = "proj.logs.test",
                     .target = std::move(target),
                     .extra = {{"Accept", "application/json"}},
                     .reply = queryReply(std::move(reply))};
  };
  const std::string logsQuery =
      "/logstores/app?from=10&line=100&offset=5&powerSql=false&query=status%3A+500+%7C+select+%2A"
      "&reverse=true&to=20&topic=web+app&type=log";
  const std::string powerQuery =
      "/logstores/app?from=1&line=0&offset=0&powerSql=true&query=%2A&reverse=false&to=2&topic="
      "&type=log";
  // Covers the characters that need encoding: the space becomes "+", the colon %3A, the bar %7C
  // and the star %2A.
  const std::string q = "status: 500 | select *";
  // The fields left out keep their defaults, so the target must still show line=0, offset=0,
  // reverse=false and an empty topic.
  GetLogRequest power{.From = 1, .To = 2, .Query = "*", .PowerSQL = true};
  ManageHarness h;
  h.CheckAll({
      row(
          "GetHistograms",
          [](Client& c) {
            // Unescaped, the "&" in the query would start a new parameter and the "/" in the name
            // a new path segment.
            return ErrorOf(c.GetHistograms("proj", "app/x", "web app", 10, 20, "a&b"));
          },
          "/logstores/app%2Fx?from=10&query=a%26b&to=20&topic=web+app&type=histogram"),
      row(
          "GetLogs",
          [&](Client& c) {
            return ErrorOf(c.GetLogs("proj", "app", "web app", 10, 20, q, 100, 5, true));
          },
          logsQuery),
      row(
          "GetLogLines",
          [&](Client& c) {
            return ErrorOf(c.GetLogLines("proj", "app", "web app", 10, 20, q, 100, 5, true));
          },
          logsQuery),
      row(
          "GetLogsV2", [&](Client& c) { return ErrorOf(c.GetLogsV2("proj", "app", power)); },
          powerQuery),
      row(
          "GetLogLinesV2",
          [&](Client& c) { return ErrorOf(c.GetLogLinesV2("proj", "app", power)); }, powerQuery),
      row(
          "GetContextLogs",
          [](Client& c) {
            return ErrorOf(
                convertLogstore(c, "proj", "app").GetContextLogs(10, -1, "2F3A-1", "0|MTY5|1|2"));
          },
          "/logstores/app?back_lines=10&forward_lines=-1&pack_id=2F3A-1"
          "&pack_meta=0%7CMTY5%7C1%7C2&type=context_log",
          "{}"),
  });
}

// Looks at the list itself, before FormQuery encodes it.
TEST(QueryTest, EmptyRequestStillNamesEveryParameter) {
  QueryParams want{{"type", "log"},      {"from", "0"},         {"to", "0"},
                   {"topic", ""},        {"line", "0"},         {"offset", "0"},
                   {"reverse", "false"}, {"powerSql", "false"}, {"query", ""}};
  EXPECT_EQ(ToURLParams(GetLogRequest{}), want);
}

TEST(QueryTest, ProgressAndKeys) {
  // "Incomplete" ends in the wanted word, so the row would catch a comparison of only a part of
  // the text.
  struct Progress {
    std::string text;
    bool complete;
  } progress[] = {{"Complete", true},
                  {"COMPLETE", true},
                  {"complete", true},
                  {"Incomplete", false},
                  {"", false}};
  for (const auto& k : progress) {
    EXPECT_EQ(IsComplete(GetLogsResponse{.Progress = k.text}), k.complete) << k.text;
    EXPECT_EQ(IsComplete(GetHistogramsResponse{.Progress = k.text}), k.complete) << k.text;
    EXPECT_EQ(IsComplete(GetContextLogsResponse{.Progress = k.text}), k.complete) << k.text;
  }

  // `fails` sets an error apart from an empty list. Missing or null keys give the empty list;
  // empty contents, a value that is no object, and any member that is neither list nor null give
  // an error. So does a key that is no text.
  struct Keys {
    std::string contents;
    std::vector<std::string> keys;
    bool fails;
  } keys[] = {
      {R"({"keys":["a","b"],"terms":[["x"]]})", {"a", "b"}, false},
      {R"({"keys":[]})", {}, false},
      {R"({"terms":[]})", {}, false},
      {R"({"keys":null})", {}, false},
      {"", {}, true},
      {"[]", {}, true},
      {R"({"keys":"a"})", {}, true},
      {R"({"keys":[1]})", {}, true},
      {R"({"keys":["a"],"limited":5})", {}, true},
  };
  for (const auto& k : keys) {
    SCOPED_TRACE(k.contents);
    auto got = GetKeys(GetLogsResponse{.Contents = k.contents});
    EXPECT_EQ(!got, k.fails);
    // Guards the comparison, since a failed result holds no list to read.
    if (got) {
      EXPECT_EQ(*got, k.keys);
    }
  }
}

TEST(QueryReplyTest, LogsAndLinesFromHeadersAndBody) {
  ManageHarness h;
  Client& c = *h.client;
  Reply full = queryReply(R"([{"__time__":"1700000000","msg":"a b"}, null, {"n":"1"}])", "3");
  full.headers.emplace_back("x-log-query-info", R"({"keys":["msg"]})");
  full.headers.emplace_back("x-log-has-sql", "true");
  // The same reply twice, one for each form, so that the differences below come from the reading
  // alone.
  h.fake.Script({full, full});
  auto logs = c.GetLogsV2("proj", "app", {});
  ASSERT_OK(logs);
  EXPECT_EQ(logs->Count, 3);
  EXPECT_EQ(logs->Progress, "Complete");
  EXPECT_TRUE(logs->HasSQL);
  EXPECT_EQ(logs->Contents, R"({"keys":["msg"]})");
  ASSERT_EQ(logs->Logs.size(), 3u);
  EXPECT_EQ(logs->Logs[0].at("msg"), "a b");
  EXPECT_TRUE(logs->Logs[1].empty());  // a null log is an empty one
  auto lines = c.GetLogLinesV2("proj", "app", {});
  ASSERT_OK(lines);
  EXPECT_EQ(lines->Count, 3);
  EXPECT_TRUE(lines->HasSQL);
  EXPECT_TRUE(lines->Logs.empty());
  // Here the null log stays as the text "null", where the logs form made an empty log of it.
  EXPECT_EQ(lines->Lines, (std::vector<std::string>{R"({"__time__":"1700000000","msg":"a b"})",
                                                    "null", R"({"n":"1"})"}));

  // Lines keep the text of each log as it came, numbers, nesting and escapes included; the
  // logs form needs texts only.
  const std::string raw = R"( [ {"b":1.50,"a":[1,{"x":"]"}]} ,"s\"],",  2 ] )";
  // The first element has a bracket inside a string inside a nested array; the second is a string
  // in which an escaped quote comes before a bracket and a comma. Counting any of these as
  // structure would split the array wrongly. "1.50" must keep its last zero, which a trip through
  // a number would lose.
  h.fake.Script({queryReply(raw), queryReply(raw)});
  auto kept = c.GetLogLinesV2("proj", "app", {});
  ASSERT_OK(kept);
  EXPECT_EQ(kept->Lines,
            (std::vector<std::string>{R"({"b":1.50,"a":[1,{"x":"]"}]})", R"("s\"],")", "2"}));
  // The same body fails in this form because the first log has a number and a list as values. The
  // error keeps the body and the status 200: the request itself went well.
  auto refused = c.GetLogsV2("proj", "app", {});
  ASSERT_FALSE(refused);
  ASSERT_NE(badResponse(refused.error()), nullptr);
  EXPECT_EQ(badResponse(refused.error())->RespBody, raw);
  EXPECT_EQ(badResponse(refused.error())->HTTPCode, 200);
}

// Sends each reply to three kinds of query and notes the outcome for each, since they do not agree
// on empty bodies or large counts.
TEST(QueryReplyTest, HeadersAndBodiesThatDoNotRead) {
  ManageHarness h;
  Client& c = *h.client;
  // The two large counts lie one step outside the signed 32-bit range, which ends at 2147483647
  // and -2147483648. The empty body is the case where the logs form succeeds alone.
  struct Case {
    std::string name;
    Reply reply;
    // 'o' succeeds, 'b' BadResponseError, 'p' the number parser's error
    char logs, lines, histograms;
  } cases[] = {
      {"empty body", queryReply(""), 'o', 'b', 'b'},
      {"empty array", queryReply("[]"), 'o', 'o', 'o'},
      {"not JSON", queryReply("<html>"), 'b', 'b', 'b'},
      {"count beyond 32 bits", queryReply("[]", "2147483648"), 'p', 'p', 'o'},
      {"count below 32 bits", queryReply("[]", "-2147483649"), 'p', 'p', 'o'},
      {"no count", queryReply("[]", ""), 'p', 'p', 'p'},
      {"count not a number", queryReply("[]", "1.0"), 'p', 'p', 'p'},
      {"no progress", queryReply("[]", "1", ""), 'o', 'o', 'o'},
  };
  // The ASSERT inside leaves only this lambda, which must return void for it, so the remaining
  // checks of the row still run.
  auto check = [](char want, const base::Error& err) {
    switch (want) {
      case 'o':
        EXPECT_FALSE(err) << err.Text();
        break;
      case 'b':
        ASSERT_NE(badResponse(err), nullptr) << err.Text();
        EXPECT_EQ(badResponse(err)->HTTPCode, 200);
        break;
      // Stands for 'p': the text must say "parsing", as the number parser's errors do. A
      // bad-response error would not be expected here even when the body is at fault.
      default:
        EXPECT_NE(err.Text().find("parsing"), std::string::npos) << err.Text();
    }
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // One reply for each of the three calls below, in their order. A query that fails to read its
    // reply has still used it up.
    h.fake.Script({k.reply, k.reply, k.reply});
    auto logs = c.GetLogs("proj", "app", "", 0, 1, "", 10, 0, false);
    check(k.logs, ErrorOf(logs));
    if (logs) {
      EXPECT_TRUE(logs->Logs.empty());
    }
    check(k.lines, ErrorOf(c.GetLogLines("proj", "app", "", 0, 1, "", 10, 0, false)));
    check(k.histograms, ErrorOf(c.GetHistograms("proj", "app", "", 0, 1, "")));
  }

  // A header flag is true only when it says exactly "true"; a count beyond 32 bits is fine
  // for histograms.
  Reply capital = queryReply("[]");
  capital.headers.emplace_back("x-log-has-sql", "True");
  // The header's count is far from the 2 inside the body, so the checks show that the total is
  // taken from the header and not added up.
  h.fake.Script({capital, queryReply(R"([{"progress":"Complete","count":2,"from":0,"to":60},null])",
                                     "2147483648", "Incomplete")});
  auto logs = c.GetLogsV2("proj", "app", {});
  ASSERT_OK(logs);
  EXPECT_FALSE(logs->HasSQL);
  auto hist = c.GetHistograms("proj", "app", "", 0, 60, "");
  ASSERT_OK(hist);
  EXPECT_EQ(hist->Count, 2147483648);
  EXPECT_EQ(hist->Progress, "Incomplete");
  ASSERT_EQ(hist->Histograms.size(), 2u);
  EXPECT_EQ(hist->Histograms[0].To, 60);
  // A null entry keeps its place in the list as a histogram of zeros.
  EXPECT_EQ(hist->Histograms[1].Count, 0);

  // A failure to send is a client error; the service's error stays as it came.
  h.fake.Script({{400, {}, R"({"errorCode":"ParameterInvalid","errorMessage":"bad query"})"}});
  // The code from the service must survive the client-error wrapping that query() applies to each
  // failure.
  auto bad = c.GetLogsV2("proj", "app", {});
  ASSERT_FALSE(bad);
  ASSERT_NE(AsServiceError(bad.error()), nullptr);
  EXPECT_EQ(AsServiceError(bad.error())->Code, "ParameterInvalid");
  // The project name becomes part of the host, and one with a slash fails before anything is sent;
  // that is why no reply is scripted for this call.
  auto unsent = c.GetHistograms("no/project", "app", "", 0, 1, "");
  ASSERT_FALSE(unsent);
  ASSERT_NE(AsServiceError(unsent.error()), nullptr);
  EXPECT_EQ(AsServiceError(unsent.error())->Code, "ClientError");
}

// The first reply has no count header, which this query does not need. The second gives the total
// as text instead of a number, and the third has an empty body; both must end as bad responses.
TEST(QueryReplyTest, ContextLogs) {
  ManageHarness h;
  // The store is made once and used for all three calls.
  LogStore s = convertLogstore(*h.client, "proj", "app");
  h.fake.Script({queryReply(R"({"progress":"Complete","total_lines":3,"back_lines":1,)"
                            R"("forward_lines":1,"logs":[{"a":"1"},null,{"b":"2"}]})",
                            ""),
                 queryReply(R"({"total_lines":"3"})"), queryReply("")});
  auto got = s.GetContextLogs(1, 1, "id", "meta");
  ASSERT_OK(got);
  EXPECT_TRUE(IsComplete(*got));
  EXPECT_EQ(got->TotalLines, 3);
  EXPECT_EQ(got->BackLines, 1);
  EXPECT_EQ(got->ForwardLines, 1);
  // The null log in the middle still takes a place, so the last one is found at index 2.
  ASSERT_EQ(got->Logs.size(), 3u);
  EXPECT_EQ(got->Logs[2].at("b"), "2");
  // The two passes take the two bad replies in the order they were scripted.
  for (int i = 0; i < 2; ++i) {
    auto bad = s.GetContextLogs(1, 1, "id", "meta");
    ASSERT_FALSE(bad);
    EXPECT_NE(badResponse(bad.error()), nullptr) << bad.error().Text();
  }
}

}  // namespace
}  // namespace logservicesdk
