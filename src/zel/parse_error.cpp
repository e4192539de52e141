#include "zel/parse_error.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "base/json/parser.h"
#include "base/log/log.h"
#include "vik/sdk_error.h"

namespace zel {

namespace {

// The part of the error's data that the mapping reads. Decoding follows the service's
// record: a member of the wrong type fails the whole decoding.
struct errorData {
  std::string Code;           // "Code"
  std::string RequestId;      // "requestId"
  int64_t StatusCode = 0;     // "statusCode"
  std::string StatusMessage;  // "statusMessage"
};

std::optional<errorData> decodeErrorData(const std::optional<std::string>& data) {
  auto parsed = base::json::Parse(data.value_or(""));
  if (!parsed) return std::nullopt;
  const base::json::Value& v = *parsed;
  errorData d;
  if (v.IsNull()) return d;
  if (!v.IsObject()) return std::nullopt;
  const std::array<std::pair<const char*, std::string*>, 3> texts{
      {{"Code", &d.Code}, {"requestId", &d.RequestId}, {"statusMessage", &d.StatusMessage}}};
  for (const auto& [key, out] : texts) {
    const base::json::Value* m = v.Find(key);
    if (m == nullptr || m->IsNull()) continue;
    if (!m->IsString()) return std::nullopt;
    *out = m->text();
  }
  if (const base::json::Value* s = v.Find("statusCode"); s != nullptr && !s->IsNull()) {
    // An integer only: "429", 429.5 or true do not decode.
    if (!s->IsNumber() || s->text().find_first_of(".eE") != std::string::npos) return std::nullopt;
    std::optional<int64_t> n = s->AsInt64();
    if (!n) return std::nullopt;
    d.StatusCode = *n;
  }
  return d;
}

base::Error mapSDKError(const vik::SDKError& e) {
  if (e.Code && !e.Code->empty()) {
    const ErrorMap& table = zelErrMap();
    if (auto it = table.find(*e.Code); it != table.end()) return it->second;
    return base::NewError(*e.Code);
  }
  std::optional<errorData> d = decodeErrorData(e.Data);
  if (!d) return ErrUnkonwn;
  const int64_t status = d->StatusCode;
  if (status == 401) return ErrZELTokenExpire;
  if (status == 429) return ErrCloudFlowControl;
  if (status >= 400 && status <= 499) return ErrInvalidParameter;
  if (status >= 500 && status <= 599) return ErrCloudBusy;
  return ErrUnkonwn;
}

base::log::LoggerPtr orDefault(const base::log::LoggerPtr& logger) {
  return logger ? logger : base::log::GetDefaultLogger("zel");
}

}  // namespace

namespace {

// `authority` ("user@host:port"), the host with its port, and the host alone.
void addHostNames(std::string authority, std::vector<std::string>& names) {
  const size_t at = authority.rfind('@');
  std::string hostPort = at == std::string::npos ? authority : authority.substr(at + 1);
  std::string host = hostPort;
  if (!host.empty() && host.front() == '[') {  // "[::1]:443"
    host = host.substr(1, host.find(']') - 1);
  } else if (const size_t colon = host.rfind(':'); colon != std::string::npos) {
    host.resize(colon);
  }
  for (std::string* name : {&authority, &hostPort, &host}) {
    if (!name->empty()) names.push_back(std::move(*name));
  }
}

}  // namespace

std::string maskEndpoints(std::string_view text, std::string_view endpoint) {
  static const RE2 url(R"((?i)(https?://)[^/\s"'?#]+([^\s"'?#]*)(?:[?#][^\s"']*)?)");
  static const RE2 authority(R"((?i)https?://([^/\s"'?#]+))");
  // The transport's own wording names the host again outside the URL ("Could not resolve
  // host: h", "Failed to connect to h port 443"), and a request refused before it is sent
  // names the endpoint alone: every form of each of them goes too, the longest first so that
  // "h:443" does not leave ":443" behind.
  std::vector<std::string> names;
  if (!endpoint.empty()) {
    names.emplace_back(endpoint);
    addHostNames(std::string(endpoint.substr(0, endpoint.find('/'))), names);
  }
  re2::StringPiece rest(text.data(), text.size());
  std::string auth;
  while (RE2::FindAndConsume(&rest, authority, &auth)) addHostNames(std::move(auth), names);
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  std::string out(text);
  RE2::GlobalReplace(&out, url, R"(\1***\2)");
  for (const std::string& name : names) {
    if (name.empty()) continue;
    for (size_t at = out.find(name); at != std::string::npos; at = out.find(name, at + 3)) {
      out.replace(at, name.size(), "***");
    }
  }
  return out;
}

std::optional<int64_t> ServiceStatus(const base::Error& err) {
  const auto* sdk = dynamic_cast<const vik::SDKError*>(err.impl());
  if (sdk == nullptr) return std::nullopt;
  if (sdk->StatusCode && *sdk->StatusCode > 0) return sdk->StatusCode;
  const std::optional<errorData> d = decodeErrorData(sdk->Data);
  if (!d || d->StatusCode <= 0) return std::nullopt;
  return d->StatusCode;
}

base::Error ParseError(const base::Context& /*ctx*/, const base::log::LoggerPtr& logger,
                       const base::Error& err) {
  if (!err) return base::Error();
  if (const auto* sdk = dynamic_cast<const vik::SDKError*>(err.impl())) {
    orDefault(logger)->Warnf("ZELError", {base::log::String("error", maskEndpoints(err.Text()))});
    return mapSDKError(*sdk);
  }
  if (dynamic_cast<const base::http::TransportError*>(err.impl()) != nullptr) {
    orDefault(logger)->Warnf("NetWorkFailed",
                             {base::log::String("error", maskEndpoints(err.Text()))});
    return ErrNetworkFailed;
  }
  // A redirect the HTTP layer would not follow is no network failure and no service error,
  // but its cause (where it led, its query left out, or how many came in a row) is what the
  // user needs to see, as for a part transfer: the error goes on as it is.
  if (base::Is(err, base::http::ErrInsecureRedirect) ||
      base::Is(err, base::http::ErrTooManyRedirects)) {
    orDefault(logger)->Warnf("RedirectFailed",
                             {base::log::String("error", maskEndpoints(err.Text()))});
    return err;
  }
  return ErrUnkonwn;
}

bool NeedRetry(const base::Error& err) {
  if (!err) return false;
  for (const base::Error* transient :
       {&ErrNetworkFailed, &ErrCloudBusy, &ErrCloudFlowControl, &ErrServerServiceUnavailable,
        &ErrServiceUnavailable, &ErrTooManyRequests, &ErrServerSideTimeOut}) {
    if (err == *transient) return true;
  }
  return false;
}

}  // namespace zel
