// evaluate_test.cpp: expression evaluation: arithmetic, string joining, equality,
// Not, the number order, vectors, variable reads, calls, and the order in which
// operands are evaluated and faults are raised.

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace tav::test {
namespace {

// Integer cases sit at these two ends because one step past either must wrap: kMax + 1 gives kMin,
// and kMin - 1 gives kMax.
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
// Up to 2^53 a double holds each integer exactly; just above, it holds only the even ones. So
// kTwo53 + 1 is the smallest positive Int that changes when it becomes a Float, and the cases on
// rounding, equality and order are built around it.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

constexpr Number I(std::int64_t i) { return Number::of_int(i); }
constexpr Number F(double d) { return Number::of_float(d); }
// Makes a double from its exact bits. The NaN constants need this, since their sign and payload
// matter to the number order and an ordinary literal cannot spell them.
double bits(std::uint64_t b) { return std::bit_cast<double>(b); }

constexpr BinaryOperator kAdd = BinaryOperator::Add;
constexpr BinaryOperator kSub = BinaryOperator::Sub;
constexpr BinaryOperator kMul = BinaryOperator::Mul;
constexpr BinaryOperator kDiv = BinaryOperator::Div;

// A Machine with a probe function f (returns Null), g (echoes its argument) and
// n (a number) bound.
class Evaluate : public testing::Test {
 protected:
  // f and g record into the same probe, so calls() gives their calls in one sequence, whichever
  // function was called. g returns a new Value copied from its argument, while n is there to be
  // read, or called by mistake.
  Evaluate() {
    (void)m.bind(S("f"), share(probe_value(probe, "f")));
    (void)m.bind(S("g"), share(probe_value(probe, "g", [](SharedValue a) { return copy_of(*a); })));
    (void)m.bind(S("n"), sint(5));
  }
  // Lets a fault pass to the caller. Tests that expect one go through outcome() or wrap this in
  // run_capturing.
  SharedValue eval(Expr e) { return evaluate(m, std::move(e)); }
  // The debug text of the result, or the fault message.
  std::string outcome(Expr e) {
    // Declared outside the lambda because run_capturing returns only the fault outcome. If
    // evaluation faults, the assignment does not happen and the handle stays empty.
    SharedValue result;
    FaultOutcome out = run_capturing([&] { result = evaluate(m, std::move(e)); });
    if (out.faulted) {
      // The report must carry the message on a line of its own. As each fault seen through
      // outcome() passes here, tests that compare only the message check the report too. EXPECT,
      // not ASSERT, lets the message still be returned for the caller's comparison.
      EXPECT_NE(out.report.find("\n" + out.message + "\n"), std::string::npos) << out.report;
      return out.message;
    }
    // An evaluation that ends without a fault but leaves no value gives a marker text instead of
    // reaching debug(), so the caller's comparison fails with something readable.
    if (!result) return out.message == "<no fault>" ? "<empty handle>" : out.message;
    return debug(result);
  }
  std::vector<std::string> calls() { return probe->call_log(); }

  // Declared before m, so it is built first and destroyed last: the Machine drops its bound
  // functions while the fixture still holds the probe they were made from.
  std::shared_ptr<FnProbe> probe = std::make_shared<FnProbe>();
  Machine m{Machine::Access::Shared};
};

// ---- Arithmetic on numbers --------------------------------------------------

struct ArithmeticCase {
  const char* name;
  Number left;
  BinaryOperator op;
  Number right;
  Number result;
  // Comes last and has a default, so that cases with a numeric result can leave it out. When it is
  // set, the test does not look at result.
  const char* fault = nullptr;  // when set, the expected fault instead of a result
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// struct. Without it, a failing case would be shown as raw bytes instead of by name.
void PrintTo(const ArithmeticCase& c, std::ostream* os) { *os << c.name; }

// Uses WithParamInterface rather than TestWithParam because Evaluate already derives from
// testing::Test, and TestWithParam would bring in a second Test base. The other parameterized
// fixtures below do the same.
class Arithmetic : public Evaluate, public testing::WithParamInterface<ArithmeticCase> {};

TEST_P(Arithmetic, GivesTheNumberOrFault) {
  const ArithmeticCase& c = GetParam();
  SharedValue result;
  FaultOutcome out = run_capturing([&] {
    result = eval(binary_op(lit(Value::number(c.left)), c.op, lit(Value::number(c.right))));
  });
  // Must return before the checks below: a faulting evaluation leaves result empty, and c.result
  // is only a filler in these cases.
  if (c.fault != nullptr) {
    EXPECT_EQ(out.message, c.fault);
    return;
  }
  // These three are ASSERTs because each guards the next step: the handle must be set before
  // kind() is read through it, and the kind must be Number before as_number().
  ASSERT_FALSE(out.faulted) << out.message;
  ASSERT_TRUE(result);
  ASSERT_EQ(result->kind(), ValueKind::Number) << debug(result);
  // Plain == on doubles would not do here: an expected NaN would never match, and -0.0 would pass
  // for 0.0, which several cases tell apart.
  EXPECT_TRUE(same_number(result->as_number(), c.result))
      << "got " << number_text(result->as_number()) << ", expected " << number_text(c.result);
}

ArithmeticCase fault_case(const char* name, Number l, BinaryOperator op, Number r,
                          const char* fault) {
  // I(0) only fills the result field; the test returns before it would compare it.
  return ArithmeticCase{name, l, op, r, I(0), fault};
}

// Add, Sub and Mul keep the low 64 bits: 2^62 * 4 is 2^64, which leaves 0, and kMax * kMax is
// 2^126 - 2^64 + 1, which leaves 1. Division rounds toward zero, so -7 / 2 is -3, not -4. It
// faults where no quotient exists or fits: on a zero divisor, and on kMin / -1, whose quotient
// 2^63 is one above kMax. Mul does wrap for that same pair.
INSTANTIATE_TEST_SUITE_P(
    IntInt, Arithmetic,
    testing::Values(
        ArithmeticCase{"Add", I(2), kAdd, I(3), I(5)},
        ArithmeticCase{"Sub", I(5), kSub, I(7), I(-2)},
        ArithmeticCase{"Mul", I(2), kMul, I(3), I(6)},
        ArithmeticCase{"ExactDivStaysInt", I(6), kDiv, I(3), I(2)},
        ArithmeticCase{"AddWrapsAtMax", I(kMax), kAdd, I(1), I(kMin)},
        ArithmeticCase{"SubWrapsAtMin", I(kMin), kSub, I(1), I(kMax)},
        ArithmeticCase{"MulWrapsToZero", I(std::int64_t{1} << 62), kMul, I(4), I(0)},
        ArithmeticCase{"MulMaxByMax", I(kMax), kMul, I(kMax), I(1)},
        ArithmeticCase{"MulMinByMinusOneWraps", I(kMin), kMul, I(-1), I(kMin)},
        ArithmeticCase{"DivTruncates", I(7), kDiv, I(2), I(3)},
        ArithmeticCase{"DivTruncatesNegativeLeft", I(-7), kDiv, I(2), I(-3)},
        ArithmeticCase{"DivTruncatesNegativeRight", I(7), kDiv, I(-2), I(-3)},
        ArithmeticCase{"DivTruncatesBothNegative", I(-7), kDiv, I(-2), I(3)},
        ArithmeticCase{"DivZeroLeft", I(0), kDiv, I(5), I(0)},
        ArithmeticCase{"DivMinByOne", I(kMin), kDiv, I(1), I(kMin)},
        ArithmeticCase{"DivMinByTwo", I(kMin), kDiv, I(2), I(-(std::int64_t{1} << 62))},
        ArithmeticCase{"DivMinusOneByMin", I(-1), kDiv, I(kMin), I(0)},
        fault_case("DivByZero", I(7), kDiv, I(0), expected::kDivideByZero),
        fault_case("DivZeroByZero", I(0), kDiv, I(0), expected::kDivideByZero),
        fault_case("DivMinByZero", I(kMin), kDiv, I(0), expected::kDivideByZero),
        fault_case("DivOverflow", I(kMin), kDiv, I(-1), expected::kDivideOverflow)),
    CaseName());

INSTANTIATE_TEST_SUITE_P(
    Mixed, Arithmetic,
    testing::Values(
        ArithmeticCase{"IntAddFloat", I(1), kAdd, F(0.5), F(1.5)},
        ArithmeticCase{"FloatAddInt", F(0.5), kAdd, I(1), F(1.5)},
        ArithmeticCase{"IntSubFloat", I(1), kSub, F(0.25), F(0.75)},
        ArithmeticCase{"FloatSubInt", F(1.0), kSub, I(3), F(-2.0)},
        ArithmeticCase{"IntMulFloat", I(2), kMul, F(3.0), F(6.0)},
        ArithmeticCase{"IntDivFloat", I(1), kDiv, F(4.0), F(0.25)},
        ArithmeticCase{"FloatDivInt", F(1.0), kDiv, I(4), F(0.25)},
        ArithmeticCase{"IntDivFloatZero", I(7), kDiv, F(0.0), F(kInf)},
        ArithmeticCase{"NegativeIntDivFloatZero", I(-7), kDiv, F(0.0), F(-kInf)},
        ArithmeticCase{"IntDivFloatMinusZero", I(7), kDiv, F(-0.0), F(-kInf)},
        ArithmeticCase{"IntZeroDivFloatZero", I(0), kDiv, F(0.0), F(kNaN)},
        ArithmeticCase{"FloatDivIntZero", F(1.0), kDiv, I(0), F(kInf)},
        ArithmeticCase{"IntZeroTimesMinusOne", I(0), kMul, F(-1.0), F(-0.0)},
        ArithmeticCase{"MinusZeroAddIntZero", F(-0.0), kAdd, I(0), F(0.0)},
        // An Int becomes the nearest double, ties to even.
        ArithmeticCase{"TwoTo53PlusOneRoundsDown", I(kTwo53 + 1), kAdd, F(0.0),
                       F(9007199254740992.0)},
        ArithmeticCase{"TwoTo53PlusThreeRoundsUp", I(kTwo53 + 3), kAdd, F(0.0),
                       F(9007199254740996.0)},
        ArithmeticCase{"MaxIntRoundsUp", I(kMax), kMul, F(1.0), F(9223372036854775808.0)},
        ArithmeticCase{"MinIntIsExact", F(0.0), kAdd, I(kMin), F(-9223372036854775808.0)}),
    CaseName());

// Two Floats follow IEEE arithmetic and do not fault in these cases: 1e308 * 10 passes the largest
// double and becomes infinity, and 0/0 or inf - inf becomes NaN. The 0.1 + 0.2 case pins the last
// bit of the sum.
INSTANTIATE_TEST_SUITE_P(
    FloatFloat, Arithmetic,
    testing::Values(
        ArithmeticCase{"Add", F(0.1), kAdd, F(0.2), F(0.30000000000000004)},
        ArithmeticCase{"Sub", F(0.5), kSub, F(2.0), F(-1.5)},
        ArithmeticCase{"Mul", F(1.5), kMul, F(-2.0), F(-3.0)},
        ArithmeticCase{"Div", F(7.0), kDiv, F(2.0), F(3.5)},
        ArithmeticCase{"MulOverflowsToInf", F(1e308), kMul, F(10.0), F(kInf)},
        ArithmeticCase{"DivByZero", F(1.0), kDiv, F(0.0), F(kInf)},
        ArithmeticCase{"NegativeDivByZero", F(-1.0), kDiv, F(0.0), F(-kInf)},
        ArithmeticCase{"ZeroDivZero", F(0.0), kDiv, F(0.0), F(kNaN)},
        ArithmeticCase{"InfSubInf", F(kInf), kSub, F(kInf), F(kNaN)},
        ArithmeticCase{"NaNAdd", F(kNaN), kAdd, F(1.0), F(kNaN)}),
    CaseName());

// ---- Binary operators on other kinds ----------------------------------------

struct KindsCase {
  const char* name;
  // A maker rather than a Value, so each operand is built only when its case runs and can be moved
  // straight into the literal. Lambdas without captures convert to this pointer type, which lets
  // the table define odd operands in place.
  Value (*left)();
  BinaryOperator op;
  Value (*right)();
  std::string expected;  // debug text of the result, or the fault message
};

void PrintTo(const KindsCase& c, std::ostream* os) { *os << c.name; }

class BinaryKinds : public Evaluate, public testing::WithParamInterface<KindsCase> {};

TEST_P(BinaryKinds, GivesTheResultOrFault) {
  const KindsCase& c = GetParam();
  // outcome() turns both results and faults into text, so a single expected string serves for
  // either.
  EXPECT_EQ(outcome(binary_op(lit(c.left()), c.op, lit(c.right()))), c.expected);
}

Value str_a() { return Value::string("a"); }
Value str_b() { return Value::string("b"); }
Value int_1() { return Value::integer(1); }
Value float_1() { return Value::floating(1.0); }
Value bool_t() { return Value::boolean(true); }
Value empty_vec() { return vec(); }
Value some_fn() {
  // A maker has no access to the fixture's probe, so it keeps one of its own, shared by all its
  // calls. Nothing reads this log: the cases use the function only as an operand of the wrong
  // kind.
  static auto probe = std::make_shared<FnProbe>();
  return probe_value(probe, "lit");
}

// JoinsBytes adds a combining accent to "e" and expects both code points to remain, so joining
// does not compose them into one character. kStringBinaryOp appears only when both sides are
// Strings; "a" - 1 gives kBinaryUnknownType even though Sub is also wrong for Strings.
INSTANTIATE_TEST_SUITE_P(
    Kinds, BinaryKinds,
    testing::Values(
        KindsCase{"StringAddString", str_a, kAdd, str_b, R"(String("ab"))"},
        KindsCase{"EmptyStrings", [] { return Value::string(""); }, kAdd,
                  [] { return Value::string(""); }, R"(String(""))"},
        KindsCase{"JoinsBytes", [] { return Value::string("e"); }, kAdd,
                  [] { return Value::string("\u0301!"); }, R"(String("e\u{301}!"))"},
        KindsCase{"StringSubString", str_a, kSub, str_b, expected::kStringBinaryOp},
        KindsCase{"StringMulString", str_a, kMul, str_b, expected::kStringBinaryOp},
        KindsCase{"StringDivString", str_a, kDiv, str_b, expected::kStringBinaryOp},
        // The right kind is examined before the operator.
        KindsCase{"StringAddInt", str_a, kAdd, int_1, expected::kBinaryUnknownType},
        KindsCase{"StringSubInt", str_a, kSub, int_1, expected::kBinaryUnknownType},
        KindsCase{"StringMulNull", str_a, kMul, Value::null, expected::kBinaryUnknownType},
        KindsCase{"IntAddString", int_1, kAdd, str_a, expected::kBinaryUnknownType},
        KindsCase{"FloatAddBoolean", float_1, kAdd, bool_t, expected::kBinaryUnknownType},
        KindsCase{"IntAddNull", int_1, kAdd, Value::null, expected::kBinaryUnknownType},
        KindsCase{"IntAddVector", int_1, kAdd, empty_vec, expected::kBinaryUnknownType},
        KindsCase{"IntDivFunction", int_1, kDiv, some_fn, expected::kBinaryUnknownType},
        KindsCase{"BooleanAddBoolean", bool_t, kAdd, bool_t, expected::kBinaryUnknownType},
        KindsCase{"NullAddNull", Value::null, kAdd, Value::null, expected::kBinaryUnknownType},
        KindsCase{"NullAddInt", Value::null, kAdd, int_1, expected::kBinaryUnknownType},
        KindsCase{"VectorAddVector", empty_vec, kAdd, empty_vec, expected::kBinaryUnknownType},
        KindsCase{"FunctionAddInt", some_fn, kAdd, int_1, expected::kBinaryUnknownType}),
    CaseName());

// ---- Equals -----------------------------------------------------------------

TEST_F(Evaluate, EqualsUsesValueEqualityWithTheLeftDeciding) {
  EXPECT_EQ(outcome(equals(lit_int(1), lit_int(1))), "Boolean(true)");
  // Int and Float are never equal in these cases, even for the same amount; the number order below
  // does convert, and finds neither of 2 and 2.0 greater.
  EXPECT_EQ(outcome(equals(lit_int(1), lit_float(1.0))), "Boolean(false)");
  EXPECT_EQ(outcome(equals(lit_float(-0.0), lit_float(0.0))), "Boolean(true)");
  EXPECT_EQ(outcome(equals(lit_float(kNaN), lit_float(kNaN))), "Boolean(false)");
  EXPECT_EQ(outcome(equals(lit_int(kTwo53 + 1), lit_float(9007199254740992.0))),
            "Boolean(false)");
  // The left kind picks the rule. Null on the left accepts a right side of another kind and
  // answers false, but swapping the operands, as in the next check, puts Boolean on the left and
  // faults.
  EXPECT_EQ(outcome(equals(lit_null(), lit_bool(true))), "Boolean(false)");
  EXPECT_EQ(outcome(equals(lit_bool(true), lit_null())),
            "Expected other item to be Value::Boolean");
  // A Function on the left faults before any question of identity: even f compared with itself
  // gives no answer.
  EXPECT_EQ(outcome(equals(var("f"), var("f"))), expected::kEqualityFn);
  EXPECT_EQ(outcome(equals(var("f"), lit_null())), expected::kEqualityFn);
  // Elements are compared by the same rule as whole values, so the Number inside the left vector
  // faults on the String opposite it, and the message names the element's kind, not Vector.
  EXPECT_EQ(outcome(equals(Expr::vector(exprs(lit_int(1))), Expr::vector(exprs(lit_str("a"))))),
            "Expected other item to be Value::Number");
}

// ---- Not --------------------------------------------------------------------

TEST_F(Evaluate, NotNegatesABoolean) {
  EXPECT_EQ(outcome(not_(lit_bool(true))), "Boolean(false)");
  EXPECT_EQ(outcome(not_(lit_bool(false))), "Boolean(true)");
  EXPECT_EQ(outcome(not_(not_(lit_bool(true)))), "Boolean(true)");
  EXPECT_EQ(outcome(not_(equals(lit_int(1), lit_int(2)))), "Boolean(true)");
}

// There is no truthiness: 0, Null, the text "true" and an empty vector all fault instead of being
// converted. var("f") only reads the function, so it is judged as a value and not called.
TEST_F(Evaluate, NotOfAnythingElseFaults) {
  EXPECT_EQ(outcome(not_(lit_int(0))), expected::kNotBoolean);
  EXPECT_EQ(outcome(not_(lit_float(1.0))), expected::kNotBoolean);
  EXPECT_EQ(outcome(not_(lit_null())), expected::kNotBoolean);
  EXPECT_EQ(outcome(not_(lit_str("true"))), expected::kNotBoolean);
  EXPECT_EQ(outcome(not_(Expr::vector({}))), expected::kNotBoolean);
  EXPECT_EQ(outcome(not_(var("f"))), expected::kNotBoolean);
}

// ---- Number order -----------------------------------------------------------

struct OrderCase {
  const char* name;
  Number left;
  Number right;
  // Both answers are stored because neither is the opposite of the other: equal numbers give false
  // for both.
  bool greater;
  bool less;
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class NumberOrder : public Evaluate, public testing::WithParamInterface<OrderCase> {};

TEST_P(NumberOrder, GreaterThanAndLessThan) {
  const OrderCase& c = GetParam();
  auto text = [](bool b) { return b ? std::string("Boolean(true)") : std::string("Boolean(false)"); };
  EXPECT_EQ(outcome(greater_than(lit(Value::number(c.left)), lit(Value::number(c.right)))),
            text(c.greater));
  EXPECT_EQ(outcome(less_than(lit(Value::number(c.left)), lit(Value::number(c.right)))),
            text(c.less));
}

// All four have the exponent bits set and the quiet bit on. The top bit, 7ff8 against fff8, is the
// sign, and the Payload variants differ from their partners only in the lowest bit.
const double kPosNaN = bits(0x7ff8000000000000);
const double kPosNaNPayload = bits(0x7ff8000000000001);
const double kNegNaN = bits(0xfff8000000000000);
const double kNegNaNPayload = bits(0xfff8000000000001);

INSTANTIATE_TEST_SUITE_P(
    Pairs, NumberOrder,
    testing::Values(
        OrderCase{"IntLessInt", I(1), I(2), false, true},
        OrderCase{"IntEqualInt", I(3), I(3), false, false},
        OrderCase{"MinMax", I(kMin), I(kMax), false, true},
        // Two Ints compare exactly, even where their doubles coincide.
        OrderCase{"IntsAboveTwo53", I(kTwo53 + 1), I(kTwo53), true, false},
        OrderCase{"MaxAndMaxMinusOne", I(kMax), I(kMax - 1), true, false},
        OrderCase{"IntGreaterFloat", I(2), F(1.5), true, false},
        OrderCase{"FloatLessInt", F(-0.5), I(0), false, true},
        OrderCase{"IntAndEqualFloat", I(2), F(2.0), false, false},
        OrderCase{"BigIntAndRoundedFloat", I(kTwo53 + 1), F(9007199254740992.0), false, false},
        OrderCase{"RoundedFloatAndBigInt", F(9007199254740992.0), I(kTwo53 + 1), false, false},
        OrderCase{"MinusInfAndMinInt", F(-kInf), I(kMin), false, true},
        OrderCase{"MinusZeroBeforeZero", F(-0.0), F(0.0), false, true},
        OrderCase{"ZeroAfterMinusZero", F(0.0), F(-0.0), true, false},
        OrderCase{"MinusZeroAndIntZero", F(-0.0), I(0), false, true},
        OrderCase{"NaNAfterInf", F(kPosNaN), F(kInf), true, false},
        OrderCase{"NaNAfterInt", F(kPosNaN), I(kMax), true, false},
        OrderCase{"NegativeNaNBeforeMinusInf", F(kNegNaN), F(-kInf), false, true},
        OrderCase{"NaNWithItself", F(kPosNaN), F(kPosNaN), false, false},
        OrderCase{"NaNAfterNegativeNaN", F(kPosNaN), F(kNegNaN), true, false},
        OrderCase{"NaNPayloadsOrderUpward", F(kPosNaN), F(kPosNaNPayload), false, true},
        OrderCase{"NegativeNaNPayloadsOrderDownward", F(kNegNaN), F(kNegNaNPayload), true, false},
        OrderCase{"Denormals", F(-5e-324), F(5e-324), false, true}),
    CaseName());

TEST_F(Evaluate, ComparingAnythingButNumbersFaults) {
  // Takes makers because evaluating consumes the tree: each comparison needs operands of its own,
  // so l and r are called twice.
  auto both = [&](Expr (*l)(), Expr (*r)()) {
    EXPECT_EQ(outcome(greater_than(l(), r())), expected::kCompareNotNumber);
    EXPECT_EQ(outcome(less_than(l(), r())), expected::kCompareNotNumber);
  };
  both([] { return lit_int(1); }, [] { return lit_str("2"); });
  both([] { return lit_str("1"); }, [] { return lit_float(2.0); });
  both([] { return lit_str("a"); }, [] { return lit_str("b"); });
  both([] { return lit_null(); }, [] { return lit_null(); });
  both([] { return lit_bool(false); }, [] { return lit_bool(true); });
  both([] { return Expr::vector({}); }, [] { return lit_int(1); });
  both([] { return lit_int(1); }, [] { return var("f"); });
}

TEST(TotalOrderKey, OrdersEveryDouble) {
  // Strictly ascending, with no duplicates. The loop compares neighbours only, which is enough
  // since < on the integer keys is transitive. To add a value, put it in its exact place.
  const std::vector<double> ascending = {
      kNegNaNPayload, kNegNaN, -kInf, -std::numeric_limits<double>::max(), -1.0,
      -std::numeric_limits<double>::min(), -5e-324, -0.0, 0.0, 5e-324,
      std::numeric_limits<double>::min(), 1.0, 1.0000000000000002,
      std::numeric_limits<double>::max(), kInf, kPosNaN, kPosNaNPayload};
  for (std::size_t i = 0; i + 1 < ascending.size(); ++i) {
    EXPECT_LT(total_order_key(ascending[i]), total_order_key(ascending[i + 1]))
        << "at " << i << ": " << ascending[i] << " then " << ascending[i + 1];
  }
  for (double d : ascending) {
    // Negating a double flips its sign bit, and ~k equals -k - 1. For 0.0 the key is 0, so -0.0
    // must get ~0, which is -1: the two zeros are adjacent but distinct.
    EXPECT_EQ(total_order_key(-d), ~total_order_key(d)) << d;  // sign flips mirror the key
  }
  EXPECT_EQ(total_order_key(0.0), 0);
  EXPECT_EQ(total_order_key(-0.0), -1);
  // For a double without the sign bit the key is simply its own bits read as an integer, as here
  // for 1.0 and below for infinity.
  EXPECT_EQ(total_order_key(1.0), std::int64_t{0x3ff0000000000000});
  EXPECT_EQ(total_order_key(kInf), std::int64_t{0x7ff0000000000000});
}

// ---- Literals, variables, vectors -------------------------------------------

TEST_F(Evaluate, LiteralValueIsMovedNotCopied) {
  // A probe apart from the fixture's, so the counts below concern this one function alone.
  auto own = std::make_shared<FnProbe>();
  SharedValue element = sint(1);
  SharedValue f = eval(lit(probe_value(own, "h")));
  EXPECT_EQ(debug(f), "Function(Probe(h))");
  EXPECT_EQ(own->duplicates, 0);
  // By now the expression is gone, so the only live function is the one f holds. Together with
  // zero duplicates, this shows the value travelled from the literal to the result.
  EXPECT_EQ(own->live_count(), 1);
  SharedValue v = eval(lit(vec(element)));
  EXPECT_TRUE(v->as_vector()[0].same_as(element));
}

TEST_F(Evaluate, IdentSharesTheBoundValue) {
  SharedValue bound = share(vec(sint(1), sstr("x")));
  (void)m.bind(U(3), bound);
  // same_as checks that both handles refer to one value, which is stricter than equal contents:
  // reading a variable must not copy it.
  EXPECT_TRUE(eval(Expr::ident(U(3))).same_as(bound));
  EXPECT_EQ(outcome(Expr::ident(U(4))), "Value cannot be found: U(4)");
  // Names are case-sensitive: the fixture binds "n", and "N" is still unbound.
  EXPECT_EQ(outcome(var("N")), R"(Value cannot be found: S("N"))");
}

TEST_F(Evaluate, VectorCollectsItemsInOrder) {
  EXPECT_EQ(outcome(Expr::vector({})), "Vector([])");
  SharedValue bound = sstr("shared");
  (void)m.bind(S("s"), bound);
  SharedValue v = eval(Expr::vector(
      exprs(call("g", lit_int(1)), var("s"), call("g", lit_int(2)),
            Expr::vector(exprs(var("s"), lit_null())))));
  EXPECT_EQ(debug(v),
            R"(Vector([Number(Int(1)), String("shared"), Number(Int(2)), )"
            R"(Vector([String("shared"), Null])]))");
  // The item read from the variable is the bound value itself, so building a vector shares its
  // elements instead of copying them.
  EXPECT_TRUE(v->as_vector()[1].same_as(bound));
  EXPECT_EQ(calls(), (std::vector<std::string>{"g(Number(Int(1)))", "g(Number(Int(2)))"}));
}

TEST_F(Evaluate, VectorStopsAtTheFirstFaultingItem) {
  // Two probes are used: the fixture's logs the calls to make, and made counts the functions that
  // make returns, so the test can see both what ran and what was released.
  auto made = std::make_shared<FnProbe>();
  (void)m.bind(S("make"), share(probe_value(probe, "make", [made](SharedValue) {
                 return probe_value(made, "made");
               })));
  EXPECT_EQ(outcome(Expr::vector(exprs(call("make", lit_int(1)), var("missing"),
                                       call("make", lit_int(3))))),
            R"(Value cannot be found: S("missing"))");
  // The third item's call is absent: evaluation stopped at the unbound name and did not go on to
  // later items.
  EXPECT_EQ(calls(), std::vector<std::string>{"make(Number(Int(1)))"});
  EXPECT_EQ(made->live_count(), 0);  // the first item's result was released
}

// ---- Calls ------------------------------------------------------------------

TEST_F(Evaluate, CallHandsTheArgumentToTheFunctionAndReturnsItsResult) {
  SharedValue arg = share(vec(sint(7)));
  (void)m.bind(S("arg"), arg);
  EXPECT_EQ(outcome(call("g", var("arg"))), "Vector([Number(Int(7))])");
  // An ASSERT, since the next line indexes the list.
  ASSERT_EQ(probe->arguments.size(), 1u);
  EXPECT_TRUE(probe->arguments[0].same_as(arg));  // the value itself, not a copy
  EXPECT_EQ(outcome(call("f", lit_str("x"))), "Null");
  EXPECT_EQ(outcome(call(S("g"), Expr::vector(exprs(lit_int(1), lit_int(2))))),
            "Vector([Number(Int(1)), Number(Int(2))])");
}

TEST_F(Evaluate, CallOfAnythingButAFunctionFaultsTheSameWay) {
  (void)m.bind(U(0), share(Value::null()));
  (void)m.bind(U(1), share(Value::boolean(true)));
  (void)m.bind(U(2), sstr("f"));
  (void)m.bind(U(3), share(vec(sint(1))));
  // The bindings above and n cover the kinds other than Function. U(2) holds the text "f", the
  // name of a bound function, and still faults: a String is not looked up as a name.
  for (std::uint64_t id : {0u, 1u, 2u, 3u}) {
    EXPECT_EQ(outcome(call(U(id), lit_int(1))), expected::kNotCallable) << id;
  }
  EXPECT_EQ(outcome(call("n", lit_int(1))), expected::kNotCallable);
  // Ties the library's own constant to the text the tests expect, so the two cannot drift apart.
  EXPECT_STREQ(kNotCallable, expected::kNotCallable);
}

TEST_F(Evaluate, CallPassesTheCalleesFaultOutUnchanged) {
  (void)m.bind(S("bad"), share(probe_value(probe, "bad", [](SharedValue) -> Value {
                 // The lambda needs its explicit Value return type: it has no return statement, so
                 // the type would otherwise be deduced as void.
                 raise_fault("callee failed: Number(Int(1))");
               })));
  EXPECT_EQ(outcome(call("bad", lit_int(1))), "callee failed: Number(Int(1))");
}

TEST_F(Evaluate, CallCompletesWhenTheCalleeRebindsItsOwnName) {
  auto own = std::make_shared<FnProbe>();
  // Starts at -1, a count that cannot occur, so a callee that never ran is not mistaken for one
  // that saw no live functions.
  int live_during_call = -1;
  std::string seen_during_call;
  (void)m.bind(S("h"), share(probe_value(own, "h", [&](SharedValue) {
                 // Runs on the same Machine while the outer evaluate is still inside this call,
                 // and replaces the Machine's handle to the very function now running. Only a
                 // handle held by the caller can keep it, and the captures in use here, alive
                 // until it returns.
                 execute(m, stmts(let("h", lit_str("rebound"))));
                 seen_during_call = debug(m.lookup(S("h")));
                 live_during_call = own->live_count();
                 return Value::string("first");
               })));
  EXPECT_EQ(outcome(call("h", lit_int(0))), R"(String("first"))");
  EXPECT_EQ(seen_during_call, R"(String("rebound"))");
  EXPECT_EQ(live_during_call, 1);     // the caller kept the function alive
  EXPECT_EQ(own->live_count(), 0);    // and released it after the call
  EXPECT_EQ(outcome(call("h", lit_int(0))), expected::kNotCallable);  // later calls see the new value
  // Still one entry: the second call found a String under the name and did not reach the function.
  EXPECT_EQ(own->call_log().size(), 1u);
}

// ---- Evaluation order -------------------------------------------------------

// Every kind evaluates all its operands before it checks their kinds, so the
// call to f (which returns Null) in the last operand always happens.
struct OrderOfWork {
  const char* name;
  // Builds the expression anew for each run, since evaluating it consumes it.
  Expr (*make)();
  std::string fault;
};

void PrintTo(const OrderOfWork& c, std::ostream* os) { *os << c.name; }

class OperandsFirst : public Evaluate, public testing::WithParamInterface<OrderOfWork> {};

TEST_P(OperandsFirst, CallsInOperandsRunBeforeTheFault) {
  EXPECT_EQ(outcome(GetParam().make()), GetParam().fault);
  // Compares the whole log, so the operand must have run exactly once: neither skipped by an early
  // check nor evaluated twice.
  EXPECT_EQ(calls(), std::vector<std::string>{"f(Number(Int(1)))"});
}

Expr f1() { return call("f", lit_int(1)); }

// Where the left operand already has a wrong kind, f1() stands on the right, so checking too early
// would leave the log empty. CallOfUnboundName and CallOfNumber show that an argument is evaluated
// before its callee is looked up or checked. In the two cases with "missing" as an operand, f1()
// comes first and the later lookup faults.
INSTANTIATE_TEST_SUITE_P(
    Kinds, OperandsFirst,
    testing::Values(
        OrderOfWork{"BinaryOpBooleans", [] { return binary_op(lit_bool(true), kAdd, f1()); },
                    expected::kBinaryUnknownType},
        OrderOfWork{"BinaryOpString", [] { return binary_op(lit_str("a"), kSub, f1()); },
                    expected::kBinaryUnknownType},
        OrderOfWork{"BinaryOpLeftUnbound",
                    [] { return binary_op(f1(), kAdd, var("missing")); },
                    R"(Value cannot be found: S("missing"))"},
        OrderOfWork{"Equals", [] { return equals(lit_bool(true), f1()); },
                    "Expected other item to be Value::Boolean"},
        OrderOfWork{"GreaterThan", [] { return greater_than(lit_str("a"), f1()); },
                    expected::kCompareNotNumber},
        OrderOfWork{"LessThan", [] { return less_than(lit_null(), f1()); },
                    expected::kCompareNotNumber},
        OrderOfWork{"Not", [] { return not_(f1()); }, expected::kNotBoolean},
        OrderOfWork{"CallOfUnboundName", [] { return call("missing", f1()); },
                    R"(Value cannot be found: S("missing"))"},
        OrderOfWork{"CallOfNumber", [] { return call("n", f1()); }, expected::kNotCallable},
        OrderOfWork{"VectorItem", [] { return Expr::vector(exprs(f1(), var("missing"))); },
                    R"(Value cannot be found: S("missing"))"}),
    CaseName());

TEST_F(Evaluate, LeftOperandIsEvaluatedFirst) {
  // g echoes its number, so each log entry identifies the operand that made it, while the results
  // stay easy to predict.
  auto g = [](std::int64_t i) { return call("g", lit_int(i)); };
  EXPECT_EQ(outcome(binary_op(g(1), kSub, g(2))), "Number(Int(-1))");
  EXPECT_EQ(outcome(equals(g(3), g(4))), "Boolean(false)");
  EXPECT_EQ(outcome(greater_than(g(5), g(6))), "Boolean(false)");
  EXPECT_EQ(outcome(less_than(g(7), g(8))), "Boolean(true)");
  std::vector<std::string> expected;
  for (int i = 1; i <= 8; ++i) expected.push_back("g(Number(Int(" + std::to_string(i) + ")))");
  // The log is checked once, after all four expressions: the numbers 1 to 8 must appear in rising
  // order, so a right operand evaluated before its left one would swap a pair.
  EXPECT_EQ(calls(), expected);
}

}  // namespace
}  // namespace tav::test
