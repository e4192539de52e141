/*
 * Checks how a failed service call becomes a named error, which errors earn another attempt, and
 * how host names are hidden from logged text. Small builders make service and transport errors; a
 * table of cases passes them to ParseError through a logger that keeps its records in memory, so
 * both the returned error and the warning can be compared. Further tests pin the set of named
 * errors, the status read back from a service error, and the retry list. Errors are compared with
 * ==, which tells objects apart and not texts: two errors with equal text can still differ.
 */
#include "zel/parse_error.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "support/memory_log.h"
#include "vik/sdk_error.h"
#include "zel/errors.h"
#include "zel/zelerror/zelerror.h"

namespace zel {
namespace {

// `status` fills the error's own StatusCode and is separate from the statusCode inside `data`. Its
// default of 0 counts as "no status", because ServiceStatus accepts the field only when it is
// above zero.
base::Error sdkError(std::optional<std::string> code, std::optional<std::string> data,
                     int64_t status = 0) {
  // The fields are set through this pointer before base::Error takes it over.
  auto e = std::make_shared<vik::SDKError>();
  e->Code = std::move(code);
  e->Data = std::move(data);
  e->StatusCode = status;
  e->Message = "it failed";
  return base::Error(std::move(e));
}

// The status goes in as a bare JSON number, since decodeErrorData rejects a quoted one.
// statusData(404) gives {"requestId":"r-1","statusCode":404,"statusMessage":"x"}.
std::string statusData(int status) {
  return R"({"requestId":"r-1","statusCode":)" + std::to_string(status) +
         R"(,"statusMessage":"x"})";
}

// The text carries a full URL on purpose: MapsAndLogs looks for its host in the log record and
// fails if masking left it there.
base::Error transportError(base::http::TransportError::Kind kind) {
  return base::MakeError<base::http::TransportError>(
      kind, "POST https://dom1.api.example.com/v2/file/list: connection refused");
}

// One row of the table. When `freshText` is set, `want` is not looked at, so such rows leave it as
// none.
struct Case {
  std::string name;
  // A function, so that the error is built inside the running test.
  std::function<base::Error()> input;
  base::Error want;                      // a named error, or none
  std::optional<std::string> freshText;  // instead: a fresh error with this text
  std::string record;                    // the one warning expected ("" for none)
};

// TEST_P needs a fixture class that carries the parameter type; there is no shared set-up.
class ParseErrorTest : public ::testing::TestWithParam<Case> {};

// Runs one row through a single ParseError call, then checks the result and the log separately.
TEST_P(ParseErrorTest, MapsAndLogs) {
  const Case& c = GetParam();
  // A new log for each row, so the record count below belongs to this call alone.
  testsupport::MemoryLog log;
  const base::Error got = ParseError(base::Context::Background(), log.logger, c.input());
  // A fresh error has no known object to compare with, so its text is compared instead.
  if (c.freshText) {
    ASSERT_TRUE(got);
    EXPECT_EQ(got.Text(), *c.freshText);
    // An unknown code must not turn into a table entry, even when it differs from a known one by
    // case or a trailing blank, as "notfound" and "NotFound " do.
    for (const auto& [code, named] : zelErrMap()) EXPECT_FALSE(got == named) << code;
    // Neither an unknown code nor a redirect failure may start another attempt.
    EXPECT_FALSE(NeedRetry(got));
  } else {
    // For the NoError row both sides are none, and two such errors compare equal.
    EXPECT_TRUE(got == c.want) << "got " << got.Text() << ", want " << c.want.Text();
  }
  const auto records = log.Records();
  if (c.record.empty()) {
    EXPECT_TRUE(records.empty()) << log.Text();
  } else {
    // An assertion that ends the test, because the lines below index the first record. Exactly one
    // record also shows that ParseError does not log a failure twice.
    ASSERT_EQ(records.size(), 1u) << log.Text();
    EXPECT_EQ(records[0].Find("Message")->text(), c.record);
    EXPECT_EQ(records[0].Find("Level")->text(), "WARN");
    const base::json::Value* field = records[0].Find("error");
    ASSERT_NE(field, nullptr);
    // The host occurs in the transport and redirect rows; for the others this check holds without
    // any masking.
    EXPECT_EQ(field->text().find("dom1.api.example.com"), std::string::npos) << field->text();
  }
}

using Kind = base::http::TransportError::Kind;

// The rows cover the branches of ParseError, including both ends of each status range: 400 and 499
// give ErrInvalidParameter, 500 and 599 give ErrCloudBusy, while 302 and 600 lie outside and give
// ErrUnkonwn. 401 and 429 lie inside the 4xx range but have errors of their own, so their checks
// must come before the range check.
INSTANTIATE_TEST_SUITE_P(
    Table, ParseErrorTest,
    ::testing::Values(
        Case{"NoError", [] { return base::Error(); }, base::Error(), {}, ""},
        // Service codes.
        Case{"KnownCode",
             [] { return sdkError("NotFound", statusData(404)); },
             ErrNotFound,
             {},
             "ZELError"},
        Case{"KnownCodeWinsOverStatus",
             [] { return sdkError("NotFound", statusData(500)); },
             ErrNotFound,
             {},
             "ZELError"},
        Case{"DriveQuotaIsQuota",
             [] { return sdkError("QuotaExhausted.Drive", {}); },
             ErrQuotaExhausted,
             {},
             "ZELError"},
        Case{"Quota",
             [] { return sdkError("QuotaExhausted", {}); },
             ErrQuotaExhausted,
             {},
             "ZELError"},
        Case{"UploadIdCode",
             [] { return sdkError("NotFound.UploadId", {}); },
             ErrNotfoundUploadId,
             {},
             "ZELError"},
        Case{"DottedCode",
             [] { return sdkError("ShareLink.Cancelled", {}); },
             ErrShareLinkCancelled,
             {},
             "ZELError"},
        Case{"ParallelUpload",
             [] { return sdkError("InvalidParameterNotSupported.ParallelUpload", {}); },
             ErrParallelUploadNotSupported,
             {},
             "ZELError"},
        Case{"UnknownCode", [] { return sdkError("NoSuchThing", statusData(503)); }, base::Error(),
             "NoSuchThing", "ZELError"},
        Case{"CodeOtherCase", [] { return sdkError("notfound", statusData(404)); }, base::Error(),
             "notfound", "ZELError"},
        Case{"CodeTrailingBlank", [] { return sdkError("NotFound ", statusData(503)); },
             base::Error(), "NotFound ", "ZELError"},
        // Status only (no code, or an empty one).
        Case{"Status401",
             [] { return sdkError({}, statusData(401)); },
             ErrZELTokenExpire,
             {},
             "ZELError"},
        Case{"Status429",
             [] { return sdkError({}, statusData(429)); },
             ErrCloudFlowControl,
             {},
             "ZELError"},
        Case{"Status403",
             [] { return sdkError({}, statusData(403)); },
             ErrInvalidParameter,
             {},
             "ZELError"},
        Case{"Status404EmptyCode",
             [] { return sdkError("", statusData(404)); },
             ErrInvalidParameter,
             {},
             "ZELError"},
        Case{"Status400",
             [] { return sdkError({}, statusData(400)); },
             ErrInvalidParameter,
             {},
             "ZELError"},
        Case{"Status499",
             [] { return sdkError({}, statusData(499)); },
             ErrInvalidParameter,
             {},
             "ZELError"},
        Case{"Status500",
             [] { return sdkError({}, statusData(500)); },
             ErrCloudBusy,
             {},
             "ZELError"},
        Case{"Status503",
             [] { return sdkError({}, statusData(503)); },
             ErrCloudBusy,
             {},
             "ZELError"},
        Case{"Status599",
             [] { return sdkError({}, statusData(599)); },
             ErrCloudBusy,
             {},
             "ZELError"},
        Case{"Status302", [] { return sdkError({}, statusData(302)); }, ErrUnkonwn, {}, "ZELError"},
        Case{"Status600", [] { return sdkError({}, statusData(600)); }, ErrUnkonwn, {}, "ZELError"},
        Case{"NoStatus",
             [] { return sdkError({}, R"({"requestId":"r"})"); },
             ErrUnkonwn,
             {},
             "ZELError"},
        // The status in the data decides, not the record's own StatusCode.
        Case{"DataStatusDecides",
             [] { return sdkError({}, statusData(503), 404); },
             ErrCloudBusy,
             {},
             "ZELError"},
        Case{"NoData", [] { return sdkError({}, {}); }, ErrUnkonwn, {}, "ZELError"},
        Case{"EmptyData", [] { return sdkError({}, ""); }, ErrUnkonwn, {}, "ZELError"},
        Case{"DataNotJSON", [] { return sdkError({}, "<html>"); }, ErrUnkonwn, {}, "ZELError"},
        Case{"StatusAsText",
             [] { return sdkError({}, R"({"statusCode":"503"})"); },
             ErrUnkonwn,
             {},
             "ZELError"},
        // Network failures.
        Case{"Connect",
             [] { return transportError(Kind::Connect); },
             ErrNetworkFailed,
             {},
             "NetWorkFailed"},
        Case{"Timeout",
             [] { return transportError(Kind::Timeout); },
             ErrNetworkFailed,
             {},
             "NetWorkFailed"},
        Case{
            "Tls", [] { return transportError(Kind::Tls); }, ErrNetworkFailed, {}, "NetWorkFailed"},
        Case{"Reset",
             [] { return transportError(Kind::Reset); },
             ErrNetworkFailed,
             {},
             "NetWorkFailed"},
        // Wrapped errors are neither service errors nor network failures.
        Case{"WrappedSDKError",
             [] { return base::Wrap(sdkError("NotFound", statusData(404)), "GetFile"); },
             ErrUnkonwn,
             {},
             ""},
        Case{"WrappedNetworkError",
             [] { return base::Wrap(transportError(Kind::Connect), "GetFile"); },
             ErrUnkonwn,
             {},
             ""},
        // Redirects the HTTP layer would not follow: the cause goes on.
        Case{"RefusedRedirect",
             [] {
               // The wrapped text is the new text, a colon and the cause's text, hence the longer
               // text expected below. base::Is finds the cause through the wrapping, whereas the
               // service and transport branches look at the outermost type only, which is why the
               // wrapped rows above end as ErrUnkonwn.
               return base::Wrapf(base::http::ErrInsecureRedirect,
                                  "POST https://dom1.api.example.com/v2/file/create: a 302 "
                                  "redirect to http://dom1.api.example.com/v2/file/create");
             },
             base::Error(),
             "POST https://dom1.api.example.com/v2/file/create: a 302 redirect to "
             "http://dom1.api.example.com/v2/file/create: http: redirect from https to plain "
             "http refused",
             "RedirectFailed"},
        Case{"TooManyRedirects",
             [] {
               // Here the given text replaces that of the cause, so nothing is appended to the
               // expected text, yet base::Is still recognises ErrTooManyRedirects.
               return base::WithText(base::http::ErrTooManyRedirects,
                                     "POST https://dom1.api.example.com/v2/file/get_upload_url: "
                                     "stopped after 10 redirects");
             },
             base::Error(),
             "POST https://dom1.api.example.com/v2/file/get_upload_url: stopped after 10 redirects",
             "RedirectFailed"},
        // Other errors.
        Case{"PlainError", [] { return base::NewError("validation failed"); }, ErrUnkonwn, {}, ""},
        Case{"NamedErrorIn", [] { return ErrNotFound; }, ErrUnkonwn, {}, ""}),
    [](const ::testing::TestParamInfo<Case>& info) { return info.param.name; });

// Adding or removing a named error or a table code changes the counts in this test, so they have
// to be updated together.
TEST(NamedErrorsTest, DistinctTextsAndTableShape) {
  std::vector<base::Error> all;
// The lists call the macro they are given once for each error; this one takes the variable and
// ignores the text.
#define ZEL_COLLECT(var, text) all.push_back(var);
  ZEL_CODE_NAMED_ERRORS(ZEL_COLLECT)
  ZEL_OTHER_NAMED_ERRORS(ZEL_COLLECT)
#undef ZEL_COLLECT
  ASSERT_EQ(all.size(), 151u);
  // Two sets, since a shared text and a shared object are different mistakes: a shared text makes
  // log lines ambiguous, and a shared object makes == unable to tell two errors apart.
  std::set<std::string> texts;
  std::set<const base::ErrorImpl*> objects;
  for (const auto& e : all) {
    ASSERT_TRUE(e);
    texts.insert(e.Text());
    objects.insert(e.impl());
  }
  EXPECT_EQ(texts.size(), 151u);
  EXPECT_EQ(objects.size(), 151u);
  // The error of the client layer has a text of its own, apart from the 151 collected above.
  EXPECT_FALSE(texts.contains(zelerror::ErrTokenExpired.Text()));

  // 137 codes lead to 136 errors, so one error is reached by two codes: "QuotaExhausted" and
  // "QuotaExhausted.Drive" both give ErrQuotaExhausted, as the table rows above show.
  EXPECT_EQ(zelErrMap().size(), 137u);
  std::set<const base::ErrorImpl*> reachable;
  for (const auto& [code, e] : zelErrMap()) reachable.insert(e.impl());
  EXPECT_EQ(reachable.size(), 136u);
  // This error exists as a variable, but no service code leads to it.
  EXPECT_FALSE(reachable.contains(ErrDriveQuotaExhausted.impl()));
  // ErrNetworkFailed comes from a failed exchange and not from a service code.
  EXPECT_FALSE(reachable.contains(ErrNetworkFailed.impl()));

  // Regular errors: the text is the code; the variable is the text without its points.
  EXPECT_EQ(ErrInvalidParameterPartInfoList.Text(), "InvalidParameter.PartInfoList");
  EXPECT_TRUE(zelErrMap().at("InvalidParameter.PartInfoList") == ErrInvalidParameterPartInfoList);
  // From here on the texts cannot be worked out from the variable names, so each is spelled out. A
  // text may also differ from the code that leads to it: the code here is "NotFound.UploadId".
  EXPECT_EQ(ErrNotfoundUploadId.Text(), "NotFoundUploadID");
  EXPECT_EQ(ErrZELTokenExpire.Text(), "ErrZELTokenExpired");
  // This text and the next differ only by the "Err" in front. They belong to two separate errors,
  // both of which NeedRetry accepts.
  EXPECT_EQ(ErrServerServiceUnavailable.Text(), "ErrServiceUnavailable");
  EXPECT_EQ(ErrServiceUnavailable.Text(), "ServiceUnavailable");
  EXPECT_EQ(ErrorEmptyResponse.Text(), "ERROR_EMPTY_RESPONSE");
  EXPECT_EQ(ErrUnkonwn.Text(), "UnknownError");
  EXPECT_EQ(ErrDriveNotFound.Text(), "ErrDriveFound");
  EXPECT_EQ(zelerror::ErrTokenExpired.Text(), "ErrTokenExpired");
}

// The status of the service's reply, from the error's own field or, as the SDK leaves it, from
// its data; nothing for a failure the service did not answer.
TEST(ServiceStatusTest, IsTheStatusTheServiceAnsweredWith) {
  // The error's own field is 0 here, so the status is taken from the data.
  EXPECT_EQ(ServiceStatus(sdkError("NotFound", statusData(404))), 404);
  EXPECT_EQ(ServiceStatus(sdkError(std::nullopt, statusData(500))), 500);
  // A positive status in the error's own field is used at once, without any data.
  EXPECT_EQ(ServiceStatus(sdkError("Busy", std::nullopt, 503)), 503);
  // With no status of its own and data that does not parse, the error yields none and not 0.
  EXPECT_EQ(ServiceStatus(sdkError("X", "not json")), std::nullopt);
  EXPECT_EQ(ServiceStatus(transportError(base::http::TransportError::Kind::Connect)), std::nullopt);
  EXPECT_EQ(ServiceStatus(ErrNotFound), std::nullopt);  // mapped: the reply is gone
}

TEST(NeedRetryTest, OnlyTheSevenTransientErrorsByIdentity) {
  // Copies of an error still compare equal to the original, so collecting them in a vector keeps
  // the identity under test.
  const std::vector<base::Error> transient{
      ErrNetworkFailed,      ErrCloudBusy,       ErrCloudFlowControl, ErrServerServiceUnavailable,
      ErrServiceUnavailable, ErrTooManyRequests, ErrServerSideTimeOut};
  for (const auto& e : transient) EXPECT_TRUE(NeedRetry(e)) << e.Text();
  // ErrThrottling and ErrTimeout sound transient but are not in the retry list.
  for (const auto& e : {ErrNotFound, ErrInvalidParameter, ErrZELTokenExpire, ErrUnkonwn,
                        ErrThrottling, ErrTimeout, ErrorEmptyResponse}) {
    EXPECT_FALSE(NeedRetry(e)) << e.Text();
  }
  EXPECT_FALSE(NeedRetry(base::Error()));
  // Same text, other error (as the part-transfer layer's own "ErrNetworkFailed").
  EXPECT_FALSE(NeedRetry(base::NewError("ErrNetworkFailed")));
  EXPECT_FALSE(base::NewError("NotFound") == ErrNotFound);
  // Wrapping gives a new identity, so a caller has to ask NeedRetry before it adds context to an
  // error.
  EXPECT_FALSE(NeedRetry(base::Wrap(ErrNetworkFailed, "GetFile")));
}

TEST(MaskEndpointsTest, HidesHostsOfURLs) {
  // The port disappears with the host, while the path stays readable.
  EXPECT_EQ(maskEndpoints("POST https://d1.api.example.com:8443/v2/file/list: refused"),
            "POST https://***/v2/file/list: refused");
  // The scheme is matched in either case and kept as written, and a URL without a path is masked
  // too.
  EXPECT_EQ(maskEndpoints("GET http://127.0.0.1 and HTTPS://a.b/c"),
            "GET http://*** and HTTPS://***/c");
  // The query is dropped up to the closing quote, so the JSON around the URL stays intact.
  EXPECT_EQ(maskEndpoints(R"({"url":"https://b.oss.example/o/1?x-ymt-expires=9&sig=s"})"),
            R"({"url":"https://***/o/1"})");
  EXPECT_EQ(maskEndpoints("no url here"), "no url here");
}

// The transport's own wording names the host again outside the URL; those mentions go too.
TEST(MaskEndpointsTest, HidesTheHostWhereverTheTextNamesIt) {
  struct Case {
    std::string given, want;
  };
  const std::vector<Case> cases{
      {"POST https://d1.api.example.com/v2/file/get: Could not resolve host: d1.api.example.com",
       "POST https://***/v2/file/get: Could not resolve host: ***"},
      {"POST http://127.0.0.1:1/v2/file/get: Failed to connect to 127.0.0.1 port 1 after 0 ms",
       "POST http://***/v2/file/get: Failed to connect to *** port 1 after 0 ms"},
      {"POST https://user@h.example:8443/x: SSL: no alternative name matches 'h.example:8443'",
       "POST https://***/x: SSL: no alternative name matches '***'"},
      {"POST https://[::1]:9/x: Failed to connect to ::1 port 9",
       "POST https://***/x: Failed to connect to *** port 9"},
  };
  for (const Case& c : cases) EXPECT_EQ(maskEndpoints(c.given), c.want) << c.given;
}

}  // namespace
}  // namespace zel
