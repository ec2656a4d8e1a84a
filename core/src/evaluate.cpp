// evaluate.cpp: evaluation of expressions, with Tav's number rules.
#include <bit>
#include <cstring>

#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/stack_guard.h"

namespace tav {

std::int64_t total_order_key(double d) noexcept {
  const auto bits = std::bit_cast<std::int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;  // negative: invert the 63 low bits
}

namespace {

// 64-bit wrapping arithmetic through unsigned casts: overflow is defined.
std::int64_t wrap_add(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) + static_cast<std::uint64_t>(b));
}
std::int64_t wrap_sub(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) - static_cast<std::uint64_t>(b));
}
std::int64_t wrap_mul(std::int64_t a, std::int64_t b) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(a) * static_cast<std::uint64_t>(b));
}

double as_double(const Number& n) noexcept {
  return n.is_int() ? static_cast<double>(n.i) : n.f;
}

Number arithmetic(const Number& l, BinaryOperator op, const Number& r) {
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
    case BinaryOperator::Add: return Number::of_float(a + b);
    case BinaryOperator::Sub: return Number::of_float(a - b);
    case BinaryOperator::Mul: return Number::of_float(a * b);
    case BinaryOperator::Div: return Number::of_float(a / b);
  }
  __builtin_unreachable();
}

// <0 when l comes before r, >0 after, 0 when they hold the same place.
int compare(const Number& l, const Number& r) noexcept {
  if (l.is_int() && r.is_int()) return (l.i > r.i) - (l.i < r.i);
  const std::int64_t a = total_order_key(as_double(l)), b = total_order_key(as_double(r));
  return (a > b) - (a < b);
}

SharedValue make(Value v) { return SharedValue(std::move(v)); }

// A leaf (literal or variable) does not recurse: it is read without a stack
// check, and the walk's steps are counted at the nodes above it.
inline bool is_leaf(const Expr& e) noexcept {
  return e.kind() == Expr::Kind::Literal || e.kind() == Expr::Kind::Ident;
}
inline SharedValue leaf(const Machine& m, const Expr& e) {
  if (const auto* n = std::get_if<Expr::Literal>(&e.node)) return n->value;
  const auto& n = *std::get_if<Expr::Ident>(&e.node);
  return m.lookup(n.ident, n.hint);
}

// An operand: a leaf is read here, without the call of `evaluate`.
inline SharedValue operand(const Machine& m, const Expr& e) {
  return is_leaf(e) ? leaf(m, e) : evaluate(m, e);
}

[[gnu::noinline]] SharedValue join(const std::string& a, const std::string& b) {
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  return make(Value::string(std::move(joined)));
}

// The kinds are evaluated out of line: `evaluate` recurses once per level of
// nesting, and a small frame lets it go deeper on the same stack.
[[gnu::noinline]] SharedValue binary_op(const Machine& m, const Expr::BinaryOp& n) {
  SharedValue left = operand(m, *n.left);
  SharedValue right = operand(m, *n.right);
  if (left->kind() == ValueKind::String) {
    if (right->kind() != ValueKind::String) raise_fault(kBinaryUnknownType);
    if (n.op != BinaryOperator::Add) raise_fault(kStringBinaryOp);
    return join(left->as_string(), right->as_string());
  }
  if (left->kind() == ValueKind::Number && right->kind() == ValueKind::Number) {
    return make(Value::number(arithmetic(left->as_number(), n.op, right->as_number())));
  }
  raise_fault(kBinaryUnknownType);
}

template <class Node>
[[gnu::noinline]] int ordering(const Machine& m, const Node& n) {
  SharedValue left = operand(m, *n.left);
  SharedValue right = operand(m, *n.right);
  if (left->kind() != ValueKind::Number || right->kind() != ValueKind::Number) {
    raise_fault(kCompareNotNumber);
  }
  return compare(left->as_number(), right->as_number());
}

[[gnu::noinline]] SharedValue call(const Machine& m, const Expr::Call& n) {
  SharedValue argument = operand(m, *n.argument);
  SharedValue callee = m.lookup(n.ident, n.hint);  // our own handle, for the whole call
  if (callee->kind() != ValueKind::Function) raise_fault(kNotCallable);
  // The value is immutable once shared; invoking is the one action on it, and
  // the function object guards its own state.
  TavFn& fn = const_cast<Value&>(*callee).as_function();
  return make(fn.invoke(std::move(argument)));
}

[[gnu::noinline]] SharedValue vector(const Machine& m, const Expr::Vector& n) {
  ValueList items;
  items.reserve(n.items.size());
  for (const ExprPtr& item : n.items) items.push_back(evaluate(m, *item));
  return make(Value::vector(std::move(items)));
}

[[gnu::noinline]] SharedValue equals(const Machine& m, const Expr::Equals& n) {
  SharedValue left = operand(m, *n.left);
  SharedValue right = operand(m, *n.right);
  return make(Value::boolean(values_equal(*left, *right)));
}

[[gnu::noinline]] SharedValue not_(const Machine& m, const Expr::Not& n) {
  SharedValue value = operand(m, *n.operand);
  if (value->kind() != ValueKind::Boolean) raise_fault(kNotBoolean);
  return make(Value::boolean(!value->as_bool()));
}

}  // namespace

SharedValue evaluate(const Machine& machine, const Expr& e) {
  if (is_leaf(e)) return leaf(machine, e);
  StackGuard guard;
  switch (e.kind()) {
    case Expr::Kind::Literal:
    case Expr::Kind::Ident: break;  // read above
    case Expr::Kind::BinaryOp: return binary_op(machine, *std::get_if<Expr::BinaryOp>(&e.node));
    case Expr::Kind::Equals: return equals(machine, *std::get_if<Expr::Equals>(&e.node));
    case Expr::Kind::Not: return not_(machine, *std::get_if<Expr::Not>(&e.node));
    case Expr::Kind::GreaterThan:
      return make(Value::boolean(ordering(machine, *std::get_if<Expr::GreaterThan>(&e.node)) > 0));
    case Expr::Kind::LessThan:
      return make(Value::boolean(ordering(machine, *std::get_if<Expr::LessThan>(&e.node)) < 0));
    case Expr::Kind::Call: return call(machine, *std::get_if<Expr::Call>(&e.node));
    case Expr::Kind::Vector: return vector(machine, *std::get_if<Expr::Vector>(&e.node));
  }
  __builtin_unreachable();
}

}  // namespace tav
