// The part both gRPC exporter clients share: the connection, the service stub over its current
// channel, and one upload at a time with its time limit, metadata and retries. Included only by
// the two clients' sources (it brings in grpc++).
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "ksvotlp/otlptrace/connection/connection.h"
#include "ksvotlp/otlptracegrpc/client.h"

namespace ksvotlp::otlptracegrpc {

namespace internal {

// The call's error: none for OK, else a retry::StatusError with the RetryInfo of its details.
base::Error ErrorOf(const grpc::Status& status);

// Gives the call the context's deadline, its metadata and its cancellation. The returned
// handle keeps the cancellation bound until it is dropped.
std::shared_ptr<void> Bind(grpc::ClientContext& call, const base::Context& ctx);

template <class Service, class Request, class Response>
class GrpcClient {
 public:
  GrpcClient(otlptrace::connection::Settings settings, otlptrace::connection::Form form,
             std::string disconnectedText, otlptrace::connection::RetryHooks hooks)
      : disconnectedText_(std::move(disconnectedText)),
        connection_(std::make_unique<otlptrace::connection::Connection>(
            std::move(settings), form,
            [this](std::shared_ptr<grpc::Channel> cc) { handleNewConnection(std::move(cc)); },
            std::move(hooks))) {}

  base::Error Start(const base::Context& ctx) { return connection_->StartConnection(ctx); }
  base::Error Stop(const base::Context& ctx) {
    base::Error err = connection_->Shutdown(ctx);
    if (!err) handleNewConnection(nullptr);
    return err;
  }
  void ResetHeaders(const std::map<std::string, std::string>& headers) {
    connection_->ResetMetadata(headers);
  }
  otlptrace::connection::Connection& connection() { return *connection_; }

  base::Error Upload(const base::Context& ctx, const Request& request) {
    if (!connection_->Connected()) {
      if (base::Error last = connection_->LastConnectError()) {
        return base::Wrap(last, disconnectedText_ + " " + connection_->Endpoint());
      }
    }
    auto [stopCtx, cancelStop] = connection_->ContextWithStop(ctx);
    auto [deadlineCtx, cancelDeadline] =
        base::Context::WithTimeout(stopCtx, connection_->settings().signal.Timeout);
    const base::Context callCtx = connection_->ContextWithMetadata(deadlineCtx);
    base::Error err;
    {
      std::lock_guard lock(lock_);
      if (!stub_) {
        err = errNoClient;
      } else {
        err = connection_->DoRequest(callCtx, [&](const base::Context& attempt) -> base::Error {
          if (base::Error done = attempt.Err()) return done;
          grpc::ClientContext call;
          auto bound = Bind(call, attempt);
          Response response;
          return ErrorOf(stub_->Export(&call, request, &response));
        });
      }
    }
    // Any failure marks the connection down, the upload's own deadline included: the
    // reconnection thread dials again, and until it has, uploads are refused at once with the
    // disconnected text around this error.
    if (err) connection_->SetStateDisconnected(err);
    cancelDeadline();
    cancelStop();
    return err;
  }

 private:
  void handleNewConnection(std::shared_ptr<grpc::Channel> cc) {
    std::lock_guard lock(lock_);
    stub_ = cc ? Service::NewStub(cc) : nullptr;
  }

  const std::string disconnectedText_;
  std::mutex lock_;  // guards stub_; held for the whole of each upload
  std::unique_ptr<typename Service::Stub> stub_;
  const std::unique_ptr<otlptrace::connection::Connection> connection_;
};

}  // namespace internal
}  // namespace ksvotlp::otlptracegrpc
