/*
 * Checks that measurements made before a provider is installed vanish and that later ones arrive
 * with exact values and attributes. A recording provider stands in for the exporting one and lists
 * each addition by instrument. The order matters: the instruments are first requested with no
 * recording provider installed, so they have to reach the one installed afterwards.
 */
#include "datatransfer/metrics/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/metric/metric.h"

namespace datatransfer::metrics {
namespace {

namespace metric = platform::metric;

// An exporting provider as far as these tests need one: every addition, by instrument.
class RecordingProvider : public metric::MeterProvider,
                          public metric::Meter,
                          public std::enable_shared_from_this<RecordingProvider> {
 public:
  // One call of Add: the instrument's name, the signed amount and the attributes in the order
  // given, which the comparisons below depend on.
  struct Added {
    std::string instrument;
    int64_t value;
    std::vector<metric::Attribute> attributes;
  };
  class counter : public metric::Int64UpDownCounter {
   public:
    // Holds a plain pointer to the provider, so the provider must outlive any use of the counter.
    counter(RecordingProvider* p, std::string name) : p_(p), name_(std::move(name)) {}
    void Add(const base::Context&, int64_t value,
             const std::vector<metric::Attribute>& attributes) override {
      std::lock_guard lock(p_->mu);
      p_->added.push_back({name_, value, attributes});
    }

   private:
    RecordingProvider* p_;
    std::string name_;
  };

  metric::MeterPtr GetMeter(std::string_view name, std::string_view version) override {
    std::lock_guard lock(mu);
    meters.emplace_back(std::string(name) + "@" + std::string(version));
    // Provider and meter are one object. The returned pointer refers to its meter side and shares
    // ownership of the whole, so holding the meter keeps the provider alive. shared_from_this
    // needs an object already owned by a shared_ptr, hence make_shared in the test.
    return std::shared_ptr<metric::Meter>(shared_from_this(), this);
  }
  base::Result<metric::Int64UpDownCounterPtr> Int64UpDownCounter(std::string_view name) override {
    return std::make_shared<counter>(this, std::string(name));
  }

  std::mutex mu;  // guards added and meters
  std::vector<Added> added;
  std::vector<std::string> meters;
};

// The singleton is made once per process, so one test covers the life of the metrics: nothing
// before telemetry starts, everything after.
TEST(Metrics, RecordNothingUntilAProviderIsInstalledThenEverything) {
  // The values must have the exact types the code casts to: std::string for the two ids,
  // TransferAction for the action. A bare literal would be read as missing.
  base::Context workerCtx = base::Context::WithValue(
      base::Context::WithValue(
          base::Context::WithValue(base::Context::Background(), "DomainID", std::string("d1")),
          "UserID", std::string("u1")),
      "Action", model::ActionDownload);

  // No export yet: no effect, no failure, also from many threads at once.
  {
    // Eight threads race for the first use of the metrics. Leaving the block joins them, so no
    // early measurement can slip in after the provider is installed and upset the count of five.
    std::vector<std::jthread> threads;
    for (int i = 0; i < 8; i++) {
      threads.emplace_back([&] {
        RecordSpeed(base::Context::Background(), "d1", "u1", model::ActionUpload, "t", "a", 1, 5);
        AddWorkerCount(workerCtx, "", 1);
      });
    }
  }

  auto provider = std::make_shared<RecordingProvider>();
  metric::SetMeterProvider(provider);
  RecordSpeed(base::Context::Background(), "d1", "u1", model::ActionUpload, "task-1", "act-1", 3,
              4096);
  // 7 is no known action. The measurement must still be recorded, with an empty action text.
  RecordSpeed(base::Context::Background(), "d1", "u1", model::TransferAction{7}, "task-1", "act-1",
              4, 1);
  AddWorkerCount(workerCtx, "", 1);
  AddWorkerCount(workerCtx, "", -1);
  AddWorkerCount(base::Context::Background(), "scan", 1);  // a context without the values

  std::lock_guard lock(provider->mu);
  ASSERT_FALSE(provider->meters.empty());
  // The meter is identified by name and version, joined here with "@" for a single comparison.
  for (const auto& m : provider->meters) EXPECT_EQ(m, "datatransfer@0.0.1");
  // Two speeds and three worker counts; the sixteen calls made by the threads must not show up.
  ASSERT_EQ(provider->added.size(), 5u) << "measurements before the provider are dropped";
  using A = std::vector<metric::Attribute>;
  EXPECT_EQ(provider->added[0].instrument, "transfer_speed");
  EXPECT_EQ(provider->added[0].value, 4096);
  EXPECT_EQ(provider->added[0].attributes, (A{{"DomainID", std::string("d1")},
                                              {"userID", std::string("u1")},
                                              {"Action", std::string("upload")},
                                              {"TaskID", std::string("task-1")},
                                              {"ActionID", std::string("act-1")},
                                              {"PartNumber", int64_t{3}}}));
  // Index 2 is the "Action" attribute, third in the order RecordSpeed writes them.
  EXPECT_EQ(provider->added[1].attributes[2], (metric::Attribute{"Action", std::string("")}));
  EXPECT_EQ(provider->added[2].instrument, "worker");
  const A workerAttrs{{"DomainID", std::string("d1")},
                      {"userID", std::string("u1")},
                      {"Action", std::string("download")},
                      {"WorkerType", std::string("")}};
  EXPECT_EQ(provider->added[2].attributes, workerAttrs);
  EXPECT_EQ(provider->added[3].attributes, workerAttrs) << "+1 and -1 on one series";
  // A worker that started and ended leaves the sum at zero.
  EXPECT_EQ(provider->added[2].value + provider->added[3].value, 0);
  // Missing context values are sent as empty strings, so the attribute set keeps its four keys.
  EXPECT_EQ(provider->added[4].attributes, (A{{"DomainID", std::string("")},
                                              {"userID", std::string("")},
                                              {"Action", std::string("")},
                                              {"WorkerType", std::string("scan")}}));
  metric::SetMeterProvider(nullptr);
}

}  // namespace
}  // namespace datatransfer::metrics
