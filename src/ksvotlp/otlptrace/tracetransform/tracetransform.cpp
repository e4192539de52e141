/*
 * Converts recorded spans into OTLP trace messages, grouped by resource and, within it, by
 * instrumentation library. Spans walks the input once, finding or opening the two groups each span
 * belongs to, then has span fill a new message in place. Attributes of spans, events, links and
 * resources go through KeyValues, and from there to Value, which picks the wire type. Groups
 * appear in the order their first span arrives, and spans keep their input order inside a group.
 */
#include "ksvotlp/otlptrace/tracetransform/tracetransform.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <tuple>

namespace ksvotlp::otlptrace::tracetransform {

namespace {

using platform::trace::Attribute;
using platform::trace::SpanData;

// OTLP times are unsigned, so a time before the epoch becomes 0; cast directly, -1 ns would turn
// into a value near 2^64.
uint64_t nanos(base::Clock::SystemTime t) {
  const auto n = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return n < 0 ? 0 : static_cast<uint64_t>(n);
}

// Equal attribute sets give equal keys, whatever the order the resource lists them in.
std::vector<std::pair<std::string, platform::trace::AttributeValue>> resourceIdentity(
    const platform::trace::Resource* r) {
  // A missing resource and one without attributes share the empty key. The schema URL is not part
  // of the key, so a group takes it from the resource that opened it.
  std::vector<std::pair<std::string, platform::trace::AttributeValue>> id;
  if (!r) return id;
  for (const auto& a : r->attributes) id.emplace_back(a.key, a.value);
  std::sort(id.begin(), id.end());
  return id;
}

otlptrace::Span::SpanKind spanKind(platform::trace::SpanKind k) {
  using K = platform::trace::SpanKind;
  switch (k) {
    case K::Internal:
      return otlptrace::Span::SPAN_KIND_INTERNAL;
    case K::Server:
      return otlptrace::Span::SPAN_KIND_SERVER;
    case K::Client:
      return otlptrace::Span::SPAN_KIND_CLIENT;
    case K::Producer:
      return otlptrace::Span::SPAN_KIND_PRODUCER;
    case K::Consumer:
      return otlptrace::Span::SPAN_KIND_CONSUMER;
  }
  return otlptrace::Span::SPAN_KIND_UNSPECIFIED;
}

otlptrace::Status::StatusCode statusCode(platform::trace::StatusCode c) {
  switch (c) {
    case platform::trace::StatusCode::Error:
      return otlptrace::Status::STATUS_CODE_ERROR;
    case platform::trace::StatusCode::Ok:
      return otlptrace::Status::STATUS_CODE_OK;
    default:
      return otlptrace::Status::STATUS_CODE_UNSET;
  }
}

void span(const SpanData& s, otlptrace::Span* out) {
  out->set_trace_id(s.context.traceID.data(), s.context.traceID.size());
  out->set_span_id(s.context.spanID.data(), s.context.spanID.size());
  // An all-zero parent span ID marks a root span; the field is then left unset instead of being
  // sent as zero bytes.
  if (std::any_of(s.parent.spanID.begin(), s.parent.spanID.end(),
                  [](uint8_t b) { return b != 0; })) {
    out->set_parent_span_id(s.parent.spanID.data(), s.parent.spanID.size());
  }
  out->set_name(s.name);
  out->set_kind(spanKind(s.kind));
  out->set_start_time_unix_nano(nanos(s.startTime));
  out->set_end_time_unix_nano(nanos(s.endTime));
  KeyValues(s.attributes, out->mutable_attributes());
  out->set_dropped_attributes_count(static_cast<uint32_t>(s.droppedAttributes));
  const size_t nEvents = std::min<size_t>(s.events.size(), maxEventsPerSpan);
  out->mutable_events()->Reserve(static_cast<int>(nEvents));
  for (size_t i = 0; i < nEvents; ++i) {
    auto* e = out->add_events();
    e->set_name(s.events[i].name);
    e->set_time_unix_nano(nanos(s.events[i].time));
    KeyValues(s.events[i].attributes, e->mutable_attributes());
  }
  out->set_dropped_events_count(static_cast<uint32_t>(s.droppedEvents));
  for (const auto& l : s.links) {
    auto* o = out->add_links();
    o->set_trace_id(l.context.traceID.data(), l.context.traceID.size());
    o->set_span_id(l.context.spanID.data(), l.context.spanID.size());
    KeyValues(l.attributes, o->mutable_attributes());
  }
  out->set_dropped_links_count(static_cast<uint32_t>(s.droppedLinks));
  auto* st = out->mutable_status();  // always present
  st->set_message(s.statusMessage);
  st->set_code(statusCode(s.statusCode));
}

}  // namespace

void Value(const platform::trace::AttributeValue& v, otlpcommon::AnyValue* out) {
  // Handles single values and array elements alike; what is not bool, int64_t or double goes to
  // the string setter.
  auto one = [](const auto& x, otlpcommon::AnyValue* into) {
    using T = std::decay_t<decltype(x)>;
    if constexpr (std::is_same_v<T, bool>) {
      into->set_bool_value(x);
    } else if constexpr (std::is_same_v<T, int64_t>) {
      into->set_int_value(x);
    } else if constexpr (std::is_same_v<T, double>) {
      into->set_double_value(x);
    } else {
      into->set_string_value(x);
    }
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          // An attribute without a value is sent as this text, not as an unset AnyValue.
          out->set_string_value("INVALID");
        } else if constexpr (std::is_same_v<T, std::vector<bool>>) {
          auto* values = out->mutable_array_value()->mutable_values();
          values->Reserve(static_cast<int>(x.size()));
          // vector<bool> packs its elements and may hand out a proxy type, which would miss the
          // bool test in `one`; copying into a real bool avoids that.
          for (bool b : x) one(b, values->Add());
        } else if constexpr (requires { x.begin(); } && !std::is_same_v<T, std::string>) {
          // std::string also has begin(), hence its exclusion from this branch. An empty list
          // still selects the array type, because mutable_array_value sets it before the loop.
          auto* values = out->mutable_array_value()->mutable_values();
          values->Reserve(static_cast<int>(x.size()));
          for (const auto& e : x) one(e, values->Add());
        } else {
          one(x, out);
        }
      },
      v);
}

void KeyValues(const std::vector<Attribute>& attrs,
               google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>* out) {
  out->Reserve(static_cast<int>(attrs.size()));
  for (const auto& a : attrs) {
    auto* kv = out->Add();
    kv->set_key(a.key);
    Value(a.value, kv->mutable_value());
  }
}

void ResourceAttributes(const platform::trace::Resource* resource,
                        google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>* out) {
  if (resource) KeyValues(resource->attributes, out);
}

std::vector<otlptrace::ResourceSpans> Spans(std::span<const SpanData> spans) {
  std::vector<otlptrace::ResourceSpans> out;
  if (spans.empty()) return out;
  using resourceKey = decltype(resourceIdentity(nullptr));
  using libraryKey = std::tuple<resourceKey, std::string, std::string, std::string>;
  // Indexes into `out` and into its groups: the messages move when the vector grows.
  std::map<resourceKey, size_t> resources;
  // The pair holds the resource's index in `out` and the group's index inside it. The resource key
  // is part of the library key, so one library used under two resources gets two groups.
  std::map<libraryKey, std::pair<size_t, int>> libraries;
  for (const SpanData& s : spans) {
    const platform::trace::Resource* res = s.resource.get();
    resourceKey rk = resourceIdentity(res);
    // out.size() is the index the new message will get, so it must be read before emplace_back. rk
    // is copied here because it is moved into the library key below.
    auto [rit, newResource] = resources.try_emplace(rk, out.size());
    if (newResource) {
      auto& rs = out.emplace_back();
      if (res) {
        ResourceAttributes(res, rs.mutable_resource()->mutable_attributes());
        rs.set_schema_url(res->schemaURL);
      }
    }
    // Taken only after the possible emplace_back, which may move the messages; the reference is
    // good for this pass alone.
    otlptrace::ResourceSpans& rs = out[rit->second];
    libraryKey lk{std::move(rk), s.library.name, s.library.version, s.library.schemaURL};
    // For spans A/x, B/x, A/y, A/x (resource/library) the entries are (0,0), (1,0), (0,1) and
    // again (0,0).
    auto [lit, newLibrary] =
        libraries.try_emplace(std::move(lk), rit->second, rs.instrumentation_library_spans_size());
    if (newLibrary) {
      auto* ils = rs.add_instrumentation_library_spans();
      // A span with no library details leaves the library message unset; a schema URL alone is
      // enough to create it with an empty name and version.
      if (!s.library.name.empty() || !s.library.version.empty() || !s.library.schemaURL.empty()) {
        ils->mutable_instrumentation_library()->set_name(s.library.name);
        ils->mutable_instrumentation_library()->set_version(s.library.version);
      }
      ils->set_schema_url(s.library.schemaURL);
    }
    span(s, rs.mutable_instrumentation_library_spans(lit->second.second)->add_spans());
  }
  return out;
}

}  // namespace ksvotlp::otlptrace::tracetransform
