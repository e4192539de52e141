/*
 * Drives the exporter against a fake client that records calls, to pin down the start and stop
 * rules, the error path of New and what counts as an upload.
 */
#include "ksvotlp/otlptrace/exporter.h"

#include <gtest/gtest.h>

#include "support/assertions.h"

namespace ksvotlp::otlptrace {
namespace {

// Counts what the exporter asks of it.
class CountingClient : public Client {
 public:
  base::Error Start(const base::Context&) override {
    ++starts;
    // Empty unless a test sets it, so starting succeeds by default.
    return startErr;
  }
  base::Error Stop(const base::Context&) override {
    ++stops;
    return {};
  }
  base::Error UploadTraces(
      const base::Context&,
      const std::vector<opentelemetry::proto::trace::v1::ResourceSpans>& rs) override {
    // Records the number of ResourceSpans messages in the request, not the number of spans.
    uploads.push_back(rs.size());
    return {};
  }
  int starts = 0;
  int stops = 0;
  std::vector<size_t> uploads;
  base::Error startErr;
};

TEST(ExporterTest, StartsOnceAndStopsOnceAfterAStart) {
  auto client = std::make_shared<CountingClient>();
  Exporter exporter(client);
  EXPECT_OK(exporter.Shutdown(base::Context::Background()));  // never started: nothing
  EXPECT_EQ(client->stops, 0);

  EXPECT_OK(exporter.Start(base::Context::Background()));
  EXPECT_TRUE(base::Is(exporter.Start(base::Context::Background()), errAlreadyStarted));
  EXPECT_OK(exporter.Shutdown(base::Context::Background()));
  EXPECT_OK(exporter.Shutdown(base::Context::Background()));
  // Stopping does not rearm the start: the once flag is spent, so the client's start count stays
  // at one.
  EXPECT_TRUE(base::Is(exporter.Start(base::Context::Background()), errAlreadyStarted));
  EXPECT_EQ(client->starts, 1);
  EXPECT_EQ(client->stops, 1);
}

TEST(ExporterTest, NewGivesTheErrorOfAFailedStart) {
  auto client = std::make_shared<CountingClient>();
  // Must be set before New, which starts the client itself.
  client->startErr = base::NewError("cannot start");
  auto exporter = Exporter::New(base::Context::Background(), client);
  ASSERT_FALSE(exporter);
  EXPECT_EQ(exporter.error(), client->startErr);
}

TEST(ExporterTest, OnlyNonEmptyBatchesAreUploaded) {
  auto client = std::make_shared<CountingClient>();
  auto exporter = Exporter::New(base::Context::Background(), client);
  ASSERT_TRUE(exporter);
  EXPECT_OK((*exporter)->ExportSpans(base::Context::Background(), {}));
  std::vector<platform::trace::SpanData> spans(3);
  EXPECT_OK((*exporter)->ExportSpans(base::Context::Background(), spans));
  // Three default spans fall into a single ResourceSpans, so the list holds one entry of value 1;
  // the empty batch before it added none.
  EXPECT_EQ(client->uploads, std::vector<size_t>{1});  // one resource, one request
}

}  // namespace
}  // namespace ksvotlp::otlptrace
