// interpreter.h: evaluation of expressions and execution of statement lists.
#pragma once

#include <bit>
#include <cstdint>

#include "tav/machine.h"
#include "tav/tree.h"
#include "tav/value.h"

namespace tav {

// Fault texts of evaluation and execution.
inline constexpr const char* kBinaryUnknownType = "Binary operator for unknown type";
inline constexpr const char* kStringBinaryOp = "Unknown binary operation for Value::String";
inline constexpr const char* kDivideByZero = "attempt to divide by zero";
inline constexpr const char* kDivideOverflow = "attempt to divide with overflow";
inline constexpr const char* kNotBoolean = "The not expression must be used on a boolean value";
inline constexpr const char* kCompareNotNumber =
    "Both left-hand and right-hand side values must be a number";
inline constexpr const char* kNotCallable = "An optional result was empty when its value was taken";
inline constexpr const char* kConditionNotBool =
    "Expected deduced condition to be a bool, got other type";

// Evaluates `expr`; trees are immutable, so evaluation only reads them. May fault.
SharedValue evaluate(const Machine& machine, const Expr& expr);

// Runs one statement, or every statement of a list in order. May fault; the
// binds completed before a fault stay.
void execute(Machine& machine, const Statement& stmt);
void execute(Machine& machine, const StatementList& stmts);

// The total order on doubles (IEEE 754 totalOrder) as a signed 64-bit key.
inline std::int64_t total_order_key(double d) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;  // negative: invert the 63 low bits
}

}  // namespace tav
