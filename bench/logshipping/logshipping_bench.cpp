// Log shipping: records per second through the producer into the fake log service on loopback,
// and the cost of one log call on a transfer thread (file core plus remote core).
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "datatransfer/log/file_logger.h"
#include "datatransfer/log/ksv_core.h"
#include "fakes/log_service/fake_log_service.h"
#include "logservice-sdk/producer/producer.h"

namespace {

using namespace std::chrono_literals;
namespace lp = logservicesdk::producer;

logservicesdk::Log record(int i) {
  logservicesdk::Log l;
  l.Time = 1'700'000'000;
  l.Contents = {{"Level", "info", {}},
                {"Timestamp", "2026-12-16 00:00:00.123456789 +0000 UTC m=+1.000000000", {}},
                {"Caller", "worker/file_upload_worker.cpp:120", {}},
                {"Message", "OnPartCompleted", {}},
                {"TaskID", "task-" + std::to_string(i), {}},
                {"PartNumber", std::to_string(i % 10000), {}}};
  return l;
}

// Records per second from four threads until the fake has taken every one.
void BM_ProducerThroughput(benchmark::State& state) {
  fakes::log_service::FakeLogService fake;
  const int perThread = static_cast<int>(state.range(0));
  size_t total = 0;
  for (auto _ : state) {
    auto config = lp::GetDefaultProducerConfig();
    config->Endpoint = fake.endpoint();
    config->AccessKeyID = "AK";
    config->AccessKeySecret = "SK";
    auto p = lp::Producer::InitProducer(config);
    p->Start();
    size_t before = fake.AcceptedRecords();
    {
      std::vector<std::jthread> writers;
      for (int w = 0; w < 4; ++w) {
        writers.emplace_back([&, w] {
          for (int i = 0; i < perThread; ++i) {
            (void)p->SendLog("proj", "app", "host", "10.0.0.1", record(w * perThread + i));
          }
        });
      }
    }
    p->SafeClose();  // sends what is pending at once
    if (!fake.WaitForAcceptedRecords(before + 4 * perThread, 120s)) {
      state.SkipWithError("records missing");
    }
    total += 4 * static_cast<size_t>(perThread);
  }
  state.SetItemsProcessed(static_cast<int64_t>(total));
}
BENCHMARK(BM_ProducerThroughput)
    ->Arg(50'000)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

// One log call with three fields as a transfer thread makes it: `shipping` adds the remote core
// with its producer to the file core.
void BM_LogCall(benchmark::State& state) {
  const bool shipping = state.range(0) != 0;
  fakes::log_service::FakeLogService fake;
  auto dir =
      std::filesystem::temp_directory_path() / ("logshipping-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = datatransfer::log::NewDefaultCore("info", (dir / "datatransfer").string(), 1, 1, 1);
  base::log::LoggerPtr logger;
  std::shared_ptr<datatransfer::log::KsvCore> core;
  if (shipping) {
    auto k = datatransfer::log::NewKsvLogger(file, "info");
    k.core->InitProducer(datatransfer::log::KsvConfig{
        fake.endpoint(), "proj", "app", "", "", []() -> base::Result<logservicesdk::STSToken> {
          return logservicesdk::STSToken{"AK", "SK", "", std::chrono::system_clock::now() + 1h};
        }});
    logger = k.logger;
    core = k.core;
  } else {
    logger = datatransfer::log::NewFileLogger(file);
  }
  int64_t i = 0;
  for (auto _ : state) {
    logger->Infof("OnPartCompleted",
                  {base::log::String("TaskID", "task-1"), base::log::Int64("PartNumber", ++i),
                   base::log::Duration("Cost", 1500us)});
  }
  state.SetItemsProcessed(state.iterations());
  if (core) (void)core->Sync();  // sends what is pending; its error is of no interest here
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);  // a clean-up thread of the file may still be at work
}
// Each thread has a logger of its own (its own file and producer).
BENCHMARK(BM_LogCall)->Arg(0)->Arg(1)->Threads(1)->Threads(4);

}  // namespace

BENCHMARK_MAIN();
