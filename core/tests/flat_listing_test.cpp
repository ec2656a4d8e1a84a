// flat_listing_test.cpp: what the compiler of flat programs makes of small
// programs, read from their listings: comparisons fused with their jumps,
// jumps threaded through jumps, the slots a run must have emptied first,
// constants shared and temporaries given back.
#include "support.h"
#include "tav/flat.h"

namespace tav::test {
namespace {

std::string listing(const StatementList& program, std::initializer_list<const char*> result_names) {
  Machine outer{Machine::Access::Serialised};
  std::vector<Identifier> results;
  for (const char* r : result_names) results.push_back(S(r));
  std::unique_ptr<FlatProgram> p = FlatProgram::compile(program, results, outer);
  if (p == nullptr) return "refused";
  return p->dump();
}

TEST(FlatListing, AComparisonIsTestedByItsJump) {
  // The jump past the second branch goes to the end: it is the end.
  EXPECT_EQ(listing(stmts(if_(greater_than(var("a"), lit_int(2)), stmts(let("y", lit_str("big"))),
                              stmts(let("y", lit_str("small"))))),
                    {"y"}),
            "reset a\n"
            "names y\n"
            "temporaries 0\n"
            "k0 = Number(Int(2))\n"
            "k1 = String(\"big\")\n"
            "k2 = String(\"small\")\n"
            "   0  JumpUnlessGreaterK  a, k0 -> 3\n"
            "   1  MoveK  y <- k1\n"
            "   2  End\n"
            "   3  MoveK  y <- k2\n"
            "   4  End\n");
  // `not` of a comparison jumps when it holds; a comparison with a name, or
  // with a constant that is not an Int, keeps the general form.
  EXPECT_EQ(listing(stmts(if_(not_(less_than(var("a"), var("b"))), stmts(let("x", lit_int(1))), {}),
                          if_(less_than(var("a"), lit_float(0.5)), stmts(let("x", lit_int(2))), {}),
                          if_(var("c"), stmts(let("x", lit_int(3))), {})),
                    {}),
            "reset a b c\n"
            "names x\n"
            "temporaries 0\n"
            "k0 = Number(Int(1))\n"
            "k1 = Number(Float(0.5))\n"
            "k2 = Number(Int(2))\n"
            "k3 = Number(Int(3))\n"
            "   0  JumpIfLess  a, b -> 2\n"
            "   1  MoveK  x <- k0\n"
            "   2  JumpUnlessLess  a, k1 -> 4\n"
            "   3  MoveK  x <- k2\n"
            "   4  JumpUnless  c -> 6\n"
            "   5  MoveK  x <- k3\n"
            "   6  End\n");
}

TEST(FlatListing, AJumpToAJumpGoesWhereThatOneGoes) {
  // The inner if/else ends the outer one's first branch: its jump past the
  // second branch goes on to the end, and so is the end itself.
  EXPECT_EQ(listing(stmts(if_(greater_than(var("a"), lit_int(2)),
                              stmts(if_(less_than(var("a"), lit_int(5)), stmts(let("x", lit_int(1))),
                                        stmts(let("x", lit_int(2))))),
                              stmts(let("x", lit_int(3)))),
                          let("y", var("x"))),
                    {"y"}),
            "reset a\n"
            "names x y\n"
            "temporaries 0\n"
            "k0 = Number(Int(2))\n"
            "k1 = Number(Int(5))\n"
            "k2 = Number(Int(1))\n"
            "k3 = Number(Int(3))\n"
            "   0  JumpUnlessGreaterK  a, k0 -> 6\n"
            "   1  JumpUnlessLessK  a, k1 -> 4\n"
            "   2  MoveK  x <- k2\n"
            "   3  Jump  -> 7\n"
            "   4  MoveK  x <- k0\n"
            "   5  Jump  -> 7\n"
            "   6  MoveK  x <- k3\n"
            "   7  Move  y <- x\n"
            "   8  End\n");
  EXPECT_EQ(listing(stmts(if_(greater_than(var("a"), lit_int(2)),
                              stmts(if_(less_than(var("a"), lit_int(5)), stmts(let("x", lit_int(1))),
                                        stmts(let("x", lit_int(2))))),
                              stmts(let("x", lit_int(3))))),
                    {}),
            "reset a\n"
            "names x\n"
            "temporaries 0\n"
            "k0 = Number(Int(2))\n"
            "k1 = Number(Int(5))\n"
            "k2 = Number(Int(1))\n"
            "k3 = Number(Int(3))\n"
            "   0  JumpUnlessGreaterK  a, k0 -> 6\n"
            "   1  JumpUnlessLessK  a, k1 -> 4\n"
            "   2  MoveK  x <- k2\n"
            "   3  End\n"
            "   4  MoveK  x <- k0\n"
            "   5  End\n"
            "   6  MoveK  x <- k3\n"
            "   7  End\n");
}

TEST(FlatListing, TheSlotsToEmptyComeFirst) {
  // x is written before it is read; a is read first (a record's or the outer
  // machine's); z is a result no path writes; w is written on one path only.
  EXPECT_EQ(listing(stmts(let("x", lit_int(1)), let("y", binary_op(var("x"), BinaryOperator::Add, var("a"))),
                          if_(var("y"), stmts(let("w", lit_int(1))), {})),
                    {"x", "y", "z", "w"}),
            "reset a w z\n"
            "names x y\n"
            "temporaries 0\n"
            "k0 = Number(Int(1))\n"
            "   0  MoveK  x <- k0\n"
            "   1  Add  y <- x, a\n"
            "   2  JumpUnless  y -> 4\n"
            "   3  MoveK  w <- k0\n"
            "   4  End\n");
}

TEST(FlatListing, EqualConstantsShareARegister) {
  // Equal by kind and bits: 1 and 1.0, 0.0 and -0.0 stay apart.
  EXPECT_EQ(listing(stmts(let("x", binary_op(var("a"), BinaryOperator::Add, lit_int(1))),
                          let("x", binary_op(var("x"), BinaryOperator::Mul, lit_int(1))),
                          let("y", Expr::vector(exprs(lit_float(1.0), lit_float(0.0), lit_float(-0.0),
                                                      lit_float(0.0), lit_str("t"), lit_str("t"),
                                                      lit_bool(true), lit_null(), lit_bool(true))))),
                    {"x", "y"}),
            "reset a\n"
            "names x y\n"
            "temporaries 0\n"
            "k0 = Number(Int(1))\n"
            "k1 = Number(Float(1.0))\n"
            "k2 = Number(Float(0.0))\n"
            "k3 = Number(Float(-0.0))\n"
            "k4 = String(\"t\")\n"
            "k5 = Boolean(true)\n"
            "k6 = Null\n"
            "   0  AddK  x <- a, k0\n"
            "   1  MulK  x <- x, k0\n"
            "   2  Vector  y <- [k1, k2, k3, k2, k4, k4, k5, k6, k5]\n"
            "   3  End\n");
}

TEST(FlatListing, TemporariesAreGivenBackForTheCodeAfter) {
  // A name read before an operand that is computed is copied first, as the
  // walker reads it then; each statement starts from the first temporary,
  // and an instruction's value takes the first of its operands' ones.
  EXPECT_EQ(listing(stmts(let("x", binary_op(var("a"), BinaryOperator::Add,
                                             binary_op(var("b"), BinaryOperator::Div, lit_int(0)))),
                          let("y", binary_op(binary_op(var("a"), BinaryOperator::Sub, var("b")),
                                             BinaryOperator::Mul,
                                             binary_op(var("a"), BinaryOperator::Div, lit_int(4)))),
                          let("z", call("f", not_(var("y"))))),
                    {"x", "y", "z"}),
            "reset a b f\n"
            "names x y z\n"
            "temporaries 2\n"
            "k0 = Number(Int(0))\n"
            "k1 = Number(Int(4))\n"
            "   0  Move  t0 <- a\n"
            "   1  Div  t1 <- b, k0\n"
            "   2  Add  x <- t0, t1\n"
            "   3  Sub  t0 <- a, b\n"
            "   4  DivK  t1 <- a, k1\n"
            "   5  Mul  y <- t0, t1\n"
            "   6  Not  t0 <- y\n"
            "   7  Call  z <- t0, f\n"
            "   8  End\n");
}

}  // namespace
}  // namespace tav::test
