// The log worker's trace starter over the telemetry provider: the first logging credentials set
// the trace and metric export up and start it, later ones only swap the credentials into the
// running exporters, and the worker's stop shuts it down.
#pragma once

#include <optional>
#include <string>

#include "datatransfer/log/log_worker.h"
#include "ksvotlp/provider/provider.h"

namespace datatransfer::log::telemetry {

inline const base::Error ErrInvalidTraceProvider = base::NewError("invalid trace provider");

// The collector listens on the log service's host at this port.
inline constexpr std::string_view CollectorPort = ":10010";

// Calls come one at a time (the worker holds its telemetry lock around each).
class ProviderTrace final : public KsvTrace {
 public:
  // First call: a provider configuration for service "zel-client" in "ZEL", version "0.0.1",
  // both endpoints the credentials' endpoint at the collector port, the credentials, and the
  // resource attribute "UserId"; kept and started when valid ("failed to get ksv config" and
  // the failure otherwise, tried again next time). Later calls: RefreshSTSToken.
  base::Error refreshKsvConfig(const std::string& userId, const KsvLogInfo& info) override;
  // Runs the stop actions of a kept configuration ("trace stop").
  void stop() override;

  // Starts the kept configuration ("trace start"); a failed start is logged ("failed to start
  // trace") and not tried again.
  base::Error start();

 private:
  std::optional<ksvotlp::provider::Config> config_;
};

}  // namespace datatransfer::log::telemetry
