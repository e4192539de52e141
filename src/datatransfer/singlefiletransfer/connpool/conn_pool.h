// The HTTP client through which every part of a user's transfers travels to object storage,
// and the tracing of its requests' connection phases.
//
// One HttpConn serves all upload and download threads of one (domain, user): its connection
// limits and socket settings hold for all of them together.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "platform/trace/trace.h"

namespace base {
class TimerQueue;
}

namespace datatransfer::singlefiletransfer::connpool {

struct ConnConfig {
  // How long an idle connection is kept open; 0: until the peer closes it.
  std::chrono::nanoseconds IdleConnTimeout{0};
  // Idle connections kept over all hosts; 0: no limit.
  int MaxIdleConns = 0;
  // Idle connections kept per host.
  int MaxIdleConnsPerHost = 0;
  // Connections per host (being opened, in use and idle); at the limit a new request waits for
  // one to become free; 0: no limit.
  int MaxConnsPerHost = 0;
  bool Http2Enable = false;
  // Trace every request (the transport is wrapped in a TraceTransport).
  bool TraceEnable = false;
  bool TLSInsecureSkipVerify = false;
  // Socket buffers of every new TCP connection, in bytes; 0 or less: the system's size.
  int TCPReceiveBufferSize = 0;
  int TCPSendBufferSize = 0;
};

// The settings of every user's pool.
ConnConfig DefaultConnConfig();

// What the tracing hooks of one request record. Only the hooks write it, one after another.
struct RequestTraceInfo {
  base::Context ctx;  // the context under which the phase spans are opened
  std::string curStage;
  std::chrono::steady_clock::time_point beginTime;
  platform::trace::SpanPtr curSpan;  // the span of the current phase
  std::chrono::nanoseconds dnsDuration{0};
  std::chrono::nanoseconds getConnDuration{0};
  bool connReused = false;
  std::chrono::nanoseconds connectDuration{0};
  std::chrono::nanoseconds tlsDuration{0};
  std::chrono::nanoseconds WroteHeadersDuration{0};
  std::chrono::nanoseconds WroteReqDuration{0};
  std::chrono::nanoseconds GotFRBDuration{0};
  std::chrono::nanoseconds GotRespTime{0};
  std::chrono::nanoseconds ReadRespDuration{0};
  std::chrono::steady_clock::time_point PutIdleConnTime;
};

// The twelve connection hooks of one request. The arguments describe the event; the
// engine's tracer ignores them.
class RequestTracer {
 public:
  virtual ~RequestTracer() = default;
  virtual void ConnectDone(const std::string& network, const std::string& address,
                           const base::Error& err) = 0;
  virtual void ConnectStart(const std::string& network, const std::string& address) = 0;
  virtual void DNSDone(const std::string& addresses) = 0;
  virtual void DNSStart(const std::string& host) = 0;
  virtual void GetConn(const std::string& hostPort) = 0;
  virtual void GotConn(bool reused) = 0;
  virtual void GotFirstResponseByte() = 0;
  virtual void PutIdleConn(const base::Error& err) = 0;
  virtual void TLSHandshakeDone(const base::Error& err) = 0;
  virtual void TLSHandshakeStart() = 0;
  virtual void WroteHeaders() = 0;
  virtual void WroteRequest(const base::Error& err) = 0;
};

// Opens and ends one span per connection phase in the record's single span slot.
class RequestTracerImpl final : public RequestTracer {
 public:
  explicit RequestTracerImpl(std::shared_ptr<RequestTraceInfo> traceInfo)
      : traceInfo_(std::move(traceInfo)) {}
  void ConnectDone(const std::string& network, const std::string& address,
                   const base::Error& err) override;
  void ConnectStart(const std::string& network, const std::string& address) override;
  void DNSDone(const std::string& addresses) override;
  void DNSStart(const std::string& host) override;
  void GetConn(const std::string& hostPort) override;
  void GotConn(bool reused) override;
  void GotFirstResponseByte() override;
  void PutIdleConn(const base::Error& err) override;
  void TLSHandshakeDone(const base::Error& err) override;
  void TLSHandshakeStart() override;
  void WroteHeaders() override;
  void WroteRequest(const base::Error& err) override;

 private:
  void open(const char* name);
  void end();

  base::Context ctc_;                            // left empty
  std::shared_ptr<RequestTraceInfo> traceInfo_;  // shared with the caller, who reads it
};

// Sends `request` through `client` and reports its connection phases to `tracer` in the
// order a connection goes through them, from the figures the exchange records. The end of
// the reply's body (its Close) reports the connection going back to the pool.
base::Result<std::unique_ptr<base::http::Response>> SendTraced(
    base::http::Client& client, const base::Context& ctx, base::http::Request request,
    std::shared_ptr<RequestTracer> tracer);

// A transport that traces every request it forwards.
class TraceTransport final : public base::http::Client {
 public:
  explicit TraceTransport(std::shared_ptr<base::http::Client> roundTripper)
      : roundTripper_(std::move(roundTripper)) {}
  // Traces the request under `ctx` and forwards it to the wrapped transport.
  base::Result<std::unique_ptr<base::http::Response>> RoundTrip(const base::Context& ctx,
                                                                base::http::Request request);
  base::Result<std::unique_ptr<base::http::Response>> Send(const base::Context& ctx,
                                                           base::http::Request request) override {
    return RoundTrip(ctx, std::move(request));
  }
  void SetInsecureSkipVerify(bool skip) override { roundTripper_->SetInsecureSkipVerify(skip); }
  void CloseDeadIdleConnections() override { roundTripper_->CloseDeadIdleConnections(); }
  void CloseIdleConnections() override { roundTripper_->CloseIdleConnections(); }
  const std::shared_ptr<base::http::Client>& Wrapped() const { return roundTripper_; }

 private:
  std::shared_ptr<base::http::Client> roundTripper_;
};

class IdleSweep;

class HttpConn {
 public:
  // Sends one request through the pool and returns the client's reply or error unchanged.
  // The exchange is bound to `ctx`: its end or deadline stops a request that waits for its
  // reply or body. With a trace record (whose `ctx` the caller has set), the connection
  // phases of this request open spans under it. The caller owns the reply and closes it.
  base::Result<std::unique_ptr<base::http::Response>> Do(
      const base::Context& ctx, base::http::Request request,
      std::shared_ptr<RequestTraceInfo> traceInfo = nullptr);

  // Certificate verification off (true) or on (false) for connections opened afterwards; safe
  // while requests are in flight.
  void SetTLSInsecureSkipVerify(bool skip);

  // Closes the idle connections that the next request would close first: those whose peer
  // closed them, and those idle beyond IdleConnTimeout. The idle sweep calls it, so that a pool
  // that sees no request keeps no connection half-closed.
  void CloseDeadIdleConnections();
  // Closes every idle connection (its user logged off); the pool stays, and opens new
  // connections on demand.
  void CloseIdleConnections();

  bool Http2Enabled() const { return httpEnable_; }
  bool TraceEnabled() const { return traceEnable_; }

 private:
  friend base::Result<std::shared_ptr<HttpConn>> NewHttpConn(const ConnConfig& config,
                                                             IdleSweep& sweep);
  HttpConn() = default;

  bool httpEnable_ = false;   // copy of Http2Enable, for information
  bool traceEnable_ = false;  // copy of TraceEnable, for information
  std::shared_ptr<base::http::Client> client_;
};

using HttpConnPtr = std::shared_ptr<HttpConn>;

// Closes, every `period`, the dead idle connections (CloseDeadIdleConnections) of every pool
// added to it that still exists, whether or not the pool is used: the pool of a user who logged
// off and never came back leaves no connection half-closed for long. One timer on `timers`
// serves all the pools. A round that is due when the sweep has gone does nothing.
class IdleSweep {
 public:
  IdleSweep(base::TimerQueue& timers, std::chrono::nanoseconds period);
  ~IdleSweep();
  IdleSweep(const IdleSweep&) = delete;
  IdleSweep& operator=(const IdleSweep&) = delete;

  // Sweeps `pool` from the next round on, for as long as it exists; the sweep does not keep it.
  void Add(const std::shared_ptr<HttpConn>& pool);

 private:
  struct state;
  std::shared_ptr<state> state_;
};

// How often the process-wide sweep runs: a peer's close is followed by ours within this time.
inline constexpr std::chrono::seconds kIdleSweepPeriod{20};
// The process-wide sweep, every kIdleSweepPeriod on a timer thread of its own; it lasts as long
// as the process.
IdleSweep& DefaultIdleSweep();

// Builds a pool from `config` and adds it to `sweep`. Fails when the HTTP/2 set-up fails, and
// when the transport cannot be made.
base::Result<std::shared_ptr<HttpConn>> NewHttpConn(const ConnConfig& config,
                                                    IdleSweep& sweep = DefaultIdleSweep());

}  // namespace datatransfer::singlefiletransfer::connpool
