#include "datatransfer/singlefiletransfer/connpool/conn_pool.h"

#include <mutex>
#include <utility>
#include <vector>

#include "base/http/limits.h"
#include "base/sync/timer_queue.h"
#include "datatransfer/utils/utils.h"

namespace datatransfer::singlefiletransfer::connpool {

namespace {

using Clock = std::chrono::steady_clock;

// "host:port" of a URL, for the GetConn event; the URL's query never reaches a span.
std::string hostPortOf(const std::string& url) {
  size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? end : end - start);
  size_t at = authority.rfind('@');
  return at == std::string::npos ? authority : authority.substr(at + 1);
}

// The reply of a traced exchange: reports the connection going back to the pool when the body
// has been read to its end and the reply is closed (an unread rest closes the connection).
class tracedResponse final : public base::http::Response {
 public:
  tracedResponse(std::unique_ptr<base::http::Response> inner, std::shared_ptr<RequestTracer> tracer)
      : inner_(std::move(inner)), tracer_(std::move(tracer)) {
    status_code = inner_->status_code;
    status_text = inner_->status_text;
    proto = inner_->proto;
    headers = inner_->headers;
    trace = inner_->trace;
  }
  ~tracedResponse() override { Close(); }

  base::Result<size_t> Read(char* buf, size_t len) override {
    auto n = inner_->Read(buf, len);
    const bool atEnd = n && *n == 0 && len > 0;
    return seen(std::move(n), atEnd);
  }
  // Fewer bytes than asked only at the end of the body.
  base::Result<size_t> ReadFull(char* buf, size_t len) override {
    auto n = inner_->ReadFull(buf, len);
    const bool atEnd = n && *n < len;
    return seen(std::move(n), atEnd);
  }
  // Hands the rest of the body over: done means at its end.
  base::Result<int64_t> ReadTo(const base::http::BodySink& sink) override {
    auto n = inner_->ReadTo(sink);
    const bool atEnd = n.has_value();
    return seen(std::move(n), atEnd);
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    inner_->Close();
    if (atEnd_) tracer_->PutIdleConn(base::Error());
  }

 private:
  template <typename T>
  base::Result<T> seen(base::Result<T> n, bool atEnd) {
    if (atEnd) atEnd_ = true;
    trace = inner_->trace;
    return n;
  }

  std::unique_ptr<base::http::Response> inner_;
  std::shared_ptr<RequestTracer> tracer_;
  bool atEnd_ = false;
  bool closed_ = false;
};

}  // namespace

ConnConfig DefaultConnConfig() {
  ConnConfig c;
  c.MaxIdleConnsPerHost = 50;
  c.MaxIdleConns = 100;
  c.MaxConnsPerHost = 200;
  c.TCPReceiveBufferSize = 262'144;
  c.TCPSendBufferSize = 262'144;
  c.IdleConnTimeout = std::chrono::nanoseconds(0);
  return c;
}

// ---- tracing hooks ----

void RequestTracerImpl::open(const char* name) {
  auto [ctx, span] = utils::Start(traceInfo_->ctx, name);
  (void)ctx;  // phases are siblings under the request's context, not nested in each other
  traceInfo_->curStage = name;
  traceInfo_->curSpan = std::move(span);
}

void RequestTracerImpl::end() {
  if (traceInfo_->curSpan) traceInfo_->curSpan->End();  // ending twice has no effect
}

void RequestTracerImpl::DNSStart(const std::string&) {
  traceInfo_->beginTime = Clock::now();
  open("DNS");
}
void RequestTracerImpl::DNSDone(const std::string&) {
  traceInfo_->dnsDuration = Clock::now() - traceInfo_->beginTime;
  end();
}
void RequestTracerImpl::GetConn(const std::string&) {
  traceInfo_->beginTime = Clock::now();
  open("GetConn");
}
void RequestTracerImpl::GotConn(bool reused) {
  traceInfo_->getConnDuration = Clock::now() - traceInfo_->beginTime;
  traceInfo_->connReused = reused;
  end();
}
void RequestTracerImpl::ConnectStart(const std::string&, const std::string&) {
  traceInfo_->beginTime = Clock::now();
  open("Connect");
}
void RequestTracerImpl::ConnectDone(const std::string&, const std::string&, const base::Error&) {
  traceInfo_->connectDuration = Clock::now() - traceInfo_->beginTime;
  end();
}
void RequestTracerImpl::TLSHandshakeStart() {
  traceInfo_->beginTime = Clock::now();
  open("TLSHandshake");
}
void RequestTracerImpl::TLSHandshakeDone(const base::Error&) {
  traceInfo_->tlsDuration = Clock::now() - traceInfo_->beginTime;
  end();
  open("WriteHeaders");
}
void RequestTracerImpl::WroteHeaders() {
  end();
  open("WroteRequest");
}
void RequestTracerImpl::WroteRequest(const base::Error&) {
  end();
  open("GotFirstResponseByte");
}
void RequestTracerImpl::GotFirstResponseByte() { end(); }
void RequestTracerImpl::PutIdleConn(const base::Error&) {
  open("PutIdleConn");
  end();
}

base::Result<std::unique_ptr<base::http::Response>> SendTraced(
    base::http::Client& client, const base::Context& ctx, base::http::Request request,
    std::shared_ptr<RequestTracer> tracer) {
  // libcurl reports the phases of an exchange as figures once its headers are in, not as
  // events; the hooks are replayed from them in the order a connection passes through them.
  tracer->GetConn(hostPortOf(request.url));
  auto resp = client.Send(ctx, std::move(request));
  if (!resp) return resp;
  const base::http::Trace& t = (*resp)->trace;
  if (!t.reused_connection) {
    std::string remote = t.remote_ip + ":" + std::to_string(t.remote_port);
    tracer->DNSStart(remote);
    tracer->DNSDone(t.remote_ip);
    tracer->ConnectStart("tcp", remote);
    tracer->ConnectDone("tcp", remote, base::Error());
    if (t.tls.count() > 0) {
      tracer->TLSHandshakeStart();
      tracer->TLSHandshakeDone(base::Error());
    }
  }
  tracer->GotConn(t.reused_connection);
  tracer->WroteHeaders();
  tracer->WroteRequest(base::Error());
  tracer->GotFirstResponseByte();
  return std::unique_ptr<base::http::Response>(
      std::make_unique<tracedResponse>(std::move(*resp), std::move(tracer)));
}

base::Result<std::unique_ptr<base::http::Response>> TraceTransport::RoundTrip(
    const base::Context& ctx, base::http::Request request) {
  auto info = std::make_shared<RequestTraceInfo>();
  info->ctx = ctx;
  return SendTraced(*roundTripper_, ctx, std::move(request),
                    std::make_shared<RequestTracerImpl>(std::move(info)));
}

// ---- the pool ----

base::Result<std::shared_ptr<HttpConn>> NewHttpConn(const ConnConfig& config, IdleSweep& sweep) {
  base::http::TransportOptions opts;
  opts.max_idle_per_host = config.MaxIdleConnsPerHost;
  opts.max_idle_conns = config.MaxIdleConns;
  opts.max_conns_per_host = config.MaxConnsPerHost;
  opts.idle_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(config.IdleConnTimeout);
  // A TLS handshake that has not finished by then is given up.
  opts.tls_handshake_timeout = base::http::kPartTLSHandshakeTimeout;
  // The wait for a 100 (Continue) answer is libcurl's default of one second.
  opts.tcp_send_buffer = config.TCPSendBufferSize;
  opts.tcp_receive_buffer = config.TCPReceiveBufferSize;
  opts.insecure_skip_verify = config.TLSInsecureSkipVerify;
  opts.max_redirects = 10;
  opts.gzip = true;  // a request with Range never asks for it
  // HTTP/2 where the storage offers it by ALPN; a library without HTTP/2 fails the set-up.
  opts.http2 = config.Http2Enable;
  // No proxy whatever the environment says: base::http takes proxies from the options only.
  auto client = base::http::Client::New(opts);
  if (!client) return base::Fail(base::Wrap(client.error(), "connpool: making the HTTP client"));

  std::shared_ptr<HttpConn> conn(new HttpConn());
  conn->httpEnable_ = config.Http2Enable;
  conn->traceEnable_ = config.TraceEnable;
  conn->client_ = *client;
  if (config.TraceEnable) conn->client_ = std::make_shared<TraceTransport>(conn->client_);
  sweep.Add(conn);
  return conn;
}

base::Result<std::unique_ptr<base::http::Response>> HttpConn::Do(
    const base::Context& ctx, base::http::Request request,
    std::shared_ptr<RequestTraceInfo> traceInfo) {
  if (!traceInfo) return client_->Send(ctx, std::move(request));
  // The reply keeps the tracer (and the record) for the moment its connection goes back to
  // the pool, which may come after the caller has let go of the record.
  auto tracer = std::make_shared<RequestTracerImpl>(std::move(traceInfo));
  return SendTraced(*client_, ctx, std::move(request), std::move(tracer));
}

void HttpConn::SetTLSInsecureSkipVerify(bool skip) { client_->SetInsecureSkipVerify(skip); }

void HttpConn::CloseDeadIdleConnections() { client_->CloseDeadIdleConnections(); }

void HttpConn::CloseIdleConnections() { client_->CloseIdleConnections(); }

// ---- the idle sweep ----

struct IdleSweep::state {
  state(base::TimerQueue& t, std::chrono::nanoseconds p) : timers(t), period(p) {}

  // Schedules the next round; each round schedules the one after while the sweep exists.
  static void arm(const std::shared_ptr<state>& self) {
    self->timers.ScheduleAfter(self->period, [weak = std::weak_ptr<state>(self)] {
      const std::shared_ptr<state> s = weak.lock();
      if (!s) return;
      s->sweep();
      arm(s);
    });
  }

  void sweep() {
    std::vector<std::shared_ptr<HttpConn>> live;
    {
      std::lock_guard lock(mu);
      dropGone();
      for (const auto& w : pools) {
        if (auto p = w.lock()) live.push_back(std::move(p));
      }
    }
    for (const auto& p : live) p->CloseDeadIdleConnections();
  }

  // Forgets the pools that are gone, so that the list holds only live ones. Called with mu held.
  void dropGone() {
    std::erase_if(pools, [](const std::weak_ptr<HttpConn>& w) { return w.expired(); });
  }

  base::TimerQueue& timers;
  const std::chrono::nanoseconds period;
  std::mutex mu;  // guards pools
  std::vector<std::weak_ptr<HttpConn>> pools;
};

IdleSweep::IdleSweep(base::TimerQueue& timers, std::chrono::nanoseconds period)
    : state_(std::make_shared<state>(timers, period)) {
  state::arm(state_);
}

IdleSweep::~IdleSweep() = default;

void IdleSweep::Add(const std::shared_ptr<HttpConn>& pool) {
  std::lock_guard lock(state_->mu);
  state_->dropGone();
  state_->pools.push_back(pool);
}

IdleSweep& DefaultIdleSweep() {
  // Both last as long as the process, as the task managers' pools do: no destructor at exit
  // waits for a round.
  static auto* timers = new base::TimerQueue();
  static auto* sweep = new IdleSweep(*timers, kIdleSweepPeriod);
  return *sweep;
}

}  // namespace datatransfer::singlefiletransfer::connpool
