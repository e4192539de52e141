// Request logger of the SDK runtime: fills a text template with the facts of one exchange
// ("{method} {uri} {code} {cost}") and prints it as one line.
//
// DoRequest makes one log record per call (InitLogMsg), fills it as the call proceeds and
// prints it on every way out (PrintLog), successful or not.
#pragma once

#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"

namespace vik::utils {

// One call's record: placeholder ("{code}") to its value.
using LogMsg = std::map<std::string, std::string>;

// The seventeen placeholders of a record, in their documented order.
extern const std::vector<std::string> loggerParam;

// Put into "{channel}". Nothing sets it, so it stays empty.
extern const std::string logChannel;

// The line logger under a Logger: each message goes to `output` as one line, after `prefix`.
struct LineLogger {
  std::function<void(std::string_view)> output;
  std::string prefix;
};

class Logger {
 public:
  Logger(LineLogger logger, std::string formatTemplate, bool isOpen = true)
      : logger_(std::move(logger)), formatTemplate_(std::move(formatTemplate)), isOpen_(isOpen) {}

  // The last message made by PrintLog, printed or not; of whichever call printed last when the
  // logger is shared between threads.
  std::string LastLogMsg() const;

  friend void PrintLog(Logger* logger, LogMsg& msg, const base::Error& err);

 private:
  const LineLogger logger_;
  const std::string formatTemplate_;
  // Messages are printed only when true.
  const bool isOpen_;
  mutable std::mutex mu_;  // guards lastLogMsg_
  std::string lastLogMsg_;
};

// Sets every placeholder of loggerParam to empty text.
void InitLogMsg(LogMsg& msg);

// Completes the record ("{error}" from `err` when given, "{time}", "{ts}", "{channel}") and,
// when `logger` is given, fills its template, keeps the message and prints it when open.
// Placeholders of the template that the record lacks are printed unchanged.
void PrintLog(Logger* logger, LogMsg& msg, const base::Error& err);

// Now in UTC: "2006-01-02T15:04:05Z".
std::string getTimeInFormatISO8601();

// `t` as local time: "2006-01-02 15:04:05".
std::string formatLocalTime(std::time_t t);

}  // namespace vik::utils
