// A logger whose JSON records stay in memory, for tests that check what the code logged.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/json/value.h"
#include "base/log/core.h"
#include "base/log/logger.h"

namespace testsupport {

class MemoryLog {
 public:
  // Records at every level, their times written by `timeFormat` (UTC RFC 3339 by default).
  explicit MemoryLog(base::log::TimeFormatter timeFormat = &utcTime);

  // The records as written, one JSON text each.
  std::vector<std::string> Lines() const { return sink->Lines(); }
  std::string Text() const { return sink->Text(); }
  // The records whose text holds `needle`.
  std::vector<std::string> Matching(const std::string& needle) const;
  // Every record, decoded.
  std::vector<base::json::Value> Records() const;
  // The decoded records with this "Message".
  std::vector<base::json::Value> WithMessage(const std::string& message) const;

  std::shared_ptr<base::log::MemorySyncer> sink = std::make_shared<base::log::MemorySyncer>();
  base::log::LoggerPtr logger;

 private:
  static std::string utcTime(base::UnixTime t);
};

}  // namespace testsupport
