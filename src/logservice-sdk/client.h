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
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/http/http.h"
#include "logservice-sdk/errors.h"
#include "logservice-sdk/log_pb.h"
#include "logservice-sdk/models/alerts.h"
#include "logservice-sdk/models/consumergroups.h"
#include "logservice-sdk/models/dashboards.h"
#include "logservice-sdk/models/logstores.h"
#include "logservice-sdk/models/projects.h"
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

  // Log stores. Failures are NewClientError values (a service Error as it came); a reply that
  // does not decode is not reported: the lists hold what was read, the handle what was read.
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
base::Error RetryWithCondition(std::chrono::steady_clock::time_point deadline,
                               platform::backoff::ExponentialBackOff& backOff,
                               const std::function<AttemptResult()>& attempt,
                               const base::Context& ctx = base::Context::Background());

// The LZ4 literal-only block of `src` written into `dst`; the count written (it stops early
// when `dst` is too short).
size_t copyIncompressible(std::string_view src, std::span<char> dst);

}  // namespace logservicesdk
