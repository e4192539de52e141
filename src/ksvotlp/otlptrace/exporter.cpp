/*
 * Connects span export to a client whose start and stop are each run at most once by Lifecycle.
 */
#include "ksvotlp/otlptrace/exporter.h"

#include "ksvotlp/otlptrace/tracetransform/tracetransform.h"

namespace ksvotlp::otlptrace {

base::Result<std::shared_ptr<Exporter>> Exporter::New(const base::Context& ctx,
                                                      std::shared_ptr<Client> client) {
  auto e = std::make_shared<Exporter>(std::move(client));
  if (base::Error err = e->Start(ctx)) return base::Fail(err);
  return e;
}

base::Error Lifecycle::Start(const std::function<base::Error()>& start) {
  // Preset for callers whose lambda call_once skips; only the first caller's result overwrites it.
  base::Error err = errAlreadyStarted;
  std::call_once(startOnce_, [&] {
    {
      std::unique_lock lock(mu_);
      // Set before start runs, so it stays true when start fails and a later Shutdown still calls
      // stop.
      started_ = true;
    }
    err = start();
  });
  return err;
}

base::Error Lifecycle::Shutdown(const std::function<base::Error()>& stop) {
  {
    // The shared lock must end with this block: the lambda below takes the same mutex exclusively
    // and would deadlock.
    std::shared_lock lock(mu_);
    if (!started_) return {};
  }
  base::Error err;
  std::call_once(stopOnce_, [&] {
    err = stop();
    std::unique_lock lock(mu_);
    started_ = false;
  });
  return err;
}

base::Error Exporter::Start(const base::Context& ctx) {
  return lifecycle_.Start([&] { return client_->Start(ctx); });
}

base::Error Exporter::Shutdown(const base::Context& ctx) {
  return lifecycle_.Shutdown([&] { return client_->Stop(ctx); });
}

base::Error Exporter::ExportSpans(const base::Context& ctx,
                                  std::span<const platform::trace::SpanData> spans) {
  auto protoSpans = tracetransform::Spans(spans);
  // An empty batch succeeds without reaching the client.
  if (protoSpans.empty()) return {};
  return client_->UploadTraces(ctx, protoSpans);
}

}  // namespace ksvotlp::otlptrace
