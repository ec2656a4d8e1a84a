// operations.h: what each operation of the language does to its operands'
// values, shared by the tree walker (evaluate.cpp) and the runner of flat
// programs (flat_run.cpp): the two differ in how they reach operands, never in
// what an operation yields or which fault it raises.
#pragma once

#include <bit>
#include <cstdint>
#include <string>

#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/tree.h"
#include "tav/value.h"

namespace tav::detail {

// 64-bit wrapping arithmetic through unsigned casts: overflow is defined.
inline std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_sub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
inline std::int64_t wrap_mul(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

inline double as_double(const Number& n) noexcept {
  return n.is_int() ? static_cast<double>(n.i) : n.f;
}

// The NaN a Float operation gives when its result is one. IEEE 754 leaves
// open which NaN an operation passes on when it is given two, and a compiler
// may swap the operands of + and * wherever it inlines them, so the choice is
// made here, the same in every caller: the left operand's NaN, else the
// right one's, each quieted as the processor quiets it, else (0 * inf,
// inf - inf, 0 / 0) the NaN with the sign set and no payload. Sign and
// payload are seen by the order of Floats, which puts NaNs by their sign.
[[gnu::cold, gnu::noinline]] inline double nan_result(double a, double b) noexcept {
  constexpr std::uint64_t kQuiet = std::uint64_t{1} << 51;
  if (a != a) return std::bit_cast<double>(std::bit_cast<std::uint64_t>(a) | kQuiet);
  if (b != b) return std::bit_cast<double>(std::bit_cast<std::uint64_t>(b) | kQuiet);
  return std::bit_cast<double>(std::uint64_t{0xFFF8000000000000});
}
// `r`, the result of a Float operation on `a` and `b`, with a NaN made the
// one nan_result() chooses.
inline double float_result(double r, double a, double b) noexcept {
  if (r != r) [[unlikely]] return nan_result(a, b);
  return r;
}

// `x op y` on two Ints, for a caller that knows the op at compile time (a
// division only where it cannot fault: not by 0, not INT64_MIN by -1).
template <BinaryOperator kOp>
[[gnu::always_inline]] inline std::int64_t int_result(std::int64_t x, std::int64_t y) noexcept {
  if constexpr (kOp == BinaryOperator::Add) return wrap_add(x, y);
  if constexpr (kOp == BinaryOperator::Sub) return wrap_sub(x, y);
  if constexpr (kOp == BinaryOperator::Mul) return wrap_mul(x, y);
  return x / y;
}

// `a op b` on two doubles, its NaN the one float_result chooses.
template <BinaryOperator kOp>
[[gnu::always_inline]] inline double float_op(double a, double b) noexcept {
  if constexpr (kOp == BinaryOperator::Add) return float_result(a + b, a, b);
  if constexpr (kOp == BinaryOperator::Sub) return float_result(a - b, a, b);
  if constexpr (kOp == BinaryOperator::Mul) return float_result(a * b, a, b);
  return float_result(a / b, a, b);
}

inline Number arithmetic(const Number& l, BinaryOperator op, const Number& r) {
  if (l.is_int() && r.is_int()) {
    switch (op) {
      case BinaryOperator::Add: return Number::of_int(wrap_add(l.i, r.i));
      case BinaryOperator::Sub: return Number::of_int(wrap_sub(l.i, r.i));
      case BinaryOperator::Mul: return Number::of_int(wrap_mul(l.i, r.i));
      case BinaryOperator::Div:
        if (r.i == 0) raise_fault(kDivideByZero);
        if (l.i == INT64_MIN && r.i == -1) raise_fault(kDivideOverflow);
        return Number::of_int(l.i / r.i);
    }
  }
  const double a = as_double(l), b = as_double(r);
  switch (op) {
    case BinaryOperator::Add: return Number::of_float(float_result(a + b, a, b));
    case BinaryOperator::Sub: return Number::of_float(float_result(a - b, a, b));
    case BinaryOperator::Mul: return Number::of_float(float_result(a * b, a, b));
    case BinaryOperator::Div: return Number::of_float(float_result(a / b, a, b));
  }
  __builtin_unreachable();
}

// The joined text of two Strings.
SharedValue join(const std::string& a, const std::string& b);

// `left op right`: numbers by the number rules, `+` on two Strings joins them.
inline SharedValue binary_value(const Value& left, BinaryOperator op, const Value& right) {
  if (left.kind() == ValueKind::String) {
    if (right.kind() != ValueKind::String) raise_fault(kBinaryUnknownType);
    if (op != BinaryOperator::Add) raise_fault(kStringBinaryOp);
    return join(left.as_string(), right.as_string());
  }
  if (left.kind() == ValueKind::Number && right.kind() == ValueKind::Number) {
    return SharedValue(Value::number(arithmetic(left.as_number(), op, right.as_number())));
  }
  raise_fault(kBinaryUnknownType);
}

// <0 when `left` comes before `right`, >0 after, 0 when they hold the same
// place; faults unless both are numbers.
inline int order_values(const Value& left, const Value& right) {
  if (left.kind() != ValueKind::Number || right.kind() != ValueKind::Number) {
    raise_fault(kCompareNotNumber);
  }
  const Number l = left.as_number(), r = right.as_number();
  if (l.is_int() && r.is_int()) return (l.i > r.i) - (l.i < r.i);
  const std::int64_t a = total_order_key(as_double(l)), b = total_order_key(as_double(r));
  return (a > b) - (a < b);
}

// `not value`; faults unless it is a Boolean.
inline bool not_value(const Value& value) {
  if (value.kind() != ValueKind::Boolean) raise_fault(kNotBoolean);
  return !value.as_bool();
}

// Calls the function `callee` holds with `argument`; faults when it holds none.
inline SharedValue call_value(const SharedValue& callee, SharedValue argument) {
  if (callee->kind() != ValueKind::Function) raise_fault(kNotCallable);
  // The value is immutable once shared; invoking is the one action on it, and
  // the function object guards its own state. `callee` is the caller's own
  // handle, held for the whole call.
  return SharedValue(callee->as_function().invoke(std::move(argument)));
}

}  // namespace tav::detail
