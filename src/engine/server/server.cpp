#include "engine/server/server.h"

#include <grpc/grpc.h>
#include <grpc/grpc_security.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>

#include "base/log/log.h"
#include "engine/grpcerror/grpcerror.h"
#include "engine/proto/auth.grpc.pb.h"
#include "engine/proto/auth_service.h"
#include "engine/proto/configuration.grpc.pb.h"
#include "engine/proto/configuration_service.h"
#include "engine/proto/event_stream.grpc.pb.h"
#include "engine/proto/event_stream_service.h"
#include "engine/proto/history.grpc.pb.h"
#include "engine/proto/history_service.h"
#include "engine/proto/transfer_task.grpc.pb.h"
#include "engine/proto/transfer_task_service.h"

namespace engine::server {
namespace {

using grpcmiddleware::StreamServerInfo;
using grpcmiddleware::StreamServerInterceptor;
using grpcmiddleware::UnaryServerInfo;
using grpcmiddleware::UnaryServerInterceptor;

// The sync API tells a handler of a cancelled call only through IsCancelled, so one thread
// watches the open stream calls and cancels the context of each call that the client left.
// It sleeps while no stream is open.
class CancelWatcher {
 public:
  CancelWatcher() : thread_([this](std::stop_token stop) { run(stop); }) {}

  uint64_t Add(grpc::ServerContext* call, base::Context::CancelFunc cancel) {
    std::lock_guard lock(mu_);
    const uint64_t id = ++next_;
    calls_.emplace(id, Entry{call, std::move(cancel)});
    cv_.notify_all();
    return id;
  }
  void Remove(uint64_t id) {
    std::lock_guard lock(mu_);
    calls_.erase(id);
  }

 private:
  struct Entry {
    grpc::ServerContext* call;
    base::Context::CancelFunc cancel;
  };

  void run(std::stop_token stop) {
    std::unique_lock lock(mu_);
    while (!stop.stop_requested()) {
      if (!cv_.wait(lock, stop, [&] { return !calls_.empty(); })) break;
      for (auto& [id, entry] : calls_) {
        if (entry.call->IsCancelled()) entry.cancel();
      }
      cv_.wait_for(lock, stop, std::chrono::milliseconds(200), [] { return false; });
    }
  }

  std::mutex mu_;  // guards calls_ and next_
  std::condition_variable_any cv_;
  std::map<uint64_t, Entry> calls_;
  uint64_t next_ = 0;
  std::jthread thread_;  // last: joined before the members it uses go
};

namespace peerowner = platform::peerowner;

// "ipv4:127.0.0.1:5000" or "ipv6:[::1]:5000" (brackets and colons may come percent-encoded) as
// an address and a port; nothing for any other form.
std::optional<std::pair<std::string, uint16_t>> splitPeer(std::string_view peer) {
  const auto scheme = peer.find(':');
  if (scheme == std::string_view::npos) return std::nullopt;
  const std::string_view kind = peer.substr(0, scheme);
  if (kind != "ipv4" && kind != "ipv6") return std::nullopt;
  std::string text;
  for (size_t i = scheme + 1; i < peer.size(); ++i) {
    if (peer[i] == '%' && i + 2 < peer.size()) {
      unsigned value = 0;
      const char* from = peer.data() + i + 1;
      if (std::from_chars(from, from + 2, value, 16).ptr != from + 2) return std::nullopt;
      text += static_cast<char>(value);
      i += 2;
    } else {
      text += peer[i];
    }
  }
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) return std::nullopt;
  uint16_t port = 0;
  const char* end = text.data() + text.size();
  if (std::from_chars(text.data() + colon + 1, end, port).ptr != end) return std::nullopt;
  return std::pair{text.substr(0, colon), port};
}

// Lets through the calls of peers the engine serves, and answers every call of any other
// PERMISSION_DENIED with the reason, before an interceptor or a controller runs.
//
// The owner is looked up once per connection: gRPC makes one auth context per connection,
// shared by its calls and released with the last of them, and the decision is kept there as a
// property. The calls after the first cost a property lookup, and a new connection, even one
// from the address and port of a closed one, is looked up afresh. Only a found owner decides
// for the connection: a lookup that found none (the table could not be read in time, say)
// refuses its call alone, and the next call looks again.
class PeerGate {
 public:
  explicit PeerGate(peerowner::OwnerLookup owner)
      : owner_(std::move(owner)), listening_(listeningSet_.get_future().share()) {}

  // The ends the server listens on (its addresses, with its port), or why they are not known;
  // calls that arrive before they are set wait for them.
  void SetListening(base::Result<std::vector<peerowner::Endpoint>> ends) {
    listeningSet_.set_value(std::move(ends));
  }

  grpc::Status Admit(grpc::ServerContext& call) {
    const std::unique_ptr<grpc_auth_context, void (*)(grpc_auth_context*)> connection(
        grpc_call_auth_context(call.c_call()), grpc_auth_context_release);
    if (connection) {
      std::lock_guard lock(mu_);
      if (auto decided = decisionOf(connection.get())) return statusOf(*decided);
    }
    const peerowner::Verdict verdict = check(call.peer());
    const std::string decision = verdict.served ? std::string(kServed) : verdict.refusal;
    if (connection && verdict.owner) {
      std::lock_guard lock(mu_);
      // A call beside this one on the same connection may have decided first.
      if (auto decided = decisionOf(connection.get())) return statusOf(*decided);
      grpc_auth_context_add_property(connection.get(), kProperty, decision.data(), decision.size());
    }
    if (!verdict.served) peerowner::WarnRefused("GRPCPeerRefused", verdict);
    return statusOf(decision);
  }

 private:
  static constexpr char kProperty[] = "datatransfer.peer";
  static constexpr std::string_view kServed = "served";

  // Under mu_.
  static std::optional<std::string> decisionOf(const grpc_auth_context* connection) {
    auto it = grpc_auth_context_find_properties_by_name(connection, kProperty);
    const grpc_auth_property* p = grpc_auth_property_iterator_next(&it);
    if (!p) return std::nullopt;
    return std::string(p->value, p->value_length);
  }

  static grpc::Status statusOf(const std::string& decision) {
    if (decision == kServed) return grpc::Status::OK;
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, decision);
  }

  peerowner::Verdict check(const std::string& peer) {
    const auto split = splitPeer(peer);
    const std::string address = split ? split->first : peer;
    const uint16_t port = split ? split->second : 0;
    // Start sets the ends as soon as the server is bound; a call that comes first waits.
    const base::Result<std::vector<peerowner::Endpoint>> ends =
        listening_.wait_for(std::chrono::seconds(10)) == std::future_status::ready
            ? listening_.get()
            : base::Fail(base::NewError("the server's own address is not known"));
    if (!ends) {
      const auto unknown = [&](const peerowner::Endpoint&,
                               const std::vector<peerowner::Endpoint>&) -> base::Result<uid_t> {
        return base::Fail(ends.error());
      };
      return peerowner::Check(unknown, address, port, {});
    }
    return peerowner::Check(owner_, address, port, *ends);
  }

  peerowner::OwnerLookup owner_;
  std::promise<base::Result<std::vector<peerowner::Endpoint>>> listeningSet_;
  std::shared_future<base::Result<std::vector<peerowner::Endpoint>>> listening_;
  // Guards the decision properties of every connection's auth context: gRPC's property list
  // is not safe for a reader beside a writer, and only this gate touches it after the
  // connection's handshake.
  std::mutex mu_;
};

base::Context callContext(const grpc::ServerContext& call) {
  base::log::Metadata md;
  for (const auto& [key, value] : call.client_metadata()) {
    md[std::string(key.data(), key.size())].emplace_back(value.data(), value.size());
  }
  return base::log::WithIncomingMetadata(base::Context::Background(), std::move(md));
}

grpc::Status toStatus(const base::Error& err) {
  if (!err) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(grpcerror::CodeOf(err)), err.Text());
}

const base::Error ErrStreamClosed =
    base::NewError("rpc error: code = Canceled desc = stream closed");

// A message read as bytes, parsed here: gRPC's own reader cannot tell a message that does not
// parse from the end of the stream.
template <typename In>
base::Result<In> parseMessage(grpc::ByteBuffer& bytes) {
  In message;
  grpc::ProtoBufferReader reader(&bytes);
  if (!message.ParseFromZeroCopyStream(&reader)) {
    return base::Fail(base::Wrapf(proto::ErrUnreadableMessage,
                                  "{}: malformed, or a text field that is not UTF-8",
                                  In::descriptor()->full_name()));
  }
  return message;
}

// `Wire` is what gRPC reads: the message itself, or its bytes (grpc::ByteBuffer) for a stream
// whose handler must go on after a message that does not parse.
template <typename Out, typename In, typename Wire = In>
class BidiStream final : public proto::ServerStream<Out, In> {
 public:
  BidiStream(grpc::ServerReaderWriter<Out, Wire>* rw, base::Context ctx)
      : rw_(rw), ctx_(std::move(ctx)) {}
  base::Error Send(const Out& message) override {
    std::lock_guard lock(sendMu_);
    if (ctx_.Done() || !rw_->Write(message)) return ErrStreamClosed;
    return {};
  }
  base::Result<In> Recv() override {
    Wire message;
    if (rw_->Read(&message)) {
      if constexpr (std::is_same_v<Wire, In>) {
        return message;
      } else {
        return parseMessage<In>(message);
      }
    }
    if (ctx_.Done()) return base::Fail(ErrStreamClosed);
    return base::Fail(proto::ErrEOF);
  }
  const base::Context& Context() const override { return ctx_; }

 private:
  grpc::ServerReaderWriter<Out, Wire>* rw_;
  base::Context ctx_;
  std::mutex sendMu_;  // one Write at a time: the call's thread and helpers both send
};

template <typename Out>
class WriterStream final : public proto::ServerStreamWriter<Out> {
 public:
  WriterStream(grpc::ServerWriter<Out>* w, base::Context ctx) : w_(w), ctx_(std::move(ctx)) {}
  base::Error Send(const Out& message) override {
    std::lock_guard lock(sendMu_);
    if (ctx_.Done() || !w_->Write(message)) return ErrStreamClosed;
    return {};
  }
  const base::Context& Context() const override { return ctx_; }

 private:
  grpc::ServerWriter<Out>* w_;
  base::Context ctx_;
  std::mutex sendMu_;  // guards w_'s writes
};

// What every service adapter shares: the peer check, the chains and the watcher.
struct Core {
  explicit Core(peerowner::OwnerLookup owner) : gate(std::move(owner)) {}

  PeerGate gate;
  UnaryServerInterceptor unary;
  StreamServerInterceptor stream;
  CancelWatcher watcher;

  template <typename Resp, typename Req, typename Fn>
  grpc::Status Unary(grpc::ServerContext* call, const char* method, const Req* req, Resp* resp,
                     Fn&& fn) {
    if (grpc::Status refused = gate.Admit(*call); !refused.ok()) return refused;
    grpcmiddleware::UnaryHandler handler = [&](const base::Context& ctx,
                                               const google::protobuf::Message&) -> base::Error {
      base::Result<Resp> r = fn(ctx, *req);
      if (!r) return r.error();
      *resp = std::move(*r);
      return {};
    };
    return toStatus(unary(callContext(*call), *req, UnaryServerInfo{method}, handler));
  }

  // `fn` gets the call's context, cancelled once the client has gone.
  template <typename Fn>
  grpc::Status Stream(grpc::ServerContext* call, const char* method, bool clientStream,
                      bool serverStream, Fn&& fn) {
    if (grpc::Status refused = gate.Admit(*call); !refused.ok()) return refused;
    auto [ctx, cancel] = base::Context::WithCancel(callContext(*call));
    const uint64_t id = watcher.Add(call, cancel);
    StreamServerInfo info{method, clientStream, serverStream};
    base::Error err = stream(ctx, info, [&](const base::Context& c) { return fn(c); });
    watcher.Remove(id);
    cancel();
    return toStatus(err);
  }
};

class AuthService final : public ::proto::AuthService::Service {
 public:
  using TokenWire = grpc::ServerReaderWriter<::proto::TokenNotifyStream, grpc::ByteBuffer>;

  AuthService(Core& core, std::shared_ptr<proto::AuthServiceServer> impl)
      : core_(core), impl_(std::move(impl)) {
    // The token stream takes its messages as bytes: one that does not parse is then answered
    // and the next is read, where the typed reader would end the reading for good. The handler
    // is the one the generated code installs, over bytes in place of the request type.
    MarkMethodStreamed(kTokenMethod,
                       new grpc::internal::BidiStreamingHandler<AuthService, grpc::ByteBuffer,
                                                                ::proto::TokenNotifyStream>(
                           [](AuthService* self, grpc::ServerContext* call, TokenWire* rw) {
                             return self->token(call, rw);
                           },
                           this));
  }
  grpc::Status LogOff(grpc::ServerContext* call, const ::proto::LogOffRequest* req,
                      ::proto::LogOffResponse* resp) override {
    return core_.Unary(call, "/proto.AuthService/LogOff", req, resp,
                       [&](const base::Context& c, const auto& r) { return impl_->LogOff(c, r); });
  }

 private:
  static constexpr int kTokenMethod = 0;  // in the order auth.proto declares them

  grpc::Status token(grpc::ServerContext* call, TokenWire* rw) {
    return core_.Stream(
        call, "/proto.AuthService/Token", true, true, [&](const base::Context& ctx) {
          BidiStream<::proto::TokenNotifyStream, ::proto::TokenRequestStream, grpc::ByteBuffer> s(
              rw, ctx);
          return impl_->Token(s);
        });
  }

  Core& core_;
  std::shared_ptr<proto::AuthServiceServer> impl_;
};

class ConfigurationService final : public ::proto::ConfigurationService::Service {
 public:
  ConfigurationService(Core& core, std::shared_ptr<proto::ConfigurationServiceServer> impl)
      : core_(core), impl_(std::move(impl)) {}
  grpc::Status UpdateConfig(grpc::ServerContext* call, const ::proto::UpdateConfigRequest* req,
                            ::proto::UpdateConfigResponse* resp) override {
    return core_.Unary(
        call, "/proto.ConfigurationService/UpdateConfig", req, resp,
        [&](const base::Context& c, const auto& r) { return impl_->UpdateConfig(c, r); });
  }
  grpc::Status GetConfig(grpc::ServerContext* call, const ::proto::GetConfigRequest* req,
                         ::proto::GetConfigResponse* resp) override {
    return core_.Unary(
        call, "/proto.ConfigurationService/GetConfig", req, resp,
        [&](const base::Context& c, const auto& r) { return impl_->GetConfig(c, r); });
  }

 private:
  Core& core_;
  std::shared_ptr<proto::ConfigurationServiceServer> impl_;
};

class HistoryService final : public ::proto::HistoryService::Service {
 public:
  HistoryService(Core& core, std::shared_ptr<proto::HistoryServiceServer> impl)
      : core_(core), impl_(std::move(impl)) {}
  grpc::Status ListHistory(grpc::ServerContext* call, const ::proto::ListHistoryRequest* req,
                           ::proto::ListHistoryResponse* resp) override {
    return core_.Unary(
        call, "/proto.HistoryService/ListHistory", req, resp,
        [&](const base::Context& c, const auto& r) { return impl_->ListHistory(c, r); });
  }
  grpc::Status ClearHistory(grpc::ServerContext* call, const ::proto::ClearHistoryRequest* req,
                            ::proto::ClearHistoryResponse* resp) override {
    return core_.Unary(
        call, "/proto.HistoryService/ClearHistory", req, resp,
        [&](const base::Context& c, const auto& r) { return impl_->ClearHistory(c, r); });
  }
  grpc::Status DeleteHistory(grpc::ServerContext* call, const ::proto::DeleteHistoryRequest* req,
                             ::proto::DeleteHistoryResponse* resp) override {
    return core_.Unary(
        call, "/proto.HistoryService/DeleteHistory", req, resp,
        [&](const base::Context& c, const auto& r) { return impl_->DeleteHistory(c, r); });
  }

 private:
  Core& core_;
  std::shared_ptr<proto::HistoryServiceServer> impl_;
};

class TransferTaskService final : public ::proto::TransferTaskService::Service {
 public:
  TransferTaskService(Core& core, std::shared_ptr<proto::TransferTaskServiceServer> impl)
      : core_(core), impl_(std::move(impl)) {}
#define DT_TASK_METHOD(Name)                                                                      \
  grpc::Status Name(grpc::ServerContext* call, const ::proto::Name##Request* req,                 \
                    ::proto::Name##Response* resp) override {                                     \
    return core_.Unary(call, "/proto.TransferTaskService/" #Name, req, resp,                      \
                       [&](const base::Context& c, const auto& r) { return impl_->Name(c, r); }); \
  }
  DT_TASK_METHOD(CreateUploadTransferTask)
  DT_TASK_METHOD(CreateDownloadTransferTask)
  DT_TASK_METHOD(PauseTransferTask)
  DT_TASK_METHOD(ResumeTransferTask)
  DT_TASK_METHOD(CancelTransferTask)
  DT_TASK_METHOD(ListTransferTask)
  DT_TASK_METHOD(ResolveFailedTask)
#undef DT_TASK_METHOD

 private:
  Core& core_;
  std::shared_ptr<proto::TransferTaskServiceServer> impl_;
};

class NotifyService final : public ::proto::NotifyService::Service {
 public:
  NotifyService(Core& core, std::shared_ptr<proto::NotifyServiceServer> impl)
      : core_(core), impl_(std::move(impl)) {}
  grpc::Status KeepAlive(grpc::ServerContext* call,
                         grpc::ServerReaderWriter<::proto::KeepAliveResponse,
                                                  ::proto::KeepAliveRequest>* rw) override {
    return core_.Stream(
        call, "/proto.NotifyService/KeepAlive", true, true, [&](const base::Context& ctx) {
          BidiStream<::proto::KeepAliveResponse, ::proto::KeepAliveRequest> s(rw, ctx);
          return impl_->KeepAlive(s);
        });
  }
  grpc::Status TaskProgress(grpc::ServerContext* call, const ::proto::TaskProgressRequest* req,
                            grpc::ServerWriter<::proto::TaskProgressResponse>* w) override {
    return core_.Stream(call, "/proto.NotifyService/TaskProgress", false, true,
                        [&](const base::Context& ctx) {
                          WriterStream<::proto::TaskProgressResponse> s(w, ctx);
                          return impl_->TaskProgress(*req, s);
                        });
  }
  grpc::Status ErrorNotify(grpc::ServerContext* call, const ::proto::ErrorEventRequest* req,
                           grpc::ServerWriter<::proto::ErrorEventResponse>* w) override {
    return core_.Stream(call, "/proto.NotifyService/ErrorNotify", false, true,
                        [&](const base::Context& ctx) {
                          WriterStream<::proto::ErrorEventResponse> s(w, ctx);
                          return impl_->ErrorNotify(*req, s);
                        });
  }

 private:
  Core& core_;
  std::shared_ptr<proto::NotifyServiceServer> impl_;
};

template <typename T>
std::shared_ptr<T> orDefault(std::shared_ptr<T> given, std::shared_ptr<T> fallback) {
  return given ? std::move(given) : std::move(fallback);
}

}  // namespace

struct GrpcServer::Impl {
  explicit Impl(peerowner::OwnerLookup owner) : core(std::move(owner)) {}

  Core core;
  std::unique_ptr<AuthService> auth;
  std::unique_ptr<ConfigurationService> configuration;
  std::unique_ptr<HistoryService> history;
  std::unique_ptr<TransferTaskService> task;
  std::unique_ptr<NotifyService> notify;
  std::unique_ptr<grpc::Server> server;  // last: shut down before the services go
  int port = 0;
};

GrpcServer::GrpcServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

GrpcServer::~GrpcServer() { Shutdown(); }

int GrpcServer::Port() const { return impl_->port; }

void GrpcServer::Wait() { impl_->server->Wait(); }

void GrpcServer::Shutdown() {
  if (impl_ && impl_->server) impl_->server->Shutdown(std::chrono::system_clock::now());
}

base::Result<std::unique_ptr<GrpcServer>> GrpcServer::Start(const std::string& address,
                                                            Controllers c,
                                                            UnaryServerInterceptor unary,
                                                            StreamServerInterceptor stream,
                                                            ServerOptions options) {
  auto impl = std::make_unique<Impl>(std::move(options.owner));
  impl->core.unary = std::move(unary);
  impl->core.stream = std::move(stream);
  impl->auth = std::make_unique<AuthService>(
      impl->core, orDefault<proto::AuthServiceServer>(
                      c.auth, std::make_shared<proto::UnimplementedAuthServiceServer>()));
  impl->configuration = std::make_unique<ConfigurationService>(
      impl->core,
      orDefault<proto::ConfigurationServiceServer>(
          c.configuration, std::make_shared<proto::UnimplementedConfigurationServiceServer>()));
  impl->history = std::make_unique<HistoryService>(
      impl->core, orDefault<proto::HistoryServiceServer>(
                      c.history, std::make_shared<proto::UnimplementedHistoryServiceServer>()));
  impl->task = std::make_unique<TransferTaskService>(
      impl->core, orDefault<proto::TransferTaskServiceServer>(
                      c.task, std::make_shared<proto::UnimplementedTransferTaskServiceServer>()));
  impl->notify = std::make_unique<NotifyService>(
      impl->core, orDefault<proto::NotifyServiceServer>(
                      c.notify, std::make_shared<proto::UnimplementedNotifyServiceServer>()));

  grpc::ServerBuilder builder;
  // gRPC binds with SO_REUSEPORT by default, which would let a second engine share the port.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS, 120'000);
  builder.SetMaxReceiveMessageSize(4'194'304);
  // Each call runs on a thread of its own: without a bound, every stream a client opens is
  // one more thread. A call beyond the bound is refused with RESOURCE_EXHAUSTED on a thread
  // that the server keeps for it.
  grpc::ResourceQuota quota("control-api");
  quota.SetMaxThreads(options.maxThreads);
  builder.SetResourceQuota(quota);
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &impl->port);
  builder.RegisterService(impl->auth.get());
  builder.RegisterService(impl->configuration.get());
  builder.RegisterService(impl->history.get());
  builder.RegisterService(impl->task.get());
  builder.RegisterService(impl->notify.get());
  impl->server = builder.BuildAndStart();
  // The gate names a client's socket by the server's end too, the address bound here: the
  // host part of `address` as gRPC resolves it.
  const std::string_view host = std::string_view(address).substr(0, address.rfind(':'));
  impl->core.gate.SetListening(peerowner::ListenEndpoints(host, static_cast<uint16_t>(impl->port)));
  if (!impl->server || impl->port == 0) {
    return base::Fail(base::Errorf("listen tcp {}: address cannot be bound (in use?)", address));
  }
  return std::unique_ptr<GrpcServer>(new GrpcServer(std::move(impl)));
}

grpcmiddleware::UnaryServerInterceptor DefaultUnaryChain() {
  return grpcmiddleware::ChainUnaryServer({grpcmiddleware::RecoveryUnaryServerInterceptor(),
                                           grpcmiddleware::TracingUnaryServerInterceptor(),
                                           grpcmiddleware::UnaryReqValidateInterceptor()});
}

grpcmiddleware::StreamServerInterceptor DefaultStreamChain() {
  return grpcmiddleware::ChainStreamServer({grpcmiddleware::RecoveryStreamServerInterceptor()});
}

base::Error initGrpcServer(int64_t port) {
  auto server = GrpcServer::Start(fmt::format("localhost:{}", port), registerGrpcController(),
                                  DefaultUnaryChain(), DefaultStreamChain());
  if (!server) return server.error();
  (*server)->Wait();
  return base::NewError("grpc server stopped serving");
}

}  // namespace engine::server
