/*
 * Stores a user's settings through the config functions, pushes the ones with an immediate effect
 * into that user's task manager, and answers from the store. An update gets the task manager
 * first, so a failure there leaves the stored settings untouched. It then takes the fields one by
 * one with no rollback, so a later failure keeps what was stored before it. Reading uses the
 * config functions alone. The domain ID and user ID together select whose settings are meant.
 */
#include "engine/gprccontroller/configuration_controller.h"

#include "datatransfer/config/config.h"
#include "datatransfer/model/task_state.h"
#include "datatransfer/taskmanager/task_manager.h"
#include "datatransfer/utils/utils.h"
#include "engine/appinfo/appinfo.h"

namespace engine::gprccontroller {

namespace config = datatransfer::config;
namespace model = datatransfer::model;

base::Result<::proto::UpdateConfigResponse> ConfigurationController::UpdateConfig(
    const base::Context& ctx, const ::proto::UpdateConfigRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "UpdateConfig");
  const std::string& d = req.domainid();
  const std::string& u = req.userid();
  auto manager = datatransfer::taskmanager::GetTaskManager(d, u);
  if (!manager) return base::Fail(manager.error());
  auto& m = **manager;

  // An unset number field reads as 0, so 0 means "leave as it is". A stored value therefore cannot
  // be put back to 0 through this call.
  if (req.downloadsystemmaxspeed() != 0) {
    config::SetDownloadSystemMaxSpeed(d, u, req.downloadsystemmaxspeed());
  }
  if (req.uploadsystemmaxspeed() != 0) {
    config::SetUploadSystemMaxSpeed(d, u, req.uploadsystemmaxspeed());
  }
  // The count goes to the store and to the running manager, because storing it does not by itself
  // change the workers here.
  if (req.downloadsystemmaxcurrency() != 0) {
    config::SetDownloadSystemMaxCurrency(d, u, req.downloadsystemmaxcurrency());
    m.SetTransferRoutineCount(req.downloadsystemmaxcurrency(), model::ActionDownload);
  }
  if (req.uploadsystemmaxcurrency() != 0) {
    config::SetUploadSystemMaxCurrency(d, u, req.uploadsystemmaxcurrency());
    m.SetTransferRoutineCount(req.uploadsystemmaxcurrency(), model::ActionUpload);
  }
  if (req.maxhistorycount() != 0) config::SetHistoryMaxCount(d, u, req.maxhistorycount());
  if (req.singlefileuploadmaxsizelimit() > 0) {
    config::SetUploadSystemMaxUploadLimit(d, u, req.singlefileuploadmaxsizelimit());
    m.SetMaxFileSize(req.singlefileuploadmaxsizelimit(), model::ActionUpload);
  }
  // The manager can refuse the expression. Returning here skips the certificate setting and the
  // reply, while the settings handled above stay stored.
  if (!req.allowuploadfileextregex().empty()) {
    if (base::Error err =
            m.AllowUploadFileCategoryRegex(req.allowuploadfileextregex(), model::ActionUpload)) {
      return base::Fail(err);
    }
  }
  // False turns certificate checking back on for the connections opened from now on.
  m.SetTLSInsecureSkipVerify(req.tlsinsecureskipverify());

  ::proto::UpdateConfigResponse resp;
  // These five are read back from the store, so a field sent as 0 is answered with the stored
  // value.
  resp.set_uploadsystemmaxspeed(config::GetUploadSystemMaxSpeed(d, u));
  resp.set_downloadsystemmaxspeed(config::GetDownloadSystemMaxSpeed(d, u));
  resp.set_uploadsystemmaxcurrency(config::GetUploadSystemMaxCurrency(d, u));
  resp.set_downloadsystemmaxcurrency(config::GetDownloadSystemMaxCurrency(d, u));
  resp.set_maxhistorycount(config::GetHistoryMaxCount(d, u));
  resp.set_version(std::string(appinfo::Version));
  // These three repeat the request instead: a 0 or empty value here means the field was not sent.
  resp.set_singlefileuploadmaxsizelimit(req.singlefileuploadmaxsizelimit());
  resp.set_allowuploadfileextregex(req.allowuploadfileextregex());
  resp.set_tlsinsecureskipverify(req.tlsinsecureskipverify());
  return resp;
}

base::Result<::proto::GetConfigResponse> ConfigurationController::GetConfig(
    const base::Context& ctx, const ::proto::GetConfigRequest& req) {
  datatransfer::utils::SpanScope span(ctx, "GetConfig");
  const std::string& d = req.domainid();
  const std::string& u = req.userid();
  ::proto::GetConfigResponse resp;
  // A user who has stored nothing still gets an answer, for example 0 for the upload worker count.
  resp.set_uploadsystemmaxspeed(config::GetUploadSystemMaxSpeed(d, u));
  resp.set_downloadsystemmaxspeed(config::GetDownloadSystemMaxSpeed(d, u));
  resp.set_uploadsystemmaxcurrency(config::GetUploadSystemMaxCurrency(d, u));
  resp.set_downloadsystemmaxcurrency(config::GetDownloadSystemMaxCurrency(d, u));
  resp.set_maxhistorycount(config::GetHistoryMaxCount(d, u));
  resp.set_version(std::string(appinfo::Version));
  return resp;
}

}  // namespace engine::gprccontroller
