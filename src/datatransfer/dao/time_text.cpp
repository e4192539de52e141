/*
 * Converts between a time and its stored text. Both directions work on the instant and the zone
 * offset together, so the text shows the zone's own clock and parsing restores the offset beside
 * the instant.
 */
#include "datatransfer/dao/time_text.h"

#include <fmt/format.h>

namespace datatransfer::dao {

std::string FormatTimeText(const model::Time& t) {
  std::string out = base::FormatDateTime(t.instant, t.utcOffset);
  if (t.instant.nanos != 0) {
    // Padding to nine digits keeps the place value: 5 nanoseconds become "000000005", while
    // 500000000 trims to "5". The trimming loop ends because a nonzero value has a nonzero digit.
    std::string frac = fmt::format("{:09}", t.instant.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  // The sign is written separately, so the division works on the magnitude: -19800 gives 19800 /
  // 3600 = 5 and 19800 % 3600 / 60 = 30, hence "-05:30".
  const int mag = t.utcOffset < 0 ? -t.utcOffset : t.utcOffset;
  fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", t.utcOffset < 0 ? '-' : '+', mag / 3600,
                 mag % 3600 / 60);
  return out;
}

base::Result<model::Time> ParseTimeText(std::string_view text) {
  const auto bad = [&] { return base::Fail(base::Errorf("bad stored time {:?}", text)); };
  if (text.size() < 19 || (text[10] != ' ' && text[10] != 'T')) return bad();
  std::string rfc(text);
  rfc[10] = 'T';
  // The zone, if any, follows the seconds and an optional fraction.
  size_t pos = 19;
  if (pos < rfc.size() && rfc[pos] == '.') {
    ++pos;
    while (pos < rfc.size() && rfc[pos] >= '0' && rfc[pos] <= '9') ++pos;
  }
  int offset = 0;
  if (pos == rfc.size()) {
    rfc += 'Z';
  } else if (rfc[pos] == '+' || rfc[pos] == '-') {
    const std::string_view zone = std::string_view(rfc).substr(pos);
    if (zone.size() != 6 || zone[3] != ':') return bad();
    const int h = (zone[1] - '0') * 10 + (zone[2] - '0');
    const int m = (zone[4] - '0') * 10 + (zone[5] - '0');
    offset = (h * 3600 + m * 60) * (zone[0] == '-' ? -1 : 1);
  } else if (rfc.substr(pos) != "Z") {
    return bad();
  }
  auto instant = base::ParseRFC3339(rfc);
  if (!instant) return bad();
  return model::Time{*instant, offset};
}

}  // namespace datatransfer::dao
