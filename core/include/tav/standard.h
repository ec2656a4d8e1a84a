// standard.h: the standard functions (numbers, text, vectors, missing values,
// dates) and constant lookup tables, as function values that run in C++:
// no host code, no host lock, bounded by the running call's budget.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tav/value.h"

namespace tav {

// What one standard function does with its argument: one value, or several
// as a Vector. Faults in plain words.
using StandardImpl = Value (*)(const SharedValue& argument);

// One standard function: its name, what it does, and the shapes it accepts,
// for a host that checks calls before running them. Each signature lists the
// kinds of the arguments, among "number", "int", "string", "vector", "any";
// a kind ending in "..." repeats (one or more more), and a signature of one
// argument is the argument itself (`f(x)`), of several a Vector (`f([a, b])`).
struct StandardFunction {
  const char* name;
  StandardImpl impl;
  const char* signatures;  // e.g. "number|number,int": signatures split by '|'
};

// Every standard function, sorted by name.
std::span<const StandardFunction> standard_functions() noexcept;
// The standard function named `name`, or null.
const StandardFunction* find_standard(std::string_view name) noexcept;

// A function value's object running `f`; its debug text names it.
std::unique_ptr<TavFn> make_standard(const StandardFunction& f);

// A constant table from keys to values, as a function of the key. A key it
// does not hold gives `fallback` if there is one, else faults
// "no entry for <key> in table <name>".
struct TableEntries {
  // Keys are Null, Boolean, Number or String values, found as `==` finds
  // them (an Int never equals a Float); a later entry replaces an earlier one.
  std::vector<std::pair<SharedValue, SharedValue>> entries;
  std::optional<SharedValue> fallback;
};
// Whether `key` can be a table's key (Null, Boolean, Number or String).
bool is_table_key(const Value& key) noexcept;
std::unique_ptr<TavFn> make_table(std::string name, TableEntries entries);

// The text of a value as the standard function `string` gives it: Python's
// str of the number ("1.5", "1e+16", "inf"), "true", "false", "null", the
// text itself. Faults for a Vector or a Function.
std::string value_string(const Value& value);
// Python's repr of a float: "1.0", "0.1", "1e+16", "1.5e-05", "inf", "nan".
std::string float_text(double x);

// Dates: days since 1970-01-01 in the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) noexcept;
struct Civil {
  std::int64_t year;
  unsigned month, day;
};
Civil civil_from_days(std::int64_t days) noexcept;

}  // namespace tav
