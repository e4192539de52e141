/*
 * Keeps one exporter supplied with a gRPC channel to the collector and hands it one anew after
 * failures. StartConnection dials once and starts a thread; SetStateDisconnected records an error,
 * has the owner drop its channel and leaves a notice, which wakes that thread to connect again. A
 * null error slot stands for connected, and stop_ ends the thread, its waits and the contexts made
 * by ContextWithStop. Headers travel apart from the channel, as an immutable map that is swapped
 * whole and attached to a call's context. Shutdown stops the thread first and releases the
 * channels after it.
 */
#include "ksvotlp/otlptrace/connection/connection.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include "ksvotlp/otlptrace/connection/endpoint.h"
#include "ksvotlp/otlptrace/connection/metadata.h"
#include "platform/trace/sdk.h"

namespace ksvotlp::otlptrace::connection {

namespace {

// ContextWithMetadata stores under this key and MetadataOf reads it back; both must agree on the
// key and on the stored pointer type.
constexpr std::string_view metadataKey = "ksvotlp.connection.metadata";

retry::Policy policyFor(const Settings& s, Form form, const RetryHooks& hooks) {
  retry::Policy p;
  p.cfg = s.retry;
  p.clock = hooks.clock;
  p.random = hooks.random;
  p.wait = hooks.wait;
  // The span form keeps the texts a Policy starts with.
  if (form == Form::Metric) {
    p.elapsedText = "max elapsed time expired";
    p.throttleText = "max elapsed time expired when respecting server throttle";
  }
  return p;
}

// The system's trusted roots: the bundle SSL_CERT_FILE names, else the system bundle. Empty when
// neither can be read, and grpc++ then uses the roots it ships.
std::string systemRoots() {
  const char* env = std::getenv("SSL_CERT_FILE");
  // A variable that is set but empty counts as unset.
  const std::string path = env && *env ? env : "/etc/ssl/certs/ca-certificates.crt";
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream pem;
  pem << in.rdbuf();
  return pem.str();
}

// Plaintext: no transport credentials, and the insecure transport asked for.
bool plaintext(const otlpconfig::SignalConfig& s) { return !s.GRPCCredentials && s.Insecure; }

}  // namespace

// Compares exactly, so the key must already be in lower case.
bool IsCredentialKey(std::string_view key) {
  return key == "x-ksv-otel-ak-id" || key == "x-ksv-otel-ak-secret" || key == "x-ksv-otel-token";
}

namespace {
// settings_ is const and lives as long as the connection, so a channel left in it would stay open
// after Shutdown.
Settings withoutChannel(Settings s) {
  s.grpcConn = nullptr;
  return s;
}
}  // namespace

// The members are initialized in the order of their declaration: the ready-made channel is read
// before settings is moved from, and policyFor needs settings_ to be filled already.
Connection::Connection(Settings settings, Form form, Handler handler, RetryHooks hooks)
    : grpcConn_(settings.grpcConn),
      hasGrpcConn_(settings.grpcConn != nullptr),
      settings_(withoutChannel(std::move(settings))),
      form_(form),
      handler_(std::move(handler)),
      policy_(policyFor(settings_, form, hooks)),
      reconnectWait_(std::move(hooks.reconnectWait)) {
  if (!settings_.signal.Headers.empty()) metadata_.Store(buildMetadata(settings_.signal.Headers));
}

// The loop watches stop_ and not the jthread's own token, so the stop has to be raised here.
// thread_ is declared last and therefore destroyed first, which joins it while the mutexes and the
// handler still exist.
Connection::~Connection() {
  stop_.request_stop();
  signalCv_.notify_all();
}

std::shared_ptr<const Metadata> Connection::buildMetadata(
    const std::map<std::string, std::string>& headers) {
  std::map<std::string, std::string> lowered;
  for (const auto& [k, v] : headers) {
    std::string key = k;
    std::transform(key.begin(), key.end(), key.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    // Keys that differ only in case fall together and the last in map order wins: {"X-A": "1",
    // "x-a": "2"} gives x-a = 2, as capitals sort first.
    lowered[key] = v;
  }
  auto [valid, err] = ValidMetadata(lowered);
  if (err) platform::trace::HandleError(err);
  // Comes after the lowering, since "X-KSV-Otel-Token" would not match a credential key. With TLS
  // credentials, or a loopback endpoint, the whole valid set is kept.
  if (plaintext(settings_.signal) && !IsLoopbackEndpoint(settings_.signal.Endpoint)) {
    std::string dropped;
    for (auto it = valid.begin(); it != valid.end();) {
      if (!IsCredentialKey(it->first)) {
        ++it;
        continue;
      }
      dropped += (dropped.empty() ? "\"" : ", \"") + it->first + "\"";
      it = valid.erase(it);
    }
    if (!dropped.empty()) {
      platform::trace::HandleError(
          base::Errorf("credential metadata not sent over the plaintext connection to {}: {}",
                       settings_.signal.Endpoint, dropped));
    }
  }
  return std::make_shared<const Metadata>(std::move(valid));
}

base::Error Connection::StartConnection(const base::Context& ctx) {
  {
    std::lock_guard lock(signalMu_);
    // Set before the first connect: if that fails, SetStateDisconnected then leaves a notice, and
    // the new thread finds it and dials again. Set later, the notice would be dropped and the
    // thread would sleep until another failure.
    started_ = true;
  }
  if (base::Error err = connect(ctx)) SetStateDisconnected(err);
  thread_ =
      std::jthread([this](std::stop_token) { indefiniteBackgroundConnection(stop_.get_token()); });
  return {};
}

base::Error Connection::LastConnectError() const {
  auto p = lastConnectErrPtr_.Load();
  return p ? *p : base::Error();
}

// The slot starts out null, so a connection counts as connected even before it is started.
bool Connection::Connected() const { return lastConnectErrPtr_.Load() == nullptr; }

void Connection::saveLastConnectError(base::Error err) {
  lastConnectErrPtr_.Store(err ? std::make_shared<const base::Error>(std::move(err)) : nullptr);
}

void Connection::setStateConnected() { saveLastConnectError({}); }

bool Connection::SetStateDisconnected(base::Error err) {
  {
    std::lock_guard state(stateMu_);
    saveLastConnectError(std::move(err));
    // Runs with stateMu_ held, so a handler must not call back into SetStateDisconnected, which
    // would lock it again.
    if (handler_) handler_(nullptr);
  }
  // Posted once the owner has dropped its channel: the reconnection that answers this notice
  // comes after the drop, and the owner is never left connected without a channel.
  bool posted = false;
  {
    std::lock_guard lock(signalMu_);
    if (started_ && !notice_) {
      notice_ = true;
      posted = true;
      signalCv_.notify_all();
    }
  }
  return posted;
}

base::Context Connection::ContextWithMetadata(const base::Context& ctx) const {
  auto md = metadata_.Load();
  if (!md || md->empty()) return ctx;
  return base::Context::WithValue(ctx, std::string(metadataKey), md);
}

std::shared_ptr<const Metadata> Connection::MetadataOf(const base::Context& ctx) {
  const auto* md = ctx.ValueAs<std::shared_ptr<const Metadata>>(metadataKey);
  return md ? *md : nullptr;
}

std::shared_ptr<const Metadata> Connection::CurrentMetadata() const { return metadata_.Load(); }

std::pair<base::Context, base::Context::CancelFunc> Connection::ContextWithStop(
    const base::Context& ctx) const {
  auto [child, cancel] = base::Context::WithCancel(ctx);
  // Cancels the child when the connection stops, until the caller cancels it.
  auto onStop = std::make_shared<std::stop_callback<std::function<void()>>>(
      stop_.get_token(), std::function<void()>(cancel));
  return {child, [onStop, cancel] { cancel(); }};
}

// The span form binds the whole run to the stop. The metric form passes the caller's context on
// and binds just the wait between attempts, so that a stop there can be reported around the last
// failure.
base::Error Connection::DoRequest(const base::Context& ctx, const retry::Request& request) {
  if (form_ == Form::Metric) {
    retry::Policy p = policy_;
    if (!p.wait) {
      p.wait = [this](const base::Context& c, std::chrono::nanoseconds delay,
                      const base::Error& last) -> base::Error {
        auto [stopCtx, cancel] = ContextWithStop(c);
        base::Error err = retry::Wait(stopCtx, delay);
        cancel();
        if (!err) return {};
        // The caller's own cancellation goes first; only when its context is still live was it the
        // stop that ended the wait.
        if (c.Done()) return c.Err();
        return base::Wrap(last, "interrupted due to shutdown");
      };
    }
    return retry::Run(p, ctx, request);
  }
  auto [stopCtx, cancel] = ContextWithStop(ctx);
  base::Error err = retry::Run(policy_, stopCtx, request);
  cancel();
  return err;
}

void Connection::ResetMetadata(const std::map<std::string, std::string>& headers) {
  if (headers.empty()) return;
  // Contexts made earlier keep the set they carry, because the old map is replaced and not
  // changed.
  metadata_.Store(buildMetadata(headers));
}

base::Error Connection::connect(const base::Context& ctx) {
  auto cc = dialToCollector(ctx);
  if (!cc) return cc.error();
  (void)setConnection(*cc);  // the handler is told either way
  // The handler is called even for a channel it had before: a ready-made one is the same each
  // time, yet the owner dropped it on the failure.
  std::lock_guard state(stateMu_);
  if (handler_) handler_(*cc);
  setStateConnected();
  return {};
}

base::Result<std::shared_ptr<grpc::Channel>> Connection::dialToCollector(const base::Context&) {
  // Tests the constant flag and not the pointer, so that after Shutdown has taken the channel this
  // fails instead of dialling the endpoint.
  if (hasGrpcConn_) {
    std::lock_guard lock(mu_);
    if (!grpcConn_) return base::Fail(base::NewError("grpc: the connection is shut down"));
    return grpcConn_;
  }
  const auto& s = settings_.signal;
  grpc::ChannelArguments args;
  if (!settings_.serviceConfig.empty()) args.SetServiceConfigJSON(settings_.serviceConfig);
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (s.GRPCCredentials) {
    grpc::SslCredentialsOptions tls;
    tls.pem_root_certs =
        s.GRPCCredentials->rootsPEM.empty() ? systemRoots() : s.GRPCCredentials->rootsPEM;
    creds = grpc::SslCredentials(tls);
    if (!s.GRPCCredentials->serverName.empty()) {
      // The server's certificate is then checked against this name instead of the endpoint's host.
      args.SetSslTargetNameOverride(s.GRPCCredentials->serverName);
    }
  } else if (s.Insecure) {
    creds = grpc::InsecureChannelCredentials();
  } else {
    return base::Fail(base::NewError(
        "grpc: no transport security set (use insecure transport or TLS credentials)"));
  }
  if (s.Compression == otlpconfig::Compression::GzipCompression) {
    args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  }
  // An exception from an option or from gRPC becomes a dial error; let out of the reconnection
  // thread it would end the process.
  try {
    for (const auto& option : settings_.dialOptions) {
      if (option) option(args);
    }
    // The channel connects lazily, so success here does not mean that the collector can be
    // reached; that shows in the first call.
    auto cc = grpc::CreateCustomChannel(s.Endpoint, creds, args);
    if (!cc) return base::Fail(base::Errorf("grpc: cannot dial {}", s.Endpoint));
    return cc;
  } catch (const std::exception& e) {
    return base::Fail(base::Errorf("grpc: cannot dial {}: {}", s.Endpoint, e.what()));
  }
}

bool Connection::setConnection(std::shared_ptr<grpc::Channel> cc) {
  std::lock_guard lock(mu_);
  if (cc == cc_) return false;
  cc_ = std::move(cc);  // the previous channel closes when its last user lets go
  return true;
}

bool Connection::waitStopOr(std::stop_token stop, bool forNotice,
                            std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(signalMu_);
  if (forNotice) {
    signalCv_.wait(lock, stop, [&] { return notice_; });
  } else {
    // The predicate is never true, so a notice cannot cut the pause short; it stays set for the
    // next round.
    signalCv_.wait_until(lock, stop, until, [] { return false; });
  }
  return stop.stop_requested();
}

void Connection::indefiniteBackgroundConnection(std::stop_token stop) {
  auto period = std::chrono::nanoseconds(settings_.reconnectionPeriod);
  if (period.count() <= 0) period = defaultConnReattemptPeriod;
  // Up to 70 percent is added to the period: with 10 s the jitter stays below 7 s and the delay
  // falls from 10 s to just under 17 s.
  const int64_t maxJitter = period.count() * 7 / 10;
  std::mt19937_64 rng(static_cast<uint64_t>(
      std::chrono::system_clock::now().time_since_epoch().count() + retry::ProcessRandom(0, 1023)));
  for (;;) {
    if (waitStopOr(stop, true, {})) break;
    {
      std::lock_guard lock(signalMu_);
      // Cleared before the connect, so that a failure reported while it runs leaves a new notice.
      // Clearing afterwards would lose it.
      notice_ = false;
    }
    if (stop.stop_requested()) break;
    // A failed dial posts its own notice, which makes the loop try again once the pause below is
    // over.
    if (base::Error err = connect(base::Context::Background())) SetStateDisconnected(err);
    const int64_t jitter =
        maxJitter > 0 ? std::uniform_int_distribution<int64_t>(0, maxJitter - 1)(rng) : 0;
    if (stop.stop_requested()) break;
    const auto delay = period + std::chrono::nanoseconds(jitter);
    const bool stopped = reconnectWait_
                             ? reconnectWait_(delay, stop)
                             : waitStopOr(stop, false, std::chrono::steady_clock::now() + delay);
    if (stopped || stop.stop_requested()) break;
  }
  std::lock_guard lock(signalMu_);
  // The thread's last step, under the lock that Shutdown waits with, so the join there is short.
  backgroundDone_ = true;
  signalCv_.notify_all();
}

base::Error Connection::Shutdown(const base::Context& ctx) {
  stop_.request_stop();
  {
    std::unique_lock lock(signalMu_);
    // Without a start there is no thread to set backgroundDone_, and the wait would last until ctx
    // ends.
    if (started_) {
      signalCv_.notify_all();
      if (!ctx.Wait(signalCv_, lock, [&] { return backgroundDone_; })) {
        // The stop stays raised, so the thread still ends by itself and a later Shutdown can
        // finish the work.
        return ctx.Err() ? ctx.Err() : base::ErrCanceled;
      }
    }
  }
  if (thread_.joinable()) thread_.join();
  // Letting go of the channels closes them once the owner's stub has let go too.
  std::shared_ptr<grpc::Channel> cc, given;
  {
    std::lock_guard lock(mu_);
    // Moved into locals of the outer scope, so that the last references go after mu_ is released.
    cc = std::move(cc_);
    given = std::move(grpcConn_);
  }
  return {};
}

std::unique_ptr<Connection> NewConnection(const otlpconfig::Config& cfg,
                                          const otlpconfig::SignalConfig& signal,
                                          Connection::Handler handler, RetryHooks hooks) {
  return std::make_unique<Connection>(ConnectionSettings(cfg, signal), Form::Trace,
                                      std::move(handler), std::move(hooks));
}

}  // namespace ksvotlp::otlptrace::connection
