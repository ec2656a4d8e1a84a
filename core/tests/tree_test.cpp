// tree_test.cpp: identifiers (equality, debug text) and syntax trees (node copies,
// sharing of literal vector elements, duplication of function objects).

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace tav::test {
namespace {

// ---- Identifiers ------------------------------------------------------------

TEST(Identifier, EqualOnlyWithTheSameFormAndPayload) {
  // The form is part of the identity: 5 under U and "5" under S stay unequal whichever stands on
  // the left.
  EXPECT_TRUE(U(5) == U(5));
  EXPECT_TRUE(S("x") == S("x"));
  EXPECT_TRUE(S("") == S(""));
  EXPECT_FALSE(U(5) == S("5"));
  EXPECT_FALSE(S("5") == U(5));
  EXPECT_FALSE(U(0) == U(1));
  EXPECT_FALSE(S("a") == S("A"));
  // The explicit length 2 keeps the NUL in the string. Built from the bare literal, the text would
  // end after "a" and the two would be equal.
  EXPECT_FALSE(S("a") == S(std::string("a\0", 2)));
}

TEST(Identifier, CopyKeepsFormAndPayload) {
  // 18446744073709551615 is 2^64 - 1, so a copy that passed through a narrower type or a double
  // would not give this number back.
  Identifier u = U(18446744073709551615u);
  Identifier s = S("name");
  EXPECT_TRUE(u.copy() == u);
  EXPECT_EQ(u.copy().form(), Identifier::Form::U);
  EXPECT_EQ(u.copy().number(), 18446744073709551615u);
  EXPECT_TRUE(s.copy() == s);
  EXPECT_EQ(s.copy().form(), Identifier::Form::S);
  EXPECT_EQ(s.copy().text(), "name");
}

struct IdentifierText {
  const char* name;
  // A plain function pointer, so a lambda in the table converts to it only while it captures
  // nothing.
  std::string (*make)();
  std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// IdentifierText. Without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const IdentifierText& c, std::ostream* os) { *os << c.name; }

class IdentifierDebugText : public testing::TestWithParam<IdentifierText> {};

TEST_P(IdentifierDebugText, WritesFormAndPayload) {
  EXPECT_EQ(GetParam().make(), GetParam().expected);
}

// HighBitNumber is 2^63, which a signed formatter would print with a minus sign. In the raw
// strings the backslashes are part of the expected text: a quote inside a text comes out as
// backslash and quote, while the quotes around the payload stay bare.
INSTANTIATE_TEST_SUITE_P(
    Forms, IdentifierDebugText,
    testing::Values(
        IdentifierText{"Zero", [] { return debug(U(0)); }, "U(0)"},
        IdentifierText{"Number", [] { return debug(U(42)); }, "U(42)"},
        IdentifierText{"LargestNumber", [] { return debug(U(18446744073709551615u)); },
                       "U(18446744073709551615)"},
        IdentifierText{"HighBitNumber", [] { return debug(U(std::uint64_t{1} << 63)); },
                       "U(9223372036854775808)"},
        IdentifierText{"Text", [] { return debug(S("x")); }, R"(S("x"))"},
        IdentifierText{"EmptyText", [] { return debug(S("")); }, R"(S(""))"},
        IdentifierText{"DigitText", [] { return debug(S("5")); }, R"(S("5"))"},
        IdentifierText{"QuoteInText", [] { return debug(S("a\"b")); }, R"(S("a\"b"))"},
        IdentifierText{"LineFeedInText", [] { return debug(S("a\nb")); }, R"(S("a\nb"))"},
        IdentifierText{"CombiningMarkInText", [] { return debug(S("e\u0301")); },
                       R"(S("e\u{301}"))"}),
    CaseName());

// ---- Copies -----------------------------------------------------------------

// One expression of every kind, in a Vector expression.
Expr every_kind_expr(const std::shared_ptr<FnProbe>& probe) {
  // The tree reads x and calls f, so the machine that evaluates it must have both bound first. The
  // function literal at the end carries the probe, which makes any duplication of a literal
  // countable.
  return Expr::vector(exprs(
      lit_int(1), var("x"), binary_op(var("x"), BinaryOperator::Sub, lit_int(3)),
      equals(lit_str("a"), lit_str("a")), not_(lit_bool(false)),
      greater_than(lit_int(2), lit_int(1)), less_than(lit_int(2), lit_int(1)),
      call("f", lit_str("arg")), Expr::vector({}), lit(probe_value(probe, "lit"))));
}

TEST(ExprCopy, CopiesEveryKindInOrder) {
  auto probe = std::make_shared<FnProbe>();
  Machine m{Machine::Access::Shared};
  (void)m.bind(S("x"), sint(10));
  (void)m.bind(S("f"), share(probe_value(probe, "f", [](SharedValue a) { return copy_of(*a); })));

  Expr source = every_kind_expr(probe);
  Expr copy = copy_of(source);
  EXPECT_EQ(probe->duplicates, 0);  // the copy shares the (immutable) literal value

  // One entry for each expression, in order, with x bound to 10: the subtraction gives 10 - 3 = 7,
  // 2 > 1 is true and 2 < 1 is false. The call gives "arg" back because f returns a copy of its
  // argument.
  const std::string expected =
      R"(Vector([Number(Int(1)), Number(Int(10)), Number(Int(7)), Boolean(true), )"
      R"(Boolean(true), Boolean(true), Boolean(false), String("arg"), Vector([]), )"
      R"(Function(Probe(lit))]))";
  // The copy is moved in and evaluated first. The source must still give the same text afterwards,
  // although the two share the literal.
  EXPECT_EQ(debug(evaluate(m, std::move(copy))), expected);
  EXPECT_EQ(debug(evaluate(m, std::move(source))), expected);
  // One entry for each of the two evaluations; making the copy calls nothing.
  EXPECT_EQ(probe->call_log(), (std::vector<std::string>{R"(f(String("arg")))",
                                                         R"(f(String("arg")))"}));
}

TEST(ExprCopy, LiteralVectorSharesItsElements) {
  SharedValue element = sstr("shared");
  Statement source = let("v", lit(vec(element, sint(2))));
  Statement copy = copy_of(source);
  // std::get throws when a node is of another kind, so these lookups also check that the copy is
  // still a Let of a Literal.
  const SharedValue& copied =
      std::get<Expr::Literal>(std::get<Statement::Let>(copy.node).value->node).value;
  const SharedValue& original =
      std::get<Expr::Literal>(std::get<Statement::Let>(source.node).value->node).value;
  // Nodes are immutable and shared, so the copy's literal is the same value.
  ASSERT_EQ(copied->kind(), ValueKind::Vector);
  ASSERT_EQ(copied->as_vector().size(), 2u);
  EXPECT_TRUE(copied.same_as(original));
  EXPECT_TRUE(copied->as_vector()[0].same_as(element));
  // One handle is the local variable and the other sits in the single shared vector. A second
  // vector holding the element would make it 3.
  EXPECT_EQ(element.use_count(), 2u);
}

TEST(StatementCopy, FnStatementGetsItsOwnFunctionObject) {
  auto probe = std::make_shared<FnProbe>();
  Statement source = Statement::fn(S("f"), probe_fn(probe, "f"));
  {
    // The inner scope ends the copy's life before the source runs, so a function object owned by
    // both would show as a wrong live count below.
    Statement copy = copy_of(source);
    EXPECT_EQ(probe->duplicates, 1);
    EXPECT_EQ(probe->live_count(), 2);
    EXPECT_NE(std::get<Statement::Fn>(copy.node).function.get(),
              std::get<Statement::Fn>(source.node).function.get());
  }
  EXPECT_EQ(probe->live_count(), 1);

  // The source still runs and calls its own object.
  Machine m{Machine::Access::Shared};
  execute(m, stmts(std::move(source), let("r", call("f", lit_int(1)))));
  EXPECT_EQ(probe->call_log(), std::vector<std::string>{"f(Number(Int(1)))"});
}

TEST(StatementCopy, CopiesEveryKindAndBothBranches) {
  auto probe = std::make_shared<FnProbe>();
  // A fresh tree from each call. Names b and d are bound in the branches taken, a then and an
  // otherwise; c stands only in a branch that is not taken.
  auto program = [&] {
    return stmts(let("a", lit_int(1)),
                 Statement::fn(S("g"), probe_fn(probe, "g", [](SharedValue a) { return copy_of(*a); })),
                 if_(lit_bool(true), stmts(let("b", call("g", var("a")))),
                                stmts(let("c", lit_int(2)))),
                 if_(lit_bool(false), stmts(), stmts(let("d", lit_str("x")))),
                 let(U(7), Expr::vector(exprs(var("a"), var("d")))));
  };
  StatementList source = program();
  StatementList copy;
  // Copied statement by statement through the pointers, so the new list holds nodes of its own
  // instead of the source's.
  for (const StatementPtr& stmt : source) copy.push_back(link(copy_of(*stmt)));
  ASSERT_EQ(copy.size(), source.size());

  // Two machines, because both runs bind the same names: in a shared one, a binding left by the
  // first run would hide one missing from the second.
  Machine from_copy{Machine::Access::Shared};
  Machine from_source{Machine::Access::Shared};
  execute(from_copy, copy);
  execute(from_source, source);
  // Both trees go before the lookups, so the values read below have to live on in the machines
  // alone.
  copy.clear();
  source.clear();
  for (const Machine* m : {&from_copy, &from_source}) {
    EXPECT_EQ(debug(m->lookup(S("b"))), "Number(Int(1))");
    EXPECT_EQ(debug(m->lookup(U(7))), R"(Vector([Number(Int(1)), String("x")]))");
    // The condition is true, so the otherwise branch that would bind c must not have run in either
    // machine.
    EXPECT_EQ(fault_message([&] { (void)m->lookup(S("c")); }),
              R"(Value cannot be found: S("c"))");
  }
  EXPECT_EQ(probe->call_log().size(), 2u);
  EXPECT_EQ(probe->live_count(), 2);  // one bound in each machine
}

// ---- Destruction --------------------------------------------------------------

class TreeDestruction : public testing::TestWithParam<int> {};

// A chain of the given height, each level a Vector of the level below and a
// function literal, with every seventh level also held outside the tree.
// Destroying the tree, at heights around the levels destruction goes down by
// recursion before it walks a work list, releases every function the tree
// alone held and leaves the held levels whole.
TEST_P(TreeDestruction, ReleasesWhatTheTreeAloneHeldAtAnyHeight) {
  const int height = GetParam();
  auto probe = std::make_shared<FnProbe>();
  std::vector<ExprPtr> held;
  ExprPtr e = link(lit_int(0));
  for (int level = 1; level <= height; ++level) {
    // The new level takes a handle to the old e, which is then overwritten, so a level that is not
    // held is owned by the level above alone.
    e = link(Expr::vector(exprs(e, lit(probe_value(probe, "f")))));
    if (level % 7 == 0) held.push_back(e);
  }
  ASSERT_EQ(probe->live_count(), height);
  e.reset();
  // The highest held level keeps everything below it alive, one function a level. At height 33 the
  // levels 7, 14, 21 and 28 are held, so 7 * 4 = 28 functions stay and those of levels 29 to 33
  // go.
  const int kept = held.empty() ? 0 : 7 * static_cast<int>(held.size());
  EXPECT_EQ(probe->live_count(), kept);
  Machine m{Machine::Access::Shared};
  // Destruction must stop at a node someone else still holds. One emptied by mistake would not
  // evaluate to a Vector here.
  for (const ExprPtr& h : held) EXPECT_EQ(evaluate(m, *h)->kind(), ValueKind::Vector);
  held.clear();
  EXPECT_EQ(probe->live_count(), 0);
}

// Heights 1 and 6 lie under the first held level, so there the reset alone must bring the count to
// 0.
INSTANTIATE_TEST_SUITE_P(Heights, TreeDestruction,
                         testing::Values(1, 6, 31, 32, 33, 34, 65, 200, 5000));

// ---- Move assignment --------------------------------------------------------

// Assigning a node's own subtree to it keeps the subtree: the idiom that
// unwraps one level of a tree. Run in a child process, since a fault here
// shows as a use of freed memory.
TEST(TreeAssignmentDeathTest, ExprTakesASubtreeOfItself) {
  // The lambda returns an empty string on success and otherwise a text naming the problem. The
  // empty pattern accepts any output of the child.
  EXPECT_EXIT(exit_with_problems([] {
                Machine m{Machine::Access::Shared};
                Expr e = not_(binary_op(lit_int(1), BinaryOperator::Add, lit_int(2)));
                // The operand belongs to the Not node that this assignment replaces, so the copy
                // has to keep what it needs of the old tree alive.
                e = copy_of(*std::get<Expr::Not>(e.node).operand);
                if (e.kind() != Expr::Kind::BinaryOp) return std::string("not the BinaryOp child");
                std::string text = debug(evaluate(m, std::move(e)));
                return text == "Number(Int(3))" ? std::string() : "evaluated to " + text;
              }),
              testing::ExitedWithCode(0), "");
}

TEST(TreeAssignmentDeathTest, StatementTakesAStatementOfItsOwnBranch) {
  EXPECT_EXIT(exit_with_problems([] {
                Machine m{Machine::Access::Shared};
                Statement s = if_(lit_bool(true), stmts(let("x", lit_int(1))), stmts());
                // The Let is owned by the branch list inside s, which the assignment destroys. Its
                // value expression must survive, as the run below evaluates it.
                s = copy_of(*std::get<Statement::If>(s.node).then[0]);
                if (s.kind() != Statement::Kind::Let) return std::string("not the Let statement");
                execute(m, stmts(std::move(s)));
                std::string text = debug(m.lookup(S("x")));
                return text == "Number(Int(1))" ? std::string() : "x is " + text;
              }),
              testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace tav::test
