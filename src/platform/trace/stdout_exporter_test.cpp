/*
 * Tests the console exporter by writing to a string stream and parsing the result back, and the
 * attribute value functions through a table with one case for each type name.
 */
#include "platform/trace/stdout_exporter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json/parser.h"
#include "base/json/writer.h"

namespace platform::trace {
namespace {

TEST(StdoutSpanExporterTest, WritesEachSpanAsIndentedJSONUntilShutDown) {
  std::ostringstream out;
  auto exporter = *NewStdoutSpanExporter({.out = &out});
  SpanData s;
  s.name = "Upload";
  s.context.traceID[15] = 1;
  s.context.spanID[7] = 2;
  s.kind = SpanKind::Client;
  s.attributes = {{"TaskID", std::string("t1")}, {"Part", int64_t(3)}};
  s.statusCode = StatusCode::Error;
  s.statusMessage = "timeout <5s>";
  s.library = {"sync-app", "0.0.1"};
  s.resource = std::make_shared<Resource>(Resource{{{"service.name", std::string("zel")}}, ""});
  ASSERT_FALSE(exporter->ExportSpans(base::Context::Background(), std::span(&s, 1)));

  const std::string text = out.str();
  // The single tab shows that Name sits one level deep in indented output; parsing alone would not
  // notice the layout.
  EXPECT_NE(text.find("\n\t\"Name\": \"Upload\""), std::string::npos) << text;
  // Parsing the whole output works because one span was exported; each further span would add
  // another document.
  auto v = base::json::Parse(text);
  ASSERT_TRUE(v.has_value()) << text;
  // 16 bytes with only the last set to 1 give 32 hex digits ending in 1.
  EXPECT_EQ(v->Find("SpanContext")->Find("TraceID")->text(), "00000000000000000000000000000001");
  EXPECT_EQ(v->Find("SpanKind")->text(), "3");
  EXPECT_EQ(v->Find("Status")->Find("Code")->text(), "Error");
  EXPECT_EQ(v->Find("Status")->Find("Description")->text(), "timeout <5s>");
  const auto& attrs = v->Find("Attributes")->array();
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[1].Find("Value")->Find("Type")->text(), "INT64");
  EXPECT_EQ(attrs[1].Find("Value")->Find("Value")->text(), "3");
  EXPECT_EQ(v->Find("Resource")->array()[0].Find("Key")->text(), "service.name");
  EXPECT_EQ(v->Find("InstrumentationLibrary")->Find("Name")->text(), "sync-app");

  ASSERT_FALSE(exporter->Shutdown(base::Context::Background()));
  // Empties the buffer, so any text found below must come from the export after Shutdown, which
  // still reports success.
  out.str("");
  ASSERT_FALSE(exporter->ExportSpans(base::Context::Background(), std::span(&s, 1)));
  EXPECT_EQ(out.str(), "");
}

// Every kind of attribute value with its type name, as both console exporters write them.
TEST(StdoutSpanExporterTest, AttributeValuesOfEveryKind) {
  // The empty FLOAT64SLICE case shows that the type name comes from the held type, not from the
  // elements: its JSON is just [].
  struct Case {
    AttributeValue value;
    std::string type, json;
  } cases[] = {
      {true, "BOOL", "true"},
      {int64_t{-3}, "INT64", "-3"},
      {0.5, "FLOAT64", "0.5"},
      {std::string("t"), "STRING", "\"t\""},
      {std::vector<bool>{true, false}, "BOOLSLICE", "[true,false]"},
      {std::vector<int64_t>{1, 2}, "INT64SLICE", "[1,2]"},
      {std::vector<double>{}, "FLOAT64SLICE", "[]"},
      {std::vector<std::string>{"a"}, "STRINGSLICE", "[\"a\"]"},
      {std::monostate{}, "INVALID", "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AttributeTypeName(c.value), c.type);
    // Default options give compact output, so the expected arrays have no spaces. A fresh writer
    // per case keeps the results apart.
    base::json::Writer w;
    WriteAttributeValue(w, c.value);
    EXPECT_EQ(w.Take(), c.json) << c.type;
  }
}

}  // namespace
}  // namespace platform::trace
