// The log-service client for temporary credentials: it wraps a plain Client and keeps its
// access key, secret and security token fresh, from a token function the caller supplies. A
// refresh thread fetches new credentials ahead of their expiry (halfway through a long
// validity, later for short ones); an operation refused with HTTP 401 fetches at once and is
// tried again, three attempts in all. Fetches closer together than a second are refused, and
// after failures each fetch first waits 1 s, 2 s, 4 s ... up to 60 s.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>

#include "base/error/error.h"
#include "base/time/clock.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/diag_logger.h"

namespace logservicesdk {

namespace detail {
// The error of an operation's results, whatever their form.
inline const base::Error& errorOf(const base::Error& err) { return err; }
template <typename T>
base::Error errorOf(const base::Result<T>& r) {
  return r ? base::Error() : r.error();
}
template <typename T>
const base::Error& errorOf(const Decoded<T>& r) {
  return r.err;
}
// Empty results and no error.
template <typename R>
struct emptyResult {
  static R make() { return R{}; }
};
template <typename T>
struct emptyResult<base::Result<T>> {
  static base::Result<T> make() { return T{}; }
};
}  // namespace detail

inline const base::Error errSTSFetchHighFrequency =
    base::NewError("sts token fetch frequency is too high");

// A signal that can be closed once; waiters wake when it is.
class Signal {
 public:
  void Close();
  bool Closed() const;
  // Waits up to `d`; true when the signal was closed (or `stop` fired) first.
  bool WaitFor(std::chrono::nanoseconds d, std::stop_token stop = {}) const;

 private:
  mutable std::mutex mu_;  // guards closed_
  mutable std::condition_variable_any cv_;
  bool closed_ = false;
};
using SignalPtr = std::shared_ptr<Signal>;

// One set of temporary credentials.
struct STSToken {
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string SecurityToken;
  std::chrono::system_clock::time_point Expiration;
};
// The caller's token function: may block and may run on several threads at once.
using UpdateTokenFunction = std::function<base::Result<STSToken>()>;

// The token client's view of time and its diagnostics, replaceable in tests.
struct TokenClientHooks {
  const base::Clock* clock = nullptr;  // none: the real clock
  DiagLoggerPtr logger;                // none: the library's Logger()
  // Waits `d`, or until `shutdown` (may be null) is closed or `stop` fires; true when either
  // ended the wait. Default: a real wait.
  std::function<bool(std::chrono::nanoseconds d, const Signal* shutdown, std::stop_token stop)>
      wait;
};

class TokenAutoUpdateClient final : public ClientInterface {
 public:
  // Use CreateTokenAutoUpdateClient. `maxTryTimes` is the most attempts one operation makes.
  TokenAutoUpdateClient(ClientInterfacePtr logClient, SignalPtr shutdown,
                        UpdateTokenFunction tokenUpdateFunc,
                        std::chrono::system_clock::time_point nextExpire, TokenClientHooks hooks,
                        int maxTryTimes = 3);
  // Stops and joins the refresh thread.
  ~TokenAutoUpdateClient() override;
  TokenAutoUpdateClient(const TokenAutoUpdateClient&) = delete;
  TokenAutoUpdateClient& operator=(const TokenAutoUpdateClient&) = delete;

  base::Error PutLogs(const std::string& project, const std::string& logstore,
                      const LogGroup& lg) override;
  base::Error PostLogStoreLogs(const std::string& project, const std::string& logstore,
                               const LogGroup& lg,
                               const std::optional<std::string>& hashKey) override;
  base::Error PutLogsWithCompressType(const std::string& project, const std::string& logstore,
                                      const LogGroup& lg, int compressType) override;
  base::Error PutRawLogWithCompressType(const std::string& project, const std::string& logstore,
                                        std::string_view rawLogData, int compressType) override;
  void SetUserAgent(std::string userAgent) override;
  void SetHTTPClient(std::shared_ptr<base::http::Client> client) override;
  void ResetAccessKeyToken(std::string accessKeyID, std::string accessKeySecret,
                           std::string securityToken) override;
  void SetRequestContext(base::Context ctx) override;
  // Sets the close flag: the refresh thread ends after its next fetch.
  base::Error Close() override;

  // Projects.
  base::Result<LogProject> CreateProject(const std::string& name,
                                         const std::string& description) override;
  base::Result<LogProject> UpdateProject(const std::string& name,
                                         const std::string& description) override;
  Decoded<std::optional<LogProject>> GetProject(const std::string& name) override;
  Decoded<std::vector<std::string>> ListProject() override;
  Decoded<ProjectListV2> ListProjectV2(int offset, int size) override;
  base::Result<bool> CheckProjectExist(const std::string& name) override;
  base::Error DeleteProject(const std::string& name) override;

  // Log stores.
  base::Result<std::vector<std::string>> ListLogStore(const std::string& project) override;
  base::Result<LogStore> GetLogStore(const std::string& project,
                                     const std::string& logstore) override;
  base::Error CreateLogStore(const std::string& project, const std::string& logstore, int ttl,
                             int shardCnt, bool autoSplit, int maxSplitShard) override;
  base::Error CreateLogStoreV2(const std::string& project, const LogStoreRecord& logstore) override;
  base::Error DeleteLogStore(const std::string& project, const std::string& logstore) override;
  base::Error UpdateLogStore(const std::string& project, const std::string& logstore, int ttl,
                             int shardCnt) override;
  base::Error UpdateLogStoreV2(const std::string& project, const LogStoreRecord& logstore) override;
  base::Result<bool> CheckLogstoreExist(const std::string& project,
                                        const std::string& logstore) override;

  // Resources and resource records.
  base::Error CreateResource(const Resource& resource) override;
  base::Error CreateResourceString(const std::string& resourceStr) override;
  base::Error UpdateResource(const Resource& resource) override;
  base::Error UpdateResourceString(const std::string& resourceName,
                                   const std::string& resourceStr) override;
  base::Error DeleteResource(const std::string& name) override;
  Decoded<Resource> GetResource(const std::string& name) override;
  Decoded<std::string> GetResourceString(const std::string& name) override;
  Decoded<ListResourceResponse> ListResource(const std::string& resourceType,
                                             const std::string& resourceName, int64_t offset,
                                             int64_t size) override;
  base::Error CreateResourceRecord(const std::string& resourceName,
                                   const ResourceRecord& record) override;
  base::Error CreateResourceRecordString(const std::string& resourceName,
                                         const std::string& recordStr) override;
  base::Error UpdateResourceRecord(const std::string& resourceName,
                                   const ResourceRecord& record) override;
  base::Error UpdateResourceRecordString(const std::string& resourceName,
                                         const std::string& recordStr) override;
  base::Error DeleteResourceRecord(const std::string& resourceName,
                                   const std::string& recordId) override;
  Decoded<ResourceRecord> GetResourceRecord(const std::string& resourceName,
                                            const std::string& recordId) override;
  Decoded<std::string> GetResourceRecordString(const std::string& resourceName,
                                               const std::string& recordId) override;
  Decoded<ListResourceRecordResponse> ListResourceRecord(const std::string& resourceName,
                                                         int64_t offset, int64_t size) override;

  // Resource tags.
  base::Error TagResources(const std::string& project, const ResourceTags& tags) override;
  base::Error UnTagResources(const std::string& project, const ResourceUnTags& tags) override;
  Decoded<ListTagResp> ListTagResources(const std::string& project, const std::string& resourceType,
                                        const std::optional<std::vector<std::string>>& resourceIDs,
                                        const std::optional<std::vector<ResourceFilterTag>>& tags,
                                        const std::string& nextToken) override;

  // Machine groups, machines and collection configurations; ETL metadata.
  base::Result<NameList> ListMachineGroup(const std::string& project, int64_t offset,
                                          int64_t size) override;
  base::Result<MachineList> ListMachines(const std::string& project,
                                         const std::string& machineGroupName) override;
  base::Result<bool> CheckMachineGroupExist(const std::string& project,
                                            const std::string& machineGroup) override;
  base::Result<MachineGroup> GetMachineGroup(const std::string& project,
                                             const std::string& machineGroup) override;
  base::Error CreateMachineGroup(const std::string& project, const MachineGroup& m) override;
  base::Error UpdateMachineGroup(const std::string& project, const MachineGroup& m) override;
  base::Error DeleteMachineGroup(const std::string& project,
                                 const std::string& machineGroup) override;
  base::Result<NameList> ListConfig(const std::string& project, int64_t offset,
                                    int64_t size) override;
  base::Result<bool> CheckConfigExist(const std::string& project,
                                      const std::string& config) override;
  base::Result<LogConfig> GetConfig(const std::string& project, const std::string& config) override;
  base::Error UpdateConfig(const std::string& project, const LogConfig& config) override;
  base::Error CreateConfig(const std::string& project, const LogConfig& config) override;
  base::Error DeleteConfig(const std::string& project, const std::string& config) override;
  base::Result<std::vector<std::string>> GetAppliedMachineGroups(
      const std::string& project, const std::string& confName) override;
  base::Result<std::vector<std::string>> GetAppliedConfigs(const std::string& project,
                                                           const std::string& groupName) override;
  base::Error ApplyConfigToMachineGroup(const std::string& project, const std::string& confName,
                                        const std::string& groupName) override;
  base::Error RemoveConfigFromMachineGroup(const std::string& project, const std::string& confName,
                                           const std::string& groupName) override;
  Decoded<std::string> GetConfigString(const std::string& project,
                                       const std::string& config) override;
  base::Error CreateConfigString(const std::string& project, const std::string& config) override;
  base::Error UpdateConfigString(const std::string& project, const std::string& configName,
                                 const std::string& configDetail) override;
  base::Error CreateEtlMeta(const std::string& project, const EtlMeta& etlMeta) override;
  base::Error UpdateEtlMeta(const std::string& project, const EtlMeta& etlMeta) override;
  base::Error DeleteEtlMeta(const std::string& project, const std::string& etlMetaName,
                            const std::string& etlMetaKey) override;
  base::Result<std::optional<EtlMeta>> GetEtlMeta(const std::string& project,
                                                  const std::string& etlMetaName,
                                                  const std::string& etlMetaKey) override;
  base::Result<EtlMetaList> ListEtlMeta(const std::string& project, const std::string& etlMetaName,
                                        int64_t offset, int64_t size) override;
  base::Result<EtlMetaList> ListEtlMetaWithTag(const std::string& project,
                                               const std::string& etlMetaName,
                                               const std::string& etlMetaTag, int64_t offset,
                                               int64_t size) override;
  base::Result<EtlMetaNameList> ListEtlMetaName(const std::string& project, int64_t offset,
                                                int64_t size) override;
  base::Result<EtlMetaList> listEtlMeta(const std::string& project, const std::string& etlMetaName,
                                        const std::string& etlMetaKey,
                                        const std::string& etlMetaTag, int64_t offset,
                                        int64_t size) override;

  // Shards and cursors.
  base::Result<std::vector<std::shared_ptr<Shard>>> ListShards(
      const std::string& project, const std::string& logstore) override;
  base::Result<std::vector<std::shared_ptr<Shard>>> SplitShard(
      const std::string& project, const std::string& logstore, int64_t shardID,
      const std::string& splitKey) override;
  base::Result<std::vector<std::shared_ptr<Shard>>> MergeShards(const std::string& project,
                                                                const std::string& logstore,
                                                                int64_t shardID) override;
  base::Result<std::string> GetCursor(const std::string& project, const std::string& logstore,
                                      int64_t shardID, const std::string& from) override;
  Decoded<std::chrono::sys_seconds> GetCursorTime(const std::string& project,
                                                  const std::string& logstore, int64_t shardID,
                                                  const std::string& cursor) override;

  // Reading logs.
  Decoded<LogsBytes> GetLogsBytes(const std::string& project, const std::string& logstore,
                                  int64_t shardID, const std::string& cursor,
                                  const std::string& endCursor, int64_t logGroupMaxCount) override;
  base::Result<PulledLogs> PullLogs(const std::string& project, const std::string& logstore,
                                    int64_t shardID, const std::string& cursor,
                                    const std::string& endCursor,
                                    int64_t logGroupMaxCount) override;
  base::Result<GetHistogramsResponse> GetHistograms(const std::string& project,
                                                    const std::string& logstore,
                                                    const std::string& topic, int64_t from,
                                                    int64_t to,
                                                    const std::string& queryExp) override;
  base::Result<GetLogsResponse> GetLogs(const std::string& project, const std::string& logstore,
                                        const std::string& topic, int64_t from, int64_t to,
                                        const std::string& queryExp, int64_t maxLineNum,
                                        int64_t offset, bool reverse) override;
  base::Result<GetLogLinesResponse> GetLogLines(const std::string& project,
                                                const std::string& logstore,
                                                const std::string& topic, int64_t from, int64_t to,
                                                const std::string& queryExp, int64_t maxLineNum,
                                                int64_t offset, bool reverse) override;
  base::Result<GetLogsResponse> GetLogsV2(const std::string& project, const std::string& logstore,
                                          const GetLogRequest& req) override;
  base::Result<GetLogLinesResponse> GetLogLinesV2(const std::string& project,
                                                  const std::string& logstore,
                                                  const GetLogRequest& req) override;

  // Indexes.
  base::Error CreateIndex(const std::string& project, const std::string& logstore,
                          const Index& index) override;
  base::Error UpdateIndex(const std::string& project, const std::string& logstore,
                          const Index& index) override;
  base::Error DeleteIndex(const std::string& project, const std::string& logstore) override;
  base::Result<std::shared_ptr<Index>> GetIndex(const std::string& project,
                                                const std::string& logstore) override;
  base::Error CreateIndexString(const std::string& project, const std::string& logstore,
                                const std::string& indexStr) override;
  base::Error UpdateIndexString(const std::string& project, const std::string& logstore,
                                const std::string& indexStr) override;
  Decoded<std::string> GetIndexString(const std::string& project,
                                      const std::string& logstore) override;

  // Ingestion and export jobs.
  base::Error CreateIngestion(const std::string& project, const Ingestion& ingestion) override;
  base::Error UpdateIngestion(const std::string& project, const Ingestion& ingestion) override;
  Decoded<Ingestion> GetIngestion(const std::string& project, const std::string& name) override;
  Decoded<ingestionList> ListIngestion(const std::string& project, const std::string& logstore,
                                       const std::string& name, const std::string& displayName,
                                       int64_t offset, int64_t size) override;
  base::Error DeleteIngestion(const std::string& project, const std::string& name) override;
  base::Error CreateExport(const std::string& project, const Export& exportJob) override;
  base::Error UpdateExport(const std::string& project, const Export& exportJob) override;
  Decoded<Export> GetExport(const std::string& project, const std::string& name) override;
  Decoded<exportList> ListExport(const std::string& project, const std::string& logstore,
                                 const std::string& name, const std::string& displayName,
                                 int64_t offset, int64_t size) override;
  base::Error DeleteExport(const std::string& project, const std::string& name) override;

  // Scheduled SQL.
  base::Error CreateScheduledSQL(const std::string& project,
                                 const ScheduledSQL& scheduledsql) override;
  base::Error DeleteScheduledSQL(const std::string& project, const std::string& name) override;
  base::Error UpdateScheduledSQL(const std::string& project,
                                 const ScheduledSQL& scheduledsql) override;
  Decoded<ScheduledSQL> GetScheduledSQL(const std::string& project,
                                        const std::string& name) override;
  Decoded<ScheduledSqlList> ListScheduledSQL(const std::string& project, const std::string& name,
                                             const std::string& displayName, int64_t offset,
                                             int64_t size) override;
  Decoded<ScheduledSQLJobInstance> GetScheduledSQLJobInstance(const std::string& projectName,
                                                              const std::string& jobName,
                                                              const std::string& instanceId,
                                                              bool result) override;
  base::Error ModifyScheduledSQLJobInstanceState(const std::string& projectName,
                                                 const std::string& jobName,
                                                 const std::string& instanceId,
                                                 const std::string& state) override;
  Decoded<ScheduledSqlJobInstances> ListScheduledSQLJobInstances(
      const std::string& projectName, const std::string& jobName,
      const InstanceStatus& status) override;

  // Saved searches and alerts.
  base::Error CreateSavedSearch(const std::string& project,
                                const SavedSearch& savedSearch) override;
  base::Error UpdateSavedSearch(const std::string& project,
                                const SavedSearch& savedSearch) override;
  base::Error DeleteSavedSearch(const std::string& project,
                                const std::string& savedSearchName) override;
  Decoded<SavedSearch> GetSavedSearch(const std::string& project,
                                      const std::string& savedSearchName) override;
  // The names, total and count (the items stay empty).
  Decoded<::logservicesdk::ListSavedSearch> ListSavedSearch(const std::string& project,
                                                            const std::string& savedSearchName,
                                                            int64_t offset, int64_t size) override;
  // The names with their items, total and count.
  Decoded<::logservicesdk::ListSavedSearch> ListSavedSearchV2(const std::string& project,
                                                              const std::string& savedSearchName,
                                                              int64_t offset,
                                                              int64_t size) override;
  base::Error CreateAlert(const std::string& project, const Alert& alert) override;
  base::Error UpdateAlert(const std::string& project, const Alert& alert) override;
  base::Error DeleteAlert(const std::string& project, const std::string& alertName) override;
  Decoded<Alert> GetAlert(const std::string& project, const std::string& alertName) override;
  base::Error DisableAlert(const std::string& project, const std::string& alertName) override;
  base::Error EnableAlert(const std::string& project, const std::string& alertName) override;
  // `dashboard` empty: alerts of any dashboard.
  Decoded<AlertList> ListAlert(const std::string& project, const std::string& alertName,
                               const std::string& dashboard, int64_t offset, int64_t size) override;
  // The caller's JSON text, sent unchanged.
  base::Error CreateAlertString(const std::string& project, const std::string& alert) override;
  base::Error UpdateAlertString(const std::string& project, const std::string& alertName,
                                const std::string& alert) override;
  // The reply body as it came.
  base::Result<std::string> GetAlertString(const std::string& project,
                                           const std::string& alertName) override;

  // Dashboards and charts.
  // The names, count and total (the items stay empty).
  Decoded<ListDashboardResponse> ListDashboard(const std::string& project,
                                               const std::string& dashboardName, int64_t offset,
                                               int64_t size) override;
  // The names with their items, count and total.
  Decoded<ListDashboardResponse> ListDashboardV2(const std::string& project,
                                                 const std::string& dashboardName, int64_t offset,
                                                 int64_t size) override;
  Decoded<Dashboard> GetDashboard(const std::string& project, const std::string& name) override;
  base::Error DeleteDashboard(const std::string& project, const std::string& name) override;
  base::Error UpdateDashboard(const std::string& project, const Dashboard& dashboard) override;
  base::Error CreateDashboard(const std::string& project, const Dashboard& dashboard) override;
  Decoded<Chart> GetChart(const std::string& project, const std::string& dashboardName,
                          const std::string& chartName) override;
  base::Error DeleteChart(const std::string& project, const std::string& dashboardName,
                          const std::string& chartName) override;
  // Both address the dashboard's chart list; the chart's title names it.
  base::Error UpdateChart(const std::string& project, const std::string& dashboardName,
                          const Chart& chart) override;
  base::Error CreateChart(const std::string& project, const std::string& dashboardName,
                          const Chart& chart) override;
  // The caller's JSON text, sent unchanged.
  base::Error CreateDashboardString(const std::string& project,
                                    const std::string& dashboardStr) override;
  base::Error UpdateDashboardString(const std::string& project, const std::string& dashboardName,
                                    const std::string& dashboardStr) override;
  // The reply body as it came, with the failure of reading it, if any.
  Decoded<std::string> GetDashboardString(const std::string& project,
                                          const std::string& name) override;

  // Consumer groups and checkpoints.
  base::Error CreateConsumerGroup(const std::string& project, const std::string& logstore,
                                  const ConsumerGroup& cg) override;
  base::Error UpdateConsumerGroup(const std::string& project, const std::string& logstore,
                                  const ConsumerGroup& cg) override;
  base::Error DeleteConsumerGroup(const std::string& project, const std::string& logstore,
                                  const std::string& cgName) override;
  Decoded<std::vector<ConsumerGroup>> ListConsumerGroup(const std::string& project,
                                                        const std::string& logstore) override;
  // Reports the shards this consumer holds; the shards the service gives back.
  base::Result<std::vector<int64_t>> HeartBeat(
      const std::string& project, const std::string& logstore, const std::string& cgName,
      const std::string& consumer, const std::vector<int64_t>& heartBeatShardIDs) override;
  base::Error UpdateCheckpoint(const std::string& project, const std::string& logstore,
                               const std::string& cgName, const std::string& consumer,
                               int64_t shardID, const std::string& checkpoint,
                               bool forceSuccess) override;
  Decoded<std::vector<ConsumerGroupCheckPoint>> GetCheckpoint(const std::string& project,
                                                              const std::string& logstore,
                                                              const std::string& cgName) override;

  // After a failed attempt: true when the failure was a 401 and fresh credentials were
  // fetched, so the attempt is worth repeating.
  bool processError(const base::Error& err);
  base::Error fetchSTSToken();

  // The wait the refresh thread takes before its next fetch, for credentials valid `r` longer.
  static std::chrono::nanoseconds refreshWait(std::chrono::nanoseconds r);

  // Runs `op` (one call of the wrapped client) until it succeeds, fails in a way other than a
  // refused token after which fresh credentials came, or has run maxTryTimes times; returns
  // the last attempt's results whole (base::Error, base::Result<T> or Decoded<T>). No attempt
  // at all (a limit of 0) gives empty results and no error.
  template <typename Op>
  auto retried(Op op) -> decltype(op()) {
    using R = decltype(op());
    std::optional<R> out;
    for (int i = 0; i < maxTryTimes_; ++i) {
      out.emplace(op());
      if (!processError(detail::errorOf(*out))) break;
    }
    if (!out) return detail::emptyResult<R>::make();
    return std::move(*out);
  }

 private:
  void flushSTSToken(std::stop_token stop);
  bool wait(std::chrono::nanoseconds d, const Signal* shutdown, std::stop_token stop);

  const ClientInterfacePtr logClient_;
  const SignalPtr shutdown_;
  std::atomic<bool> closeFlag_{false};
  const UpdateTokenFunction tokenUpdateFunc_;
  const int maxTryTimes_;
  const std::chrono::nanoseconds waitIntervalMin_ = std::chrono::seconds(1);
  const std::chrono::nanoseconds waitIntervalMax_ = std::chrono::seconds(60);
  const std::chrono::nanoseconds updateTokenIntervalMin_ = std::chrono::seconds(1);
  const TokenClientHooks hooks_;
  const base::Clock& clock_;
  const DiagLoggerPtr& logger() const { return hooks_.logger ? hooks_.logger : Logger(); }

  std::mutex lock_;  // guards nextExpire_, lastFetch_, lastRetryFailCount_, lastRetryInterval_
  std::chrono::system_clock::time_point nextExpire_;
  std::optional<base::Clock::SteadyTime> lastFetch_;
  int lastRetryFailCount_ = 0;
  std::chrono::nanoseconds lastRetryInterval_{0};

  std::jthread refresher_;  // last: stopped and joined before the members it uses go
};

// Calls `tokenUpdateFunc` once (its failure is returned as it is, and no client is made), builds
// a plain client with `endpoint` and those credentials, and starts the refresh thread, which
// ends when `shutdown` is closed.
base::Result<std::shared_ptr<TokenAutoUpdateClient>> CreateTokenAutoUpdateClient(
    std::string endpoint, UpdateTokenFunction tokenUpdateFunc, SignalPtr shutdown,
    TokenClientHooks hooks = {});

}  // namespace logservicesdk
