// ConfigurationService as the controllers implement it; the default implementation answers
// every operation with status Unimplemented.
#pragma once

#include "base/context/context.h"
#include "engine/grpcerror/grpcerror.h"
#include "engine/proto/configuration.pb.h"

namespace engine::proto {

// Both operations take one request and return one message, so neither needs a stream type. A new
// pure virtual operation here also needs an answer in the class below, or that class can no longer
// be instantiated.
class ConfigurationServiceServer {
 public:
  // Virtual, so that deleting an implementation through a pointer to this interface runs the
  // derived destructor.
  virtual ~ConfigurationServiceServer() = default;
  virtual base::Result<::proto::UpdateConfigResponse> UpdateConfig(
      const base::Context& ctx, const ::proto::UpdateConfigRequest& req) = 0;
  virtual base::Result<::proto::GetConfigResponse> GetConfig(
      const base::Context& ctx, const ::proto::GetConfigRequest& req) = 0;
};

class UnimplementedConfigurationServiceServer : public ConfigurationServiceServer {
 public:
  base::Result<::proto::UpdateConfigResponse> UpdateConfig(
      const base::Context&, const ::proto::UpdateConfigRequest&) override {
    // The error is given the operation's name, so each override passes its own.
    return base::Fail(grpcerror::Unimplemented("UpdateConfig"));
  }
  base::Result<::proto::GetConfigResponse> GetConfig(const base::Context&,
                                                     const ::proto::GetConfigRequest&) override {
    return base::Fail(grpcerror::Unimplemented("GetConfig"));
  }
};

}  // namespace engine::proto
