// The log-service client: the long-lived Client with its endpoint and access keys, the per-call
// handles of a project (LogProject) and of a log store (LogStore), and the one request path of
// the handles: a signed attempt (realRequest) repeated on an exponential back-off within the
// handle's retry time (request).
//
// Endpoints: "https://host" and a bare host are reached over HTTPS, "http://host" over plain
// HTTP; the project becomes the first label of the host. An endpoint holding an IPv4 address is
// used as the HTTP proxy of every request, which then names the project's host.
//
// One Client may serve many threads: its three credential texts are read and replaced together
// under its lock; every other field is set before the client is shared.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "base/time/clock.h"
#include "logservice-sdk/errors.h"
#include "logservice-sdk/etlmeta.h"
#include "logservice-sdk/log_pb.h"
#include "logservice-sdk/machinegroups.h"
#include "logservice-sdk/models/alerts.h"
#include "logservice-sdk/models/consumergroups.h"
#include "logservice-sdk/models/dashboards.h"
#include "logservice-sdk/models/etl.h"
#include "logservice-sdk/models/indexes.h"
#include "logservice-sdk/models/ingestion.h"
#include "logservice-sdk/models/logstores.h"
#include "logservice-sdk/models/metricaggrules.h"
#include "logservice-sdk/models/projects.h"
#include "logservice-sdk/models/resources.h"
#include "logservice-sdk/models/scheduledsql.h"
#include "logservice-sdk/models/shards.h"
#include "logservice-sdk/models/substores.h"
#include "logservice-sdk/models/tags.h"
#include "logservice-sdk/reading.h"
#include "logservice-sdk/shippers.h"
#include "logservice-sdk/signature.h"
#include "platform/backoff/backoff.h"

namespace logservicesdk {

// Body compression of log-store writes.
inline constexpr int Compress_LZ4 = 0;
inline constexpr int Compress_None = 1;
inline constexpr int Compress_Max = 2;

// Library-wide switches; nothing in the engine changes them.
extern std::atomic<bool> GlobalForceUsingHTTP;
extern std::atomic<bool> RetryOnServerErrorEnabled;

inline constexpr std::chrono::milliseconds defaultRequestTimeout{60'000};
inline constexpr std::chrono::milliseconds defaultRetryTimeout{90'000};

// Makes the HTTP clients that handles without a client of their own share, one per proxy and
// time limit for the life of the process. When set, every such attempt gets its client from
// this instead: for tests that look at the options an attempt is sent under.
extern std::function<base::Result<std::shared_ptr<base::http::Client>>(
    const base::http::TransportOptions&)>
    hookNewHTTPClient;

// The wait between two attempts of one operation: true when `ctx` ended it first.
using RetryWaitFunc = std::function<bool(const base::Context& ctx, std::chrono::nanoseconds d)>;

class LogProject;
class LogStore;

// What the log producer holds: a plain Client or the token auto-update client.
class ClientInterface {
 public:
  virtual ~ClientInterface() = default;
  virtual base::Error PutLogs(const std::string& project, const std::string& logstore,
                              const LogGroup& lg) = 0;
  virtual base::Error PostLogStoreLogs(const std::string& project, const std::string& logstore,
                                       const LogGroup& lg,
                                       const std::optional<std::string>& hashKey) = 0;
  virtual base::Error PutLogsWithCompressType(const std::string& project,
                                              const std::string& logstore, const LogGroup& lg,
                                              int compressType) = 0;
  virtual base::Error PutRawLogWithCompressType(const std::string& project,
                                                const std::string& logstore,
                                                std::string_view rawLogData, int compressType) = 0;
  virtual void SetUserAgent(std::string userAgent) = 0;
  virtual void SetHTTPClient(std::shared_ptr<base::http::Client> client) = 0;
  virtual void ResetAccessKeyToken(std::string accessKeyID, std::string accessKeySecret,
                                   std::string securityToken) = 0;
  // The context every later attempt runs under: cancelling it ends the exchanges in flight and
  // the waits between attempts (an owner that goes away does). Set before operations start.
  virtual void SetRequestContext(base::Context ctx) = 0;
  // Does nothing; the client stays usable.
  virtual base::Error Close() = 0;

  // Projects.
  virtual base::Result<LogProject> CreateProject(const std::string& name,
                                                 const std::string& description) = 0;
  virtual base::Result<LogProject> UpdateProject(const std::string& name,
                                                 const std::string& description) = 0;
  virtual Decoded<std::optional<LogProject>> GetProject(const std::string& name) = 0;
  virtual Decoded<std::vector<std::string>> ListProject() = 0;
  virtual Decoded<ProjectListV2> ListProjectV2(int offset, int size) = 0;
  virtual base::Result<bool> CheckProjectExist(const std::string& name) = 0;
  virtual base::Error DeleteProject(const std::string& name) = 0;

  // Log stores.
  virtual base::Result<std::vector<std::string>> ListLogStore(const std::string& project) = 0;
  virtual base::Result<LogStore> GetLogStore(const std::string& project,
                                             const std::string& logstore) = 0;
  virtual base::Error CreateLogStore(const std::string& project, const std::string& logstore,
                                     int ttl, int shardCnt, bool autoSplit, int maxSplitShard) = 0;
  virtual base::Error CreateLogStoreV2(const std::string& project,
                                       const LogStoreRecord& logstore) = 0;
  virtual base::Error DeleteLogStore(const std::string& project, const std::string& logstore) = 0;
  virtual base::Error UpdateLogStore(const std::string& project, const std::string& logstore,
                                     int ttl, int shardCnt) = 0;
  virtual base::Error UpdateLogStoreV2(const std::string& project,
                                       const LogStoreRecord& logstore) = 0;
  virtual base::Result<bool> CheckLogstoreExist(const std::string& project,
                                                const std::string& logstore) = 0;

  // Resources and resource records.
  virtual base::Error CreateResource(const Resource& resource) = 0;
  virtual base::Error CreateResourceString(const std::string& resourceStr) = 0;
  virtual base::Error UpdateResource(const Resource& resource) = 0;
  virtual base::Error UpdateResourceString(const std::string& resourceName,
                                           const std::string& resourceStr) = 0;
  virtual base::Error DeleteResource(const std::string& name) = 0;
  virtual Decoded<Resource> GetResource(const std::string& name) = 0;
  virtual Decoded<std::string> GetResourceString(const std::string& name) = 0;
  virtual Decoded<ListResourceResponse> ListResource(const std::string& resourceType,
                                                     const std::string& resourceName,
                                                     int64_t offset, int64_t size) = 0;
  virtual base::Error CreateResourceRecord(const std::string& resourceName,
                                           const ResourceRecord& record) = 0;
  virtual base::Error CreateResourceRecordString(const std::string& resourceName,
                                                 const std::string& recordStr) = 0;
  virtual base::Error UpdateResourceRecord(const std::string& resourceName,
                                           const ResourceRecord& record) = 0;
  virtual base::Error UpdateResourceRecordString(const std::string& resourceName,
                                                 const std::string& recordStr) = 0;
  virtual base::Error DeleteResourceRecord(const std::string& resourceName,
                                           const std::string& recordId) = 0;
  virtual Decoded<ResourceRecord> GetResourceRecord(const std::string& resourceName,
                                                    const std::string& recordId) = 0;
  virtual Decoded<std::string> GetResourceRecordString(const std::string& resourceName,
                                                       const std::string& recordId) = 0;
  virtual Decoded<ListResourceRecordResponse> ListResourceRecord(const std::string& resourceName,
                                                                 int64_t offset, int64_t size) = 0;

  // Resource tags.
  virtual base::Error TagResources(const std::string& project, const ResourceTags& tags) = 0;
  virtual base::Error UnTagResources(const std::string& project, const ResourceUnTags& tags) = 0;
  // A list not given (nullopt) goes into the query as null, one given with no entries as [].
  virtual Decoded<ListTagResp> ListTagResources(
      const std::string& project, const std::string& resourceType,
      const std::optional<std::vector<std::string>>& resourceIDs,
      const std::optional<std::vector<ResourceFilterTag>>& tags, const std::string& nextToken) = 0;

  // Machine groups, machines and collection configurations.
  virtual base::Result<NameList> ListMachineGroup(const std::string& project, int64_t offset,
                                                  int64_t size) = 0;
  virtual base::Result<MachineList> ListMachines(const std::string& project,
                                                 const std::string& machineGroupName) = 0;
  virtual base::Result<bool> CheckMachineGroupExist(const std::string& project,
                                                    const std::string& machineGroup) = 0;
  virtual base::Result<MachineGroup> GetMachineGroup(const std::string& project,
                                                     const std::string& machineGroup) = 0;
  virtual base::Error CreateMachineGroup(const std::string& project, const MachineGroup& m) = 0;
  virtual base::Error UpdateMachineGroup(const std::string& project, const MachineGroup& m) = 0;
  virtual base::Error DeleteMachineGroup(const std::string& project,
                                         const std::string& machineGroup) = 0;
  virtual base::Result<NameList> ListConfig(const std::string& project, int64_t offset,
                                            int64_t size) = 0;
  virtual base::Result<bool> CheckConfigExist(const std::string& project,
                                              const std::string& config) = 0;
  virtual base::Result<LogConfig> GetConfig(const std::string& project,
                                            const std::string& config) = 0;
  virtual base::Error UpdateConfig(const std::string& project, const LogConfig& config) = 0;
  virtual base::Error CreateConfig(const std::string& project, const LogConfig& config) = 0;
  virtual base::Error DeleteConfig(const std::string& project, const std::string& config) = 0;
  virtual base::Result<std::vector<std::string>> GetAppliedMachineGroups(
      const std::string& project, const std::string& confName) = 0;
  virtual base::Result<std::vector<std::string>> GetAppliedConfigs(
      const std::string& project, const std::string& groupName) = 0;
  virtual base::Error ApplyConfigToMachineGroup(const std::string& project,
                                                const std::string& confName,
                                                const std::string& groupName) = 0;
  virtual base::Error RemoveConfigFromMachineGroup(const std::string& project,
                                                   const std::string& confName,
                                                   const std::string& groupName) = 0;
  virtual Decoded<std::string> GetConfigString(const std::string& project,
                                               const std::string& config) = 0;
  virtual base::Error CreateConfigString(const std::string& project, const std::string& config) = 0;
  virtual base::Error UpdateConfigString(const std::string& project, const std::string& configName,
                                         const std::string& configDetail) = 0;

  // ETL metadata.
  virtual base::Error CreateEtlMeta(const std::string& project, const EtlMeta& etlMeta) = 0;
  virtual base::Error UpdateEtlMeta(const std::string& project, const EtlMeta& etlMeta) = 0;
  virtual base::Error DeleteEtlMeta(const std::string& project, const std::string& etlMetaName,
                                    const std::string& etlMetaKey) = 0;
  // The entry of that name and key; none when there is none.
  virtual base::Result<std::optional<EtlMeta>> GetEtlMeta(const std::string& project,
                                                          const std::string& etlMetaName,
                                                          const std::string& etlMetaKey) = 0;
  virtual base::Result<EtlMetaList> ListEtlMeta(const std::string& project,
                                                const std::string& etlMetaName, int64_t offset,
                                                int64_t size) = 0;
  virtual base::Result<EtlMetaList> ListEtlMetaWithTag(const std::string& project,
                                                       const std::string& etlMetaName,
                                                       const std::string& etlMetaTag,
                                                       int64_t offset, int64_t size) = 0;
  virtual base::Result<EtlMetaNameList> ListEtlMetaName(const std::string& project, int64_t offset,
                                                        int64_t size) = 0;
  // The listing the three above are made of; not meant for callers.
  virtual base::Result<EtlMetaList> listEtlMeta(const std::string& project,
                                                const std::string& etlMetaName,
                                                const std::string& etlMetaKey,
                                                const std::string& etlMetaTag, int64_t offset,
                                                int64_t size) = 0;

  // Shards and cursors.
  virtual base::Result<std::vector<std::shared_ptr<Shard>>> ListShards(
      const std::string& project, const std::string& logstore) = 0;
  virtual base::Result<std::vector<std::shared_ptr<Shard>>> SplitShard(
      const std::string& project, const std::string& logstore, int64_t shardID,
      const std::string& splitKey) = 0;
  virtual base::Result<std::vector<std::shared_ptr<Shard>>> MergeShards(const std::string& project,
                                                                        const std::string& logstore,
                                                                        int64_t shardID) = 0;
  virtual base::Result<std::string> GetCursor(const std::string& project,
                                              const std::string& logstore, int64_t shardID,
                                              const std::string& from) = 0;
  virtual Decoded<std::chrono::sys_seconds> GetCursorTime(const std::string& project,
                                                          const std::string& logstore,
                                                          int64_t shardID,
                                                          const std::string& cursor) = 0;

  // Reading logs.
  virtual Decoded<LogsBytes> GetLogsBytes(const std::string& project, const std::string& logstore,
                                          int64_t shardID, const std::string& cursor,
                                          const std::string& endCursor,
                                          int64_t logGroupMaxCount) = 0;
  virtual base::Result<PulledLogs> PullLogs(const std::string& project, const std::string& logstore,
                                            int64_t shardID, const std::string& cursor,
                                            const std::string& endCursor,
                                            int64_t logGroupMaxCount) = 0;
  virtual base::Result<GetHistogramsResponse> GetHistograms(const std::string& project,
                                                            const std::string& logstore,
                                                            const std::string& topic, int64_t from,
                                                            int64_t to,
                                                            const std::string& queryExp) = 0;
  virtual base::Result<GetLogsResponse> GetLogs(const std::string& project,
                                                const std::string& logstore,
                                                const std::string& topic, int64_t from, int64_t to,
                                                const std::string& queryExp, int64_t maxLineNum,
                                                int64_t offset, bool reverse) = 0;
  virtual base::Result<GetLogLinesResponse> GetLogLines(const std::string& project,
                                                        const std::string& logstore,
                                                        const std::string& topic, int64_t from,
                                                        int64_t to, const std::string& queryExp,
                                                        int64_t maxLineNum, int64_t offset,
                                                        bool reverse) = 0;
  virtual base::Result<GetLogsResponse> GetLogsV2(const std::string& project,
                                                  const std::string& logstore,
                                                  const GetLogRequest& req) = 0;
  virtual base::Result<GetLogLinesResponse> GetLogLinesV2(const std::string& project,
                                                          const std::string& logstore,
                                                          const GetLogRequest& req) = 0;

  // Indexes.
  virtual base::Error CreateIndex(const std::string& project, const std::string& logstore,
                                  const Index& index) = 0;
  virtual base::Error UpdateIndex(const std::string& project, const std::string& logstore,
                                  const Index& index) = 0;
  virtual base::Error DeleteIndex(const std::string& project, const std::string& logstore) = 0;
  virtual base::Result<std::shared_ptr<Index>> GetIndex(const std::string& project,
                                                        const std::string& logstore) = 0;
  virtual base::Error CreateIndexString(const std::string& project, const std::string& logstore,
                                        const std::string& indexStr) = 0;
  virtual base::Error UpdateIndexString(const std::string& project, const std::string& logstore,
                                        const std::string& indexStr) = 0;
  virtual Decoded<std::string> GetIndexString(const std::string& project,
                                              const std::string& logstore) = 0;

  // Ingestion and export jobs.
  virtual base::Error CreateIngestion(const std::string& project, const Ingestion& ingestion) = 0;
  virtual base::Error UpdateIngestion(const std::string& project, const Ingestion& ingestion) = 0;
  virtual Decoded<Ingestion> GetIngestion(const std::string& project, const std::string& name) = 0;
  virtual Decoded<ingestionList> ListIngestion(const std::string& project,
                                               const std::string& logstore, const std::string& name,
                                               const std::string& displayName, int64_t offset,
                                               int64_t size) = 0;
  virtual base::Error DeleteIngestion(const std::string& project, const std::string& name) = 0;
  virtual base::Error CreateExport(const std::string& project, const Export& exportJob) = 0;
  virtual base::Error UpdateExport(const std::string& project, const Export& exportJob) = 0;
  virtual Decoded<Export> GetExport(const std::string& project, const std::string& name) = 0;
  virtual Decoded<exportList> ListExport(const std::string& project, const std::string& logstore,
                                         const std::string& name, const std::string& displayName,
                                         int64_t offset, int64_t size) = 0;
  virtual base::Error DeleteExport(const std::string& project, const std::string& name) = 0;

  // Scheduled SQL.
  virtual base::Error CreateScheduledSQL(const std::string& project,
                                         const ScheduledSQL& scheduledsql) = 0;
  virtual base::Error DeleteScheduledSQL(const std::string& project, const std::string& name) = 0;
  virtual base::Error UpdateScheduledSQL(const std::string& project,
                                         const ScheduledSQL& scheduledsql) = 0;
  virtual Decoded<ScheduledSQL> GetScheduledSQL(const std::string& project,
                                                const std::string& name) = 0;
  virtual Decoded<ScheduledSqlList> ListScheduledSQL(const std::string& project,
                                                     const std::string& name,
                                                     const std::string& displayName, int64_t offset,
                                                     int64_t size) = 0;
  virtual Decoded<ScheduledSQLJobInstance> GetScheduledSQLJobInstance(
      const std::string& projectName, const std::string& jobName, const std::string& instanceId,
      bool result) = 0;
  virtual base::Error ModifyScheduledSQLJobInstanceState(const std::string& projectName,
                                                         const std::string& jobName,
                                                         const std::string& instanceId,
                                                         const std::string& state) = 0;
  virtual Decoded<ScheduledSqlJobInstances> ListScheduledSQLJobInstances(
      const std::string& projectName, const std::string& jobName, const InstanceStatus& status) = 0;

  // Saved searches and alerts.
  virtual base::Error CreateSavedSearch(const std::string& project,
                                        const SavedSearch& savedSearch) = 0;
  virtual base::Error UpdateSavedSearch(const std::string& project,
                                        const SavedSearch& savedSearch) = 0;
  virtual base::Error DeleteSavedSearch(const std::string& project,
                                        const std::string& savedSearchName) = 0;
  virtual Decoded<SavedSearch> GetSavedSearch(const std::string& project,
                                              const std::string& savedSearchName) = 0;
  // The names, total and count (the items stay empty).
  virtual Decoded<::logservicesdk::ListSavedSearch> ListSavedSearch(
      const std::string& project, const std::string& savedSearchName, int64_t offset,
      int64_t size) = 0;
  // The names with their items, total and count.
  virtual Decoded<::logservicesdk::ListSavedSearch> ListSavedSearchV2(
      const std::string& project, const std::string& savedSearchName, int64_t offset,
      int64_t size) = 0;
  virtual base::Error CreateAlert(const std::string& project, const Alert& alert) = 0;
  virtual base::Error UpdateAlert(const std::string& project, const Alert& alert) = 0;
  virtual base::Error DeleteAlert(const std::string& project, const std::string& alertName) = 0;
  virtual Decoded<Alert> GetAlert(const std::string& project, const std::string& alertName) = 0;
  virtual base::Error DisableAlert(const std::string& project, const std::string& alertName) = 0;
  virtual base::Error EnableAlert(const std::string& project, const std::string& alertName) = 0;
  // `dashboard` empty: alerts of any dashboard.
  virtual Decoded<AlertList> ListAlert(const std::string& project, const std::string& alertName,
                                       const std::string& dashboard, int64_t offset,
                                       int64_t size) = 0;
  // The caller's JSON text, sent unchanged.
  virtual base::Error CreateAlertString(const std::string& project, const std::string& alert) = 0;
  virtual base::Error UpdateAlertString(const std::string& project, const std::string& alertName,
                                        const std::string& alert) = 0;
  // The reply body as it came.
  virtual base::Result<std::string> GetAlertString(const std::string& project,
                                                   const std::string& alertName) = 0;

  // Dashboards and charts.
  // The names, count and total (the items stay empty).
  virtual Decoded<ListDashboardResponse> ListDashboard(const std::string& project,
                                                       const std::string& dashboardName,
                                                       int64_t offset, int64_t size) = 0;
  // The names with their items, count and total.
  virtual Decoded<ListDashboardResponse> ListDashboardV2(const std::string& project,
                                                         const std::string& dashboardName,
                                                         int64_t offset, int64_t size) = 0;
  virtual Decoded<Dashboard> GetDashboard(const std::string& project, const std::string& name) = 0;
  virtual base::Error DeleteDashboard(const std::string& project, const std::string& name) = 0;
  virtual base::Error UpdateDashboard(const std::string& project, const Dashboard& dashboard) = 0;
  virtual base::Error CreateDashboard(const std::string& project, const Dashboard& dashboard) = 0;
  virtual Decoded<Chart> GetChart(const std::string& project, const std::string& dashboardName,
                                  const std::string& chartName) = 0;
  virtual base::Error DeleteChart(const std::string& project, const std::string& dashboardName,
                                  const std::string& chartName) = 0;
  // Both address the dashboard's chart list; the chart's title names it.
  virtual base::Error UpdateChart(const std::string& project, const std::string& dashboardName,
                                  const Chart& chart) = 0;
  virtual base::Error CreateChart(const std::string& project, const std::string& dashboardName,
                                  const Chart& chart) = 0;
  // The caller's JSON text, sent unchanged.
  virtual base::Error CreateDashboardString(const std::string& project,
                                            const std::string& dashboardStr) = 0;
  virtual base::Error UpdateDashboardString(const std::string& project,
                                            const std::string& dashboardName,
                                            const std::string& dashboardStr) = 0;
  // The reply body as it came, with the failure of reading it, if any.
  virtual Decoded<std::string> GetDashboardString(const std::string& project,
                                                  const std::string& name) = 0;

  // Consumer groups and checkpoints.
  virtual base::Error CreateConsumerGroup(const std::string& project, const std::string& logstore,
                                          const ConsumerGroup& cg) = 0;
  virtual base::Error UpdateConsumerGroup(const std::string& project, const std::string& logstore,
                                          const ConsumerGroup& cg) = 0;
  virtual base::Error DeleteConsumerGroup(const std::string& project, const std::string& logstore,
                                          const std::string& cgName) = 0;
  virtual Decoded<std::vector<ConsumerGroup>> ListConsumerGroup(const std::string& project,
                                                                const std::string& logstore) = 0;
  // Reports the shards this consumer holds; the shards the service gives back.
  virtual base::Result<std::vector<int64_t>> HeartBeat(
      const std::string& project, const std::string& logstore, const std::string& cgName,
      const std::string& consumer, const std::vector<int64_t>& heartBeatShardIDs) = 0;
  virtual base::Error UpdateCheckpoint(const std::string& project, const std::string& logstore,
                                       const std::string& cgName, const std::string& consumer,
                                       int64_t shardID, const std::string& checkpoint,
                                       bool forceSuccess) = 0;
  virtual Decoded<std::vector<ConsumerGroupCheckPoint>> GetCheckpoint(
      const std::string& project, const std::string& logstore, const std::string& cgName) = 0;
};
using ClientInterfacePtr = std::shared_ptr<ClientInterface>;

class Client final : public ClientInterface {
 public:
  std::string Endpoint;
  std::string AccessKeyID;      // the three credential texts: read them through
  std::string AccessKeySecret;  // credentials() once the client is shared
  std::string SecurityToken;
  std::string UserAgent;                           // empty: the library's default
  std::chrono::milliseconds RequestTimeOut{0};     // one attempt; 0: the HTTP client's own
  std::chrono::milliseconds RetryTimeOut{0};       // one operation with retries; 0: 90 s
  std::shared_ptr<base::http::Client> HTTPClient;  // none: the shared default
  // The back-off between attempts of one operation (the system's defaults unless changed).
  platform::backoff::Settings RetryBackOff;
  base::Context RequestContext;  // see SetRequestContext
  // The clock of the retry time and the back-off, and the wait between attempts; none: the
  // real ones. Set before operations start (tests).
  const base::Clock* Clock = nullptr;
  RetryWaitFunc RetryWait;

  Client() = default;
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  Credentials credentials() const;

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
  void SetRequestContext(base::Context ctx) override { RequestContext = std::move(ctx); }
  base::Error Close() override { return {}; }

  // Projects. A name that is not a host label is refused before anything is sent. The handles
  // returned carry the client's connection fields; GetProject fills only the descriptive ones
  // from the reply, whatever else the reply holds.
  base::Result<LogProject> CreateProject(const std::string& name,
                                         const std::string& description) override;
  base::Result<LogProject> UpdateProject(const std::string& name,
                                         const std::string& description) override;
  Decoded<std::optional<LogProject>> GetProject(const std::string& name) override;
  Decoded<std::vector<std::string>> ListProject() override;
  Decoded<ProjectListV2> ListProjectV2(int offset, int size) override;
  base::Result<bool> CheckProjectExist(const std::string& name) override;
  base::Error DeleteProject(const std::string& name) override;

  // Log stores: each forwards to the project handle's operation of the same name.
  base::Result<std::vector<std::string>> ListLogStore(const std::string& project) override;
  base::Result<std::vector<std::string>> ListLogStoreV2(const std::string& project, int offset,
                                                        int size, const std::string& telemetryType);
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

  // Machine groups, machines and collection configurations.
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

  // ETL metadata.
  base::Error CreateEtlMeta(const std::string& project, const EtlMeta& etlMeta) override;
  base::Error UpdateEtlMeta(const std::string& project, const EtlMeta& etlMeta) override;
  base::Error DeleteEtlMeta(const std::string& project, const std::string& etlMetaName,
                            const std::string& etlMetaKey) override;
  // The entry of that name and key; none when there is none.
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
  // The listing the three above are made of; not meant for callers.
  base::Result<EtlMetaList> listEtlMeta(const std::string& project, const std::string& etlMetaName,
                                        const std::string& etlMetaKey,
                                        const std::string& etlMetaTag, int64_t offset,
                                        int64_t size) override;

  // Project logging (no counterpart on the token-refreshing client).
  base::Error CreateLogging(const std::string& project, const Logging& detail);
  base::Error UpdateLogging(const std::string& project, const Logging& detail);
  base::Result<Logging> GetLogging(const std::string& project);
  base::Error DeleteLogging(const std::string& project);

  // Sub stores of a log store: one attempt each, on this client's own request path.
  base::Result<std::vector<std::string>> ListSubStore(const std::string& project,
                                                      const std::string& logstore);
  base::Result<SubStore> GetSubStore(const std::string& project, const std::string& logstore,
                                     const std::string& name);
  base::Error CreateSubStore(const std::string& project, const std::string& logstore,
                             const SubStore& sss);
  // Addresses the sub store named in `sss`.
  base::Error UpdateSubStore(const std::string& project, const std::string& logstore,
                             const SubStore& sss);
  base::Error DeleteSubStore(const std::string& project, const std::string& logstore,
                             const std::string& name);
  base::Result<int64_t> GetSubStoreTTL(const std::string& project, const std::string& logstore);
  base::Error UpdateSubStoreTTL(const std::string& project, const std::string& logstore,
                                int64_t ttl);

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
  // The time of the position just before `cursor`, asked with GetCursorTime; a cursor that
  // does not name a position (or names the first one there can be) fails with a client error
  // and sends nothing.
  Decoded<std::chrono::sys_seconds> GetPrevCursorTime(const std::string& project,
                                                      const std::string& logstore, int64_t shardID,
                                                      const std::string& cursor);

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

  // Management requests: one signed attempt to `project`'s host (the service host when
  // `project` is empty), never repeated. `uri` is the escaped path with its query; `headers`
  // holds one of the header sets (manage.h) and is completed in place. Returns the status-200
  // response with its body unread (the caller reads and releases it), or the failure: a plain
  // error for a missing header, a bad project name or a header with CR, LF or NUL; the
  // transport's failure unchanged; an Error for any other status.
  base::Result<std::unique_ptr<base::http::Response>> request(std::string_view project,
                                                              std::string_view method,
                                                              std::string_view uri,
                                                              HeaderMap& headers,
                                                              const std::string* body);

  // ETL jobs of the job collection. Not part of ClientInterface.
  base::Error CreateETL(const std::string& project, const ETL& etljob);
  Decoded<ETL> GetETL(const std::string& project, const std::string& etlName);
  // Puts the job at "/jobs/" + its Name.
  base::Error UpdateETL(const std::string& project, const ETL& etljob);
  base::Error DeleteETL(const std::string& project, const std::string& etlName);
  Decoded<ListETLResponse> ListETL(const std::string& project, int offset, int size);
  base::Error StartETL(const std::string& project, const std::string& name);
  base::Error StopETL(const std::string& project, const std::string& name);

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
  // Refuses, before sending, a job whose range does not start after 1451577600 or whose end
  // is neither 0 nor after its start.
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
  // Only "RUNNING" may be set; any other state is a client error and nothing is sent.
  base::Error ModifyScheduledSQLJobInstanceState(const std::string& projectName,
                                                 const std::string& jobName,
                                                 const std::string& instanceId,
                                                 const std::string& state) override;
  Decoded<ScheduledSqlJobInstances> ListScheduledSQLJobInstances(
      const std::string& projectName, const std::string& jobName,
      const InstanceStatus& status) override;

  // Metric aggregation rule sets, stored as ETL jobs. Not part of ClientInterface.
  base::Error CreateMetricAggRules(const std::string& project, const MetricAggRules& aggRules);
  base::Error UpdateMetricAggRules(const std::string& project, const MetricAggRules& aggRules);
  base::Result<MetricAggRules> GetMetricAggRules(const std::string& project,
                                                 const std::string& ruleID);
  // The rule sets among the listed ETL jobs, in the listing's order; other jobs are skipped.
  base::Result<std::vector<MetricAggRules>> ListMetricAggRules(const std::string& project,
                                                               int offset, int size);
  base::Error DeleteMetricAggRules(const std::string& project, const std::string& ruleID);

  // Guards AccessKeyID, AccessKeySecret and SecurityToken once the client is shared: handles
  // read them under the shared side, ResetAccessKeyToken writes under the exclusive side.
  mutable std::shared_mutex accessKeyLock;
};

// A plain Client with only the endpoint and the three credential texts set.
std::shared_ptr<Client> CreateNormalInterface(std::string endpoint, std::string accessKeyID,
                                              std::string accessKeySecret,
                                              std::string securityToken);

// The handle of one project for one operation; not shared between threads. Its descriptive
// fields (Name, Description, Status, Owner, Region, CreateTime, LastModifyTime) are the
// LogProjectRecord it derives from, the only part a reply is ever decoded into.
class LogProject : public LogProjectRecord {
 public:
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::string SecurityToken;
  bool UsingHTTP = false;  // plain HTTP whatever the endpoint says
  std::string UserAgent;

  // A handle on the shared default HTTP client with the default retry time; the endpoint is
  // parsed at once.
  static LogProject New(std::string name, std::string endpoint, std::string accessKeyID,
                        std::string accessKeySecret);

  // Sets the base URL (scheme, project and host) and, for an address endpoint, the proxy.
  void parseEndpoint();
  const std::string& getBaseURL();

  // One operation: signed attempts until one succeeds (status 200), the failure is not worth
  // another attempt, or the retry time is over. `uri` is the path with its query, already
  // escaped; `headers` must hold "x-log-bodyrawsize" (and "Content-Type" with a body).
  base::Result<std::unique_ptr<base::http::Response>> request(std::string_view method,
                                                              std::string_view uri,
                                                              HeaderMap& headers,
                                                              const std::string* body);
  // One signed attempt.
  base::Result<std::unique_ptr<base::http::Response>> realRequest(std::string_view method,
                                                                  std::string_view uri,
                                                                  HeaderMap& headers,
                                                                  const std::string* body);

  // Settings, each returning the handle for chaining. WithToken replaces the security token.
  // WithRequestTimeout bounds each attempt (a caller's own HTTP client keeps its own time
  // limit). WithRetryTimeout bounds one operation's attempts; 0 means the default 90 s again,
  // with the endpoint parsed anew, from the next request on.
  LogProject& WithToken(std::string token);
  LogProject& WithRequestTimeout(std::chrono::milliseconds timeout);
  LogProject& WithRetryTimeout(std::chrono::milliseconds timeout);
  // One signed attempt with no retry; the caller gives the header set and releases the reply.
  base::Result<std::unique_ptr<base::http::Response>> RawRequest(std::string_view method,
                                                                 std::string_view uri,
                                                                 HeaderMap& headers,
                                                                 const std::string* body) {
    return realRequest(method, uri, headers, body);
  }

  // Log stores. Failures, a reply body that did not arrive whole among them, are
  // NewClientError values (a service Error as it came); a reply read whole that does not decode
  // is not reported: the lists hold what was decoded, the handle what was decoded.
  // CheckLogstoreExist answers false for the service code "LogStoreNotExist" and returns any
  // other failure as it came.
  base::Result<std::vector<std::string>> ListLogStore();
  base::Result<std::vector<std::string>> ListLogStoreV2(int offset, int size,
                                                        const std::string& telemetryType);
  base::Result<LogStore> GetLogStore(const std::string& name);
  base::Error CreateLogStore(const std::string& name, int ttl, int shardCnt, bool autoSplit,
                             int maxSplitShard);
  base::Error CreateLogStoreV2(const LogStoreRecord& logstore);
  base::Error DeleteLogStore(const std::string& name);
  base::Error UpdateLogStore(const std::string& name, int ttl, int shardCnt);
  base::Error UpdateLogStoreV2(const LogStoreRecord& logstore);
  base::Result<bool> CheckLogstoreExist(const std::string& name);

  // Machine groups and collection configurations. Reads report no failure to decode a reply
  // (the result holds what was decoded); request failures, and a reply body that did not arrive
  // whole, come as NewClientError makes them, but the existence checks give the failure
  // unchanged.
  base::Result<NameList> ListMachineGroup(int64_t offset, int64_t size);
  base::Result<bool> CheckMachineGroupExist(const std::string& name);
  base::Result<MachineGroup> GetMachineGroup(const std::string& name);
  base::Error CreateMachineGroup(const MachineGroup& m);
  base::Error UpdateMachineGroup(const MachineGroup& m);
  base::Error DeleteMachineGroup(const std::string& name);
  base::Result<NameList> ListConfig(int64_t offset, int64_t size);
  base::Result<bool> CheckConfigExist(const std::string& name);
  base::Result<LogConfig> GetConfig(const std::string& name);
  base::Error UpdateConfig(const LogConfig& c);
  base::Error CreateConfig(const LogConfig& c);
  // The reply body as it came; a failure while reading it comes with what was read.
  Decoded<std::string> GetConfigString(const std::string& name);
  base::Error UpdateConfigString(const std::string& configName, const std::string& c);
  base::Error CreateConfigString(const std::string& c);
  base::Error DeleteConfig(const std::string& name);
  base::Result<std::vector<std::string>> GetAppliedMachineGroups(const std::string& confName);
  base::Result<std::vector<std::string>> GetAppliedConfigs(const std::string& groupName);
  base::Error ApplyConfigToMachineGroup(const std::string& confName, const std::string& groupName);
  base::Error RemoveConfigFromMachineGroup(const std::string& confName,
                                           const std::string& groupName);

  // ETL metadata and project logging.
  base::Error CreateEtlMeta(const EtlMeta& etlMeta);
  base::Error UpdateEtlMeta(const EtlMeta& etlMeta);
  base::Error DeleteEtlMeta(const std::string& etlMetaName, const std::string& etlMetaKey);
  base::Result<EtlMetaList> listEtlMeta(const std::string& etlMetaName,
                                        const std::string& etlMetaKey,
                                        const std::string& etlMetaTag, int64_t offset,
                                        int64_t size);
  base::Result<std::optional<EtlMeta>> GetEtlMeta(const std::string& etlMetaName,
                                                  const std::string& etlMetaKey);
  base::Result<EtlMetaList> ListEtlMeta(const std::string& etlMetaName, int64_t offset,
                                        int64_t size);
  base::Result<EtlMetaList> ListEtlMetaWithTag(const std::string& etlMetaName,
                                               const std::string& etlMetaTag, int64_t offset,
                                               int64_t size);
  base::Result<EtlMetaNameList> ListEtlMetaName(int64_t offset, int64_t size);
  base::Error CreateLogging(const Logging& detail);
  base::Error UpdateLogging(const Logging& detail);
  base::Result<Logging> GetLogging();
  base::Error DeleteLogging();

  // Function-based ETL jobs of the project.
  base::Error CreateETLJob(const ETLJob& j);
  base::Result<ETLJob> GetETLJob(const std::string& name);
  // Puts the job at "/etljobs/" + `name`, whatever the record's JobName.
  base::Error UpdateETLJob(const std::string& name, const ETLJob& job);
  base::Error DeleteETLJob(const std::string& name);
  base::Result<std::vector<std::string>> ListETLJobs();

 private:
  friend LogProject convertLocked(const Client& c, std::string_view project);
  base::Result<std::shared_ptr<base::http::Client>> httpClient();

  std::string baseURL_;
  std::string proxy_;  // for an address endpoint
  std::chrono::milliseconds timeout_ = defaultRequestTimeout;
  std::shared_ptr<base::http::Client> ownClient_;  // the client's HTTPClient, if set
  std::chrono::milliseconds retryTimeout_{0};
  platform::backoff::Settings backOff_;
  base::Context ctx_;
  const base::Clock* clock_ = nullptr;  // none: the real clock
  RetryWaitFunc retryWait_;             // none: a real wait
};

// The handle of one log store for one operation. Its fields as the service describes the
// store (Name, TTL, ShardCount, ... EncryptConf) are the LogStoreRecord it derives from; the
// project handle and the write compression are never written as JSON.
class LogStore : public LogStoreRecord {
 public:
  LogProject project;
  int putLogCompressType = Compress_LZ4;

  // Stores 0 or 1; anything else returns InvalidCompressError and changes nothing.
  base::Error SetPutLogCompressType(int compressType);
  // Sends the group (nothing for a group without records).
  base::Error PutLogs(const LogGroup& lg);
  // Sends the group to the shard that `hashKey` routes to; no key: PutLogs.
  base::Error PostLogStoreLogs(const LogGroup& lg, const std::optional<std::string>& hashKey);
  // Sends bytes that already are an encoded log group (nothing for empty data).
  base::Error PutRawLog(std::string_view rawLogData);

  // Shippers of this store. Failures of the request come unchanged; GetShipper reports a reply
  // it cannot decode as a BadResponseError holding the reply.
  base::Error CreateShipper(const Shipper& shipper);
  // Addresses the shipper named in `shipper`.
  base::Error UpdateShipper(const Shipper& shipper);
  base::Error DeleteShipper(const std::string& shipperName);
  base::Result<Shipper> GetShipper(const std::string& shipperName);
  base::Result<std::vector<std::string>> ListShipper();

  // Shards and cursors.
  base::Result<std::vector<std::shared_ptr<Shard>>> ListShards();
  // The service's cursor for the position `from` ("begin", "end" or a time) of one shard.
  base::Result<std::string> GetCursor(int64_t shardID, const std::string& from);

  // Reading logs. A batch pull reads the log groups of one shard from `cursor` (to `endCursor`
  // when it is not empty), at most `logGroupMaxCount` of them.
  Decoded<LogsBytes> GetLogsBytes(int64_t shardID, const std::string& cursor,
                                  const std::string& endCursor, int64_t logGroupMaxCount);
  base::Result<PulledLogs> PullLogs(int64_t shardID, const std::string& cursor,
                                    const std::string& endCursor, int64_t logGroupMaxCount);
  base::Result<GetHistogramsResponse> GetHistograms(const std::string& topic, int64_t from,
                                                    int64_t to, const std::string& queryExp);
  base::Result<GetLogsResponse> GetLogs(const std::string& topic, int64_t from, int64_t to,
                                        const std::string& queryExp, int64_t maxLineNum,
                                        int64_t offset, bool reverse);
  base::Result<GetLogLinesResponse> GetLogLines(const std::string& topic, int64_t from, int64_t to,
                                                const std::string& queryExp, int64_t maxLineNum,
                                                int64_t offset, bool reverse);
  base::Result<GetLogsResponse> GetLogsV2(const GetLogRequest& req);
  base::Result<GetLogLinesResponse> GetLogLinesV2(const GetLogRequest& req);
  // The logs around one log, named by its pack.
  base::Result<GetContextLogsResponse> GetContextLogs(int32_t backLines, int32_t forwardLines,
                                                      const std::string& packID,
                                                      const std::string& packMeta);

  // Indexes.
  base::Error CreateIndex(const Index& index);
  base::Error CreateIndexString(const std::string& indexStr);
  base::Error UpdateIndex(const Index& index);
  base::Error UpdateIndexString(const std::string& indexStr);
  base::Error DeleteIndex();
  base::Result<std::shared_ptr<Index>> GetIndex();
  // The body as text, with the failure to read it whole, if any.
  Decoded<std::string> GetIndexString();
  // False without an error when the service says the store has no index.
  base::Result<bool> CheckIndexExist();

 private:
  base::Error send(std::string_view encoded, const std::string& uri);
};

// Handles made from a client's fields; convert reads the credentials under the client's lock.
LogProject convert(const Client& c, std::string_view project);
LogProject convertLocked(const Client& c, std::string_view project);
LogStore convertLogstore(const Client& c, std::string_view project, std::string_view logstore);

// Runs `attempt` on the ticks of `backOff` (the first at once) until it says not to try again,
// the back-off gives up (the last error as it is) or `deadline` passes ("stopped retrying err:
// <last error>: context deadline exceeded"). A cancelled `ctx` ends the waits: the last error,
// or the context's when no attempt ran.
struct AttemptResult {
  bool retry = false;
  base::Error err;
};
// `deadline` and the ticks are read on `clock` (none: the real clock); `wait` (none: a real
// sleep) waits between ticks.
base::Error RetryWithCondition(std::chrono::steady_clock::time_point deadline,
                               platform::backoff::ExponentialBackOff& backOff,
                               const std::function<AttemptResult()>& attempt,
                               const base::Context& ctx = base::Context::Background(),
                               const base::Clock* clock = nullptr, const RetryWaitFunc& wait = {});

// The LZ4 literal-only block of `src` written into `dst`; the count written (it stops early
// when `dst` is too short).
size_t copyIncompressible(std::string_view src, std::span<char> dst);

}  // namespace logservicesdk
