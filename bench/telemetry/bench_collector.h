// A collector for benchmarks: takes both OTLP export calls on a loopback port and counts what
// arrives, so that the telemetry under measurement really encodes, compresses and sends.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <memory>
#include <string>

#include "opentelemetry/proto/collector/metrics/v1/metrics_service.grpc.pb.h"
#include "opentelemetry/proto/collector/trace/v1/trace_service.grpc.pb.h"

namespace benchcollector {

namespace tracecol = opentelemetry::proto::collector::trace::v1;
namespace metriccol = opentelemetry::proto::collector::metrics::v1;

// Runs an in-process gRPC server that accepts trace and metric exports and keeps only counts. The
// constructor starts it on a free loopback port, so callers check Running before they use
// Endpoint. Export calls arrive on gRPC's threads while the benchmark reads the totals, which is
// why both counters are atomic.
class Collector {
 public:
  Collector() {
    grpc::ServerBuilder builder;
    // Port 0 lets the system choose; gRPC writes the chosen port to port_ during BuildAndStart.
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&trace_);
    builder.RegisterService(&metrics_);
    server_ = builder.BuildAndStart();
  }
  ~Collector() {
    if (server_) server_->Shutdown();
  }
  // BuildAndStart returns null on failure, and port_ stays 0 if the address could not be bound.
  bool Running() const { return server_ && port_ != 0; }
  std::string Endpoint() const { return "127.0.0.1:" + std::to_string(port_); }
  uint64_t Spans() const { return trace_.spans; }
  uint64_t MetricExports() const { return metrics_.exports; }

 private:
  struct traceService final : tracecol::TraceService::Service {
    std::atomic<uint64_t> spans{0};
    grpc::Status Export(grpc::ServerContext*, const tracecol::ExportTraceServiceRequest* req,
                        tracecol::ExportTraceServiceResponse*) override {
      for (const auto& rs : req->resource_spans()) {
        // Adds whole batches: groups of 3 and 4 spans in one request raise the count by 7.
        for (const auto& ils : rs.instrumentation_library_spans()) spans += ils.spans_size();
      }
      return grpc::Status::OK;
    }
  } trace_;
  struct metricsService final : metriccol::MetricsService::Service {
    std::atomic<uint64_t> exports{0};
    grpc::Status Export(grpc::ServerContext*, const metriccol::ExportMetricsServiceRequest*,
                        metriccol::ExportMetricsServiceResponse*) override {
      // Counts calls, however many metrics each one carries.
      ++exports;
      return grpc::Status::OK;
    }
  } metrics_;
  int port_ = 0;
  // Declared after the services so that it is destroyed before them; the server holds plain
  // pointers to both.
  std::unique_ptr<grpc::Server> server_;
};

}  // namespace benchcollector
