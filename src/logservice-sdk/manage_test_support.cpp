/*
 * Runs each golden row against a recording fake and compares the single request received with the
 * row. The constructor routes the client through the fake as its proxy; Check then drops older
 * requests, scripts the reply, runs the operation and inspects what arrived. The signature is
 * recomputed from the received request, not from the row, so it proves what was really sent.
 */
#include "logservice-sdk/manage_test_support.h"

#include <gtest/gtest.h>

#include "base/http/http.h"
#include "logservice-sdk/signature.h"

namespace logservicesdk::testing {

namespace {

// The signed headers of a received request under the names the signer reads.
HeaderMap signedHeaders(const fakes::log_service::ReceivedRequest& r) {
  // Received names are looked up in lower case, so the three standard headers are renamed for the
  // signer. Content-MD5 and Content-Type are copied only when present, keeping absent apart from
  // empty.
  HeaderMap h;
  for (const auto& [name, value] : r.headers) {
    if (name.starts_with("x-log-") || name.starts_with("x-ovm-")) h[name] = value;
  }
  if (r.headers.contains("content-md5")) h["Content-MD5"] = r.Header("content-md5");
  if (r.headers.contains("content-type")) h["Content-Type"] = r.Header("content-type");
  h["Date"] = r.Header("date");
  return h;
}

}  // namespace

std::string TargetOf(const fakes::log_service::ReceivedRequest& r) {
  return r.query.empty() ? r.path : r.path + "?" + r.query;
}

ManageHarness::ManageHarness() {
  client = CreateNormalInterface(std::string("http://") + kServiceHost, kAccessKeyID,
                                 kAccessKeySecret, "");
  base::http::TransportOptions o;
  o.http_proxy = fake.endpoint();
  o.total_timeout = std::chrono::seconds(30);
  auto http = base::http::Client::New(o);
  EXPECT_TRUE(http.has_value());
  if (http) client->HTTPClient = *http;
  // Short waits keep retries on the handle's path quick.
  client->RetryBackOff.InitialInterval = std::chrono::milliseconds(5);
  client->RetryBackOff.MaxInterval = std::chrono::milliseconds(20);
  client->RetryTimeOut = std::chrono::seconds(5);
}

std::vector<fakes::log_service::ReceivedRequest> ManageHarness::Take() {
  // The fake keeps its full list and seen_ marks how far it was read: with 3 seen and 5 recorded,
  // this returns the last 2 and moves the mark to 5.
  auto all = fake.Requests();
  std::vector<fakes::log_service::ReceivedRequest> out(all.begin() + static_cast<long>(seen_),
                                                       all.end());
  seen_ = all.size();
  return out;
}

void ManageHarness::Check(const GoldenRow& row) {
  SCOPED_TRACE(row.name);
  (void)Take();  // only this row's requests count
  fake.Script({row.reply});
  base::Error err = row.call(*client);
  EXPECT_FALSE(err) << err.Text();
  auto got = Take();
  // Stops this row before got[0] is read; CheckAll still goes on to the next one.
  ASSERT_EQ(got.size(), 1u) << "requests sent";
  const auto& r = got[0];
  EXPECT_EQ(r.method, row.method);
  EXPECT_EQ(r.Header("host"), row.host);
  EXPECT_EQ(TargetOf(r), row.target);
  EXPECT_EQ(r.body, row.body);

  // The header set.
  const bool typed = row.headers != HeaderSet::Bare;
  EXPECT_EQ(r.headers.contains("content-type"), typed);
  if (typed) {
    EXPECT_EQ(r.Header("content-type"), "application/json");
  }
  // The body {"k":1} gives "7"; the other two sets send "0".
  EXPECT_EQ(r.Header("x-log-bodyrawsize"),
            row.headers == HeaderSet::JSONBody ? std::to_string(row.body.size()) : "0");
  if (row.deflate) {
    EXPECT_EQ(r.Header("accept-encoding"), "deflate");
  } else {
    // Another value may pass, as long as deflate was not requested.
    EXPECT_NE(r.Header("accept-encoding"), "deflate");
  }
  for (const auto& [name, value] : row.extra) {
    std::string lower = name;
    // The cast matters because tolower is undefined for negative char values.
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    EXPECT_EQ(r.Header(lower), value) << "header " << name;
  }

  // Signed over what was sent.
  EXPECT_EQ(r.Header("x-log-apiversion"), "0.6.0");
  EXPECT_EQ(r.Header("x-log-signaturemethod"), "hmac-sha1");
  if (row.headers == HeaderSet::JSONBody || !row.body.empty()) {
    EXPECT_EQ(r.Header("content-md5"), contentMD5(r.body));
  }
  auto digest = signature(kAccessKeySecret, r.method, TargetOf(r), signedHeaders(r));
  ASSERT_TRUE(digest.has_value()) << digest.error().Text();
  EXPECT_EQ(r.Header("authorization"), std::string("KSV ") + kAccessKeyID + ":" + *digest);
}

}  // namespace logservicesdk::testing
