/*
 * Turns profile text into a map of sections in one pass, line by line. ParseIni classifies each
 * line and leaves the right-hand side to value, which strips quotes and trailing comments. The
 * first bad line ends the pass with an error, and nothing read so far is returned.
 */
#include "credentials/utils/ini.h"

#include <fmt/format.h>

namespace credentials::utils {
namespace {

std::string_view trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

std::string value(std::string_view raw) {
  raw = trim(raw);
  // Two characters are required, so a lone quote is kept as text.
  if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'')) {
    size_t close = raw.find(raw.front(), 1);
    if (close != std::string_view::npos) {
      // After the closing quote only blanks may follow, or blanks and a comment.
      std::string_view rest = raw.substr(close + 1);
      std::string_view after = trim(rest);
      const bool comment = !after.empty() && (after.front() == ';' || after.front() == '#') &&
                           (rest.front() == ' ' || rest.front() == '\t');
      if (after.empty() || comment) return std::string(raw.substr(1, close - 1));
    }
  }
  // Starts at 1 because each mark is judged by the character before it: "ab#cd" stays whole, "ab
  // #cd" gives "ab".
  for (size_t i = 1; i < raw.size(); ++i) {
    if ((raw[i] == ';' || raw[i] == '#') && (raw[i - 1] == ' ' || raw[i - 1] == '\t')) {
      return std::string(trim(raw.substr(0, i)));
    }
  }
  return std::string(raw);
}

}  // namespace

base::Result<IniFile> ParseIni(std::string_view text) {
  IniFile file;
  // Map elements do not move on insertion, so this pointer stays valid as sections are added.
  IniSection* section = &file[""];
  size_t lineNo = 0;
  // at passes the size after the last line, which ends the loop even without a final line feed.
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(at, end - at);
    at = end + 1;
    ++lineNo;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (lineNo == 1 && line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
    line = trim(line);
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      size_t close = line.find(']');
      if (close == std::string_view::npos) {
        return base::Fail(base::Errorf("syntax error on line {}: unclosed section name", lineNo));
      }
      section = &file[std::string(trim(line.substr(1, close - 1)))];
      continue;
    }
    // The first separator splits, so "k = a:b" keeps "a:b" as its value.
    size_t sep = line.find_first_of("=:");
    if (sep == std::string_view::npos || trim(line.substr(0, sep)).empty()) {
      return base::Fail(base::Errorf("syntax error on line {}: expected key = value", lineNo));
    }
    (*section)[std::string(trim(line.substr(0, sep)))] = value(line.substr(sep + 1));
  }
  return file;
}

}  // namespace credentials::utils
