// The gRPC server of the control API: the five services over their controllers, the unary and
// stream interceptor chains, on one listening address.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "engine/grpcmiddleware/interceptor.h"

namespace engine::proto {
class AuthServiceServer;
class ConfigurationServiceServer;
class HistoryServiceServer;
class NotifyServiceServer;
class TransferTaskServiceServer;
}  // namespace engine::proto

namespace engine::server {

struct Controllers {
  std::shared_ptr<proto::AuthServiceServer> auth;
  std::shared_ptr<proto::TransferTaskServiceServer> task;
  std::shared_ptr<proto::HistoryServiceServer> history;
  std::shared_ptr<proto::ConfigurationServiceServer> configuration;
  std::shared_ptr<proto::NotifyServiceServer> notify;
};

// The controllers of the running engine.
Controllers registerGrpcController();

// The chains of the running engine: recovery, tracing, validation; and recovery for streams.
grpcmiddleware::UnaryServerInterceptor DefaultUnaryChain();
grpcmiddleware::StreamServerInterceptor DefaultStreamChain();

class GrpcServer {
 public:
  // Builds the server and binds `address` ("localhost:4100"; port 0 picks a free one). A port
  // that cannot be bound, for example one in use, is an error.
  static base::Result<std::unique_ptr<GrpcServer>> Start(
      const std::string& address, Controllers controllers,
      grpcmiddleware::UnaryServerInterceptor unary, grpcmiddleware::StreamServerInterceptor stream);
  // Shuts down, cancelling the calls still open.
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  int Port() const;
  // Serves on the calling thread until Shutdown.
  void Wait();
  void Shutdown();

  struct Impl;

 private:
  explicit GrpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the engine's server on "localhost:<port>" and serves on the calling thread. Returns
// only when the port cannot be bound or serving ends, with the failure.
base::Error initGrpcServer(int64_t port);

}  // namespace engine::server
