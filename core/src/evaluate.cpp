// evaluate.cpp: evaluation of expressions, with Tav's number rules.
#include <bit>
#include <cstring>

#include "tav/fault.h"
#include "tav/interpreter.h"
#include "tav/stack_guard.h"
#include "operations.h"

namespace tav {

namespace {

using detail::binary_value;
using detail::order_values;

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

// An operand: a leaf is read here, without the call of `evaluate`. A fault
// in it gets the operand's step (`field`, then `index` for a vector's item)
// in front of its path.
inline SharedValue operand(const Machine& m, const Expr& e, PathStep::Field field) {
  try {
    return is_leaf(e) ? leaf(m, e) : evaluate(m, e);
  } catch (Fault& f) {
    f.prepend({PathStep::of(field)});
    throw;
  }
}
inline SharedValue item(const Machine& m, const Expr& e, std::size_t index) {
  try {
    return evaluate(m, e);
  } catch (Fault& f) {
    f.prepend({PathStep::of(PathStep::Field::Items),
               PathStep::at(static_cast<std::uint32_t>(index))});
    throw;
  }
}
using Field = PathStep::Field;

// The kinds are evaluated out of line: `evaluate` recurses once per level of
// nesting, and a small frame lets it go deeper on the same stack.
[[gnu::noinline]] SharedValue binary_op(const Machine& m, const Expr::BinaryOp& n) {
  SharedValue left = operand(m, *n.left, Field::Left);
  SharedValue right = operand(m, *n.right, Field::Right);
  try {
    return binary_value(*left, n.op, *right);
  } catch (Fault& f) {
    f.set_operands({left, right});
    throw;
  }
}

template <class Node>
[[gnu::noinline]] int ordering(const Machine& m, const Node& n) {
  SharedValue left = operand(m, *n.left, Field::Left);
  SharedValue right = operand(m, *n.right, Field::Right);
  try {
    return order_values(*left, *right);
  } catch (Fault& f) {
    f.set_operands({left, right});
    throw;
  }
}

[[gnu::noinline]] SharedValue call(const Machine& m, const Expr::Call& n) {
  SharedValue argument = operand(m, *n.argument, Field::Argument);
  SharedValue callee = m.lookup(n.ident, n.hint);  // our own handle, for the whole call
  try {
    return detail::call_value(callee, std::move(argument));
  } catch (Fault& f) {
    f.set_operands({callee});
    throw;
  }
}

[[gnu::noinline]] SharedValue vector(const Machine& m, const Expr::Vector& n) {
  ValueList items;
  items.reserve(n.items.size());
  for (std::size_t k = 0; k < n.items.size(); ++k) items.push_back(item(m, *n.items[k], k));
  return make(Value::vector(std::move(items)));
}

[[gnu::noinline]] SharedValue equals(const Machine& m, const Expr::Equals& n) {
  SharedValue left = operand(m, *n.left, Field::Left);
  SharedValue right = operand(m, *n.right, Field::Right);
  try {
    return make(Value::boolean(values_equal(*left, *right)));
  } catch (Fault& f) {
    f.set_operands({left, right});
    throw;
  }
}

[[gnu::noinline]] SharedValue not_(const Machine& m, const Expr::Not& n) {
  SharedValue value = operand(m, *n.operand, Field::Operand);
  try {
    return make(Value::boolean(detail::not_value(*value)));
  } catch (Fault& f) {
    f.set_operands({value});
    throw;
  }
}

}  // namespace

SharedValue detail::join(const std::string& a, const std::string& b) {
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a).append(b);
  return make(Value::string(std::move(joined)));
}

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
