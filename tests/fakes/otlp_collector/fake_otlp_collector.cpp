/*
 * Runs a real gRPC server in the test process. Each Export handler adds to the counters, copies
 * the request into a Call when calls are kept, and passes it to next(), which records it and picks
 * the scripted answer; statusOf turns that answer into the reply. Handlers run on gRPC's threads
 * while the test reads from its own, so calls and script share one mutex and the counters are
 * atomic.
 */
#include "fakes/otlp_collector/fake_otlp_collector.h"

#include <grpcpp/grpcpp.h>

#include <stdexcept>

#include "google/rpc/error_details.pb.h"
#include "google/rpc/status.pb.h"
#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"
#include "support/files.h"
#include "support/test_ca.h"

namespace fakes::otlp_collector {

namespace tracecol = opentelemetry::proto::collector::trace::v1;
namespace metriccol = opentelemetry::proto::collector::metrics::v1;

namespace {

// Copies the metadata into owned strings, because the views in client_metadata() point into memory
// that ends with the call.
Call callOf(grpc::ServerContext* ctx) {
  Call c;
  c.arrived = std::chrono::steady_clock::now();
  for (const auto& [k, v] : ctx->client_metadata()) {
    c.metadata.emplace(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
  }
  return c;
}

grpc::Status statusOf(const Answer& a) {
  // Code 0 drops the message and any retryDelay.
  if (a.code == 0) return grpc::Status::OK;
  if (a.retryDelay.count() < 0) {
    return grpc::Status(static_cast<grpc::StatusCode>(a.code), a.message);
  }
  // RetryInfo splits the delay: 1.5 s becomes seconds 1 and nanos 500'000'000. The serialized
  // google.rpc.Status goes along as the binary error details, where clients look for it.
  google::rpc::RetryInfo info;
  info.mutable_retry_delay()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(a.retryDelay).count());
  info.mutable_retry_delay()->set_nanos(static_cast<int32_t>(a.retryDelay.count() % 1'000'000'000));
  google::rpc::Status st;
  st.set_code(a.code);
  st.set_message(a.message);
  st.add_details()->PackFrom(info);
  return grpc::Status(static_cast<grpc::StatusCode>(a.code), a.message, st.SerializeAsString());
}

}  // namespace

struct Collector::Services {
  struct Trace final : tracecol::TraceService::Service {
    Collector* owner;
    grpc::Status Export(grpc::ServerContext* ctx, const tracecol::ExportTraceServiceRequest* req,
                        tracecol::ExportTraceServiceResponse*) override {
      // Counted before the answer is chosen, so spans of an export that the script refuses count
      // too.
      for (const auto& rs : req->resource_spans()) {
        for (const auto& ils : rs.instrumentation_library_spans())
          owner->spans_ += ils.spans_size();
      }
      // An empty Call still goes through next(), so the script advances although nothing is kept.
      if (!owner->keepCalls_) return statusOf(owner->next({}));
      Call c = callOf(ctx);
      c.traces = *req;
      return statusOf(owner->next(std::move(c)));
    }
  } trace;
  struct Metrics final : metriccol::MetricsService::Service {
    Collector* owner;
    grpc::Status Export(grpc::ServerContext* ctx, const metriccol::ExportMetricsServiceRequest* req,
                        metriccol::ExportMetricsServiceResponse*) override {
      ++owner->metricExports_;
      if (!owner->keepCalls_) return statusOf(owner->next({}));
      Call c = callOf(ctx);
      c.metrics = true;
      c.metricsRequest = *req;
      return statusOf(owner->next(std::move(c)));
    }
  } metrics;
};

Collector::Collector(int port, bool refuseGzip, bool tls)
    : Collector(Options{.port = port, .refuseGzip = refuseGzip, .tls = tls}) {}

Collector::Collector(const Options& options)
    : keepCalls_(options.keepCalls), services_(std::make_unique<Services>()) {
  const int port = options.port;
  // The handlers use `owner` without a check, so it is set before the server starts.
  services_->trace.owner = this;
  services_->metrics.owner = this;
  grpc::ServerBuilder builder;
  std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials();
  if (options.tls) {
    const auto& pki = testsupport::TestPki();
    if (!pki.ok) throw std::runtime_error("no test PKI");
    grpc::SslServerCredentialsOptions opts;
    opts.pem_key_cert_pairs.push_back(
        {testsupport::ReadFile(pki.server_key), testsupport::ReadFile(pki.server_cert)});
    creds = grpc::SslServerCredentials(opts);
  }
  // gRPC fills port_ during BuildAndStart, not here; with port 0 it receives the port the system
  // picked.
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), creds, &port_);
  if (options.refuseGzip) builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
  builder.RegisterService(&services_->trace);
  builder.RegisterService(&services_->metrics);
  server_ = builder.BuildAndStart();
  if (!server_ || port_ == 0) throw std::runtime_error("test collector did not start");
}

Collector::~Collector() { Stop(); }

// A second call returns at once, so a test may stop the collector before the destructor does.
// Calls still running after 5 s are cancelled.
void Collector::Stop() {
  if (!server_) return;
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  server_->Wait();
  server_.reset();
}

// Replaces answers not yet used instead of adding to them.
void Collector::Script(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  script_.assign(answers.begin(), answers.end());
}

Answer Collector::next(Call call) {
  // One lock covers recording and popping, so the order of calls_ matches the order in which
  // answers are handed out.
  std::lock_guard lock(mu_);
  if (keepCalls_) {
    calls_.push_back(std::move(call));
    cv_.notify_all();
  }
  if (script_.empty()) return {};
  Answer a = script_.front();
  script_.pop_front();
  return a;
}

std::vector<Call> Collector::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

size_t Collector::CallCount() const {
  std::lock_guard lock(mu_);
  return calls_.size();
}

bool Collector::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // Counts kept calls: with keepCalls false, any `n` above 0 waits out the timeout and gives
  // false.
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

}  // namespace fakes::otlp_collector
