/*
 * Keeps measurements in memory and pushes them to an exporter, periodically or on demand. Recorded
 * values go straight into a per-attribute-set aggregator under the meter's lock, while observers
 * are run at collection time to report their current state. A collection copies the aggregators
 * into records, groups these by meter and hands them to the exporter. Meters and their counters
 * share one state per name and version, which the controller also holds for collecting. The
 * controller's own lock guards its maps and running flag and is released before observers or the
 * exporter run.
 */
#include "platform/metric/sdk.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>

#include "base/time/time.h"

namespace platform::metric {

// The bits carry no type: the descriptor's number kind must be kept beside them and used for
// reading back. An int64 of -1 is stored as all ones and returns as -1.
Number Number::FromInt64(int64_t v) { return Number{static_cast<uint64_t>(v)}; }
Number Number::FromFloat64(double v) { return Number{std::bit_cast<uint64_t>(v)}; }
int64_t Number::AsInt64() const { return static_cast<int64_t>(bits); }
double Number::AsFloat64() const { return std::bit_cast<double>(bits); }

std::string NumberKindText(NumberKind k) {
  switch (k) {
    case NumberKind::Int64:
      return "Int64Kind";
    case NumberKind::Float64:
      return "Float64Kind";
  }
  // Reached for a value outside the enumeration, which a cast can produce; a 7 gives "Kind(7)".
  return "Kind(" + std::to_string(static_cast<int>(k)) + ")";
}

const std::vector<double>& DefaultHistogramBoundaries() {
  // The values must stay in ascending order, since the histogram finds its bucket by binary
  // search.
  static const std::vector<double> b{0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10};
  return b;
}

namespace {

// Floating-point values have to be decoded before adding. Integers can be added as raw bits,
// because two's complement makes -3 + 5 come out as 2 in unsigned arithmetic too.
Number add(NumberKind kind, Number a, Number b) {
  if (kind == NumberKind::Float64) return Number::FromFloat64(a.AsFloat64() + b.AsFloat64());
  // Wrapping addition: an integer sum that overflows wraps as the counter's own type would.
  return Number{a.bits + b.bits};
}

// Aggregators. Each is changed under its instrument's lock and copied into an immutable
// snapshot for a collection, so exporters read values that no longer change.
class sumAgg final : public Aggregation, public SumReader {
 public:
  explicit sumAgg(NumberKind kind) : kind_(kind) {}
  std::string Kind() const override { return "Sum"; }
  base::Result<Number> Sum() const override { return value_; }
  // Recorded values are changes and are added up here; observed totals replace the value through
  // Set.
  void Add(Number v) { value_ = add(kind_, value_, v); }
  void Set(Number v) { value_ = v; }

 private:
  NumberKind kind_;
  Number value_;
};

class lastValueAgg final : public Aggregation, public LastValueReader {
 public:
  std::string Kind() const override { return "Lastvalue"; }
  base::Result<std::pair<Number, base::Clock::SystemTime>> LastValue() const override {
    return std::pair{value_, time_};
  }
  void Set(Number v, base::Clock::SystemTime t) {
    value_ = v;
    time_ = t;
  }

 private:
  Number value_;
  base::Clock::SystemTime time_{};
};

class histogramAgg final : public Aggregation, public HistogramReader {
 public:
  explicit histogramAgg(NumberKind kind) : kind_(kind) {
    buckets_.boundaries = DefaultHistogramBoundaries();
    // One count more than there are boundaries: the last bucket takes values from the highest
    // boundary upwards, so 11 boundaries give 12 buckets.
    buckets_.counts.assign(buckets_.boundaries.size() + 1, 0);
  }
  std::string Kind() const override { return "Histogram"; }
  base::Result<Buckets> Histogram() const override { return buckets_; }
  base::Result<uint64_t> Count() const override { return count_; }
  base::Result<Number> Sum() const override { return sum_; }
  void Add(Number v) {
    const double x = kind_ == NumberKind::Float64 ? v.AsFloat64() : double(v.AsInt64());
    // A value equal to a boundary belongs to the bucket above it: buckets are [b[i-1], b[i]).
    const auto it = std::upper_bound(buckets_.boundaries.begin(), buckets_.boundaries.end(), x);
    // The index of the first boundary greater than the value is the bucket's index. For 0.25 that
    // boundary is 0.5 at index 6, so the value counts in [0.25, 0.5); 10 finds none and lands in
    // the last bucket, index 11.
    ++buckets_.counts[it - buckets_.boundaries.begin()];
    ++count_;
    sum_ = add(kind_, sum_, v);
  }

 private:
  NumberKind kind_;
  Buckets buckets_;
  uint64_t count_ = 0;
  Number sum_;
};

using aggregator = std::variant<sumAgg, lastValueAgg, histogramAgg>;

// The number kind is fixed here for the life of the series. Kinds not named below, including the
// two observed counters, are kept as sums.
aggregator newAggregator(const Descriptor& d) {
  switch (d.kind) {
    case InstrumentKind::Histogram:
      return histogramAgg(d.numberKind);
    case InstrumentKind::GaugeObserver:
      return lastValueAgg();
    default:
      return sumAgg(d.numberKind);
  }
}

// Divides the kinds between NewObserver, which demands a callback, and NewInstrument, which
// refuses these kinds.
bool isObserver(InstrumentKind k) {
  return k == InstrumentKind::GaugeObserver || k == InstrumentKind::CounterObserver ||
         k == InstrumentKind::UpDownCounterObserver;
}

// Orders attribute lists by key, then value, element by element, with a list before any longer one
// it begins. Lists with the same attributes in another order count as different, so keys must pass
// through sorted first.
struct attrsLess {
  bool operator()(const std::vector<Attribute>& a, const std::vector<Attribute>& b) const {
    return std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(), [](const Attribute& x, const Attribute& y) {
          return std::tie(x.key, x.value) < std::tie(y.key, y.value);
        });
  }
};

std::vector<Attribute> sorted(std::vector<Attribute> attrs) {
  // The sort must be stable: equal keys have to keep the order given, or the last one could not be
  // told from the others.
  std::stable_sort(attrs.begin(), attrs.end(),
                   [](const Attribute& a, const Attribute& b) { return a.key < b.key; });
  // Of equal keys the last one given wins.
  std::vector<Attribute> out;
  for (auto& a : attrs) {
    if (!out.empty() && out.back().key == a.key) {
      // For {b=1, a=2, b=3} the sorted list is a=2, b=1, b=3, and b=3 replaces b=1 here, leaving
      // a=2, b=3.
      out.back() = std::move(a);
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

// A set callback also marks the instrument as an observer: Record ignores such instruments, and
// collect rebuilds their series each time.
struct instrument {
  Descriptor descriptor;
  std::function<void(Observation&)> callback;  // observers only
  std::map<std::vector<Attribute>, aggregator, attrsLess> series;
};

class vectorRecords final : public RecordReader {
 public:
  explicit vectorRecords(std::vector<Record> records) : records_(std::move(records)) {}
  base::Error ForEach(const TemporalitySelector&,
                      const std::function<base::Error(const Record&)>& fn) const override {
    // The selector is not consulted, so what is delivered is the stored cumulative state. The
    // first error from fn ends the walk and is returned.
    for (const auto& r : records_) {
      if (base::Error err = fn(r)) return err;
    }
    return {};
  }

 private:
  std::vector<Record> records_;
};

struct libraryRecords {
  InstrumentationLibrary library;
  vectorRecords records;
};

class vectorLibraries final : public LibraryReader {
 public:
  explicit vectorLibraries(std::vector<libraryRecords> libs) : libs_(std::move(libs)) {}
  base::Error ForEach(
      const std::function<base::Error(const InstrumentationLibrary&, std::string_view,
                                      const RecordReader&)>& fn) const override {
    for (const auto& l : libs_) {
      if (base::Error err = fn(l.library, "", l.records)) return err;
    }
    return {};
  }

 private:
  std::vector<libraryRecords> libs_;
};

}  // namespace

// What is shared between a meter, its counters and the controller's collections. The library and
// clock are set before the state is published and are then read without the lock.
struct SdkMeter::State {
  InstrumentationLibrary library;
  const base::Clock* clock;
  std::mutex mu;  // guards instruments
  // The transparent comparison lets Record look up a string_view without building a string.
  std::map<std::string, instrument, std::less<>> instruments;

  base::Error add(const Descriptor& d, std::function<void(Observation&)> callback) {
    std::lock_guard lock(mu);
    auto it = instruments.find(d.name);
    if (it != instruments.end()) {
      const Descriptor& had = it->second.descriptor;
      // Registering a plain instrument again with the same kinds succeeds and keeps the first
      // descriptor, so a changed unit or description has no effect. An observer under a taken name
      // is refused, as its callback would otherwise be silently lost.
      if (had.kind == d.kind && had.numberKind == d.numberKind && !callback) return {};
      return base::Errorf("metric {} is already registered as another instrument", d.name);
    }
    instruments.emplace(d.name, instrument{d, std::move(callback), {}});
    return {};
  }

  // Runs the observers, then copies every series into records ending at `now`. Observers
  // reached after `ctx` is done are skipped (their series are left out) and named in `skipped`.
  std::vector<metric::Record> collect(const base::Context& ctx, base::Clock::SystemTime start,
                                      base::Clock::SystemTime now,
                                      std::vector<std::string>& skipped) {
    // Held while the callbacks run, so a callback must not record or register on its own meter:
    // the mutex is not recursive. Recording on this meter waits until the collection is done.
    std::lock_guard lock(mu);
    std::vector<metric::Record> out;
    for (auto& [name, inst] : instruments) {
      // The limit is checked between observers and does not interrupt one already running, which
      // can look at Context() itself. Plain instruments are still copied after the limit has
      // passed.
      if (inst.callback && ctx.Err()) {
        inst.series.clear();
        skipped.push_back(name);
        continue;
      }
      if (inst.callback) {
        // An observer reports the whole current state each time: what it no longer reports
        // is gone.
        inst.series.clear();
        // Lives on this stack frame and points at locals, so a callback must not keep the
        // observation after it returns.
        struct into final : Observation {
          instrument* inst;
          base::Clock::SystemTime now;
          const base::Context* ctx;
          const base::Context& Context() const override { return *ctx; }
          void Observe(Number v, const std::vector<Attribute>& attrs) override {
            // An attribute set reported twice in one run finds the existing series. For gauges and
            // sums the later value then replaces the earlier one.
            auto [it, _] = inst->series.try_emplace(sorted(attrs), newAggregator(inst->descriptor));
            std::visit(
                [&](auto& agg) {
                  using T = std::decay_t<decltype(agg)>;
                  if constexpr (std::is_same_v<T, lastValueAgg>) {
                    agg.Set(v, now);
                  } else if constexpr (std::is_same_v<T, sumAgg>) {
                    agg.Set(v);  // observed sums are already cumulative
                  } else {
                    agg.Add(v);
                  }
                },
                it->second);
          }
        } obs;
        obs.inst = &inst;
        obs.now = now;
        obs.ctx = &ctx;
        // A throwing observer does not stop the others. What it reported before the throw stays in
        // its series and is exported.
        try {
          inst.callback(obs);
        } catch (const std::exception& e) {
          trace::HandleError(base::Errorf("metric {} observer: {}", name, e.what()));
        }
      }
      for (const auto& [labels, agg] : inst.series) {
        metric::Record r;
        r.descriptor = inst.descriptor;
        r.labels = labels;
        // Copies the aggregator as its concrete type, so exporters can reach its reader interface
        // with dynamic_cast and later measurements do not alter the record.
        r.aggregation = std::visit(
            [](const auto& a) -> std::shared_ptr<const Aggregation> {
              return std::make_shared<std::decay_t<decltype(a)>>(a);
            },
            agg);
        // The controller's start time, the same in each collection, because the values accumulate
        // from there and are not reset by a push.
        r.startTime = start;
        r.endTime = now;
        out.push_back(std::move(r));
      }
    }
    return out;
  }
};

namespace {

// Holds the instrument's name, not a pointer to it, so each Add looks it up again under the
// meter's lock.
class sdkUpDownCounter final : public Int64UpDownCounter {
 public:
  sdkUpDownCounter(std::shared_ptr<SdkMeter> meter, std::string name)
      : meter_(std::move(meter)), name_(std::move(name)) {}
  void Add(const base::Context&, int64_t value, const std::vector<Attribute>& attrs) override {
    meter_->Record(name_, Number::FromInt64(value), attrs);
  }

 private:
  std::shared_ptr<SdkMeter> meter_;
  std::string name_;
};

}  // namespace

base::Result<Int64UpDownCounterPtr> SdkMeter::Int64UpDownCounter(std::string_view name) {
  Descriptor d{.name = std::string(name),
               .description = "",
               .unit = "",
               .kind = InstrumentKind::UpDownCounter,
               .numberKind = NumberKind::Int64};
  // Asking twice for the same name passes this check, and both counters then add to the same
  // series.
  if (base::Error err = NewInstrument(d)) return std::unexpected(err);
  // The new SdkMeter is a second handle on the same state, so the counter's values appear in the
  // collections of this meter.
  return std::make_shared<sdkUpDownCounter>(std::make_shared<SdkMeter>(state_), d.name);
}

base::Error SdkMeter::NewInstrument(const Descriptor& descriptor) {
  if (isObserver(descriptor.kind)) {
    return base::Errorf("metric {}: an observer needs a callback", descriptor.name);
  }
  return state_->add(descriptor, nullptr);
}

base::Error SdkMeter::NewObserver(const Descriptor& descriptor,
                                  std::function<void(Observation&)> callback) {
  if (!isObserver(descriptor.kind) || !callback) {
    return base::Errorf("metric {}: not an observer", descriptor.name);
  }
  return state_->add(descriptor, std::move(callback));
}

void SdkMeter::Record(std::string_view name, Number value,
                      const std::vector<Attribute>& attributes) {
  std::lock_guard lock(state_->mu);
  auto it = state_->instruments.find(name);
  // An unknown name and an observer are both ignored without an error, since recording has no way
  // to return one.
  if (it == state_->instruments.end() || it->second.callback) return;
  instrument& inst = it->second;
  auto [s, _] = inst.series.try_emplace(sorted(attributes), newAggregator(inst.descriptor));
  std::visit(
      [&](auto& agg) {
        using T = std::decay_t<decltype(agg)>;
        if constexpr (std::is_same_v<T, lastValueAgg>) {
          agg.Set(value, state_->clock->Now());
        } else {
          agg.Add(value);
        }
      },
      s->second);
}

// ---- push controller ----

PushController::PushController(PushControllerOptions options)
    : options_(std::move(options)), startTime_(options_.clock->Now()) {}

PushController::~PushController() {
  // Failures of the last push went to the error handler already.
  (void)Stop();
}

MeterPtr PushController::GetMeter(std::string_view name, std::string_view version) {
  return Meter(name, version);
}

std::shared_ptr<SdkMeter> PushController::Meter(std::string_view name, std::string_view version) {
  std::lock_guard lock(mu_);
  auto key = std::make_pair(std::string(name), std::string(version));
  auto it = meters_.find(key);
  if (it == meters_.end()) {
    // The state is entered in both maps under one lock: states_ feeds the collections, and meters_
    // returns the same meter for a repeated name and version.
    auto state = std::make_shared<SdkMeter::State>();
    state->library = InstrumentationLibrary{key.first, key.second, {}};
    state->clock = options_.clock;
    states_.emplace(key, state);
    it = meters_.emplace(key, std::make_shared<SdkMeter>(state)).first;
  }
  return it->second;
}

base::Error PushController::Start() {
  std::lock_guard lock(mu_);
  if (running_) return base::NewError("metric controller already started");
  // A zero or negative period would make the wait in run end at once and push without pause.
  if (options_.period <= std::chrono::nanoseconds::zero()) {
    return base::NewError("metric controller: the period must be positive");
  }
  running_ = true;
  thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
  return {};
}

base::Error PushController::Stop() {
  {
    // Released before the join below. The worker may be inside CollectAndPush waiting for this
    // same lock, and joining while holding it would deadlock.
    std::lock_guard lock(mu_);
    if (!running_) return {};
    running_ = false;
  }
  thread_.request_stop();
  wake_.notify_all();
  thread_.join();
  // Delivers what was recorded since the last periodic push. The worker has ended by now, and the
  // caller gets the result of this push.
  return CollectAndPush();
}

void PushController::run(std::stop_token stop) {
  std::mutex m;
  std::unique_lock lock(m);
  // The predicate is constantly false, so a notification or spurious wake-up does not end the
  // wait; a stop request or the end of the period does. The local mutex protects nothing and
  // exists because the wait needs a lock. Each period begins after the previous push has finished,
  // so slow pushes stretch the interval.
  while (!wake_.wait_for(lock, stop, options_.period, [] { return false; }) &&
         !stop.stop_requested()) {
    // The error handler has heard of a failure already; the next period tries again.
    (void)CollectAndPush();
  }
}

base::Error PushController::CollectAndPush() {
  // Keeps a manual push and a periodic one from overlapping, so the exporter is not entered twice
  // at once by this controller.
  std::lock_guard push(pushMu_);
  std::vector<std::pair<InstrumentationLibrary, std::shared_ptr<SdkMeter::State>>> states;
  {
    std::lock_guard lock(mu_);
    // Copying the shared pointers lets mu_ go before observers run, so other threads can still
    // obtain meters during a slow collection.
    for (const auto& [key, s] : states_) states.emplace_back(s->library, s);
  }
  // Taken once, so the records of all meters in this push share one end time.
  const auto now = options_.clock->Now();
  std::vector<libraryRecords> libs;
  std::vector<std::string> skipped;
  {
    // One time limit covers the observers of all meters together: a slow one early on can cause
    // those of later meters to be skipped.
    auto [collectCtx, cancelCollect] = base::Context::WithTimeout(
        base::Context::Background(),
        std::chrono::duration_cast<base::Context::Clock::duration>(options_.collectTimeout));
    for (auto& [lib, s] : states) {
      std::vector<Record> records = s->collect(collectCtx, startTime_, now, skipped);
      // A meter without any series is left out, but the exporter is still called when no library
      // remains.
      if (!records.empty()) libs.push_back(libraryRecords{lib, vectorRecords(std::move(records))});
    }
    cancelCollect();
  }
  if (!skipped.empty()) {
    // What was collected in time is still pushed.
    trace::HandleError(base::Errorf("metric collection exceeded its time limit of {}; skipped: {}",
                                    base::FormatDuration(options_.collectTimeout),
                                    fmt::join(skipped, ", ")));
  }
  // Without an exporter the observers have still run and their failures have been reported; the
  // records are simply dropped.
  if (!options_.exporter) return {};
  // The export has a time limit of its own, so a slow collection does not use up the time for
  // sending.
  auto [ctx, cancel] = base::Context::WithTimeout(
      base::Context::Background(),
      std::chrono::duration_cast<base::Context::Clock::duration>(options_.pushTimeout));
  base::Error err;
  try {
    err = options_.exporter->Export(ctx, options_.resource.get(), vectorLibraries(std::move(libs)));
  } catch (const std::exception& e) {
    // An exception leaving the worker thread would end the process, so it becomes an ordinary
    // error here.
    err = base::NewError(e.what());
  }
  cancel();
  if (err) {
    err = base::Wrap(err, "export metrics");
    // Reported as well as returned, which is why the worker and the destructor can discard the
    // result.
    trace::HandleError(err);
  }
  return err;
}

}  // namespace platform::metric
