// ConfigurationService: a user's settings, stored in the settings file and applied to the
// user's running task manager.
#pragma once

#include "engine/proto/configuration_service.h"

namespace engine::gprccontroller {

class ConfigurationController : public proto::UnimplementedConfigurationServiceServer {
 public:
  // Stores the settings that are set (not 0, empty or false) and applies those that act now:
  // the pools' worker counts, the largest upload, the allowed-extension expression and
  // whether the user's transfer connections check server certificates.
  base::Result<::proto::UpdateConfigResponse> UpdateConfig(
      const base::Context& ctx, const ::proto::UpdateConfigRequest& req) override;
  // The five stored settings and the version; makes no task manager.
  base::Result<::proto::GetConfigResponse> GetConfig(const base::Context& ctx,
                                                     const ::proto::GetConfigRequest& req) override;
};

}  // namespace engine::gprccontroller
