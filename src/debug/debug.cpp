/*
 * Decides from a comma-separated setting whether a component's printer is enabled, and supplies
 * the default hooks for reading that setting and printing lines.
 */
#include "debug/debug.h"

#include <cstdio>
#include <cstdlib>

namespace debug {

std::function<std::string()> hookGetEnv = [] {
  const char* v = std::getenv("DEBUG");
  return std::string(v ? v : "");
};

std::function<void(std::string_view)> hookPrint = [](std::string_view text) {
  std::string line;
  line.reserve(text.size() + 1);
  line.append(text);
  line.push_back('\n');
  // fwrite holds the stream's lock for the whole line.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
};

Printer Init(std::string_view flag) {
  const std::string setting = hookGetEnv ? hookGetEnv() : std::string();
  std::string_view rest = setting;
  while (true) {
    size_t comma = rest.find(',');
    // With "sdk,vik", "sdk" is compared first, then four characters are dropped and "vik" remains;
    // without a comma the whole rest is compared.
    if (rest.substr(0, comma) == flag) return Printer(true);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return Printer(false);
}

}  // namespace debug
