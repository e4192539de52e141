// The OTLP span exporter: the span processor hands it ended spans, it groups them into OTLP
// messages and hands those to its client, which sends them to the collector.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "platform/trace/sdk.h"

namespace ksvotlp::otlptrace {

inline const base::Error errAlreadyStarted = base::NewError("already started");

// What sends the exporter's messages (the gRPC client of ksvotlp/otlptracegrpc).
class Client {
 public:
  virtual ~Client() = default;
  virtual base::Error Start(const base::Context& ctx) = 0;
  virtual base::Error Stop(const base::Context& ctx) = 0;
  virtual base::Error UploadTraces(
      const base::Context& ctx,
      const std::vector<opentelemetry::proto::trace::v1::ResourceSpans>& protoSpans) = 0;
};

// Starts a client once and stops it once after a start, whichever threads ask: a second start
// gives errAlreadyStarted (also after a stop), a stop before any start does nothing.
class Lifecycle {
 public:
  base::Error Start(const std::function<base::Error()>& start);
  base::Error Shutdown(const std::function<base::Error()>& stop);

 private:
  std::shared_mutex mu_;  // guards started_
  bool started_ = false;
  std::once_flag startOnce_;
  std::once_flag stopOnce_;
};

class Exporter final : public platform::trace::SpanExporter {
 public:
  // A started exporter over `client`, or the error of starting it.
  static base::Result<std::shared_ptr<Exporter>> New(const base::Context& ctx,
                                                     std::shared_ptr<Client> client);
  explicit Exporter(std::shared_ptr<Client> client) : client_(std::move(client)) {}

  // Starts the client on the first call; later calls give errAlreadyStarted.
  base::Error Start(const base::Context& ctx);
  // Stops the client once, when started; every other call does nothing.
  base::Error Shutdown(const base::Context& ctx) override;
  base::Error ExportSpans(const base::Context& ctx,
                          std::span<const platform::trace::SpanData> spans) override;

 private:
  const std::shared_ptr<Client> client_;
  Lifecycle lifecycle_;
};

}  // namespace ksvotlp::otlptrace
