// Interceptors of the control API's calls, apart from the gRPC types that carry the calls.
//
// A unary interceptor gets the call's context, its request, the call's information and the
// next step, and either answers itself or calls the next step; the server chains them
// outermost first. A stream interceptor does the same for a whole stream call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"

namespace google::protobuf {
class Message;
}

namespace zel::zelclient {
class clientFactory;
}

namespace engine::grpcmiddleware {

struct UnaryServerInfo {
  std::string FullMethod;  // "/proto.HistoryService/ListHistory"
};

// The operation itself, which writes its response where the server expects it.
using UnaryHandler =
    std::function<base::Error(const base::Context& ctx, const google::protobuf::Message& req)>;
using UnaryServerInterceptor =
    std::function<base::Error(const base::Context& ctx, const google::protobuf::Message& req,
                              const UnaryServerInfo& info, const UnaryHandler& handler)>;

struct StreamServerInfo {
  std::string FullMethod;
  bool IsClientStream = false;
  bool IsServerStream = false;
};

using StreamHandler = std::function<base::Error(const base::Context& ctx)>;
using StreamServerInterceptor = std::function<base::Error(
    const base::Context& ctx, const StreamServerInfo& info, const StreamHandler& handler)>;

// One interceptor that runs `chain` outermost first, then the handler.
UnaryServerInterceptor ChainUnaryServer(std::vector<UnaryServerInterceptor> chain);
StreamServerInterceptor ChainStreamServer(std::vector<StreamServerInterceptor> chain);

// Turns an exception escaping the rest of the call into an error record "StackTrace" (field
// `stack`) and the failure "panic triggered: <what>"; the server goes on.
UnaryServerInterceptor RecoveryUnaryServerInterceptor();
StreamServerInterceptor RecoveryStreamServerInterceptor();
// What both recovery interceptors do with a caught exception; call it inside a catch block.
base::Error RecoverPanic();

// One server span per call on the process's tracer provider, named after the method, continuing
// a W3C "traceparent" of the call's metadata.
UnaryServerInterceptor TracingUnaryServerInterceptor();

// The longest domain or user ID, in bytes: each ID is one folder name of the data folder,
// which may be at most 255 bytes long.
inline constexpr size_t kMaxIDBytes = 255;

// No error, or ErrDomainIDEmpty, ErrUserDEmpty, ErrDomainIDTooLong, ErrUserIDTooLong, or the
// task manager's refusal of an ID that cannot be one folder name ("invalid user ID ...").
base::Error validateIDs(std::string_view domainID, std::string_view userID);

// Logs each request ("GRPCRequest", field `Request` in text form) and refuses one whose
// DomainID or UserID validateIDs refuses, or whose pair has no client in the registry.
UnaryServerInterceptor UnaryReqValidateInterceptor();
UnaryServerInterceptor UnaryReqValidateInterceptor(zel::zelclient::clientFactory& registry);

// No error, one of validateIDs, or ErrNoCredential. Request types without both a DomainID and
// a UserID text field pass.
base::Error validateRequest(const google::protobuf::Message& req);
base::Error validateRequest(const google::protobuf::Message& req,
                            zel::zelclient::clientFactory& registry);

}  // namespace engine::grpcmiddleware
