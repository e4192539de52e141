/*
 * Carries calls on the log service to HTTP as signed requests and turns each reply into a response
 * or an error. Management calls go through Client::request, which makes one attempt. Log-store
 * writes first copy the client's fields into a LogProject or LogStore handle, whose request
 * repeats realRequest on the ticks of RetryWithCondition. Both paths sign the headers, then send
 * through sendDumped, on the caller's HTTP client if there is one and otherwise on one from a
 * process-wide cache. The credentials are the state that can change while the client is shared, so
 * they are copied under accessKeyLock.
 */
#include "logservice-sdk/client.h"

#include <re2/re2.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/text/text.h"
#include "logservice-sdk/diag_logger.h"
#include "logservice-sdk/manage.h"

namespace logservicesdk {

// Client::request reads this on every call, but a handle reads it only in parseEndpoint, so a
// handle keeps the scheme it was parsed with.
std::atomic<bool> GlobalForceUsingHTTP{false};
// Turning this off stops repeats after server statuses; a GET that failed in transport is still
// repeated.
std::atomic<bool> RetryOnServerErrorEnabled{true};
std::function<base::Result<std::shared_ptr<base::http::Client>>(
    const base::http::TransportOptions&)>
    hookNewHTTPClient;

namespace {

// Callers match with PartialMatch, so the address may sit anywhere in the host and a port may
// follow it. The numbers are not range-checked: four dotted groups of one to three digits are
// enough.
const RE2& ipRegex() {
  // Never destroyed: producer threads may still use it while static objects go at exit.
  static const RE2& re = *new RE2(R"(\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3}.*)");
  return re;
}

// HTTP clients shared by every handle with the same proxy and time limit, so that connections
// are reused across operations (address endpoints included).
base::Result<std::shared_ptr<base::http::Client>> sharedHTTPClient(
    const std::string& proxy, std::chrono::milliseconds timeout) {
  base::http::TransportOptions o;
  o.total_timeout = timeout;
  o.http_proxy = proxy;
  o.max_idle_per_host = 64;
  // The hook is asked on every call, ahead of the cache, so what it returns is never stored here.
  if (hookNewHTTPClient) return hookNewHTTPClient(o);
  // Never destroyed: producer threads may still use it while static objects go at exit.
  static std::mutex& mu = *new std::mutex;  // guards clients
  static auto& clients =
      *new std::map<std::pair<std::string, int64_t>, std::shared_ptr<base::http::Client>>;
  // Held while the client is built too, so two threads asking for the same proxy and time limit
  // cannot each make one. A failed build is not stored, and the next call tries again.
  std::lock_guard lock(mu);
  auto key = std::make_pair(proxy, static_cast<int64_t>(timeout.count()));
  if (auto it = clients.find(key); it != clients.end()) return it->second;
  auto c = base::http::Client::New(o);
  if (!c) return base::Fail(c.error());
  clients.emplace(key, *c);
  return *c;
}

// "x-log-apiversion" -> "X-Log-Apiversion", as the HTTP layer writes header names.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // The cast to unsigned char is required: toupper and tolower are undefined for negative values
    // other than EOF, which a plain char above 127 can be.
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

// Project names become the first label of the host: anything but a plain label could send the
// signed request elsewhere.
bool validProjectName(std::string_view name) {
  // An empty name passes, because it means a request to the service host with no project label.
  // "my-proj_1" passes; "a.b", "a/b" and "a@b" do not.
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// The debug dump of a request: credentials and the body never appear.
std::string dumpRequest(std::string_view method, const std::string& url, const HeaderMap& headers,
                        const std::string* body) {
  std::string out = std::string(method) + " " + url + "\n";
  for (const auto& [name, value] : headers) {
    bool secret = base::http::IsCredentialHeader(name);
    out += canonicalHeaderKey(name) + ": " + (secret ? "***" : value) + "\n";
  }
  out += "\n";
  // Only the size is written, for example "<12 bytes>"; a null body adds nothing, while an empty
  // one gives "<0 bytes>".
  if (body) out += "<" + std::to_string(body->size()) + " bytes>";
  return out;
}

}  // namespace

std::map<std::string, std::vector<std::string>> headerLists(const base::http::Headers& h) {
  std::map<std::string, std::vector<std::string>> out;
  // Names that differ only in case end up under one key, with their values in the order they
  // arrived.
  for (const auto& [name, value] : h) out[canonicalHeaderKey(name)].push_back(value);
  return out;
}

namespace {

// Sends one request, with the debug dumps of the request and of a status-200 reply; the
// response is returned whatever its status.
base::Result<std::unique_ptr<base::http::Response>> sendDumped(base::http::Client& client,
                                                               const base::Context& ctx,
                                                               base::http::Request req,
                                                               const HeaderMap& headers,
                                                               const std::string* body) {
  if (GlobalDebugLevel > 4) {
    LogAt(Logger(), "info",
          {"msg", "HTTP Request:\n" + dumpRequest(req.method, req.url, headers, body)});
  }
  // The request is moved away here, so its dump has to be written before this call.
  auto resp = client.Send(ctx, std::move(req));
  if (!resp) return base::Fail(resp.error());
  if ((*resp)->status_code == 200 && GlobalDebugLevel > 4) {
    LogAt(Logger(), "info", {"msg", "HTTP Response:\n" + (*resp)->status_text});
  }
  return std::move(*resp);
}

// Gives the HTTP status held in either error type, or 0 when the failure has none, as with a
// transport failure. 0 lies outside every status range that LogProject::request repeats.
int errorHTTPCode(const base::Error& err) {
  if (auto* e = base::As<Error>(err)) return e->HTTPCode;
  if (auto* b = base::As<BadResponseError>(err)) return b->HTTPCode;
  return 0;
}

}  // namespace

// ---- Client ----

Credentials Client::credentials() const {
  // Copying all three under one lock keeps a key from being paired with the secret or token of
  // another set. Signing then works on the copy, with the lock released.
  std::shared_lock lock(accessKeyLock);
  return {AccessKeyID, AccessKeySecret, SecurityToken};
}

void Client::SetUserAgent(std::string userAgent) { UserAgent = std::move(userAgent); }
void Client::SetHTTPClient(std::shared_ptr<base::http::Client> client) {
  HTTPClient = std::move(client);
}

void Client::ResetAccessKeyToken(std::string accessKeyID, std::string accessKeySecret,
                                 std::string securityToken) {
  // The exclusive side waits for readers in the middle of a copy. Handles already made hold their
  // own copies and go on with the old credentials.
  std::unique_lock lock(accessKeyLock);
  AccessKeyID = std::move(accessKeyID);
  AccessKeySecret = std::move(accessKeySecret);
  SecurityToken = std::move(securityToken);
}

// A handle copies the context when it is made, so a new one reaches later operations only.
void Client::SetRequestContext(base::Context ctx) { RequestContext = std::move(ctx); }

base::Error Client::Close() { return {}; }

std::shared_ptr<Client> CreateNormalInterface(std::string endpoint, std::string accessKeyID,
                                              std::string accessKeySecret,
                                              std::string securityToken) {
  auto c = std::make_shared<Client>();
  c->Endpoint = std::move(endpoint);
  c->AccessKeyID = std::move(accessKeyID);
  c->AccessKeySecret = std::move(accessKeySecret);
  c->SecurityToken = std::move(securityToken);
  return c;
}

base::Error Client::PutLogs(const std::string& project, const std::string& logstore,
                            const LogGroup& lg) {
  // A new handle is made for every call, so each write starts from the client's current
  // credentials.
  return convertLogstore(*this, project, logstore).PutLogs(lg);
}

base::Error Client::PostLogStoreLogs(const std::string& project, const std::string& logstore,
                                     const LogGroup& lg,
                                     const std::optional<std::string>& hashKey) {
  return convertLogstore(*this, project, logstore).PostLogStoreLogs(lg, hashKey);
}

base::Error Client::PutLogsWithCompressType(const std::string& project, const std::string& logstore,
                                            const LogGroup& lg, int compressType) {
  LogStore s = convertLogstore(*this, project, logstore);
  // The type is checked before anything is sent; a refused one ends the call with no request made.
  if (auto err = s.SetPutLogCompressType(compressType)) return err;
  return s.PutLogs(lg);
}

base::Error Client::PutRawLogWithCompressType(const std::string& project,
                                              const std::string& logstore,
                                              std::string_view rawLogData, int compressType) {
  LogStore s = convertLogstore(*this, project, logstore);
  if (auto err = s.SetPutLogCompressType(compressType)) return err;
  return s.PutRawLog(rawLogData);
}

// ---- management requests ----

base::Result<std::unique_ptr<base::http::Response>> Client::request(std::string_view project,
                                                                    std::string_view method,
                                                                    std::string_view uri,
                                                                    HeaderMap& headers,
                                                                    const std::string* body) {
  if (!headers.contains("x-log-bodyrawsize")) {
    return base::Fail(base::NewError("Can't find 'x-log-bodyrawsize' header"));
  }
  // Checked before the name is joined to the host below, so a bad name never reaches the signature
  // or the URL.
  if (!validProjectName(project)) {
    return base::Fail(base::Errorf("invalid project name \"{}\"", project));
  }
  // A bare host is reached over HTTPS, as the handles do: credentials and signed requests do
  // not travel in the clear unless the endpoint asks for plain HTTP.
  bool secure = true;
  std::string host = Endpoint;
  if (Endpoint.starts_with("https://")) {
    host = Endpoint.substr(8);
  } else if (Endpoint.starts_with("http://")) {
    secure = false;
    host = Endpoint.substr(7);
  }
  // Project "p1" on host "h" gives "p1.h"; an empty project leaves "h", the service host.
  if (!project.empty()) host = std::string(project) + "." + host;
  Credentials creds = credentials();
  if (auto err = signRequest(headers, method, uri, body, creds, UserAgent)) {
    return base::Fail(err);
  }
  // Set after signing and by assignment, so it replaces any Host entry already in the map. The
  // check that follows then covers the host as well as whatever signing put in the headers.
  headers["Host"] = host;
  for (const auto& [name, value] : headers) {
    if (auto err = CheckHeader(name, value)) return base::Fail(err);
  }

  base::http::Request req;
  req.method = std::string(method);
  req.url = (secure && !GlobalForceUsingHTTP ? "https://" : "http://") + host + std::string(uri);
  for (const auto& [name, value] : headers) {
    // The HTTP layer writes the host of the URL, which is this one.
    if (name == "Host") continue;
    req.headers.push_back({canonicalHeaderKey(name), value});
  }
  if (body) req.body = *body;
  // The local shared_ptr keeps the HTTP client alive until the request is done.
  std::shared_ptr<base::http::Client> client = HTTPClient;
  if (!client) {
    // No proxy and the default 60 s limit; RequestTimeOut is not consulted on this path.
    auto shared = sharedHTTPClient("", defaultRequestTimeout);
    if (!shared) return base::Fail(shared.error());
    client = *shared;
  }
  auto resp = sendDumped(*client, RequestContext, std::move(req), headers, body);
  if (!resp) return base::Fail(resp.error());
  auto& r = *resp;
  if (r->status_code == 200) return std::move(r);
  // The status already makes the call a failure: a body that does not arrive whole leaves the
  // record with what arrived, and one that is not JSON leaves the code and message empty; the
  // status and request ID still reach the caller.
  std::string text;
  (void)r->ReadAllInto(text);
  r->Close();
  // Required by decodeErrorBody but not looked at here: unlike realRequest, this path returns an
  // Error even for a body that does not decode.
  bool complete = false;
  Error e =
      decodeErrorBody(r->status_code, text,
                      base::http::FindHeader(r->headers, "x-log-requestid").value_or(""), complete);
  return base::Fail(base::MakeError<Error>(std::move(e)));
}

// ---- handles ----

LogProject LogProject::New(std::string name, std::string endpoint, std::string accessKeyID,
                           std::string accessKeySecret) {
  LogProject p;
  p.Name = std::move(name);
  p.Endpoint = std::move(endpoint);
  p.AccessKeyID = std::move(accessKeyID);
  p.AccessKeySecret = std::move(accessKeySecret);
  p.retryTimeout_ = defaultRetryTimeout;
  // Must follow the assignments of Name and Endpoint, from which the base URL is built.
  p.parseEndpoint();
  return p;
}

// Takes no lock itself, so the caller must hold accessKeyLock. LogProject::New has already parsed
// the endpoint when the rest is filled in, so the proxy it may have set is undone for a client
// with its own HTTP client.
LogProject convertLocked(const Client& c, std::string_view project) {
  LogProject p =
      LogProject::New(std::string(project), c.Endpoint, c.AccessKeyID, c.AccessKeySecret);
  p.SecurityToken = c.SecurityToken;
  p.UserAgent = c.UserAgent;
  if (c.HTTPClient) {
    // The client's own HTTP client replaces the proxy one: requests go to the base URL.
    p.ownClient_ = c.HTTPClient;
    p.proxy_.clear();
  }
  // A timeout cannot be set on a caller's own HTTP client from here; it keeps its own.
  if (c.RequestTimeOut.count() != 0) p.timeout_ = c.RequestTimeOut;
  // Zero keeps the 90 s that LogProject::New put in.
  if (c.RetryTimeOut.count() != 0) p.retryTimeout_ = c.RetryTimeOut;
  p.backOff_ = c.RetryBackOff;
  p.ctx_ = c.RequestContext;
  // Only the pointer is copied: the clock must outlive the handle.
  p.clock_ = c.Clock;
  p.retryWait_ = c.RetryWait;
  return p;
}

LogProject convert(const Client& c, std::string_view project) {
  std::shared_lock lock(c.accessKeyLock);
  return convertLocked(c, project);
}

LogStore convertLogstore(const Client& c, std::string_view project, std::string_view logstore) {
  std::shared_lock lock(c.accessKeyLock);
  LogStore s;
  // Calls convertLocked and not convert, because taking a shared_mutex again on a thread that
  // already holds it is undefined behaviour.
  s.project = convertLocked(c, project);
  s.Name = std::string(logstore);
  s.putLogCompressType = Compress_LZ4;
  return s;
}

void LogProject::parseEndpoint() {
  std::string scheme = "https";
  std::string host = Endpoint;
  if (Endpoint.starts_with("http://")) {
    scheme = "http";
    host = Endpoint.substr(7);
  } else if (Endpoint.starts_with("https://")) {
    host = Endpoint.substr(8);
  }
  if (GlobalForceUsingHTTP || UsingHTTP) scheme = "http";
  proxy_.clear();
  // For an address endpoint and the name "p1", requests name the host "p1." plus the address but
  // are sent to the address itself as proxy. A caller's own HTTP client gets no proxy from here.
  if (RE2::PartialMatch(host, ipRegex()) && !ownClient_) proxy_ = scheme + "://" + host;
  baseURL_ = Name.empty() ? scheme + "://" + host : scheme + "://" + Name + "." + host;
}

const std::string& LogProject::getBaseURL() {
  // A parsed base URL holds at least the scheme, so empty means not parsed yet. After a change to
  // Name, Endpoint or UsingHTTP, parseEndpoint has to be called again for it to take effect.
  if (baseURL_.empty()) parseEndpoint();
  return baseURL_;
}

base::Result<std::shared_ptr<base::http::Client>> LogProject::httpClient() {
  if (ownClient_) return ownClient_;
  return sharedHTTPClient(proxy_, timeout_);
}

base::Result<std::unique_ptr<base::http::Response>> LogProject::realRequest(
    std::string_view method, std::string_view uri, HeaderMap& headers, const std::string* body) {
  if (!headers.contains("x-log-bodyrawsize")) {
    return base::Fail(NewClientError(base::NewError("Can't find 'x-log-bodyrawsize' header")));
  }
  const std::string& base = getBaseURL();
  Credentials creds{AccessKeyID, AccessKeySecret, SecurityToken};
  // Runs again on every attempt with the same header map, so each repeat is signed anew over what
  // the last attempt left there.
  if (auto err = signRequest(headers, method, uri, body, creds, UserAgent)) {
    return base::Fail(NewClientError(err));
  }

  base::http::Request req;
  req.method = std::string(method);
  req.url = base + std::string(uri);
  for (const auto& [name, value] : headers) {
    req.headers.push_back({canonicalHeaderKey(name), value});
  }
  // Copied, not moved: a later attempt sends the same body again.
  if (body) req.body = *body;
  auto client = httpClient();
  if (!client) return base::Fail(NewClientError(client.error()));
  auto resp = sendDumped(**client, ctx_, std::move(req), headers, body);
  // Passed on unwrapped, so that request can recognise a TransportError and repeat a GET.
  if (!resp) return base::Fail(resp.error());
  auto& r = *resp;
  if (r->status_code == 200) return std::move(r);
  auto text = r->ReadAll();
  r->Close();
  if (!text) {
    // The status goes into the error even though the body was lost, so errorHTTPCode still finds
    // it and a 503 can still be repeated.
    return base::Fail(
        NewBadResponseError(text.error().Text(), headerLists(r->headers), r->status_code));
  }
  bool complete = false;
  Error e =
      decodeErrorBody(r->status_code, *text,
                      base::http::FindHeader(r->headers, "x-log-requestid").value_or(""), complete);
  // A reply that does not decode as a complete service error, such as a proxy's HTML page, is kept
  // whole in a BadResponseError with its headers.
  if (!complete) {
    return base::Fail(NewBadResponseError(*text, headerLists(r->headers), r->status_code));
  }
  return base::Fail(base::MakeError<Error>(std::move(e)));
}

base::Result<std::unique_ptr<base::http::Response>> LogProject::request(std::string_view method,
                                                                        std::string_view uri,
                                                                        HeaderMap& headers,
                                                                        const std::string* body) {
  if (!validProjectName(Name)) {
    return base::Fail(base::Errorf("invalid project name \"{}\"", Name));
  }
  if (retryTimeout_.count() == 0) {
    // The caller's own HTTP client stays: only an unset one falls back to the shared one.
    retryTimeout_ = defaultRetryTimeout;
    parseEndpoint();
  }
  const base::Clock& clock = clock_ ? *clock_ : base::RealClock();
  // One deadline for all attempts and waits together. It is checked before an attempt, not during
  // one: an attempt begun at 89 s of 90 may run for its full 60 s limit.
  auto deadline = clock.SteadyNow() + retryTimeout_;
  platform::backoff::ExponentialBackOff backOff(backOff_, {}, &clock);
  std::unique_ptr<base::http::Response> out;
  base::Error err = RetryWithCondition(
      deadline, backOff,
      [&]() -> AttemptResult {
        auto resp = realRequest(method, uri, headers, body);
        if (resp) {
          out = std::move(*resp);
          return {false, {}};
        }
        int code = errorHTTPCode(resp.error());
        bool retry = false;
        // A GET changes nothing on the service, so it is repeated after a transport failure and
        // any 5xx. Other methods are repeated only on 500, 502 and 503: a 504 or a broken
        // connection leaves open whether the write took effect.
        if (method == "GET") {
          retry = base::As<base::http::TransportError>(resp.error()) != nullptr ||
                  (RetryOnServerErrorEnabled && code >= 500 && code <= 599);
        } else {
          retry = RetryOnServerErrorEnabled && (code == 500 || code == 502 || code == 503);
        }
        return {retry, resp.error()};
      },
      ctx_, &clock, retryWait_);
  if (err) return base::Fail(err);
  return out;
}

base::Error RetryWithCondition(std::chrono::steady_clock::time_point deadline,
                               platform::backoff::ExponentialBackOff& backOff,
                               const std::function<AttemptResult()>& attempt,
                               const base::Context& ctx, const base::Clock* clock,
                               const RetryWaitFunc& wait) {
  const base::Clock& c = clock ? *clock : base::RealClock();
  auto sleep = [&](std::chrono::nanoseconds d) {
    return wait ? wait(ctx, d) : static_cast<bool>(ctx.SleepFor(d));
  };
  base::Error last;
  auto deadlineError = [&] {
    return base::WithText(base::ErrDeadlineExceeded,
                          fmt::format("stopped retrying err: {}: context deadline exceeded", last));
  };
  // Ticks follow a schedule and are not counted from the end of an attempt. With a first back-off
  // of 500 ms, an attempt that took 100 ms is followed by a 400 ms wait, and one that took 700 ms
  // by the next attempt at once.
  auto tick = c.SteadyNow();
  for (;;) {
    auto now = c.SteadyNow();
    if (now >= deadline) return deadlineError();
    if (tick > now) {
      // The wait is cut at the deadline: with the next tick at 95 s and the deadline at 90 s, it
      // wakes at 90 s and the check below ends the operation without another attempt.
      if (sleep(std::min(tick, deadline) - now)) return last ? last : ctx.Err();
      if (c.SteadyNow() >= deadline) return deadlineError();
    }
    AttemptResult r = attempt();
    last = r.err;
    // Success also leaves here, with an empty error.
    if (!r.retry) return r.err;
    // This local hides the parameter of the same name; the sleep lambda above has already captured
    // the parameter.
    auto wait = backOff.NextBackOff();
    if (!wait) return last;
    tick += *wait;
  }
}

}  // namespace logservicesdk
