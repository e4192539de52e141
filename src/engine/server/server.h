// The gRPC server of the control API: the five services over their controllers, the unary and
// stream interceptor chains, on one listening address.
#pragma once

#include <memory>
#include <string>

#include "base/error/error.h"
#include "engine/grpcmiddleware/interceptor.h"
#include "platform/peerowner/peer_owner.h"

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

// The most threads the server's calls take at once. An open stream holds one for its whole
// life, a unary call one while it runs; some controllers add their own for a stream (a Token or
// KeepAlive stream one, a TaskProgress stream one on each direction's event bus), so an
// admitted call costs at most three threads. The desktop application keeps four streams per
// signed-in user (Token, TaskProgress, ErrorNotify, KeepAlive): 500 users take 2,000 of the
// bound, half of it, and leave the rest to unary calls and more users. A client that opens
// streams without end gets no more than about 12,000 threads out of the engine (a few hundred
// MiB of stacks touched), well below the tens of thousands a desktop machine allows.
inline constexpr int kMaxServerThreads = 4096;

struct ServerOptions {
  // Calls beyond the threads are refused with RESOURCE_EXHAUSTED. The engine's own threads
  // (transfers, logging, telemetry) are not counted.
  int maxThreads = kMaxServerThreads;
  // Finds the user that owns a peer's socket. Only the engine's own user and root are served;
  // every call of any other peer, or of one whose owner cannot be found, ends with
  // PERMISSION_DENIED before an interceptor or a controller runs.
  platform::peerowner::OwnerLookup owner = platform::peerowner::SocketOwner;
};

class GrpcServer {
 public:
  // Builds the server and binds `address` ("localhost:4100"; port 0 picks a free one). A port
  // that cannot be bound, for example one in use, is an error.
  static base::Result<std::unique_ptr<GrpcServer>> Start(
      const std::string& address, Controllers controllers,
      grpcmiddleware::UnaryServerInterceptor unary, grpcmiddleware::StreamServerInterceptor stream,
      ServerOptions options = {});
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
