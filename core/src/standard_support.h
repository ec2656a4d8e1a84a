// standard_support.h: what the files of the standard functions share: the
// argument checks, the charging of work to the running call's budget, UTF-8
// helpers and the functions each file defines for the registry.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "tav/budget.h"
#include "tav/fault.h"
#include "tav/stack_guard.h"
#include "tav/standard.h"
#include "tav/value.h"

namespace tav::standard {

// Charges the work of `units` items (bytes, code points, vector items) to the
// running call's step budget: one step per 64 items, at once, before the work
// is done, so that a call too large for its budget faults without doing it.
inline void charge(std::uint64_t units) {
  std::uint64_t steps = units / 64;
  while (steps > 0) {
    const auto left = static_cast<std::uint64_t>(detail::t_poll_countdown);
    if (steps < left) {
      detail::t_poll_countdown -= static_cast<int>(steps);
      return;
    }
    steps -= left;
    detail::t_poll_countdown = 1;
    poll_step();  // ends the poll period: charges it, checks the limits
  }
}

// The items of a call with several arguments: the argument must be a Vector
// of `count` items (`count` to `most` when given), else faults
// "<name> takes <count> arguments".
std::span<const SharedValue> arguments(const Value& argument, const char* name,
                                       std::size_t count, std::size_t most = 0);

// The faults of the standard functions are built from a few patterns:
// "<name> needs <what>".
[[noreturn]] void needs(const char* name, const char* what);

inline bool is_number(const Value& v) noexcept { return v.kind() == ValueKind::Number; }
inline bool is_string(const Value& v) noexcept { return v.kind() == ValueKind::String; }
inline bool is_vector(const Value& v) noexcept { return v.kind() == ValueKind::Vector; }

// The one Int of an argument, else faults "<name> needs <what>".
std::int64_t int_of(const Value& v, const char* name, const char* what);
const std::string& string_of(const Value& v, const char* name, const char* what);

// The equality of `contains` and `count`: the same kind (an Int and a Float
// are never the same) and equal, all the way down; never faults.
bool same_value(const Value& a, const Value& b);

// UTF-8: the number of code points (bytes that do not continue one), and
// the code point at `i` (advancing `i`); a byte that does not start a valid
// sequence reads as itself.
std::size_t code_points(std::string_view s) noexcept;
char32_t next_code_point(std::string_view s, std::size_t& i) noexcept;
void append_utf8(std::string& out, char32_t c);
bool is_space(char32_t c) noexcept;

// The functions of each topic, for the registry (standard.cpp).
#define TAV_STANDARD(name) Value name(const SharedValue& given)
// numbers and missing values (standard_numbers.cpp)
TAV_STANDARD(fn_abs); TAV_STANDARD(fn_min); TAV_STANDARD(fn_max); TAV_STANDARD(fn_sum);
TAV_STANDARD(fn_round); TAV_STANDARD(fn_round_half_up); TAV_STANDARD(fn_floor);
TAV_STANDARD(fn_ceil); TAV_STANDARD(fn_trunc); TAV_STANDARD(fn_mod); TAV_STANDARD(fn_int);
TAV_STANDARD(fn_float); TAV_STANDARD(fn_is_nan); TAV_STANDARD(fn_is_null);
TAV_STANDARD(fn_coalesce);
// text and vectors (standard_text.cpp)
TAV_STANDARD(fn_len); TAV_STANDARD(fn_lower); TAV_STANDARD(fn_upper); TAV_STANDARD(fn_trim);
TAV_STANDARD(fn_contains); TAV_STANDARD(fn_starts_with); TAV_STANDARD(fn_ends_with);
TAV_STANDARD(fn_substring); TAV_STANDARD(fn_replace); TAV_STANDARD(fn_split);
TAV_STANDARD(fn_join); TAV_STANDARD(fn_string); TAV_STANDARD(fn_like); TAV_STANDARD(fn_get);
TAV_STANDARD(fn_any); TAV_STANDARD(fn_all); TAV_STANDARD(fn_count);
// dates and timestamps (standard_dates.cpp)
TAV_STANDARD(fn_date); TAV_STANDARD(fn_date_text); TAV_STANDARD(fn_year); TAV_STANDARD(fn_month);
TAV_STANDARD(fn_day); TAV_STANDARD(fn_weekday); TAV_STANDARD(fn_add_months);
TAV_STANDARD(fn_days_in_month); TAV_STANDARD(fn_years_between); TAV_STANDARD(fn_timestamp);
TAV_STANDARD(fn_timestamp_text); TAV_STANDARD(fn_date_of);
#undef TAV_STANDARD

}  // namespace tav::standard
