/*
 * Runs each export through three steps: convert the collection with one transformer, stop on an
 * error or an empty result, upload the rest through the client. Options are applied in order over
 * a cumulative default, so a later one wins. Start and Shutdown both go through lifecycle_, which
 * decides whether the client is called.
 */
#include "ksvotlp/otlpmetric/exporter.h"

#include "ksvotlp/otlpmetric/metrictransform/metrictransform.h"

namespace ksvotlp::otlpmetric {

namespace {
platform::metric::Temporality cumulative(const platform::metric::Descriptor&, std::string_view) {
  return platform::metric::Temporality::Cumulative;
}
}  // namespace

std::shared_ptr<Exporter> Exporter::NewUnstarted(std::shared_ptr<Client> client,
                                                 const std::vector<Option>& options) {
  config cfg{&cumulative};
  for (const auto& o : options) o(cfg);
  return std::make_shared<Exporter>(std::move(client), std::move(cfg.temporalitySelector));
}

base::Result<std::shared_ptr<Exporter>> Exporter::New(const base::Context& ctx,
                                                      std::shared_ptr<Client> client,
                                                      const std::vector<Option>& options) {
  auto e = NewUnstarted(std::move(client), options);
  if (base::Error err = e->Start(ctx)) return base::Fail(err);
  return e;
}

base::Error Exporter::Start(const base::Context& ctx) {
  return lifecycle_.Start([&] { return client_->Start(ctx); });
}

base::Error Exporter::Shutdown(const base::Context& ctx) {
  return lifecycle_.Shutdown([&] { return client_->Stop(ctx); });
}

platform::metric::Temporality Exporter::TemporalityFor(
    const platform::metric::Descriptor& descriptor, std::string_view kind) const {
  return temporalitySelector_(descriptor, kind);
}

base::Error Exporter::Export(const base::Context& ctx, const platform::metric::Resource* resource,
                             const platform::metric::LibraryReader& libraries) {
  // Routes the conversion through TemporalityFor, so exported data agrees with what the exporter
  // answers to others. It captures this, which holds because the conversion joins its threads
  // before returning.
  const platform::metric::TemporalitySelector selector =
      [this](const platform::metric::Descriptor& d, std::string_view kind) {
        return TemporalityFor(d, kind);
      };
  auto result =
      metrictransform::InstrumentationLibraryReader(ctx, selector, resource, libraries, 1);
  // An error wins over partial metrics: nothing is uploaded then.
  if (result.err) return result.err;
  if (!result.metrics) return {};
  return client_->UploadMetrics(ctx, {std::move(*result.metrics)});
}

}  // namespace ksvotlp::otlpmetric
