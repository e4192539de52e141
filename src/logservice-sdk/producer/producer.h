// The batching producer of the log-service client library. Callers hand it log records one at a
// time or in lists; it keeps one open batch per destination (project, log store, topic, shard
// hash and source), sends a batch as one log group when it is big enough, full enough or old
// enough, retries failed sends with a growing back-off, and tells the caller the outcome of each
// batch through callbacks.
//
// Memory is bounded: records taken and not yet finished (sent, or failed for good) never
// account for more than TotalSizeLnBytes; a caller that would go beyond waits for room up to
// MaxBlockSec seconds and then gets "TimeoutExecption".
//
// Threads, all owned and joined by the producer: a mover (flushes aged batches and hands due
// retries back), a pool thread (starts one sender per queued batch), at most MaxIoWorkerCount
// senders at once, and with a token function the token client's refresh thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error/error.h"
#include "base/sync/wait_group.h"
#include "base/time/clock.h"
#include "logservice-sdk/client.h"
#include "logservice-sdk/diag_logger.h"
#include "logservice-sdk/log_pb.h"
#include "logservice-sdk/token_client.h"

namespace logservicesdk::producer {

inline const base::Error ErrTimeoutExecption = base::NewError("TimeoutExecption");
inline constexpr int64_t kMaxBatchSizeLimit = 5'242'880;
inline constexpr int kMaxBatchCountLimit = 40960;

struct ProducerConfig {
  int64_t TotalSizeLnBytes = 104'857'600;
  int64_t MaxIoWorkerCount = 50;
  int MaxBlockSec = 60;  // 0: no wait; negative: no limit
  int64_t MaxBatchSize = 524'288;
  int MaxBatchCount = 4096;
  int64_t LingerMs = 2000;
  int Retries = 10;
  int MaxReservedAttempts = 11;
  int64_t BaseRetryBackoffMs = 100;
  int64_t MaxRetryBackoffMs = 50'000;
  bool AdjustShargHash = true;
  int Buckets = 64;
  std::string AllowLogLevel;
  std::string LogFileName;
  bool IsJsonType = false;
  int LogMaxSize = 0;
  int LogMaxBackups = 0;
  bool LogCompress = false;
  std::string Endpoint;
  std::string AccessKeyID;
  std::string AccessKeySecret;
  std::vector<int> NoRetryStatusCodeList = {400, 404};
  UpdateTokenFunction UpdateStsToken;
  SignalPtr StsTokenShutDown;
  std::shared_ptr<base::http::Client> HTTPClient;
  std::string UserAgent;
  // The clock of batch ages, retry times and waits for memory (none: the real clock). With a
  // fake clock, call Producer::Wake after moving it.
  const base::Clock* Clock = nullptr;
};

std::shared_ptr<ProducerConfig> GetDefaultProducerConfig();

// One send attempt of a batch.
struct Attempt {
  bool Success = false;
  std::string RequestId;
  std::string ErrorCode;
  std::string ErrorMessage;
  int64_t TimeStampMs = 0;
  int64_t LastAttemptCostMs = 0;
};

class Result {
 public:
  bool IsSuccessful() const { return successful; }
  const std::vector<Attempt>& GetReservedAttempts() const { return attemptList; }
  std::string GetErrorCode() const {
    return attemptList.empty() ? "" : attemptList.back().ErrorCode;
  }
  std::string GetErrorMessage() const {
    return attemptList.empty() ? "" : attemptList.back().ErrorMessage;
  }
  std::string GetRequestId() const {
    return attemptList.empty() ? "" : attemptList.back().RequestId;
  }
  int64_t GetTimeStampMs() const {
    return attemptList.empty() ? 0 : attemptList.back().TimeStampMs;
  }
  int64_t GetLastAttemptCostMs() const {
    return attemptList.empty() ? 0 : attemptList.back().LastAttemptCostMs;
  }

  std::vector<Attempt> attemptList;
  bool successful = false;
};

// The caller's outcome interface; runs on a sender thread.
class CallBack {
 public:
  virtual ~CallBack() = default;
  virtual void Fail(const Result& result) = 0;
  virtual void Success(const Result& result) = 0;
};
using CallBackPtr = std::shared_ptr<CallBack>;

// The shard hash of `shardhash` spread over `buckets` (a power of two): 32 hexadecimal digits.
base::Result<std::string> AdjustHash(std::string_view shardhash, int buckets);

class Producer : public std::enable_shared_from_this<Producer> {
 public:
  // Builds the diagnostics logger and the client, checks the configuration (corrections are
  // written back into it) and makes the parts; no thread runs yet.
  static std::shared_ptr<Producer> InitProducer(std::shared_ptr<ProducerConfig> config);
  // Stops the threads unless a close ran already: what is pending is offered once more, but
  // sends in flight are cancelled, so a producer that goes never holds its owner for long.
  ~Producer();
  Producer(const Producer&) = delete;
  Producer& operator=(const Producer&) = delete;

  // Starts the mover and the pool thread. Called once.
  void Start();

  base::Error SendLog(const std::string& project, const std::string& logstore,
                      const std::string& topic, const std::string& source, Log log);
  base::Error SendLogList(const std::string& project, const std::string& logstore,
                          const std::string& topic, const std::string& source,
                          std::vector<Log> logs);
  base::Error SendLogWithCallBack(const std::string& project, const std::string& logstore,
                                  const std::string& topic, const std::string& source, Log log,
                                  CallBackPtr callback);
  base::Error SendLogListWithCallBack(const std::string& project, const std::string& logstore,
                                      const std::string& topic, const std::string& source,
                                      std::vector<Log> logs, CallBackPtr callback);
  base::Error HashSendLog(const std::string& project, const std::string& logstore,
                          const std::string& shardHash, const std::string& topic,
                          const std::string& source, Log log);
  base::Error HashSendLogList(const std::string& project, const std::string& logstore,
                              const std::string& shardHash, const std::string& topic,
                              const std::string& source, std::vector<Log> logs);
  base::Error HashSendLogWithCallBack(const std::string& project, const std::string& logstore,
                                      const std::string& shardHash, const std::string& topic,
                                      const std::string& source, Log log, CallBackPtr callback);
  base::Error HashSendLogListWithCallBack(const std::string& project, const std::string& logstore,
                                          const std::string& shardHash, const std::string& topic,
                                          const std::string& source, std::vector<Log> logs,
                                          CallBackPtr callback);

  // Stops taking records, sends what was taken (failures are no longer retried) and ends
  // every thread.
  void SafeClose();
  // As SafeClose, but gives up waiting for the sends after `timeoutMs` ("TimeoutExecption");
  // the threads then finish in the background and are joined when the producer goes.
  base::Error Close(int64_t timeoutMs);

  // Bytes of records taken and not yet finished.
  int64_t MemoryInUse() const { return producerLogGroupSize_.load(); }
  // The most MemoryInUse has been since the producer was made.
  int64_t MemoryPeak() const { return memoryPeak_.load(); }
  // Batches waiting in the retry queue; batches queued for a sender or being sent.
  size_t RetryQueueSize();
  size_t PendingSends();
  // Makes the mover and waiting senders read the clock again (after a fake clock moved).
  void Wake();
  const ProducerConfig& config() const { return *producerConfig_; }

  struct Batch;
  using BatchPtr = std::shared_ptr<Batch>;

 private:
  explicit Producer(std::shared_ptr<ProducerConfig> config);

  base::Error send(const std::string& project, const std::string& logstore, std::string shardHash,
                   const std::string& topic, const std::string& source, std::vector<Log> logs,
                   CallBackPtr callback, bool hashed);
  BatchPtr newBatch(std::vector<Log> logs, CallBackPtr callback, const std::string& project,
                    const std::string& logstore, const std::string& topic,
                    const std::string& source, const std::string& shardHash);
  void innerSendToServer(const std::string& key, const BatchPtr& batch);
  void addMemory(int64_t delta);
  int64_t nowMs() const;

  void sendCloseProducerSignal();
  void waitThreads();
  void moverRun();
  void poolRun();
  void sendToServer(const BatchPtr& batch);
  void addErrorMessageToBatchAttempt(Batch& batch, const base::Error& err, bool retryInfo,
                                     int64_t beginMs);
  void excuteFailedCallback(Batch& batch);
  void finish(Batch& batch, bool success);
  void addTask(BatchPtr batch);
  void sendToRetryQueue(BatchPtr batch);
  std::vector<BatchPtr> getRetryBatch(bool all);
  void reapSenders(bool all);

  const std::shared_ptr<ProducerConfig> producerConfig_;
  const base::Clock& clock_;
  // Every send runs under it; the destructor cancels it.
  const std::pair<base::Context, base::Context::CancelFunc> sendContext_ =
      base::Context::WithCancel(base::Context::Background());
  DiagLoggerPtr logger_;
  ClientInterfacePtr client_;
  std::map<int, bool> noRetryStatusCodeMap_;
  int buckets_ = 64;

  std::atomic<int64_t> producerLogGroupSize_{0};
  std::atomic<int64_t> memoryPeak_{0};

  // The accumulator: guards logGroupData_; memCv_ tells callers waiting for room that memory
  // was released.
  std::mutex accumulatorLock_;
  std::condition_variable_any memCv_;
  std::map<std::string, BatchPtr> logGroupData_;
  std::atomic<bool> shutDownFlag_{false};

  // The mover: moverCv_ wakes it early (Wake, close).
  std::mutex moverMu_;
  std::condition_variable_any moverCv_;
  std::atomic<bool> moverShutDownFlag_{false};
  bool moverWoken_ = false;  // guarded by moverMu_

  // The retry queue: guards retryQueue_ (a heap, smallest nextRetryMs on top).
  std::mutex retryMu_;
  std::vector<BatchPtr> retryQueue_;
  std::atomic<bool> retryQueueShutDownFlag_{false};

  // The pool: guards queue_; poolCv_ tells the pool thread that a batch came.
  std::mutex poolMu_;
  std::condition_variable_any poolCv_;
  std::deque<BatchPtr> queue_;
  std::atomic<bool> threadPoolShutDownFlag_{false};

  // The send slots and the sender threads: guards inFlight_ and senders_; slotCv_ tells the
  // pool thread that a slot came free.
  std::mutex slotMu_;
  std::condition_variable_any slotCv_;
  int64_t inFlight_ = 0;
  struct Sender {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Sender> senders_;
  std::atomic<int64_t> taskCount_{0};

  base::WaitGroup moverWaitGroup_;
  base::WaitGroup ioWorkerWaitGroup_;
  base::WaitGroup ioThreadPoolWaitGroup_;
  std::atomic<bool> started_{false};
  std::atomic<bool> closed_{false};

  // Last: joined before the members they use go.
  std::jthread mover_;
  std::jthread pool_;
};

}  // namespace logservicesdk::producer
