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
                                             TokenClientHooks hooks, int maxTryTimes)
    : logClient_(std::move(logClient)),
      shutdown_(std::move(shutdown)),
      tokenUpdateFunc_(std::move(tokenUpdateFunc)),
      maxTryTimes_(maxTryTimes),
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
      LogAt(logger(), "info", {"msg", "next fetch sleep interval : " + base::FormatDuration(w)});
    }
    if (wait(w, shutdown_.get(), stop)) {
      if (IsDebugLevelMatched(1)) {
        LogAt(logger(), "info", {"msg", "receive shutdown signal, exit flushSTSToken"});
      }
      return;
    }
    base::Error err = fetchSTSToken();
    if (IsDebugLevelMatched(1)) {
      LogAt(logger(), "info", {"msg", "fetch sts token done, error : " + fmt::format("{}", err)});
    }
    if (closeFlag_) {
      if (IsDebugLevelMatched(1)) {
        LogAt(logger(), "info", {"msg", "close flag is true, exit flushSTSToken"});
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
    LogAt(logger(), "warn", {"msg", "fetch sts token error : " + token.error().Text()});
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
    LogAt(logger(), "info", {"msg", "fetch sts token success id : " + token->AccessKeyID});
  }
  return {};
}

bool TokenAutoUpdateClient::processError(const base::Error& err) {
  if (!IsTokenError(err)) return false;
  base::Error fetch = fetchSTSToken();
  if (!fetch) return true;
  LogAt(logger(), "warn",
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

// Machine groups, machines and collection configurations; ETL metadata.

base::Result<NameList> TokenAutoUpdateClient::ListMachineGroup(const std::string& project,
                                                               int64_t offset, int64_t size) {
  return retried([&] { return logClient_->ListMachineGroup(project, offset, size); });
}

base::Result<MachineList> TokenAutoUpdateClient::ListMachines(const std::string& project,
                                                              const std::string& machineGroupName) {
  return retried([&] { return logClient_->ListMachines(project, machineGroupName); });
}

base::Result<bool> TokenAutoUpdateClient::CheckMachineGroupExist(const std::string& project,
                                                                 const std::string& machineGroup) {
  return retried([&] { return logClient_->CheckMachineGroupExist(project, machineGroup); });
}

base::Result<MachineGroup> TokenAutoUpdateClient::GetMachineGroup(const std::string& project,
                                                                  const std::string& machineGroup) {
  return retried([&] { return logClient_->GetMachineGroup(project, machineGroup); });
}

base::Error TokenAutoUpdateClient::CreateMachineGroup(const std::string& project,
                                                      const MachineGroup& m) {
  return retried([&] { return logClient_->CreateMachineGroup(project, m); });
}

base::Error TokenAutoUpdateClient::UpdateMachineGroup(const std::string& project,
                                                      const MachineGroup& m) {
  return retried([&] { return logClient_->UpdateMachineGroup(project, m); });
}

base::Error TokenAutoUpdateClient::DeleteMachineGroup(const std::string& project,
                                                      const std::string& machineGroup) {
  return retried([&] { return logClient_->DeleteMachineGroup(project, machineGroup); });
}

base::Result<NameList> TokenAutoUpdateClient::ListConfig(const std::string& project, int64_t offset,
                                                         int64_t size) {
  return retried([&] { return logClient_->ListConfig(project, offset, size); });
}

base::Result<bool> TokenAutoUpdateClient::CheckConfigExist(const std::string& project,
                                                           const std::string& config) {
  return retried([&] { return logClient_->CheckConfigExist(project, config); });
}

base::Result<LogConfig> TokenAutoUpdateClient::GetConfig(const std::string& project,
                                                         const std::string& config) {
  return retried([&] { return logClient_->GetConfig(project, config); });
}

base::Error TokenAutoUpdateClient::UpdateConfig(const std::string& project,
                                                const LogConfig& config) {
  return retried([&] { return logClient_->UpdateConfig(project, config); });
}

base::Error TokenAutoUpdateClient::CreateConfig(const std::string& project,
                                                const LogConfig& config) {
  return retried([&] { return logClient_->CreateConfig(project, config); });
}

base::Error TokenAutoUpdateClient::DeleteConfig(const std::string& project,
                                                const std::string& config) {
  return retried([&] { return logClient_->DeleteConfig(project, config); });
}

base::Result<std::vector<std::string>> TokenAutoUpdateClient::GetAppliedMachineGroups(
    const std::string& project, const std::string& confName) {
  return retried([&] { return logClient_->GetAppliedMachineGroups(project, confName); });
}

base::Result<std::vector<std::string>> TokenAutoUpdateClient::GetAppliedConfigs(
    const std::string& project, const std::string& groupName) {
  return retried([&] { return logClient_->GetAppliedConfigs(project, groupName); });
}

base::Error TokenAutoUpdateClient::ApplyConfigToMachineGroup(const std::string& project,
                                                             const std::string& confName,
                                                             const std::string& groupName) {
  return retried(
      [&] { return logClient_->ApplyConfigToMachineGroup(project, confName, groupName); });
}

base::Error TokenAutoUpdateClient::RemoveConfigFromMachineGroup(const std::string& project,
                                                                const std::string& confName,
                                                                const std::string& groupName) {
  return retried(
      [&] { return logClient_->RemoveConfigFromMachineGroup(project, confName, groupName); });
}

Decoded<std::string> TokenAutoUpdateClient::GetConfigString(const std::string& project,
                                                            const std::string& config) {
  return retried([&] { return logClient_->GetConfigString(project, config); });
}

base::Error TokenAutoUpdateClient::CreateConfigString(const std::string& project,
                                                      const std::string& config) {
  return retried([&] { return logClient_->CreateConfigString(project, config); });
}

base::Error TokenAutoUpdateClient::UpdateConfigString(const std::string& project,
                                                      const std::string& configName,
                                                      const std::string& configDetail) {
  return retried([&] { return logClient_->UpdateConfigString(project, configName, configDetail); });
}

base::Error TokenAutoUpdateClient::CreateEtlMeta(const std::string& project,
                                                 const EtlMeta& etlMeta) {
  return retried([&] { return logClient_->CreateEtlMeta(project, etlMeta); });
}

base::Error TokenAutoUpdateClient::UpdateEtlMeta(const std::string& project,
                                                 const EtlMeta& etlMeta) {
  return retried([&] { return logClient_->UpdateEtlMeta(project, etlMeta); });
}

base::Error TokenAutoUpdateClient::DeleteEtlMeta(const std::string& project,
                                                 const std::string& etlMetaName,
                                                 const std::string& etlMetaKey) {
  return retried([&] { return logClient_->DeleteEtlMeta(project, etlMetaName, etlMetaKey); });
}

base::Result<std::optional<EtlMeta>> TokenAutoUpdateClient::GetEtlMeta(
    const std::string& project, const std::string& etlMetaName, const std::string& etlMetaKey) {
  return retried([&] { return logClient_->GetEtlMeta(project, etlMetaName, etlMetaKey); });
}

base::Result<EtlMetaList> TokenAutoUpdateClient::ListEtlMeta(const std::string& project,
                                                             const std::string& etlMetaName,
                                                             int64_t offset, int64_t size) {
  return retried([&] { return logClient_->ListEtlMeta(project, etlMetaName, offset, size); });
}

base::Result<EtlMetaList> TokenAutoUpdateClient::ListEtlMetaWithTag(const std::string& project,
                                                                    const std::string& etlMetaName,
                                                                    const std::string& etlMetaTag,
                                                                    int64_t offset, int64_t size) {
  return retried([&] {
    return logClient_->ListEtlMetaWithTag(project, etlMetaName, etlMetaTag, offset, size);
  });
}

base::Result<EtlMetaNameList> TokenAutoUpdateClient::ListEtlMetaName(const std::string& project,
                                                                     int64_t offset, int64_t size) {
  return retried([&] { return logClient_->ListEtlMetaName(project, offset, size); });
}

base::Result<EtlMetaList> TokenAutoUpdateClient::listEtlMeta(const std::string& project,
                                                             const std::string& etlMetaName,
                                                             const std::string& etlMetaKey,
                                                             const std::string& etlMetaTag,
                                                             int64_t offset, int64_t size) {
  return retried([&] {
    return logClient_->listEtlMeta(project, etlMetaName, etlMetaKey, etlMetaTag, offset, size);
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

// Resources and resource records.

base::Error TokenAutoUpdateClient::CreateResource(const Resource& resource) {
  return retried([&] { return logClient_->CreateResource(resource); });
}

base::Error TokenAutoUpdateClient::CreateResourceString(const std::string& resourceStr) {
  return retried([&] { return logClient_->CreateResourceString(resourceStr); });
}

base::Error TokenAutoUpdateClient::UpdateResource(const Resource& resource) {
  return retried([&] { return logClient_->UpdateResource(resource); });
}

base::Error TokenAutoUpdateClient::UpdateResourceString(const std::string& resourceName,
                                                        const std::string& resourceStr) {
  return retried([&] { return logClient_->UpdateResourceString(resourceName, resourceStr); });
}

base::Error TokenAutoUpdateClient::DeleteResource(const std::string& name) {
  return retried([&] { return logClient_->DeleteResource(name); });
}

Decoded<Resource> TokenAutoUpdateClient::GetResource(const std::string& name) {
  return retried([&] { return logClient_->GetResource(name); });
}

Decoded<std::string> TokenAutoUpdateClient::GetResourceString(const std::string& name) {
  return retried([&] { return logClient_->GetResourceString(name); });
}

Decoded<ListResourceResponse> TokenAutoUpdateClient::ListResource(const std::string& resourceType,
                                                                  const std::string& resourceName,
                                                                  int64_t offset, int64_t size) {
  return retried(
      [&] { return logClient_->ListResource(resourceType, resourceName, offset, size); });
}

base::Error TokenAutoUpdateClient::CreateResourceRecord(const std::string& resourceName,
                                                        const ResourceRecord& record) {
  return retried([&] { return logClient_->CreateResourceRecord(resourceName, record); });
}

base::Error TokenAutoUpdateClient::CreateResourceRecordString(const std::string& resourceName,
                                                              const std::string& recordStr) {
  return retried([&] { return logClient_->CreateResourceRecordString(resourceName, recordStr); });
}

base::Error TokenAutoUpdateClient::UpdateResourceRecord(const std::string& resourceName,
                                                        const ResourceRecord& record) {
  return retried([&] { return logClient_->UpdateResourceRecord(resourceName, record); });
}

base::Error TokenAutoUpdateClient::UpdateResourceRecordString(const std::string& resourceName,
                                                              const std::string& recordStr) {
  return retried([&] { return logClient_->UpdateResourceRecordString(resourceName, recordStr); });
}

base::Error TokenAutoUpdateClient::DeleteResourceRecord(const std::string& resourceName,
                                                        const std::string& recordId) {
  return retried([&] { return logClient_->DeleteResourceRecord(resourceName, recordId); });
}

Decoded<ResourceRecord> TokenAutoUpdateClient::GetResourceRecord(const std::string& resourceName,
                                                                 const std::string& recordId) {
  return retried([&] { return logClient_->GetResourceRecord(resourceName, recordId); });
}

Decoded<std::string> TokenAutoUpdateClient::GetResourceRecordString(const std::string& resourceName,
                                                                    const std::string& recordId) {
  return retried([&] { return logClient_->GetResourceRecordString(resourceName, recordId); });
}

Decoded<ListResourceRecordResponse> TokenAutoUpdateClient::ListResourceRecord(
    const std::string& resourceName, int64_t offset, int64_t size) {
  return retried([&] { return logClient_->ListResourceRecord(resourceName, offset, size); });
}

// Resource tags.

base::Error TokenAutoUpdateClient::TagResources(const std::string& project,
                                                const ResourceTags& tags) {
  return retried([&] { return logClient_->TagResources(project, tags); });
}

base::Error TokenAutoUpdateClient::UnTagResources(const std::string& project,
                                                  const ResourceUnTags& tags) {
  return retried([&] { return logClient_->UnTagResources(project, tags); });
}

Decoded<ListTagResp> TokenAutoUpdateClient::ListTagResources(
    const std::string& project, const std::string& resourceType,
    const std::optional<std::vector<std::string>>& resourceIDs,
    const std::optional<std::vector<ResourceFilterTag>>& tags, const std::string& nextToken) {
  return retried([&] {
    return logClient_->ListTagResources(project, resourceType, resourceIDs, tags, nextToken);
  });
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

// Shards and cursors.

base::Result<std::vector<std::shared_ptr<Shard>>> TokenAutoUpdateClient::ListShards(
    const std::string& project, const std::string& logstore) {
  return retried([&] { return logClient_->ListShards(project, logstore); });
}

base::Result<std::vector<std::shared_ptr<Shard>>> TokenAutoUpdateClient::SplitShard(
    const std::string& project, const std::string& logstore, int64_t shardID,
    const std::string& splitKey) {
  return retried([&] { return logClient_->SplitShard(project, logstore, shardID, splitKey); });
}

base::Result<std::vector<std::shared_ptr<Shard>>> TokenAutoUpdateClient::MergeShards(
    const std::string& project, const std::string& logstore, int64_t shardID) {
  return retried([&] { return logClient_->MergeShards(project, logstore, shardID); });
}

base::Result<std::string> TokenAutoUpdateClient::GetCursor(const std::string& project,
                                                           const std::string& logstore,
                                                           int64_t shardID,
                                                           const std::string& from) {
  return retried([&] { return logClient_->GetCursor(project, logstore, shardID, from); });
}

Decoded<std::chrono::sys_seconds> TokenAutoUpdateClient::GetCursorTime(const std::string& project,
                                                                       const std::string& logstore,
                                                                       int64_t shardID,
                                                                       const std::string& cursor) {
  return retried([&] { return logClient_->GetCursorTime(project, logstore, shardID, cursor); });
}

// Reading logs.

Decoded<LogsBytes> TokenAutoUpdateClient::GetLogsBytes(const std::string& project,
                                                       const std::string& logstore, int64_t shardID,
                                                       const std::string& cursor,
                                                       const std::string& endCursor,
                                                       int64_t logGroupMaxCount) {
  return retried([&] {
    return logClient_->GetLogsBytes(project, logstore, shardID, cursor, endCursor,
                                    logGroupMaxCount);
  });
}

base::Result<PulledLogs> TokenAutoUpdateClient::PullLogs(const std::string& project,
                                                         const std::string& logstore,
                                                         int64_t shardID, const std::string& cursor,
                                                         const std::string& endCursor,
                                                         int64_t logGroupMaxCount) {
  return retried([&] {
    return logClient_->PullLogs(project, logstore, shardID, cursor, endCursor, logGroupMaxCount);
  });
}

base::Result<GetHistogramsResponse> TokenAutoUpdateClient::GetHistograms(
    const std::string& project, const std::string& logstore, const std::string& topic, int64_t from,
    int64_t to, const std::string& queryExp) {
  return retried(
      [&] { return logClient_->GetHistograms(project, logstore, topic, from, to, queryExp); });
}

base::Result<GetLogsResponse> TokenAutoUpdateClient::GetLogs(
    const std::string& project, const std::string& logstore, const std::string& topic, int64_t from,
    int64_t to, const std::string& queryExp, int64_t maxLineNum, int64_t offset, bool reverse) {
  return retried([&] {
    return logClient_->GetLogs(project, logstore, topic, from, to, queryExp, maxLineNum, offset,
                               reverse);
  });
}

base::Result<GetLogLinesResponse> TokenAutoUpdateClient::GetLogLines(
    const std::string& project, const std::string& logstore, const std::string& topic, int64_t from,
    int64_t to, const std::string& queryExp, int64_t maxLineNum, int64_t offset, bool reverse) {
  return retried([&] {
    return logClient_->GetLogLines(project, logstore, topic, from, to, queryExp, maxLineNum, offset,
                                   reverse);
  });
}

base::Result<GetLogsResponse> TokenAutoUpdateClient::GetLogsV2(const std::string& project,
                                                               const std::string& logstore,
                                                               const GetLogRequest& req) {
  return retried([&] { return logClient_->GetLogsV2(project, logstore, req); });
}

base::Result<GetLogLinesResponse> TokenAutoUpdateClient::GetLogLinesV2(const std::string& project,
                                                                       const std::string& logstore,
                                                                       const GetLogRequest& req) {
  return retried([&] { return logClient_->GetLogLinesV2(project, logstore, req); });
}

// Indexes.

base::Error TokenAutoUpdateClient::CreateIndex(const std::string& project,
                                               const std::string& logstore, const Index& index) {
  return retried([&] { return logClient_->CreateIndex(project, logstore, index); });
}

base::Error TokenAutoUpdateClient::UpdateIndex(const std::string& project,
                                               const std::string& logstore, const Index& index) {
  return retried([&] { return logClient_->UpdateIndex(project, logstore, index); });
}

base::Error TokenAutoUpdateClient::DeleteIndex(const std::string& project,
                                               const std::string& logstore) {
  return retried([&] { return logClient_->DeleteIndex(project, logstore); });
}

base::Result<std::shared_ptr<Index>> TokenAutoUpdateClient::GetIndex(const std::string& project,
                                                                     const std::string& logstore) {
  return retried([&] { return logClient_->GetIndex(project, logstore); });
}

base::Error TokenAutoUpdateClient::CreateIndexString(const std::string& project,
                                                     const std::string& logstore,
                                                     const std::string& indexStr) {
  return retried([&] { return logClient_->CreateIndexString(project, logstore, indexStr); });
}

base::Error TokenAutoUpdateClient::UpdateIndexString(const std::string& project,
                                                     const std::string& logstore,
                                                     const std::string& indexStr) {
  return retried([&] { return logClient_->UpdateIndexString(project, logstore, indexStr); });
}

Decoded<std::string> TokenAutoUpdateClient::GetIndexString(const std::string& project,
                                                           const std::string& logstore) {
  return retried([&] { return logClient_->GetIndexString(project, logstore); });
}

// Ingestion and export jobs.
base::Error TokenAutoUpdateClient::CreateIngestion(const std::string& project,
                                                   const Ingestion& ingestion) {
  return retried([&] { return logClient_->CreateIngestion(project, ingestion); });
}
base::Error TokenAutoUpdateClient::UpdateIngestion(const std::string& project,
                                                   const Ingestion& ingestion) {
  return retried([&] { return logClient_->UpdateIngestion(project, ingestion); });
}
Decoded<Ingestion> TokenAutoUpdateClient::GetIngestion(const std::string& project,
                                                       const std::string& name) {
  return retried([&] { return logClient_->GetIngestion(project, name); });
}
Decoded<ingestionList> TokenAutoUpdateClient::ListIngestion(const std::string& project,
                                                            const std::string& logstore,
                                                            const std::string& name,
                                                            const std::string& displayName,
                                                            int64_t offset, int64_t size) {
  return retried([&] {
    return logClient_->ListIngestion(project, logstore, name, displayName, offset, size);
  });
}
base::Error TokenAutoUpdateClient::DeleteIngestion(const std::string& project,
                                                   const std::string& name) {
  return retried([&] { return logClient_->DeleteIngestion(project, name); });
}
base::Error TokenAutoUpdateClient::CreateExport(const std::string& project,
                                                const Export& exportJob) {
  return retried([&] { return logClient_->CreateExport(project, exportJob); });
}
base::Error TokenAutoUpdateClient::UpdateExport(const std::string& project,
                                                const Export& exportJob) {
  return retried([&] { return logClient_->UpdateExport(project, exportJob); });
}
Decoded<Export> TokenAutoUpdateClient::GetExport(const std::string& project,
                                                 const std::string& name) {
  return retried([&] { return logClient_->GetExport(project, name); });
}
Decoded<exportList> TokenAutoUpdateClient::ListExport(const std::string& project,
                                                      const std::string& logstore,
                                                      const std::string& name,
                                                      const std::string& displayName,
                                                      int64_t offset, int64_t size) {
  return retried(
      [&] { return logClient_->ListExport(project, logstore, name, displayName, offset, size); });
}
base::Error TokenAutoUpdateClient::DeleteExport(const std::string& project,
                                                const std::string& name) {
  return retried([&] { return logClient_->DeleteExport(project, name); });
}

// Scheduled SQL.
base::Error TokenAutoUpdateClient::CreateScheduledSQL(const std::string& project,
                                                      const ScheduledSQL& scheduledsql) {
  return retried([&] { return logClient_->CreateScheduledSQL(project, scheduledsql); });
}
base::Error TokenAutoUpdateClient::DeleteScheduledSQL(const std::string& project,
                                                      const std::string& name) {
  return retried([&] { return logClient_->DeleteScheduledSQL(project, name); });
}
base::Error TokenAutoUpdateClient::UpdateScheduledSQL(const std::string& project,
                                                      const ScheduledSQL& scheduledsql) {
  return retried([&] { return logClient_->UpdateScheduledSQL(project, scheduledsql); });
}
Decoded<ScheduledSQL> TokenAutoUpdateClient::GetScheduledSQL(const std::string& project,
                                                             const std::string& name) {
  return retried([&] { return logClient_->GetScheduledSQL(project, name); });
}
Decoded<ScheduledSqlList> TokenAutoUpdateClient::ListScheduledSQL(const std::string& project,
                                                                  const std::string& name,
                                                                  const std::string& displayName,
                                                                  int64_t offset, int64_t size) {
  return retried(
      [&] { return logClient_->ListScheduledSQL(project, name, displayName, offset, size); });
}
Decoded<ScheduledSQLJobInstance> TokenAutoUpdateClient::GetScheduledSQLJobInstance(
    const std::string& projectName, const std::string& jobName, const std::string& instanceId,
    bool result) {
  return retried([&] {
    return logClient_->GetScheduledSQLJobInstance(projectName, jobName, instanceId, result);
  });
}
base::Error TokenAutoUpdateClient::ModifyScheduledSQLJobInstanceState(
    const std::string& projectName, const std::string& jobName, const std::string& instanceId,
    const std::string& state) {
  return retried([&] {
    return logClient_->ModifyScheduledSQLJobInstanceState(projectName, jobName, instanceId, state);
  });
}
Decoded<ScheduledSqlJobInstances> TokenAutoUpdateClient::ListScheduledSQLJobInstances(
    const std::string& projectName, const std::string& jobName, const InstanceStatus& status) {
  return retried(
      [&] { return logClient_->ListScheduledSQLJobInstances(projectName, jobName, status); });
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

}  // namespace logservicesdk
