/*
 * Turns one collection into a single OTLP ResourceMetrics, library by library. For each library a
 * source thread feeds records through one channel to transformer threads, which convert them with
 * Record and pass each metric or error through a second channel to the sink on the calling thread.
 * The sink merges metrics that share a name, and the libraries' metrics are then gathered under
 * the resource. The result channel closes only after the transformers have ended, which is what
 * lets the sink finish.
 */
#include "ksvotlp/otlpmetric/metrictransform/metrictransform.h"

#include <cxxabi.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>
#include <typeinfo>

#include "base/sync/channel.h"
#include "ksvotlp/otlptrace/tracetransform/tracetransform.h"

namespace ksvotlp::otlpmetric::metrictransform {

namespace {

namespace pm = platform::metric;
namespace otlpcommon = opentelemetry::proto::common::v1;
using pm::Number;
using pm::NumberKind;

// The cause's text, a colon and `detail`, still answering to the cause.
base::Error wrapAfter(const base::Error& cause, const std::string& detail) {
  return base::WithText(cause, cause.Text() + ": " + detail);
}

// Gives the readable type name for error texts, or the mangled one when demangling fails.
// __cxa_demangle returns malloc'd memory, so the text is copied before free.
std::string typeName(const std::type_info& t) {
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : t.name();
  std::free(d);
  return out;
}

// A default time and any time before the epoch become 0. Without the check a negative count would
// wrap to a huge value: -1 would become 18446744073709551615.
uint64_t toNanos(base::Clock::SystemTime t) {
  if (t == base::Clock::SystemTime{}) return 0;
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

void iterator(const std::vector<pm::Attribute>& labels,
              google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>* out) {
  out->Reserve(static_cast<int>(labels.size()));
  for (const auto& a : labels) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    otlptrace::tracetransform::Value(a.value, kv->mutable_value());
  }
}

otlpmetrics::AggregationTemporality sdkTemporalityToTemporality(pm::Temporality t) {
  switch (t) {
    case pm::Temporality::Cumulative:
      return otlpmetrics::AGGREGATION_TEMPORALITY_CUMULATIVE;
    case pm::Temporality::Delta:
      return otlpmetrics::AGGREGATION_TEMPORALITY_DELTA;
  }
  return otlpmetrics::AGGREGATION_TEMPORALITY_UNSPECIFIED;
}

// A number into a data point's value; fails for a number kind that is neither.
base::Error setNumber(NumberKind kind, Number n, otlpmetrics::NumberDataPoint* p) {
  switch (kind) {
    case NumberKind::Int64:
      p->set_as_int(n.AsInt64());
      return {};
    case NumberKind::Float64:
      p->set_as_double(n.AsFloat64());
      return {};
  }
  // Reached for a kind outside the two cases above. The point has no value then, and gaugePoint
  // and sumPoint drop the whole metric.
  return wrapAfter(ErrUnknownValueType, pm::NumberKindText(kind));
}

// A number into a floating-point field: 0 for an unknown kind, without an error.
double toDouble(NumberKind kind, Number n) {
  switch (kind) {
    case NumberKind::Int64:
      // Integers beyond 2^53 may be rounded: 9007199254740993 becomes 9007199254740992.
      return static_cast<double>(n.AsInt64());
    case NumberKind::Float64:
      return n.AsFloat64();
  }
  return 0.0;
}

otlpmetrics::Metric newMetric(const pm::Record& r) {
  otlpmetrics::Metric m;
  m.set_name(r.descriptor.name);
  m.set_description(r.descriptor.description);
  m.set_unit(r.descriptor.unit);
  return m;
}

// A template because the generated point classes share these setters by name, not through a common
// base.
template <typename Point>
void frame(const pm::Record& r, uint64_t start, uint64_t end, Point* p) {
  iterator(r.labels, p->mutable_attributes());
  p->set_start_time_unix_nano(start);
  p->set_time_unix_nano(end);
}

base::Result<otlpmetrics::Metric> gaugePoint(const pm::Record& r, Number n, uint64_t start,
                                             uint64_t end) {
  otlpmetrics::Metric m = newMetric(r);
  auto* p = m.mutable_gauge()->add_data_points();
  frame(r, start, end, p);
  if (base::Error err = setNumber(r.descriptor.numberKind, n, p)) return std::unexpected(err);
  return m;
}

base::Result<otlpmetrics::Metric> gaugeArray(const pm::Record& r,
                                             const std::vector<pm::Point>& points) {
  const NumberKind kind = r.descriptor.numberKind;
  // Checked before the loop so that an unknown kind fails even when there are no points.
  if (kind != NumberKind::Int64 && kind != NumberKind::Float64) {
    return std::unexpected(wrapAfter(ErrUnknownValueType, pm::NumberKindText(kind)));
  }
  otlpmetrics::Metric m = newMetric(r);
  auto* g = m.mutable_gauge();
  // Each point gets the record's interval. With no points the result is still a gauge, with an
  // empty list.
  for (const auto& pt : points) {
    auto* p = g->add_data_points();
    frame(r, toNanos(r.startTime), toNanos(r.endTime), p);
    (void)setNumber(kind, pt.number, p);  // the kind was checked above
  }
  return m;
}

// Temporality and the monotonic flag belong to the sum, not to its point, so after a merge those
// of the first metric apply to all its points.
base::Result<otlpmetrics::Metric> sumPoint(const pm::Record& r, Number n, pm::Temporality t,
                                           bool monotonic) {
  otlpmetrics::Metric m = newMetric(r);
  auto* s = m.mutable_sum();
  s->set_is_monotonic(monotonic);
  s->set_aggregation_temporality(sdkTemporalityToTemporality(t));
  auto* p = s->add_data_points();
  frame(r, toNanos(r.startTime), toNanos(r.endTime), p);
  if (base::Error err = setNumber(r.descriptor.numberKind, n, p)) return std::unexpected(err);
  return m;
}

// Reads all four values before building anything; the first failure is returned as it is. Minimum
// and maximum become quantiles 0 and 1 of a summary: values 2, 5 and 9 give sum 16, count 3 and
// quantile values 2 and 9.
base::Result<otlpmetrics::Metric> minMaxSumCount(const pm::Record& r,
                                                 const pm::MinMaxSumCountReader& a) {
  auto min = a.Min();
  if (!min) return std::unexpected(min.error());
  auto max = a.Max();
  if (!max) return std::unexpected(max.error());
  auto sum = a.Sum();
  if (!sum) return std::unexpected(sum.error());
  auto count = a.Count();
  if (!count) return std::unexpected(count.error());
  const NumberKind kind = r.descriptor.numberKind;
  otlpmetrics::Metric m = newMetric(r);
  auto* p = m.mutable_summary()->add_data_points();
  p->set_sum(toDouble(kind, *sum));
  frame(r, toNanos(r.startTime), toNanos(r.endTime), p);
  p->set_count(*count);
  auto* q0 = p->add_quantile_values();
  q0->set_quantile(0.0);
  q0->set_value(toDouble(kind, *min));
  auto* q1 = p->add_quantile_values();
  q1->set_quantile(1.0);
  q1->set_value(toDouble(kind, *max));
  return m;
}

base::Result<otlpmetrics::Metric> histogramPoint(const pm::Record& r, pm::Temporality t,
                                                 const pm::HistogramReader& a) {
  auto buckets = a.Histogram();
  if (!buckets) return std::unexpected(buckets.error());
  // Boundaries cut the range into one bucket more than their own number: 1, 5 and 10 need four
  // counts. Otherwise counts and bounds could not be matched up.
  if (buckets->counts.size() != buckets->boundaries.size() + 1) {
    return std::unexpected(ErrTransforming);
  }
  auto count = a.Count();
  if (!count) return std::unexpected(count.error());
  auto sum = a.Sum();
  if (!sum) return std::unexpected(sum.error());
  otlpmetrics::Metric m = newMetric(r);
  auto* h = m.mutable_histogram();
  h->set_aggregation_temporality(sdkTemporalityToTemporality(t));
  auto* p = h->add_data_points();
  p->set_sum(toDouble(r.descriptor.numberKind, *sum));
  frame(r, toNanos(r.startTime), toNanos(r.endTime), p);
  p->set_count(*count);
  for (uint64_t c : buckets->counts) p->add_bucket_counts(c);
  for (double b : buckets->boundaries) p->add_explicit_bounds(b);
  return m;
}

// What a transformer hands to the sink. The sink reads metric unchecked when err is empty, so one
// of the two must be set.
struct result {
  std::optional<otlpmetrics::Metric> metric;
  base::Error err;
};

// Appends the data points of `add` to `into` when both have the same form. The text of a
// failure names the new metric's data type.
base::Error merge(otlpmetrics::Metric& into, const otlpmetrics::Metric& add) {
  const auto form = add.data_case();
  auto unsupported = [&](const google::protobuf::Message* data) {
    return base::Errorf("unsupported metric type: {}",
                        data ? data->GetDescriptor()->full_name() : std::string("none"));
  };
  // Serves only to name the data type in a failure; it stays null, and the text says "none", when
  // the new metric has no data.
  const google::protobuf::Message* data = nullptr;
  switch (form) {
    case otlpmetrics::Metric::kGauge:
      data = &add.gauge();
      break;
    case otlpmetrics::Metric::kSum:
      data = &add.sum();
      break;
    case otlpmetrics::Metric::kHistogram:
      data = &add.histogram();
      break;
    case otlpmetrics::Metric::kSummary:
      data = &add.summary();
      break;
    case otlpmetrics::Metric::kExponentialHistogram:
      data = &add.exponential_histogram();
      break;
    default:
      break;
  }
  // Merging points of another form into the stored metric would mix two kinds of data under
  // one name: the first one stays, the other is reported.
  if (into.data_case() != form) return unsupported(data);
  // Only data points are appended; the stored metric keeps its own description, unit and
  // temporality. Exponential histograms reach the default case even when both sides have that
  // form.
  switch (form) {
    case otlpmetrics::Metric::kGauge:
      into.mutable_gauge()->mutable_data_points()->MergeFrom(add.gauge().data_points());
      return {};
    case otlpmetrics::Metric::kSum:
      into.mutable_sum()->mutable_data_points()->MergeFrom(add.sum().data_points());
      return {};
    case otlpmetrics::Metric::kHistogram:
      into.mutable_histogram()->mutable_data_points()->MergeFrom(add.histogram().data_points());
      return {};
    case otlpmetrics::Metric::kSummary:
      into.mutable_summary()->mutable_data_points()->MergeFrom(add.summary().data_points());
      return {};
    default:
      return unsupported(data);
  }
}

// Both fields may be filled: the metrics that converted, beside one error for those that did not.
struct sinkResult {
  std::vector<otlpmetrics::Metric> metrics;
  base::Error err;
};

sinkResult sink(base::Channel<result>& results) {
  std::map<std::string, size_t> byName;
  std::vector<otlpmetrics::Metric> metrics;
  std::vector<std::string> failures;
  // Drained to its close whatever the context says, so every transformer can finish.
  while (auto r = results.Receive(base::Context::Background())) {
    if (r->err) {
      failures.push_back(r->err.Text());
      continue;
    }
    // Maps a name to a position, which stays valid when the vector grows, unlike a pointer. For
    // names a, b, a the map holds 0 and 1, and the third metric is merged into position 0.
    auto [it, added] = byName.try_emplace(r->metric->name(), metrics.size());
    if (added) {
      metrics.push_back(std::move(*r->metric));
    } else if (base::Error err = merge(metrics[it->second], *r->metric)) {
      failures.push_back(err.Text());
    }
  }
  base::Error err;
  if (!failures.empty()) {
    // Joins the failures under one error, each on a line of its own, so one bad record does not
    // hide the others.
    std::string text = ErrTransforming.Text() + ":";
    for (const auto& f : failures) text += "\n -" + f;
    err = base::WithText(ErrTransforming, std::move(text));
  }
  if (metrics.empty()) {
    // Nobody else hears of these failures: the library is left out of the export.
    if (err) platform::trace::HandleError(err);
    return {};
  }
  return {std::move(metrics), err};
}

// The library step: source, transformers and closer on threads of their own, the sink here.
base::Error libraryStep(const base::Context& ctx, const pm::TemporalitySelector& selector,
                        const pm::RecordReader& records, int transformers,
                        std::vector<otlpmetrics::Metric>& out) {
  // The threads below hold references to these locals, so they are declared first and destroyed
  // after the threads are joined.
  base::Channel<pm::Record> recordCh(0);
  base::Channel<result> resultCh(0);
  base::Error sourceErr;
  // Closing the channel once ForEach returns, with or without an error, ends the transformers'
  // receive loops.
  std::jthread source([&] {
    sourceErr = records.ForEach(selector, [&](const pm::Record& r) -> base::Error {
      if (recordCh.Send(ctx, r)) return ErrContextCanceled;
      return {};
    });
    recordCh.Close();
  });
  std::vector<std::jthread> workers;
  for (int i = 0; i < transformers; ++i) {
    // Transformers and source share selector, so it must bear calls from several threads at once.
    workers.emplace_back([&] {
      while (auto r = recordCh.Receive(ctx)) {
        auto m = Record(selector, *r);
        result res = m ? result{std::move(*m), {}} : result{std::nullopt, m.error()};
        if (resultCh.Send(ctx, std::move(res))) return;  // the context ended
      }
    });
  }
  // Joining first ensures no transformer is still sending when the result channel closes. This
  // needs its own thread because the calling one is busy in sink, taking the results the
  // transformers wait to hand over.
  std::jthread closer([&] {
    for (auto& w : workers) w.join();
    resultCh.Close();
  });
  sinkResult s = sink(resultCh);
  closer.join();
  if (s.err) {
    // The source may wait on a hand-over that no one takes any more.
    recordCh.Close();
    source.join();
    return s.err;
  }
  // The join orders the source's write of sourceErr before the read below. A source error discards
  // the metrics already merged.
  source.join();
  if (sourceErr) return sourceErr;
  out = std::move(s.metrics);
  return {};
}

}  // namespace

// Picks the conversion by the kind text, then confirms by dynamic_cast that the object offers the
// matching reader. A missing aggregation or unknown kind gives ErrUnimplementedAgg, a known kind
// without its reader ErrIncompatibleAgg. The selector is asked for Sum and Histogram alone, the
// forms here that carry a temporality.
base::Result<otlpmetrics::Metric> Record(const pm::TemporalitySelector& selector,
                                         const pm::Record& record) {
  const pm::Aggregation* agg = record.aggregation.get();
  if (!agg) return std::unexpected(wrapAfter(ErrUnimplementedAgg, "none"));
  const std::string kind = agg->Kind();
  auto incompatible = [&] {
    return std::unexpected(wrapAfter(ErrIncompatibleAgg, typeName(typeid(*agg))));
  };
  if (kind == "Sum") {
    auto* s = dynamic_cast<const pm::SumReader*>(agg);
    if (!s) return incompatible();
    auto sum = s->Sum();
    if (!sum) return std::unexpected(sum.error());
    const auto ik = record.descriptor.kind;
    // Sums of every other instrument kind are marked non-monotonic, whatever their values.
    const bool monotonic =
        ik == pm::InstrumentKind::Counter || ik == pm::InstrumentKind::CounterObserver;
    return sumPoint(record, *sum, selector(record.descriptor, "Sum"), monotonic);
  }
  if (kind == "Lastvalue") {
    auto* l = dynamic_cast<const pm::LastValueReader*>(agg);
    if (!l) return incompatible();
    auto v = l->LastValue();
    if (!v) return std::unexpected(v.error());
    // A last value belongs to a moment, not an interval: the start stays 0 and the end is the
    // value's own timestamp, not the record's.
    return gaugePoint(record, v->first, 0, toNanos(v->second));
  }
  if (kind == "Exact") {
    auto* e = dynamic_cast<const pm::PointsReader*>(agg);
    if (!e) return incompatible();
    auto pts = e->Points();
    if (!pts) return std::unexpected(pts.error());
    return gaugeArray(record, *pts);
  }
  if (kind == "MinMaxSumCount") {
    auto* m = dynamic_cast<const pm::MinMaxSumCountReader*>(agg);
    if (!m) return incompatible();
    return minMaxSumCount(record, *m);
  }
  if (kind == "Histogram") {
    auto* h = dynamic_cast<const pm::HistogramReader*>(agg);
    if (!h) return incompatible();
    return histogramPoint(record, selector(record.descriptor, "Histogram"), *h);
  }
  return std::unexpected(wrapAfter(ErrUnimplementedAgg, typeName(typeid(*agg))));
}

ReaderResult InstrumentationLibraryReader(const base::Context& ctx,
                                          const pm::TemporalitySelector& selector,
                                          const pm::Resource* resource,
                                          const pm::LibraryReader& libraries, int transformers) {
  // With no transformer, nothing would take the records the source sends.
  if (transformers < 1) transformers = 1;
  std::vector<otlpmetrics::InstrumentationLibraryMetrics> ilms;
  base::Error err =
      libraries.ForEach([&](const pm::InstrumentationLibrary& lib, std::string_view schemaURL,
                            const pm::RecordReader& records) -> base::Error {
        std::vector<otlpmetrics::Metric> metrics;
        if (base::Error e = libraryStep(ctx, selector, records, transformers, metrics)) return e;
        // Also skips a library whose records all failed, since sink reports that itself and
        // returns no error.
        if (metrics.empty()) return {};
        auto& ilm = ilms.emplace_back();
        ilm.mutable_instrumentation_library()->set_name(lib.name);
        ilm.mutable_instrumentation_library()->set_version(lib.version);
        for (auto& m : metrics) *ilm.add_metrics() = std::move(m);
        ilm.set_schema_url(std::string(schemaURL));
        return {};
      });
  // Error and metrics can be set together: libraries converted before a failure stay in the
  // result.
  ReaderResult out;
  out.err = err;
  // Leaves metrics without a value, which Export takes as nothing to upload.
  if (ilms.empty()) return out;
  auto& rm = out.metrics.emplace();
  // Without a resource the library metrics still go out, with the resource and its schema URL
  // unset.
  if (resource) {
    otlptrace::tracetransform::ResourceAttributes(resource,
                                                  rm.mutable_resource()->mutable_attributes());
    rm.set_schema_url(resource->schemaURL);
  }
  for (auto& ilm : ilms) *rm.add_instrumentation_library_metrics() = std::move(ilm);
  return out;
}

}  // namespace ksvotlp::otlpmetric::metrictransform
