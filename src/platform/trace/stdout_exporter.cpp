/*
 * Turns ended spans into JSON text on an output stream. ExportSpans gives each span a JSON writer
 * of its own, lets writeSpan fill it through the small helpers for contexts, times and attributes,
 * and then puts the finished text on the stream with a newline. One mutex covers the stream and
 * the stopped flag, so batches from several threads do not mix. Attribute values go through two
 * public functions, one for the type name and one for the plain value.
 */
#include "platform/trace/stdout_exporter.h"

#include <atomic>
#include <iostream>
#include <mutex>

#include "base/json/writer.h"
#include "base/text/text.h"
#include "base/time/time.h"

namespace platform::trace {
namespace {

// Pairs the value with its type name, so an int64 3 becomes {"Type": "INT64", "Value": 3}.
void writeValue(base::json::Writer& w, const AttributeValue& v) {
  w.BeginObject();
  w.Key("Type");
  w.String(AttributeTypeName(v));
  w.Key("Value");
  WriteAttributeValue(w, v);
  w.EndObject();
}

void writeAttributes(base::json::Writer& w, const std::vector<Attribute>& attributes) {
  w.BeginArray();
  for (const auto& a : attributes) {
    w.BeginObject();
    w.Key("Key");
    w.String(a.key);
    w.Key("Value");
    writeValue(w, a.value);
    w.EndObject();
  }
  w.EndArray();
}

// Makes no exception for an invalid context: a root span still gets a Parent object, with the IDs
// as they stand.
void writeSpanContext(base::json::Writer& w, const SpanContext& sc) {
  w.BeginObject();
  w.Key("TraceID");
  w.String(base::text::HexEncode(sc.traceID));
  w.Key("SpanID");
  w.String(base::text::HexEncode(sc.spanID));
  w.Key("TraceFlags");
  w.String(sc.sampled ? "01" : "00");
  w.EndObject();
}

void writeTime(base::json::Writer& w, base::Clock::SystemTime t) {
  w.String(base::FormatRFC3339Nano(base::FromSysTime(t)));
}

// The default covers Unset and any value outside the enum, so the text is never empty.
std::string_view statusText(StatusCode c) {
  switch (c) {
    case StatusCode::Error:
      return "Error";
    case StatusCode::Ok:
      return "Ok";
    default:
      return "Unset";
  }
}

void writeSpan(base::json::Writer& w, const SpanData& s) {
  w.BeginObject();
  w.Key("Name");
  w.String(s.name);
  w.Key("SpanContext");
  writeSpanContext(w, s.context);
  w.Key("Parent");
  writeSpanContext(w, s.parent);
  w.Key("SpanKind");
  w.Int(static_cast<int64_t>(s.kind) + 1);  // 0 is "unspecified" on the wire
  w.Key("StartTime");
  writeTime(w, s.startTime);
  w.Key("EndTime");
  writeTime(w, s.endTime);
  w.Key("Attributes");
  writeAttributes(w, s.attributes);
  w.Key("Events");
  w.BeginArray();
  for (const auto& e : s.events) {
    w.BeginObject();
    w.Key("Name");
    w.String(e.name);
    w.Key("Attributes");
    writeAttributes(w, e.attributes);
    w.Key("Time");
    writeTime(w, e.time);
    w.EndObject();
  }
  w.EndArray();
  w.Key("Links");
  w.BeginArray();
  for (const auto& l : s.links) {
    w.BeginObject();
    w.Key("SpanContext");
    writeSpanContext(w, l.context);
    w.Key("Attributes");
    writeAttributes(w, l.attributes);
    w.EndObject();
  }
  w.EndArray();
  w.Key("Status");
  w.BeginObject();
  w.Key("Code");
  w.String(statusText(s.statusCode));
  w.Key("Description");
  w.String(s.statusMessage);
  w.EndObject();
  w.Key("DroppedAttributes");
  w.Int(s.droppedAttributes);
  w.Key("DroppedEvents");
  w.Int(s.droppedEvents);
  w.Key("DroppedLinks");
  w.Int(s.droppedLinks);
  w.Key("Resource");
  // A span without a resource gets an empty array, so the key is present either way.
  writeAttributes(w, s.resource ? s.resource->attributes : std::vector<Attribute>{});
  w.Key("InstrumentationLibrary");
  w.BeginObject();
  w.Key("Name");
  w.String(s.library.name);
  w.Key("Version");
  w.String(s.library.version);
  w.EndObject();
  w.EndObject();
}

class stdoutSpanExporter final : public SpanExporter {
 public:
  // The stream is borrowed, not owned: whoever passes one must keep it alive as long as the
  // exporter may write.
  explicit stdoutSpanExporter(StdoutExporterOptions o) : options_(o) {
    if (!options_.out) options_.out = &std::cout;
  }

  // A cancelled context is an error, a stopped exporter a silent success. If a span cannot be
  // written, the call returns at once: earlier spans of the batch are already on the stream, the
  // failed one not even in part.
  base::Error ExportSpans(const base::Context& ctx, std::span<const SpanData> spans) override {
    if (base::Error err = ctx.Err()) return err;
    std::lock_guard lock(mu_);
    if (stopped_) return {};
    for (const auto& s : spans) {
      base::json::WriteOptions wo;
      if (options_.prettyPrint) wo.indent = "\t";
      wo.escape_html = false;
      base::json::Writer w(wo);
      writeSpan(w, s);
      if (w.error()) return base::Wrap(w.error(), "write span");
      *options_.out << w.str() << '\n';
    }
    options_.out->flush();
    // Checked after the flush, which is when buffered output may fail. Stream error bits stay set,
    // so later exports fail too until someone clears them.
    if (!*options_.out) return base::NewError("write spans to the console: output failed");
    return {};
  }

  // Taking the lock lets a running export finish first; nothing is written after this returns. The
  // stream itself stays open.
  base::Error Shutdown(const base::Context&) override {
    std::lock_guard lock(mu_);
    stopped_ = true;
    return {};
  }

 private:
  StdoutExporterOptions options_;
  std::mutex mu_;  // guards the stream and stopped_
  bool stopped_ = false;
};

}  // namespace

// The index of the held alternative picks the name, so the table must follow the variant's order.
// The assertion checks only the count, not the order.
std::string_view AttributeTypeName(const AttributeValue& v) {
  static constexpr std::string_view names[] = {"BOOL",         "INT64",       "FLOAT64",
                                               "STRING",       "BOOLSLICE",   "INT64SLICE",
                                               "FLOAT64SLICE", "STRINGSLICE", "INVALID"};
  static_assert(std::size(names) == std::variant_size_v<AttributeValue>);
  return names[v.index()];
}

void WriteAttributeValue(base::json::Writer& w, const AttributeValue& v) {
  auto one = [&w](const auto& x) {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, bool>) {
      w.Bool(x);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      w.Int(x);
    } else if constexpr (std::is_same_v<T, double>) {
      w.Double(x);
    } else {
      w.String(x);
    }
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          w.Null();
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          // Iterating a vector<bool> may yield proxy objects; copying into a bool makes one()
          // choose its Bool branch.
          w.BeginArray();
          for (bool b : x) one(b);
          w.EndArray();
        } else if constexpr (requires { x.begin(); } && !std::is_same_v<T, std::string>) {
          // A std::string has begin() too; the condition excludes it, so it is written as text,
          // not as an array of characters.
          w.BeginArray();
          for (const auto& e : x) one(e);
          w.EndArray();
        } else {
          one(x);
        }
      },
      v);
}

base::Result<std::shared_ptr<SpanExporter>> NewStdoutSpanExporter(StdoutExporterOptions options) {
  return std::make_shared<stdoutSpanExporter>(options);
}

}  // namespace platform::trace
