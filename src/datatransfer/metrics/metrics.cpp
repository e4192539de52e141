/*
 * Records transfer speed and worker counts through two instruments of the process-wide meter
 * provider. Both entry points fetch the shared instruments from instance(), return silently when
 * there are none, and otherwise add one measurement with its attributes. RecordSpeed gets its
 * attributes as arguments, while AddWorkerCount reads most of them from the context.
 */
#include "datatransfer/metrics/metrics.h"

#include <any>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/metric/metric.h"

namespace datatransfer::metrics {

namespace {

struct DatatransferMetrics {
  platform::metric::MeterProviderPtr config;
  platform::metric::MeterPtr meter;
  platform::metric::Int64UpDownCounterPtr speedGauge;
  platform::metric::Int64UpDownCounterPtr workerGauge;
};

// Made once on first use; stays absent for the rest of the process when making it fails.
const DatatransferMetrics* instance() {
  // Initialising a function-local static is thread-safe: concurrent first callers wait for one of
  // them to finish, and a null result is kept like any other.
  static const DatatransferMetrics* m = []() -> const DatatransferMetrics* {
    auto made = std::make_unique<DatatransferMetrics>();
    made->config = platform::metric::GetMeterProvider();
    if (!made->config) return nullptr;
    made->meter = made->config->GetMeter("datatransfer", "0.0.1");
    if (!made->meter) return nullptr;
    // The result can hold an error or a null instrument, so both are checked. An early return
    // frees the half-built object through the unique_ptr.
    auto speed = made->meter->Int64UpDownCounter("transfer_speed");
    if (!speed || !*speed) return nullptr;
    auto worker = made->meter->Int64UpDownCounter("worker");
    if (!worker || !*worker) return nullptr;
    made->speedGauge = *speed;
    made->workerGauge = *worker;
    return made.release();  // lives until the process ends
  }();
  return m;
}

// Only a value stored as std::string is found. A string literal put in the context has another
// type, fails the cast and reads as empty, just like a missing key.
std::string ctxText(const base::Context& ctx, std::string_view key) {
  const std::any* v = ctx.Value(key);
  if (!v) return {};
  if (auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

// The action under "Action": a TransferAction, or a plain integer holding one.
model::TransferAction ctxAction(const base::Context& ctx) {
  const std::any* v = ctx.Value("Action");
  if (!v) return model::TransferAction{0};
  if (auto* a = std::any_cast<model::TransferAction>(v)) return *a;
  // The number is not checked against the known actions; one without a name ends up as an empty
  // "Action" attribute.
  if (auto* i = std::any_cast<int64_t>(v)) return model::TransferAction{*i};
  return model::TransferAction{0};
}

}  // namespace

void RecordSpeed(const base::Context& ctx, const std::string& domainID, const std::string& userID,
                 model::TransferAction action, const std::string& taskID,
                 const std::string& ActionID, int64_t parNumber, int64_t speed) {
  const DatatransferMetrics* m = instance();
  if (!m) return;
  m->speedGauge->Add(ctx, speed,
                     {{"DomainID", domainID},
                      {"userID", userID},
                      {"Action", std::string(model::String(action))},
                      {"TaskID", taskID},
                      {"ActionID", ActionID},
                      {"PartNumber", parNumber}});
}

// A positive count adds workers and a negative one removes them. Both calls need the same context
// values and worker type, or they land on different series and neither returns to zero.
void AddWorkerCount(const base::Context& ctx, const std::string& workerType, int64_t workerCnt) {
  const DatatransferMetrics* m = instance();
  if (!m) return;
  m->workerGauge->Add(ctx, workerCnt,
                      {{"DomainID", ctxText(ctx, "DomainID")},
                       {"userID", ctxText(ctx, "UserID")},
                       {"Action", std::string(model::String(ctxAction(ctx)))},
                       {"WorkerType", workerType}});
}

}  // namespace datatransfer::metrics
