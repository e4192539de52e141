/*
 * Reads the program's options into a CommandLine and builds the usage text from the same option
 * table. ParseCommandLine splits each option into name and value, looks the name up in kOptions
 * and lets setOption check and store the value. It stops at the first error and neither prints nor
 * exits: the status and the text go back to the caller. Each stored value also raises its own
 * "set" flag, by which the settings store ranks a given option above the file.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "datatransfer/config/config.h"

namespace datatransfer::config {

namespace {

// `defaultText` is only printed. The default in effect is the one CommandLine holds, so the two
// must be kept in step.
struct OptionSpec {
  std::string_view name;
  std::string_view type;
  std::string_view help;
  std::string_view defaultText;
};

// In name order, as the usage text lists them.
constexpr OptionSpec kOptions[] = {
    {"dataPath", "string", "data path", "\".\""},
    {"logPath", "string", "log path", "\".\""},
    {"port", "int", "server port", "4100"},
};

// An integer as the option parser reads it: an optional sign, then decimal, "0x" hexadecimal,
// "0o" or a leading 0 octal, or "0b" binary.
std::optional<int64_t> parseInt(const std::string& s, bool& outOfRange) {
  outOfRange = false;
  std::string_view v = s;
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  // A lone "0" stays decimal. Setting bit 0x20 folds the prefix letter to lower case, so "0X1004"
  // reads as 4100, while "010" reads as 8.
  if (v.size() > 1 && v[0] == '0') {
    const char p = static_cast<char>(v[1] | 0x20);
    if (p == 'x')
      base = 16, v.remove_prefix(2);
    else if (p == 'o')
      base = 8, v.remove_prefix(2);
    else if (p == 'b')
      base = 2, v.remove_prefix(2);
    else
      base = 8, v.remove_prefix(1);
  }
  // Reached by an empty text, a bare sign, or a prefix with no digits, such as "0x".
  if (v.empty()) return std::nullopt;
  unsigned __int128 acc = 0;
  for (char c : v) {
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f')
      d = (c | 0x20) - 'a' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    acc = acc * base + d;
    // The limit is 2^63, the magnitude of the lowest int64_t. The flag stays raised, so the
    // verdict holds even if many more digits wrap `acc`.
    if (acc > static_cast<unsigned __int128>(INT64_MAX) + 1) outOfRange = true;
  }
  if (outOfRange || (!negative && acc > INT64_MAX)) {
    outOfRange = true;
    return std::nullopt;
  }
  // Negated in 128 bits, because 2^63 itself does not fit in int64_t.
  return negative ? static_cast<int64_t>(-static_cast<__int128>(acc)) : static_cast<int64_t>(acc);
}

// Sets one option; an error text for a malformed value.
std::string setOption(CommandLine& cl, std::string_view name, const std::string& value) {
  if (name == "dataPath") {
    cl.dataPath = value;
    cl.dataPathSet = true;
  } else if (name == "logPath") {
    cl.logPath = value;
    cl.logPathSet = true;
  } else {
    // Every name but the two above lands here, so a new row in kOptions needs a branch of its own,
    // or its value would be read as the port.
    bool outOfRange = false;
    auto v = parseInt(value, outOfRange);
    // A number outside the range is refused here rather than wrapped into another port or
    // left for the listener to fail on.
    if (!v || !IsPort(*v)) {
      return fmt::format("invalid argument \"{}\" for \"--{}\" flag: {}", value, name, kPortRange);
    }
    cl.port = *v;
    cl.portSet = true;
  }
  return {};
}

bool known(std::string_view name) {
  return std::any_of(std::begin(kOptions), std::end(kOptions),
                     [&](const OptionSpec& o) { return o.name == name; });
}

}  // namespace

std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  std::vector<std::string> heads;
  size_t width = 0;
  for (const OptionSpec& o : kOptions) {
    heads.push_back(fmt::format("      --{} {}", o.name, o.type));
    // The widest head has to be known before the first line is written; "--dataPath string" sets
    // it at 23 with its indent.
    width = std::max(width, heads.back().size());
  }
  for (size_t i = 0; i < heads.size(); ++i) {
    out += fmt::format("{:<{}}   {} (default {})\n", heads[i], width, kOptions[i].help,
                       kOptions[i].defaultText);
  }
  return out;
}

ParseResult ParseCommandLine(std::string_view program, std::span<const std::string> args) {
  ParseResult r;
  // An empty message stands for a request for help: usage alone, but still status 2. Options
  // stored before the failure remain in the result.
  auto fail = [&](std::string message) {
    r.status = 2;
    r.output = message.empty() ? Usage(program) : message + "\n" + Usage(program);
    return r;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') continue;  // not an option: ignored
    if (a == "--") break;                       // the rest are not options
    if (a[1] != '-') {
      // One dash: single-letter options, of which there is only -h.
      if (a[1] == 'h') return fail("");
      return fail(fmt::format("unknown shorthand flag: '{}' in {}", a[1], a));
    }
    std::string_view body = std::string_view(a).substr(2);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return fail(fmt::format("bad flag syntax: {}", a));
    }
    std::string_view name = body;
    std::optional<std::string> value;
    // Only the first '=' splits, so "--logPath=a=b" gives "a=b". "--port=" has an empty value, not
    // a missing one, and does not take the next argument.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      name = body.substr(0, eq);
      value = std::string(body.substr(eq + 1));
    }
    if (name == "help") return fail("");
    if (!known(name)) return fail(fmt::format("unknown flag: --{}", name));
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: {}", a));
      // The next argument is taken whatever it looks like: "--dataPath --port" sets the data path
      // to "--port".
      value = args[++i];
    }
    // A repeated option overwrites the earlier value, so the last one counts.
    if (std::string err = setOption(r.options, name, *value); !err.empty()) return fail(err);
  }
  return r;
}

}  // namespace datatransfer::config
