// execute_test.cpp: statement execution: Let, If and Fn, what stays bound after a
// fault, conditions that are not Boolean, and whole programs end to end.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace tav::test {
namespace {

// Runs statement lists against a Machine and checks what each run leaves bound and which functions
// it called. run() and get() turn an outcome into plain text, so a completed run, a fault and a
// bound value can all be compared as strings. GoogleTest builds a new fixture for each test, so
// bindings and the call log carry over between run() calls inside one test but not between tests.
// Function values made with the shared probe log their calls there and are counted while alive,
// which lets tests check evaluation order and release.
class Execute : public testing::Test {
 protected:
  // Runs `list`; returns the fault message, or "" when it completed.
  std::string run(StatementList list) {
    FaultOutcome out = run_capturing([&] { execute(m, std::move(list)); });
    if (out.faulted) {
      // The message must stand on a line of its own in the report, so it is searched for with a
      // newline on both sides.
      EXPECT_NE(out.report.find("\n" + out.message + "\n"), std::string::npos) << out.report;
      return out.message;
    }
    // Text other than "<no fault>" is passed on unchanged, so a run that ended in some unexpected
    // way does not compare equal to a completed one.
    return out.message == "<no fault>" ? "" : out.message;
  }
  // Debug text of the bound value, or the look-up fault message.
  std::string get(Identifier id) {
    SharedValue v;
    // The look-up runs inside the capture because an unbound name faults; its message then becomes
    // the result, which tests compare with unbound().
    FaultOutcome out = run_capturing([&] { v = m.lookup(id); });
    return out.faulted ? out.message : debug(v);
  }
  // Covers S names only; a U name has to go through the Identifier overload, as in get(U(1)).
  std::string get(std::string name) { return get(S(std::move(name))); }
  static std::string unbound(const std::string& name) {
    return "Value cannot be found: S(\"" + name + "\")";
  }
  std::vector<std::string> calls() { return probe->call_log(); }
  // A probe function that echoes its argument.
  std::unique_ptr<TavFn> echo(std::string label) {
    // The argument arrives as a SharedValue but the probe returns a value, hence the copy.
    return probe_fn(probe, std::move(label), [](SharedValue a) { return copy_of(*a); });
  }

  // Declared before m: members are destroyed in reverse order, so the Machine and the functions
  // bound in it go while the fixture still holds the probe.
  std::shared_ptr<FnProbe> probe = std::make_shared<FnProbe>();
  Machine m{Machine::Access::Shared};
};

TEST_F(Execute, EmptyListDoesNothing) {
  EXPECT_EQ(run(stmts()), "");
  EXPECT_EQ(debug(m), "Machine { vars: {} }");
}

TEST_F(Execute, LetReadsTheNamesPreviousValue) {
  // Each right-hand side must be evaluated before its name is rebound: x is 1, then 1 + 1 = 2,
  // then 2 * 10 = 20.
  EXPECT_EQ(run(stmts(let("x", lit_int(1)),
                      let("x", binary_op(var("x"), BinaryOperator::Add, lit_int(1))),
                      let("x", binary_op(var("x"), BinaryOperator::Mul, lit_int(10))))),
            "");
  EXPECT_EQ(get("x"), "Number(Int(20))");
}

TEST_F(Execute, LetOfItsOwnUnboundNameFaults) {
  // The value is evaluated before the name is bound, so y cannot see itself, and the failed Let
  // leaves no y behind.
  EXPECT_EQ(run(stmts(let("y", var("y")))), unbound("y"));
  EXPECT_EQ(get("y"), unbound("y"));
}

TEST_F(Execute, FaultKeepsEarlierBindsAndRunsNothingAfter) {
  ASSERT_EQ(run(stmts(let("b", lit_str("old")))), "");
  // The second statement faults. The first has already bound a; b keeps "old" because its new
  // value never came into being; the Let of c and the Fn are never reached.
  EXPECT_EQ(run(stmts(let("a", lit_int(1)), let("b", var("missing")), let("c", lit_int(3)),
                      Statement::fn(S("f"), echo("f")))),
            unbound("missing"));
  EXPECT_EQ(get("a"), "Number(Int(1))");
  EXPECT_EQ(get("b"), R"(String("old"))");
  EXPECT_EQ(get("c"), unbound("c"));
  EXPECT_EQ(get("f"), unbound("f"));
  EXPECT_EQ(probe->live_count(), 0);  // the unrun Fn statement was destroyed
  // The Machine stays usable.
  EXPECT_EQ(run(stmts(let("c", var("a")))), "");
  EXPECT_EQ(get("c"), "Number(Int(1))");
}

TEST_F(Execute, FaultInABranchKeepsTheBranchsEarlierBinds) {
  // The 1 / 0 fault leaves the branch and the outer list as well, so d stays unbound along with b
  // and c, while a, bound before it, remains.
  EXPECT_EQ(run(stmts(if_(lit_bool(true),
                                     stmts(let("a", lit_int(1)),
                                           let("b", binary_op(lit_int(1), BinaryOperator::Div,
                                                                    lit_int(0))),
                                           let("c", lit_int(1))),
                                     stmts()),
                      let("d", lit_int(1)))),
            expected::kDivideByZero);
  EXPECT_EQ(get("a"), "Number(Int(1))");
  EXPECT_EQ(get("b"), unbound("b"));
  EXPECT_EQ(get("c"), unbound("c"));
  EXPECT_EQ(get("d"), unbound("d"));
}

TEST_F(Execute, IfRunsOnlyTheChosenList) {
  (void)m.bind(S("f"), share(Value::function(echo("f"))));
  // Both lists call f with a different text, so the log shows which one ran. Both also bind r in
  // the same Machine, so after the loop it holds the value of the second pass, the one with false.
  for (bool condition : {true, false}) {
    EXPECT_EQ(run(stmts(if_(lit_bool(condition),
                                       stmts(let("r", call("f", lit_str("then")))),
                                       stmts(let("r", call("f", lit_str("else"))))))),
              "");
  }
  EXPECT_EQ(get("r"), R"(String("else"))");
  // Exactly two entries: one call per pass, and none from the list that was not chosen.
  EXPECT_EQ(calls(), (std::vector<std::string>{R"(f(String("then")))", R"(f(String("else")))"}));
}

TEST_F(Execute, IfWithAnEmptyChosenListOnlyEvaluatesTheCondition) {
  (void)m.bind(S("f"), share(Value::function(echo("f"))));
  // In the first If, f echoes true and the chosen list is empty, so the Let of x in the other list
  // must not run. The second If has nothing to run on either side.
  EXPECT_EQ(run(stmts(if_(call("f", lit_bool(true)), stmts(), stmts(let("x", lit_int(1)))),
                      if_(lit_bool(false), stmts(), stmts()))),
            "");
  EXPECT_EQ(get("x"), unbound("x"));
  // A single entry shows that the condition is evaluated once, even though no statement follows
  // from it.
  EXPECT_EQ(calls(), std::vector<std::string>{"f(Boolean(true))"});
}

struct ConditionCase {
  const char* name;
  // A plain function pointer is enough because the lambdas below capture nothing; the expression
  // is built inside the test that uses it.
  Expr (*make)();
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name when a test fails.
void PrintTo(const ConditionCase& c, std::ostream* os) { *os << c.name; }

// Adding WithParamInterface to Execute keeps run(), get() and the probe available next to
// GetParam().
class NonBooleanCondition : public Execute, public testing::WithParamInterface<ConditionCase> {};

TEST_P(NonBooleanCondition, FaultsAndRunsNeitherList) {
  (void)m.bind(S("f"), share(Value::function(echo("f"))));
  // f is bound beforehand for the two cases that use it. In CallResult the call itself succeeds
  // and returns 1; the fault comes from using that result as a condition. The fault also ends the
  // outer list, so the Let of "after" never runs.
  EXPECT_EQ(run(stmts(if_(GetParam().make(), stmts(let("then", lit_int(1))),
                                     stmts(let("else", lit_int(1)))),
                      let("after", lit_int(1)))),
            expected::kConditionNotBool);
  EXPECT_EQ(get("then"), unbound("then"));
  EXPECT_EQ(get("else"), unbound("else"));
  EXPECT_EQ(get("after"), unbound("after"));
}

// No case is coerced: 1, 0, the text "true" and a vector holding true all fault alike. The
// Function case names f without calling it, so the condition is a function value.
INSTANTIATE_TEST_SUITE_P(
    Kinds, NonBooleanCondition,
    testing::Values(ConditionCase{"IntOne", [] { return lit_int(1); }},
                    ConditionCase{"IntZero", [] { return lit_int(0); }},
                    ConditionCase{"Float", [] { return lit_float(1.0); }},
                    ConditionCase{"Null", [] { return lit_null(); }},
                    ConditionCase{"String", [] { return lit_str("true"); }},
                    ConditionCase{"Vector", [] { return Expr::vector(exprs(lit_bool(true))); }},
                    ConditionCase{"Function", [] { return var("f"); }},
                    ConditionCase{"CallResult", [] { return call("f", lit_int(1)); }}),
    CaseName());

TEST_F(Execute, BranchBindsStayVisibleAfterTheIfAndLaterRuns) {
  // An If opens no scope of its own: deep is bound two levels down, yet the next statement reads
  // it and computes 1 + 1 = 2.
  EXPECT_EQ(run(stmts(if_(
                          lit_bool(true),
                          stmts(if_(not_(lit_bool(false)),
                                               stmts(let("deep", lit_int(1))), stmts())),
                          stmts()),
                      let("after", binary_op(var("deep"), BinaryOperator::Add, lit_int(1))))),
            "");
  EXPECT_EQ(get("after"), "Number(Int(2))");
  // A second run on the same Machine still finds deep, since bindings belong to the Machine and
  // not to a run.
  EXPECT_EQ(run(stmts(let("later", var("deep")))), "");
  EXPECT_EQ(get("later"), "Number(Int(1))");
}

TEST_F(Execute, FnBindsWithoutCallingAndTheLastBindWins) {
  // U(1) first holds a number and is then bound to a function. An Fn statement replaces an earlier
  // binding just as a Let does.
  EXPECT_EQ(run(stmts(Statement::fn(S("f"), echo("f")), let(U(1), lit_int(1)),
                      Statement::fn(U(1), echo("u1")))),
            "");
  EXPECT_TRUE(calls().empty());
  EXPECT_EQ(get("f"), "Function(Probe(f))");
  EXPECT_EQ(get(U(1)), "Function(Probe(u1))");
  // Two functions are alive, f and u1; binding them made no call, as the empty log shows.
  EXPECT_EQ(probe->live_count(), 2);

  // f is called while it is still a function, so r is 2; the next statement replaces it with 3.
  // Only u1 is then left alive.
  EXPECT_EQ(run(stmts(let("r", call("f", lit_int(2))), let("f", lit_int(3)))), "");
  EXPECT_EQ(get("r"), "Number(Int(2))");
  EXPECT_EQ(get("f"), "Number(Int(3))");
  EXPECT_EQ(probe->live_count(), 1);  // the replaced function value was released
  EXPECT_EQ(calls(), std::vector<std::string>{"f(Number(Int(2)))"});
}

TEST_F(Execute, CalleeBindsAreSeenByLaterStatements) {
  (void)m.bind(S("setter"), share(probe_value(probe, "setter", [this](SharedValue arg) {
                 // Runs a nested execute on the same Machine while the outer list is still
                 // evaluating the call, so side is bound before r is.
                 execute(m, stmts(let(S("side"), lit(copy_of(*arg)))));
                 return Value::string("done");
               })));
  EXPECT_EQ(run(stmts(let("r", call("setter", lit_int(5))), let("after", var("side")))), "");
  EXPECT_EQ(get("r"), R"(String("done"))");
  EXPECT_EQ(get("after"), "Number(Int(5))");
}

// A whole program: function values, lets, nested ifs, vectors, equality, a call
// whose argument binds the name being called, and a callee that rebinds its own
// name while it runs.
TEST_F(Execute, WholeProgram) {
  auto doubler = probe_fn(probe, "double", [](SharedValue a) {
    return Value::integer(a->as_number().i * 2);
  });
  auto once = probe_fn(probe, "once", [this](SharedValue) {
    // Replaces the binding of the function that is running at this moment. Its body must still
    // finish and hand "first" back to the caller.
    execute(m, stmts(let("once", lit_str("used"))));
    return Value::string("first");
  });
  auto define_late = probe_fn(probe, "define_late", [this](SharedValue a) {
    // Binds late during the evaluation of an argument, which the last statement of the program
    // depends on.
    execute(m, stmts(Statement::fn(S("late"), echo("late"))));
    return copy_of(*a);
  });
  auto add = [](Expr l, Expr r) { return binary_op(std::move(l), BinaryOperator::Add, std::move(r)); };

  // With n = 10 and U(0) = 3, doubled is 2 * (10 + 1) = 22. 22 > 20.5 compares an Int with a Float
  // and picks "big"; 10 < 3 is false, so its negation picks "big!". The summary ends with 2 * 3 =
  // 6. In the last Let, late is unbound until its argument has been evaluated, so the call
  // succeeds only if the callee is looked up after its arguments.
  StatementList program = stmts(
      Statement::fn(S("double"), std::move(doubler)), Statement::fn(S("once"), std::move(once)),
      Statement::fn(S("define_late"), std::move(define_late)), let("n", lit_int(10)),
      let(U(0), lit_int(3)),
      let("doubled", call("double", add(var("n"), lit_int(1)))),
      if_(
          greater_than(var("doubled"), lit_float(20.5)),
          stmts(let("size", lit_str("big")),
                if_(not_(less_than(var("n"), Expr::ident(U(0)))),
                               stmts(let("label", add(var("size"), lit_str("!")))),
                               stmts(let("label", lit_str("never"))))),
          stmts(let("size", lit_str("small")))),
      let("summary", Expr::vector(exprs(var("n"), var("doubled"), var("size"), var("label"),
                                        call("double", Expr::ident(U(0)))))),
      let("same", equals(var("summary"),
                               lit(vec(sint(10), sint(22), sstr("big"), sstr("big!"), sint(6))))),
      let("a", call("once", lit_null())), let("b", var("once")),
      let("late_result", call("late", call("define_late", lit_str("arg")))));
  EXPECT_EQ(run(std::move(program)), "");

  EXPECT_EQ(get("doubled"), "Number(Int(22))");
  EXPECT_EQ(get("size"), R"(String("big"))");
  EXPECT_EQ(get("label"), R"(String("big!"))");
  EXPECT_EQ(get("summary"),
            R"(Vector([Number(Int(10)), Number(Int(22)), String("big"), String("big!"), )"
            R"(Number(Int(6))]))");
  EXPECT_EQ(get("same"), "Boolean(true)");
  EXPECT_EQ(get("a"), R"(String("first"))");
  // b was read after the call to once, so it sees the replacement text, while a holds what the
  // call returned.
  EXPECT_EQ(get("b"), R"(String("used"))");
  EXPECT_EQ(get("once"), R"(String("used"))");
  EXPECT_EQ(get("late_result"), R"(String("arg"))");
  // The log keeps call order: define_late comes before late because the argument is evaluated
  // before the outer call is made.
  EXPECT_EQ(calls(), (std::vector<std::string>{"double(Number(Int(11)))", "double(Number(Int(3)))",
                                               "once(Null)", R"(define_late(String("arg")))",
                                               R"(late(String("arg")))"}));
  // Alive: double, define_late and late, bound in the Machine; once was replaced.
  EXPECT_EQ(probe->live_count(), 3);
}

}  // namespace
}  // namespace tav::test
