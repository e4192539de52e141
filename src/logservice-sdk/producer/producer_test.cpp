/*
 * Pushes logs through a real Producer into a fake log service and checks what arrives: how batches
 * close, how failures are retried, how memory stays bounded and what closing does. Most tests
 * build a Fixture, adjust its fake and config, call start(), send, and then move a fake clock, so
 * lingering and back-offs pass without real waiting. Sends finish on other threads, so results are
 * polled for with a time limit before they are compared.
 */
#include "logservice-sdk/producer/producer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fakes/log_service/fake_log_service.h"
#include "support/wait.h"

namespace logservicesdk::producer {
namespace {

using namespace std::chrono_literals;
using fakes::log_service::FakeLogService;
using fakes::log_service::Reply;

// Polls `pred` until it holds or `timeout` passes.
using testsupport::Eventually;

// The value repeats one letter picked by i (27 % 26 = 1 gives 'b'), and Seq holds i itself. Keys
// and values together take valueSize + 11 bytes for a one-digit i, + 12 for two digits; the size
// test below relies on this.
Log record(size_t valueSize, int i = 0) {
  Log l;
  l.Time = 1'700'000'000;
  l.Contents.push_back({"Message", std::string(valueSize, static_cast<char>('a' + i % 26)), {}});
  l.Contents.push_back({"Seq", std::to_string(i), {}});
  return l;
}

// Collects results reported from the producer's threads, hence the lock. Tests read the vectors
// without it only after count() has shown that the expected result is in.
class Outcomes final : public CallBack {
 public:
  void Fail(const Result& r) override {
    std::lock_guard lock(mu);
    failed.push_back(r);
  }
  void Success(const Result& r) override {
    std::lock_guard lock(mu);
    succeeded.push_back(r);
  }
  // Counts both kinds, so waiting for one result also ends on an unexpected success, and the check
  // on `failed` then reports it.
  size_t count() {
    std::lock_guard lock(mu);
    return failed.size() + succeeded.size();
  }
  std::mutex mu;  // guards failed and succeeded
  std::vector<Result> failed, succeeded;
};

// Member order matters: config holds a plain pointer to clock, and the producer works with both
// clock and fake. Declared last, producer is released first, while the others still exist.
struct Fixture {
  FakeLogService fake;
  base::FakeClock clock;
  std::shared_ptr<ProducerConfig> config = GetDefaultProducerConfig();
  std::shared_ptr<Producer> producer;

  Fixture() {
    config->Endpoint = fake.endpoint();
    config->AccessKeyID = "id";
    config->AccessKeySecret = "secret";
    config->Clock = &clock;
  }
  // Changes to config belong before this call, since InitProducer takes and corrects it here. The
  // reference stays good only as long as the fixture does.
  Producer& start() {
    producer = Producer::InitProducer(config);
    producer->Start();
    return *producer;
  }
  // Needs start() first, as producer is null until then. Wake comes after the clock has moved, so
  // that the producer looks at the new time.
  void advance(std::chrono::milliseconds d) {
    clock.Advance(d);
    producer->Wake();
  }
  // Gives 0 for a request that has not arrived or carries no log group, so a check fails on the
  // number instead of reading out of range.
  size_t recordsIn(size_t request) {
    auto reqs = fake.Requests();
    return request < reqs.size() && reqs[request].group ? reqs[request].group->Logs.size() : 0;
  }
};

// InitProducer writes its corrections into the caller's config, which is why c is read back
// afterwards. Zeros and a too short linger become defaults, 6,000,000 is cut to 5 MiB, and -1
// retries is kept.
TEST(ProducerConfigTest, CorrectionsAndDefaults) {
  auto c = GetDefaultProducerConfig();
  c->MaxBatchCount = 0;
  c->LingerMs = 50;
  c->Retries = -1;
  c->MaxBatchSize = 6'000'000;
  c->TotalSizeLnBytes = 0;
  c->MaxReservedAttempts = 0;
  auto p = Producer::InitProducer(c);
  EXPECT_EQ(c->MaxBatchCount, 40960);
  EXPECT_EQ(c->LingerMs, 2000);
  EXPECT_EQ(c->Retries, -1);
  EXPECT_EQ(c->MaxBatchSize, 5'242'880);
  EXPECT_EQ(c->TotalSizeLnBytes, 104'857'600);
  EXPECT_EQ(c->MaxReservedAttempts, 11);

  auto f = GetDefaultProducerConfig();
  f->LogFileName = (std::filesystem::temp_directory_path() / "producer_diag.log").string();
  auto q = Producer::InitProducer(f);
  EXPECT_EQ(f->LogMaxSize, 10);
  EXPECT_EQ(f->LogMaxBackups, 10);
}

// Only the leading bits of the hash survive, as many as the bucket count needs. "abc" starts with
// 9, binary 1001: 8 buckets keep three bits, 1000, giving 8; 64 buckets keep six, which leaves the
// 9 whole.
TEST(AdjustHashTest, SpreadsOverTheBuckets) {
  EXPECT_EQ(*AdjustHash("abc", 64), "9" + std::string(31, '0'));
  EXPECT_EQ(*AdjustHash("abc", 8), "8" + std::string(31, '0'));
  EXPECT_EQ(*AdjustHash("abc", 0), std::string(32, '0'));
  for (std::string s : {"x", "user-17", ""}) {
    std::string h = *AdjustHash(s, 64);
    ASSERT_EQ(h.size(), 32u);
    EXPECT_EQ(h.substr(2), std::string(30, '0'));
    // Six bits are the first digit and the top two bits of the second, so the second digit can
    // only be 0, 4, 8 or c.
    EXPECT_NE(std::string("048c").find(h[1]), std::string::npos);
  }
}

TEST(ProducerTest, BatchesCloseAt4096RecordsThenByAge) {
  Fixture f;
  Producer& p = f.start();
  for (int i = 0; i < 4097; ++i) ASSERT_FALSE(p.SendLog("proj", "app", "t", "s", record(10, i)));
  ASSERT_TRUE(f.fake.WaitForAcceptedRecords(4096, 20s));
  EXPECT_EQ(f.recordsIn(0), 4096u);
  // The clock has not moved, so the one record left over cannot have aged out: the first request
  // closed by count alone.
  EXPECT_EQ(f.fake.RequestCount(), 1u);
  f.advance(2000ms);  // the 4097th is 2 s old now
  ASSERT_TRUE(f.fake.WaitForAcceptedRecords(4097, 20s));
  EXPECT_EQ(f.recordsIn(1), 1u);
  auto reqs = f.fake.Requests();
  EXPECT_EQ(reqs[0].group->GetTopic(), "t");
  EXPECT_EQ(reqs[0].group->GetSource(), "s");
}

TEST(ProducerTest, BatchesCloseAbove512KiB) {
  Fixture f;
  Producer& p = f.start();
  const size_t value = 10'000;
  for (int i = 0; i < 60; ++i) ASSERT_FALSE(p.SendLog("proj", "app", "t", "s", record(value, i)));
  ASSERT_TRUE(Eventually([&] { return f.fake.RequestCount() >= 1; }));
  size_t first = f.recordsIn(0);
  // Closed by the log that took it past 512 KiB, at about 52 logs of 10 kB.
  EXPECT_GT(first * (value + 16), 524'288u);
  // With these two bounds per log only 53 fits: 53 * 10,016 = 530,848 is above the limit and 52 *
  // 10,010 = 520,520 below it. The other 7 logs stay open until the clock moves.
  EXPECT_LT((first - 1) * (value + 10), 524'288u);
  f.advance(2000ms);
  ASSERT_TRUE(f.fake.WaitForAcceptedRecords(60, 20s));
}

TEST(ProducerTest, DestinationsKeepTheirOwnBatchesAndHashedSendsRoute) {
  Fixture f;
  Producer& p = f.start();
  ASSERT_FALSE(p.SendLog("proj", "app", "t1", "s", record(5)));
  ASSERT_FALSE(p.SendLog("proj", "app", "t2", "s", record(5)));
  ASSERT_FALSE(p.SendLog("proj", "app", "t1", "s2", record(5)));
  ASSERT_FALSE(p.HashSendLog("proj", "app", "abc", "t1", "s", record(5)));
  f.advance(2000ms);
  ASSERT_TRUE(f.fake.WaitForAcceptedRecords(4, 20s));
  // Topic, source and hash key each separate a batch, so four sends that differ in one of them
  // make four requests of one record.
  EXPECT_EQ(f.fake.RequestCount(), 4u);
  int routed = 0;
  for (const auto& r : f.fake.Requests()) {
    if (r.path == "/logstores/app/shards/route") {
      ++routed;
      EXPECT_EQ(r.query, "key=9" + std::string(31, '0'));
    }
  }
  EXPECT_EQ(routed, 1);
}

TEST(ProducerTest, RetriesBackOffThenFail) {
  Fixture f;
  f.fake.SetDefault(
      Reply{403, {{"x-log-requestid", "rq"}}, R"({"errorCode":"Denied","errorMessage":"no"})"});
  Producer& p = f.start();
  auto outcomes = std::make_shared<Outcomes>();
  ASSERT_FALSE(p.SendLogWithCallBack("proj", "app", "t", "s", record(5), outcomes));
  f.advance(2000ms);
  // Doubles from 100 ms and is capped: 25,600 * 2 = 51,200 becomes 50,000. Ten back-offs after the
  // first attempt make 11 requests.
  const int64_t backOffs[] = {100, 200, 400, 800, 1600, 3200, 6400, 12800, 25600, 50000};
  for (size_t i = 0; i < std::size(backOffs); ++i) {
    // The failed batch waits in the retry queue; once its back-off has passed it goes again.
    ASSERT_TRUE(Eventually([&] {
      // Both conditions are needed. The request count shows that the attempt reached the service,
      // the queue that its failure was handled; moving the clock in between would start the
      // back-off from the later time and leave the batch waiting.
      return f.fake.RequestCount() == i + 1 && p.RetryQueueSize() == 1;
    })) << i;
    f.advance(std::chrono::milliseconds(backOffs[i] + 1));
  }
  ASSERT_TRUE(Eventually([&] { return outcomes->count() == 1; }));
  EXPECT_EQ(f.fake.RequestCount(), 11u);
  ASSERT_EQ(outcomes->failed.size(), 1u);
  const Result& r = outcomes->failed[0];
  EXPECT_FALSE(r.IsSuccessful());
  EXPECT_EQ(r.GetReservedAttempts().size(), 11u);
  EXPECT_EQ(r.GetErrorCode(), "Denied");
  EXPECT_EQ(r.GetRequestId(), "rq");
  // The attempts' times show the back-offs.
  for (size_t i = 1; i < r.attemptList.size(); ++i) {
    EXPECT_GE(r.attemptList[i].TimeStampMs - r.attemptList[i - 1].TimeStampMs, backOffs[i - 1]);
  }
  // Read without polling, so the batch's bytes must already be given back when its callback is
  // seen.
  EXPECT_EQ(p.MemoryInUse(), 0);
}

TEST(ProducerTest, NoRetryAfter400Or404) {
  for (int status : {400, 404}) {
    Fixture f;
    f.fake.SetDefault(Reply{status, {}, R"({"errorCode":"Bad","errorMessage":"no"})"});
    f.config->MaxReservedAttempts = 1;
    Producer& p = f.start();
    auto outcomes = std::make_shared<Outcomes>();
    ASSERT_FALSE(p.SendLogWithCallBack("proj", "app", "t", "s", record(5), outcomes));
    f.advance(2000ms);
    // The clock is not moved again, so a batch put up for retry would never report and this wait
    // would run out.
    ASSERT_TRUE(Eventually([&] { return outcomes->count() == 1; }));
    EXPECT_EQ(outcomes->failed.size(), 1u);
    EXPECT_EQ(outcomes->failed[0].attemptList.size(), 1u);
    EXPECT_EQ(f.fake.RequestCount(), 1u);
  }
}

TEST(ProducerTest, SafeCloseSendsWhatWasTakenAndRefusesMore) {
  Fixture f;
  Producer& p = f.start();
  for (int i = 0; i < 10; ++i) ASSERT_FALSE(p.SendLog("proj", "app", "t", "s", record(5, i)));
  // The clock stands still, so it is closing, not age, that sends the ten logs. The count is read
  // at once: SafeClose has to return after they are delivered.
  p.SafeClose();
  EXPECT_EQ(f.fake.AcceptedRecords(), 10u);
  base::Error err = p.SendLog("proj", "app", "t", "s", record(5));
  EXPECT_EQ(err.Text(), "Producer has started and shut down and cannot write to new logs");
  EXPECT_EQ(p.MemoryInUse(), 0);
}

// The bound holds while the service is down for an hour: callers are refused instead of
// memory growing, batches that used up their retries are released, and shipping resumes once
// the service is back.
TEST(ProducerTest, BoundHoldsWhileTheServiceIsDownForAnHour) {
  Fixture f;
  f.config->MaxBlockSec = 0;
  // Larger batches keep the number of failing sends (and the test's time) small.
  f.config->MaxBatchSize = 4 << 20;
  Producer& p = f.start();
  const int64_t bound = f.config->TotalSizeLnBytes;
  f.fake.Stop();

  size_t taken = 0, refused = 0;
  // Four writers with 500 logs of 64 KiB offer 131,072,000 bytes against a bound of 104,857,600.
  // At most 1,600 of the 2,000 fit, so some must be refused.
  const size_t value = 64 * 1024;
  std::vector<std::jthread> writers;
  std::atomic<size_t> takenAll{0}, refusedAll{0};
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 500; ++i) {
        if (p.SendLog("proj", "app", "t", "s", record(value, w * 1000 + i))) {
          ++refusedAll;
        } else {
          ++takenAll;
        }
      }
    });
  }
  // Destroying the jthreads joins them, so the counters are final before they are read.
  writers.clear();
  taken = takenAll;
  refused = refusedAll;
  EXPECT_GT(refused, 0u);
  EXPECT_GT(taken, 0u);
  EXPECT_LE(p.MemoryPeak(), bound);

  // An hour in steps of ten seconds: every batch fails for good on the way and is released.
  for (int step = 0; step < 360; ++step) {
    f.advance(10s);
    if (step % 30 == 0) {
      (void)p.SendLog("proj", "app", "t", "s", record(value));  // refused or taken, both fine
    }
    ASSERT_LE(p.MemoryInUse(), bound);
  }
  ASSERT_TRUE(Eventually(
      [&] {
        // Keeps moving the clock, because a send that fails late in real time sets its next retry
        // from the time the clock shows then.
        f.advance(10s);
        return p.MemoryInUse() == 0;
      },
      120s))
      << p.MemoryInUse() << " bytes held, " << p.RetryQueueSize() << " batches to retry, "
      << p.PendingSends() << " to send";
  EXPECT_LE(p.MemoryPeak(), bound);

  f.fake.Start();
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(p.SendLog("proj", "app", "t", "s", record(100, i)));
  f.advance(2000ms);
  ASSERT_TRUE(f.fake.WaitForAcceptedRecords(100, 20s));
}

TEST(ProducerTest, NothingBelowTheBoundIsLostWhileTheServiceIsBriefyDown) {
  Fixture f;
  Producer& p = f.start();
  f.fake.Stop();
  const size_t n = 3000;
  for (size_t i = 0; i < n; ++i) {
    ASSERT_FALSE(p.SendLog("proj", "app", "t", "s", record(200, static_cast<int>(i))));
  }
  // Twenty seconds down: the batches fail and wait for their retries.
  f.advance(2s);
  // 3,000 values of 200 bytes exceed 512 KiB, so one batch closes by size and the rest by age.
  ASSERT_TRUE(Eventually([&] { return p.RetryQueueSize() > 0; }));
  // Brings the outage to 20 s. The ten back-offs add up to 101.1 s, so no batch can run out of
  // retries meanwhile.
  for (int step = 0; step < 18; ++step) f.advance(1s);
  EXPECT_EQ(f.fake.AcceptedRecords(), 0u);
  f.fake.Start();
  ASSERT_TRUE(Eventually([&] {
    f.advance(1s);
    return f.fake.AcceptedRecords() >= n;
  }));
  // Equality after the wait for at least n shows that no record was delivered twice.
  EXPECT_EQ(f.fake.AcceptedRecords(), n);
  ASSERT_TRUE(Eventually([&] { return p.MemoryInUse() == 0; }));
}

}  // namespace
}  // namespace logservicesdk::producer

namespace logservicesdk::producer {
namespace {

// A producer that goes away cancels the sends in flight instead of waiting for a service that
// does not answer.
TEST(ProducerTest, GoingAwayCancelsSendsInFlight) {
  FakeLogService fake;
  std::mutex mu;  // guards released
  std::condition_variable cv;
  bool released = false;
  fake.SetJudge([&](const fakes::log_service::ReceivedRequest&) -> std::optional<Reply> {
    std::unique_lock lock(mu);
    cv.wait_for(lock, 60s, [&] { return released; });
    return std::nullopt;
  });
  auto config = GetDefaultProducerConfig();
  config->Endpoint = fake.endpoint();
  config->AccessKeyID = "id";
  config->AccessKeySecret = "secret";
  auto p = Producer::InitProducer(config);
  p->Start();
  // 4096 logs fill a batch by count, so it is sent without waiting for the linger time.
  ASSERT_FALSE(p->SendLogList("proj", "app", "t", "s", std::vector<Log>(4096, record(5))));
  ASSERT_TRUE(Eventually([&] { return p->PendingSends() == 1; }));
  std::atomic<bool> gone{false};
  // The producer is destroyed on a thread of its own, so a destructor that hangs fails the check
  // below instead of blocking the test.
  std::jthread owner([&] {
    p.reset();
    gone = true;
  });
  EXPECT_TRUE(Eventually([&] { return gone.load(); }));
  {
    // Released only after the check, so the producer cannot have gone away because the service
    // answered.
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
}

}  // namespace
}  // namespace logservicesdk::producer
