// record_test.cpp: what running a program for one record needs from the core:
// scopes over a machine, budgets of steps, size and time, the flattened size of
// values, the names a program reads and calls, and one program on many threads.
#include <atomic>
#include <thread>

#include "support.h"
#include "tav/budget.h"
#include "tav/names.h"

namespace tav::test {
namespace {

// An expression of 2**levels additions built from `levels` nodes.
ExprPtr shared_sum(int levels) {
  ExprPtr e = link(lit_int(1));
  // Both operands are the same node, so each round adds one node but doubles the leaves that an
  // evaluation visits: after 3 rounds, 4 nodes stand for 8 leaves.
  for (int i = 0; i < levels; ++i) e = link(binary_op(e, BinaryOperator::Add, e));
  return e;
}

TEST(Scope, ReadsThroughToItsParentAndBindsOnlyInItself) {
  Machine outer{Machine::Access::Shared};
  SharedValue old = outer.bind(S("k"), sint(10));
  Machine scope{Machine::Access::Serialised, outer};
  // The first statement reads `k` before the second binds it, so `x` comes from the parent's 10
  // (10 + 1 = 11); the 2 bound afterwards hides that 10 only within the scope.
  execute(scope, stmts(let("x", binary_op(var("k"), BinaryOperator::Add, lit_int(1))),
                       let("k", lit_int(2))));
  EXPECT_EQ(debug(scope.lookup(S("x"))), "Number(Int(11))");
  EXPECT_EQ(debug(scope.lookup(S("k"))), "Number(Int(2))");
  EXPECT_EQ(debug(outer.lookup(S("k"))), "Number(Int(10))");
  EXPECT_EQ(fault_message([&] { outer.lookup(S("x")); }),
            std::string(expected::kNotFoundPrefix) + "S(\"x\")");
  // Emptied, the scope reads its parent again; a name of neither faults.
  scope.unbind_each();
  EXPECT_EQ(debug(scope.lookup(S("k"))), "Number(Int(10))");
  EXPECT_EQ(fault_message([&] { scope.lookup(S("x")); }),
            std::string(expected::kNotFoundPrefix) + "S(\"x\")");
}

TEST(FlatSize, CountsElementsAsIfFlattened) {
  SharedValue pair = share(Value::vector({sint(1), sstr("a")}));
  // A value held twice counts at each place it appears: 2 + 2 + 1 = 5.
  SharedValue nested = share(Value::vector({pair, pair, sint(3)}));
  EXPECT_EQ(sint(1)->flat_size(), 1u);
  EXPECT_EQ(pair->flat_size(), 2u);
  EXPECT_EQ(nested->flat_size(), 5u);
  EXPECT_EQ(share(Value::vector({}))->flat_size(), 0u);
  SharedValue v = sint(0);
  // Every round doubles the count, so it would pass the 64-bit range at round 64, where plain
  // arithmetic would wrap to 0 and make a huge value look empty.
  for (int i = 0; i < 70; ++i) v = share(Value::vector({v, v}));
  EXPECT_EQ(v->flat_size(), UINT64_MAX);  // saturates
  EXPECT_TRUE(cannot_be_built(v->flat_size(), 8));
  EXPECT_FALSE(cannot_be_built(1000, 8));
}

struct BudgetCase {
  const char* name;
  // Given as steps, elements and seconds; a zero leaves that budget off, so each case can trip
  // only the one it names.
  Limits limits;
  StatementList program;
  const char* message;
};

class Budgets : public testing::TestWithParam<BudgetCase> {};

TEST_P(Budgets, EndTheRunWithAFaultNamingTheBudget) {
  Machine m{Machine::Access::Serialised};
  // The machine is not told of the budget: it applies to what runs while this object lives, so it
  // must be built before `execute`.
  BudgetScope budget(GetParam().limits);
  EXPECT_EQ(fault_message([&] { execute(m, GetParam().program); }), GetParam().message);
}

StatementList doubling(int lines) {
  StatementList program = stmts(let("v", lit_int(0)));
  // The flat size doubles with each line, from 1 for the literal; under a limit of 1000000 the
  // fault comes at the 20th doubling, which would make 1048576.
  for (int i = 0; i < lines; ++i) program.push_back(link(let("v", Expr::vector(exprs(var("v"), var("v"))))));
  return program;
}

// The step and time cases evaluate 2**64 leaves, far too many to finish, so the fault is the only
// way those runs can end.
INSTANTIATE_TEST_SUITE_P(
    Limits, Budgets,
    testing::Values(
        BudgetCase{"steps", Limits{1000, 0, 0.0}, stmts(let(S("w"), shared_sum(64))),
                   "the call took more than max_steps=1000 evaluation steps"},
        BudgetCase{"size", Limits{0, 1'000'000, 0.0}, doubling(60),
                   "a value grew past max_size=1000000 elements"},
        BudgetCase{"time", Limits{0, 0, 0.05}, stmts(let(S("w"), shared_sum(64))),
                   "the call ran longer than timeout=0.05 seconds"}),
    [](const testing::TestParamInfo<BudgetCase>& param) { return param.param.name; });

TEST(Budgets, AreRestoredAfterTheScopeAndNest) {
  Machine m{Machine::Access::Serialised};
  {
    BudgetScope outer(Limits{0, 100, 0.0});
    {
      BudgetScope inner(Limits{0, 10, 0.0});
      // Sizes go 2, 4, 8, 16, so the fourth doubling passes 10. `doubling` starts by binding `v`
      // to 0, so later runs on this machine do not depend on what the faulted one left.
      EXPECT_EQ(fault_message([&] { execute(m, doubling(4)); }),
                "a value grew past max_size=10 elements");
    }
    execute(m, doubling(6));  // 64 elements: within the outer budget again
    EXPECT_EQ(m.lookup(S("v"))->flat_size(), 64u);
  }
  execute(m, doubling(20));  // no budget at all
  EXPECT_EQ(m.lookup(S("v"))->flat_size(), 1u << 20);
}

TEST(Budgets, AStepBudgetIsExact) {
  // Each `let` of an addition of two literals is a few steps; the smallest
  // budget that runs the program runs it every time, and one less never does.
  StatementList program;
  for (int i = 0; i < 3000; ++i) {
    program.push_back(link(let("x", binary_op(lit_int(i), BinaryOperator::Add, lit_int(1)))));
  }
  // A new machine and budget for every probe, so neither bindings nor spent steps carry over from
  // one to the next.
  auto runs = [&](std::uint64_t steps) {
    Machine m{Machine::Access::Serialised};
    BudgetScope budget(Limits{steps, 0, 0.0});
    return !run_capturing([&] { execute(m, program); }).faulted;
  };
  std::uint64_t low = 1, high = 1'000'000;
  ASSERT_TRUE(runs(high));
  // Bisection: `high` is always a budget that ran the program, `low` one taken to be too small.
  // The first probe is 500000; when the two are adjacent, `high` is the smallest that works.
  while (low + 1 < high) {
    const std::uint64_t mid = (low + high) / 2;
    (runs(mid) ? high : low) = mid;
  }
  EXPECT_TRUE(runs(high));
  EXPECT_TRUE(runs(high + 5000));
  EXPECT_FALSE(runs(high - 1));
}

// `x` is an input because only one branch binds it, while `both` is bound on either path. `f`
// comes before `g`, the call nested in its argument, and repeated names are listed once.
TEST(ProgramNames, InputsAndFunctionsInTheOrderFirstSeen) {
  StatementList program = stmts(
      if_(var("c"), stmts(let("x", lit_int(1)), let("both", lit_int(1))),
          stmts(let("y", lit_int(2)), let("both", lit_int(2)))),
      let("r", binary_op(var("x"), BinaryOperator::Add, var("both"))),
      let("s", call("f", call("g", var("r")))), let("t", call("f", var(".c"))),
      let(U(5), var("c")));
  ProgramNames names = program_names(program);
  std::vector<std::string> inputs, functions;
  for (const Identifier& id : names.inputs) inputs.push_back(debug(id));
  for (const Identifier& id : names.functions) functions.push_back(debug(id));
  EXPECT_EQ(inputs, (std::vector<std::string>{"S(\"c\")", "S(\"x\")", "S(\".c\")"}));
  EXPECT_EQ(functions, (std::vector<std::string>{"S(\"f\")", "S(\"g\")"}));
}

TEST(ProgramNames, ASharedTreeCostsItsDistinctNodes) {
  // Following every path would mean 2**200 visits, so returning at all shows that shared nodes are
  // not walked again.
  ProgramNames names = program_names(stmts(let(S("w"), shared_sum(200))));
  EXPECT_TRUE(names.inputs.empty());
}

TEST(Concurrency, OneProgramInScopesOnManyThreads) {
  Machine outer{Machine::Access::Shared};
  SharedValue old = outer.bind(S("k"), sint(7));
  StatementList program = stmts(let("y", binary_op(var("x"), BinaryOperator::Mul, var("k"))),
                                let("z", binary_op(var("y"), BinaryOperator::Add, var("x"))));
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      // A serialised machine takes no lock, so each thread needs its own scope; only the outer
      // machine, which is Shared, is read by all.
      Machine scope{Machine::Access::Serialised, outer};
      // Thread 3 takes 3, 11, 19 and so on; together the threads cover 0 to 7999 once each.
      for (int x = t; x < 8000; x += 8) {
        SharedValue in = scope.bind(S("x"), sint(x));
        // Built anew per record, so the 100 steps are not used up across the loop.
        BudgetScope budget(Limits{100, 0, 1.0});
        execute(scope, program);
        // z = x * 7 + x, so x = 5 gives 40; a value leaked from another thread's record would not
        // match.
        if (scope.lookup(S("z"))->as_number().i != 8 * x) ++wrong;
        scope.unbind_each();
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace tav::test
