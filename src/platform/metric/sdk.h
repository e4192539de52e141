// The metrics SDK behind the API of metric.h: meters whose instruments aggregate what they are
// given per attribute set, cumulatively from the start; observers read at each collection; and
// the push controller that collects on a thread of its own once per period and hands the
// collection to an exporter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "platform/metric/metric.h"
#include "platform/trace/sdk.h"

namespace platform::metric {

using Resource = trace::Resource;
using InstrumentationLibrary = trace::InstrumentationLibrary;

enum class InstrumentKind {
  Histogram = 0,
  GaugeObserver = 1,
  Counter = 2,
  UpDownCounter = 3,
  CounterObserver = 4,
  UpDownCounterObserver = 5,
};

enum class NumberKind { Int64 = 0, Float64 = 1 };
// "Int64Kind", "Float64Kind", or "Kind(N)" for any other value.
std::string NumberKindText(NumberKind k);

// One measured value: 64 bits read as an integer or as a floating-point number by NumberKind.
struct Number {
  uint64_t bits = 0;
  static Number FromInt64(int64_t v);
  static Number FromFloat64(double v);
  int64_t AsInt64() const;
  double AsFloat64() const;
};

struct Descriptor {
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind = InstrumentKind::Counter;
  NumberKind numberKind = NumberKind::Int64;
};

enum class Temporality { Cumulative = 1, Delta = 2 };

// An aggregation names its kind ("Sum", "Lastvalue", "Histogram", ...) and offers the read
// interfaces of that kind below.
class Aggregation {
 public:
  virtual ~Aggregation() = default;
  virtual std::string Kind() const = 0;
};
class SumReader {
 public:
  virtual ~SumReader() = default;
  virtual base::Result<Number> Sum() const = 0;
};
class LastValueReader {
 public:
  virtual ~LastValueReader() = default;
  virtual base::Result<std::pair<Number, base::Clock::SystemTime>> LastValue() const = 0;
};
struct Buckets {
  std::vector<double> boundaries;
  std::vector<uint64_t> counts;  // one more than boundaries
};
class HistogramReader {
 public:
  virtual ~HistogramReader() = default;
  virtual base::Result<Buckets> Histogram() const = 0;
  virtual base::Result<uint64_t> Count() const = 0;
  virtual base::Result<Number> Sum() const = 0;
};

class MinMaxSumCountReader {
 public:
  virtual ~MinMaxSumCountReader() = default;
  virtual base::Result<Number> Min() const = 0;
  virtual base::Result<Number> Max() const = 0;
  virtual base::Result<Number> Sum() const = 0;
  virtual base::Result<uint64_t> Count() const = 0;
};
struct Point {
  Number number;
  base::Clock::SystemTime time;
};
class PointsReader {
 public:
  virtual ~PointsReader() = default;
  virtual base::Result<std::vector<Point>> Points() const = 0;
};

// The bucket boundaries of histograms when none are given.
const std::vector<double>& DefaultHistogramBoundaries();

struct Record {
  Descriptor descriptor;
  std::vector<Attribute> labels;  // sorted by key
  std::shared_ptr<const Aggregation> aggregation;
  base::Clock::SystemTime startTime;
  base::Clock::SystemTime endTime;
};

using TemporalitySelector = std::function<Temporality(const Descriptor&, std::string_view kind)>;

// The records of one instrumentation library in one collection.
class RecordReader {
 public:
  virtual ~RecordReader() = default;
  // Calls `fn` for each record; stops at the first error it returns and returns it.
  virtual base::Error ForEach(const TemporalitySelector& selector,
                              const std::function<base::Error(const Record&)>& fn) const = 0;
};

// The libraries of one collection.
class LibraryReader {
 public:
  virtual ~LibraryReader() = default;
  virtual base::Error ForEach(
      const std::function<base::Error(const InstrumentationLibrary& library,
                                      std::string_view schemaURL, const RecordReader& records)>& fn)
      const = 0;
};

class MetricExporter {
 public:
  virtual ~MetricExporter() = default;
  virtual base::Error Export(const base::Context& ctx, const Resource* resource,
                             const LibraryReader& libraries) = 0;
  virtual Temporality TemporalityFor(const Descriptor& descriptor, std::string_view kind) const = 0;
};

// What an observer's callback reports into.
class Observation {
 public:
  virtual ~Observation() = default;
  virtual void Observe(Number value, const std::vector<Attribute>& attributes) = 0;
  // Done once the collection's time limit has passed: a callback that may wait checks it.
  virtual const base::Context& Context() const = 0;
};

// A meter of the SDK: the API's up-down counter plus the instruments the host metrics and the
// transfer code need.
class SdkMeter final : public Meter {
 public:
  struct State;
  explicit SdkMeter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  base::Result<Int64UpDownCounterPtr> Int64UpDownCounter(std::string_view name) override;
  // A synchronous instrument of the given descriptor's kind (Counter, UpDownCounter or
  // Histogram); values are added with Record.
  base::Error NewInstrument(const Descriptor& descriptor);
  void Record(std::string_view name, Number value, const std::vector<Attribute>& attributes);
  // An asynchronous instrument (an observer kind) whose callback runs at each collection.
  base::Error NewObserver(const Descriptor& descriptor, std::function<void(Observation&)> callback);

 private:
  std::shared_ptr<State> state_;
};

struct PushControllerOptions {
  std::shared_ptr<MetricExporter> exporter;
  std::shared_ptr<const Resource> resource = std::make_shared<Resource>();
  std::chrono::nanoseconds period = std::chrono::seconds(30);
  std::chrono::nanoseconds collectTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds pushTimeout = std::chrono::seconds(10);
  const base::Clock* clock = &base::RealClock();
};

// The meter provider of the SDK that pushes its collections to an exporter.
class PushController final : public MeterProvider {
 public:
  explicit PushController(PushControllerOptions options);
  ~PushController() override;
  PushController(const PushController&) = delete;
  PushController& operator=(const PushController&) = delete;

  MeterPtr GetMeter(std::string_view instrumentationName,
                    std::string_view instrumentationVersion) override;
  std::shared_ptr<SdkMeter> Meter(std::string_view name, std::string_view version = "");

  // Starts the thread that collects and pushes once per period. A collection is given
  // collectTimeout: observers not yet run when it has passed are skipped for that collection
  // and the skip goes to the error handler; the push is given pushTimeout.
  base::Error Start();
  // Stops the thread, then collects and pushes one last time.
  base::Error Stop();
  // One collection and push, as the thread does it.
  base::Error CollectAndPush();

 private:
  void run(std::stop_token stop);

  const PushControllerOptions options_;
  const base::Clock::SystemTime startTime_;
  std::mutex mu_;  // guards meters_ and running_
  std::map<std::pair<std::string, std::string>, std::shared_ptr<SdkMeter>> meters_;
  std::map<std::pair<std::string, std::string>, std::shared_ptr<SdkMeter::State>> states_;
  bool running_ = false;
  std::mutex pushMu_;  // one collection at a time
  std::condition_variable_any wake_;
  std::jthread thread_;
};

}  // namespace platform::metric
