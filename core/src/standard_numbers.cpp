// standard_numbers.cpp: the standard functions of numbers and missing values,
// each giving what Python's function of the same name gives (Int for int,
// Float for float), and faulting where Python raises or where the result
// would not fit in a 64-bit Int.
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "standard_support.h"

namespace tav::standard {
namespace {

constexpr double kTwo63 = 9223372036854775808.0;

// Wide integers for exact intermediate results.
__extension__ typedef __int128 Int128;
__extension__ typedef unsigned __int128 UInt128;

// An Int from a whole double, else faults "<name> of a number too large for an Int".
std::int64_t whole_to_int(double whole, const char* name) {
  if (std::isnan(whole)) needs(name, "a number, not NaN");
  if (!(whole >= -kTwo63 && whole < kTwo63)) {
    std::string message = name;
    message += " gives a number too large for an Int";
    raise_fault(std::move(message));
  }
  return static_cast<std::int64_t>(whole);
}

[[noreturn]] void too_large(const char* name) {
  std::string message = name;
  message += " gives a number too large for an Int";
  raise_fault(std::move(message));
}

// Python's comparison of two numbers, exact across Int and Float: -1, 0, 1,
// or 2 when either is NaN (no order).
int compare(const Number& a, const Number& b) noexcept {
  if (a.is_int() && b.is_int()) return (a.i > b.i) - (a.i < b.i);
  if (!a.is_int() && !b.is_int()) {
    if (std::isnan(a.f) || std::isnan(b.f)) return 2;
    return (a.f > b.f) - (a.f < b.f);
  }
  // An Int against a Float: compared exactly, not through a rounded double.
  const bool flipped = !a.is_int();
  const std::int64_t i = flipped ? b.i : a.i;
  const double f = flipped ? a.f : b.f;
  int c;
  if (std::isnan(f)) return 2;
  if (f >= kTwo63) {
    c = -1;
  } else if (f < -kTwo63) {
    c = 1;
  } else {
    const double t = std::trunc(f);
    const auto ft = static_cast<std::int64_t>(t);
    if (i != ft) {
      c = i < ft ? -1 : 1;
    } else {
      c = f > t ? -1 : f < t ? 1 : 0;  // i == trunc(f): the fraction decides
    }
  }
  return flipped ? -c : c;
}

Value extreme(const Value& argument, const char* name, int wanted) {
  if (!is_vector(argument)) needs(name, "two or more numbers, or a vector of numbers");
  const ValueList& items = argument.as_vector();
  if (items.empty()) needs(name, "at least one number");
  charge(items.size());
  const Value* best = nullptr;
  for (const SharedValue& item : items) {
    if (!is_number(*item)) needs(name, "numbers");
    // As Python's: an item replaces the best only when strictly beyond it.
    if (best == nullptr || compare(item->as_number(), best->as_number()) == wanted) {
      best = &*item;
    }
  }
  return Value::number(best->as_number());
}

// The decimal digits of a finite non-negative double and the place of its
// decimal point: the value is 0.DIGITS times ten to `point`.
struct Decimal {
  std::string digits;
  std::int64_t point = 0;
};

// The exact decimal value of |x| (every double is a finite decimal).
Decimal exact_decimal(double x) {
  int exponent = 0;
  const double fraction = std::frexp(std::fabs(x), &exponent);
  auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
  int e2 = exponent - 53;
  while (mantissa != 0 && (mantissa & 1) == 0) {
    mantissa >>= 1;
    ++e2;
  }
  const int places = e2 < 0 ? -e2 : 0;
  std::string text(static_cast<std::size_t>(places) + 320, '\0');
  const int n = std::snprintf(text.data(), text.size(), "%.*f", places, std::fabs(x));
  text.resize(static_cast<std::size_t>(n));
  Decimal d;
  const std::size_t dot = text.find('.');
  d.point = static_cast<std::int64_t>(dot == std::string::npos ? text.size() : dot);
  d.digits = text;
  if (dot != std::string::npos) d.digits.erase(dot, 1);
  return d;
}

// The shortest decimal that reads back as |x|: what Python's repr shows.
Decimal shortest_decimal(double x) {
  char text[40];
  auto [end, ec] = std::to_chars(text, text + sizeof text, std::fabs(x),
                                 std::chars_format::scientific);
  std::string_view s(text, static_cast<std::size_t>(end - text));
  const std::size_t e = s.find('e');
  Decimal d;
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exponent = 0;
  std::string_view ex = s.substr(e + 1);
  if (!ex.empty() && ex[0] == '+') ex.remove_prefix(1);
  std::from_chars(ex.data(), ex.data() + ex.size(), exponent);
  d.point = exponent + 1;
  return d;
}

double read_double(const std::string& text) {
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", nullptr);
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// Rounds `d` to `places` decimal places; `half_even` chooses Python's rule for
// ties (to the even digit) over the bill's (away from zero); gives the
// magnitude, as a double.
double round_decimal(const Decimal& d, std::int64_t places, bool half_even) {
  const std::int64_t keep = d.point + places;  // digits kept
  if (keep < 0) return 0.0;                    // below half of the last place
  if (keep >= static_cast<std::int64_t>(d.digits.size())) return read_double(d.digits + "e" +
                                                   std::to_string(d.point - static_cast<std::int64_t>(d.digits.size())));
  const auto k = static_cast<std::size_t>(keep);
  const char first = d.digits[k];
  bool up = first > '5';
  if (first == '5') {
    const bool rest = d.digits.find_first_not_of('0', k + 1) != std::string::npos;
    if (!half_even || rest) {
      up = true;
    } else {
      up = k > 0 && ((d.digits[k - 1] - '0') % 2) == 1;
    }
  }
  std::string kept = d.digits.substr(0, k);
  if (up) {
    std::size_t i = kept.size();
    while (i > 0 && kept[i - 1] == '9') kept[--i] = '0';
    if (i == 0) {
      kept.insert(kept.begin(), '1');
      return read_double(kept + "e" + std::to_string(d.point - keep));
    }
    ++kept[i - 1];
  }
  if (kept.empty()) return 0.0;
  return read_double(kept + "e" + std::to_string(d.point - keep));
}

// Python's round(x, places) of a float: exact decimal rounding, ties to even.
double round_float(double x, std::int64_t places, const char* name, bool half_even) {
  if (!std::isfinite(x) || x == 0.0) return x;
  if (places > 323) return x;              // every double is exact at 323 places
  if (places < -308) return 0.0 * x;       // far past the largest double
  const Decimal d = half_even ? exact_decimal(x) : shortest_decimal(x);
  const double r = std::copysign(round_decimal(d, places, half_even), x);
  if (std::isinf(r)) {
    std::string message = name;
    message += " gives a number too large for a Float";
    raise_fault(std::move(message));
  }
  return r;
}

// An Int rounded to a multiple of ten to the `-places`, for places < 0.
std::int64_t round_int(std::int64_t x, std::int64_t places, const char* name, bool half_even) {
  if (places >= 0) return x;
  if (places < -38) return 0;  // ten to the 39th is beyond twice any Int
  Int128 unit = 1;
  for (std::int64_t k = 0; k < -places; ++k) unit *= 10;
  const Int128 v = x;
  Int128 q = v / unit, r = v % unit;
  if (r < 0) {  // floor division, as Python's
    r += unit;
    --q;
  }
  const Int128 twice = 2 * r;
  bool up = twice > unit;
  // A tie: to the even multiple, or away from zero (-15 is q=-2, r=5: down).
  if (twice == unit) up = half_even ? (q % 2 != 0) : (v >= 0);
  if (up) ++q;
  const Int128 result = q * unit;
  if (result > INT64_MAX || result < INT64_MIN) too_large(name);
  return static_cast<std::int64_t>(result);
}

Value rounded(const Value& argument, const char* name, bool half_even, bool digits_optional) {
  if (is_number(argument) && digits_optional) {
    const Number n = argument.as_number();
    if (n.is_int()) return Value::integer(n.i);
    if (std::isinf(n.f)) too_large(name);
    return Value::integer(whole_to_int(std::nearbyint(n.f), name));
  }
  auto args = arguments(argument, name, digits_optional ? 1 : 2, 2);
  if (!is_number(*args[0])) needs(name, "a number");
  const Number n = args[0]->as_number();
  if (args.size() == 1) return rounded(*args[0], name, half_even, true);
  const std::int64_t places = int_of(*args[1], name, "a whole number of digits (an Int)");
  if (n.is_int()) return Value::integer(round_int(n.i, places, name, half_even));
  return Value::floating(round_float(n.f, places, name, half_even));
}

// Python's int of a text: blanks around, a sign, decimal digits with single
// underscores between them.
bool parse_int(std::string_view s, std::int64_t& out, bool& overflow) {
  std::size_t i = 0, n = s.size();
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < n && space(s[i])) ++i;
  while (n > i && space(s[n - 1])) --n;
  bool negative = false;
  if (i < n && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == n) return false;
  UInt128 value = 0;
  bool digit_before = false;
  for (; i < n; ++i) {
    const char c = s[i];
    if (c == '_') {
      if (!digit_before || i + 1 >= n || s[i + 1] < '0' || s[i + 1] > '9') return false;
      digit_before = false;
      continue;
    }
    if (c < '0' || c > '9') return false;
    digit_before = true;
    if (value <= (static_cast<UInt128>(1) << 64)) value = value * 10 + static_cast<unsigned>(c - '0');
  }
  const UInt128 limit = negative ? (static_cast<UInt128>(1) << 63)
                                           : (static_cast<UInt128>(1) << 63) - 1;
  if (value > limit) {
    overflow = true;
    return true;
  }
  out = negative ? static_cast<std::int64_t>(-static_cast<Int128>(value))
                 : static_cast<std::int64_t>(value);
  return true;
}

// Python's float of a text: blanks around, a sign, then "inf", "infinity" or
// "nan" in any case, or a decimal number with an optional exponent, digits
// grouped by single underscores. The cleaned text is read correctly rounded.
bool parse_float(std::string_view s, double& out) {
  std::size_t i = 0, n = s.size();
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (i < n && space(s[i])) ++i;
  while (n > i && space(s[n - 1])) --n;
  std::string clean;
  if (i < n && (s[i] == '+' || s[i] == '-')) clean += s[i++];
  std::string_view body = s.substr(i, n - i);
  std::string lowered;
  for (char c : body) lowered += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  if (lowered == "inf" || lowered == "infinity" || lowered == "nan") {
    const double v = lowered == "nan" ? NAN : INFINITY;
    out = !clean.empty() && clean[0] == '-' ? -v : v;
    return true;
  }
  // digits ('_' digit)*: appended to `clean` without the underscores.
  auto digits = [&](std::size_t& k) {
    const std::size_t start = k;
    while (k < body.size()) {
      if (body[k] >= '0' && body[k] <= '9') {
        clean += body[k++];
      } else if (body[k] == '_' && k > start && k + 1 < body.size() && body[k - 1] != '_' &&
                 body[k + 1] >= '0' && body[k + 1] <= '9') {
        ++k;
      } else {
        break;
      }
    }
    return k > start;
  };
  std::size_t k = 0;
  const bool whole = digits(k);
  bool fraction = false;
  if (k < body.size() && body[k] == '.') {
    clean += body[k++];
    fraction = digits(k);
  }
  if (!whole && !fraction) return false;
  if (k < body.size() && (body[k] == 'e' || body[k] == 'E')) {
    clean += body[k++];
    if (k < body.size() && (body[k] == '+' || body[k] == '-')) clean += body[k++];
    if (!digits(k)) return false;
  }
  if (k != body.size()) return false;
  out = read_double(clean);
  return true;
}

}  // namespace

Value fn_abs(const SharedValue& given) {
  const Value& argument = *given;
  if (!is_number(argument)) needs("abs", "a number");
  const Number n = argument.as_number();
  if (!n.is_int()) return Value::floating(std::fabs(n.f));
  if (n.i == INT64_MIN) too_large("abs");
  return Value::integer(n.i < 0 ? -n.i : n.i);
}

Value fn_min(const SharedValue& given) { return extreme(*given, "min", -1); }
Value fn_max(const SharedValue& given) { return extreme(*given, "max", 1); }

// Python's sum: Ints added exactly while all are Ints; from the first Float
// on, a Float sum compensated for rounding (Neumaier), as Python 3.12 and
// later add floats.
Value fn_sum(const SharedValue& given) {
  const Value& argument = *given;
  if (!is_vector(argument)) needs("sum", "a vector of numbers");
  const ValueList& items = argument.as_vector();
  charge(items.size());
  // Ints are added exactly (a vector holds far fewer than 2**64 of them, so
  // 128 bits never overflow); only an Int result must fit in 64 bits.
  std::size_t k = 0;
  Int128 total = 0;
  for (; k < items.size(); ++k) {
    const Value& item = *items[k];
    if (!is_number(item)) needs("sum", "a vector of numbers");
    if (!item.is_int()) break;
    total += item.as_int();
  }
  if (k == items.size()) {
    if (total > INT64_MAX || total < INT64_MIN) too_large("sum");
    return Value::integer(static_cast<std::int64_t>(total));
  }
  // The first Float meets the Int total in a plain addition; the
  // compensation starts after it.
  double sum = static_cast<double>(total) + items[k]->as_number().f;
  double c = 0.0;
  for (++k; k < items.size(); ++k) {
    const Value& item = *items[k];
    if (!is_number(item)) needs("sum", "a vector of numbers");
    if (item.is_int()) {
      sum += static_cast<double>(item.as_int());
      continue;
    }
    const double x = item.as_number().f;
    const double t = sum + x;
    if (std::fabs(sum) >= std::fabs(x)) {
      c += (sum - t) + x;
    } else {
      c += (x - t) + sum;
    }
    sum = t;
  }
  // The compensation is left out when it is not finite: an infinite or
  // overflowed sum stays as it is rather than becoming NaN.
  if (c != 0.0 && std::isfinite(c)) sum += c;
  return Value::floating(sum);
}

Value fn_round(const SharedValue& given) { return rounded(*given, "round", true, true); }
Value fn_round_half_up(const SharedValue& given) {
  const Value& argument = *given;
  return rounded(argument, "round_half_up", false, false);
}

Value fn_floor(const SharedValue& given) {
  const Value& argument = *given;
  if (!is_number(argument)) needs("floor", "a number");
  const Number n = argument.as_number();
  if (n.is_int()) return Value::integer(n.i);
  return Value::integer(whole_to_int(std::floor(n.f), "floor"));
}

Value fn_ceil(const SharedValue& given) {
  const Value& argument = *given;
  if (!is_number(argument)) needs("ceil", "a number");
  const Number n = argument.as_number();
  if (n.is_int()) return Value::integer(n.i);
  return Value::integer(whole_to_int(std::ceil(n.f), "ceil"));
}

Value fn_trunc(const SharedValue& given) {
  const Value& argument = *given;
  if (!is_number(argument)) needs("trunc", "a number");
  const Number n = argument.as_number();
  if (n.is_int()) return Value::integer(n.i);
  return Value::integer(whole_to_int(std::trunc(n.f), "trunc"));
}

// Python's %: the result takes the divisor's sign.
Value fn_mod(const SharedValue& given) {
  const Value& argument = *given;
  auto args = arguments(argument, "mod", 2);
  if (!is_number(*args[0]) || !is_number(*args[1])) needs("mod", "two numbers");
  const Number a = args[0]->as_number(), b = args[1]->as_number();
  if (a.is_int() && b.is_int()) {
    if (b.i == 0) raise_fault("mod by zero");
    if (b.i == -1) return Value::integer(0);  // INT64_MIN % -1 would trap
    std::int64_t r = a.i % b.i;
    if (r != 0 && ((r < 0) != (b.i < 0))) r += b.i;
    return Value::integer(r);
  }
  const double x = a.is_int() ? static_cast<double>(a.i) : a.f;
  const double y = b.is_int() ? static_cast<double>(b.i) : b.f;
  if (y == 0.0) raise_fault("mod by zero");
  double r = std::fmod(x, y);
  if (r != 0.0) {
    if ((y < 0) != (r < 0)) r += y;
  } else {
    r = std::copysign(0.0, y);
  }
  return Value::floating(r);
}

Value fn_int(const SharedValue& given) {
  const Value& argument = *given;
  switch (argument.kind()) {
    case ValueKind::Number: {
      const Number n = argument.as_number();
      if (n.is_int()) return Value::integer(n.i);
      if (std::isinf(n.f)) too_large("int");
      return Value::integer(whole_to_int(std::trunc(n.f), "int"));
    }
    case ValueKind::Boolean: return Value::integer(argument.as_bool() ? 1 : 0);
    case ValueKind::String: {
      const std::string& text = argument.as_string();
      charge(text.size());
      std::int64_t value = 0;
      bool overflow = false;
      if (!parse_int(text, value, overflow)) needs("int", "a text of a whole number, such as \"42\"");
      if (overflow) too_large("int");
      return Value::integer(value);
    }
    default: needs("int", "a number, a String or a Boolean");
  }
}

Value fn_float(const SharedValue& given) {
  const Value& argument = *given;
  switch (argument.kind()) {
    case ValueKind::Number: {
      const Number n = argument.as_number();
      return Value::floating(n.is_int() ? static_cast<double>(n.i) : n.f);
    }
    case ValueKind::Boolean: return Value::floating(argument.as_bool() ? 1.0 : 0.0);
    case ValueKind::String: {
      const std::string& text = argument.as_string();
      charge(text.size());
      double value = 0.0;
      if (!parse_float(text, value)) needs("float", "a text of a number, such as \"2.5\"");
      return Value::floating(value);
    }
    default: needs("float", "a number, a String or a Boolean");
  }
}

Value fn_is_nan(const SharedValue& given) {
  const Value& argument = *given;
  if (!is_number(argument)) needs("is_nan", "a number");
  const Number n = argument.as_number();
  return Value::boolean(!n.is_int() && std::isnan(n.f));
}

Value fn_is_null(const SharedValue& given) {
  const Value& argument = *given;
  return Value::boolean(argument.kind() == ValueKind::Null);
}

// The first item that is not Null (Null when there is none); a value that
// is not a Vector is its own first.
Value fn_coalesce(const SharedValue& given) {
  const Value& argument = *given;
  if (!is_vector(argument)) return given.value();
  const ValueList& items = argument.as_vector();
  charge(items.size());
  for (const SharedValue& item : items) {
    if (item->kind() != ValueKind::Null) return item.value();
  }
  return Value();
}

}  // namespace tav::standard

namespace tav {

// Python's repr of a float: the shortest text that reads back, in fixed form
// from 1e-4 up to 1e16 and with an exponent of at least two digits outside.
std::string float_text(double x) {
  if (std::isnan(x)) return "nan";
  if (std::isinf(x)) return x < 0 ? "-inf" : "inf";
  const standard::Decimal d = standard::shortest_decimal(x);
  std::string out = std::signbit(x) ? "-" : "";
  const std::int64_t exponent = d.point - 1;
  const auto n = static_cast<std::int64_t>(d.digits.size());
  if (exponent >= -4 && exponent < 16) {
    if (d.point <= 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-d.point), '0');
      out += d.digits;
    } else if (d.point >= n) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.point - n), '0');
      out += ".0";
    } else {
      out.append(d.digits, 0, static_cast<std::size_t>(d.point));
      out += '.';
      out.append(d.digits, static_cast<std::size_t>(d.point), std::string::npos);
    }
    return out;
  }
  out += d.digits[0];
  if (n > 1) {
    out += '.';
    out.append(d.digits, 1, std::string::npos);
  }
  out += exponent < 0 ? "e-" : "e+";
  const std::int64_t magnitude = exponent < 0 ? -exponent : exponent;
  if (magnitude < 10) out += '0';
  out += std::to_string(magnitude);
  return out;
}

std::string value_string(const Value& value) {
  switch (value.kind()) {
    case ValueKind::Null: return "null";
    case ValueKind::Boolean: return value.as_bool() ? "true" : "false";
    case ValueKind::String: return value.as_string();
    case ValueKind::Number: {
      const Number n = value.as_number();
      return n.is_int() ? std::to_string(n.i) : float_text(n.f);
    }
    default: standard::needs("string", "a number, a String, a Boolean or null");
  }
}

}  // namespace tav
