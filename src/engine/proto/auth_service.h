// AuthService as the controllers implement it; the default implementation answers every
// operation with status Unimplemented.
#pragma once

#include "base/context/context.h"
#include "engine/grpcerror/grpcerror.h"
#include "engine/proto/auth.pb.h"
#include "engine/proto/stream.h"

namespace engine::proto {

using AuthService_TokenServer =
    ServerStream<::proto::TokenNotifyStream, ::proto::TokenRequestStream>;

// Token receives its requests and sends its notifications through the one stream, so it returns
// only an error; LogOff returns its response or an error in one Result.
class AuthServiceServer {
 public:
  virtual ~AuthServiceServer() = default;
  virtual base::Error Token(AuthService_TokenServer& stream) = 0;
  virtual base::Result<::proto::LogOffResponse> LogOff(const base::Context& ctx,
                                                       const ::proto::LogOffRequest& req) = 0;
};

// An implementation that derives from this class can override just one of the operations and still
// be instantiated.
class UnimplementedAuthServiceServer : public AuthServiceServer {
 public:
  base::Error Token(AuthService_TokenServer&) override { return grpcerror::Unimplemented("Token"); }
  base::Result<::proto::LogOffResponse> LogOff(const base::Context&,
                                               const ::proto::LogOffRequest&) override {
    // Fail turns the error into the Result this signature needs; Token returns its error as it is.
    return base::Fail(grpcerror::Unimplemented("LogOff"));
  }
};

}  // namespace engine::proto
