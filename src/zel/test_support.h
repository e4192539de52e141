// What the tests of this module share: a logger that keeps its records for inspection.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json/parser.h"
#include "base/json/value.h"
#include "base/log/core.h"
#include "base/log/logger.h"
#include "base/time/time.h"

namespace zel::testing {

class CaptureLog {
 public:
  CaptureLog() {
    base::log::EncoderConfig config;
    config.timeFormat = [](base::UnixTime t) { return base::FormatRFC3339Nano(t); };
    base::log::CoreLoggerOptions o;
    o.core = base::log::NewJSONCore(base::log::Level::Debug, config, out_);
    logger = base::log::NewCoreLogger(o);
  }

  // Every record written so far, decoded.
  std::vector<base::json::Value> Records() const {
    std::vector<base::json::Value> all;
    for (const std::string& line : out_->Lines()) {
      auto v = base::json::Parse(line);
      if (v) all.push_back(std::move(*v));
    }
    return all;
  }
  // The records with this "Message".
  std::vector<base::json::Value> WithMessage(const std::string& message) const {
    std::vector<base::json::Value> found;
    for (auto& r : Records()) {
      const base::json::Value* m = r.Find("Message");
      if (m != nullptr && m->text() == message) found.push_back(r);
    }
    return found;
  }
  std::string Text() const { return out_->Text(); }

  base::log::LoggerPtr logger;

 private:
  std::shared_ptr<base::log::MemorySyncer> out_ = std::make_shared<base::log::MemorySyncer>();
};

}  // namespace zel::testing
