/*
 * Gathers records into batches by destination and sends each batch on its own thread. The sending
 * calls all meet in send, which adds to the open batch under accumulatorLock_ or starts a new one.
 * A batch that is full, aged or displaced goes through addTask to the pool thread, which starts a
 * sender for it; a failed send may park it in the retry queue until the mover queues it again.
 * Memory is counted when records are taken and given back in finish. A close stops the stages in
 * the order work flows through them: mover, pool thread, senders.
 */
#include "logservice-sdk/producer/producer.h"

#include <openssl/evp.h>

#include <algorithm>

#include "base/text/text.h"

namespace logservicesdk::producer {

using std::chrono::milliseconds;

// A batch is passed along rather than shared: it sits in logGroupData_ while open, then in queue_,
// with one sender, or in retryQueue_. The retry settings are copied from the configuration when
// the batch is made.
struct Producer::Batch {
  int64_t totalDataSize = 0;  // changed under the accumulator lock while open, then by one thread
  LogGroup logGroup;
  // Counts failed attempts only. With 10 retries, failures 1 to 10 find a count of 0 to 9 and are
  // queued again; the eleventh finds 10 and is final.
  int attemptCount = 0;
  int64_t baseRetryBackoffMs = 0;
  int64_t nextRetryMs = 0;
  int64_t maxRetryIntervalInMs = 0;
  std::vector<CallBackPtr> callBackList;
  int64_t createTimeMs = 0;
  int maxRetryTimes = 0;
  std::string project;
  std::string logstore;
  // Set only when a hash takes part in routing; its presence selects PostLogStoreLogs over PutLogs
  // in sendToServer.
  std::optional<std::string> shardHash;
  Result result;
  int maxReservedAttempts = 0;
};

namespace {

// The size estimate of logs joining an open batch: 4 bytes a log and the bytes of its pairs.
int64_t estimate(const std::vector<Log>& logs) {
  int64_t n = 0;
  for (const Log& l : logs) {
    n += 4;
    for (const LogContent& c : l.Contents) {
      n += static_cast<int64_t>(c.GetKey().size() + c.GetValue().size());
    }
  }
  return n;
}

void warn(const DiagLoggerPtr& logger, std::string text) {
  LogAt(logger, "warn", {"msg", std::move(text)});
}

// The size and backup limits are copied back from the settings after logConfig has run, so the
// configuration shows the values left there.
DiagLoggerPtr producerLogger(ProducerConfig& c) {
  DiagLogSettings s{c.AllowLogLevel, c.LogFileName,   c.IsJsonType,
                    c.LogMaxSize,    c.LogMaxBackups, c.LogCompress};
  DiagLoggerPtr logger = logConfig(s);
  c.LogMaxSize = s.LogMaxSize;
  c.LogMaxBackups = s.LogMaxBackups;
  return logger;
}

// Corrects values in place in the caller's configuration, with one warning for each. A batch count
// or size out of range, zero and negatives included, becomes the upper limit and not the smaller
// default; the other fields fall back to their defaults.
void validateProducerConfig(ProducerConfig& c) {
  DiagLoggerPtr logger = producerLogger(c);
  if (c.MaxReservedAttempts <= 0) {
    warn(logger,
         "This MaxReservedAttempts parameter must be greater than zero,program auto correction to "
         "default value");
    c.MaxReservedAttempts = 11;
  }
  if (c.MaxBatchCount < 1 || c.MaxBatchCount > kMaxBatchCountLimit) {
    warn(logger,
         "The parameter MaxBatchCount exceeds the set maximum and has been reset to the set "
         "maximum of 40960.");
    c.MaxBatchCount = kMaxBatchCountLimit;
  }
  if (c.MaxBatchSize < 1 || c.MaxBatchSize > kMaxBatchSizeLimit) {
    warn(logger,
         "The parameter MaxBatchSize exceeds the settable maximum and has reset a single logGroup "
         "memory size of up to 5M.");
    c.MaxBatchSize = kMaxBatchSizeLimit;
  }
  // This must end up positive: poolRun waits until inFlight_ is below it, so zero would block the
  // pool thread on its first batch.
  if (c.MaxIoWorkerCount <= 0) {
    warn(logger,
         "The MaxIoWorkerCount parameter cannot be less than zero and has been reset to the "
         "default value of 50");
    c.MaxIoWorkerCount = 50;
  }
  if (c.BaseRetryBackoffMs <= 0) {
    warn(logger,
         "The BaseRetryBackoffMs parameter cannot be less than zero and has been reset to the "
         "default value of 100 milliseconds");
    c.BaseRetryBackoffMs = 100;
  }
  if (c.TotalSizeLnBytes <= 0) {
    warn(logger,
         "The TotalSizeLnBytes parameter cannot be less than zero and has been reset to the "
         "default value of 100M");
    c.TotalSizeLnBytes = 104'857'600;
  }
  if (c.LingerMs < 100) {
    warn(logger,
         "The LingerMs parameter cannot be less than 100 milliseconds and has been reset to the "
         "default value of 2000 milliseconds");
    c.LingerMs = 2000;
  }
}

}  // namespace

std::shared_ptr<ProducerConfig> GetDefaultProducerConfig() {
  return std::make_shared<ProducerConfig>();
}

// Keeps only as many leading bits of the MD5 digest as `buckets` needs and zeroes the rest, so
// that many different hashes share few values and can share batches. The result is 32 digits long
// in every case; with `buckets` at zero or below it is all zeros.
base::Result<std::string> AdjustHash(std::string_view shardhash, int buckets) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(shardhash.data(), shardhash.size(), md, &len, EVP_md5(), nullptr);
  std::string hex = base::text::HexEncode(std::string_view(reinterpret_cast<char*>(md), len));
  std::string out;
  for (size_t i = 0; buckets > 0 && i < 16; ++i) {
    int digit = hex[i] >= 'a' ? hex[i] - 'a' + 10 : hex[i] - '0';
    // Each round handles one hex digit, which is four bits. For 64 buckets the first digit is kept
    // whole (mask 15), 64 >> 4 leaves 4, and mask 12 keeps the top two bits of the second: a
    // digest starting "b7" gives "b4" and then zeros. That is 16 * 4 = 64 values.
    int mask = buckets >= 16 ? 15 : buckets >= 8 ? 14 : buckets >= 4 ? 12 : buckets >= 2 ? 8 : 0;
    out += "0123456789abcdef"[digit & mask];
    buckets >>= 4;
  }
  out.resize(32, '0');
  return out;
}

// ---- life cycle ----

Producer::Producer(std::shared_ptr<ProducerConfig> config)
    : producerConfig_(std::move(config)),
      clock_(producerConfig_->Clock ? *producerConfig_->Clock : base::RealClock()) {}

std::shared_ptr<Producer> Producer::InitProducer(std::shared_ptr<ProducerConfig> config) {
  std::shared_ptr<Producer> p(new Producer(std::move(config)));
  ProducerConfig& c = *p->producerConfig_;
  p->logger_ = producerLogger(c);
  ClientInterfacePtr client =
      CreateNormalInterface(c.Endpoint, c.AccessKeyID, c.AccessKeySecret, "");
  // The token client is used only if both the token function and the shutdown signal are given. If
  // it cannot be made, the client with the fixed keys stays in use and only a warning is logged.
  if (c.UpdateStsToken && c.StsTokenShutDown) {
    auto token = CreateTokenAutoUpdateClient(c.Endpoint, c.UpdateStsToken, c.StsTokenShutDown);
    if (token) {
      client = *token;
    } else {
      LogAt(p->logger_, "warn",
            {"msg", "Failed to create ststoken client, use default client without ststoken.",
             "error", token.error().Text()});
    }
  }
  // Done after the choice of client, so that the one really used carries the context. The
  // destructor cancels that context to end sends in flight.
  client->SetRequestContext(p->sendContext_.first);
  if (c.HTTPClient) client->SetHTTPClient(c.HTTPClient);
  if (!c.UserAgent.empty()) client->SetUserAgent(c.UserAgent);
  p->client_ = std::move(client);
  // Must come before Start, since the mover and the pool thread read their limits from the
  // configuration once, when they begin.
  validateProducerConfig(c);
  // Only the presence of a code matters; sendToServer asks with contains and does not read the
  // value.
  for (int code : c.NoRetryStatusCodeList) p->noRetryStatusCodeMap_[code] = true;
  p->buckets_ = c.Buckets;
  return p;
}

// For a producer not closed yet, the context is cancelled before the wait, so a slow request does
// not hold the wait up. The second cancel serves a producer closed earlier, whose sends may still
// be running after Close timed out.
Producer::~Producer() {
  if (!closed_.exchange(true)) {
    sendCloseProducerSignal();
    sendContext_.second();
    waitThreads();
  }
  sendContext_.second();
  // Senders leave their wait group before their threads have ended, so the threads still need
  // joining here.
  reapSenders(true);
}

// The order matters. The mover puts its last batches into the queue before it ends, so the pool
// thread may be told to stop only after that; and only when the pool thread has ended can no new
// sender join the last group waited for.
void Producer::waitThreads() {
  if (!started_) return;
  moverWaitGroup_.Wait();
  threadPoolShutDownFlag_ = true;
  poolCv_.notify_all();
  ioThreadPoolWaitGroup_.Wait();
  ioWorkerWaitGroup_.Wait();
}

void Producer::Start() {
  // The exchange lets one caller through; a repeated call does nothing.
  if (started_.exchange(true)) return;
  LogAt(logger_, "info", {"msg", "producer mover start"});
  // Counted before the thread exists, so a close that waits straight after cannot find the group
  // empty while the mover is still starting.
  moverWaitGroup_.Add(1);
  mover_ = std::jthread([this] { moverRun(); });
  ioThreadPoolWaitGroup_.Add(1);
  pool_ = std::jthread([this] { poolRun(); });
}

void Producer::Wake() {
  {
    // The flag is set under the mutex the mover waits with, so a wake that comes between its test
    // and its sleep is not lost. Callers waiting for memory use another lock, and their 100 ms
    // limit covers a missed notification.
    std::lock_guard lock(moverMu_);
    moverWoken_ = true;
  }
  moverCv_.notify_all();
  memCv_.notify_all();
}

// Only raises flags and wakes the waiting threads; it waits for nothing. The flags are set before
// Wake so that a woken thread finds them.
void Producer::sendCloseProducerSignal() {
  LogAt(logger_, "info", {"msg", "producer start closing"});
  if (producerConfig_->StsTokenShutDown) {
    producerConfig_->StsTokenShutDown->Close();
    LogAt(logger_, "info", {"msg", "producer closed ststoken"});
  }
  moverShutDownFlag_ = true;
  shutDownFlag_ = true;
  retryQueueShutDownFlag_ = true;
  Wake();
}

void Producer::SafeClose() {
  // Whoever closes first does the work. Any later SafeClose returns at once, even while the first
  // is still waiting.
  if (closed_.exchange(true)) return;
  sendCloseProducerSignal();
  waitThreads();
  LogAt(logger_, "info", {"msg", "Producer close finish"});
}

// Returns success at once if a close was already begun, whatever became of that one.
base::Error Producer::Close(int64_t timeoutMs) {
  if (closed_.exchange(true)) return {};
  // Taken from the real steady clock and not clock_, so a fake clock does not stretch the limit.
  // It is read before the wait for the mover, so that time counts too.
  auto start = std::chrono::steady_clock::now();
  sendCloseProducerSignal();
  if (started_) moverWaitGroup_.Wait();
  threadPoolShutDownFlag_ = true;
  poolCv_.notify_all();
  for (;;) {
    bool queueEmpty;
    {
      std::lock_guard lock(poolMu_);
      queueEmpty = queue_.empty();
    }
    if (taskCount_ == 0 && queueEmpty) {
      LogAt(logger_, "info", {"msg", "All groutines of producer have been shutdown"});
      return {};
    }
    // Tested once per polling round, so the limit is coarse: with 250 ms, rounds at about 0, 100
    // and 200 go on and the one at about 300 gives up.
    if (std::chrono::steady_clock::now() - start > milliseconds(timeoutMs)) {
      LogAt(logger_, "warn",
            {"msg",
             "The producer timeout closes, and some of the cached data may not be sent properly"});
      return ErrTimeoutExecption;
    }
    std::this_thread::sleep_for(milliseconds(100));  // the polling period of a bounded close
  }
}

int64_t Producer::nowMs() const {
  return std::chrono::duration_cast<milliseconds>(clock_.Now().time_since_epoch()).count();
}

// Adjusts the count of bytes held, and raises the peak with a compare-and-swap loop: when another
// thread has changed the peak, the failed exchange reloads it and the test runs again. Only a
// release wakes callers waiting for room, as taking memory cannot help them.
void Producer::addMemory(int64_t delta) {
  int64_t now = producerLogGroupSize_.fetch_add(delta) + delta;
  int64_t peak = memoryPeak_.load();
  while (now > peak && !memoryPeak_.compare_exchange_weak(peak, now)) {
  }
  if (delta < 0) memCv_.notify_all();
}

// ---- sending ----

base::Error Producer::SendLog(const std::string& project, const std::string& logstore,
                              const std::string& topic, const std::string& source, Log log) {
  // A single record travels as a list of one, so that send has one path for both forms.
  std::vector<Log> logs;
  logs.push_back(std::move(log));
  return send(project, logstore, "", topic, source, std::move(logs), nullptr, false);
}
base::Error Producer::SendLogList(const std::string& project, const std::string& logstore,
                                  const std::string& topic, const std::string& source,
                                  std::vector<Log> logs) {
  return send(project, logstore, "", topic, source, std::move(logs), nullptr, false);
}
base::Error Producer::SendLogWithCallBack(const std::string& project, const std::string& logstore,
                                          const std::string& topic, const std::string& source,
                                          Log log, CallBackPtr callback) {
  std::vector<Log> logs;
  logs.push_back(std::move(log));
  return send(project, logstore, "", topic, source, std::move(logs), std::move(callback), false);
}
base::Error Producer::SendLogListWithCallBack(const std::string& project,
                                              const std::string& logstore, const std::string& topic,
                                              const std::string& source, std::vector<Log> logs,
                                              CallBackPtr callback) {
  return send(project, logstore, "", topic, source, std::move(logs), std::move(callback), false);
}
base::Error Producer::HashSendLog(const std::string& project, const std::string& logstore,
                                  const std::string& shardHash, const std::string& topic,
                                  const std::string& source, Log log) {
  std::vector<Log> logs;
  logs.push_back(std::move(log));
  return send(project, logstore, shardHash, topic, source, std::move(logs), nullptr, true);
}
base::Error Producer::HashSendLogList(const std::string& project, const std::string& logstore,
                                      const std::string& shardHash, const std::string& topic,
                                      const std::string& source, std::vector<Log> logs) {
  return send(project, logstore, shardHash, topic, source, std::move(logs), nullptr, true);
}
base::Error Producer::HashSendLogWithCallBack(const std::string& project,
                                              const std::string& logstore,
                                              const std::string& shardHash,
                                              const std::string& topic, const std::string& source,
                                              Log log, CallBackPtr callback) {
  std::vector<Log> logs;
  logs.push_back(std::move(log));
  return send(project, logstore, shardHash, topic, source, std::move(logs), std::move(callback),
              true);
}
base::Error Producer::HashSendLogListWithCallBack(const std::string& project,
                                                  const std::string& logstore,
                                                  const std::string& shardHash,
                                                  const std::string& topic,
                                                  const std::string& source, std::vector<Log> logs,
                                                  CallBackPtr callback) {
  return send(project, logstore, shardHash, topic, source, std::move(logs), std::move(callback),
              true);
}

// Builds a batch that is not yet in the map and not yet counted; the caller does both under the
// accumulator's lock.
Producer::BatchPtr Producer::newBatch(std::vector<Log> logs, CallBackPtr callback,
                                      const std::string& project, const std::string& logstore,
                                      const std::string& topic, const std::string& source,
                                      const std::string& shardHash) {
  const ProducerConfig& c = *producerConfig_;
  auto b = std::make_shared<Batch>();
  b->logGroup.Logs = std::move(logs);
  b->logGroup.Topic = topic;
  b->logGroup.Source = source;
  b->baseRetryBackoffMs = c.BaseRetryBackoffMs;
  b->maxRetryIntervalInMs = c.MaxRetryBackoffMs;
  // The age runs from the first records. Those that join later do not extend it, so a busy batch
  // is still flushed on time.
  b->createTimeMs = nowMs();
  b->maxRetryTimes = c.Retries;
  b->maxReservedAttempts = c.MaxReservedAttempts;
  b->project = project;
  b->logstore = logstore;
  if (!shardHash.empty()) b->shardHash = shardHash;
  // Measured once logs, topic and source are in place. This figure is added to the memory count,
  // and finish later subtracts the batch's total, so the two must stay in step.
  b->totalDataSize = static_cast<int64_t>(Size(b->logGroup));
  if (callback) b->callBackList.push_back(std::move(callback));
  return b;
}

// Picks the batch, makes sure there is room and stores the records while holding one lock. When it
// returns an error nothing was taken, and the callback is not called.
base::Error Producer::send(const std::string& project, const std::string& logstore,
                           std::string shardHash, const std::string& topic,
                           const std::string& source, std::vector<Log> logs, CallBackPtr callback,
                           bool hashed) {
  const ProducerConfig& c = *producerConfig_;
  if (hashed) {
    if (c.AdjustShargHash) {
      auto adjusted = AdjustHash(shardHash, buckets_);
      if (!adjusted) return adjusted.error();
      shardHash = std::move(*adjusted);
    } else {
      // Without the adjustment the caller's hash does not route: the records go as by the
      // plain operations.
      shardHash.clear();
    }
  } else {
    shardHash.clear();
  }
  // The key holds the adjusted hash, so callers whose hashes fall into the same bucket share a
  // batch if the other parts agree too.
  const std::string key = project + "|" + logstore + "|" + topic + "|" + shardHash + "|" + source;
  const int64_t logEstimate = estimate(logs);
  // Set before the lock is taken, so time spent waiting for the lock counts against the limit. For
  // a negative MaxBlockSec the value goes unused.
  const auto blockDeadline = clock_.SteadyNow() + std::chrono::seconds(std::max(c.MaxBlockSec, 0));

  std::unique_lock lock(accumulatorLock_);
  // Room is checked and taken in one step under the accumulator's lock, so that callers
  // released together cannot take the producer beyond its bound.
  enum class Action { AddStay, AddSend, SendNew, New } action;
  int64_t needed = 0;
  BatchPtr batch;
  // Waiting for memory releases the lock, and meanwhile the mover may flush the batch or a close
  // may begin. Each round therefore looks up the batch and chooses the action afresh.
  for (;;) {
    if (shutDownFlag_) {
      lock.unlock();
      LogAt(logger_, "warn",
            {"msg", "Producer has started and shut down and cannot write to new logs"});
      return base::NewError("Producer has started and shut down and cannot write to new logs");
    }
    auto it = logGroupData_.find(key);
    batch = it == logGroupData_.end() ? nullptr : it->second;
    if (!batch) {
      action = Action::New;
    } else {
      int64_t s = batch->totalDataSize + logEstimate;
      auto n = static_cast<int64_t>(batch->logGroup.Logs.size());
      // With the default size of 524,288, a sum of 600,000 lets the records join and sends the
      // batch at once. A sum of 5,242,880 or more sends the old batch without them and starts a
      // new one, which a full record count does as well. A sum of exactly 524,288 stays open.
      if (s > c.MaxBatchSize && s < kMaxBatchSizeLimit && n + 1 <= c.MaxBatchCount) {
        action = Action::AddSend;
      } else if (s > c.MaxBatchSize || n + 1 > c.MaxBatchCount) {
        action = Action::SendNew;
      } else {
        action = Action::AddStay;
      }
    }
    if (action == Action::AddStay || action == Action::AddSend) {
      needed = logEstimate;
    } else {
      // The encoded size of the group the new batch will hold.
      LogGroup head;
      head.Topic = topic;
      head.Source = source;
      size_t n = Size(head);
      // Worked out from the parts, because the logs must stay with this call until room is
      // certain.
      for (const Log& l : logs) n += EncodedFieldSize(Size(l));
      needed = static_cast<int64_t>(n);
    }
    int64_t total = producerLogGroupSize_.load();
    // With nothing held, a request passes even if it alone exceeds the bound, since no waiting
    // could make it fit. Otherwise it must fit: with a bound of 1000 and 900 held, a request of
    // 200 waits until at most 800 are held.
    if (total == 0 || total + needed <= c.TotalSizeLnBytes) break;
    bool timedOut =
        c.MaxBlockSec == 0 || (c.MaxBlockSec > 0 && clock_.SteadyNow() >= blockDeadline);
    if (timedOut) {
      lock.unlock();
      LogAt(logger_, "error", {"msg", "Over producer set maximum blocking time"});
      return ErrTimeoutExecption;
    }
    // Woken when memory is released, or by Wake; the clock is read again at least every
    // 100 ms so a fake clock that moved is noticed.
    memCv_.wait_for(lock, milliseconds(100));
  }

  switch (action) {
    // A new batch stays open whatever its size; a later send for the same key or the mover hands
    // it on.
    case Action::New:
      LogAt(logger_, "debug", {"msg", "Create a new ProducerBatch"});
      batch = newBatch(std::move(logs), std::move(callback), project, logstore, topic, source,
                       shardHash);
      addMemory(batch->totalDataSize);
      logGroupData_[key] = batch;
      break;
    case Action::AddStay:
    case Action::AddSend:
      // The batch and the global count grow by the same estimate, so that finish gives back
      // exactly what was taken.
      batch->totalDataSize += logEstimate;
      addMemory(logEstimate);
      for (Log& l : logs) batch->logGroup.Logs.push_back(std::move(l));
      // One callback is kept for each sending call, not for each record, and it hears the outcome
      // of the whole batch.
      if (callback) batch->callBackList.push_back(std::move(callback));
      if (action == Action::AddSend) innerSendToServer(key, batch);
      break;
    case Action::SendNew: {
      innerSendToServer(key, batch);
      LogAt(logger_, "debug", {"msg", "Create a new ProducerBatch"});
      BatchPtr fresh = newBatch(std::move(logs), std::move(callback), project, logstore, topic,
                                source, shardHash);
      addMemory(fresh->totalDataSize);
      logGroupData_[key] = fresh;
      break;
    }
  }
  return {};
}

// The caller must hold accumulatorLock_. Queueing and erasing under it mean that no other call can
// add records to a batch a sender may already be reading.
void Producer::innerSendToServer(const std::string& key, const BatchPtr& batch) {
  LogAt(logger_, "debug", {"msg", "Send producerBatch to IoWorker from logAccumulator"});
  addTask(batch);
  logGroupData_.erase(key);
}

// ---- pool, senders, retry queue, mover ----

void Producer::addTask(BatchPtr batch) {
  {
    // Often taken while accumulatorLock_ is held. Code holding poolMu_ must therefore never ask
    // for accumulatorLock_, or the two could deadlock.
    std::lock_guard lock(poolMu_);
    queue_.push_back(std::move(batch));
  }
  poolCv_.notify_one();
}

// Takes the finished senders, or all of them, out of the list, so that ended threads do not pile
// up while the producer runs.
void Producer::reapSenders(bool all) {
  std::list<Sender> finished;
  {
    std::lock_guard lock(slotMu_);
    for (auto it = senders_.begin(); it != senders_.end();) {
      if (all || it->done->load()) {
        // The iterator steps on before its node moves to the other list, so the loop carries on in
        // senders_.
        finished.splice(finished.end(), senders_, it++);
      } else {
        ++it;
      }
    }
  }
  // A sender still running needs slotMu_ to give back its slot, so joining it with that lock held
  // would deadlock.
  finished.clear();  // joins them, outside the lock
}

void Producer::poolRun() {
  const int64_t slots = producerConfig_->MaxIoWorkerCount;
  for (;;) {
    BatchPtr batch;
    {
      std::unique_lock lock(poolMu_);
      // The stop flag counts only when the queue is empty, so everything queued before the stop
      // still gets a sender. The flag is set without poolMu_, and the 100 ms limit covers a
      // notification that falls just before the wait.
      if (queue_.empty()) {
        if (threadPoolShutDownFlag_) break;
        poolCv_.wait_for(lock, milliseconds(100),
                         [&] { return !queue_.empty() || threadPoolShutDownFlag_.load(); });
        continue;
      }
      batch = std::move(queue_.front());
      queue_.pop_front();
    }
    ++taskCount_;
    // Must stand before slotMu_ is locked below, because reapSenders takes the same mutex, which
    // is not recursive.
    reapSenders(false);
    std::unique_lock lock(slotMu_);
    // Only one batch at a time waits here for a slot; the others stay in queue_ in their order.
    slotCv_.wait(lock, [&] { return inFlight_ < slots; });
    ++inFlight_;
    ioWorkerWaitGroup_.Add(1);
    auto done = std::make_shared<std::atomic<bool>>(false);
    senders_.push_back(Sender{std::jthread([this, batch, done] {
                                sendToServer(batch);
                                {
                                  // The slot is given back after sendToServer returns, so
                                  // callbacks run inside it: a slow callback holds up other sends
                                  // once all slots are taken.
                                  std::lock_guard l(slotMu_);
                                  --inFlight_;
                                }
                                slotCv_.notify_all();
                                --taskCount_;
                                done->store(true);
                                ioWorkerWaitGroup_.Done();
                              }),
                              done});
  }
  LogAt(logger_, "info", {"msg", "All cache tasks in the thread pool have been successfully sent"});
  ioThreadPoolWaitGroup_.Done();
}

void Producer::finish(Batch& batch, bool success) {
  // Released before the callbacks run, so a callback that sends new records can use the room. Each
  // batch must come through here once only, or the memory count drifts.
  addMemory(-batch.totalDataSize);
  for (const CallBackPtr& cb : batch.callBackList) {
    if (success) {
      cb->Success(batch.result);
    } else {
      cb->Fail(batch.result);
    }
  }
}

void Producer::addErrorMessageToBatchAttempt(Batch& batch, const base::Error& err, bool retryInfo,
                                             int64_t beginMs) {
  // An error that did not come from the service has no request id or code of its own; it is
  // recorded under kClientErrorCode with its text as the message.
  const Error* e = AsServiceError(err);
  std::string requestId = e ? e->RequestID : "";
  std::string code = e ? e->Code : kClientErrorCode;
  std::string message = e ? e->Message : err.Text();
  // Limits the stored attempts, not the tries. With a limit of 3, the fourth failure is counted
  // but not stored, and the getters of Result go on reporting the third.
  if (batch.attemptCount < batch.maxReservedAttempts) {
    if (retryInfo) {
      LogAt(logger_, "info",
            {"msg", "sendToServer failed,start retrying", "retry times",
             std::to_string(batch.attemptCount), "requestId", requestId, "error code", code,
             "error message", message});
    }
    int64_t now = nowMs();
    batch.result.attemptList.push_back(
        Attempt{false, requestId, code, message, now, now - beginMs});
  }
  batch.result.successful = false;
  ++batch.attemptCount;
}

void Producer::excuteFailedCallback(Batch& batch) {
  LogAt(logger_, "info", {"msg", "sendToServer failed,Execute failed callback function"});
  finish(batch, false);
}

// Makes one attempt and settles what follows: success, final failure or another try. On the retry
// path the batch keeps its memory and its callbacks stay silent.
void Producer::sendToServer(const BatchPtr& batch) {
  LogAt(logger_, "debug", {"msg", "ioworker send data to server"});
  const int64_t beginMs = nowMs();
  base::Error err = batch->shardHash
                        ? client_->PostLogStoreLogs(batch->project, batch->logstore,
                                                    batch->logGroup, batch->shardHash)
                        : client_->PutLogs(batch->project, batch->logstore, batch->logGroup);
  if (!err) {
    LogAt(logger_, "debug", {"msg", "sendToServer suecssed,Execute successful callback function"});
    if (batch->attemptCount < batch->maxReservedAttempts) {
      int64_t now = nowMs();
      batch->result.attemptList.push_back(Attempt{true, "", "", "", now, now - beginMs});
    }
    batch->result.successful = true;
    finish(*batch, true);
    return;
  }
  // Tested before the retry rules: once a close has begun, a failure is final however many tries
  // are left.
  if (retryQueueShutDownFlag_) {
    addErrorMessageToBatchAttempt(*batch, err, false, beginMs);
    finish(*batch, false);
    return;
  }
  LogAt(logger_, "info", {"msg", "sendToServer failed", "error", err.Text()});
  const Error* e = AsServiceError(err);
  // Only service errors carry a status to look up; a client error goes on to the retry count.
  if (e && noRetryStatusCodeMap_.contains(e->HTTPCode)) {
    addErrorMessageToBatchAttempt(*batch, err, false, beginMs);
    excuteFailedCallback(*batch);
    return;
  }
  if (batch->attemptCount < batch->maxRetryTimes) {
    addErrorMessageToBatchAttempt(*batch, err, true, beginMs);
    // The count was raised just above, so it is at least 1 and the first shift is 0. The upper
    // limit of 62 keeps the shift within a signed 64-bit value, and the product is a double
    // because it could overflow an integer.
    int shift = std::min(batch->attemptCount - 1, 62);
    double backOff =
        static_cast<double>(batch->baseRetryBackoffMs) * static_cast<double>(1LL << shift);
    int64_t now = nowMs();
    // By default the waits are 100, 200, 400 ms and so on up to 25,600 after the ninth failure;
    // the tenth would give 51,200 and is cut to 50,000.
    batch->nextRetryMs = backOff < static_cast<double>(batch->maxRetryIntervalInMs)
                             ? now + static_cast<int64_t>(backOff)
                             : now + batch->maxRetryIntervalInMs;
    LogAt(logger_, "debug",
          {"msg", "Submit to the retry queue after meeting the retry criteria。"});
    // The due time must be set before this call, as the heap is ordered by it. Afterwards the
    // mover may pass the batch to another sender, so it is not touched again here.
    sendToRetryQueue(batch);
    return;
  }
  addErrorMessageToBatchAttempt(*batch, err, false, beginMs);
  excuteFailedCallback(*batch);
}

namespace {
bool laterRetry(const Producer::BatchPtr& a, const Producer::BatchPtr& b);
}

void Producer::sendToRetryQueue(BatchPtr batch) {
  if (!batch) return;
  LogAt(logger_, "debug", {"msg", "Send to retry queue"});
  std::lock_guard lock(retryMu_);
  retryQueue_.push_back(std::move(batch));
  std::push_heap(retryQueue_.begin(), retryQueue_.end(), laterRetry);
}

// taskCount_ includes a batch the pool thread has taken but that still waits for a slot.
size_t Producer::PendingSends() {
  std::lock_guard lock(poolMu_);
  return queue_.size() + static_cast<size_t>(taskCount_.load());
}

size_t Producer::RetryQueueSize() {
  std::lock_guard lock(retryMu_);
  return retryQueue_.size();
}

std::vector<Producer::BatchPtr> Producer::getRetryBatch(bool all) {
  std::vector<BatchPtr> out;
  int64_t now = nowMs();
  std::lock_guard lock(retryMu_);
  // The earliest batch is in front, so the first one not yet due ends the loop. The test is
  // strict: a batch due at 5000 is taken from 5001 on. With `all` set, due times are ignored.
  while (!retryQueue_.empty() && (all || retryQueue_.front()->nextRetryMs < now)) {
    // pop_heap only moves the earliest batch to the back of the vector, from where it is taken
    // out. It needs the same comparison as push_heap.
    std::pop_heap(retryQueue_.begin(), retryQueue_.end(), laterRetry);
    out.push_back(std::move(retryQueue_.back()));
    retryQueue_.pop_back();
  }
  return out;
}

// Each pass flushes aged batches, queues due retries and then sleeps until the next open batch
// comes of age, at most LingerMs. Retry times do not shorten the sleep, so a back-off is a
// minimum: the batch goes out on the first pass after it.
void Producer::moverRun() {
  const int64_t lingerMs = producerConfig_->LingerMs;
  while (!moverShutDownFlag_) {
    int64_t sleepMs = lingerMs;
    int64_t now = nowMs();
    size_t open = 0;
    {
      std::lock_guard lock(accumulatorLock_);
      open = logGroupData_.size();
      for (auto it = logGroupData_.begin(); it != logGroupData_.end();) {
        // The time left: a batch made at 10,000 with a linger of 2000 has 500 left at 11,500, and
        // the sleep shrinks to that.
        int64_t t = it->second->createTimeMs + lingerMs - now;
        if (t <= 0 && nowMs() - it->second->createTimeMs >= lingerMs) {
          LogAt(logger_, "debug", {"msg", "mover groutine execute sent producerBatch to IoWorker"});
          addTask(it->second);
          it = logGroupData_.erase(it);
          continue;
        }
        if (t > 0 && t < sleepMs) sleepMs = t;
        ++it;
      }
    }
    if (open == 0) {
      LogAt(logger_, "debug",
            {"msg", "No data time in map waiting for user configured RemainMs parameter values"});
      sleepMs = lingerMs;
    }
    auto retries = getRetryBatch(false);
    if (!retries.empty()) {
      for (auto& b : retries) addTask(std::move(b));
      // Goes round again without sleeping, since time has passed and other batches may have come
      // due.
      continue;
    }
    std::unique_lock lock(moverMu_);
    // A wake that arrived during the pass is still marked in moverWoken_, so the wait ends at
    // once. The mark is cleared while moverMu_ is held.
    moverCv_.wait_for(lock, milliseconds(sleepMs),
                      [&] { return moverWoken_ || moverShutDownFlag_.load(); });
    moverWoken_ = false;
  }
  {
    // On the way out, open batches are queued whatever their age, and the waiting retries below
    // whatever their due time.
    std::lock_guard lock(accumulatorLock_);
    for (auto& [key, batch] : logGroupData_) addTask(batch);
    logGroupData_.clear();
  }
  for (auto& b : getRetryBatch(true)) addTask(std::move(b));
  LogAt(logger_, "info", {"msg", "mover thread closure complete"});
  // Comes last because a close takes it as the sign that the mover will queue nothing more, and
  // then lets the pool thread stop.
  moverWaitGroup_.Done();
}

namespace {
// Heap order of the retry queue: the smallest nextRetryMs on top.
bool laterRetry(const Producer::BatchPtr& a, const Producer::BatchPtr& b) {
  // The standard heap functions keep the largest element in front, so the comparison is turned
  // round: of 300 and 100, 100 comes first.
  return a->nextRetryMs > b->nextRetryMs;
}
}  // namespace

}  // namespace logservicesdk::producer
