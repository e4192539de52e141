/*
 * Renders each collection as one JSON document and writes it as a unit to an output stream. Export
 * builds the whole text in a local writer, passing each record to writeRecord, which picks the
 * fields by the read interface its aggregation offers. Only a complete document that holds at
 * least one record reaches the stream, so an error while reading leaves no partial output. The
 * mutex covers just that final write.
 */
#include "platform/metric/stdout_exporter.h"

#include <iostream>
#include <mutex>

#include "base/json/writer.h"
#include "base/time/time.h"

namespace platform::metric {
namespace {

// The number carries only bits, so the kind must be that of the record's descriptor; with the
// other kind the same bits would print as an unrelated value.
void writeNumber(base::json::Writer& w, Number n, NumberKind k) {
  if (k == NumberKind::Float64) {
    w.Double(n.AsFloat64());
  } else {
    w.Int(n.AsInt64());
  }
}

// On error it returns with the JSON object still open, so the caller must discard the writer's
// text, as Export does.
base::Error writeRecord(base::json::Writer& w, const InstrumentationLibrary& lib, const Record& r) {
  w.BeginObject();
  w.Key("Name");
  w.String(r.descriptor.name);
  w.Key("Library");
  w.String(lib.name);
  w.Key("Labels");
  w.BeginObject();
  for (const auto& l : r.labels) {
    w.Key(l.key);
    trace::WriteAttributeValue(w, l.value);
  }
  w.EndObject();
  const NumberKind nk = r.descriptor.numberKind;
  const Aggregation* agg = r.aggregation.get();
  // The interface found first decides the fields, and Kind() is not consulted. An aggregation with
  // none of these interfaces yields just its name, library and labels.
  if (auto* h = dynamic_cast<const HistogramReader*>(agg)) {
    auto count = h->Count();
    auto sum = h->Sum();
    auto buckets = h->Histogram();
    // All three reads are checked before any of their keys is written.
    if (!count || !sum || !buckets) return base::NewError("read histogram");
    w.Key("Count");
    w.Uint(*count);
    w.Key("Sum");
    writeNumber(w, *sum, nk);
    w.Key("Buckets");
    w.BeginObject();
    w.Key("Boundaries");
    w.BeginArray();
    for (double b : buckets->boundaries) w.Double(b);
    w.EndArray();
    w.Key("Counts");
    w.BeginArray();
    for (uint64_t c : buckets->counts) w.Uint(c);
    w.EndArray();
    w.EndObject();
  } else if (auto* lv = dynamic_cast<const LastValueReader*>(agg)) {
    auto v = lv->LastValue();
    if (!v) return v.error();
    w.Key("Last");
    writeNumber(w, v->first, nk);
    w.Key("Time");
    w.String(base::FormatRFC3339Nano(base::FromSysTime(v->second)));
  } else if (auto* s = dynamic_cast<const SumReader*>(agg)) {
    auto v = s->Sum();
    if (!v) return v.error();
    w.Key("Sum");
    writeNumber(w, *v, nk);
  }
  w.EndObject();
  return {};
}

class stdoutMetricExporter final : public MetricExporter {
 public:
  // The stream is borrowed, not owned: one given by the caller must outlive the exporter.
  explicit stdoutMetricExporter(StdoutExporterOptions o) : options_(o) {
    if (!options_.out) options_.out = &std::cout;
  }

  base::Error Export(const base::Context& ctx, const Resource* resource,
                     const LibraryReader& libraries) override {
    // Checked only here; a context that ends later does not interrupt the writing.
    if (base::Error err = ctx.Err()) return err;
    base::json::WriteOptions wo;
    if (options_.prettyPrint) wo.indent = "\t";
    wo.escape_html = false;
    base::json::Writer w(wo);
    w.BeginObject();
    w.Key("Resource");
    w.BeginObject();
    if (resource) {
      for (const auto& a : resource->attributes) {
        w.Key(a.key);
        trace::WriteAttributeValue(w, a.value);
      }
    }
    w.EndObject();
    w.Key("Metrics");
    w.BeginArray();
    int n = 0;
    base::Error err = libraries.ForEach(
        [&](const InstrumentationLibrary& lib, std::string_view, const RecordReader& records) {
          return records.ForEach(
              [this](const Descriptor& d, std::string_view k) { return TemporalityFor(d, k); },
              [&](const Record& r) {
                ++n;
                return writeRecord(w, lib, r);
              });
        });
    w.EndArray();
    w.EndObject();
    // The reading error comes first, since after it the document is incomplete whatever the writer
    // says.
    if (err) return base::Wrap(err, "write metrics");
    if (w.error()) return base::Wrap(w.error(), "write metrics");
    // The resource alone is not worth a document: with no record counted, the text built so far is
    // dropped and the export succeeds.
    if (n == 0) return {};
    // Taken only now because everything before works on local data; it keeps the documents of
    // concurrent exports from mixing.
    std::lock_guard lock(mu_);
    *options_.out << w.str() << '\n';
    options_.out->flush();
    // A stream's failure state persists until cleared, so after one failed write later exports
    // that have records report an error too.
    if (!*options_.out) return base::NewError("write metrics to the console: output failed");
    return {};
  }

  Temporality TemporalityFor(const Descriptor&, std::string_view) const override {
    return Temporality::Cumulative;
  }

 private:
  StdoutExporterOptions options_;
  std::mutex mu_;  // guards the stream
};

}  // namespace

base::Result<std::shared_ptr<MetricExporter>> NewStdoutMetricExporter(
    StdoutExporterOptions options) {
  return std::make_shared<stdoutMetricExporter>(options);
}

}  // namespace platform::metric
