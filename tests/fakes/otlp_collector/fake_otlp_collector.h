// A fake telemetry collector on a loopback port that serves both OTLP export services, counts
// the spans and metric exports that arrive, records every call (metadata, compression, request)
// unless told not to, and answers with scripted statuses. Tests read the calls; benchmarks only
// the counts, so that keeping the requests costs their figures nothing.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.pb.h"

namespace grpc {
class Server;
class Status;
}  // namespace grpc

namespace fakes::otlp_collector {

struct Call {
  std::chrono::steady_clock::time_point arrived;
  std::multimap<std::string, std::string> metadata;
  bool metrics = false;
  opentelemetry::proto::collector::trace::v1::ExportTraceServiceRequest traces;
  opentelemetry::proto::collector::metrics::v1::ExportMetricsServiceRequest metricsRequest;
};

// An answer: a status code, its message and, when retryDelay is set, a RetryInfo detail.
struct Answer {
  int code = 0;
  std::string message;
  std::chrono::nanoseconds retryDelay{-1};  // negative: no RetryInfo
};

struct Options {
  int port = 0;             // 0: a free port
  bool refuseGzip = false;  // fail every compressed call with Unimplemented
  bool tls = false;         // serve TLS with the test PKI's server certificate
  bool keepCalls = true;    // false: count what arrives, keep nothing
};

class Collector {
 public:
  // Serves on 127.0.0.1:`port` (0: a free port). A collector that refuses gzip fails every
  // compressed call with Unimplemented, which shows that a client compresses. With `tls` it
  // serves TLS with the test PKI's server certificate. Throws when it cannot serve.
  explicit Collector(int port = 0, bool refuseGzip = false, bool tls = false);
  explicit Collector(const Options& options);
  ~Collector();

  int Port() const { return port_; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

  // The answers of the next calls, in order; then OK.
  void Script(std::vector<Answer> answers);
  std::vector<Call> Calls() const;
  size_t CallCount() const;
  // Waits until `n` calls have arrived (false after `timeout`).
  bool WaitForCalls(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // The spans of every trace export and the number of metric exports, kept or not.
  uint64_t Spans() const { return spans_; }
  uint64_t MetricExports() const { return metricExports_; }
  // Stops serving; the port is free again.
  void Stop();
  bool Running() const { return server_ != nullptr; }

  struct Services;

 private:
  Answer next(Call call);

  mutable std::mutex mu_;  // guards calls_, script_
  mutable std::condition_variable cv_;
  std::vector<Call> calls_;
  std::deque<Answer> script_;
  bool keepCalls_ = true;
  std::atomic<uint64_t> spans_{0};
  std::atomic<uint64_t> metricExports_{0};
  std::unique_ptr<Services> services_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

}  // namespace fakes::otlp_collector
