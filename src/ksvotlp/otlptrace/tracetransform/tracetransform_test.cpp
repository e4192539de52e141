/*
 * Checks the conversion of ended spans into OTLP trace messages on hand-built spans, with no SDK
 * or collector running. Helpers build the resources and spans, and one more cuts the result down
 * to nested lists of span names, so that grouping is compared as plain data. The later tests read
 * the message fields themselves: attribute values, a fully filled span, then the enum mappings.
 * They share no state and may run in any order.
 */
#include "ksvotlp/otlptrace/tracetransform/tracetransform.h"

#include <gtest/gtest.h>

namespace ksvotlp::otlptrace::tracetransform {
namespace {

using platform::trace::Resource;
using platform::trace::SpanData;

std::shared_ptr<const Resource> resourceOf(std::vector<platform::trace::Attribute> attrs,
                                           std::string schema = "") {
  return std::make_shared<Resource>(Resource{std::move(attrs), std::move(schema)});
}

SpanData spanNamed(std::string name, std::shared_ptr<const Resource> r, std::string lib,
                   std::string version = "", std::string schemaURL = "") {
  SpanData s;
  s.name = std::move(name);
  s.resource = std::move(r);
  s.library = {std::move(lib), std::move(version), std::move(schemaURL)};
  return s;
}

// Names of the spans of each (resource, library) group, resources sorted by their first span.
std::vector<std::vector<std::vector<std::string>>> shape(
    const std::vector<otlptrace::ResourceSpans>& rs) {
  std::vector<std::vector<std::vector<std::string>>> out;
  for (const auto& r : rs) {
    auto& groups = out.emplace_back();
    for (const auto& ils : r.instrumentation_library_spans()) {
      auto& names = groups.emplace_back();
      for (const auto& s : ils.spans()) names.push_back(s.name());
    }
  }
  // Spans gives the resources in no fixed order, so the outer list is sorted to make the
  // comparison repeatable. The inner lists stay as they came, because the order of libraries and
  // of spans is part of what is tested.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SpansTest, GroupsByResourceThenLibrary) {
  // The same two attributes in opposite order and under different schema URLs: the grouping must
  // take them as one resource, and the differences show later which of the two supplied the
  // message.
  auto a = resourceOf({{"service.name", std::string("a")}, {"x", int64_t{1}}}, "s1");
  auto aReordered = resourceOf({{"x", int64_t{1}}, {"service.name", std::string("a")}}, "s2");
  auto b = resourceOf({{"service.name", std::string("b")}});
  auto empty = resourceOf({});
  struct Case {
    std::string name;
    std::vector<SpanData> spans;
    std::vector<std::vector<std::vector<std::string>>> want;
  };
  // `want` nests resource, then library, then span names, with the resources sorted to match
  // shape(). Spans 1, 2 and 3 in libraries l2, l1 and l2 give {{{"1", "3"}, {"2"}}}: l2 leads
  // because it was seen first, though l1 sorts lower.
  const std::vector<Case> cases = {
      {"empty input", {}, {}},
      {"one resource, one library, input order",
       {spanNamed("1", a, "l"), spanNamed("2", a, "l")},
       {{{"1", "2"}}}},
      {"two libraries in the order of their first span",
       {spanNamed("1", a, "l2"), spanNamed("2", a, "l1"), spanNamed("3", a, "l2")},
       {{{"1", "3"}, {"2"}}}},
      {"a version makes a library of its own",
       {spanNamed("1", a, "l", "1"), spanNamed("2", a, "l", "2")},
       {{{"1"}, {"2"}}}},
      {"a schema URL makes a library of its own",
       {spanNamed("1", a, "l", "1", "u1"), spanNamed("2", a, "l", "1", "u2"),
        spanNamed("3", a, "l", "1", "u1")},
       {{{"1", "3"}, {"2"}}}},
      {"equal attribute sets share a resource whatever their order and schema",
       {spanNamed("1", a, "l"), spanNamed("2", aReordered, "l")},
       {{{"1", "2"}}}},
      {"two resources", {spanNamed("1", a, "l"), spanNamed("2", b, "l")}, {{{"1"}}, {{"2"}}}},
      {"no resource groups with the empty resource",
       {spanNamed("1", nullptr, "l"), spanNamed("2", empty, "l")},
       {{{"1", "2"}}}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shape(Spans(c.spans)), c.want) << c.name;
  }

  // The first span of a resource decides its message and schema URL.
  auto rs = Spans(std::vector{spanNamed("1", a, "l"), spanNamed("2", aReordered, "l")});
  ASSERT_EQ(rs.size(), 1u);
  EXPECT_EQ(rs[0].schema_url(), "s1");
  EXPECT_EQ(rs[0].resource().attributes(0).key(), "service.name");
  rs = Spans(std::vector{spanNamed("1", nullptr, ""), spanNamed("2", empty, "")});
  ASSERT_EQ(rs.size(), 1u);
  // With the span without a resource in front, the group carries no resource message at all,
  // rather than an empty one. Likewise a library whose name, version and schema URL are all empty
  // is left unset.
  EXPECT_FALSE(rs[0].has_resource());
  EXPECT_FALSE(rs[0].instrumentation_library_spans(0).has_instrumentation_library());

  // A library's schema URL goes to its group; a library known by that URL alone is present.
  rs = Spans(std::vector{spanNamed("1", a, "l", "1", "u1"), spanNamed("2", b, "", "", "u2")});
  // The two resources may come in either order, so the name of the span tells which expectations
  // apply.
  for (const auto& r : rs) {
    const auto& ils = r.instrumentation_library_spans(0);
    ASSERT_TRUE(ils.has_instrumentation_library());
    if (ils.spans(0).name() == "1") {
      EXPECT_EQ(ils.schema_url(), "u1");
      EXPECT_EQ(ils.instrumentation_library().name(), "l");
      EXPECT_EQ(ils.instrumentation_library().version(), "1");
    } else {
      EXPECT_EQ(ils.schema_url(), "u2");
      EXPECT_EQ(ils.instrumentation_library().name(), "");
    }
  }
}

// Every kind of attribute value, as the collector reads it.
TEST(SpansTest, AttributeValuesOfEveryKind) {
  using platform::trace::AttributeValue;
  // `want` is compared as exact text, so it also shows which field of the AnyValue is set. An
  // empty list still sets array_value, and a value that holds nothing goes out as the string
  // INVALID instead of an unset field.
  struct Case {
    AttributeValue value;
    std::string want;  // the AnyValue's text form
  } cases[] = {
      {true, "bool_value: true"},
      {int64_t{-3}, "int_value: -3"},
      {0.25, "double_value: 0.25"},
      {std::string("t"), "string_value: \"t\""},
      {std::vector<bool>{true, false},
       "array_value { values { bool_value: true } values { bool_value: false } }"},
      {std::vector<int64_t>{1, -2},
       "array_value { values { int_value: 1 } values { int_value: -2 } }"},
      {std::vector<double>{1.5}, "array_value { values { double_value: 1.5 } }"},
      {std::vector<std::string>{"a", "b", "c"},
       "array_value { values { string_value: \"a\" } values { string_value: \"b\" } values { "
       "string_value: \"c\" } }"},
      {std::vector<std::string>{}, "array_value { }"},
      {std::monostate{}, "string_value: \"INVALID\""},
  };
  for (const auto& c : cases) {
    otlpcommon::AnyValue got;
    Value(c.value, &got);
    EXPECT_EQ(got.ShortDebugString(), c.want);
  }
}

TEST(SpansTest, FillsEverySpanField) {
  SpanData s = spanNamed("op", resourceOf({}), "lib", "1.2");
  // The bytes run from 1 to 16 for the trace ID and from 0xa0 to 0xa7 for the span ID, all
  // different, so a shortened, shifted or swapped copy would fail the comparison.
  for (int i = 0; i < 16; ++i) s.context.traceID[i] = uint8_t(i + 1);
  for (int i = 0; i < 8; ++i) s.context.spanID[i] = uint8_t(0xa0 + i);
  // One nonzero byte gives the span a parent; with the ID left at its default the field would go
  // out empty, as the last test checks.
  s.parent.spanID[7] = 9;
  s.kind = platform::trace::SpanKind::Client;
  // The digits go down to single nanoseconds, so a conversion through a coarser unit would show.
  // Adding 5 ms turns the ending 123'456'789 into 128'456'789, the end time expected below.
  s.startTime = base::Clock::SystemTime(std::chrono::nanoseconds(1'700'000'000'123'456'789));
  s.endTime = s.startTime + std::chrono::milliseconds(5);
  s.attributes = {{"b", true}, {"i", int64_t{-3}}, {"d", 1.5}, {"s", std::string("t")}};
  s.droppedAttributes = 2;
  // Two events over maxEventsPerSpan: e0 to e127 are carried, e128 and e129 are cut. The cut is
  // not added to the SDK's count, so 4 dropped events stay 4 and do not become 6.
  for (int i = 0; i < 130; ++i) s.events.push_back({"e" + std::to_string(i), s.startTime, {}});
  s.droppedEvents = 4;
  s.links.push_back({s.context, {{"k", std::string("v")}}});
  s.droppedLinks = 1;
  s.statusCode = platform::trace::StatusCode::Error;
  s.statusMessage = "broken";

  auto rs = Spans(std::vector{s});
  ASSERT_EQ(rs.size(), 1u);
  const auto& ils = rs[0].instrumentation_library_spans(0);
  EXPECT_EQ(ils.instrumentation_library().name(), "lib");
  EXPECT_EQ(ils.instrumentation_library().version(), "1.2");
  const otlptrace::Span& o = ils.spans(0);
  EXPECT_EQ(o.trace_id(), std::string(s.context.traceID.begin(), s.context.traceID.end()));
  EXPECT_EQ(o.span_id(), std::string(s.context.spanID.begin(), s.context.spanID.end()));
  EXPECT_EQ(o.parent_span_id(), std::string(s.parent.spanID.begin(), s.parent.spanID.end()));
  EXPECT_EQ(o.kind(), otlptrace::Span::SPAN_KIND_CLIENT);
  EXPECT_EQ(o.start_time_unix_nano(), 1'700'000'000'123'456'789u);
  EXPECT_EQ(o.end_time_unix_nano(), 1'700'000'000'128'456'789u);
  ASSERT_EQ(o.attributes_size(), 4);
  EXPECT_TRUE(o.attributes(0).value().bool_value());
  EXPECT_EQ(o.attributes(1).value().int_value(), -3);
  EXPECT_EQ(o.attributes(2).value().double_value(), 1.5);
  EXPECT_EQ(o.attributes(3).value().string_value(), "t");
  EXPECT_EQ(o.dropped_attributes_count(), 2u);
  EXPECT_EQ(o.events_size(), 128);
  EXPECT_EQ(o.events(127).name(), "e127");
  EXPECT_EQ(o.events(0).time_unix_nano(), o.start_time_unix_nano());
  EXPECT_EQ(o.dropped_events_count(), 4u);  // the SDK's count alone
  ASSERT_EQ(o.links_size(), 1);
  EXPECT_EQ(o.links(0).span_id(), o.span_id());
  EXPECT_EQ(o.links(0).attributes(0).value().string_value(), "v");
  EXPECT_EQ(o.dropped_links_count(), 1u);
  EXPECT_EQ(o.status().code(), otlptrace::Status::STATUS_CODE_ERROR);
  EXPECT_EQ(o.status().message(), "broken");
}

TEST(SpansTest, KindsStatusesAndRootSpans) {
  using K = platform::trace::SpanKind;
  using C = platform::trace::StatusCode;
  const std::vector<std::pair<K, otlptrace::Span::SpanKind>> kinds = {
      {K::Internal, otlptrace::Span::SPAN_KIND_INTERNAL},
      {K::Server, otlptrace::Span::SPAN_KIND_SERVER},
      {K::Client, otlptrace::Span::SPAN_KIND_CLIENT},
      {K::Producer, otlptrace::Span::SPAN_KIND_PRODUCER},
      {K::Consumer, otlptrace::Span::SPAN_KIND_CONSUMER},
  };
  for (auto [in, want] : kinds) {
    // A span with nothing but its kind set still lands in one resource group and one library
    // group, so index 0 exists at both levels.
    SpanData s;
    s.kind = in;
    EXPECT_EQ(Spans(std::vector{s})[0].instrumentation_library_spans(0).spans(0).kind(), want);
  }
  const std::vector<std::pair<C, otlptrace::Status::StatusCode>> codes = {
      {C::Unset, otlptrace::Status::STATUS_CODE_UNSET},
      {C::Ok, otlptrace::Status::STATUS_CODE_OK},
      {C::Error, otlptrace::Status::STATUS_CODE_ERROR},
  };
  for (auto [in, want] : codes) {
    SpanData s;
    s.statusCode = in;
    s.statusMessage = "why";
    // The message is copied, because the vector that Spans returns is gone at the end of this
    // statement and a reference into it would dangle.
    const auto o = Spans(std::vector{s})[0].instrumentation_library_spans(0).spans(0);
    EXPECT_EQ(o.status().code(), want);
    EXPECT_EQ(o.status().message(), "why");   // kept for Unset too
    EXPECT_TRUE(o.parent_span_id().empty());  // a root span
  }
}

}  // namespace
}  // namespace ksvotlp::otlptrace::tracetransform
