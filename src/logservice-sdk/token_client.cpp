#include "logservice-sdk/token_client.h"

#include "base/time/time.h"
#include "logservice-sdk/diag_logger.h"

namespace logservicesdk {

using std::chrono::nanoseconds;

void Signal::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Signal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool Signal::WaitFor(nanoseconds d, std::stop_token stop) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, stop, d, [&] { return closed_; });
  return closed_ || stop.stop_requested();
}

TokenAutoUpdateClient::TokenAutoUpdateClient(ClientInterfacePtr logClient, SignalPtr shutdown,
                                             UpdateTokenFunction tokenUpdateFunc,
                                             std::chrono::system_clock::time_point nextExpire,
                                             TokenClientHooks hooks)
    : logClient_(std::move(logClient)),
      shutdown_(std::move(shutdown)),
      tokenUpdateFunc_(std::move(tokenUpdateFunc)),
      hooks_(std::move(hooks)),
      clock_(hooks_.clock ? *hooks_.clock : base::RealClock()),
      nextExpire_(nextExpire) {
  refresher_ = std::jthread([this](std::stop_token stop) { flushSTSToken(stop); });
}

TokenAutoUpdateClient::~TokenAutoUpdateClient() {
  refresher_.request_stop();
  if (refresher_.joinable()) refresher_.join();
}

bool TokenAutoUpdateClient::wait(nanoseconds d, const Signal* shutdown, std::stop_token stop) {
  if (hooks_.wait) return hooks_.wait(d, shutdown, stop);
  if (shutdown) return shutdown->WaitFor(d, stop);
  Signal never;
  return never.WaitFor(d, stop);
}

nanoseconds TokenAutoUpdateClient::refreshWait(nanoseconds r) {
  using namespace std::chrono_literals;
  if (r < 1min) return 30s;
  if (r < 10min) return r / 10 * 7;
  if (r < 1h) return r / 10 * 6;
  return r / 10 * 5;
}

void TokenAutoUpdateClient::flushSTSToken(std::stop_token stop) {
  for (;;) {
    nanoseconds r;
    {
      std::lock_guard lock(lock_);
      r = nextExpire_ - clock_.Now();
    }
    nanoseconds w = refreshWait(r);
    if (IsDebugLevelMatched(1)) {
      LogAt(Logger(), "info", {"msg", "next fetch sleep interval : " + base::FormatDuration(w)});
    }
    if (wait(w, shutdown_.get(), stop)) {
      if (IsDebugLevelMatched(1)) {
        LogAt(Logger(), "info", {"msg", "receive shutdown signal, exit flushSTSToken"});
      }
      return;
    }
    base::Error err = fetchSTSToken();
    if (IsDebugLevelMatched(1)) {
      LogAt(Logger(), "info", {"msg", "fetch sts token done, error : " + fmt::format("{}", err)});
    }
    if (closeFlag_) {
      if (IsDebugLevelMatched(1)) {
        LogAt(Logger(), "info", {"msg", "close flag is true, exit flushSTSToken"});
      }
      return;
    }
  }
}

base::Error TokenAutoUpdateClient::fetchSTSToken() {
  nanoseconds backOff{0};
  {
    auto now = clock_.SteadyNow();
    std::lock_guard lock(lock_);
    if (lastFetch_ && now - *lastFetch_ < updateTokenIntervalMin_) {
      return errSTSFetchHighFrequency;
    }
    lastFetch_ = now;
    if (lastRetryFailCount_ != 0) {
      lastRetryInterval_ *= 2;
      if (lastRetryInterval_ < waitIntervalMin_) lastRetryInterval_ = waitIntervalMin_;
      if (lastRetryInterval_ >= waitIntervalMax_) lastRetryInterval_ = waitIntervalMax_;
      backOff = lastRetryInterval_;
    }
  }
  // Not cut short by the shutdown: the fetch that follows belongs to an operation.
  if (backOff.count() > 0) (void)wait(backOff, nullptr, {});  // the wait's end needs no answer
  auto token = tokenUpdateFunc_();
  if (!token) {
    {
      std::lock_guard lock(lock_);
      ++lastRetryFailCount_;
    }
    LogAt(Logger(), "warn", {"msg", "fetch sts token error : " + token.error().Text()});
    return token.error();
  }
  {
    std::lock_guard lock(lock_);
    lastRetryFailCount_ = 0;
    lastRetryInterval_ = nanoseconds(0);
    nextExpire_ = token->Expiration;
  }
  logClient_->ResetAccessKeyToken(token->AccessKeyID, token->AccessKeySecret, token->SecurityToken);
  if (IsDebugLevelMatched(1)) {
    LogAt(Logger(), "info", {"msg", "fetch sts token success id : " + token->AccessKeyID});
  }
  return {};
}

bool TokenAutoUpdateClient::processError(const base::Error& err) {
  if (!IsTokenError(err)) return false;
  base::Error fetch = fetchSTSToken();
  if (!fetch) return true;
  LogAt(Logger(), "warn",
        {"msg", "operation error : ", err.Text(), "fetch sts token error : ", fetch.Text()});
  return false;
}

base::Error TokenAutoUpdateClient::PutLogs(const std::string& project, const std::string& logstore,
                                           const LogGroup& lg) {
  return retried([&] { return logClient_->PutLogs(project, logstore, lg); });
}

base::Error TokenAutoUpdateClient::PostLogStoreLogs(const std::string& project,
                                                    const std::string& logstore, const LogGroup& lg,
                                                    const std::optional<std::string>& hashKey) {
  return retried([&] { return logClient_->PostLogStoreLogs(project, logstore, lg, hashKey); });
}

base::Error TokenAutoUpdateClient::PutLogsWithCompressType(const std::string& project,
                                                           const std::string& logstore,
                                                           const LogGroup& lg, int compressType) {
  return retried(
      [&] { return logClient_->PutLogsWithCompressType(project, logstore, lg, compressType); });
}

base::Error TokenAutoUpdateClient::PutRawLogWithCompressType(const std::string& project,
                                                             const std::string& logstore,
                                                             std::string_view rawLogData,
                                                             int compressType) {
  return retried([&] {
    return logClient_->PutRawLogWithCompressType(project, logstore, rawLogData, compressType);
  });
}

void TokenAutoUpdateClient::SetUserAgent(std::string userAgent) {
  logClient_->SetUserAgent(std::move(userAgent));
}
void TokenAutoUpdateClient::SetHTTPClient(std::shared_ptr<base::http::Client> client) {
  logClient_->SetHTTPClient(std::move(client));
}
void TokenAutoUpdateClient::ResetAccessKeyToken(std::string accessKeyID,
                                                std::string accessKeySecret,
                                                std::string securityToken) {
  logClient_->ResetAccessKeyToken(std::move(accessKeyID), std::move(accessKeySecret),
                                  std::move(securityToken));
}

void TokenAutoUpdateClient::SetRequestContext(base::Context ctx) {
  logClient_->SetRequestContext(std::move(ctx));
}

base::Error TokenAutoUpdateClient::Close() {
  closeFlag_ = true;
  return {};
}

// Saved searches and alerts.

base::Error TokenAutoUpdateClient::CreateSavedSearch(const std::string& project,
                                                     const SavedSearch& savedSearch) {
  return retried([&] { return logClient_->CreateSavedSearch(project, savedSearch); });
}

base::Error TokenAutoUpdateClient::UpdateSavedSearch(const std::string& project,
                                                     const SavedSearch& savedSearch) {
  return retried([&] { return logClient_->UpdateSavedSearch(project, savedSearch); });
}

base::Error TokenAutoUpdateClient::DeleteSavedSearch(const std::string& project,
                                                     const std::string& savedSearchName) {
  return retried([&] { return logClient_->DeleteSavedSearch(project, savedSearchName); });
}

Decoded<SavedSearch> TokenAutoUpdateClient::GetSavedSearch(const std::string& project,
                                                           const std::string& savedSearchName) {
  return retried([&] { return logClient_->GetSavedSearch(project, savedSearchName); });
}

Decoded<::logservicesdk::ListSavedSearch> TokenAutoUpdateClient::ListSavedSearch(
    const std::string& project, const std::string& savedSearchName, int64_t offset, int64_t size) {
  return retried(
      [&] { return logClient_->ListSavedSearch(project, savedSearchName, offset, size); });
}

Decoded<::logservicesdk::ListSavedSearch> TokenAutoUpdateClient::ListSavedSearchV2(
    const std::string& project, const std::string& savedSearchName, int64_t offset, int64_t size) {
  return retried(
      [&] { return logClient_->ListSavedSearchV2(project, savedSearchName, offset, size); });
}

base::Error TokenAutoUpdateClient::CreateAlert(const std::string& project, const Alert& alert) {
  return retried([&] { return logClient_->CreateAlert(project, alert); });
}

base::Error TokenAutoUpdateClient::UpdateAlert(const std::string& project, const Alert& alert) {
  return retried([&] { return logClient_->UpdateAlert(project, alert); });
}

base::Error TokenAutoUpdateClient::DeleteAlert(const std::string& project,
                                               const std::string& alertName) {
  return retried([&] { return logClient_->DeleteAlert(project, alertName); });
}

Decoded<Alert> TokenAutoUpdateClient::GetAlert(const std::string& project,
                                               const std::string& alertName) {
  return retried([&] { return logClient_->GetAlert(project, alertName); });
}

base::Error TokenAutoUpdateClient::DisableAlert(const std::string& project,
                                                const std::string& alertName) {
  return retried([&] { return logClient_->DisableAlert(project, alertName); });
}

base::Error TokenAutoUpdateClient::EnableAlert(const std::string& project,
                                               const std::string& alertName) {
  return retried([&] { return logClient_->EnableAlert(project, alertName); });
}

Decoded<AlertList> TokenAutoUpdateClient::ListAlert(const std::string& project,
                                                    const std::string& alertName,
                                                    const std::string& dashboard, int64_t offset,
                                                    int64_t size) {
  return retried(
      [&] { return logClient_->ListAlert(project, alertName, dashboard, offset, size); });
}

base::Error TokenAutoUpdateClient::CreateAlertString(const std::string& project,
                                                     const std::string& alert) {
  return retried([&] { return logClient_->CreateAlertString(project, alert); });
}

base::Error TokenAutoUpdateClient::UpdateAlertString(const std::string& project,
                                                     const std::string& alertName,
                                                     const std::string& alert) {
  return retried([&] { return logClient_->UpdateAlertString(project, alertName, alert); });
}

base::Result<std::string> TokenAutoUpdateClient::GetAlertString(const std::string& project,
                                                                const std::string& alertName) {
  return retried([&] { return logClient_->GetAlertString(project, alertName); });
}

// Dashboards and charts.

Decoded<ListDashboardResponse> TokenAutoUpdateClient::ListDashboard(
    const std::string& project, const std::string& dashboardName, int64_t offset, int64_t size) {
  return retried([&] { return logClient_->ListDashboard(project, dashboardName, offset, size); });
}

Decoded<ListDashboardResponse> TokenAutoUpdateClient::ListDashboardV2(
    const std::string& project, const std::string& dashboardName, int64_t offset, int64_t size) {
  return retried([&] { return logClient_->ListDashboardV2(project, dashboardName, offset, size); });
}

Decoded<Dashboard> TokenAutoUpdateClient::GetDashboard(const std::string& project,
                                                       const std::string& name) {
  return retried([&] { return logClient_->GetDashboard(project, name); });
}

base::Error TokenAutoUpdateClient::DeleteDashboard(const std::string& project,
                                                   const std::string& name) {
  return retried([&] { return logClient_->DeleteDashboard(project, name); });
}

base::Error TokenAutoUpdateClient::UpdateDashboard(const std::string& project,
                                                   const Dashboard& dashboard) {
  return retried([&] { return logClient_->UpdateDashboard(project, dashboard); });
}

base::Error TokenAutoUpdateClient::CreateDashboard(const std::string& project,
                                                   const Dashboard& dashboard) {
  return retried([&] { return logClient_->CreateDashboard(project, dashboard); });
}

Decoded<Chart> TokenAutoUpdateClient::GetChart(const std::string& project,
                                               const std::string& dashboardName,
                                               const std::string& chartName) {
  return retried([&] { return logClient_->GetChart(project, dashboardName, chartName); });
}

base::Error TokenAutoUpdateClient::DeleteChart(const std::string& project,
                                               const std::string& dashboardName,
                                               const std::string& chartName) {
  return retried([&] { return logClient_->DeleteChart(project, dashboardName, chartName); });
}

base::Error TokenAutoUpdateClient::UpdateChart(const std::string& project,
                                               const std::string& dashboardName,
                                               const Chart& chart) {
  return retried([&] { return logClient_->UpdateChart(project, dashboardName, chart); });
}

base::Error TokenAutoUpdateClient::CreateChart(const std::string& project,
                                               const std::string& dashboardName,
                                               const Chart& chart) {
  return retried([&] { return logClient_->CreateChart(project, dashboardName, chart); });
}

base::Error TokenAutoUpdateClient::CreateDashboardString(const std::string& project,
                                                         const std::string& dashboardStr) {
  return retried([&] { return logClient_->CreateDashboardString(project, dashboardStr); });
}

base::Error TokenAutoUpdateClient::UpdateDashboardString(const std::string& project,
                                                         const std::string& dashboardName,
                                                         const std::string& dashboardStr) {
  return retried(
      [&] { return logClient_->UpdateDashboardString(project, dashboardName, dashboardStr); });
}

Decoded<std::string> TokenAutoUpdateClient::GetDashboardString(const std::string& project,
                                                               const std::string& name) {
  return retried([&] { return logClient_->GetDashboardString(project, name); });
}

// Consumer groups and checkpoints.

base::Error TokenAutoUpdateClient::CreateConsumerGroup(const std::string& project,
                                                       const std::string& logstore,
                                                       const ConsumerGroup& cg) {
  return retried([&] { return logClient_->CreateConsumerGroup(project, logstore, cg); });
}

base::Error TokenAutoUpdateClient::UpdateConsumerGroup(const std::string& project,
                                                       const std::string& logstore,
                                                       const ConsumerGroup& cg) {
  return retried([&] { return logClient_->UpdateConsumerGroup(project, logstore, cg); });
}

base::Error TokenAutoUpdateClient::DeleteConsumerGroup(const std::string& project,
                                                       const std::string& logstore,
                                                       const std::string& cgName) {
  return retried([&] { return logClient_->DeleteConsumerGroup(project, logstore, cgName); });
}

Decoded<std::vector<ConsumerGroup>> TokenAutoUpdateClient::ListConsumerGroup(
    const std::string& project, const std::string& logstore) {
  return retried([&] { return logClient_->ListConsumerGroup(project, logstore); });
}

base::Result<std::vector<int64_t>> TokenAutoUpdateClient::HeartBeat(
    const std::string& project, const std::string& logstore, const std::string& cgName,
    const std::string& consumer, const std::vector<int64_t>& heartBeatShardIDs) {
  return retried([&] {
    return logClient_->HeartBeat(project, logstore, cgName, consumer, heartBeatShardIDs);
  });
}

base::Error TokenAutoUpdateClient::UpdateCheckpoint(const std::string& project,
                                                    const std::string& logstore,
                                                    const std::string& cgName,
                                                    const std::string& consumer, int64_t shardID,
                                                    const std::string& checkpoint,
                                                    bool forceSuccess) {
  return retried([&] {
    return logClient_->UpdateCheckpoint(project, logstore, cgName, consumer, shardID, checkpoint,
                                        forceSuccess);
  });
}

Decoded<std::vector<ConsumerGroupCheckPoint>> TokenAutoUpdateClient::GetCheckpoint(
    const std::string& project, const std::string& logstore, const std::string& cgName) {
  return retried([&] { return logClient_->GetCheckpoint(project, logstore, cgName); });
}

base::Result<std::shared_ptr<TokenAutoUpdateClient>> CreateTokenAutoUpdateClient(
    std::string endpoint, UpdateTokenFunction tokenUpdateFunc, SignalPtr shutdown,
    TokenClientHooks hooks) {
  auto token = tokenUpdateFunc();
  if (!token) return base::Fail(token.error());
  auto plain = CreateNormalInterface(std::move(endpoint), token->AccessKeyID,
                                     token->AccessKeySecret, token->SecurityToken);
  return std::make_shared<TokenAutoUpdateClient>(std::move(plain), std::move(shutdown),
                                                 std::move(tokenUpdateFunc), token->Expiration,
                                                 std::move(hooks));
}

// Projects.

base::Result<LogProject> TokenAutoUpdateClient::CreateProject(const std::string& name,
                                                              const std::string& description) {
  return retried([&] { return logClient_->CreateProject(name, description); });
}
base::Result<LogProject> TokenAutoUpdateClient::UpdateProject(const std::string& name,
                                                              const std::string& description) {
  return retried([&] { return logClient_->UpdateProject(name, description); });
}
Decoded<std::optional<LogProject>> TokenAutoUpdateClient::GetProject(const std::string& name) {
  return retried([&] { return logClient_->GetProject(name); });
}
Decoded<std::vector<std::string>> TokenAutoUpdateClient::ListProject() {
  return retried([&] { return logClient_->ListProject(); });
}
Decoded<ProjectListV2> TokenAutoUpdateClient::ListProjectV2(int offset, int size) {
  return retried([&] { return logClient_->ListProjectV2(offset, size); });
}
base::Result<bool> TokenAutoUpdateClient::CheckProjectExist(const std::string& name) {
  return retried([&] { return logClient_->CheckProjectExist(name); });
}
base::Error TokenAutoUpdateClient::DeleteProject(const std::string& name) {
  return retried([&] { return logClient_->DeleteProject(name); });
}

// Log stores.

base::Result<std::vector<std::string>> TokenAutoUpdateClient::ListLogStore(
    const std::string& project) {
  return retried([&] { return logClient_->ListLogStore(project); });
}
base::Result<LogStore> TokenAutoUpdateClient::GetLogStore(const std::string& project,
                                                          const std::string& logstore) {
  return retried([&] { return logClient_->GetLogStore(project, logstore); });
}
base::Error TokenAutoUpdateClient::CreateLogStore(const std::string& project,
                                                  const std::string& logstore, int ttl,
                                                  int shardCnt, bool autoSplit, int maxSplitShard) {
  return retried([&] {
    return logClient_->CreateLogStore(project, logstore, ttl, shardCnt, autoSplit, maxSplitShard);
  });
}
base::Error TokenAutoUpdateClient::CreateLogStoreV2(const std::string& project,
                                                    const LogStoreRecord& logstore) {
  return retried([&] { return logClient_->CreateLogStoreV2(project, logstore); });
}
base::Error TokenAutoUpdateClient::DeleteLogStore(const std::string& project,
                                                  const std::string& logstore) {
  return retried([&] { return logClient_->DeleteLogStore(project, logstore); });
}
base::Error TokenAutoUpdateClient::UpdateLogStore(const std::string& project,
                                                  const std::string& logstore, int ttl,
                                                  int shardCnt) {
  return retried([&] { return logClient_->UpdateLogStore(project, logstore, ttl, shardCnt); });
}
base::Error TokenAutoUpdateClient::UpdateLogStoreV2(const std::string& project,
                                                    const LogStoreRecord& logstore) {
  return retried([&] { return logClient_->UpdateLogStoreV2(project, logstore); });
}
base::Result<bool> TokenAutoUpdateClient::CheckLogstoreExist(const std::string& project,
                                                             const std::string& logstore) {
  return retried([&] { return logClient_->CheckLogstoreExist(project, logstore); });
}

}  // namespace logservicesdk
