/*
 * Turns the record of one call into one line of text. A record starts with every known placeholder
 * set to empty text, gets its closing facts in PrintLog and is then poured through the logger's
 * template. Template, output and open flag are fixed at construction, so the mutex has to cover
 * just the last message.
 */
#include "vik/utils/logger.h"

#include <fmt/format.h>

#include <chrono>

namespace vik::utils {

const std::vector<std::string> loggerParam = {
    "{time}",   "{start_time}",  "{ts}",       "{channel}",     "{pid}",      "{host}",
    "{method}", "{uri}",         "{version}",  "{target}",      "{hostname}", "{code}",
    "{error}",  "{req_headers}", "{res_body}", "{res_headers}", "{cost}",
};

const std::string logChannel;

namespace {

std::string formatTm(const std::tm& tm, bool iso) {
  // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 print as 2024-01. The iso flag
  // changes the text only; the caller must pass UTC fields with it.
  return fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}{}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, iso ? "T" : " ", tm.tm_hour, tm.tm_min, tm.tm_sec,
                     iso ? "Z" : "");
}

std::time_t nowTime() {
  return std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
}

// One pass over the template: each "{...}" that the record names is replaced by its value;
// values are not scanned again.
std::string fillTemplate(const std::string& format, const LogMsg& msg) {
  std::string out;
  out.reserve(format.size() + 64);
  size_t i = 0;
  while (i < format.size()) {
    size_t open = format.find('{', i);
    if (open == std::string::npos) break;
    size_t close = format.find('}', open + 1);
    if (close == std::string::npos) break;
    // A "{" inside the candidate starts a later candidate: "{{code}" keeps its first brace.
    size_t inner = format.find('{', open + 1);
    // For "{{code}", open is 0, inner 1 and close 6: one brace is copied and the scan resumes at
    // 1.
    if (inner != std::string::npos && inner < close) {
      out.append(format, i, inner - i);
      i = inner;
      continue;
    }
    out.append(format, i, open - i);
    auto it = msg.find(format.substr(open, close - open + 1));
    if (it != msg.end()) {
      out.append(it->second);
    } else {
      out.append(format, open, close - open + 1);
    }
    i = close + 1;
  }
  out.append(format, i, std::string::npos);
  return out;
}

}  // namespace

std::string Logger::LastLogMsg() const {
  std::lock_guard lock(mu_);
  return lastLogMsg_;
}

void InitLogMsg(LogMsg& msg) {
  for (const auto& p : loggerParam) msg[p] = "";
}

void PrintLog(Logger* logger, LogMsg& msg, const base::Error& err) {
  if (err) msg["{error}"] = err.Text();
  msg["{time}"] = formatLocalTime(nowTime());
  msg["{ts}"] = getTimeInFormatISO8601();
  msg["{channel}"] = logChannel;
  // The record is complete by now, so a caller without a logger can still read the time fields.
  if (logger == nullptr) return;

  std::string message = fillTemplate(logger->formatTemplate_, msg);
  {
    // The lock ends before output runs, so output may call LastLogMsg without deadlock; in return,
    // several threads can be inside output at once.
    std::lock_guard lock(logger->mu_);
    logger->lastLogMsg_ = message;
  }
  if (logger->isOpen_ && logger->logger_.output) {
    logger->logger_.output(logger->logger_.prefix + message);
  }
}

std::string getTimeInFormatISO8601() {
  std::time_t t = nowTime();
  std::tm tm{};
  gmtime_r(&t, &tm);
  return formatTm(tm, true);
}

std::string formatLocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return formatTm(tm, false);
}

}  // namespace vik::utils
