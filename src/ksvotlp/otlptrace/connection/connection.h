// The gRPC channel from one exporter to the collector: dialled at start, re-dialled by a thread
// of its own after a failure, with the exporter's call metadata (its credential headers) on
// every call and every request bound to the connection's stop. The span and the metric forms
// differ only in how a request is retried.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/shared_slot.h"
#include "ksvotlp/otlptrace/otlpconfig/otlpconfig.h"
#include "ksvotlp/otlptrace/retry/retry.h"

namespace grpc {
class Channel;
}

namespace ksvotlp::otlptrace::connection {

inline constexpr std::chrono::seconds defaultConnReattemptPeriod{10};

// Outgoing call metadata: lower-case key to value.
using Metadata = std::map<std::string, std::string>;

// The credential keys: never sent over a plaintext channel to a host off this machine.
bool IsCredentialKey(std::string_view key);

// What the connection reads of an exporter's settings.
struct Settings {
  otlpconfig::SignalConfig signal;
  std::chrono::milliseconds reconnectionPeriod{0};
  std::string serviceConfig;
  retry::Config retry;
  std::vector<otlpconfig::DialOption> dialOptions;  // after the connection's own, in order
  std::shared_ptr<grpc::Channel> grpcConn;          // used instead of dialling when set
};

// What the connection reads of either twin's exporter settings, with that twin's retry ones.
template <class ExporterConfig>
Settings SettingsOf(const ExporterConfig& cfg, const otlpconfig::SignalConfig& signal,
                    const retry::Config& retrySettings) {
  return {.signal = signal,
          .reconnectionPeriod = cfg.ReconnectionPeriod,
          .serviceConfig = cfg.ServiceConfig,
          .retry = retrySettings,
          .dialOptions = cfg.DialOptions,
          .grpcConn = cfg.GRPCConn};
}

// The span exporter's settings as the connection reads them.
inline Settings ConnectionSettings(const otlpconfig::Config& cfg,
                                   const otlpconfig::SignalConfig& signal) {
  return SettingsOf(cfg, signal, cfg.RetryConfig);
}

enum class Form { Trace, Metric };

// The connection's time and randomness; empty: the real clock, the process generator and real
// waits.
struct RetryHooks {
  const base::Clock* clock = nullptr;
  retry::RandomFunc random;
  retry::WaitFunc wait;  // the span form's wait between attempts
  // The reconnection thread's wait of `delay` between two attempts; true when `stop` ended it.
  std::function<bool(std::chrono::nanoseconds delay, std::stop_token stop)> reconnectWait;
};

class Connection {
 public:
  // Given the new channel after each successful connect, none after each failure.
  using Handler = std::function<void(std::shared_ptr<grpc::Channel>)>;

  Connection(Settings settings, Form form, Handler handler, RetryHooks hooks = {});
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Connects once and starts the reconnection thread; a failed dial leaves the connection
  // disconnected for that thread to dial again. Always no error.
  base::Error StartConnection(const base::Context& ctx);
  base::Error LastConnectError() const;
  bool Connected() const;
  // Records `err`, drops the client's channel and then wakes the reconnection thread. False
  // when the notice for the thread was dropped: one was already waiting (or the connection was
  // not started), so the thread reconnects once for both.
  bool SetStateDisconnected(base::Error err);

  // `ctx` carrying the current metadata (unchanged when there is none).
  base::Context ContextWithMetadata(const base::Context& ctx) const;
  // The metadata a context carries; none when it carries none.
  static std::shared_ptr<const Metadata> MetadataOf(const base::Context& ctx);
  // A child of `ctx` that is also cancelled when the connection stops.
  std::pair<base::Context, base::Context::CancelFunc> ContextWithStop(
      const base::Context& ctx) const;

  // Runs `request` with this form's retry policy.
  base::Error DoRequest(const base::Context& ctx, const retry::Request& request);

  // Replaces the whole metadata set with one built from `headers`; an empty map changes
  // nothing. Keys are lower-cased; keys or values gRPC refuses are dropped and reported to the
  // telemetry error handler, as are credential keys bound for a plaintext channel off this
  // machine.
  void ResetMetadata(const std::map<std::string, std::string>& headers);
  std::shared_ptr<const Metadata> CurrentMetadata() const;

  // Stops the thread (waiting no longer than `ctx` allows) and closes the channel: the
  // connection lets go of it, a ready-made one included. When `ctx` ends first its error is
  // returned and the channel stays open.
  base::Error Shutdown(const base::Context& ctx);

  const std::string& Endpoint() const { return settings_.signal.Endpoint; }
  const Settings& settings() const { return settings_; }

 private:
  // Dials and, on success, hands the channel to the owner and records the connected state.
  base::Error connect(const base::Context& ctx);
  base::Result<std::shared_ptr<grpc::Channel>> dialToCollector(const base::Context& ctx);
  bool setConnection(std::shared_ptr<grpc::Channel> cc);
  void indefiniteBackgroundConnection(std::stop_token stop);
  void setStateConnected();
  void saveLastConnectError(base::Error err);
  std::shared_ptr<const Metadata> buildMetadata(const std::map<std::string, std::string>& headers);
  // Waits until a notice arrives, `until` passes (when set) or the stop; true on stop.
  bool waitStopOr(std::stop_token stop, bool forNotice,
                  std::chrono::steady_clock::time_point until);

  // The ready-made channel of the settings, let go of by Shutdown; guarded by mu_.
  std::shared_ptr<grpc::Channel> grpcConn_;
  const bool hasGrpcConn_;
  const Settings settings_;  // without the ready-made channel
  const Form form_;
  const Handler handler_;
  const retry::Policy policy_;
  const std::function<bool(std::chrono::nanoseconds, std::stop_token)> reconnectWait_;
  base::SharedSlot<const base::Error> lastConnectErrPtr_;
  base::SharedSlot<const Metadata> metadata_;

  std::mutex mu_;  // guards cc_ and grpcConn_
  std::shared_ptr<grpc::Channel> cc_;

  // Held while the recorded state and the owner's channel change together (a connect hands the
  // channel on and clears the error; a failure records its error and drops the channel), so
  // that both always come from the same event and a connection that counts as connected never
  // leaves its owner without a channel. Taken before the owner's lock, which the handler takes.
  std::mutex stateMu_;

  mutable std::mutex signalMu_;  // guards started_, notice_, backgroundDone_
  std::condition_variable_any signalCv_;
  bool started_ = false;
  bool notice_ = false;
  bool backgroundDone_ = false;
  std::stop_source stop_;
  std::jthread thread_;
};

// The span form over the span exporter's settings.
std::unique_ptr<Connection> NewConnection(const otlpconfig::Config& cfg,
                                          const otlpconfig::SignalConfig& signal,
                                          Connection::Handler handler, RetryHooks hooks = {});

}  // namespace ksvotlp::otlptrace::connection
