// Ended spans into the OTLP trace messages the collector takes: one ResourceSpans per distinct
// resource, one InstrumentationLibrarySpans per library within it. A pure function of its
// input: no state, no thread, no failure.
#pragma once

#include <span>
#include <vector>

#include "opentelemetry/proto/trace/v1/trace.pb.h"
#include "platform/trace/sdk.h"

namespace ksvotlp::otlptrace::tracetransform {

namespace otlpcommon = opentelemetry::proto::common::v1;
namespace otlpresource = opentelemetry::proto::resource::v1;
namespace otlptrace = opentelemetry::proto::trace::v1;

// The most events carried per span; the SDK's dropped count is sent unchanged.
inline constexpr int maxEventsPerSpan = 128;

// The groups of `spans`, resources in no fixed order; within a resource the libraries in the
// order of their first span, within a library the spans in input order.
std::vector<otlptrace::ResourceSpans> Spans(std::span<const platform::trace::SpanData> spans);

void Value(const platform::trace::AttributeValue& v, otlpcommon::AnyValue* out);
void KeyValues(const std::vector<platform::trace::Attribute>& attrs,
               google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>* out);
// The resource's attributes; none for an absent resource.
void ResourceAttributes(const platform::trace::Resource* resource,
                        google::protobuf::RepeatedPtrField<otlpcommon::KeyValue>* out);

}  // namespace ksvotlp::otlptrace::tracetransform
