/*
 * Runs the console exporter behind a real push controller, writing to a string stream, and parses
 * the text back to check the document's fields. It collects once with nothing recorded and once
 * with a counter and a histogram.
 */
#include "platform/metric/stdout_exporter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "base/json/parser.h"

namespace platform::metric {
namespace {

TEST(StdoutMetricExporterTest, WritesACollectionAsOneDocumentAndNothingWhenEmpty) {
  std::ostringstream out;
  // The exporter keeps a raw pointer to the stream, so the stream is declared first and destroyed
  // last.
  auto exporter = *NewStdoutMetricExporter({.out = &out});
  auto resource = std::make_shared<Resource>(Resource{{{"service.name", std::string("zel")}}, ""});
  PushController controller({.exporter = exporter, .resource = resource});
  ASSERT_FALSE(controller.CollectAndPush());
  EXPECT_EQ(out.str(), "");  // nothing recorded yet

  auto m = controller.Meter("datatransfer", "0.0.1");
  auto workers = *m->Int64UpDownCounter("worker");
  workers->Add({}, 2, {{"Action", std::string("upload")}});
  ASSERT_FALSE(m->NewInstrument(
      {.name = "latency", .kind = InstrumentKind::Histogram, .numberKind = NumberKind::Float64}));
  m->Record("latency", Number::FromFloat64(0.2), {});
  ASSERT_FALSE(controller.CollectAndPush());

  // The empty collection wrote nothing, so the whole stream is exactly one document.
  auto v = base::json::Parse(out.str());
  ASSERT_TRUE(v.has_value()) << out.str();
  EXPECT_EQ(v->Find("Resource")->Find("service.name")->text(), "zel");
  // Refers into the parsed value, which must stay alive for the checks below.
  const auto& metrics = v->Find("Metrics")->array();
  ASSERT_EQ(metrics.size(), 2u);
  // The counter was created first, yet "latency" sorts before "worker".
  const base::json::Value& hist = metrics[0];  // instruments in name order
  EXPECT_EQ(hist.Find("Name")->text(), "latency");
  EXPECT_EQ(hist.Find("Count")->text(), "1");
  EXPECT_EQ(hist.Find("Buckets")->Find("Counts")->array().size(),
            hist.Find("Buckets")->Find("Boundaries")->array().size() + 1);
  const base::json::Value& w = metrics[1];
  EXPECT_EQ(w.Find("Library")->text(), "datatransfer");
  EXPECT_EQ(w.Find("Labels")->Find("Action")->text(), "upload");
  EXPECT_EQ(w.Find("Sum")->text(), "2");
}

}  // namespace
}  // namespace platform::metric
