/*
 * Turns a Request into one HTTP exchange and its reply into a Response. The DoRequest overloads
 * end in one that runs the exchange and then prints a log record for success and failure alike.
 * The exchange checks and escapes the request, takes a pooled client, publishes progress events
 * around the send and fills the log placeholders as it goes. The reply body is not read here: it
 * stays a stream that the caller drains, for example with ReadBody.
 */
#include "vik/request.h"

#include <fmt/format.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <map>
#include <vector>

#include "base/json/writer.h"
#include "base/text/text.h"
#include "vik/client_pool.h"
#include "vik/utils/logger.h"
#include "vik/utils/progress.h"

namespace vik {

// Wraps the send step of each request. The default hands the function back unchanged; a
// replacement can inspect the request, call the given function or answer in its place.
std::function<SendFunc(SendFunc)> hookDo = [](SendFunc send) { return send; };

debug::Printer& debugLog() {
  static debug::Printer printer = debug::Init("vik");
  return printer;
}

Request NewRequest() { return Request{}; }

namespace {

// Replaces credential values in what is shown (debug lines, the request log).
constexpr std::string_view kMask = "******";

// Sent when the caller gives no "user-agent" (the generated clients always do).
constexpr std::string_view kDefaultAgent = "vik-http-client/1.1";

// The result may be a view into `value`, so that string must outlive it.
std::string_view shown(std::string_view name, const std::string& value) {
  return base::http::IsCredentialHeader(name) ? kMask : std::string_view(value);
}

// Takes unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7f can have.
bool unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

std::string encodeQuery(const StringMap& query) {
  std::string out;
  for (const auto& [key, value] : query) {  // std::map: ascending byte order
    if (!out.empty()) out.push_back('&');
    out += base::text::QueryEscape(key);
    out.push_back('=');
    // An entry without a value keeps its key: {a: unset, b: "1"} gives "a=&b=1".
    out += base::text::QueryEscape(value.value_or(""));
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // The caller must test for -1 before combining digits.
  return -1;
}

bool isTokenChar(unsigned char c) {
  // NUL is excluded first because strchr would match it against the terminator of the list.
  return std::isalnum(c) || (c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr);
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return isTokenChar(c); });
}

// The URL as it goes on the wire: the path escaped where the caller left bytes that a path
// cannot hold (existing "%XX" escapes kept), the query kept as written except for blanks and
// bytes outside ASCII.
struct WireURL {
  std::string url;
  std::string escapedPath;  // "/" when empty
  std::string decodedPath;
  std::string rawQuery;
};

// Builds the URL and the path forms used for logging. "/a b%2fc" gives the escaped path
// "/a%20b%2fc" and the decoded path "/a b/c". Fails on a scheme other than http and https, which
// must already be in lower case, on a forbidden host character, on a control character and on a
// broken escape.
base::Result<WireURL> makeWireURL(const std::string& protocol, const std::string& domain,
                                  const std::string& pathAndQuery) {
  if (protocol != "http" && protocol != "https") {
    return base::Fail(base::Errorf("unsupported protocol scheme {:?}", protocol));
  }
  for (unsigned char c : domain) {
    if (c == '@') {
      // Not shown: what comes before "@" may be a password.
      return base::Fail(base::NewError("invalid host: user information is not allowed"));
    }
    // These characters would end the host part early and let the rest be taken as path, query or
    // fragment.
    if (c <= ' ' || c == 0x7f || std::strchr("/?#\\", c) != nullptr) {
      return base::Fail(base::Errorf("invalid host {:?}", domain));
    }
  }
  for (unsigned char c : pathAndQuery) {
    // NUL is refused here too, so the strchr test on path characters below never sees it.
    if (c < ' ' || c == 0x7f) return base::Fail(base::NewError("invalid control character in URL"));
  }
  WireURL w;
  const size_t q = pathAndQuery.find('?');
  std::string_view path = std::string_view(pathAndQuery).substr(0, q);
  if (q != std::string::npos) {
    for (unsigned char c : std::string_view(pathAndQuery).substr(q + 1)) {
      // Control characters are already refused, so this escapes blanks, and bytes above ASCII one
      // at a time: "é" in UTF-8 becomes "%C3%A9". A "%" passes through unchecked.
      if (c <= ' ' || c >= 0x7f) {
        w.rawQuery += fmt::format("%{:02X}", c);
      } else {
        w.rawQuery.push_back(static_cast<char>(c));
      }
    }
  }
  for (size_t i = 0; i < path.size(); ++i) {
    const unsigned char c = path[i];
    if (c == '%') {
      // Both digits must lie inside the path: "/%4" fails, "/%41" passes.
      if (i + 2 >= path.size()) {
        return base::Fail(base::Errorf("invalid URL escape {:?}", std::string(path.substr(i))));
      }
      int hi = hexValue(path[i + 1]);
      int lo = hexValue(path[i + 2]);
      if (hi < 0 || lo < 0) {
        return base::Fail(base::Errorf("invalid URL escape {:?}", std::string(path.substr(i, 3))));
      }
      w.escapedPath.append(path.substr(i, 3));
      w.decodedPath.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
      continue;
    }
    if (unreserved(c) || std::strchr("/!$&'()*+,;=:@", c) != nullptr) {
      w.escapedPath.push_back(static_cast<char>(c));
    } else {
      w.escapedPath += fmt::format("%{:02X}", c);
    }
    w.decodedPath.push_back(static_cast<char>(c));
  }
  w.url = fmt::format("{}://{}{}", protocol, domain, w.escapedPath);
  // A bare trailing "?" is kept even though the query after it is empty.
  if (!w.rawQuery.empty() || q != std::string::npos) w.url += "?" + w.rawQuery;
  // Done after the URL is built, so the URL itself gets no added slash; only the logged path shows
  // "/".
  if (w.escapedPath.empty()) w.escapedPath = "/";
  return w;
}

// Headers grouped by name (letter case ignored, first spelling kept), values in order.
using GroupedHeaders = std::vector<std::pair<std::string, std::vector<std::string>>>;

// "Set-Cookie: a" followed by "set-cookie: b" gives one entry "Set-Cookie" with the values a and
// b. Groups stand in order of first appearance; `index` maps the lower-case name to its place in
// `out`.
GroupedHeaders groupHeaders(const base::http::Headers& headers) {
  GroupedHeaders out;
  std::map<std::string, size_t> index;
  for (const auto& h : headers) {
    auto [it, fresh] = index.emplace(base::text::ToLower(h.name), out.size());
    if (fresh) out.emplace_back(h.name, std::vector<std::string>{});
    out[it->second].second.push_back(h.value);
  }
  return out;
}

// A compact JSON object of name to list of values, names in ascending byte order.
std::string headersJSON(const GroupedHeaders& headers, bool mask) {
  // Holds pointers into `headers`, so no value lists are copied.
  std::map<std::string, const std::vector<std::string>*> sorted;
  for (const auto& [name, values] : headers) sorted.emplace(name, &values);
  base::json::Writer w;
  w.BeginObject();
  for (const auto& [name, values] : sorted) {
    w.Key(name);
    w.BeginArray();
    for (const auto& v : *values) w.String(mask ? shown(name, v) : std::string_view(v));
    w.EndArray();
  }
  w.EndObject();
  return w.error() ? std::string() : w.Take();
}

std::string hostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  // The buffer starts zeroed and its last byte is never offered, so the text is terminated even if
  // the name is cut.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

// Picks the unit by size: 1500 microseconds give "1.500ms", 2000000 give "2.000s".
std::string durationText(std::chrono::steady_clock::duration d) {
  const double us = std::chrono::duration<double, std::micro>(d).count();
  if (us < 1000) return fmt::format("{:.3f}µs", us);
  if (us < 1e6) return fmt::format("{:.3f}ms", us / 1e3);
  return fmt::format("{:.3f}s", us / 1e6);
}

// Fills the request placeholders of the log record.
void putMsgToMap(utils::LogMsg& msg, const std::string& method, const base::http::Headers& headers,
                 const std::string& host, const WireURL& wire) {
  msg["{start_time}"] = utils::formatLocalTime(std::time(nullptr));
  msg["{pid}"] = std::to_string(getpid());
  msg["{host}"] = host;
  msg["{method}"] = method;
  msg["{uri}"] = wire.rawQuery.empty() ? wire.escapedPath : wire.escapedPath + "?" + wire.rawQuery;
  msg["{version}"] = "1.1";
  msg["{target}"] = wire.decodedPath + wire.rawQuery;
  msg["{hostname}"] = hostName();
  msg["{req_headers}"] = headersJSON(groupHeaders(headers), /*mask=*/true);
}

// The reply body: the exchange itself, read on the caller's thread.
class ResponseBody final : public Reader {
 public:
  // Takes sole ownership of the exchange, which therefore lives as long as the Response body does.
  explicit ResponseBody(std::unique_ptr<base::http::Response> response)
      : response_(std::move(response)) {}
  base::Result<size_t> Read(char* buf, size_t len) override { return response_->Read(buf, len); }
  base::Error Close() override {
    response_->Close();
    return {};
  }

 private:
  std::unique_ptr<base::http::Response> response_;
};

// Runs one exchange. The order matters: all checks come before the body is read, the client is
// fetched or a progress event goes out, so a refused request leaves no trace but its debug line
// and log record.
base::Result<Response> doRequest(const base::Context& ctx, Request& request,
                                 const RuntimeObject& runtime, utils::LogMsg& logMsg) {
  const debug::Printer& dbg = debugLog();

  // The defaults are written back into the caller's request, so the client factory below sees the
  // settled values too.
  request.Method = request.Method.value_or("GET");
  request.Protocol =
      request.Protocol ? base::text::ToLower(*request.Protocol) : std::string("http");
  // The "host" header alone decides the server. A Domain set by the caller is overwritten, or
  // cleared when that header has no value.
  if (auto host = request.Headers.find("host");
      host != request.Headers.end() && host->second.has_value()) {
    request.Domain = *host->second;
  } else {
    request.Domain.reset();
  }
  const std::string domain = request.Domain.value_or("");

  std::string pathAndQuery = request.Pathname.value_or("");
  if (std::string query = encodeQuery(request.Query); !query.empty()) {
    // "/x?y=1" with the query a=2 becomes "/x?y=1&a=2".
    pathAndQuery += (pathAndQuery.find('?') == std::string::npos ? "?" : "&") + query;
  }
  dbg("> {} {}", *request.Method,
      fmt::format("{}://{}{}", *request.Protocol, domain, pathAndQuery));

  // The HTTP request: what the HTTP layer would refuse is refused here, before anything is sent.
  if (!isToken(*request.Method)) {
    return base::Fail(base::Errorf("invalid method {:?}", *request.Method));
  }
  auto wire = makeWireURL(*request.Protocol, domain, pathAndQuery);
  if (!wire) return base::Fail(wire.error());
  for (const auto& [name, value] : request.Headers) {
    // A line break inside a value would start a new header line. The explicit length 3 is needed
    // because the set itself contains a NUL. Entries without a value are not checked, as they are
    // not sent.
    if (value && (!isToken(name) ||
                  value->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)) {
      return base::Fail(base::Errorf("invalid header field {:?}", name));
    }
  }
  base::http::Request httpRequest;
  httpRequest.method = *request.Method;
  httpRequest.url = wire->url;
  if (request.Body) {
    // The runtime's bodies are texts held in memory (JSON, forms): sending them whole gives the
    // request its Content-Length.
    auto body = ReadAll(*request.Body);
    if (!body) return base::Fail(base::Wrap(body.error(), "read request body"));
    httpRequest.body = std::move(*body);
  }

  // The pooled client of this option set and host, built once.
  std::shared_ptr<base::http::Client> client;
  {
    // The entry's mutex covers only the check and the build, so two threads cannot both build its
    // client. A failed build leaves ifInit false and the next request tries again. The shared
    // pointer is copied out, so the send itself runs without the lock.
    std::shared_ptr<vikClient> entry = getVikClient(runtime.getClientTag(domain));
    std::lock_guard lock(entry->Mutex);
    if (!entry->ifInit) {
      auto made = newHttpClient(request, runtime);
      if (!made) return base::Fail(made.error());
      entry->httpClient = std::move(*made);
      entry->ifInit = true;
    }
    client = entry->httpClient;
  }

  // Every entry with a value except the caller's "content-length" (the HTTP layer sets the
  // length of the body it sends). `copied` is what the request carries, Host included; the
  // server's name travels in the URL, so no Host line of its own goes out.
  base::http::Headers copied;
  for (const auto& [name, value] : request.Headers) {
    if (!value || base::text::ToLower(name) == "content-length") continue;
    // The two common names get their usual spelling; others go out as the caller wrote them.
    std::string wireName = name == "host" ? "Host" : name == "user-agent" ? "User-Agent" : name;
    dbg("> {}: {}", wireName, shown(wireName, *value));
    if (base::text::ToLower(name) != "host") httpRequest.headers.push_back({wireName, *value});
    copied.push_back({std::move(wireName), *value});
  }

  if (!base::http::FindHeader(httpRequest.headers, "User-Agent")) {
    httpRequest.headers.push_back({"User-Agent", std::string(kDefaultAgent)});
  }

  int64_t contentLength = 0;
  if (auto it = request.Headers.find("content-length"); it != request.Headers.end() && it->second) {
    const std::string& text = *it->second;
    int64_t v = 0;
    // Used for progress events only. The whole text must be a number: "12" gives 12, while "12a"
    // leaves 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec == std::errc() && end == text.data() + text.size()) contentLength = v;
  }

  utils::ProgressListener* listener = runtime.Listener.get();
  // From here on, each return is preceded by a failed or completed event, so a listener sees the
  // transfer end.
  auto started = utils::NewProgressEvent(utils::TransferStartedEvent, 0, contentLength, 0);
  utils::PublishProgress(listener, &started);

  // Must run before the send, which moves httpRequest away; it also means a failed send still has
  // its request placeholders filled.
  putMsgToMap(logMsg, httpRequest.method, copied, domain, *wire);
  const auto start = std::chrono::steady_clock::now();

  // The lambda holds its own reference to the client, so the client stays alive as long as the
  // wrapped function does.
  SendFunc send = hookDo([client](const base::Context& c, base::http::Request r) {
    return client->Send(c, std::move(r));
  });
  auto reply = send(ctx, std::move(httpRequest));

  logMsg["{cost}"] = durationText(std::chrono::steady_clock::now() - start);
  // Without a tracker the events report 0 bytes done.
  const int64_t consumed = runtime.Tracker ? runtime.Tracker->CompletedBytes.load() : 0;

  if (!reply) {
    auto failed = utils::NewProgressEvent(utils::TransferFailedEvent, consumed, contentLength, 0);
    utils::PublishProgress(listener, &failed);
    return base::Fail(reply.error());
  }
  auto completed =
      utils::NewProgressEvent(utils::TransferCompletedEvent, consumed, contentLength, 0);
  // Marks the return of the send; the reply body may still be unread at this point.
  utils::PublishProgress(listener, &completed);

  std::unique_ptr<base::http::Response> httpResponse = std::move(*reply);
  Response response;
  response.StatusCode = httpResponse->status_code;
  response.StatusMessage = httpResponse->status_text;
  const GroupedHeaders replyHeaders = groupHeaders(httpResponse->headers);
  logMsg["{code}"] = std::to_string(httpResponse->status_code);
  logMsg["{res_headers}"] = headersJSON(replyHeaders, /*mask=*/false);

  dbg("< HTTP/1.1 {}", httpResponse->status_text);
  for (const auto& [name, values] : replyHeaders) {
    std::string joined;
    for (const auto& v : values) joined += v;
    dbg("< {}: {}", name, joined);
    // Names are stored in lower case, and of a repeated header only the first value is kept; the
    // debug line above shows the values joined.
    if (!values.empty()) response.Headers.emplace(base::text::ToLower(name), values.front());
  }
  // Comes last because it gives the exchange away; status and headers were copied out before.
  response.Body = std::make_shared<ResponseBody>(std::move(httpResponse));
  return response;
}

}  // namespace

// Drains the stream in pieces of up to 512 bytes until a read returns 0, then closes it. No body
// gives an empty text, and a failed read discards what was collected so far.
base::Result<std::string> Response::ReadBody() {
  if (!Body) return std::string();
  std::string out;
  char buf[512];
  for (;;) {
    auto n = Body->Read(buf, sizeof buf);
    if (!n) {
      (void)Body->Close();  // the read's failure is the one to report
      return base::Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  // Every byte is in: a failure to close the spent stream cannot spoil them.
  (void)Body->Close();
  return out;
}

// The log record is printed even when the request was refused early; the placeholders of steps not
// reached then keep what InitLogMsg left.
base::Result<Response> DoRequest(const base::Context& ctx, Request& request,
                                 const RuntimeObject& runtime) {
  utils::LogMsg logMsg;
  utils::InitLogMsg(logMsg);
  auto result = doRequest(ctx, request, runtime, logMsg);
  utils::PrintLog(runtime.Logger.get(), logMsg, result ? base::Error() : result.error());
  return result;
}

base::Result<Response> DoRequest(const base::Context& ctx, Request& request,
                                 const base::json::Value& runtime) {
  // The converted options are a temporary that lives until the call returns, which covers the
  // whole exchange.
  return DoRequest(ctx, request, NewRuntimeObject(runtime));
}

base::Result<Response> DoRequest(Request& request, const RuntimeObject& runtime) {
  // The background context stands in for callers that pass none.
  return DoRequest(base::Context::Background(), request, runtime);
}

base::Result<Response> DoRequest(Request& request, const base::json::Value& runtime) {
  return DoRequest(base::Context::Background(), request, NewRuntimeObject(runtime));
}

}  // namespace vik
