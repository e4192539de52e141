// The one HTTP client of the process, over libcurl. The REST runtime, the transfer engine's
// connection pool and log shipping all send through it.
//
// A Client holds one transport configuration (proxy, TLS material, time limits, local address)
// and a connection cache shared by every exchange sent through it, so connections to a host are
// reused across calls and threads. An exchange runs on the caller's thread: Send returns once
// the reply's status line and headers have arrived, and the body is then read from the Response
// on the caller's thread too. Both honour the Context (cancellation and deadline), the
// client's total time limit, which covers the whole exchange including the body read, and its
// silence limit, which ends a wait on a peer that moves no byte.
//
// TLS peers are verified against the system trust store, or against the file named by
// SSL_CERT_FILE when that variable is set; TransportOptions::ca_pem replaces the trusted roots.
// Redirects are followed by this layer (at most 10); the headers named by
// IsCredentialHeader() are dropped when a redirect leaves the original host and port. Once a
// request has gone over https, a redirect to plain http fails the exchange with
// ErrInsecureRedirect. 301, 302 and 303 turn every method but GET and HEAD into GET and drop
// the body; 307 and 308 send the same request again. Proxies come from the
// options only, never from the environment (the caller applies HTTP_PROXY and NO_PROXY).
//
// Connections are kept for reuse only while they can frame another reply: one whose peer has
// closed it, or on which bytes wait that no request asked for, is closed instead. A request
// that fails on a reused connection before any line of its reply came is sent once more, on a
// new connection, when its body can be sent again (held in memory, a reader not yet read, or
// one that can start over);
// when what came back was not HTTP, the peer may have acted on it, and only an idempotent
// method (GET, HEAD, PUT, DELETE, OPTIONS, TRACE) is sent again.
//
// Error texts name the method and the URL without its user information and query (presigned
// URLs carry their signature there) and never hold proxy passwords.
//
// Reply bodies the layer asked gzip for are decoded here with zlib, straight into the caller's
// buffer: the body ends only where a complete gzip stream ends with its checksum and length
// right, and memory stays bounded however much the body expands. A reply whose
// Content-Length headers disagree is refused.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace base {
class Clock;
}

namespace base::http {

struct Header {
  std::string name;
  std::string value;
};
// Order kept, names exactly as written; one entry per header line.
using Headers = std::vector<Header>;

// First value of the header `name`, compared without regard to letter case.
std::optional<std::string> FindHeader(const Headers& headers, std::string_view name);
// authorization, proxy-authorization, cookie, x-ovm-security-token (any letter case).
bool IsCredentialHeader(std::string_view name);
// An HTTP token (RFC 9110): a method or a header field name. Not empty; ASCII letters, digits
// and !#$%&'*+-.^_`|~ only.
bool IsToken(std::string_view s);
// A header field value that cannot split the header block: no CR, LF or NUL.
bool IsHeaderValue(std::string_view value);

// What logs and debug output show in place of a secret.
inline constexpr std::string_view kMask = "******";
// A header value as it may be shown: kMask for credential headers and Set-Cookie, else the
// value itself.
std::string_view ShownHeaderValue(std::string_view name, std::string_view value);
// A URL, request target or query as it may be shown: every non-empty query parameter value
// replaced by kMask, the names kept ("/p?a=1&b" shows as "/p?a=******&b"). Presigned URLs
// carry signatures and security tokens in their query. A text without "?" is taken as a query
// when `is_query` is set, else shown as it is.
std::string ShownQuery(std::string_view text, bool is_query = false);

// The most bytes Response::ReadAll takes by default: whole-body reads are for small replies
// (JSON, error documents).
inline constexpr size_t kDefaultReadAllLimit = 8 * 1024 * 1024;
// A whole-body read met more bytes than its limit.
inline const Error ErrBodyTooLarge = NewError("http: response body too large");
// A gzip reply expanded beyond TransportOptions::max_gzip_decoded at a ratio no real document
// has.
inline const Error ErrGzipBomb = NewError("http: gzip reply expands beyond its limit");
// A redirect would have moved a request that went over https to plain http.
inline const Error ErrInsecureRedirect =
    NewError("http: redirect from https to plain http refused");
// The exchange met more redirects in a row than TransportOptions::max_redirects allows; the
// failure's text says how many.
inline const Error ErrTooManyRedirects = NewError("http: stopped after too many redirects");

struct TransportOptions {
  // Time limit for opening a connection (TCP, proxy and TLS handshake); 0: none.
  std::chrono::milliseconds connect_timeout{0};
  // Time limit for the whole exchange, from Send to the end of the body; 0: none.
  std::chrono::milliseconds total_timeout{0};
  // Local IP address (IPv4 dotted or IPv6 text) to bind connections to; empty: any. Other text
  // makes New fail.
  std::string local_address;
  // HTTP proxy URL used for every request ("http://user:pass@host:port"); empty: none. A user
  // name makes the client send Basic "Proxy-Authorization" to the proxy only (CONNECT for https,
  // each request for http), never to the destination.
  std::string http_proxy;
  // SOCKS5 proxy URL ("socks5://user:pass@host:port"); empty: none. A user name offers
  // user name/password authentication. Every connection is opened through it (host names are
  // resolved by the proxy); with http_proxy set too, the connection to the HTTP proxy is.
  std::string socks5_proxy;
  // Network used to reach the SOCKS5 proxy: "tcp", "tcp4" or "tcp6" (any letter case). Any
  // other value, the empty text included, makes every exchange fail while socks5_proxy is set.
  std::string socks5_network = "tcp";
  // Turns off verification of the server certificate and host name.
  bool insecure_skip_verify = false;
  // Client certificate and its private key, PEM texts; both or neither.
  std::string client_cert_pem;
  std::string client_key_pem;
  // PEM certificates that replace the trusted roots; empty: system roots (or SSL_CERT_FILE).
  std::string ca_pem;
  // Redirects followed before giving up with an error; 0 returns the 3xx reply itself.
  int max_redirects = 10;
  // Request and transparently decode gzip replies (not for requests carrying Range or their
  // own Accept-Encoding).
  bool gzip = true;
  // A decoded gzip reply that grows beyond this many bytes while it is more than 100 times its
  // encoded size fails with ErrGzipBomb; 0 or less: no limit.
  int64_t max_gzip_decoded = int64_t{1} << 30;
  // Idle connections kept per host (scheme, host and port); 0 or less: none.
  int max_idle_per_host = 2;
  // Idle connections kept over all hosts, the least recently used closed first; 0: no limit.
  int max_idle_conns = 100;
  // Connections per host, counting those being opened, in use and idle; at the limit an
  // exchange waits (bound by its Context and total_timeout) until one is given back or
  // closed. 0 or less: no limit.
  int max_conns_per_host = 0;
  // An idle connection unused for longer is closed instead of reused; 0: kept until the peer
  // closes it. Measured with `clock` (none: the real clock).
  std::chrono::milliseconds idle_timeout{0};
  const Clock* clock = nullptr;
  // Time limit for a TLS handshake (with the server or an https proxy), counted from the end
  // of the TCP connect; 0: none beyond connect_timeout.
  std::chrono::milliseconds tls_handshake_timeout{0};
  // Time limit on silence once the connection is open: an exchange whose caller waits this
  // long without a byte of the reply arriving or of the request being taken by the peer fails
  // with a Timeout. Only the caller's waits count: a body left unread for a while is no
  // silence of the peer's. 0: none.
  std::chrono::milliseconds silence_timeout{0};
  // libcurl's receive and send buffer of each exchange: the most bytes one socket read hands
  // on. Kept within 16 KiB to 2 MiB; 0 or less: 128 KiB.
  int io_buffer_size = 0;
  // Body bytes that arrived beyond what the caller's read took, held before the transfer
  // pauses; 0 or less: 256 KiB.
  int body_buffer_size = 0;
  // Socket send and receive buffer sizes of every new TCP connection, in bytes; 0 or less
  // leaves the system's size. A size the system refuses is ignored.
  int tcp_send_buffer = 0;
  int tcp_receive_buffer = 0;
  // Offers HTTP/2 to https servers, negotiated by ALPN in the TLS handshake: a server that
  // takes it is spoken to in HTTP/2, one that does not in HTTP/1.1. Plain http and the
  // connection to a proxy stay HTTP/1.1. Each exchange keeps a connection of its own, as with
  // HTTP/1.1, so the connection limits count the same. New fails with ErrNoHTTP2 when the
  // libcurl this process runs on was built without HTTP/2.
  bool http2 = false;
};

// HTTP/2 was asked for and the HTTP library cannot speak it.
inline const Error ErrNoHTTP2 = NewError("http: HTTP/2 is not supported by this HTTP library");
// Whether the HTTP library speaks HTTP/2 (read by Client::New); replaced in tests to stand for
// a library that does not.
extern bool (*hookHTTP2Available)();

// The CA text of TransportOptions::ca_pem holds no certificate that can be read.
inline const Error ErrNoRootCertificate = NewError("no root certificate could be read");

// Takes a reply body piece by piece: `len` bytes at `data`, valid only during the call. An
// error ends the exchange with that error.
using BodySink = std::function<Error(const char* data, size_t len)>;

// Produces the request body piece by piece. Returns the number of bytes put into `buf`,
// 0 at the end, or an error (the exchange then fails with it).
using BodyReader = std::function<Result<size_t>(char* buf, size_t len)>;

// Starts a BodyReader's body over: its next call gives the body's first byte again. False when
// it cannot.
using BodyRewind = std::function<bool()>;

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // The body: either `body` (bytes held in memory) or `body_reader` with `body_size` bytes
  // (no `body_size`: sent chunked). Only an in-memory body is sent again when a 307 or 308
  // redirect asks for it; a reader body returns that redirect as the reply.
  std::string body;
  BodyReader body_reader;
  std::optional<int64_t> body_size;
  // Given when the reader's body can be produced again (a range of a file, a buffer): a request
  // that fails on a reused connection before any byte of its reply is then sent once more
  // even after the reader was read from, as a body in memory is. Called on the exchange's
  // thread, between two calls of the reader.
  BodyRewind body_rewind;
  // Told on the exchange's thread, while it waits on the peer, how many bytes have just moved:
  // reply bytes (headers and body) as they arrive, whether or not the caller has read them yet,
  // and request bytes once the peer has taken them (acknowledged by its TCP), not when they
  // enter this side's socket buffer. Counts are above 0.
  std::function<void(int64_t)> progress;
};

// What the connection did for the final request of one exchange, for request tracing. `tls` is
// 0 for plain http and, like `dns` and `connect`, for a reused connection; `total` runs to the
// end of the headers and is brought up to the end of the body once the body has been read.
struct Trace {
  bool reused_connection = false;
  std::chrono::microseconds dns{0};
  std::chrono::microseconds connect{0};
  std::chrono::microseconds tls{0};
  std::chrono::microseconds first_byte{0};
  std::chrono::microseconds total{0};
  std::string local_ip;
  int64_t local_port = 0;
  std::string remote_ip;
  int64_t remote_port = 0;
};

class Response {
 public:
  virtual ~Response() = default;
  int status_code = 0;
  // Status code, a blank and the reason phrase: "200 OK".
  std::string status_text;
  // "HTTP/1.1", "HTTP/2".
  std::string proto;
  // Reply headers of the final reply, names as received, one entry per header line.
  Headers headers;
  Trace trace;

  // Reads up to `len` body bytes, at least one unless at the end of the body: what has
  // arrived, written straight into `buf`. 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t len) = 0;
  // Fills `buf` with the next `len` body bytes, each copied once from the network buffer (or
  // the decoder) into `buf`; fewer only at the end of the body. (This default loops over Read.)
  virtual Result<size_t> ReadFull(char* buf, size_t len);
  // Hands the rest of the body to `sink` as it arrives, each piece straight from the network
  // buffer (or the decoder), so that nothing is copied on the way; returns the bytes handed
  // over once the body has ended. An error of the sink ends the exchange and is returned. (This
  // default reads into a buffer of its own.)
  virtual Result<int64_t> ReadTo(const BodySink& sink);
  // Reads the rest of the body, at most `limit` bytes: a longer body fails with
  // ErrBodyTooLarge, reads nothing more and closes the response.
  Result<std::string> ReadAll(size_t limit = kDefaultReadAllLimit);
  // As ReadAll, into `out`, which on a failure keeps the bytes that arrived before it (at most
  // one beyond `limit`).
  Error ReadAllInto(std::string& out, size_t limit = kDefaultReadAllLimit);
  // Releases the exchange; an unread rest of the body is dropped. Idempotent; the destructor
  // closes too.
  virtual void Close() = 0;
};

// A failure of the transport (connection, proxy, TLS, time limit, cancellation): a typed
// error so that callers can tell network failures from others.
//   Connect   the connection could not be opened (refused, unreachable, name not found,
//             connect_timeout passed) or broke while in use;
//   Reset     the peer reset the connection (ECONNRESET) while the request or reply travelled;
//   Timeout   total_timeout or the Context's deadline passed (the latter wraps
//             ErrDeadlineExceeded);
//   Canceled  the Context was cancelled (wraps ErrCanceled);
//   Tls, Proxy, Protocol (a reply that is not HTTP, a body cut short, a gzip body cut short,
//             corrupt or expanding beyond max_gzip_decoded, disagreeing Content-Length
//             headers), Other.
class TransportError final : public ErrorImpl {
 public:
  enum class Kind { Connect, Timeout, Tls, Proxy, Canceled, Protocol, Other, Reset };
  TransportError(Kind kind, std::string text, Error cause = Error())
      : kind_(kind), text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Text() const override { return text_; }
  Error Unwrap() const override { return cause_; }
  Kind kind() const { return kind_; }
  bool Timeout() const { return kind_ == Kind::Timeout; }

 private:
  Kind kind_;
  std::string text_;
  Error cause_;
};

class Client {
 public:
  virtual ~Client() = default;
  // Checks the options (proxy URLs that do not parse, a key pair or root certificates that
  // cannot be read fail here) and makes the client. Thread-safe to use once made.
  static Result<std::shared_ptr<Client>> New(const TransportOptions& options);

  // Sends one exchange; returns when the final reply's headers are in. Any status is a reply,
  // not an error.
  virtual Result<std::unique_ptr<Response>> Send(const Context& ctx, Request request) = 0;

  // Turns verification of server certificates off (true) or on (false) for the exchanges sent
  // afterwards; may be called while exchanges are in flight. Connections opened under the other
  // setting are not reused across the change.
  virtual void SetInsecureSkipVerify(bool skip) = 0;

  // Closes the idle connections that the next exchange would close before it picks one: those
  // that can carry no further request (the peer closed them, or bytes wait on them that no
  // request asked for) and those idle beyond idle_timeout. The others stay for reuse. For a
  // client that may see no exchange for a long time.
  virtual void CloseDeadIdleConnections() {}
  // Closes every idle connection; those in use are kept or closed when given back, as ever. The
  // client stays usable and opens new connections as needed.
  virtual void CloseIdleConnections() {}
};

}  // namespace base::http
