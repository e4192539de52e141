// The libcurl Client.
//
// Connections. libcurl cannot share one connection cache between threads safely (the share
// interface's connection cache is documented as unsafe for concurrent threads), so the cache is
// kept by this layer instead: a Handle is one easy handle driven by a multi handle of its own,
// and that multi handle keeps the one connection its last exchange used (MAXCONNECTS 1). Idle
// handles wait in the Client's pool under the scheme, host and port they are connected to; an
// exchange takes one for its host (most recently used first) or makes a new one, and gives it
// back when the reply was read to its end and libcurl kept its connection. So max_idle_per_host
// and max_idle_conns count idle connections exactly as they count idle handles, and
// max_conns_per_host counts the handles of a host that are idle or taken. An idle connection
// that the peer has closed, or on which bytes wait that no request asked for, is closed when
// it is given back or, at the latest, at the pool's next use, for whatever host: libcurl looks
// at a connection only when it takes it up again, so the others of a pool would wait
// half-closed for good. DNS answers and TLS sessions are shared between the handles of a
// Client through a share handle.
//
// An exchange runs on the caller's thread: Send drives the multi handle until the final reply's
// headers are in; a read drives it with the caller's buffer as the destination, so the write
// callback copies (or inflates) libcurl's bytes straight into it, and ReadTo hands libcurl's
// buffer itself to the caller's sink. What a callback brings beyond
// the caller's buffer is kept as it came off the wire (still gzip-encoded) in the spill, up to
// body_buffer_size; past that the transfer pauses. Keeping encoded bytes, never decoded ones,
// is what bounds memory for a body that expands a thousandfold. Waits are curl_multi_poll
// slices bounded by the Context's deadline and the client's total time limit, and a stop
// callback on the Context's stop token wakes the poll, so cancellation is noticed at once.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>
#ifdef __linux__
#include <linux/tcp.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <list>
#include <map>
#include <mutex>
#include <stop_token>
#include <vector>

#include "base/http/http.h"
#include "base/http/pem.h"
#include "base/text/text.h"
#include "base/time/clock.h"

namespace base::http {
namespace {

using Clock = std::chrono::steady_clock;

// Default of body bytes held beyond the caller's read before the transfer pauses.
constexpr size_t kDefaultSpillBound = 256 * 1024;
// Default and bounds of libcurl's receive and send buffers (its upload buffer takes 16 KiB to
// 2 MiB, its receive buffer more).
constexpr long kDefaultIoBuffer = 128 * 1024;
constexpr long kMinIoBuffer = 16 * 1024;
constexpr long kMaxIoBuffer = 2 * 1024 * 1024;
// A decoded gzip body is a bomb only while it is this many times larger than its encoded bytes.
constexpr int64_t kBombRatio = 100;
// Body bytes of a redirect reply read (and dropped) to keep its connection; a longer body
// closes the connection instead.
constexpr size_t kRedirectDrainLimit = 64 * 1024;
// Longest single wait; cancellation wakes the wait earlier.
constexpr std::chrono::milliseconds kPollSlice{1000};
// Longest single wait of an exchange that reports its progress: the peer's acknowledgements of
// request bytes wake no wait, so they are looked for at least this often.
constexpr std::chrono::milliseconds kProgressSlice{100};
// Least time between two readings of the socket's acknowledged-bytes count (a system call).
constexpr std::chrono::milliseconds kAckedReadingGap{10};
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

// Methods whose request may be sent twice to the same effect as once.
bool isIdempotent(std::string_view method) {
  return method == "GET" || method == "HEAD" || method == "PUT" || method == "DELETE" ||
         method == "OPTIONS" || method == "TRACE";
}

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
  int64_t maxGzipDecoded = 0;  // 0: no limit
  int maxIdlePerHost = 2;
  int maxIdleConns = 100;
  int maxConnsPerHost = 0;  // 0: no limit
  std::chrono::milliseconds idleTimeout{0};
  const base::Clock* clock = nullptr;  // measures idle time
  std::chrono::milliseconds tlsHandshakeTimeout{0};
  std::chrono::milliseconds silenceTimeout{0};
  long ioBuffer = kDefaultIoBuffer;
  size_t spillBound = kDefaultSpillBound;
  int sendBuffer = 0, receiveBuffer = 0;
  long httpVersion = CURL_HTTP_VERSION_1_1;
};

}  // namespace

bool (*hookHTTP2Available)() = [] {
  const curl_version_info_data* v = curl_version_info(CURLVERSION_NOW);
  return v && (v->features & CURL_VERSION_HTTP2) != 0;
};

namespace {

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
  s.maxGzipDecoded = std::max<int64_t>(0, o.max_gzip_decoded);
  s.maxIdlePerHost = std::max(0, o.max_idle_per_host);
  s.maxIdleConns = std::max(0, o.max_idle_conns);
  s.maxConnsPerHost = std::max(0, o.max_conns_per_host);
  s.idleTimeout = std::clamp(o.idle_timeout, std::chrono::milliseconds(0), kLongestLimit);
  s.clock = o.clock ? o.clock : &base::RealClock();
  s.tlsHandshakeTimeout =
      std::clamp(o.tls_handshake_timeout, std::chrono::milliseconds(0), kLongestLimit);
  s.silenceTimeout = std::clamp(o.silence_timeout, std::chrono::milliseconds(0), kLongestLimit);
  if (o.io_buffer_size > 0)
    s.ioBuffer = std::clamp<long>(o.io_buffer_size, kMinIoBuffer, kMaxIoBuffer);
  if (o.body_buffer_size > 0) s.spillBound = static_cast<size_t>(o.body_buffer_size);
  s.sendBuffer = o.tcp_send_buffer;
  s.receiveBuffer = o.tcp_receive_buffer;
  if (o.http2) {
    if (!hookHTTP2Available()) return Fail(ErrNoHTTP2);
    // HTTP/2 where ALPN agrees on it, over TLS only.
    s.httpVersion = CURL_HTTP_VERSION_2TLS;
  }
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
  std::string key;           // the host it is counted under in the Client's pool
  Clock::time_point idleAt;  // when it went idle (Settings::clock)
  // Whether the connection multi kept from the last transfer speaks HTTP/2.
  bool keptHttp2 = false;
  // The sockets it has open: while a connection is being opened, those of its attempts (a
  // host may be tried over IPv6 and IPv4 at once); then the one of its connection.
  std::vector<curl_socket_t> socks;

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
  // The socket of its connection once one is open, and none while it has none (libcurl
  // closed it) or is still trying more than one.
  curl_socket_t connectionSocket() const {
    return socks.size() == 1 ? socks.front() : CURL_SOCKET_BAD;
  }
  // Notes the HTTP version of the connection kept from the transfer that just ended. libcurl
  // tells it only while easy is still in multi.
  void noteConnection() {
    long version = 0;
    curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version);
    keptHttp2 = version == CURL_HTTP_VERSION_2_0 || version == CURL_HTTP_VERSION_3;
  }
};

// Whether an idle connection may carry another request, from what poll saw on its socket. An
// HTTP/1 peer sends nothing unasked, so a byte waiting there is the peer's close or stray (a
// reply that ran past its length), and either way no further reply could be framed on it. An
// HTTP/2 peer may send frames at any time, which libcurl reads when it takes the connection
// up again, so there only a close counts.
bool idleUsable(const Handle& h, short revents) {
  if (revents == 0) return true;
  if ((revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 || !h.keptHttp2) return false;
  char byte;
  const ssize_t n = ::recv(h.connectionSocket(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
}

bool idleUsable(const Handle& h) {
  pollfd p{h.connectionSocket(), POLLIN, 0};
  if (::poll(&p, 1, 0) < 0) return true;  // nothing learnt; libcurl checks it on reuse
  return idleUsable(h, p.revents);
}

class ClientImpl;

// Sets options on one easy handle, keeping the first failure.
class OptionSetter {
 public:
  explicit OptionSetter(CURL* easy) : easy_(easy) {}
  template <typename T>
  void operator()(CURLoption option, T value) {
    if (rc_ == CURLE_OK) rc_ = curl_easy_setopt(easy_, option, value);
  }
  CURLcode rc() const { return rc_; }

 private:
  CURL* easy_;
  CURLcode rc_ = CURLE_OK;
};

struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// A header list; libcurl reads it while the transfer it is set on runs.
using SlistPtr = std::unique_ptr<curl_slist, SlistFree>;

struct ShareFree {
  void operator()(CURLSH* s) const { curl_share_cleanup(s); }
};
// A share handle; its lock callbacks make it safe to use from several threads.
using SharePtr = std::unique_ptr<CURLSH, ShareFree>;

// ---------------------------------------------------------------------------------------------
// Inflater: the zlib stream that decodes one gzip reply body. Not movable: zlib's state points
// back at its z_stream.

class Inflater {
 public:
  Inflater() = default;
  Inflater(const Inflater&) = delete;
  Inflater& operator=(const Inflater&) = delete;
  ~Inflater() {
    if (ready_) inflateEnd(&z_);
  }
  bool Init() {
    // 16 + MAX_WBITS: a gzip stream only, its CRC-32 and length checked at its end.
    ready_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
    return ready_;
  }

  // Decodes from `in` into `out`. Returns the input bytes taken; `produced` is the output
  // written. An error for a corrupt stream.
  Result<size_t> Decode(const char* in, size_t inLen, char* out, size_t outLen, size_t& produced);
  // The input so far ends a complete gzip member (or nothing came at all).
  bool Complete() const { return memberEnded_ || !started_; }
  // zlib may hold output it could not hand on for want of room.
  bool Pending() const { return pending_; }
  int64_t encoded() const { return encoded_; }
  int64_t decoded() const { return decoded_; }

 private:
  z_stream z_{};
  bool ready_ = false;
  bool started_ = false;      // some input came
  bool memberEnded_ = false;  // the last input ended a member
  bool pending_ = false;
  int64_t encoded_ = 0, decoded_ = 0;
};

Result<size_t> Inflater::Decode(const char* in, size_t inLen, char* out, size_t outLen,
                                size_t& produced) {
  produced = 0;
  if (inLen > 0) {
    started_ = true;
    if (memberEnded_) {
      // Bytes after a complete member begin another one (RFC 1952 allows several).
      inflateReset(&z_);
      memberEnded_ = false;
    }
  }
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
  z_.avail_in = static_cast<uInt>(std::min<size_t>(inLen, UINT32_MAX));
  const size_t given = z_.avail_in;
  while (produced < outLen) {
    z_.next_out = reinterpret_cast<Bytef*>(out + produced);
    z_.avail_out = static_cast<uInt>(std::min<size_t>(outLen - produced, UINT32_MAX));
    const size_t room = z_.avail_out;
    const int rc = inflate(&z_, Z_NO_FLUSH);
    produced += room - z_.avail_out;
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
      if (z_.avail_in == 0) break;
      inflateReset(&z_);
      memberEnded_ = false;
      continue;
    }
    if (rc == Z_BUF_ERROR) break;  // no progress possible: more input or more room wanted
    if (rc != Z_OK) {
      return Fail(Errorf("corrupt gzip body: {}", z_.msg ? z_.msg : zError(rc)));
    }
    if (z_.avail_in == 0 && z_.avail_out > 0) break;  // everything given is decoded
  }
  pending_ = produced == outLen && !memberEnded_;
  const size_t taken = given - z_.avail_in;
  encoded_ += static_cast<int64_t>(taken);
  decoded_ += static_cast<int64_t>(produced);
  return taken;
}

// ---------------------------------------------------------------------------------------------
// Exchange: one Send and its Response.

class Exchange final : public Response {
 public:
  Exchange(std::shared_ptr<ClientImpl> client, const Context& ctx, Request request);
  ~Exchange() override { Close(); }

  Error Run();
  Result<size_t> Read(char* buf, size_t len) override;
  Result<size_t> ReadFull(char* buf, size_t len) override;
  Result<int64_t> ReadTo(const BodySink& sink) override;
  void Close() override;

 private:
  Error sendHop();
  Error startHop(bool freshConnection);
  bool maySendAgain();
  bool rewindBody();
  void resetHop();
  void setTransport(OptionSetter& set);
  void setProxy(OptionSetter& set);
  void setTls(OptionSetter& set);
  void setMethodAndBody(OptionSetter& set);
  Error setHeaders(OptionSetter& set);
  template <typename Pred>
  Error drive(Pred ready);
  Error limitsError() const;
  std::optional<Clock::time_point> handshakeDeadline();
  void noteProgress();
  std::optional<Clock::time_point> silenceDeadline(Clock::time_point waitStart) const;
  Error transferError(CURLcode rc);
  Error fail(Error e);  // aborts the transfer and returns e
  Error finishHeaders();
  void fillTrace();
  void release();
  Result<size_t> readBody(char* buf, size_t len, bool fill);
  // Runs the body's transfer until `satisfied()` holds or the body has ended; the write
  // callback puts the bytes where the read in progress wants them.
  template <typename Pred>
  Error pump(Pred satisfied);
  Error endOfBody();
  // Moves wire bytes into the read's destination, decoding them when the body is gzip;
  // returns the bytes taken, or 0 with replyError_ set.
  size_t deliver(const char* data, size_t len);
  void drainSpill();
  std::string what() const { return method_ + " " + target_.shown; }

  static size_t onHeader(char* data, size_t size, size_t n, void* self);
  static size_t onWrite(char* data, size_t size, size_t n, void* self);
  static size_t onRead(char* data, size_t size, size_t n, void* self);
  static int onSeek(void* self, curl_off_t offset, int origin);
  static curl_socket_t onOpenSocket(void* self, curlsocktype purpose, curl_sockaddr* addr);
  static int onCloseSocket(void* handle, curl_socket_t sock);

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
  SlistPtr headerList_;

  // State of the current request's transfer.
  bool layerGzip_ = false;
  bool replyBegun_ = false;  // a line of the reply came
  bool headersDone_ = false;
  bool transferDone_ = false;
  bool aborted_ = false;
  bool paused_ = false;
  CURLcode result_ = CURLE_OK;
  // The socket of the connection being opened (when a TLS handshake limit applies, as
  // watchHandshake_ says), and when it was first seen connected.
  bool watchHandshake_ = false;
  curl_socket_t socket_ = CURL_SOCKET_BAD;
  std::optional<Clock::time_point> tcpConnectedAt_;
  // What the current request has moved, for the progress function and the silence limit:
  // since when its connection is open, when a byte last moved, the reply bytes come in so far,
  // and the request bytes the peer acknowledged on ackSocket_ (or, where the socket cannot
  // tell, handed to the socket) as last read.
  std::optional<Clock::time_point> openAt_;
  Clock::time_point lastMove_;
  int64_t received_ = 0;
  curl_socket_t ackSocket_ = CURL_SOCKET_BAD;
  int64_t acked_ = 0;
  Clock::time_point ackedReadAt_;
  int64_t handed_ = 0;
  int hopStatus_ = 0;
  std::string hopStatusText_, hopProto_;
  Headers hopHeaders_;
  std::optional<std::string> hopLength_;  // the Content-Length of the current reply
  std::string spill_;  // wire bytes received beyond the reads, unread from spillPos_ on
  size_t spillPos_ = 0;
  std::unique_ptr<Inflater> inflater_;  // set while the final reply's body is gzip
  // The destination of the read in progress: dst_[0, dstLen_), dstGot_ bytes written.
  char* dst_ = nullptr;
  size_t dstLen_ = 0, dstGot_ = 0;
  // Set while ReadTo runs: where the write callback hands the bytes, and how many it handed.
  const BodySink* sink_ = nullptr;
  int64_t sunk_ = 0;
  uint64_t bodyPos_ = 0;  // request body bytes handed to libcurl
  Error bodyError_;
  Error replyError_;  // what a callback found wrong with the reply
  Error sticky_;      // the error every later Read returns
  bool closed_ = false;
};

// ---------------------------------------------------------------------------------------------
// ClientImpl

class ClientImpl final : public Client, public std::enable_shared_from_this<ClientImpl> {
 public:
  explicit ClientImpl(Settings s, bool insecure) : settings_(std::move(s)), insecure_(insecure) {}
  ~ClientImpl() override {
    idle_.clear();  // every handle leaves the share before it is cleaned up
  }

  Error Init() {
    share_.reset(curl_share_init());
    CURLSH* sh = share_.get();
    if (!sh) return NewError("making the HTTP client: out of memory");
    curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, &ClientImpl::lockShare);
    curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, &ClientImpl::unlockShare);
    curl_share_setopt(sh, CURLSHOPT_USERDATA, this);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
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

  // An idle handle connected to `key`, or a new one. At max_conns_per_host handles of `key`,
  // waits until one is given back or closed; `limits` tells when to stop waiting (the
  // Context's end or a passed time limit) and `until` is the latest time to look again.
  template <typename Limits>
  Result<std::unique_ptr<Handle>> take(const std::string& key, const Context& ctx,
                                       std::optional<Clock::time_point> until, Limits limits) {
    std::vector<std::unique_ptr<Handle>> expired;  // destroyed after the lock is released
    std::unique_lock lock(poolMu_);
    for (;;) {
      pruneIdle(expired);
      dropUnusable(expired);
      for (auto it = idle_.begin(); it != idle_.end(); ++it) {
        if (it->handle->key == key) {
          std::unique_ptr<Handle> h = std::move(it->handle);
          idle_.erase(it);
          return h;
        }
      }
      if (settings_.maxConnsPerHost == 0 || counts_[key] < settings_.maxConnsPerHost) break;
      // At the limit: wait for a handle of this host to be given back or closed.
      auto deadline = until.value_or(Clock::now() + kPollSlice);
      if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
      freed_.wait_until(lock, ctx.StopToken(), deadline, [&] {
        return counts_[key] < settings_.maxConnsPerHost ||
               std::any_of(idle_.begin(), idle_.end(),
                           [&](const Idle& i) { return i.handle->key == key; });
      });
      if (Error e = limits()) return Fail(e);
    }
    ++counts_[key];
    lock.unlock();
    auto h = std::make_unique<Handle>();
    h->key = key;
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    if (!h->multi || !h->easy) {
      discard(std::move(h));
      return Fail(NewError("out of memory"));
    }
    curl_multi_setopt(h->multi, CURLMOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(h->easy, CURLOPT_SHARE, share_.get());
    return h;
  }

  // Keeps `h` for later exchanges while its connection can carry another request; else
  // closes it.
  void giveBack(std::unique_ptr<Handle> h) {
    std::vector<std::unique_ptr<Handle>> closed;  // destroyed after the lock is released
    {
      std::lock_guard lock(poolMu_);
      const std::string& key = h->key;
      long sameHost = std::count_if(idle_.begin(), idle_.end(),
                                    [&](const Idle& i) { return i.handle->key == key; });
      if (sameHost >= settings_.maxIdlePerHost || h->connectionSocket() == CURL_SOCKET_BAD ||
          !idleUsable(*h)) {
        forget(*h);
        closed.push_back(std::move(h));
      } else {
        h->idleAt = settings_.clock->SteadyNow();
        idle_.push_front(Idle{std::move(h)});
        if (settings_.maxIdleConns > 0 &&
            idle_.size() > static_cast<size_t>(settings_.maxIdleConns)) {
          forget(*idle_.back().handle);
          closed.push_back(std::move(idle_.back().handle));
          idle_.pop_back();
        }
      }
      pruneIdle(closed);
    }
    freed_.notify_all();
  }

  void CloseDeadIdleConnections() override {
    closeIdle([this](std::vector<std::unique_ptr<Handle>>& out) {
      pruneIdle(out);
      dropUnusable(out);
    });
  }

  void CloseIdleConnections() override {
    closeIdle([this](std::vector<std::unique_ptr<Handle>>& out) {
      for (Idle& i : idle_) {
        forget(*i.handle);
        out.push_back(std::move(i.handle));
      }
      idle_.clear();
    });
  }

  // Closes `h` (its connection is of no further use) and frees its place under its key.
  void discard(std::unique_ptr<Handle> h) {
    {
      std::lock_guard lock(poolMu_);
      forget(*h);
    }
    freed_.notify_all();
    h.reset();
  }

 private:
  struct Idle {
    std::unique_ptr<Handle> handle;
  };

  // Closes the idle handles that `pick` moves out of idle_ (called with poolMu_ held), after
  // the lock is released.
  template <typename Pick>
  void closeIdle(Pick pick) {
    std::vector<std::unique_ptr<Handle>> closed;
    {
      std::lock_guard lock(poolMu_);
      pick(closed);
    }
    if (!closed.empty()) freed_.notify_all();
  }

  // Counts `h` out of its key. Called with poolMu_ held.
  void forget(const Handle& h) {
    auto it = counts_.find(h.key);
    if (it != counts_.end() && --it->second <= 0) counts_.erase(it);
  }

  // Moves the idle handles unused for longer than idle_timeout to `out`. Called with poolMu_
  // held.
  void pruneIdle(std::vector<std::unique_ptr<Handle>>& out) {
    if (settings_.idleTimeout.count() == 0) return;
    const auto oldest = settings_.clock->SteadyNow() - settings_.idleTimeout;
    // Most recently used first: the expired ones are at the back.
    while (!idle_.empty() && idle_.back().handle->idleAt < oldest) {
      forget(*idle_.back().handle);
      out.push_back(std::move(idle_.back().handle));
      idle_.pop_back();
    }
  }

  // Moves the idle handles whose connection can carry no further request to `out` (see
  // idleUsable): one poll over every idle socket, so that each use of the pool drops them,
  // whatever host they are for. Called with poolMu_ held.
  void dropUnusable(std::vector<std::unique_ptr<Handle>>& out) {
    if (idle_.empty()) return;
    polled_.clear();
    for (const Idle& i : idle_) polled_.push_back(pollfd{i.handle->connectionSocket(), POLLIN, 0});
    if (::poll(polled_.data(), polled_.size(), 0) <= 0) return;
    auto p = polled_.begin();
    for (auto it = idle_.begin(); it != idle_.end(); ++p) {
      if (idleUsable(*it->handle, p->revents)) {
        ++it;
        continue;
      }
      forget(*it->handle);
      out.push_back(std::move(it->handle));
      it = idle_.erase(it);
    }
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<ClientImpl*>(self)->shareMu_[data % CURL_LOCK_DATA_LAST].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* self) {
    static_cast<ClientImpl*>(self)->shareMu_[data % CURL_LOCK_DATA_LAST].unlock();
  }

  const Settings settings_;
  std::atomic<bool> insecure_;
  // Destroyed after the mutexes and idle handles declared below it: every handle leaves the
  // share before it is cleaned up.
  SharePtr share_;
  std::mutex shareMu_[CURL_LOCK_DATA_LAST];  // one per kind of data in share_
  std::mutex poolMu_;                        // guards idle_ and counts_
  std::condition_variable_any freed_;        // a handle was given back or closed
  std::list<Idle> idle_;                     // most recently used first
  std::map<std::string, int> counts_;        // handles idle or taken, by key
  std::vector<pollfd> polled_;               // dropUnusable's poll set, kept for its storage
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
  bool secure = false;  // some request of the exchange went over https
  bool replayable = !req_.body_reader || req_.body_size.value_or(-1) == 0;

  for (int followed = 0;; ++followed) {
    if (Error e = sendHop()) return fail(e);
    std::optional<std::string> location = FindHeader(hopHeaders_, "Location");
    bool follow = s_.maxRedirects > 0 && isRedirect(hopStatus_) && location.has_value();
    if (follow && (hopStatus_ == 307 || hopStatus_ == 308) && withBody_ && !replayable) {
      follow = false;  // the body cannot be sent again: the redirect is the reply
    }
    if (!follow) break;
    if (followed >= s_.maxRedirects) {
      return fail(WithText(ErrTooManyRedirects,
                           fmt::format("{}: stopped after {} redirects", what(), s_.maxRedirects)));
    }
    auto next = parseTarget(*location, &target_);
    if (!next) return fail(Wrapf(next.error(), "{}: failed to parse Location header", what()));
    // Once a request has gone over https, its body, query and credentials stay off plain http
    // (the Location is shown without its query).
    secure |= target_.scheme == "https";
    if (secure && next->scheme == "http") {
      return fail(
          Wrapf(ErrInsecureRedirect, "{}: a {} redirect to {}", what(), hopStatus_, next->shown));
    }

    // Read the redirect's body off the connection, or give the connection up.
    char scratch[16 * 1024];
    size_t drained = 0;
    for (;;) {
      auto n = readBody(scratch, sizeof scratch, /*fill=*/false);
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
    if (next->hostPort != original.hostPort) dropCredentials_ = true;
    if (next->hostPort != target_.hostPort) dropHost_ = true;
    target_ = std::move(*next);
  }
  if (Error e = finishHeaders()) return fail(e);
  return Error();
}

// Sends the current request and runs it until the reply's headers are in. A request that fails
// on a reused connection before its reply began goes once more, on a new connection: the peer
// may have closed the connection just as it was taken, or bytes left over from an earlier
// reply arrived after the pool last looked.
Error Exchange::sendHop() {
  for (bool again = false;; again = true) {
    if (Error e = startHop(again)) return e;
    if (Error e = drive([this] { return headersDone_; })) return e;
    if (headersDone_) return Error();
    if (!again && maySendAgain()) continue;
    if (result_ != CURLE_OK) return transferError(result_);
    return MakeError<TransportError>(TransportError::Kind::Protocol,
                                     what() + ": the reply ended before its headers");
  }
}

// Whether the request that just failed before its headers may be sent once more.
bool Exchange::maySendAgain() {
  if (!transferDone_ || replyBegun_) return false;
  long connects = 0;
  curl_easy_getinfo(h_->easy, CURLINFO_NUM_CONNECTS, &connects);
  if (connects != 0) return false;  // a new connection failed: the peer's fault, not the pool's
  switch (result_) {
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
      break;                          // nothing came back: the request went unanswered
    case CURLE_UNSUPPORTED_PROTOCOL:  // "Received HTTP/0.9"
    case CURLE_WEIRD_SERVER_REPLY:
      // Something that is not HTTP came back, and the peer may have acted on the request.
      if (!isIdempotent(method_)) return false;
      break;
    default:
      return false;
  }
  return rewindBody();
}

// Puts the request body back at its first byte, for sending it again; false when it cannot
// be produced again.
bool Exchange::rewindBody() {
  if (!req_.body_reader || bodyPos_ == 0) return true;  // in memory, or nothing taken yet
  if (!req_.body_rewind || !req_.body_rewind()) return false;
  bodyPos_ = 0;
  return true;
}

// Opens the current request: a handle for its host, the options of its transport, proxy, TLS,
// body and headers, and the handle added to its multi handle.
Error Exchange::startHop(bool freshConnection) {
  if (!s_.socksNetworkError.empty()) {
    return MakeError<TransportError>(TransportError::Kind::Proxy,
                                     what() + ": " + s_.socksNetworkError);
  }
  if (Error e = limitsError()) return e;
  if (!h_) {
    auto h = client_->take(target_.key(), ctx_, totalDeadline_, [this] { return limitsError(); });
    if (!h) {
      if (As<TransportError>(h.error())) return h.error();
      return Wrapf(h.error(), "{}", what());
    }
    h_ = std::move(*h);
  }
  resetHop();
  OptionSetter set(h_->easy);
  setTransport(set);
  if (freshConnection) set(CURLOPT_FRESH_CONNECT, 1L);
  setProxy(set);
  setTls(set);
  setMethodAndBody(set);
  if (Error e = setHeaders(set)) return e;
  if (set.rc() != CURLE_OK) {
    return MakeError<TransportError>(
        TransportError::Kind::Other,
        what() + ": setting up the request: " + curl_easy_strerror(set.rc()));
  }
  CURLMcode mc = curl_multi_add_handle(h_->multi, h_->easy);
  if (mc != CURLM_OK) {
    return MakeError<TransportError>(TransportError::Kind::Other,
                                     what() + ": " + curl_multi_strerror(mc));
  }
  h_->added = true;
  return Error();
}

// Forgets the previous request's transfer: the handle's options and every per-request state.
void Exchange::resetHop() {
  h_->detach();
  curl_easy_reset(h_->easy);
  h_->errbuf[0] = '\0';
  headersDone_ = transferDone_ = aborted_ = paused_ = replyBegun_ = false;
  result_ = CURLE_OK;
  socket_ = CURL_SOCKET_BAD;
  tcpConnectedAt_.reset();
  openAt_.reset();
  received_ = acked_ = handed_ = 0;
  ackSocket_ = CURL_SOCKET_BAD;
  hopStatus_ = 0;
  hopStatusText_.clear();
  hopProto_.clear();
  hopHeaders_.clear();
  hopLength_.reset();
  spill_.clear();
  spillPos_ = 0;
  inflater_.reset();
  dst_ = nullptr;
  dstLen_ = dstGot_ = 0;
  bodyPos_ = 0;
  bodyError_ = Error();
  replyError_ = Error();
  sticky_ = Error();
}

// Connection, callbacks, buffers and time limits.
void Exchange::setTransport(OptionSetter& set) {
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_ERRORBUFFER, h_->errbuf);
  set(CURLOPT_URL, target_.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_HTTP_VERSION, s_.httpVersion);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_HEADERFUNCTION, &Exchange::onHeader);
  set(CURLOPT_HEADERDATA, this);
  set(CURLOPT_WRITEFUNCTION, &Exchange::onWrite);
  set(CURLOPT_WRITEDATA, this);
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_BUFFERSIZE, s_.ioBuffer);
  set(CURLOPT_UPLOAD_BUFFERSIZE, s_.ioBuffer);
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
  watchHandshake_ = s_.tlsHandshakeTimeout.count() > 0 &&
                    (target_.scheme == "https" || s_.proxy.starts_with("https:"));
  // The handle knows the sockets it has open: libcurl tells no socket of a transfer in
  // progress.
  set(CURLOPT_OPENSOCKETFUNCTION, &Exchange::onOpenSocket);
  set(CURLOPT_OPENSOCKETDATA, this);
  set(CURLOPT_CLOSESOCKETFUNCTION, &Exchange::onCloseSocket);
  set(CURLOPT_CLOSESOCKETDATA, h_.get());
}

// Proxies. The caller decides about proxies: an empty CURLOPT_PROXY keeps libcurl from taking
// one from the environment, an empty CURLOPT_NOPROXY from bypassing the given one for the
// hosts of NO_PROXY.
void Exchange::setProxy(OptionSetter& set) {
  set(CURLOPT_PROXY, s_.proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  if (!s_.preProxy.empty()) set(CURLOPT_PRE_PROXY, s_.preProxy.c_str());
  if (s_.proxyUser) {
    set(CURLOPT_PROXYUSERNAME, s_.proxyUser->c_str());
    set(CURLOPT_PROXYPASSWORD, s_.proxyPassword.c_str());
    set(CURLOPT_PROXYAUTH, static_cast<unsigned long>(CURLAUTH_BASIC));
  }
  if (s_.socks) set(CURLOPT_IPRESOLVE, s_.ipResolve);
}

// TLS, with the same settings towards an https proxy.
void Exchange::setTls(OptionSetter& set) {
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
}

// Method and body. Methods that carry a body go as uploads, which add no Content-Type.
void Exchange::setMethodAndBody(OptionSetter& set) {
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
}

// Headers, exactly as given; libcurl adds Host (unless given) and the body's framing, and is
// kept from adding Accept and Expect.
Error Exchange::setHeaders(OptionSetter& set) {
  headerList_.reset();
  bool hasAccept = false, hasExpect = false, hasRange = false, hasEncoding = false;
  bool listOk = true;
  auto add = [&](const std::string& line) {
    // Appending returns the list's head, or null (the list unchanged) when out of memory.
    curl_slist* head = curl_slist_append(headerList_.get(), line.c_str());
    if (!head) {
      listOk = false;
    } else {
      (void)headerList_.release();  // the same list, now headed by `head`
      headerList_.reset(head);
    }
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
  set(CURLOPT_HTTPHEADER, headerList_.get());
  // The layer decodes what it asked for itself (see Inflater): libcurl's decoder takes a
  // stream cut short for a complete one and piles decoded bytes up while paused.
  layerGzip_ = s_.gzip && method_ != "HEAD" && !hasRange && !hasEncoding;
  if (layerGzip_) set(CURLOPT_ACCEPT_ENCODING, "gzip");
  set(CURLOPT_HTTP_CONTENT_DECODING, 0L);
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

// While a TLS handshake of the current request runs under a time limit: when that limit
// passes. libcurl reports no time for the end of the TCP connect until TLS is done too, so the
// handshake is taken to start when the socket this layer opened for it has a peer, and to be
// over once the request can go.
std::optional<Clock::time_point> Exchange::handshakeDeadline() {
  if (s_.tlsHandshakeTimeout.count() == 0 || !h_ || headersDone_) return std::nullopt;
  if (socket_ == CURL_SOCKET_BAD) return std::nullopt;  // a reused connection
  curl_off_t pretransfer = 0;
  curl_easy_getinfo(h_->easy, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
  if (pretransfer != 0) return std::nullopt;
  if (!tcpConnectedAt_) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    if (getpeername(socket_, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
    tcpConnectedAt_ = Clock::now();
  }
  return *tcpConnectedAt_ + s_.tlsHandshakeTimeout;
}

curl_socket_t Exchange::onOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
  auto* x = static_cast<Exchange*>(self);
  const int fd = ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  const curl_socket_t sock = fd < 0 ? CURL_SOCKET_BAD : fd;
  if (sock != CURL_SOCKET_BAD) x->h_->socks.push_back(sock);
  if (x->watchHandshake_) {
    x->socket_ = sock;
    x->tcpConnectedAt_.reset();
  }
  return sock;
}

// Called with the handle that made the connection, also when the handle itself goes.
int Exchange::onCloseSocket(void* handle, curl_socket_t sock) {
  std::erase(static_cast<Handle*>(handle)->socks, sock);
  return ::close(sock);
}

// The request bytes that the peer's TCP has acknowledged on `sock`, or -1 where the socket
// cannot tell.
int64_t ackedBytes(curl_socket_t sock) {
#if defined(__linux__) && defined(TCP_INFO)
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (getsockopt(sock, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return -1;
  // Older kernels fill a shorter record.
  if (len < offsetof(struct tcp_info, tcpi_bytes_acked) + sizeof info.tcpi_bytes_acked) return -1;
  return static_cast<int64_t>(info.tcpi_bytes_acked);
#else
  (void)sock;
  return -1;
#endif
}

// What a pair of libcurl's counts (header bytes and body bytes of one direction) has grown by
// since `last`, which it then holds.
int64_t countsGrowth(CURL* e, CURLINFO headerInfo, CURLINFO bodyInfo, int64_t& last) {
  long headerBytes = 0;
  curl_off_t bodyBytes = 0;
  curl_easy_getinfo(e, headerInfo, &headerBytes);
  curl_easy_getinfo(e, bodyInfo, &bodyBytes);
  const int64_t total = headerBytes + static_cast<int64_t>(bodyBytes);
  const int64_t grown = total > last ? total - last : 0;
  last = total;
  return grown;
}

// Counts what moved since the last look and tells the request's progress function. Reply
// bytes count as libcurl takes them off the connection; request bytes once the peer has
// acknowledged them, so that bytes waiting in this side's socket buffer (hundreds of kilobytes)
// do not pass for a peer that takes them.
void Exchange::noteProgress() {
  if (!h_ || (!req_.progress && s_.silenceTimeout.count() == 0)) return;
  CURL* e = h_->easy;
  const auto now = Clock::now();
  if (!openAt_) {
    curl_off_t pretransfer = 0;
    curl_easy_getinfo(e, CURLINFO_PRETRANSFER_TIME_T, &pretransfer);
    if (pretransfer == 0) return;  // still connecting: the connect and TLS limits apply
    openAt_ = now;
    lastMove_ = now;
  }
  int64_t moved = countsGrowth(e, CURLINFO_HEADER_SIZE, CURLINFO_SIZE_DOWNLOAD_T, received_);

  const curl_socket_t sock = h_->connectionSocket();
  if (sock != CURL_SOCKET_BAD && sock == ackSocket_ && now - ackedReadAt_ < kAckedReadingGap) {
    // Read a moment ago.
  } else if (int64_t acked = sock == CURL_SOCKET_BAD ? -1 : ackedBytes(sock); acked >= 0) {
    ackedReadAt_ = now;
    if (sock != ackSocket_ || acked < acked_) {
      // A connection new to this request: its count so far is not this request's.
      ackSocket_ = sock;
      acked_ = acked;
    }
    moved += acked - acked_;
    acked_ = acked;
  } else {
    moved += countsGrowth(e, CURLINFO_REQUEST_SIZE, CURLINFO_SIZE_UPLOAD_T, handed_);
  }
  if (moved > 0) {
    lastMove_ = now;
    if (req_.progress) req_.progress(moved);
  }
}

// When the silence limit ends the wait that began at `waitStart`: counted from the latest of
// that start, the opening of the connection and the last byte that moved.
std::optional<Clock::time_point> Exchange::silenceDeadline(Clock::time_point waitStart) const {
  if (s_.silenceTimeout.count() == 0 || !openAt_) return std::nullopt;
  return std::max({waitStart, *openAt_, lastMove_}) + s_.silenceTimeout;
}

// Runs the transfer until `ready()` holds or the transfer ends; fails on cancellation and
// passed time limits.
template <typename Pred>
Error Exchange::drive(Pred ready) {
  CURLM* multi = h_->multi;
  std::stop_callback wake(ctx_.StopToken(), [multi] { curl_multi_wakeup(multi); });
  const auto waitStart = Clock::now();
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
    noteProgress();
    if (transferDone_ || ready()) return Error();
    auto now = Clock::now();
    auto until = now + kPollSlice;
    if (auto d = ctx_.Deadline(); d && *d < until) until = *d;
    if (totalDeadline_ && *totalDeadline_ < until) until = *totalDeadline_;
    if (auto d = handshakeDeadline()) {
      if (now >= *d) {
        return MakeError<TransportError>(TransportError::Kind::Tls,
                                         fmt::format("{}: TLS handshake timeout: longer than {} ms",
                                                     what(), s_.tlsHandshakeTimeout.count()));
      }
      if (*d < until) until = *d;
    }
    if (auto d = silenceDeadline(waitStart)) {
      if (now >= *d) {
        return MakeError<TransportError>(
            TransportError::Kind::Timeout,
            fmt::format("{}: timeout: no byte moved for {} ms", what(), s_.silenceTimeout.count()));
      }
      if (*d < until) until = *d;
    }
    if (req_.progress && now + kProgressSlice < until) until = now + kProgressSlice;
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
    curl_multi_poll(multi, nullptr, 0, static_cast<int>(std::max<int64_t>(wait, 0)), nullptr);
  }
}

Error Exchange::transferError(CURLcode rc) {
  using Kind = TransportError::Kind;
  if (rc == CURLE_ABORTED_BY_CALLBACK && bodyError_) return bodyError_;
  if (rc == CURLE_WRITE_ERROR && replyError_) return replyError_;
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

Error Exchange::finishHeaders() {
  status_code = hopStatus_;
  status_text = hopStatusText_;
  proto = hopProto_;
  headers = std::move(hopHeaders_);
  hopHeaders_.clear();
  // The layer asked for gzip and decodes it: the reply is reported as it reads.
  if (layerGzip_) {
    auto enc = FindHeader(headers, "Content-Encoding");
    if (enc && equalFold(*enc, "gzip")) {
      std::erase_if(headers, [](const Header& h) {
        return equalFold(h.name, "content-encoding") || equalFold(h.name, "content-length");
      });
      inflater_ = std::make_unique<Inflater>();
      if (!inflater_->Init()) return Errorf("{}: starting the gzip decoder: out of memory", what());
    }
  }
  fillTrace();
  return Error();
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
    const bool clean = transferDone_ && result_ == CURLE_OK && !aborted_;
    if (clean) h_->noteConnection();
    h_->detach();
    curl_easy_setopt(h_->easy, CURLOPT_HTTPHEADER, static_cast<curl_slist*>(nullptr));
    if (clean) {
      client_->giveBack(std::move(h_));
    } else {
      client_->discard(std::move(h_));
    }
  }
  headerList_.reset();
}

size_t Exchange::deliver(const char* data, size_t len) {
  const size_t room = dstLen_ - dstGot_;
  if (room == 0) return 0;
  if (!inflater_) {
    const size_t n = std::min(len, room);
    std::memcpy(dst_ + dstGot_, data, n);
    dstGot_ += n;
    return n;
  }
  size_t produced = 0;
  auto taken = inflater_->Decode(data, len, dst_ + dstGot_, room, produced);
  if (!taken) {
    replyError_ = MakeError<TransportError>(TransportError::Kind::Protocol,
                                            what() + ": " + taken.error().Text(), taken.error());
    return 0;
  }
  dstGot_ += produced;
  const int64_t decoded = inflater_->decoded();
  if (s_.maxGzipDecoded > 0 && decoded > s_.maxGzipDecoded &&
      decoded / kBombRatio > inflater_->encoded()) {
    replyError_ = MakeError<TransportError>(
        TransportError::Kind::Protocol,
        fmt::format("{}: the gzip body expands beyond {} bytes at more than {} times its size",
                    what(), s_.maxGzipDecoded, kBombRatio),
        ErrGzipBomb);
    return 0;
  }
  return *taken;
}

// Moves what the spill (and the decoder) holds into the read's destination.
void Exchange::drainSpill() {
  while (dstGot_ < dstLen_ && !replyError_ &&
         (spillPos_ < spill_.size() || (inflater_ && inflater_->Pending()))) {
    const size_t before = dstGot_;
    const size_t taken = deliver(spill_.data() + spillPos_, spill_.size() - spillPos_);
    spillPos_ += taken;
    if (taken == 0 && dstGot_ == before) break;
  }
  if (spillPos_ == spill_.size()) {
    spill_.clear();
    spillPos_ = 0;
  }
}

// The transfer ended and every byte of it was read: a failure of the transfer, or a gzip body
// that stopped short of its end, is the body's failure.
Error Exchange::endOfBody() {
  if (result_ != CURLE_OK) return transferError(result_);
  if (inflater_ && !inflater_->Complete()) {
    return MakeError<TransportError>(
        TransportError::Kind::Protocol,
        fmt::format("{}: the gzip body ended before its end ({} bytes came)", what(),
                    inflater_->encoded()));
  }
  if (h_) {
    trace.total = std::chrono::microseconds([&] {
      curl_off_t v = 0;
      curl_easy_getinfo(h_->easy, CURLINFO_TOTAL_TIME_T, &v);
      return v;
    }());
    release();
  }
  return Error();
}

Result<size_t> Exchange::readBody(char* buf, size_t len, bool fill) {
  if (sticky_) return Fail(sticky_);
  if (len == 0) return 0;
  dst_ = buf;
  dstLen_ = len;
  dstGot_ = 0;
  auto finished = [this](Result<size_t> r) {
    dst_ = nullptr;
    dstLen_ = dstGot_ = 0;
    return r;
  };
  if (Error e = pump([this, fill] { return fill ? dstGot_ == dstLen_ : dstGot_ > 0; })) {
    return finished(Fail(e));
  }
  return finished(dstGot_);
}

template <typename Pred>
Error Exchange::pump(Pred satisfied) {
  for (;;) {
    drainSpill();
    if (replyError_) return fail(replyError_);
    if (satisfied()) return Error();
    if (transferDone_) {
      if (Error e = endOfBody()) return fail(e);
      return Error();
    }
    if (!h_) return NewError("read on a released response body");
    if (paused_) {
      paused_ = false;
      curl_easy_pause(h_->easy, CURLPAUSE_CONT);  // may deliver the held bytes at once
      continue;
    }
    if (Error e = drive([&] { return replyError_ || paused_ || satisfied(); })) return fail(e);
  }
}

Result<size_t> Exchange::Read(char* buf, size_t len) {
  if (closed_) return Fail(NewError("http: read on closed response body"));
  return readBody(buf, len, /*fill=*/false);
}

Result<size_t> Exchange::ReadFull(char* buf, size_t len) {
  if (closed_) return Fail(NewError("http: read on closed response body"));
  return readBody(buf, len, /*fill=*/true);
}

Result<int64_t> Exchange::ReadTo(const BodySink& sink) {
  if (closed_) return Fail(NewError("http: read on closed response body"));
  if (sticky_) return Fail(sticky_);
  // A gzip body is decoded into a buffer anyway.
  if (inflater_) return Response::ReadTo(sink);
  sunk_ = 0;
  if (spillPos_ < spill_.size()) {  // what came with the headers
    const size_t n = spill_.size() - spillPos_;
    const Error e = sink(spill_.data() + spillPos_, n);
    spill_.clear();
    spillPos_ = 0;
    if (e) return Fail(fail(e));
    sunk_ = static_cast<int64_t>(n);
  }
  sink_ = &sink;
  const Error e = pump([] { return false; });  // until the end of the body
  sink_ = nullptr;
  if (e) return Fail(e);
  return sunk_;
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
  x->replyBegun_ = true;
  if (x->headersDone_) return len;  // trailers
  std::string_view line(data, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim reply's headers are forgotten.
    x->hopHeaders_.clear();
    x->hopLength_.reset();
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
  std::string_view name = trim(line.substr(0, colon)), value = trim(line.substr(colon + 1));
  if (equalFold(name, "content-length")) {
    // Lengths that disagree leave the body's end unknown; the reply is refused, as HTTP/1.1
    // requires (a list of one length repeated is the same length).
    for (std::string_view rest = value;;) {
      const size_t comma = rest.find(',');
      const std::string piece(trim(rest.substr(0, comma)));
      if (!x->hopLength_) {
        x->hopLength_ = piece;
      } else if (*x->hopLength_ != piece) {
        x->replyError_ = MakeError<TransportError>(
            TransportError::Kind::Protocol,
            x->what() + ": the reply has Content-Length headers that disagree");
        return 0;
      }
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  x->hopHeaders_.push_back(Header{std::string(name), std::string(value)});
  return len;
}

size_t Exchange::onWrite(char* data, size_t size, size_t n, void* self) {
  auto* x = static_cast<Exchange*>(self);
  const size_t len = size * n;
  if (x->sink_) {
    if (len == 0) return 0;
    if (Error e = (*x->sink_)(data, len)) {
      x->replyError_ = std::move(e);
      return 0;  // fails the transfer with CURLE_WRITE_ERROR
    }
    x->sunk_ += static_cast<int64_t>(len);
    return len;
  }
  size_t taken = 0;
  if (x->spillPos_ == x->spill_.size() && x->dstGot_ < x->dstLen_) {
    taken = x->deliver(data, len);
    if (x->replyError_) return 0;  // fails the transfer with CURLE_WRITE_ERROR
    if (taken == len) return len;
  }
  if (taken == 0 && x->spill_.size() - x->spillPos_ >= x->s_.spillBound) {
    x->paused_ = true;
    return CURL_WRITEFUNC_PAUSE;  // libcurl keeps the bytes and offers them again
  }
  if (x->spillPos_ > 0) {
    x->spill_.erase(0, x->spillPos_);
    x->spillPos_ = 0;
  }
  x->spill_.append(data + taken, len - taken);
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
    // A reader goes back only to its start, and only when it can start over (or nothing was
    // taken from it yet).
    return offset == 0 && x->rewindBody() ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_CANTSEEK;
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
