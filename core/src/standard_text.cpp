// standard_text.cpp: the standard functions of text and vectors. Text is
// counted and cut in code points, as Python's str is; case mapping is
// Python's own (tables generated from its Unicode data, case_tables.inc).
#include <algorithm>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "standard_support.h"

namespace tav::standard {
namespace {

struct CaseMapping {
  char32_t from;
  std::uint8_t length;
  char32_t to[3];
};
struct CaseRange {
  char32_t lo, hi;
};
#include "case_tables.inc"

template <std::size_t N>
bool in_ranges(const CaseRange (&ranges)[N], char32_t c) noexcept {
  const auto* end = ranges + N;
  const auto* r = std::upper_bound(ranges, end, c,
                                   [](char32_t v, const CaseRange& x) { return v < x.lo; });
  return r != ranges && c <= (r - 1)->hi;
}

template <std::size_t N>
const CaseMapping* mapping_of(const CaseMapping (&table)[N], char32_t c) noexcept {
  const auto* end = table + N;
  const auto* m = std::lower_bound(table, end, c,
                                   [](const CaseMapping& x, char32_t v) { return x.from < v; });
  return m != end && m->from == c ? m : nullptr;
}

constexpr char32_t kCapitalSigma = 0x3A3;

// Whether the capital sigma at `at` (its first byte) ends a word, as
// Python's lower() decides it: a cased letter before it (past
// case-ignorable ones) and none after it.
bool final_sigma(std::string_view s, std::size_t at, std::size_t after) {
  bool cased_before = false;
  std::size_t i = at;
  while (i > 0) {
    std::size_t start = i - 1;
    while (start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t k = start;
    const char32_t c = next_code_point(s, k);
    i = start;
    if (in_ranges(kCaseIgnorableRanges, c)) continue;
    cased_before = in_ranges(kCasedRanges, c);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t k = after; k < s.size();) {
    const char32_t c = next_code_point(s, k);
    if (in_ranges(kCaseIgnorableRanges, c)) continue;
    return !in_ranges(kCasedRanges, c);
  }
  return true;
}

template <std::size_t N>
Value change_case(const SharedValue& given, const char* name, const CaseMapping (&table)[N],
                  bool lower) {
  const std::string& s = string_of(*given, name, "a String");
  charge(s.size());
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {  // ASCII: no table
      out += static_cast<char>(lower ? (b >= 'A' && b <= 'Z' ? b + 32 : b)
                                     : (b >= 'a' && b <= 'z' ? b - 32 : b));
      ++i;
      continue;
    }
    const std::size_t at = i;
    const char32_t c = next_code_point(s, i);
    if (lower && c == kCapitalSigma) {
      append_utf8(out, final_sigma(s, at, i) ? 0x3C2 : 0x3C3);
      continue;
    }
    if (const CaseMapping* m = mapping_of(table, c)) {
      for (std::uint8_t k = 0; k < m->length; ++k) append_utf8(out, m->to[k]);
    } else {
      out.append(s, at, i - at);
    }
  }
  return Value::string(std::move(out));
}

// The byte offset of code point `index` (at most the text's end).
std::size_t byte_offset(std::string_view s, std::int64_t index) {
  std::size_t i = 0;
  for (; index > 0 && i < s.size(); --index) {
    ++i;
    while (i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) ++i;
  }
  return i;
}

// A slice bound as Python's: a negative one counts from the end, then both
// are held within the text.
std::int64_t slice_bound(std::int64_t bound, std::int64_t length) noexcept {
  if (bound < 0) {
    bound += length;
    if (bound < 0) bound = 0;
  }
  return bound > length ? length : bound;
}

// The size of a text about to be built: charged, and refused at once when it
// cannot be built at all.
void will_build(std::uint64_t bytes) {
  if (cannot_be_built(bytes, 1)) throw std::bad_alloc();
  charge(bytes);
}

// Adds one item to a vector being built, within max_size.
void push_item(ValueList& items, Value v) {
  check_size(items.size() + 1);
  items.emplace_back(std::move(v));
}

std::size_t count_of(std::string_view s, std::string_view part) {
  if (part.empty()) return code_points(s) + 1;
  std::size_t n = 0;
  for (std::size_t at = s.find(part); at != std::string_view::npos;
       at = s.find(part, at + part.size())) {
    ++n;
  }
  return n;
}

// One element of a LIKE pattern: a code point, `_` (any one) or `%` (any run).
constexpr char32_t kAnyOne = 0xFFFFFFFE;
constexpr char32_t kAnyRun = 0xFFFFFFFF;

}  // namespace

Value fn_len(const SharedValue& given) {
  const Value& v = *given;
  if (is_string(v)) {
    charge(v.as_string().size());
    return Value::integer(static_cast<std::int64_t>(code_points(v.as_string())));
  }
  if (is_vector(v)) return Value::integer(static_cast<std::int64_t>(v.as_vector().size()));
  needs("len", "a String or a Vector");
}

Value fn_lower(const SharedValue& given) { return change_case(given, "lower", kLowerMap, true); }
Value fn_upper(const SharedValue& given) { return change_case(given, "upper", kUpperMap, false); }

// Python's strip(): white space as str.isspace() has it, at both ends.
Value fn_trim(const SharedValue& given) {
  const std::string& s = string_of(*given, "trim", "a String");
  charge(s.size());
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t k = begin;
    if (!is_space(next_code_point(s, k))) break;
    begin = k;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    std::size_t k = start;
    if (!is_space(next_code_point(s, k))) break;
    end = start;
  }
  if (begin == 0 && end == s.size()) return given.value();
  return Value::string(s.substr(begin, end - begin));
}

// contains(s, part): a String holds another; contains(v, x): some item is of
// x's kind and equal to it (never a fault on mixed kinds).
Value fn_contains(const SharedValue& given) {
  auto args = arguments(*given, "contains", 2);
  const Value& where = *args[0];
  if (is_string(where)) {
    const std::string& part = string_of(*args[1], "contains", "a String to look for in a String");
    charge(where.as_string().size());
    return Value::boolean(where.as_string().find(part) != std::string::npos);
  }
  if (!is_vector(where)) needs("contains", "a String or a Vector to look in");
  charge(where.as_vector().size());
  for (const SharedValue& item : where.as_vector()) {
    if (same_value(*item, *args[1])) return Value::boolean(true);
  }
  return Value::boolean(false);
}

// count(v, x): the items of x's kind equal to it; count(s, part): the
// occurrences of part that do not overlap, as Python's str.count.
Value fn_count(const SharedValue& given) {
  auto args = arguments(*given, "count", 2);
  const Value& where = *args[0];
  if (is_string(where)) {
    const std::string& part = string_of(*args[1], "count", "a String to count in a String");
    charge(where.as_string().size());
    return Value::integer(static_cast<std::int64_t>(count_of(where.as_string(), part)));
  }
  if (!is_vector(where)) needs("count", "a String or a Vector to count in");
  charge(where.as_vector().size());
  std::int64_t n = 0;
  for (const SharedValue& item : where.as_vector()) n += same_value(*item, *args[1]);
  return Value::integer(n);
}

Value fn_starts_with(const SharedValue& given) {
  auto args = arguments(*given, "starts_with", 2);
  const std::string& s = string_of(*args[0], "starts_with", "two Strings");
  const std::string& p = string_of(*args[1], "starts_with", "two Strings");
  return Value::boolean(std::string_view(s).starts_with(p));
}

Value fn_ends_with(const SharedValue& given) {
  auto args = arguments(*given, "ends_with", 2);
  const std::string& s = string_of(*args[0], "ends_with", "two Strings");
  const std::string& p = string_of(*args[1], "ends_with", "two Strings");
  return Value::boolean(std::string_view(s).ends_with(p));
}

// substring(s, start, end) is Python's s[start:end] in code points; without
// an end (or with null), s[start:].
Value fn_substring(const SharedValue& given) {
  auto args = arguments(*given, "substring", 2, 3);
  const std::string& s = string_of(*args[0], "substring", "a String");
  const char* bounds = "whole numbers (Ints) for its start and end";
  const std::int64_t start_at = int_of(*args[1], "substring", bounds);
  const bool open_end = args.size() == 2 || args[2]->kind() == ValueKind::Null;
  const std::int64_t end_at = open_end ? INT64_MAX : int_of(*args[2], "substring", bounds);
  charge(s.size());
  const auto length = static_cast<std::int64_t>(code_points(s));
  const std::int64_t from = slice_bound(start_at, length);
  const std::int64_t to = slice_bound(end_at, length);
  if (to <= from) return Value::string({});
  const std::size_t a = byte_offset(s, from);
  const std::size_t b = a + byte_offset(std::string_view(s).substr(a), to - from);
  return Value::string(s.substr(a, b - a));
}

// Python's str.replace: every occurrence, left to right; an empty `old`
// puts `new` before each code point and at the end.
Value fn_replace(const SharedValue& given) {
  auto args = arguments(*given, "replace", 3);
  const char* what = "three Strings";
  const std::string& s = string_of(*args[0], "replace", what);
  const std::string& old = string_of(*args[1], "replace", what);
  const std::string& with = string_of(*args[2], "replace", what);
  charge(s.size());
  const std::uint64_t n = count_of(s, old);
  if (n == 0) return args[0].value();
  will_build(s.size() + n * with.size());
  std::string out;
  out.reserve(s.size() - n * old.size() + n * with.size());
  if (old.empty()) {
    for (std::size_t i = 0; i < s.size();) {
      out += with;
      const std::size_t at = i;
      next_code_point(s, i);
      out.append(s, at, i - at);
    }
    out += with;
    return Value::string(std::move(out));
  }
  std::size_t from = 0;
  for (std::size_t at = s.find(old); at != std::string::npos; at = s.find(old, from)) {
    out.append(s, from, at - from);
    out += with;
    from = at + old.size();
  }
  out.append(s, from, std::string::npos);
  return Value::string(std::move(out));
}

// split(s, sep) is Python's s.split(sep) (an empty separator faults);
// split(s), Python's s.split(): runs of white space, none at the ends.
Value fn_split(const SharedValue& given) {
  const Value& argument = *given;
  ValueList items;
  if (is_string(argument)) {
    const std::string& s = argument.as_string();
    charge(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
      std::size_t k = i;
      if (is_space(next_code_point(s, k))) {
        i = k;
        continue;
      }
      std::size_t end = i;
      while (end < s.size()) {
        std::size_t next = end;
        if (is_space(next_code_point(s, next))) break;
        end = next;
      }
      push_item(items, Value::string(s.substr(i, end - i)));
      i = end;
    }
    return Value::vector(std::move(items));
  }
  auto args = arguments(argument, "split", 1, 2);
  if (args.size() == 1) return fn_split(args[0]);
  const char* what = "a String and a separator String";
  const std::string& s = string_of(*args[0], "split", what);
  const std::string& sep = string_of(*args[1], "split", what);
  if (sep.empty()) raise_fault("split needs a separator that is not empty");
  charge(s.size());
  std::size_t from = 0;
  for (std::size_t at = s.find(sep); at != std::string::npos; at = s.find(sep, from)) {
    push_item(items, Value::string(s.substr(from, at - from)));
    from = at + sep.size();
  }
  push_item(items, Value::string(s.substr(from)));
  return Value::vector(std::move(items));
}

// join(v, sep) is Python's sep.join(v): the items must be Strings.
Value fn_join(const SharedValue& given) {
  auto args = arguments(*given, "join", 2);
  if (!is_vector(*args[0])) needs("join", "a vector of Strings and a separator String");
  const std::string& sep =
      string_of(*args[1], "join", "a vector of Strings and a separator String");
  const ValueList& items = args[0]->as_vector();
  std::uint64_t size = 0;
  for (const SharedValue& item : items) {
    if (!is_string(*item)) needs("join", "a vector of Strings");
    size += item->as_string().size() + sep.size();
  }
  will_build(size + items.size());
  std::string out;
  out.reserve(size);
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k > 0) out += sep;
    out += items[k]->as_string();
  }
  return Value::string(std::move(out));
}

Value fn_string(const SharedValue& given) {
  if (is_string(*given)) return given.value();
  return Value::string(value_string(*given));
}

// SQL's LIKE: `%` any run of code points, `_` any one, `\` before one of
// `%`, `_` or `\` takes it as itself; the whole text must match. One pass
// that goes back only to the last `%` seen: at most the text's length times
// the pattern's, never exponential.
Value fn_like(const SharedValue& given) {
  auto args = arguments(*given, "like", 2);
  const std::string& text = string_of(*args[0], "like", "a String and a pattern String");
  const std::string& pattern = string_of(*args[1], "like", "a String and a pattern String");
  charge(text.size() + pattern.size());
  std::u32string t, p;
  t.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) t += next_code_point(text, i);
  for (std::size_t i = 0; i < pattern.size();) {
    char32_t c = next_code_point(pattern, i);
    if (c == '\\' && i < pattern.size()) {
      c = next_code_point(pattern, i);
    } else if (c == '%') {
      if (!p.empty() && p.back() == kAnyRun) continue;  // %% is %
      c = kAnyRun;
    } else if (c == '_') {
      c = kAnyOne;
    }
    p += c;
  }
  std::size_t ti = 0, pi = 0;
  std::size_t star = std::u32string::npos, resume = 0;
  std::uint64_t work = 0;
  while (ti < t.size()) {
    if (++work == 64) {
      charge(64);  // one step per 64 comparisons
      work = 0;
    }
    if (pi < p.size() && p[pi] == kAnyRun) {
      star = pi++;
      resume = ti;
    } else if (pi < p.size() && (p[pi] == kAnyOne || p[pi] == t[ti])) {
      ++pi;
      ++ti;
    } else if (star != std::u32string::npos) {
      pi = star + 1;
      ti = ++resume;
    } else {
      return Value::boolean(false);
    }
  }
  while (pi < p.size() && p[pi] == kAnyRun) ++pi;
  return Value::boolean(pi == p.size());
}

// get(v, i): the item at i, from the end when negative; get(s, i): the code
// point at i, as a String.
Value fn_get(const SharedValue& given) {
  auto args = arguments(*given, "get", 2);
  const Value& where = *args[0];
  if (!is_vector(where) && !is_string(where)) needs("get", "a Vector or a String to index");
  const std::int64_t index = int_of(*args[1], "get", "a whole number (an Int) for its index");
  std::int64_t length;
  if (is_vector(where)) {
    length = static_cast<std::int64_t>(where.as_vector().size());
  } else {
    charge(where.as_string().size());
    length = static_cast<std::int64_t>(code_points(where.as_string()));
  }
  const std::int64_t at = index < 0 ? index + length : index;
  if (at < 0 || at >= length) {
    std::string message = "get: index ";
    message += std::to_string(index);
    message += " is out of range for ";
    message += is_vector(where) ? "a Vector of " : "a String of ";
    message += std::to_string(length);
    message += is_vector(where) ? (length == 1 ? " item" : " items")
                                : (length == 1 ? " character" : " characters");
    raise_fault(std::move(message));
  }
  if (is_vector(where)) return where.as_vector()[static_cast<std::size_t>(at)].value();
  const std::string& s = where.as_string();
  std::size_t a = byte_offset(s, at);
  std::size_t b = a;
  next_code_point(s, b);
  return Value::string(s.substr(a, b - a));
}

namespace {
Value any_all(const SharedValue& given, const char* name, bool any) {
  if (!is_vector(*given)) needs(name, "a vector of Booleans");
  const ValueList& items = given->as_vector();
  charge(items.size());
  bool found = false;
  for (const SharedValue& item : items) {
    if (item->kind() != ValueKind::Boolean) needs(name, "a vector of Booleans");
    if (!found && item->as_bool() == any) found = true;
  }
  return Value::boolean(found ? any : !any);
}
}  // namespace

Value fn_any(const SharedValue& given) { return any_all(given, "any", true); }
Value fn_all(const SharedValue& given) { return any_all(given, "all", false); }

bool is_space(char32_t c) noexcept {
  if (c < 0x80) return c == ' ' || (c >= '\t' && c <= '\r') || (c >= 0x1C && c <= 0x1F);
  return in_ranges(kSpaceRanges, c);
}

}  // namespace tav::standard
