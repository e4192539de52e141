// The control API served by a real gRPC server on an ephemeral loopback port, called through
// the generated client stubs.
#include "engine/server/server.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel_posix.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log/log.h"
#include "base/time/clock.h"
#include "engine/gprccontroller/auth_controller.h"
#include "engine/proto/auth.grpc.pb.h"
#include "engine/proto/configuration.grpc.pb.h"
#include "engine/proto/configuration_service.h"
#include "engine/proto/event_stream.grpc.pb.h"
#include "engine/proto/history.grpc.pb.h"
#include "engine/proto/transfer_task.grpc.pb.h"
#include "platform/peerowner/test_other_user.h"
#include "support/memory_log.h"
#include "support/wait.h"
#include "zel/zelclient/client_factory.h"

namespace engine::server {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<grpc::ClientContext> callContext(std::chrono::seconds limit = 20s) {
  auto c = std::make_unique<grpc::ClientContext>();
  c->set_deadline(std::chrono::system_clock::now() + limit);
  return c;
}

class ServerTest : public ::testing::Test {
 protected:
  void Serve(Controllers controllers, grpcmiddleware::UnaryServerInterceptor unary,
             grpcmiddleware::StreamServerInterceptor stream = DefaultStreamChain(),
             ServerOptions options = {}) {
    auto s = GrpcServer::Start("127.0.0.1:0", std::move(controllers), std::move(unary),
                               std::move(stream), std::move(options));
    ASSERT_TRUE(s) << s.error().Text();
    server = std::move(*s);
    channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(server->Port()),
                                  grpc::InsecureChannelCredentials());
  }
  // Validation against this test's own registry.
  grpcmiddleware::UnaryServerInterceptor Validating() {
    return grpcmiddleware::ChainUnaryServer(
        {grpcmiddleware::RecoveryUnaryServerInterceptor(),
         grpcmiddleware::TracingUnaryServerInterceptor(),
         grpcmiddleware::UnaryReqValidateInterceptor(registry)});
  }
  void Register(const std::string& d, const std::string& u) {
    ASSERT_FALSE(registry.AddToken(d, u, "127.0.0.1:9", "token", "", "", clock.Now() + 1h));
  }

  base::FakeClock clock;
  zel::zelclient::clientFactory registry{clock};
  std::unique_ptr<GrpcServer> server;
  std::shared_ptr<grpc::Channel> channel;
};

// Makes a memory log the process's default logger, which the server's calls log to. Stop, or the
// end of the object, stops the server and joins its threads before it puts the stdout logger
// back: no call reads the logger while it is replaced, and the log holds every record the calls
// made.
class ServerLog {
 public:
  ServerLog(std::unique_ptr<GrpcServer>& server, const testsupport::MemoryLog& log)
      : server_(server) {
    base::log::SetDefaultLogger(log.logger);
  }
  ~ServerLog() { Stop(); }
  ServerLog(const ServerLog&) = delete;
  ServerLog& operator=(const ServerLog&) = delete;

  void Stop() {
    if (stopped_) return;
    stopped_ = true;
    server_.reset();
    base::log::SetDefaultLogger(base::log::NewStdoutLogger());
  }

 private:
  std::unique_ptr<GrpcServer>& server_;
  bool stopped_ = false;
};

TEST_F(ServerTest, OperationsNotBuiltAnswerUnimplementedWithTheirName) {
  Serve({}, grpcmiddleware::ChainUnaryServer({}));
  auto history = ::proto::HistoryService::NewStub(channel);
  auto tasks = ::proto::TransferTaskService::NewStub(channel);
  auto notify = ::proto::NotifyService::NewStub(channel);

  ::proto::ListHistoryResponse lh;
  auto s1 = history->ListHistory(callContext().get(), {}, &lh);
  EXPECT_EQ(s1.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s1.error_message(), "method ListHistory not implemented");

  ::proto::ResolveFailedTaskResponse rf;
  auto s2 = tasks->ResolveFailedTask(callContext().get(), {}, &rf);
  EXPECT_EQ(s2.error_message(), "method ResolveFailedTask not implemented");

  auto ctx = callContext();
  auto reader = notify->TaskProgress(ctx.get(), {});
  ::proto::TaskProgressResponse msg;
  EXPECT_FALSE(reader->Read(&msg));
  auto s3 = reader->Finish();
  EXPECT_EQ(s3.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_EQ(s3.error_message(), "method TaskProgress not implemented");
}

TEST_F(ServerTest, ValidationRefusesMissingIdentityAndUnknownUsers) {
  Serve({}, Validating());
  Register("dom", "known");
  auto history = ::proto::HistoryService::NewStub(channel);
  auto auth = ::proto::AuthService::NewStub(channel);
  struct Case {
    std::string domainID, userID, want;
  };
  const Case cases[] = {
      {"", "", "ErrDomainIDIsEmpty"},
      {"", "known", "ErrDomainIDIsEmpty"},
      {"dom", "", "ErrUserIDIsEmpty"},
      {"dom", "stranger", "NoCredential"},
      {"other", "known", "NoCredential"},
      // A known user passes validation and reaches the (unbuilt) operation.
      {"dom", "known", "method ListHistory not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.domainID + "/" + c.userID);
    ::proto::ListHistoryRequest req;
    req.set_domainid(c.domainID);
    req.set_userid(c.userID);
    ::proto::ListHistoryResponse resp;
    auto status = history->ListHistory(callContext().get(), req, &resp);
    EXPECT_EQ(status.error_message(), c.want);
    if (c.want.starts_with("method")) continue;
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
  }

  // After log-off the same user is refused again.
  registry.ClearToken("dom", "known");
  ::proto::LogOffRequest off;
  off.set_domainid("dom");
  off.set_userid("known");
  ::proto::LogOffResponse offResp;
  EXPECT_EQ(auth->LogOff(callContext().get(), off, &offResp).error_message(), "NoCredential");
}

TEST_F(ServerTest, APanickingHandlerFailsOnlyItsOwnCall) {
  struct Throwing : proto::UnimplementedConfigurationServiceServer {
    std::atomic<int> calls{0};
    base::Result<::proto::GetConfigResponse> GetConfig(const base::Context&,
                                                       const ::proto::GetConfigRequest&) override {
      if (calls++ == 0) throw std::runtime_error("boom");
      return ::proto::GetConfigResponse();
    }
  };
  Controllers c;
  c.configuration = std::make_shared<Throwing>();
  Serve(c, grpcmiddleware::ChainUnaryServer({grpcmiddleware::RecoveryUnaryServerInterceptor(),
                                             grpcmiddleware::TracingUnaryServerInterceptor()}));
  auto config = ::proto::ConfigurationService::NewStub(channel);
  ::proto::GetConfigResponse resp;
  auto first = config->GetConfig(callContext().get(), {}, &resp);
  EXPECT_EQ(first.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(first.error_message(), "panic triggered: boom");
  EXPECT_TRUE(config->GetConfig(callContext().get(), {}, &resp).ok());
}

TEST_F(ServerTest, RequestsAboveFourMebibytesAreRefusedBeforeAnyInterceptor) {
  std::atomic<int> seen{0};
  Serve({},
        [&](const base::Context& ctx, const google::protobuf::Message& req,
            const grpcmiddleware::UnaryServerInfo&, const grpcmiddleware::UnaryHandler& handler) {
          ++seen;
          return handler(ctx, req);
        });
  auto history = ::proto::HistoryService::NewStub(channel);
  ::proto::ListHistoryRequest req;
  req.set_orderby(std::string(4'194'305, 'x'));
  ::proto::ListHistoryResponse resp;
  EXPECT_EQ(history->ListHistory(callContext().get(), req, &resp).error_code(),
            grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(seen, 0);
}

// Stands in for the kernel's socket table: answers the owner of each connection asked about,
// in turn, and records what it was asked.
class FakeOwners {
 public:
  explicit FakeOwners(std::deque<base::Result<uid_t>> answers) : answers_(std::move(answers)) {}
  platform::peerowner::OwnerLookup Lookup() {
    return [this](const platform::peerowner::Endpoint& peer,
                  const std::vector<platform::peerowner::Endpoint>& server) {
      std::lock_guard lock(mu_);
      asked_.push_back({peer, server});
      base::Result<uid_t> answer = answers_.front();
      if (answers_.size() > 1) answers_.pop_front();
      return answer;
    };
  }
  struct Asked {
    platform::peerowner::Endpoint peer;
    std::vector<platform::peerowner::Endpoint> server;
  };
  std::vector<Asked> asked() {
    std::lock_guard lock(mu_);
    return asked_;
  }

 private:
  std::mutex mu_;  // guards answers_, asked_
  std::deque<base::Result<uid_t>> answers_;
  std::vector<Asked> asked_;
};

// Every call of the control API, unary and stream, over one channel.
struct EveryCall {
  const char* name;
  std::function<grpc::Status(const std::shared_ptr<grpc::Channel>&)> call;
};

template <typename Req>
Req forAlice() {
  Req req;
  req.set_domainid("dom");
  req.set_userid("alice");
  return req;
}

template <typename Service, typename Req, typename Resp>
EveryCall unaryCall(const char* name, grpc::Status (Service::Stub::*method)(grpc::ClientContext*,
                                                                            const Req&, Resp*)) {
  return {name, [method](const std::shared_ptr<grpc::Channel>& channel) {
            auto stub = Service::NewStub(channel);
            Resp resp;
            return (stub.get()->*method)(callContext().get(), forAlice<Req>(), &resp);
          }};
}

template <typename Reader, typename Msg>
grpc::Status drain(Reader& reader) {
  Msg m;
  while (reader->Read(&m)) {
  }
  return reader->Finish();
}

std::vector<EveryCall> everyCall() {
  using namespace ::proto;
  return {
      unaryCall<AuthService>("LogOff", &AuthService::Stub::LogOff),
      unaryCall<ConfigurationService>("UpdateConfig", &ConfigurationService::Stub::UpdateConfig),
      unaryCall<ConfigurationService>("GetConfig", &ConfigurationService::Stub::GetConfig),
      unaryCall<HistoryService>("ListHistory", &HistoryService::Stub::ListHistory),
      unaryCall<HistoryService>("ClearHistory", &HistoryService::Stub::ClearHistory),
      unaryCall<HistoryService>("DeleteHistory", &HistoryService::Stub::DeleteHistory),
      unaryCall<TransferTaskService>("CreateUploadTransferTask",
                                     &TransferTaskService::Stub::CreateUploadTransferTask),
      unaryCall<TransferTaskService>("CreateDownloadTransferTask",
                                     &TransferTaskService::Stub::CreateDownloadTransferTask),
      unaryCall<TransferTaskService>("PauseTransferTask",
                                     &TransferTaskService::Stub::PauseTransferTask),
      unaryCall<TransferTaskService>("ResumeTransferTask",
                                     &TransferTaskService::Stub::ResumeTransferTask),
      unaryCall<TransferTaskService>("CancelTransferTask",
                                     &TransferTaskService::Stub::CancelTransferTask),
      unaryCall<TransferTaskService>("ListTransferTask",
                                     &TransferTaskService::Stub::ListTransferTask),
      unaryCall<TransferTaskService>("ResolveFailedTask",
                                     &TransferTaskService::Stub::ResolveFailedTask),
      {"Token",
       [](const std::shared_ptr<grpc::Channel>& channel) {
         auto stub = AuthService::NewStub(channel);
         auto ctx = callContext();
         auto rw = stub->Token(ctx.get());
         rw->Write(forAlice<TokenRequestStream>());
         rw->WritesDone();
         return drain<decltype(rw), TokenNotifyStream>(rw);
       }},
      {"KeepAlive",
       [](const std::shared_ptr<grpc::Channel>& channel) {
         auto stub = NotifyService::NewStub(channel);
         auto ctx = callContext();
         auto rw = stub->KeepAlive(ctx.get());
         rw->WritesDone();
         return drain<decltype(rw), KeepAliveResponse>(rw);
       }},
      {"TaskProgress",
       [](const std::shared_ptr<grpc::Channel>& channel) {
         auto stub = NotifyService::NewStub(channel);
         auto ctx = callContext();
         auto r = stub->TaskProgress(ctx.get(), forAlice<TaskProgressRequest>());
         return drain<decltype(r), TaskProgressResponse>(r);
       }},
      {"ErrorNotify",
       [](const std::shared_ptr<grpc::Channel>& channel) {
         auto stub = NotifyService::NewStub(channel);
         auto ctx = callContext();
         auto r = stub->ErrorNotify(ctx.get(), forAlice<ErrorEventRequest>());
         return drain<decltype(r), ErrorEventResponse>(r);
       }},
  };
}

// A channel of its own connection: channels alike otherwise share one.
std::shared_ptr<grpc::Channel> ownConnection(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port),
                                   grpc::InsecureChannelCredentials(), args);
}

// Only the engine's own OS user and root are served. Every call of another user's peer, or
// of a peer whose owner cannot be found, ends with PERMISSION_DENIED and the reason before any
// interceptor (and so any controller) runs. A found owner is looked up once per connection,
// however many calls it carries, and its refusal is logged once per connection; a lookup that
// found no owner decides nothing for the connection, so each call looks (and logs) again.
TEST_F(ServerTest, OnlyTheEnginesUserAndRootAreServedLookedUpOncePerConnection) {
  const uid_t self = ::geteuid();
  const uid_t stranger = self == 65534 ? 4242 : 65534;
  struct Case {
    const char* name;
    base::Result<uid_t> owner;
    std::string refusal;  // a part of it; empty: served
  };
  const Case cases[] = {
      {"the engine's user", self, ""},
      {"root", 0u, ""},
      {"another user", stranger, "this connection belongs to uid " + std::to_string(stranger)},
      {"owner not found", base::Fail(base::NewError("no such socket")),
       "the owner of this connection could not be found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeOwners owners({c.owner});
    std::atomic<int> intercepted{0};
    ServerOptions options;
    options.owner = owners.Lookup();
    testsupport::MemoryLog log;
    ServerLog served(server, log);
    Serve(
        {},
        [&](const base::Context& ctx, const google::protobuf::Message& req,
            const grpcmiddleware::UnaryServerInfo&, const grpcmiddleware::UnaryHandler& handler) {
          ++intercepted;
          return handler(ctx, req);
        },
        [&](const base::Context& ctx, const grpcmiddleware::StreamServerInfo&,
            const grpcmiddleware::StreamHandler& handler) {
          ++intercepted;
          return handler(ctx);
        },
        options);
    const auto calls = everyCall();
    const int port = server->Port();
    for (int connection = 0; connection < 2; ++connection) {
      auto ch = ownConnection(port);
      for (int round = 0; round < 3; ++round) {
        for (const auto& call : calls) {
          SCOPED_TRACE(call.name);
          const grpc::Status status = call.call(ch);
          if (c.refusal.empty()) {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED);
            EXPECT_EQ(status.error_message(),
                      "method " + std::string(call.name) + " not implemented");
          } else {
            EXPECT_EQ(status.error_code(), grpc::StatusCode::PERMISSION_DENIED);
            EXPECT_TRUE(status.error_message().starts_with("permission denied: only the user "))
                << status.error_message();
            EXPECT_NE(status.error_message().find(c.refusal), std::string::npos)
                << status.error_message();
          }
        }
      }
    }
    served.Stop();
    const size_t everyCallMade = 2 * 3 * calls.size();
    EXPECT_EQ(intercepted, c.refusal.empty() ? static_cast<int>(everyCallMade) : 0);
    const auto asked = owners.asked();
    const size_t lookups = c.owner ? 2 : everyCallMade;
    ASSERT_EQ(asked.size(), lookups) << (c.owner ? "one lookup per connection" : "one per call");
    EXPECT_NE(asked.front().peer.port, asked.back().peer.port);
    for (const auto& a : asked) {
      EXPECT_EQ(a.peer.Text(), "127.0.0.1:" + std::to_string(a.peer.port));
      ASSERT_EQ(a.server.size(), 1u);
      EXPECT_EQ(a.server[0].Text(), "127.0.0.1:" + std::to_string(port));
    }
    const auto warnings = log.WithMessage("GRPCPeerRefused");
    EXPECT_EQ(warnings.size(), c.refusal.empty() ? 0u : lookups) << log.Text();
    if (c.owner && !c.refusal.empty()) {
      EXPECT_EQ(log.Matching("\"PeerUID\":" + std::to_string(*c.owner)).size(), 2u) << log.Text();
    }
  }
}

// A socket of this test bound to `port` of 127.0.0.1 and connected to the server; closing it
// resets the connection at once (no TIME_WAIT), so the port can be taken again.
int connectFrom(uint16_t port, int serverPort) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  const linger reset{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof(reset));
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_port = htons(port);
  from.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sockaddr_in to = from;
  to.sin_port = htons(static_cast<uint16_t>(serverPort));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Both loopback families, with the kernel's socket table: the test's own calls are served, and
// the peer looked up is the client's end of the connection, to the server's end. gRPC's client
// keeps an IPv4 connection on a dual-stack IPv6 socket where it can; a plain IPv4 socket is
// taken too.
TEST_F(ServerTest, PeersOfBothLoopbackFamiliesAreFoundInTheSocketTable) {
  struct Case {
    const char* listen;  // the server's host
    const char* client;  // the client's target host
    bool plainIPv4;      // from a socket of the IPv4 family, not a dual-stack one
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"[::1]", "[::1]", false},
      {"localhost", "127.0.0.1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.listen) + " <- " + c.client + (c.plainIPv4 ? " (IPv4)" : ""));
    std::mutex mu;
    std::vector<std::string> asked;
    ServerOptions options;
    options.owner = [&](const platform::peerowner::Endpoint& peer,
                        const std::vector<platform::peerowner::Endpoint>& ends) {
      std::lock_guard lock(mu);
      asked.push_back(peer.Text());
      return platform::peerowner::SocketOwner(peer, ends);
    };
    auto s = GrpcServer::Start(std::string(c.listen) + ":0", {},
                               grpcmiddleware::ChainUnaryServer({}), DefaultStreamChain(), options);
    ASSERT_TRUE(s) << s.error().Text();
    std::shared_ptr<grpc::Channel> ch;
    if (c.plainIPv4) {
      const int fd = connectFrom(0, (*s)->Port());
      ASSERT_GE(fd, 0) << std::strerror(errno);
      ch = grpc::CreateInsecureChannelFromFd("plain", fd);
    } else {
      ch = grpc::CreateChannel(std::string(c.client) + ":" + std::to_string((*s)->Port()),
                               grpc::InsecureChannelCredentials());
    }
    auto stub = ::proto::ConfigurationService::NewStub(ch);
    ::proto::GetConfigResponse resp;
    const grpc::Status status = stub->GetConfig(callContext().get(), {}, &resp);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
    std::lock_guard lock(mu);
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_TRUE(asked[0].starts_with(std::string(c.client) + ":")) << asked[0];
  }
}

uint16_t localPortOf(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

// What is decided stays with its connection: a later connection from the same address and
// port, here of another user, is looked up afresh and refused.
TEST_F(ServerTest, AConnectionFromThePortOfAClosedOneIsCheckedAnew) {
  FakeOwners owners({::geteuid(), 65534u});
  ServerOptions options;
  options.owner = owners.Lookup();
  Serve({}, grpcmiddleware::ChainUnaryServer({}), DefaultStreamChain(), options);
  auto getConfig = [](const std::shared_ptr<grpc::Channel>& ch) {
    auto stub = ::proto::ConfigurationService::NewStub(ch);
    ::proto::GetConfigResponse resp;
    return stub->GetConfig(callContext().get(), {}, &resp).error_code();
  };

  int fd = connectFrom(0, server->Port());
  ASSERT_GE(fd, 0) << std::strerror(errno);
  const uint16_t port = localPortOf(fd);
  {
    auto first = grpc::CreateInsecureChannelFromFd("first", fd);  // takes the socket
    EXPECT_EQ(getConfig(first), grpc::StatusCode::UNIMPLEMENTED);
  }
  // The port is free again once gRPC has closed the first socket.
  ASSERT_TRUE(
      testsupport::Eventually([&] { return (fd = connectFrom(port, server->Port())) >= 0; }));
  auto second = grpc::CreateInsecureChannelFromFd("second", fd);
  EXPECT_EQ(getConfig(second), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_EQ(getConfig(second), grpc::StatusCode::PERMISSION_DENIED);
  const auto asked = owners.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].peer.port, port);
  EXPECT_EQ(asked[1].peer.port, port);
}

// A lookup that finds no owner (the socket table answered too late, say) refuses its own call
// with the reason, and decides nothing for the connection: the next call on it looks again and,
// with its owner found, is served, as are the calls after it without a lookup.
TEST_F(ServerTest, ALookupThatFoundNoOwnerRefusesItsCallAloneAndTheNextLooksAgain) {
  FakeOwners owners(
      {base::Fail(base::NewError("socket table: Resource temporarily unavailable")), ::geteuid()});
  ServerOptions options;
  options.owner = owners.Lookup();
  testsupport::MemoryLog log;
  ServerLog served(server, log);
  Serve({}, grpcmiddleware::ChainUnaryServer({}), DefaultStreamChain(), options);
  auto ch = ownConnection(server->Port());
  auto stub = ::proto::ConfigurationService::NewStub(ch);
  ::proto::GetConfigResponse resp;
  const grpc::Status first = stub->GetConfig(callContext().get(), {}, &resp);
  EXPECT_EQ(first.error_code(), grpc::StatusCode::PERMISSION_DENIED);
  EXPECT_NE(first.error_message().find("the owner of this connection could not be found"),
            std::string::npos)
      << first.error_message();
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(stub->GetConfig(callContext().get(), {}, &resp).error_code(),
              grpc::StatusCode::UNIMPLEMENTED);
  }
  served.Stop();
  const auto asked = owners.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].peer.port, asked[1].peer.port) << "one connection";
  EXPECT_EQ(log.Matching("Resource temporarily unavailable").size(), 1u) << log.Text();
}

// One unary gRPC call as its bytes on the wire: the connection preface and empty settings, the
// call's headers (literal fields) and its message, which ends the stream.
std::string rawUnaryCall(const std::string& path, const std::string& authority,
                         const google::protobuf::Message& message) {
  auto frame = [](uint8_t type, uint8_t flags, const std::string& payload) {
    const uint32_t stream = type == 0x4 ? 0 : 1;
    std::string f{static_cast<char>(payload.size() >> 16), static_cast<char>(payload.size() >> 8),
                  static_cast<char>(payload.size()), static_cast<char>(type),
                  static_cast<char>(flags)};
    for (int shift = 24; shift >= 0; shift -= 8) f += static_cast<char>(stream >> shift);
    return f + payload;
  };
  std::string headers;
  const std::pair<std::string, std::string> fields[] = {
      {":method", "POST"},
      {":scheme", "http"},
      {":path", path},
      {":authority", authority},
      {"content-type", "application/grpc"},
      {"te", "trailers"},
  };
  for (const auto& [name, value] : fields) {
    headers += '\0';  // a literal field with a new name, not indexed; lengths below 127
    headers += static_cast<char>(name.size()) + name;
    headers += static_cast<char>(value.size()) + value;
  }
  const std::string bytes = message.SerializeAsString();
  std::string data(1, '\0');  // not compressed
  for (int shift = 24; shift >= 0; shift -= 8) data += static_cast<char>(bytes.size() >> shift);
  data += bytes;
  return "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n" + frame(0x4, 0, "") +
         frame(0x1, 0x4 /* END_HEADERS */, headers) + frame(0x0, 0x1 /* END_STREAM */, data);
}

// A setting kept by the configuration service, and the calls that set it.
struct RecordingConfiguration : proto::UnimplementedConfigurationServiceServer {
  base::Result<::proto::UpdateConfigResponse> UpdateConfig(
      const base::Context&, const ::proto::UpdateConfigRequest& req) override {
    ++updates;
    maxHistoryCount = req.maxhistorycount();
    return ::proto::UpdateConfigResponse{};
  }
  std::atomic<int> updates{0};
  std::atomic<uint32_t> maxHistoryCount{7};
};

// Another OS user borrows the source port of a connection that the engine's user keeps open to
// a second loopback address, at the engine's port number, and calls the engine from it; then,
// while its call is under way, it half-closes or closes its socket. Its socket is still the one
// the connection names, never the user's: the call is refused (as the borrower's, or, once the
// engine has closed its side too and the socket lingers without owner, as one whose owner is
// not known), and the setting stays.
TEST_F(ServerTest, AnotherUserThatBorrowsThePortOfAUsersConnectionIsRefused) {
  if (const char* why = platform::peerowner::test::OtherUserUnavailable()) GTEST_SKIP() << why;
  using platform::peerowner::test::BorrowedPort;
  for (const BorrowedPort::End end : {BorrowedPort::End::HalfClose, BorrowedPort::End::Close}) {
    SCOPED_TRACE(end == BorrowedPort::End::HalfClose ? "half-closed" : "closed");
    auto config = std::make_shared<RecordingConfiguration>();
    // The call has arrived when its owner is looked up: the borrower ends its side then, and the
    // lookup reads the table once it has.
    std::promise<BorrowedPort*> made;
    const std::shared_future<BorrowedPort*> borrower = made.get_future().share();
    std::atomic<bool> ended{false};
    std::optional<BorrowedPort> borrowed;
    ServerOptions options;
    options.owner = [&](const platform::peerowner::Endpoint& peer,
                        const std::vector<platform::peerowner::Endpoint>& ends) {
      if (borrower.wait_for(20s) == std::future_status::ready && !ended) {
        borrower.get()->Go();
        ended = borrower.get()->WaitEnded();
      }
      return platform::peerowner::SocketOwner(peer, ends);
    };
    testsupport::MemoryLog log;
    // The server goes before what its lookup uses, on every way out of the round.
    ServerLog served(server, log);
    Serve({.configuration = config}, grpcmiddleware::ChainUnaryServer({}), DefaultStreamChain(),
          options);
    auto req = forAlice<::proto::UpdateConfigRequest>();
    req.set_maxhistorycount(58);
    const std::string authority = "127.0.0.1:" + std::to_string(server->Port());
    borrowed.emplace(static_cast<uint16_t>(server->Port()),
                     rawUnaryCall("/proto.ConfigurationService/UpdateConfig", authority, req), end);
    ASSERT_NE(borrowed->SourcePort(), 0) << "the borrower's step " << borrowed->ChildStatus();
    made.set_value(&*borrowed);
    ASSERT_TRUE(testsupport::Eventually([&] {
      return config->updates > 0 || !log.WithMessage("GRPCPeerRefused").empty();
    })) << "the call was neither served nor refused; the borrower's step "
        << borrowed->ChildStatus();
    EXPECT_TRUE(ended) << "the borrower's step " << borrowed->ChildStatus();
    EXPECT_EQ(config->updates, 0);
    EXPECT_EQ(config->maxHistoryCount, 7u);
    const auto warnings = log.WithMessage("GRPCPeerRefused");
    EXPECT_EQ(warnings.size(), 1u) << log.Text();
    EXPECT_EQ(log.Matching("127.0.0.1:" + std::to_string(borrowed->SourcePort())).size(), 1u)
        << log.Text();
  }
}

TEST_F(ServerTest, APortInUseCannotBeServedTwice) {
  Serve({}, DefaultUnaryChain());
  auto second = GrpcServer::Start("localhost:" + std::to_string(server->Port()), {},
                                  DefaultUnaryChain(), DefaultStreamChain());
  EXPECT_FALSE(second);
}

// The token stream against a registry on a clock the test moves.
class TokenTest : public ServerTest {
 protected:
  void SetUp() override {
    Controllers c;
    auth = std::make_shared<gprccontroller::AuthController>(
        registry,
        [this](const std::string&, const std::string&) {
          ++managersAsked;
          return base::Error();
        },
        [this](const std::string& d, const std::string& u) {
          std::lock_guard lock(closedMu);
          connectionsClosed.push_back(d + "/" + u);
        });
    c.auth = auth;
    Serve(c, Validating());
    stub = ::proto::AuthService::NewStub(channel);
  }

  struct Stream {
    std::unique_ptr<grpc::ClientContext> ctx;
    std::unique_ptr<
        grpc::ClientReaderWriter<::proto::TokenRequestStream, ::proto::TokenNotifyStream>>
        rw;
    ::proto::TokenNotifyStream Next() {
      ::proto::TokenNotifyStream n;
      EXPECT_TRUE(rw->Read(&n)) << "no answer in time";
      return n;
    }
    void Send(const std::string& d, const std::string& u, const std::string& token,
              int64_t expiryMillis) {
      ::proto::TokenRequestStream m;
      m.set_domainid(d);
      m.set_userid(u);
      m.set_accesstoken(token);
      m.set_apiendpoint("127.0.0.1:9");
      m.set_tokenexpiredtime(expiryMillis);
      ASSERT_TRUE(rw->Write(m));
    }
    ~Stream() {
      ctx->TryCancel();
      (void)rw->Finish();
    }
  };
  std::unique_ptr<Stream> Open() {
    auto s = std::make_unique<Stream>();
    s->ctx = callContext(30s);
    s->rw = stub->Token(s->ctx.get());
    return s;
  }
  int64_t In(std::chrono::seconds d) const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (clock.Now() + d).time_since_epoch())
        .count();
  }

  // A notice reaches only the streams that are ready for it at that moment.
  bool bothListening() {
    return testsupport::Eventually([&] { return auth->ListeningStreams() == 2; });
  }

  std::atomic<int> managersAsked{0};
  std::mutex closedMu;                         // guards connectionsClosed
  std::vector<std::string> connectionsClosed;  // domain/user of each pool whose idle ones went
  std::shared_ptr<gprccontroller::AuthController> auth;
  std::unique_ptr<::proto::AuthService::Stub> stub;
};

std::string text(const ::proto::TokenNotifyStream& n) {
  return n.domainid() + "/" + n.userid() + "/" + n.tokenstatus();
}

TEST_F(TokenTest, AFreshTokenIsTakenAndAnExpiringOneRefusedOnEveryStream) {
  auto first = Open();
  auto second = Open();
  // Each stream's handler registers for notices before it reads; one answer on the second
  // stream shows it is in place before anything is announced to every stream.
  second->Send("dom", "bob", "", In(1h));
  EXPECT_EQ(text(second->Next()), "dom/bob/expired");

  first->Send("dom", "alice", "tok", In(11min));
  auto n = first->Next();
  EXPECT_EQ(text(n), "dom/alice/normal");
  EXPECT_TRUE(n.tokenexpiredtime().empty() && n.apiendpoint().empty() && n.seq() == 0);
  EXPECT_EQ(managersAsked, 1);
  EXPECT_NE(registry.GetClient("dom", "alice"), nullptr);

  // A message without a token is refused and stores nothing.
  first->Send("dom", "bob", "", In(1h));
  EXPECT_EQ(text(first->Next()), "dom/bob/expired");
  EXPECT_EQ(registry.GetClient("dom", "bob"), nullptr);

  // A token inside its last ten minutes: refused on its stream, announced on both.
  ASSERT_TRUE(bothListening());
  first->Send("dom", "carol", "tok", In(5min));
  std::multiset<std::string> onFirst{text(first->Next()), text(first->Next())};
  EXPECT_EQ(onFirst, (std::multiset<std::string>{"dom/carol/expired", "dom/carol/expired"}));
  EXPECT_EQ(text(second->Next()), "dom/carol/expired");
  EXPECT_EQ(registry.GetClient("dom", "carol"), nullptr);
  EXPECT_EQ(managersAsked, 1);

  // Alice's token enters its warning window a minute later: every open stream hears of it.
  ASSERT_TRUE(bothListening());
  clock.Advance(61s);
  registry.Timers().Wake();
  EXPECT_EQ(text(first->Next()), "dom/alice/expired");
  EXPECT_EQ(text(second->Next()), "dom/alice/expired");
}

TEST_F(TokenTest, LogOffForgetsTheUser) {
  auto s = Open();
  s->Send("dom", "alice", "tok", In(1h));
  EXPECT_EQ(text(s->Next()), "dom/alice/normal");

  ::proto::LogOffRequest off;
  off.set_domainid("dom");
  off.set_userid("alice");
  ::proto::LogOffResponse resp;
  ASSERT_TRUE(stub->LogOff(callContext().get(), off, &resp).ok());
  EXPECT_EQ(resp.domainid(), "dom");
  EXPECT_EQ(resp.userid(), "alice");
  EXPECT_EQ(registry.GetClient("dom", "alice"), nullptr);
  EXPECT_EQ(stub->LogOff(callContext().get(), off, &resp).error_message(), "NoCredential");
  // The user may never come back: the idle connections of the user's pool went with the log-off.
  std::lock_guard lock(closedMu);
  EXPECT_EQ(connectionsClosed, std::vector<std::string>{"dom/alice"});
}

// IDs have a length limit. A longer one is refused with a short error of its own on every
// path (the token stream, the validation of unary calls), also for a pair the registry holds,
// and is never echoed into a status text.
TEST_F(TokenTest, IDsBeyondTheLimitAreRefusedEverywhere) {
  const std::string longID(100'000, 'x');
  const std::string atLimit(grpcmiddleware::kMaxIDBytes, 'y');
  auto s = Open();
  s->Send("dom", longID, "tok", In(1h));
  EXPECT_EQ(s->Next().tokenstatus(), "expired");
  s->Send(longID, "u", "tok", In(1h));
  EXPECT_EQ(s->Next().tokenstatus(), "expired");
  EXPECT_EQ(registry.GetClient("dom", longID), nullptr);
  EXPECT_EQ(registry.GetClient(longID, "u"), nullptr);
  EXPECT_EQ(managersAsked, 0);
  s->Send("dom", atLimit, "tok", In(1h));
  EXPECT_EQ(s->Next().tokenstatus(), "normal");

  ASSERT_FALSE(registry.AddToken("dom", longID, "127.0.0.1:9", "t", "", "", clock.Now() + 1h));
  ASSERT_FALSE(registry.AddToken(longID, "u", "127.0.0.1:9", "t", "", "", clock.Now() + 1h));
  auto history = ::proto::HistoryService::NewStub(channel);
  struct Case {
    std::string domainID, userID, want;
  };
  const Case cases[] = {
      {"dom", longID, "ErrUserIDTooLong"},
      {longID, "u", "ErrDomainIDTooLong"},
      {"dom", atLimit, "method ListHistory not implemented"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ::proto::ListHistoryRequest req;
    req.set_domainid(c.domainID);
    req.set_userid(c.userID);
    ::proto::ListHistoryResponse resp;
    EXPECT_EQ(history->ListHistory(callContext().get(), req, &resp).error_message(), c.want);
  }
}

// Each ID names one folder of the data folder: what cannot (points only, a separator, NUL)
// is refused on the token stream as on every unary call, even for a pair the registry holds,
// so no user gets a token that every task call would then refuse.
TEST_F(TokenTest, IDsThatCannotBeAFolderNameAreRefusedEverywhere) {
  const std::vector<std::string> bad = {".", "..", "...", "a/b", "/", std::string("a\0b", 3)};
  auto s = Open();
  auto history = ::proto::HistoryService::NewStub(channel);
  auto listHistory = [&](const std::string& d, const std::string& u) {
    ::proto::ListHistoryRequest req;
    req.set_domainid(d);
    req.set_userid(u);
    ::proto::ListHistoryResponse resp;
    return history->ListHistory(callContext().get(), req, &resp).error_message();
  };
  for (const std::string& id : bad) {
    SCOPED_TRACE(testing::PrintToString(id));
    s->Send("dom", id, "tok", In(1h));
    EXPECT_EQ(text(s->Next()), "dom/" + id + "/expired");
    s->Send(id, "u", "tok", In(1h));
    EXPECT_EQ(text(s->Next()), id + "/u/expired");
    EXPECT_EQ(registry.GetClient("dom", id), nullptr);
    EXPECT_EQ(registry.GetClient(id, "u"), nullptr);

    Register("dom", id);  // the registry itself refuses such domain IDs
    EXPECT_TRUE(listHistory("dom", id).starts_with("invalid user ID ")) << listHistory("dom", id);
    EXPECT_TRUE(listHistory(id, "u").starts_with("invalid domain ID ")) << listHistory(id, "u");
  }
  EXPECT_EQ(managersAsked, 0);
  // Points inside an ID are fine.
  s->Send("dom", "john.doe", "tok", In(1h));
  EXPECT_EQ(text(s->Next()), "dom/john.doe/normal");
}

// A message the engine cannot read (here a text field that is not UTF-8) is answered
// "expired" for nobody, and the stream goes on: the next token is taken.
TEST_F(TokenTest, AMessageThatCannotBeReadIsAnsweredAndTheNextIsTaken) {
  auto s = Open();
  s->Send("dom", "alice", "tok\xff\xfe", In(1h));
  EXPECT_EQ(text(s->Next()), "//expired");
  s->Send("dom\xc0", "alice", "tok", In(1h));
  EXPECT_EQ(text(s->Next()), "//expired");
  EXPECT_EQ(registry.GetClient("dom", "alice"), nullptr);

  s->Send("dom", "alice", "tok", In(1h));
  EXPECT_EQ(text(s->Next()), "dom/alice/normal");
  EXPECT_EQ(managersAsked, 1);
}

TEST(TokenExpiry, MillisecondsBeyondTheClockAreClamped) {
  using std::chrono::system_clock;
  EXPECT_EQ(gprccontroller::tokenExpiry(1'700'000'000'123).time_since_epoch(),
            std::chrono::milliseconds(1'700'000'000'123));
  EXPECT_GT(gprccontroller::tokenExpiry(INT64_MAX), system_clock::now());
  EXPECT_LT(gprccontroller::tokenExpiry(INT64_MIN), system_clock::now());
}

}  // namespace
}  // namespace engine::server
