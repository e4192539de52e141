#include "engine/gprccontroller/configuration_controller.h"

#include "datatransfer/config/config.h"
#include "datatransfer/utils/utils.h"
#include "engine/appinfo/appinfo.h"

namespace engine::gprccontroller {

namespace config = datatransfer::config;

base::Result<::proto::GetConfigResponse> ConfigurationController::GetConfig(
    const base::Context& ctx, const ::proto::GetConfigRequest& req) {
  auto [spanCtx, span] = datatransfer::utils::Start(ctx, "GetConfig");
  const std::string& d = req.domainid();
  const std::string& u = req.userid();
  ::proto::GetConfigResponse resp;
  resp.set_uploadsystemmaxspeed(config::GetUploadSystemMaxSpeed(d, u));
  resp.set_downloadsystemmaxspeed(config::GetDownloadSystemMaxSpeed(d, u));
  resp.set_uploadsystemmaxcurrency(config::GetUploadSystemMaxCurrency(d, u));
  resp.set_downloadsystemmaxcurrency(config::GetDownloadSystemMaxCurrency(d, u));
  resp.set_maxhistorycount(config::GetHistoryMaxCount(d, u));
  resp.set_version(std::string(appinfo::Version));
  span->End();
  return resp;
}

}  // namespace engine::gprccontroller
