// standard_dates.cpp: the standard functions of dates and timestamps. A date
// is an Int, the days since 1970-01-01 in the proleptic Gregorian calendar; a
// timestamp an Int, the microseconds since 1970-01-01T00:00:00 UTC. Both
// stay within the years 1 to 9999, as Python's datetime does.
#include <cstdio>
#include <string>
#include <string_view>

#include "standard_support.h"

namespace tav {

// The day count of a civil date, and back: the classic era-based algorithm
// (an era is 400 years, 146097 days), exact for every year.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) noexcept {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

Civil civil_from_days(std::int64_t z) noexcept {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {y + (m <= 2), m, d};
}

namespace standard {
namespace {

constexpr std::int64_t kFirstDay = -719162;   // 0001-01-01
constexpr std::int64_t kLastDay = 2932896;    // 9999-12-31
constexpr std::int64_t kMicrosPerDay = 86'400'000'000;

bool leap(std::int64_t y) noexcept { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned month_days(std::int64_t y, unsigned m) noexcept {
  static constexpr unsigned kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leap(y) ? 29 : kDays[m - 1];
}

// The civil date of a date argument, which must be an Int within the years
// 1 to 9999.
Civil civil_of(const Value& v, const char* name) {
  const std::int64_t days = int_of(v, name, "a date (an Int of days since 1970-01-01)");
  if (days < kFirstDay || days > kLastDay) {
    std::string message = name;
    message += " needs a date within the years 1 to 9999";
    raise_fault(std::move(message));
  }
  return civil_from_days(days);
}

// Reads `count` decimal digits at `i`.
bool digits(std::string_view s, std::size_t& i, int count, unsigned& out) {
  if (i + static_cast<std::size_t>(count) > s.size()) return false;
  out = 0;
  for (int k = 0; k < count; ++k) {
    const char c = s[i++];
    if (c < '0' || c > '9') return false;
    out = out * 10 + static_cast<unsigned>(c - '0');
  }
  return true;
}

// "YYYY-MM-DD" at the start of `s`: false when the form is wrong; sets
// `exists` to whether the day is in the calendar.
bool read_date(std::string_view s, std::size_t& i, std::int64_t& days, bool& exists) {
  unsigned y = 0, m = 0, d = 0;
  if (!digits(s, i, 4, y) || i >= s.size() || s[i++] != '-' || !digits(s, i, 2, m) ||
      i >= s.size() || s[i++] != '-' || !digits(s, i, 2, d)) {
    return false;
  }
  exists = y >= 1 && m >= 1 && m <= 12 && d >= 1 && d <= month_days(y, m);
  if (exists) days = days_from_civil(y, m, d);
  return true;
}

void append_date(std::string& out, const Civil& c) {
  char text[16];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02u", static_cast<long long>(c.year), c.month,
                c.day);
  out += text;
}

constexpr const char* kDateForm = "a text of a date as YYYY-MM-DD";
constexpr const char* kTimestampForm =
    "a text of a time as YYYY-MM-DDTHH:MM:SS, with an optional fraction and offset";

}  // namespace

// date("2024-02-29"): ISO 8601's calendar date.
Value fn_date(const SharedValue& given) {
  const std::string& s = string_of(*given, "date", kDateForm);
  std::size_t i = 0;
  std::int64_t days = 0;
  bool exists = false;
  if (!read_date(s, i, days, exists) || i != s.size()) needs("date", kDateForm);
  if (!exists) raise_fault("date of a day that is not in the calendar");
  return Value::integer(days);
}

Value fn_date_text(const SharedValue& given) {
  std::string out;
  append_date(out, civil_of(*given, "date_text"));
  return Value::string(std::move(out));
}

Value fn_year(const SharedValue& given) { return Value::integer(civil_of(*given, "year").year); }
Value fn_month(const SharedValue& given) { return Value::integer(civil_of(*given, "month").month); }
Value fn_day(const SharedValue& given) { return Value::integer(civil_of(*given, "day").day); }

// Monday 1 to Sunday 7 (1970-01-01 was a Thursday).
Value fn_weekday(const SharedValue& given) {
  civil_of(*given, "weekday");
  const std::int64_t days = given->as_int();
  return Value::integer(((days % 7 + 7 + 3) % 7) + 1);
}

Value fn_days_in_month(const SharedValue& given) {
  const Civil c = civil_of(*given, "days_in_month");
  return Value::integer(month_days(c.year, c.month));
}

// add_months(d, n): the same day n months on (or back), clamped to the last
// day of a shorter month: 2024-01-31 and 1 month is 2024-02-29.
Value fn_add_months(const SharedValue& given) {
  auto args = arguments(*given, "add_months", 2);
  const Civil c = civil_of(*args[0], "add_months");
  const std::int64_t n = int_of(*args[1], "add_months", "a whole number (an Int) of months");
  const std::int64_t limit = 12 * 10000;
  if (n > limit || n < -limit) raise_fault("add_months gives a date outside the years 1 to 9999");
  const std::int64_t index = c.year * 12 + (c.month - 1) + n;
  const std::int64_t y = index >= 0 ? index / 12 : (index - 11) / 12;
  const auto m = static_cast<unsigned>(index - y * 12 + 1);
  if (y < 1 || y > 9999) raise_fault("add_months gives a date outside the years 1 to 9999");
  const unsigned last = month_days(y, m);
  return Value::integer(days_from_civil(y, m, c.day < last ? c.day : last));
}

// years_between(a, b): the whole years from a to b, as an age counts them
// (a birthday on 29 February comes on 1 March in other years); negative when
// b is before a.
Value fn_years_between(const SharedValue& given) {
  auto args = arguments(*given, "years_between", 2);
  Civil a = civil_of(*args[0], "years_between");
  Civil b = civil_of(*args[1], "years_between");
  bool negative = false;
  if (args[1]->as_int() < args[0]->as_int()) {
    std::swap(a, b);
    negative = true;
  }
  std::int64_t years = b.year - a.year;
  if (b.month < a.month || (b.month == a.month && b.day < a.day)) --years;
  return Value::integer(negative ? -years : years);
}

// timestamp("2024-02-29T12:30:00+01:00"): a date, then optionally `T` or a
// blank and HH:MM, :SS, a fraction of 1 to 6 digits, and an offset (Z,
// +HH:MM, +HHMM or +HH); without an offset the time is UTC.
Value fn_timestamp(const SharedValue& given) {
  const std::string& s = string_of(*given, "timestamp", kTimestampForm);
  std::size_t i = 0;
  std::int64_t days = 0;
  bool exists = false;
  if (!read_date(s, i, days, exists)) needs("timestamp", kTimestampForm);
  std::int64_t seconds = 0, micros = 0;
  if (i < s.size()) {
    if (s[i] != 'T' && s[i] != ' ') needs("timestamp", kTimestampForm);
    ++i;
    unsigned h = 0, m = 0, sec = 0;
    if (!digits(s, i, 2, h) || i >= s.size() || s[i++] != ':' || !digits(s, i, 2, m)) {
      needs("timestamp", kTimestampForm);
    }
    if (i < s.size() && s[i] == ':') {
      ++i;
      if (!digits(s, i, 2, sec)) needs("timestamp", kTimestampForm);
      if (i < s.size() && (s[i] == '.' || s[i] == ',')) {
        ++i;
        int count = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9' && count < 6) {
          micros = micros * 10 + (s[i++] - '0');
          ++count;
        }
        if (count == 0) needs("timestamp", kTimestampForm);
        for (; count < 6; ++count) micros *= 10;
      }
    }
    if (h > 23 || m > 59 || sec > 59) exists = false;
    seconds = h * 3600 + m * 60 + sec;
    if (i < s.size()) {
      const char sign = s[i++];
      if (sign == 'Z' && i == s.size()) {
        // UTC
      } else if (sign == '+' || sign == '-') {
        unsigned oh = 0, om = 0;
        if (!digits(s, i, 2, oh)) needs("timestamp", kTimestampForm);
        if (i < s.size()) {
          if (s[i] == ':') ++i;
          if (!digits(s, i, 2, om)) needs("timestamp", kTimestampForm);
        }
        if (i != s.size()) needs("timestamp", kTimestampForm);
        if (oh > 23 || om > 59) exists = false;
        const std::int64_t offset = oh * 3600 + om * 60;
        seconds -= sign == '+' ? offset : -offset;
      } else {
        needs("timestamp", kTimestampForm);
      }
    }
  }
  if (!exists) raise_fault("timestamp of a time that is not in the calendar");
  return Value::integer((days * 86400 + seconds) * 1'000'000 + micros);
}

// timestamp_text(t): as Python's isoformat of the UTC time:
// "2024-02-29T11:30:00+00:00", with ".ffffff" when there are microseconds.
Value fn_timestamp_text(const SharedValue& given) {
  const std::int64_t t =
      int_of(*given, "timestamp_text", "a timestamp (an Int of microseconds since 1970)");
  std::int64_t days = t / kMicrosPerDay;
  std::int64_t rest = t % kMicrosPerDay;
  if (rest < 0) {
    rest += kMicrosPerDay;
    --days;
  }
  if (days < kFirstDay || days > kLastDay) {
    raise_fault("timestamp_text needs a timestamp within the years 1 to 9999");
  }
  std::string out;
  append_date(out, civil_from_days(days));
  const std::int64_t seconds = rest / 1'000'000, micros = rest % 1'000'000;
  char text[32];
  std::snprintf(text, sizeof text, "T%02lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
  out += text;
  if (micros != 0) {
    std::snprintf(text, sizeof text, ".%06lld", static_cast<long long>(micros));
    out += text;
  }
  out += "+00:00";
  return Value::string(std::move(out));
}

// date_of(t): the UTC date of a timestamp.
Value fn_date_of(const SharedValue& given) {
  const std::int64_t t = int_of(*given, "date_of", "a timestamp (an Int of microseconds since 1970)");
  std::int64_t days = t / kMicrosPerDay;
  if (t % kMicrosPerDay < 0) --days;
  return Value::integer(days);
}

}  // namespace standard
}  // namespace tav
