// Test machinery shared by the generated clients' operation tests: reading SDK errors, filling
// a request's required fields, a table row of one exchange against a fake service (a template
// variant), and the sweep over every operation of a client's catalogue. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/json/parser.h"
#include "base/json/value.h"
#include "fakes/drive_service/fake_drive_service.h"
#include "vik-core/operation.h"
#include "vik/model.h"
#include "vik/sdk_error.h"
#include "vik/validate.h"

namespace vikcore::testing {

inline base::json::Value ParseJSON(const std::string& text) {
  auto v = base::json::Parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : base::json::Value();
}

// The error as an SDK error; a test failure (and an empty one) when it is none.
inline const vik::SDKError& SdkErrorOf(const base::Error& err) {
  static const vik::SDKError none;
  const auto* e = base::As<vik::SDKError>(err);
  EXPECT_NE(e, nullptr) << err.Text();
  return e ? *e : none;
}

// The "statusCode" member of an SDK error's data, as text; empty when there is none.
inline std::string DataStatus(const base::Error& err) {
  const base::json::Value data = ParseJSON(SdkErrorOf(err).Data.value_or("{}"));
  const base::json::Value* status = data.Find("statusCode");
  return status ? status->text() : std::string();
}

inline fakes::drive_service::Reply MakeReply(
    int status, std::string body = "{}",
    std::vector<std::pair<std::string, std::string>> headers = {}) {
  fakes::drive_service::Reply r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

// Fills every required field of a request with a value its rules accept: texts get `text`,
// numbers their minimum (or 1), booleans false.
inline void FillRequired(const vik::RecordInfo& info, void* record, const std::string& text) {
  for (const auto& f : info.fields) {
    if (!f.tags.require) continue;
    ASSERT_EQ(f.shape, vik::Shape::Single) << f.name;
    void* slot = f.access(record);
    switch (f.kind) {
      case vik::Kind::String:
        *static_cast<std::optional<std::string>*>(slot) = text;
        break;
      case vik::Kind::Int64:
        *static_cast<std::optional<int64_t>*>(slot) =
            static_cast<int64_t>(f.tags.minimum.value_or(1));
        break;
      case vik::Kind::Int32:
        *static_cast<std::optional<int32_t>*>(slot) =
            static_cast<int32_t>(f.tags.minimum.value_or(1));
        break;
      case vik::Kind::Bool:
        *static_cast<std::optional<bool>*>(slot) = false;
        break;
      default:
        FAIL() << "a required field the sweep does not fill: " << f.name;
    }
  }
  ASSERT_FALSE(vik::ValidateRecord(info, record)) << info.name;
}

// A success body of the given form.
inline std::string BodyFor(ReplyForm form) {
  switch (form) {
    case ReplyForm::Json:
      return "{}";
    case ReplyForm::JsonArray:
      return "[]";
    case ReplyForm::Bytes:
      return "#EXTM3U\n";
    default:
      return "";
  }
}

// One row of a client's template-variant table: how the client is made, what the fake
// answers, the call, and what the exchange must show.
template <class Client>
struct Variant {
  using Fake = fakes::drive_service::FakeDriveService;
  using Requests = std::vector<fakes::drive_service::RecordedRequest>;
  const char* name;
  std::function<std::shared_ptr<Client>(Fake&)> client;
  std::vector<fakes::drive_service::Reply> script;
  // Runs the call; gives the error and the result (null when absent).
  std::function<std::pair<base::Error, std::shared_ptr<void>>(Client&, Fake&)> call;
  std::function<void(const Requests&, const base::Error&, const std::shared_ptr<void>&)> check;
};

template <class W>
std::pair<base::Error, std::shared_ptr<void>> Erase(std::pair<std::shared_ptr<W>, base::Error> r) {
  return {r.second, r.first};
}

template <class Client>
void RunVariant(const Variant<Client>& v) {
  fakes::drive_service::FakeDriveService fake;
  fake.Script(v.script);
  auto client = v.client(fake);
  ASSERT_NE(client, nullptr);
  auto [err, result] = v.call(*client, fake);
  v.check(fake.Requests(), err, result);
}

template <class Client>
std::string VariantName(const ::testing::TestParamInfo<Variant<Client>>& info) {
  return std::string(info.param.name) + "_" + std::to_string(info.index);
}

// Every operation of a client's catalogue against the fake: each success code gives a result
// (with a body exactly when the form has one) from one POST to the operation's path on the
// host its word names; the other 2xx codes fail with the status in the error's data; the plain
// form makes one attempt and gives an empty result on error. `client` reaches the fake as its
// proxy (so the default host shows), `direct` as its endpoint; `hostOf` gives the expected host
// of a host word.
template <class Catalogue, class Client, class RuntimeOptions>
void SweepOperations(fakes::drive_service::FakeDriveService& fake, Client& client, Client& direct,
                     const RuntimeOptions& viaProxy,
                     const std::function<std::string(const char* word)>& hostOf,
                     const std::string& requiredText) {
  for (const auto& op : Catalogue::Operations()) {
    SCOPED_TRACE(op.info.name);
    std::shared_ptr<void> request;
    for (const auto& r : Catalogue::Records()) {
      if (&r.info() == &op.info.request()) request = r.make();
    }
    ASSERT_NE(request, nullptr);
    FillRequired(op.info.request(), request.get(), requiredText);
    const std::string host = hostOf(op.info.host);
    ASSERT_FALSE(host.empty());

    std::set<int64_t> codes;
    for (const auto& code : op.info.success) {
      codes.insert(code.status);
      fake.Clear();
      fake.Script({MakeReply(static_cast<int>(code.status), BodyFor(code.form))});
      auto out = op.call(client, request.get(), &viaProxy);
      EXPECT_FALSE(out.err) << code.status << ": " << out.err.Text();
      EXPECT_TRUE(out.text.has_value());
      EXPECT_EQ(out.hasBody, code.form == ReplyForm::Json || code.form == ReplyForm::JsonArray ||
                                 code.form == ReplyForm::Bytes)
          << code.status;
      const auto reqs = fake.Requests();
      ASSERT_EQ(reqs.size(), 1u);
      EXPECT_EQ(reqs[0].path, op.info.path);
      EXPECT_EQ(reqs[0].Header("host"), host);
      EXPECT_EQ(reqs[0].method, "POST");
    }
    for (int64_t status : {200, 201, 202, 204}) {
      if (codes.count(status)) continue;
      fake.Clear();
      fake.Script({MakeReply(static_cast<int>(status), "{}")});
      auto out = op.call(client, request.get(), &viaProxy);
      ASSERT_TRUE(out.err) << status;
      // A 204 carries no body, so its failure is the empty body's, not an SDK error.
      if (status == 204) continue;
      EXPECT_EQ(DataStatus(out.err), std::to_string(status));
    }
    fake.Clear();
    fake.SetDefault(MakeReply(500, "{}"));
    auto plain = op.call(direct, request.get(), nullptr);
    EXPECT_TRUE(plain.err);
    EXPECT_EQ(plain.text, "{}");
    EXPECT_EQ(fake.RequestCount(), 1u);
  }
}

}  // namespace vikcore::testing
