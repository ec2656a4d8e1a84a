// depth_test.cpp: trees and values nested deeper than the native stack allows:
// copying, evaluating, executing, comparing and printing them faults cleanly,
// destroying them does not recurse, on the main thread and on a small stack
// (each test runs on both: its parameter is the stack).

#include <functional>
#include <string>
#include <tuple>

#include <gtest/gtest.h>

#include "support.h"
#include "tav/stack_guard.h"

namespace tav::test {
namespace {

constexpr int kDeep = 1'000'000;

// Where a case runs: on the main thread, or on a thread with a small stack.
struct Stack {
  const char* name;
  bool small;
  int moderate_depth;  // a nesting depth that fits this stack with room to spare
};

void PrintTo(const Stack& s, std::ostream* os) { *os << s.name; }

const auto kStacks =
    testing::Values(Stack{"MainThread", false, 1000}, Stack{"SmallStack", true, 50});

void run_on(const Stack& stack, const std::function<void()>& body) {
  if (stack.small) {
    run_on_stack(kSmallStack, body);
  } else {
    body();
  }
}

// ThreadSanitizer stores the whole call stack of every allocation, so a walk
// that allocates at each level of a recursion as deep as the main thread's
// stack costs memory in the square of the depth (tens of GiB). Under it a deep
// case runs on the small stack only.
#if defined(__SANITIZE_THREAD__)
#define TAV_SKIP_DEEP_CASE_ON(stack) \
  if (!(stack).small)                \
  GTEST_SKIP() << "deep recursion on the main stack exhausts ThreadSanitizer's memory"
#else
#define TAV_SKIP_DEEP_CASE_ON(stack) static_cast<void>(stack)
#endif

// ---- Expressions ------------------------------------------------------------

struct DeepShape {
  const char* name;
  Expr (*wrap)(Expr inner);  // one more level around `inner`
};

void PrintTo(const DeepShape& s, std::ostream* os) { *os << s.name; }

Expr build(const DeepShape& shape, int depth) {
  Expr e = lit_bool(true);
  for (int i = 0; i < depth; ++i) e = shape.wrap(std::move(e));
  return e;
}

void check_deep_expr(const DeepShape& shape) {
  Machine m{Machine::Access::Shared};
  Expr e = build(shape, kDeep);
  // Copies share their subtrees: copying never recurses, at any depth.
  Expr shallow = copy_of(e);
  EXPECT_EQ(shallow.kind(), e.kind());
  Statement s = let("x", std::move(e));
  Statement shallow_statement = copy_of(s);
  EXPECT_EQ(shallow_statement.kind(), Statement::Kind::Let);
  EXPECT_EQ(fault_message([&] { execute(m, stmts(std::move(s))); }), expected::kTooDeep);
  Expr again = build(shape, kDeep);
  EXPECT_EQ(fault_message([&] { (void)evaluate(m, std::move(again)); }), expected::kTooDeep);
  EXPECT_EQ(debug(m), "Machine { vars: {} }");
  // What is left of `again` after the fault, and a whole fresh tree, are
  // destroyed at the end of this scope.
  Expr doomed = build(shape, kDeep);
}

class DeepExpr : public testing::TestWithParam<std::tuple<DeepShape, Stack>> {};

TEST_P(DeepExpr, FaultsAndDestroys) {
  const DeepShape& shape = std::get<0>(GetParam());
  const Stack& stack = std::get<1>(GetParam());
  TAV_SKIP_DEEP_CASE_ON(stack);
  run_on(stack, [&shape] { check_deep_expr(shape); });
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, DeepExpr,
    testing::Combine(
        testing::Values(
            DeepShape{"Not", [](Expr e) { return not_(std::move(e)); }},
            DeepShape{"Vector", [](Expr e) { return Expr::vector(exprs(std::move(e))); }},
            DeepShape{"BinaryOpLeft",
                      [](Expr e) {
                        return binary_op(std::move(e), BinaryOperator::Add, lit_int(1));
                      }},
            DeepShape{"BinaryOpRight",
                      [](Expr e) {
                        return binary_op(lit_int(1), BinaryOperator::Mul, std::move(e));
                      }},
            DeepShape{"EqualsRight", [](Expr e) { return equals(lit_null(), std::move(e)); }},
            DeepShape{"GreaterThanLeft",
                      [](Expr e) { return greater_than(std::move(e), lit_int(0)); }},
            DeepShape{"LessThanRight",
                      [](Expr e) { return less_than(lit_int(0), std::move(e)); }},
            DeepShape{"CallArgument", [](Expr e) { return call("f", std::move(e)); }}),
        kStacks),
    [](const testing::TestParamInfo<DeepExpr::ParamType>& p) {
      return std::string(std::get<0>(p.param).name) + "_On" + std::get<1>(p.param).name;
    });

// The cases below run on each stack.
class Depth : public testing::TestWithParam<Stack> {};

INSTANTIATE_TEST_SUITE_P(Stacks, Depth, kStacks, CaseName());

// Nesting that fits the stack still works, also on a small stack.
void check_moderate_nesting(int depth) {
  Machine m{Machine::Access::Shared};
  Expr e = lit_bool(true);
  for (int i = 0; i < depth; ++i) e = not_(std::move(e));
  Expr copy = copy_of(e);
  EXPECT_EQ(debug(evaluate(m, std::move(e))), depth % 2 == 0 ? "Boolean(true)" : "Boolean(false)");
  EXPECT_EQ(debug(evaluate(m, std::move(copy))), depth % 2 == 0 ? "Boolean(true)" : "Boolean(false)");
}

TEST_P(Depth, ModerateNestingWorks) {
  const int depth = GetParam().moderate_depth;
  run_on(GetParam(), [depth] {
    check_moderate_nesting(depth);
    check_moderate_nesting(depth + 1);
  });
}

// ---- Statements -------------------------------------------------------------

void check_deep_statements(bool in_then) {
  auto build_if = [in_then] {
    Statement s = let("inner", lit_int(1));
    for (int i = 0; i < kDeep; ++i) {
      s = in_then ? if_(lit_bool(true), stmts(std::move(s)), stmts())
                  : if_(lit_bool(false), stmts(), stmts(std::move(s)));
    }
    return s;
  };
  Machine m{Machine::Access::Shared};
  StatementList list = stmts(build_if());
  Statement shallow = copy_of(*list[0]);  // shares its branches: no recursion
  EXPECT_EQ(shallow.kind(), Statement::Kind::If);
  EXPECT_EQ(fault_message([&] { execute(m, std::move(list)); }), expected::kTooDeep);
  EXPECT_EQ(fault_message([&] { (void)m.lookup(S("inner")); }),
            R"(Value cannot be found: S("inner"))");
  StatementList doomed = stmts(build_if());
}

TEST_P(Depth, DeepIfFaultsAndDestroys) {
  TAV_SKIP_DEEP_CASE_ON(GetParam());
  run_on(GetParam(), [] {
    check_deep_statements(true);
    check_deep_statements(false);
  });
}

// ---- Values -----------------------------------------------------------------

// Vector([Vector([... Vector([]) ...])]) nested `depth` deep, built iteratively.
SharedValue deep_vector(int depth, SharedValue* keep_level3 = nullptr) {
  SharedValue v = share(vec());
  for (int i = 1; i <= depth; ++i) {
    v = share(vec(std::move(v)));
    if (i == 3 && keep_level3 != nullptr) *keep_level3 = v;
  }
  return v;
}

void check_deep_values() {
  SharedValue a = deep_vector(kDeep);
  SharedValue b = deep_vector(kDeep);
  EXPECT_EQ(fault_message([&] { (void)values_equal(*a, *b); }), expected::kTooDeep);
  EXPECT_EQ(fault_message([&] { (void)debug(a); }), expected::kTooDeep);

  Machine m{Machine::Access::Shared};
  (void)m.bind(S("a"), a);
  (void)m.bind(S("b"), b);
  EXPECT_EQ(fault_message([&] { (void)evaluate(m, equals(var("a"), var("b"))); }),
            expected::kTooDeep);
  EXPECT_EQ(fault_message([&] { (void)debug(m); }), expected::kTooDeep);
  // The fault released the Machine's locks: it still binds and reads.
  (void)m.bind(S("a"), sint(1));
  (void)m.bind(S("b"), sint(1));
  EXPECT_EQ(debug(evaluate(m, equals(var("a"), var("b")))), "Boolean(true)");

  // Copying a literal that holds a deep vector shares the elements: no fault.
  Expr literal = lit(copy_of(*a));
  Expr copy = copy_of(literal);
  EXPECT_TRUE(std::get<Expr::Literal>(copy.node).value->as_vector()[0].same_as(a->as_vector()[0]));

  // Releasing the last handle to a deep value keeps the parts others still hold.
  SharedValue level3;
  SharedValue c = deep_vector(kDeep, &level3);
  c.reset();
  EXPECT_EQ(debug(level3), "Vector([Vector([Vector([Vector([])])])])");
  a.reset();
  b.reset();
}

TEST_P(Depth, DeepValueFaultsAndDestroys) {
  TAV_SKIP_DEEP_CASE_ON(GetParam());
  run_on(GetParam(), check_deep_values);
}

TEST(StackGuard, MessageText) {
  EXPECT_STREQ(kTooDeepMessage, expected::kTooDeep);
}

}  // namespace
}  // namespace tav::test
