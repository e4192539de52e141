/*
 * Builds a JSON logger that writes to an in-memory sink, and answers each query by reading the
 * sink's lines afresh, so a result covers what was logged up to that call.
 */
#include "support/memory_log.h"

#include "base/json/parser.h"
#include "base/time/time.h"

namespace testsupport {

MemoryLog::MemoryLog(base::log::TimeFormatter timeFormat) {
  base::log::EncoderConfig config;
  config.timeFormat = timeFormat;
  base::log::CoreLoggerOptions o;
  o.core = base::log::NewJSONCore(base::log::Level::Debug, config, sink);
  logger = base::log::NewCoreLogger(o);
}

std::string MemoryLog::utcTime(base::UnixTime t) { return base::FormatRFC3339Nano(t); }

std::vector<std::string> MemoryLog::Matching(const std::string& needle) const {
  std::vector<std::string> out;
  for (auto& line : sink->Lines()) {
    if (line.find(needle) != std::string::npos) out.push_back(line);
  }
  return out;
}

std::vector<base::json::Value> MemoryLog::Records() const {
  std::vector<base::json::Value> all;
  for (const std::string& line : sink->Lines()) {
    auto v = base::json::Parse(line);
    // A line that does not parse is left out, so the result can be shorter than Lines().
    if (v) all.push_back(std::move(*v));
  }
  return all;
}

std::vector<base::json::Value> MemoryLog::WithMessage(const std::string& message) const {
  std::vector<base::json::Value> found;
  for (auto& r : Records()) {
    const base::json::Value* m = r.Find("Message");
    // Compares the whole text, where Matching takes any part of the raw line.
    if (m != nullptr && m->text() == message) found.push_back(r);
  }
  return found;
}

}  // namespace testsupport
