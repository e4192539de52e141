// ConfigurationService: a user's settings, stored in the settings file and applied to the
// user's running task manager.
#pragma once

#include "engine/proto/configuration_service.h"

namespace engine::gprccontroller {

class ConfigurationController : public proto::UnimplementedConfigurationServiceServer {
 public:
  // The five stored settings and the version; makes no task manager.
  base::Result<::proto::GetConfigResponse> GetConfig(const base::Context& ctx,
                                                     const ::proto::GetConfigRequest& req) override;
};

}  // namespace engine::gprccontroller
