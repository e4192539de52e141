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

  // The operations, described in api/logservice-sdk/ (each family's "operations").
#include "logservice-sdk/operations/client_interface.inc"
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

  // ClientInterface's operations, then the client's own, described in api/logservice-sdk/.
#include "logservice-sdk/operations/client_overrides.inc"
#include "logservice-sdk/operations/client_own.inc"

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
