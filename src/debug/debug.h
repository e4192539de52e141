// Debug printer of the SDK runtime: lines that describe each exchange, written to standard
// output when the "DEBUG" environment variable names the component ("DEBUG=vik", or one part of
// a "," list such as "DEBUG=sdk,vik").
//
// The setting is read once, when a printer is made; a printer never changes afterwards. The two
// hooks are the seams of the outside effects: set them at start-up (tests do), read-only after.
#pragma once

#include <fmt/format.h>

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace debug {

// Returns the text of the debug setting. Default: getenv("DEBUG"), empty when unset.
extern std::function<std::string()> hookGetEnv;
// Prints one line. Default: the text and a line end to standard output in one write, so lines
// of concurrent callers interleave but are never torn.
extern std::function<void(std::string_view)> hookPrint;

// Formats lines with fmt ("{}" placeholders) and prints them through hookPrint when enabled.
// Copyable; safe to use from any number of threads.
class Printer {
 public:
  Printer() = default;
  explicit Printer(bool enabled) : enabled_(enabled) {}

  bool Enabled() const { return enabled_; }

  template <typename... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled_) return;
    hookPrint(fmt::format(format, std::forward<Args>(args)...));
  }

 private:
  bool enabled_ = false;
};

// A printer enabled when one ","-separated part of hookGetEnv() equals `flag` exactly (letter
// case and blanks count).
Printer Init(std::string_view flag);

}  // namespace debug
