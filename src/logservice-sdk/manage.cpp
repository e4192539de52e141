#include "logservice-sdk/manage.h"

#include <algorithm>

#include "base/text/text.h"

namespace logservicesdk {

namespace {

// Reads the status-200 response whole and releases it.
Reply readReply(base::http::Response& r) {
  Reply out;
  out.headers = r.headers;
  auto text = r.ReadAll();
  if (text) {
    out.body = std::move(*text);
  } else {
    out.readError = text.error();
  }
  r.Close();
  return out;
}

// The call's header map: its set, then its further headers; a further header with CR or LF
// fails the call before anything is sent.
base::Result<HeaderMap> callHeaders(const Call& call) {
  HeaderMap h = Headers(call.headers, call.body ? call.body->size() : 0, call.deflate);
  for (const auto& [name, value] : call.extra) {
    if (auto err = CheckHeader(name, value)) return base::Fail(err);
    h[name] = value;
  }
  return h;
}

}  // namespace

HeaderMap Headers(HeaderSet set, size_t bodySize, bool deflate) {
  HeaderMap h;
  switch (set) {
    case HeaderSet::JSONBody:
      h["Content-Type"] = "application/json";
      h["x-log-bodyrawsize"] = std::to_string(bodySize);
      break;
    case HeaderSet::EmptyBody:
      h["x-log-bodyrawsize"] = "0";
      h["Content-Type"] = "application/json";
      break;
    case HeaderSet::Bare:
      h["x-log-bodyrawsize"] = "0";
      break;
  }
  if (deflate) h["Accept-Encoding"] = "deflate";
  return h;
}

std::string EscapeSegment(std::string_view segment) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(segment.size());
  for (char ch : segment) {
    auto c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string ResourcePath(std::initializer_list<std::string_view> segments) {
  if (segments.size() == 0) return "/";
  std::string out;
  for (std::string_view s : segments) out += "/" + EscapeSegment(s);
  return out;
}

std::string OrderedQuery(const QueryParams& params) {
  std::string out;
  for (const auto& [name, value] : params) {
    out += out.empty() ? "?" : "&";
    out += base::text::QueryEscape(name) + "=" + base::text::QueryEscape(value);
  }
  return out;
}

std::string FormQuery(QueryParams params) {
  std::stable_sort(params.begin(), params.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  return OrderedQuery(params);
}

base::Error CheckHeader(std::string_view name, std::string_view value) {
  if (!base::http::IsToken(name)) return base::Errorf("bad header name \"{}\"", name);
  if (base::http::IsHeaderValue(value)) return {};
  return base::Errorf("header \"{}\" holds CR, LF or NUL", name);
}

std::optional<std::string> Reply::Header(std::string_view name) const {
  return base::http::FindHeader(headers, name);
}

base::Result<Reply> Send(Client& client, std::string_view project, const Call& call) {
  auto headers = callHeaders(call);
  if (!headers) return base::Fail(headers.error());
  auto resp =
      client.request(project, call.method, call.uri, *headers, call.body ? &*call.body : nullptr);
  if (!resp) return base::Fail(resp.error());
  return readReply(**resp);
}

base::Result<Reply> Send(LogProject& project, const Call& call) {
  auto headers = callHeaders(call);
  if (!headers) return base::Fail(headers.error());
  auto resp = project.request(call.method, call.uri, *headers, call.body ? &*call.body : nullptr);
  if (!resp) return base::Fail(resp.error());
  return readReply(**resp);
}

}  // namespace logservicesdk
