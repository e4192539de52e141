/*
 * Turns UnixTime values and durations into text and reads RFC 3339 text back. To format, the
 * offset is added to the seconds and toCivil splits the sum into calendar fields as if it were
 * UTC; appendDateTime writes them and the caller adds fraction and zone. ParseRFC3339 goes the
 * other way: it checks the fields from left to right, counts the days and subtracts the offset.
 * FormatLocalDateTime alone depends on the process's time zone.
 */
#include "base/time/time.h"

#include <fmt/format.h>

#include <ctime>

namespace base {

namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// Indexed by Civil::weekday, so Sunday must stay first; kMonthNames is indexed by month - 1.
constexpr const char* kDayNames[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Rounds down where C++ division rounds toward zero. For -1 and 86,400 the quotient is 0, but
// there is a remainder and the signs differ, so 1 is taken off and the result is -1.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

// Calendar fields of one moment, with any offset already applied by the caller; month and day
// count from 1.
struct Civil {
  int year;
  unsigned month, day, hour, minute, second;
  unsigned weekday;  // 0 = Sunday
};

Civil toCivil(int64_t unixSeconds) {
  const int64_t days = floorDiv(unixSeconds, kSecondsPerDay);
  // Thanks to the floor, rest lies within 0 to 86,399 before 1970 too: second -1 is day -1 with
  // rest 86,399, which reads 1969-12-31 23:59:59.
  const int64_t rest = unixSeconds - days * kSecondsPerDay;
  const sys_days d{std::chrono::days{days}};
  const year_month_day ymd{d};
  Civil c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<unsigned>(ymd.month());
  c.day = static_cast<unsigned>(ymd.day());
  c.hour = static_cast<unsigned>(rest / 3600);
  c.minute = static_cast<unsigned>(rest % 3600 / 60);
  c.second = static_cast<unsigned>(rest % 60);
  c.weekday = weekday{d}.c_encoding();
  return c;
}

void appendDateTime(std::string& out, const Civil& c, char separator) {
  fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month,
                 c.day, separator, c.hour, c.minute, c.second);
}

std::string formatRFC3339(UnixTime t, int offsetSeconds, bool fixedFraction) {
  std::string out;
  appendDateTime(out, toCivil(t.seconds + offsetSeconds), 'T');
  if (fixedFraction) {
    fmt::format_to(std::back_inserter(out), ".{:09}", t.nanos);
  } else if (t.nanos != 0) {
    // The leading zeros carry the value: 1,000 ns is "000001000" and is trimmed to "000001". The
    // trimming loop ends because nanos is not zero here, so some other digit remains.
    std::string frac = fmt::format("{:09}", t.nanos);
    while (frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is split off first, as hours and minutes would otherwise both come out negative:
    // -19,800 gives 5 and 30, written "-05:30".
    const int mag = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+',
                   mag / 3600, mag % 3600 / 60);
  }
  return out;
}

// Reads exactly `n` decimal digits at `pos`, or -1.
int digits(std::string_view s, size_t pos, size_t n) {
  if (pos + n > s.size()) return -1;
  // Callers ask for nine digits at most, and 999,999,999 fits an int.
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return -1;
    v = v * 10 + (s[i] - '0');
  }
  return v;
}

void fmtFraction(std::string& out, uint64_t& v, int precision) {
  // Writes the last `precision` digits of v as a fraction (without trailing zeros, and without
  // the point when they are all zero) in front of `out`, and leaves the integer part in v.
  std::string frac;
  // Turns true at the first nonzero digit from the right; from there zeros are kept as well. With
  // v = 1050 and precision 3 the digits arrive as 0, 5, 0, which gives ".05" and leaves v = 1.
  bool print = false;
  for (int i = 0; i < precision; ++i) {
    const auto digit = static_cast<char>('0' + v % 10);
    print = print || digit != '0';
    if (print) frac.insert(frac.begin(), digit);
    v /= 10;
  }
  if (print) out.insert(0, "." + frac);
}

}  // namespace

UnixTime FromSysTime(system_clock::time_point t) {
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Flooring keeps nanos from being negative: one nanosecond before the epoch becomes second -1
  // with nanos 999,999,999.
  const int64_t s = floorDiv(ns, kNanosPerSecond);
  return {s, static_cast<int32_t>(ns - s * kNanosPerSecond)};
}

std::optional<system_clock::time_point> ToSysTime(UnixTime t) {
  using Rep = system_clock::duration::rep;
  constexpr Rep perSecond = duration_cast<system_clock::duration>(seconds(1)).count();
  Rep ticks;
  // The builtin reports overflow instead of running into undefined signed arithmetic. With
  // nanosecond ticks, the end of the year 9999 needs about 2.5e20 ticks, while 64 bits hold about
  // 9.2e18.
  if (__builtin_mul_overflow(static_cast<Rep>(t.seconds), perSecond, &ticks)) return std::nullopt;
  const Rep frac = duration_cast<system_clock::duration>(nanoseconds(t.nanos)).count();
  if (__builtin_add_overflow(ticks, frac, &ticks)) return std::nullopt;
  return system_clock::time_point(system_clock::duration(ticks));
}

std::string FormatRFC3339Nano(UnixTime t, int utc_offset_seconds) {
  return formatRFC3339(t, utc_offset_seconds, false);
}

std::string FormatRFC3339NanoFixed(UnixTime t, int utc_offset_seconds) {
  return formatRFC3339(t, utc_offset_seconds, true);
}

Result<UnixTime> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) {
    return Fail(Errorf("parsing time \"{}\" as RFC 3339: {}", s, why));
  };
  // "2006-01-02T15:04:05" is 19 bytes; the shortest zone ("Z") makes 20.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || s[10] != 'T' || s[13] != ':' || s[16] != ':') {
    return bad("not of the form YYYY-MM-DDThh:mm:ss");
  }
  const int year = digits(s, 0, 4), month = digits(s, 5, 2), day = digits(s, 8, 2);
  const int hour = digits(s, 11, 2), minute = digits(s, 14, 2), second = digits(s, 17, 2);
  if (year < 0 || month < 0 || day < 0 || hour < 0 || minute < 0 || second < 0) {
    return bad("not of the form YYYY-MM-DDThh:mm:ss");
  }
  const year_month_day ymd{std::chrono::year{year},
                           std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  // ok() knows month lengths and leap years: 2024-02-29 passes and 2023-02-29 fails. It must hold
  // before sys_days below, whose result is unspecified for an invalid date.
  if (!ymd.ok()) return bad("day out of range");
  if (hour > 23) return bad("hour out of range");
  if (minute > 59) return bad("minute out of range");
  if (second > 59) return bad("second out of range");

  // The size check at the top guarantees that s[19] exists.
  size_t pos = 19;
  int32_t nanos = 0;
  if (s[pos] == '.') {
    size_t end = ++pos;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    const size_t n = end - pos;
    if (n == 0 || n > 9) return bad("fraction of second must have 1 to 9 digits");
    nanos = digits(s, pos, n);
    // Scales the digits read to nanoseconds: ".5" gives 5 with n = 1, and eight steps make it
    // 500,000,000.
    for (size_t i = n; i < 9; ++i) nanos *= 10;
    pos = end;
  }

  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    const int oh = digits(s, pos + 1, 2), om = digits(s, pos + 4, 2);
    // digits returns -1 for a zone that is cut short, and the bounds test stands before s[pos + 3]
    // is read.
    if (oh < 0 || om < 0 || pos + 3 >= s.size() || s[pos + 3] != ':') {
      return bad("time zone must be Z or +hh:mm / -hh:mm");
    }
    if (oh > 23 || om > 59) return bad("time zone offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("time zone must be Z or +hh:mm / -hh:mm");
  }
  if (pos != s.size()) return bad("extra text after the time zone");

  const int64_t days = sys_days(ymd).time_since_epoch().count();
  // The text holds local time, so the offset is subtracted to reach UTC: 01:00:00+08:00 is
  // 17:00:00 on the day before.
  const int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return UnixTime{secs, nanos};
}

std::string FormatHTTPDate(UnixTime t) {
  const Civil c = toCivil(t.seconds);
  return fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDayNames[c.weekday], c.day,
                     kMonthNames[c.month - 1], c.year, c.hour, c.minute, c.second);
}

std::string FormatDateTime(UnixTime t, int utc_offset_seconds) {
  std::string out;
  appendDateTime(out, toCivil(t.seconds + utc_offset_seconds), ' ');
  return out;
}

std::string FormatLocalDateTime(UnixTime t) {
  const std::time_t tt = static_cast<std::time_t>(t.seconds);
  std::tm local{};
  // localtime_r serves to find the zone's offset at that moment, daylight saving included; the
  // fields themselves come from toCivil. When it fails, as for a year too large for std::tm, the
  // text is in UTC.
  if (localtime_r(&tt, &local) == nullptr) return FormatDateTime(t, 0);
  return FormatDateTime(t, static_cast<int>(local.tm_gmtoff));
}

std::string FormatDuration(nanoseconds d) {
  // From a second up "<h>h<m>m<s>s", without the hours below an hour and without the minutes
  // below a minute; below a second one unit of ns, µs or ms. Fractions lose trailing zeros.
  const int64_t n = d.count();
  const bool negative = n < 0;
  // Negating as unsigned also works for the smallest int64_t, whose magnitude has no positive
  // int64_t.
  uint64_t u = negative ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < static_cast<uint64_t>(kNanosPerSecond)) {
    if (u == 0) return "0s";
    int precision;
    if (u < 1000) {
      precision = 0;
      out = "ns";
    } else if (u < 1'000'000) {
      precision = 3;
      out = "\xc2\xb5s";  // U+00B5 micro sign
    } else {
      precision = 6;
      out = "ms";
    }
    // out already holds the unit, and the number is put in front of it: 1,500 ns gives ".5µs" with
    // u = 1, then "1.5µs".
    fmtFraction(out, u, precision);
    out.insert(0, std::to_string(u));
  } else {
    out = "s";
    // Takes the nanoseconds off and leaves whole seconds in u. 3,723.5 seconds grow from the
    // right: "3.5s", "2m3.5s", "1h2m3.5s".
    fmtFraction(out, u, 9);
    out.insert(0, std::to_string(u % 60));
    u /= 60;
    if (u > 0) {
      out.insert(0, "m");
      // Written before it is known whether hours follow, so zero minutes stay between hours and
      // seconds: 3,600 seconds give "1h0m0s".
      out.insert(0, std::to_string(u % 60));
      u /= 60;
      if (u > 0) {
        out.insert(0, "h");
        out.insert(0, std::to_string(u));
      }
    }
  }
  if (negative) out.insert(0, "-");
  return out;
}

}  // namespace base
