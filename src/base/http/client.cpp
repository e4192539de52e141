// The libcurl Client.
//
// Connections. libcurl cannot share one connection cache between threads safely (the share
// interface's connection cache is documented as unsafe for concurrent threads), so the cache is
// kept by this layer instead: a Handle is one easy handle driven by a multi handle of its own,
// and that multi handle keeps the one connection its last exchange used (MAXCONNECTS 1). Idle
// handles wait in the Client's pool under the scheme, host and port they are connected to; an
// exchange takes one for its host (most recently used first) or makes a new one, and gives it
// back when the reply was read to its end. So max_idle_per_host and max_idle_conns count idle
// connections exactly as they count idle handles. DNS answers and TLS sessions are shared
// between the handles of a Client through a share handle.
//
// An exchange runs on the caller's thread: Send drives the multi handle until the final reply's
// headers are in; Read drives it until body bytes are buffered. The write callback pauses the
// transfer while more than kBufferBound bytes wait unread. Waits are curl_multi_poll slices
// bounded by the Context's deadline and the client's total time limit, and a stop callback on
// the Context's stop token wakes the poll, so cancellation is noticed at once.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <stop_token>

#include "base/http/http.h"
#include "base/http/pem.h"
#include "base/text/text.h"

namespace base::http {
namespace {

using Clock = std::chrono::steady_clock;

// Unread body bytes above which the transfer is paused until the caller reads.
constexpr size_t kBufferBound = 256 * 1024;
// libcurl's receive and send buffers.
constexpr long kCurlBufferSize = 128 * 1024;
// Body bytes of a redirect reply read (and dropped) to keep its connection; a longer body
// closes the connection instead.
constexpr size_t kRedirectDrainLimit = 64 * 1024;
// Longest single wait; cancellation wakes the wait earlier.
constexpr std::chrono::milliseconds kPollSlice{1000};
// "No limit" for libcurl's connect timeout, whose 0 means its built-in 300 seconds.
constexpr long kNoConnectTimeout = 0x7fffffffL;

void curlGlobalInit() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// The shared checks of names and values (base/text, base/http/http.h).
constexpr auto& equalFold = text::EqualFold;
constexpr auto& isToken = IsToken;

// ---------------------------------------------------------------------------------------------
// URLs

struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;

std::optional<std::string> urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (curl_url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return std::nullopt;
  std::string s(p);
  curl_free(p);
  return s;
}

// One request target.
struct Target {
  std::string url;       // as handed to libcurl
  std::string scheme;    // "http" or "https"
  std::string hostPort;  // lower-case host and port, the port always given
  std::string shown;     // scheme, host, port and path: what error texts show
  std::string key() const { return scheme + "://" + hostPort; }
};

// Parses `url`, relative to `base` when that is given. The URL's text is kept as given for the
// first request: a presigned URL's signature covers its exact bytes.
Result<Target> parseTarget(const std::string& url, const Target* base) {
  UrlPtr u(curl_url());
  if (!u) return Fail(NewError("out of memory"));
  if (base && curl_url_set(u.get(), CURLUPART_URL, base->url.c_str(), 0) != CURLUE_OK) {
    return Fail(NewError("invalid base URL"));
  }
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) return Fail(Errorf("invalid URL: {}", curl_url_strerror(rc)));
  Target t;
  t.scheme = text::ToLower(urlPart(u.get(), CURLUPART_SCHEME).value_or(""));
  if (t.scheme != "http" && t.scheme != "https") {
    return Fail(Errorf("unsupported protocol scheme \"{}\"", t.scheme));
  }
  std::string host = text::ToLower(urlPart(u.get(), CURLUPART_HOST).value_or(""));
  if (host.empty()) return Fail(NewError("invalid URL: no host"));
  std::string port = urlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  t.hostPort = host + ":" + port;
  t.shown = t.scheme + "://" + host;
  if (urlPart(u.get(), CURLUPART_PORT)) t.shown += ":" + port;
  t.shown += urlPart(u.get(), CURLUPART_PATH).value_or("/");
  if (base) {
    auto full = urlPart(u.get(), CURLUPART_URL);
    if (!full) return Fail(NewError("invalid URL"));
    t.url = *full;
  } else {
    t.url = url;
  }
  return t;
}

// A proxy URL taken apart: `url` without user information, and the decoded credentials.
struct ProxyUrl {
  std::string scheme, host, port;
  std::optional<std::string> user;
  std::string password;
};

Result<ProxyUrl> parseProxy(const std::string& text, const char* what) {
  UrlPtr u(curl_url());
  if (!u) return Fail(NewError("out of memory"));
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(),
                              CURLU_NON_SUPPORT_SCHEME | CURLU_DEFAULT_SCHEME);
  // The text is not repeated: it may hold a password.
  if (rc != CURLUE_OK) return Fail(Errorf("invalid {} URL: {}", what, curl_url_strerror(rc)));
  ProxyUrl p;
  p.scheme = text::ToLower(urlPart(u.get(), CURLUPART_SCHEME).value_or("http"));
  p.host = urlPart(u.get(), CURLUPART_HOST).value_or("");
  if (p.host.empty()) return Fail(Errorf("invalid {} URL: no host", what));
  p.port = urlPart(u.get(), CURLUPART_PORT).value_or("");
  p.user = urlPart(u.get(), CURLUPART_USER, CURLU_URLDECODE);
  p.password = urlPart(u.get(), CURLUPART_PASSWORD, CURLU_URLDECODE).value_or("");
  return p;
}

// The SOCKS5 proxy as libcurl takes it, credentials inside; host names are resolved by the
// proxy ("socks5h").
Result<std::string> socksUrl(const ProxyUrl& p) {
  UrlPtr u(curl_url());
  if (!u) return Fail(NewError("out of memory"));
  bool ok =
      curl_url_set(u.get(), CURLUPART_SCHEME, "socks5h", CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl_url_set(u.get(), CURLUPART_HOST, p.host.c_str(), 0) == CURLUE_OK &&
      curl_url_set(u.get(), CURLUPART_PORT, p.port.empty() ? "1080" : p.port.c_str(), 0) ==
          CURLUE_OK;
  if (ok && p.user) {
    ok =
        curl_url_set(u.get(), CURLUPART_USER, p.user->c_str(), CURLU_URLENCODE) == CURLUE_OK &&
        curl_url_set(u.get(), CURLUPART_PASSWORD, p.password.c_str(), CURLU_URLENCODE) == CURLUE_OK;
  }
  auto url = ok ? urlPart(u.get(), CURLUPART_URL) : std::nullopt;
  if (!url) return Fail(NewError("invalid SOCKS5 proxy URL"));
  return *url;
}

// ---------------------------------------------------------------------------------------------
// Settings: the options checked and put in the form libcurl takes.

struct Settings {
  long connectTimeoutMs = kNoConnectTimeout;
  std::chrono::milliseconds totalTimeout{0};
  std::string interface;  // "host!<ip>" or empty

  std::string proxy;  // CURLOPT_PROXY; empty text turns proxies from the environment off
  std::optional<std::string> proxyUser;
  std::string proxyPassword;
  std::string preProxy;  // SOCKS5 in front of the HTTP proxy
  bool socks = false;
  long ipResolve = CURL_IPRESOLVE_WHATEVER;
  std::string socksNetworkError;  // set: every exchange fails with it

  std::string caBlob;  // replaces the trusted roots
  std::string caFile;  // SSL_CERT_FILE
  std::string caDir;   // SSL_CERT_DIR
  std::string certPem, keyPem;

  int maxRedirects = 10;
  bool gzip = true;
  int maxIdlePerHost = 2;
  int maxIdleConns = 100;
  int sendBuffer = 0, receiveBuffer = 0;
};

Result<Settings> makeSettings(const TransportOptions& o) {
  Settings s;
  if (o.connect_timeout.count() > 0) {
    s.connectTimeoutMs =
        static_cast<long>(std::min<int64_t>(o.connect_timeout.count(), kNoConnectTimeout));
  }
  // A limit beyond a century is no limit in practice; capping it keeps the deadline
  // arithmetic (steady clock in nanoseconds, about 292 years of range) from overflowing.
  constexpr std::chrono::milliseconds kLongestLimit = std::chrono::hours(24 * 365 * 100);
  if (o.total_timeout.count() > 0) s.totalTimeout = std::min(o.total_timeout, kLongestLimit);

  if (!o.local_address.empty()) {
    unsigned char addr[sizeof(in6_addr)];
    if (inet_pton(AF_INET, o.local_address.c_str(), addr) != 1 &&
        inet_pton(AF_INET6, o.local_address.c_str(), addr) != 1) {
      return Fail(Errorf("invalid local address \"{}\": not an IP address", o.local_address));
    }
    s.interface = "host!" + o.local_address;
  }

  std::optional<std::string> socks;
  if (!o.socks5_proxy.empty()) {
    auto p = parseProxy(o.socks5_proxy, "SOCKS5 proxy");
    if (!p) return Fail(p.error());
    auto url = socksUrl(*p);
    if (!url) return Fail(url.error());
    socks = *url;
    std::string network = text::ToLower(o.socks5_network);
    if (network == "tcp") {
      s.ipResolve = CURL_IPRESOLVE_WHATEVER;
    } else if (network == "tcp4") {
      s.ipResolve = CURL_IPRESOLVE_V4;
    } else if (network == "tcp6") {
      s.ipResolve = CURL_IPRESOLVE_V6;
    } else {
      s.socksNetworkError = fmt::format("unknown network \"{}\" for the SOCKS5 proxy", network);
    }
  }
  if (!o.http_proxy.empty()) {
    auto p = parseProxy(o.http_proxy, "HTTP proxy");
    if (!p) return Fail(p.error());
    if (p->scheme == "socks5" || p->scheme == "socks5h") {
      // A SOCKS5 URL given as the HTTP proxy is used as such.
      auto url = socksUrl(*p);
      if (!url) return Fail(url.error());
      s.proxy = *url;
    } else if (p->scheme == "http" || p->scheme == "https") {
      s.proxy = p->scheme + "://" + p->host;
      if (!p->port.empty()) s.proxy += ":" + p->port;
      s.proxyUser = p->user;
      s.proxyPassword = p->password;
    } else {
      return Fail(Errorf("unsupported HTTP proxy scheme \"{}\"", p->scheme));
    }
    if (socks) s.preProxy = *socks;
  } else if (socks) {
    s.proxy = *socks;
  }
  s.socks = socks.has_value();

  if (o.client_cert_pem.empty() != o.client_key_pem.empty()) {
    return Fail(NewError("client certificate and private key must be given together"));
  }
  if (!o.client_cert_pem.empty()) {
    if (Error e = internal::CheckKeyPair(o.client_cert_pem, o.client_key_pem)) return Fail(e);
    s.certPem = o.client_cert_pem;
    s.keyPem = o.client_key_pem;
  }
  if (!o.ca_pem.empty()) {
    auto roots = internal::ReadableCertificates(o.ca_pem);
    if (!roots) return Fail(roots.error());
    s.caBlob = std::move(*roots);
  } else {
    if (const char* f = std::getenv("SSL_CERT_FILE"); f && *f) s.caFile = f;
    if (const char* d = std::getenv("SSL_CERT_DIR"); d && *d) s.caDir = d;
  }

  s.maxRedirects = std::max(0, o.max_redirects);
  s.gzip = o.gzip;
  s.maxIdlePerHost = std::max(0, o.max_idle_per_host);
  s.maxIdleConns = std::max(0, o.max_idle_conns);
  s.sendBuffer = o.tcp_send_buffer;
  s.receiveBuffer = o.tcp_receive_buffer;
  return s;
}

// ---------------------------------------------------------------------------------------------
// Handle: an easy handle and the multi handle that drives it and keeps its connection. Used by
// one exchange at a time; idle handles belong to the Client's pool.

struct Handle {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;  // easy is in multi
  char errbuf[CURL_ERROR_SIZE] = {};

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (easy) {
      if (added) curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi) curl_multi_cleanup(multi);
  }
  void detach() {
    if (added) {
      curl_multi_remove_handle(multi, easy);
      added = false;
    }
  }
};

class ClientImpl;

// ---------------------------------------------------------------------------------------------
// Exchange: one Send and its Response.

class Exchange final : public Response {
 public:
  Exchange(std::shared_ptr<ClientImpl> client, const Context& ctx, Request request);
  ~Exchange() override { Close(); }

  Error Run();
  Result<size_t> Read(char* buf, size_t len) override;
  void Close() override;

 private:
  Error startHop();
  template <typename Pred>
  Error drive(Pred ready);
  Error limitsError() const;
  Error transferError(CURLcode rc);
  Error fail(Error e);  // aborts the transfer and returns e
  void finishHeaders();
  void fillTrace();
  void release();
  Result<size_t> readBody(char* buf, size_t len);
  std::string what() const { return method_ + " " + target_.shown; }

  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onRead(char* data, size_t size, size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);

  std::shared_ptr<ClientImpl> client_;
  const Settings& s_;
  Context ctx_;
  Request req_;
  std::optional<Clock::time_point> totalDeadline_;

  // The current request, changed by redirects.
  Target target_;
  std::string method_;
  bool withBody_ = false;
  bool dropCredentials_ = false;
  bool dropHost_ = false;

  std::unique_ptr<Handle> h_;
  curl_slist* headerList_ = nullptr;

  // State of the current request's transfer.
  bool layerGzip_ = false;
  bool headersDone_ = false;
  bool transferDone_ = false;
  bool aborted_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  int hopStatus_ = 0;
  std::string hopStatusText_, hopProto_;
  Headers hopHeaders_;
  std::string buf_;  // body bytes received, unread from bufPos_ on
  size_t bufPos_ = 0;
  uint64_t bodyPos_ = 0;  // request body bytes handed to libcurl
  Error bodyError_;
  Error sticky_;  // the error every later Read returns
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// ClientImpl

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(Settings s, bool insecure) : settings_(std::move(s)), insecure_(insecure) {}
  ~ClientImpl() override {
    idle_.clear();  // every handle leaves the share before it is cleaned up
    if (share_) curl_share_cleanup(share_);
  }

  Error Init() {
    share_ = curl_share_init();
    if (!share_) return NewError("making the HTTP client: out of memory");
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &ClientImpl::lockShare);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &ClientImpl::unlockShare);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return Error();
  }

  Result<std::unique_ptr<Response>> Send(const Context& ctx, Request request) override {
    auto ex = std::make_unique<Exchange>(shared_from_this(), ctx, std::move(request));
    if (Error e = ex->Run()) return Fail(e);
    return std::unique_ptr<Response>(std::move(ex));
  }

  void SetInsecureSkipVerify(bool skip) override { insecure_.store(skip); }

  const Settings& settings() const { return settings_; }
  bool insecure() const { return insecure_.load(); }

  // An idle handle connected to `key`, or a new one.
  Result<std::unique_ptr<Handle>> take(const std::string& key) {
    {
      std::lock_guard lock(poolMu_);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->key == key) {
          std::unique_ptr<Handle> h = std::move(it->handle);
          idle_.erase(it);
          return h;
        }
      }
    }
    auto h = std::make_unique<Handle>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (!h->multi || !h->easy) return Fail(NewError("out of memory"));
    curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h->easy, CURLOPT_SHARE, share_);
    return h;
  }

  // Keeps `h`, whose connection (if still open) goes to `key`, for later exchanges.
  void giveBack(const std::string& key, std::unique_ptr<Handle> h) {
    std::unique_ptr<Handle> closed;  // destroyed after the lock is released
    std::lock_guard lock(poolMu_);
    long sameHost =
        std::count_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
    if (sameHost >= settings_.maxIdlePerHost) {
      closed = std::move(h);
      return;
    }
    idle_.push_front(Idle{key, std::move(h)});
    if (settings_.maxIdleConns > 0 && idle_.size() > static_cast<size_t>(settings_.maxIdleConns)) {
      closed = std::move(idle_.back().handle);
      idle_.pop_back();
    }
  }

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Handle> handle;
  };

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ClientImpl*>(self)->shareMu_[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<ClientImpl*>(self)->shareMu_[data % CURL_LOCK_DATA_LAST].unlock();
  }

  const Settings settings_;
  std::atomic<bool> insecure_;
  CURLSH* share_ = nullptr;
  std::mutex shareMu_[CURL_LOCK_DATA_LAST];  // one per kind of data in share_
  std::mutex poolMu_;                        // guards idle_
  std::list<Idle> idle_;                     // most recently used first
};

// ---------------------------------------------------------------------------------------------
// Exchange implementation

Exchange::Exchange(std::shared_ptr<ClientImpl> client, const Context& ctx, Request request)
    : client_(std::move(client)), s_(client_->settings()), ctx_(ctx), req_(std::move(request)) {
  if (s_.totalTimeout.count() > 0) totalDeadline_ = Clock::now() + s_.totalTimeout;
}

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

Error Exchange::Run() {
  method_ = req_.method.empty() ? "GET" : req_.method;
  if (!isToken(method_)) return Errorf("invalid method \"{}\"", method_);
  for (const Header& h : req_.headers) {
    if (!isToken(h.name)) return Errorf("invalid header field name \"{}\"", h.name);
    if (!IsHeaderValue(h.value)) {
      return Errorf("invalid header field value for \"{}\"", h.name);
    }
  }
  if (req_.body_reader && req_.body_size && *req_.body_size < 0) {
    return NewError("invalid request body size");
  }
  auto target = parseTarget(req_.url, nullptr);
  if (!target) return target.error();
  target_ = std::move(*target);
  withBody_ = !req_.body.empty() || (req_.body_reader && req_.body_size.value_or(-1) != 0);
  const Target original = target_;
  bool replayable = !req_.body_reader || req_.body_size.value_or(-1) == 0;

  for (int followed = 0;; ++followed) {
    if (Error e = startHop()) return fail(e);
    if (Error e = drive([this] { return headersDone_; })) return fail(e);
    if (!headersDone_) {
      return fail(result_ != CURLE_OK
                      ? transferError(result_)
                      : MakeError<TransportError>(TransportError::Kind::Protocol,
                                                  what() + ": the reply ended before its headers"));
    }
    std::optional<std::string> location = FindHeader(hopHeaders_, "Location");
    bool follow = s_.maxRedirects > 0 && isRedirect(hopStatus_) && location.has_value();
    if (follow && (hopStatus_ == 307 || hopStatus_ == 308) && withBody_ && !replayable) {
      follow = false;  // the body cannot be sent again: the redirect is the reply
    }
    if (!follow) break;
    if (followed >= s_.maxRedirects) {
      return fail(Errorf("{}: stopped after {} redirects", what(), s_.maxRedirects));
    }
    auto next = parseTarget(*location, &target_);
    if (!next) return fail(Wrapf(next.error(), "{}: failed to parse Location header", what()));

    // Read the redirect's body off the connection, or give the connection up.
    char scratch[16 * 1024];
    size_t drained = 0;
    for (;;) {
      auto n = readBody(scratch, sizeof scratch);
      if (!n || *n == 0) break;
      drained += *n;
      if (drained > kRedirectDrainLimit) {
        aborted_ = true;
        break;
      }
    }
    release();

    // 301, 302 and 303 drop the body, so every method but GET and HEAD becomes GET: a PUT
    // sent on without its body would store an empty object at the new place.
    if (hopStatus_ != 307 && hopStatus_ != 308 && method_ != "GET" && method_ != "HEAD") {
      method_ = "GET";
    }
    if (hopStatus_ != 307 && hopStatus_ != 308) withBody_ = false;
    if (next->hostPort != original.hostPort ||
        (original.scheme == "https" && next->scheme == "http")) {
      dropCredentials_ = true;
    }
    if (next->hostPort != target_.hostPort) dropHost_ = true;
    target_ = std::move(*next);
  }
  finishHeaders();
  return Error();
}

Error Exchange::startHop() {
  if (!s_.socksNetworkError.empty()) {
    return MakeError<TransportError>(TransportError::Kind::Proxy,
                                     what() + ": " + s_.socksNetworkError);
  }
  if (Error e = limitsError()) return e;
  if (!h_) {
    auto h = client_->take(target_.key());
    if (!h) return Wrapf(h.error(), "{}", what());
    h_ = std::move(*h);
  }
  h_->detach();
  CURL* e = h_->easy;
  curl_easy_reset(e);
  h_->errbuf[0] = '\0';
  headersDone_ = transferDone_ = aborted_ = paused_ = false;
  result_ = CURLE_OK;
  hopStatus_ = 0;
  hopStatusText_.clear();
  hopProto_.clear();
  hopHeaders_.clear();
  buf_.clear();
  bufPos_ = 0;
  bodyPos_ = 0;
  bodyError_ = Error();
  sticky_ = Error();

  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption opt, auto value) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
  };
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, h_->errbuf);
  set(CURLOPT_URL, target_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, kCurlBufferSize);
  set(CURLOPT_UPLOAD_BUFFERSIZE, kCurlBufferSize);
  set(CURLOPT_CONNECTTIMEOUT_MS, s_.connectTimeoutMs);
  set(CURLOPT_TCP_KEEPALIVE, 1L);
  set(CURLOPT_TCP_KEEPIDLE, 15L);
  set(CURLOPT_TCP_KEEPINTVL, 15L);
  set(CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  if (s_.sendBuffer > 0 || s_.receiveBuffer > 0) {
    curl_sockopt_callback cb = [](void* settings, curl_socket_t fd, curlsocktype purpose) {
      auto* st = static_cast<const Settings*>(settings);
      if (purpose == CURLSOCKTYPE_IPCXN) {
        // Failures leave the system's size.
        if (st->sendBuffer > 0) {
          setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &st->sendBuffer, sizeof st->sendBuffer);
        }
        if (st->receiveBuffer > 0) {
          setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &st->receiveBuffer, sizeof st->receiveBuffer);
        }
      }
      return static_cast<int>(CURL_SOCKOPT_OK);
    };
    set(CURLOPT_SOCKOPTFUNCTION, cb);
    set(CURLOPT_SOCKOPTDATA, const_cast<Settings*>(&s_));
  }
  if (!s_.interface.empty()) set(CURLOPT_INTERFACE, s_.interface.c_str());

  // Proxies. The caller decides about proxies: an empty CURLOPT_PROXY keeps libcurl from
  // taking one from the environment, an empty CURLOPT_NOPROXY from bypassing the given one
  // for the hosts of NO_PROXY.
  set(CURLOPT_PROXY, s_.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  if (!s_.preProxy.empty()) set(CURLOPT_PRE_PROXY, s_.preProxy.c_str());
  if (s_.proxyUser) {
    set(CURLOPT_PROXYUSERNAME, s_.proxyUser->c_str());
    set(CURLOPT_PROXYPASSWORD, s_.proxyPassword.c_str());
    set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
  if (s_.socks) set(CURLOPT_IPRESOLVE, s_.ipResolve);

  // TLS, with the same settings towards an https proxy.
  bool verify = !client_->insecure();
  curl_blob ca{const_cast<char*>(s_.caBlob.data()), s_.caBlob.size(), CURL_BLOB_NOCOPY};
  curl_blob cert{const_cast<char*>(s_.certPem.data()), s_.certPem.size(), CURL_BLOB_NOCOPY};
  curl_blob key{const_cast<char*>(s_.keyPem.data()), s_.keyPem.size(), CURL_BLOB_NOCOPY};
  for (bool proxy : {false, true}) {
    set(proxy ? CURLOPT_PROXY_SSL_VERIFYPEER : CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
    set(proxy ? CURLOPT_PROXY_SSL_VERIFYHOST : CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);
    if (!s_.caBlob.empty()) {
      set(proxy ? CURLOPT_PROXY_CAINFO_BLOB : CURLOPT_CAINFO_BLOB, &ca);
      // No system roots beside the given ones.
      set(proxy ? CURLOPT_PROXY_CAPATH : CURLOPT_CAPATH, static_cast<char*>(nullptr));
    } else {
      if (!s_.caFile.empty()) set(proxy ? CURLOPT_PROXY_CAINFO : CURLOPT_CAINFO, s_.caFile.c_str());
      if (!s_.caDir.empty()) set(proxy ? CURLOPT_PROXY_CAPATH : CURLOPT_CAPATH, s_.caDir.c_str());
    }
    if (!s_.certPem.empty()) {
      set(proxy ? CURLOPT_PROXY_SSLCERT_BLOB : CURLOPT_SSLCERT_BLOB, &cert);
      set(proxy ? CURLOPT_PROXY_SSLCERTTYPE : CURLOPT_SSLCERTTYPE, "PEM");
      set(proxy ? CURLOPT_PROXY_SSLKEY_BLOB : CURLOPT_SSLKEY_BLOB, &key);
      set(proxy ? CURLOPT_PROXY_SSLKEYTYPE : CURLOPT_SSLKEYTYPE, "PEM");
    }
  }

  // Method and body. Methods that carry a body go as uploads, which add no Content-Type.
  bool bodyMethod = method_ == "POST" || method_ == "PUT" || method_ == "PATCH";
  if (method_ == "HEAD") {
    set(CURLOPT_NOBODY, 1L);
  } else if (withBody_ || bodyMethod) {
    curl_off_t size = 0;
    if (withBody_) {
      size = req_.body_reader ? static_cast<curl_off_t>(req_.body_size.value_or(-1))
                              : static_cast<curl_off_t>(req_.body.size());
    }
    set(CURLOPT_UPLOAD, 1L);
    set(CURLOPT_INFILESIZE_LARGE, size);
    set(CURLOPT_READFUNCTION, &Exchange::onRead);
    set(CURLOPT_READDATA, this);
    set(CURLOPT_SEEKFUNCTION, &Exchange::onSeek);
    set(CURLOPT_SEEKDATA, this);
    if (method_ != "PUT") set(CURLOPT_CUSTOMREQUEST, method_.c_str());
  } else {
    set(CURLOPT_HTTPGET, 1L);
    if (method_ != "GET") set(CURLOPT_CUSTOMREQUEST, method_.c_str());
  }

  // Headers, exactly as given; libcurl adds Host (unless given) and the body's framing, and is
  // kept from adding Accept and Expect.
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
  bool hasAccept = false, hasExpect = false, hasRange = false, hasEncoding = false;
  bool listOk = true;
  auto add = [&](const std::string& line) {
    curl_slist* l = curl_slist_append(headerList_, line.c_str());
    if (!l)
      listOk = false;
    else
      headerList_ = l;
  };
  for (const Header& h : req_.headers) {
    // The body's framing is the layer's, as are the credentials' fate on redirects.
    if (equalFold(h.name, "content-length") || equalFold(h.name, "transfer-encoding") ||
        equalFold(h.name, "trailer")) {
      continue;
    }
    if (dropCredentials_ && IsCredentialHeader(h.name)) continue;
    if (dropHost_ && equalFold(h.name, "host")) continue;
    hasAccept |= equalFold(h.name, "accept");
    hasExpect |= equalFold(h.name, "expect");
    hasRange |= equalFold(h.name, "range");
    hasEncoding |= equalFold(h.name, "accept-encoding");
    // "Name;" is libcurl's form for a header with an empty value ("Name:" would remove it).
    add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
  }
  if (!hasAccept) add("Accept:");
  if (!hasExpect) add("Expect:");
  if (!listOk) return NewError("out of memory");
  set(CURLOPT_HTTPHEADER, headerList_);
  layerGzip_ = s_.gzip && method_ != "HEAD" && !hasRange && !hasEncoding;
  if (layerGzip_) {
    set(CURLOPT_ACCEPT_ENCODING, "gzip");
  } else {
    set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  if (rc != CURLE_OK) {
    return MakeError<TransportError>(
        TransportError::Kind::Other,
        what() + ": setting up the request: " + curl_easy_strerror(rc));
  }
  CURLMcode mc = curl_multi_add_handle(h_->multi, e);
  if (mc != CURLM_OK) {
    return MakeError<TransportError>(TransportError::Kind::Other,
                                     what() + ": " + curl_multi_strerror(mc));
  }
  h_->added = true;
  return Error();
}

Error Exchange::limitsError() const {
  if (Error e = ctx_.Err()) {
    auto kind = Is(e, ErrCanceled) ? TransportError::Kind::Canceled : TransportError::Kind::Timeout;
    return MakeError<TransportError>(kind, what() + ": " + e.Text(), e);
  }
  if (totalDeadline_ && Clock::now() >= *totalDeadline_) {
    return MakeError<TransportError>(TransportError::Kind::Timeout,
                                     fmt::format("{}: timeout: the exchange took longer than {} ms",
                                                 what(), s_.totalTimeout.count()));
  }
  return Error();
}

// Runs the transfer until `ready()` holds or the transfer ends; fails on cancellation and
// passed time limits.
template <typename Pred>
Error Exchange::drive(Pred ready) {
  CURLM* multi = h_->multi;
  std::stop_callback wake(ctx_.StopToken(), [multi] { curl_multi_wakeup(multi); });
  for (;;) {
    if (Error e = limitsError()) return e;
    int running = 0;
    CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      return MakeError<TransportError>(TransportError::Kind::Other,
                                       what() + ": " + curl_multi_strerror(mc));
    }
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
      if (m->msg == CURLMSG_DONE) {
        transferDone_ = true;
        result_ = m->data.result;
      }
    }
    if (transferDone_ || ready()) return Error();
    auto now = Clock::now();
    auto until = now + kPollSlice;
    if (auto d = ctx_.Deadline(); d && *d < until) until = *d;
    if (totalDeadline_ && *totalDeadline_ < until) until = *totalDeadline_;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait, 0)), nullptr);
  }
}

Error Exchange::transferError(CURLcode rc) {
  using Kind = TransportError::Kind;
  if (rc == CURLE_ABORTED_BY_CALLBACK && bodyError_) return bodyError_;
  std::string detail = h_ && h_->errbuf[0] ? h_->errbuf : curl_easy_strerror(rc);
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == '\r')) detail.pop_back();
  long connectCode = 0;
  if (h_) curl_easy_getinfo(h_->easy, CURLINFO_HTTP_CONNECTCODE, &connectCode);
  if (connectCode >= 300) {
    return MakeError<TransportError>(
        Kind::Proxy, fmt::format("{}: the proxy refused the tunnel with status {}: {}", what(),
                                 connectCode, detail));
  }
  bool proxied = !s_.proxy.empty();
  Kind kind = Kind::Other;
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      kind = Kind::Connect;
      break;
    case CURLE_COULDNT_CONNECT:
      kind = proxied ? Kind::Proxy : Kind::Connect;
      break;
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_PROXY:
      kind = Kind::Proxy;
      break;
    case CURLE_OPERATION_TIMEDOUT: {
      // Only connect_timeout is left to libcurl; the total limit is this layer's.
      curl_off_t pretransfer = 0;
      if (h_) curl_easy_getinfo(h_->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
      kind = pretransfer == 0 ? Kind::Connect : Kind::Timeout;
      break;
    }
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
      // A TLS alert (such as a refused client certificate under TLS 1.3) arrives on a read.
      if (detail.find(std::strerror(ECONNRESET)) != std::string::npos) {
        kind = Kind::Reset;
      } else if (detail.find("SSL") != std::string::npos) {
        kind = Kind::Tls;
      } else {
        kind = Kind::Connect;
      }
      break;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_USE_SSL_FAILED:
      kind = Kind::Tls;
      break;
    case CURLE_GOT_NOTHING:
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_PARTIAL_FILE:
    case CURLE_BAD_CONTENT_ENCODING:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_URL_MALFORMAT:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      kind = Kind::Protocol;
      break;
    default:
      break;
  }
  return MakeError<TransportError>(kind, what() + ": " + detail);
}

Error Exchange::fail(Error e) {
  aborted_ = true;
  sticky_ = e;
  release();
  return e;
}

void Exchange::finishHeaders() {
  status_code = hopStatus_;
  status_text = hopStatusText_;
  proto = hopProto_;
  headers = std::move(hopHeaders_);
  hopHeaders_.clear();
  // The layer asked for gzip and libcurl decodes it: the reply is reported as it reads.
  if (layerGzip_) {
    auto enc = FindHeader(headers, "Content-Encoding");
    if (enc && equalFold(*enc, "gzip")) {
      std::erase_if(headers, [](const Header& h) {
        return equalFold(h.name, "content-encoding") || equalFold(h.name, "content-length");
      });
    }
  }
  fillTrace();
}

void Exchange::fillTrace() {
  if (!h_) return;
  CURL* e = h_->easy;
  auto micros = [e](CURLINFO info) {
    curl_off_t v = 0;
    curl_easy_getinfo(e, info, &v);
    return v;
  };
  curl_off_t dns = micros(CURLINFO_NAMELOOKUP_TIME_T);
  curl_off_t connect = micros(CURLINFO_CONNECT_TIME_T);
  curl_off_t tls = micros(CURLINFO_APPCONNECT_TIME_T);
  long connects = 0;
  curl_easy_getinfo(e, CURLINFO_NUM_CONNECTS, &connects);
  trace.reused_connection = connects == 0;
  trace.dns = std::chrono::microseconds(dns);
  trace.connect = std::chrono::microseconds(connect > dns ? connect - dns : 0);
  trace.tls = std::chrono::microseconds(tls > connect ? tls - connect : 0);
  trace.first_byte = std::chrono::microseconds(micros(CURLINFO_STARTTRANSFER_TIME_T));
  trace.total = std::chrono::microseconds(micros(CURLINFO_TOTAL_TIME_T));
  char* ip = nullptr;
  long port = 0;
  if (curl_easy_getinfo(e, CURLINFO_LOCAL_IP, &ip) == CURLE_OK && ip) trace.local_ip = ip;
  if (curl_easy_getinfo(e, CURLINFO_LOCAL_PORT, &port) == CURLE_OK) trace.local_port = port;
  ip = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_IP, &ip) == CURLE_OK && ip) trace.remote_ip = ip;
  if (curl_easy_getinfo(e, CURLINFO_PRIMARY_PORT, &port) == CURLE_OK) trace.remote_port = port;
}

// Gives the handle back to the pool when its transfer ended cleanly, else closes it.
void Exchange::release() {
  if (h_) {
    h_->detach();
    curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (transferDone_ && result_ == CURLE_OK && !aborted_) {
      client_->giveBack(target_.key(), std::move(h_));
    }
    h_.reset();
  }
  curl_slist_free_all(headerList_);
  headerList_ = nullptr;
}

Result<size_t> Exchange::readBody(char* buf, size_t len) {
  if (sticky_) return Fail(sticky_);
  for (;;) {
    if (bufPos_ < buf_.size()) {
      size_t n = std::min(len, buf_.size() - bufPos_);
      std::memcpy(buf, buf_.data() + bufPos_, n);
      bufPos_ += n;
      if (bufPos_ == buf_.size()) {
        buf_.clear();
        bufPos_ = 0;
      }
      return n;
    }
    if (len == 0) return 0;
    if (transferDone_) {
      if (result_ != CURLE_OK) {
        sticky_ = transferError(result_);
        aborted_ = true;
        release();
        return Fail(sticky_);
      }
      if (h_) {
        trace.total = std::chrono::microseconds([&] {
          curl_off_t v = 0;
          curl_easy_getinfo(h_->easy, CURLINFO_TOTAL_TIME_T, &v);
          return v;
        }());
        release();
      }
      return 0;
    }
    if (!h_) return Fail(NewError("read on a released response body"));
    if (paused_) {
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);  // may deliver the held bytes at once
      if (bufPos_ < buf_.size()) continue;
    }
    if (Error e = drive([this] { return bufPos_ < buf_.size() || paused_; })) {
      sticky_ = e;
      aborted_ = true;
      release();
      return Fail(e);
    }
  }
}

Result<size_t> Exchange::Read(char* buf, size_t len) {
  if (closed_) return Fail(NewError("http: read on closed response body"));
  return readBody(buf, len);
}

void Exchange::Close() {
  if (closed_) return;
  closed_ = true;
  if (h_ && !transferDone_) aborted_ = true;  // the unread rest closes the connection
  release();
}

size_t Exchange::onHeader(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t len = size * n;
  if (x->headersDone_) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim reply's headers are forgotten.
    x->hopHeaders_.clear();
    size_t sp = line.find(' ');
    x->hopProto_ = std::string(line.substr(0, sp));
    std::string_view rest = sp == std::string_view::npos ? "" : line.substr(sp + 1);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    x->hopStatusText_ = std::string(rest);
    x->hopStatus_ = 0;
    for (size_t i = 0; i < rest.size() && i < 3 && rest[i] >= '0' && rest[i] <= '9'; ++i) {
      x->hopStatus_ = x->hopStatus_ * 10 + (rest[i] - '0');
    }
    return len;
  }
  if (line.empty()) {
    if (x->hopStatus_ >= 200) x->headersDone_ = true;
    return len;
  }
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  if ((line.front() == ' ' || line.front() == '\t') && !x->hopHeaders_.empty()) {
    // An obsolete folded line continues the previous header's value.
    std::string& v = x->hopHeaders_.back().value;
    v += ' ';
    v += trim(line);
    return len;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;
  x->hopHeaders_.push_back(
      Header{std::string(trim(line.substr(0, colon))), std::string(trim(line.substr(colon + 1)))});
  return len;
}

size_t Exchange::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t len = size * n;
  if (x->buf_.size() - x->bufPos_ >= kBufferBound) {
    x->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the bytes and offers them again
  }
  if (x->bufPos_ > 0) {
    x->buf_.erase(0, x->bufPos_);
    x->bufPos_ = 0;
  }
  x->buf_.append(data, len);
  return len;
}

size_t Exchange::onRead(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  size_t len = size * n;
  const Request& r = x->req_;
  if (!r.body_reader) {
    size_t left = r.body.size() - std::min<size_t>(x->bodyPos_, r.body.size());
    size_t k = std::min(len, left);
    std::memcpy(data, r.body.data() + x->bodyPos_, k);
    x->bodyPos_ += k;
    return k;
  }
  if (r.body_size) {
    uint64_t left = static_cast<uint64_t>(*r.body_size) - x->bodyPos_;
    if (left == 0) return 0;
    len = static_cast<size_t>(std::min<uint64_t>(len, left));
  }
  Result<size_t> got = r.body_reader(data, len);
  if (!got) {
    x->bodyError_ = got.error();
    return CURL_READFUNC_ABORT;
  }
  if (*got > len) {
    x->bodyError_ = Errorf("{}: the body reader returned more bytes than asked for", x->what());
    return CURL_READFUNC_ABORT;
  }
  if (*got == 0 && r.body_size) {
    x->bodyError_ = Errorf("{}: the request body ended after {} of {} bytes", x->what(),
                           x->bodyPos_, *r.body_size);
    return CURL_READFUNC_ABORT;
  }
  x->bodyPos_ += *got;
  return *got;
}

// libcurl rewinds the body to send a request again (a reused connection that turned out dead).
int Exchange::onSeek(void* self, curl_off_t offset, int origin) {
  auto* x = static_cast<Exchange*>(self);
  if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
  if (x->req_.body_reader) {
    // A reader cannot go back; nothing taken from it yet is the only rewind possible.
    if (offset == 0 && x->bodyPos_ == 0) return CURL_SEEKFUNC_OK;
    return CURL_SEEKFUNC_CANTSEEK;
  }
  if (static_cast<uint64_t>(offset) > x->req_.body.size()) return CURL_SEEKFUNC_FAIL;
  x->bodyPos_ = static_cast<uint64_t>(offset);
  return CURL_SEEKFUNC_OK;
}

}  // namespace

Result<std::shared_ptr<Client>> Client::New(const TransportOptions& options) {
  curlGlobalInit();
  auto settings = makeSettings(options);
  if (!settings) return Fail(settings.error());
  auto client = std::make_shared<ClientImpl>(std::move(*settings), options.insecure_skip_verify);
  if (Error e = client->Init()) return Fail(e);
  return std::shared_ptr<Client>(std::move(client));
}

}  // namespace base::http
