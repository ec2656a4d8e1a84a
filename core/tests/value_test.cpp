// value_test.cpp: Tav values: equality and its faults, copies made through the public
// interface, shared handles and debug texts (string escapes, float formatting).

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "support.h"

namespace tav::test {
namespace {

// NaN differs from itself, so tests using it compare outcomes, texts or bits, not the doubles.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// 2^53 is 9007199254740992. The next integer, 2^53 + 1, has no double of its own and rounds back
// to this one, which the BigIntAndItsRoundedFloat case relies on.
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

std::shared_ptr<FnProbe> shared_probe() {
  // Made on the first call and kept for the whole run, so its counts add up across tests. A test
  // that checks duplicates or live objects makes a probe of its own instead.
  static auto probe = std::make_shared<FnProbe>();
  return probe;
}
// A new function value each time, though all report to the one shared probe. Two calls therefore
// give two values, and handing the same object to both sides takes a variable, as the
// self-comparison test does.
Value fn() { return probe_value(shared_probe(), "f"); }

// ---- Equality ---------------------------------------------------------------

// "true", "false", or the fault message.
std::string equality_outcome(const Value& left, const Value& right) {
  bool result = false;
  // The result comes out through the captured reference, because run_capturing returns only the
  // fault outcome. When the comparison faults, result keeps its initial false and the next line
  // returns the message before it can be read.
  FaultOutcome out = run_capturing([&] { result = values_equal(left, right); });
  if (out.faulted) return out.message;
  // A message other than the no-fault marker is passed on even when no fault was flagged, so such
  // a case fails its table row instead of passing as a plain true or false.
  if (out.message != "<no fault>") return out.message;
  return result ? "true" : "false";
}

struct EqualityCase {
  const char* name;
  // The operands are built when the case runs, not when the table is registered. std::function
  // accepts the named makers, such as Value::null and fn, as well as lambdas.
  std::function<Value()> left;
  std::function<Value()> right;
  std::string expected;  // "true", "false" or the fault message
};

// Prints the case by its name in GoogleTest's messages; the struct holds std::function members,
// whose bytes would tell a reader nothing.
void PrintTo(const EqualityCase& c, std::ostream* os) { *os << c.name; }

class Equality : public testing::TestWithParam<EqualityCase> {};

TEST_P(Equality, GivesTheTableResult) {
  const EqualityCase& c = GetParam();
  // Both operands are kept in variables so that the failure message below can print the very
  // values that were compared.
  Value left = c.left();
  Value right = c.right();
  EXPECT_EQ(equality_outcome(left, right), c.expected)
      << debug(left) << " == " << debug(right);
}

// The kind in these messages is that of the left operand, and the "other item" is the right one:
// Boolean == Null gives kBool, while Null == Boolean gives false without a fault.
const char* const kBool = "Expected other item to be Value::Boolean";
const char* const kStr = "Expected other item to be Value::String";
const char* const kNum = "Expected other item to be Value::Number";
const char* const kVec = "Expected other item to be Value::Vector";

// The left operand's kind picks the rule, so swapped operands can differ. For vectors the order of
// the checks shows: [1] against ["a", 2] is false because the lengths 1 and 2 differ before any
// pair is looked at, whereas [1] against ["a"] reaches the pair and faults with kNum. An unequal
// pair ends the walk, so [1, f] against [2, f] is false and [1, f] against [1, f] faults. Int 2^53
// + 1 stays unequal to Float 2^53, though converting it to a double would make them the same.
INSTANTIATE_TEST_SUITE_P(
    Values, Equality,
    testing::Values(
        // Null on the left never faults.
        EqualityCase{"NullNull", Value::null, Value::null, "true"},
        EqualityCase{"NullBoolean", Value::null, [] { return Value::boolean(false); }, "false"},
        EqualityCase{"NullString", Value::null, [] { return Value::string(""); }, "false"},
        EqualityCase{"NullNumber", Value::null, [] { return Value::integer(0); }, "false"},
        EqualityCase{"NullVector", Value::null, [] { return vec(); }, "false"},
        EqualityCase{"NullFunction", Value::null, fn, "false"},
        // Boolean.
        EqualityCase{"TrueTrue", [] { return Value::boolean(true); },
                     [] { return Value::boolean(true); }, "true"},
        EqualityCase{"FalseFalse", [] { return Value::boolean(false); },
                     [] { return Value::boolean(false); }, "true"},
        EqualityCase{"TrueFalse", [] { return Value::boolean(true); },
                     [] { return Value::boolean(false); }, "false"},
        EqualityCase{"BooleanNull", [] { return Value::boolean(true); }, Value::null, kBool},
        EqualityCase{"BooleanNumber", [] { return Value::boolean(true); },
                     [] { return Value::integer(1); }, kBool},
        EqualityCase{"BooleanFunction", [] { return Value::boolean(true); }, fn, kBool},
        // String: byte-wise.
        EqualityCase{"SameText", [] { return Value::string("ab"); },
                     [] { return Value::string("ab"); }, "true"},
        EqualityCase{"EmptyTexts", [] { return Value::string(""); },
                     [] { return Value::string(""); }, "true"},
        EqualityCase{"PrefixText", [] { return Value::string("ab"); },
                     [] { return Value::string("abc"); }, "false"},
        EqualityCase{"TextsDifferingInCase", [] { return Value::string("a"); },
                     [] { return Value::string("A"); }, "false"},
        EqualityCase{"TextsDifferingAfterNul", [] { return Value::string(std::string("a\0b", 3)); },
                     [] { return Value::string(std::string("a\0c", 3)); }, "false"},
        EqualityCase{"ComposedAndDecomposedText", [] { return Value::string("\u00e9"); },
                     [] { return Value::string("e\u0301"); }, "false"},
        EqualityCase{"StringNumber", [] { return Value::string("1"); },
                     [] { return Value::integer(1); }, kStr},
        EqualityCase{"StringNull", [] { return Value::string(""); }, Value::null, kStr},
        // Number: kinds never mix.
        EqualityCase{"IntInt", [] { return Value::integer(1); }, [] { return Value::integer(1); },
                     "true"},
        EqualityCase{"IntOtherInt", [] { return Value::integer(1); },
                     [] { return Value::integer(2); }, "false"},
        EqualityCase{"IntFloat", [] { return Value::integer(1); },
                     [] { return Value::floating(1.0); }, "false"},
        EqualityCase{"FloatInt", [] { return Value::floating(1.0); },
                     [] { return Value::integer(1); }, "false"},
        EqualityCase{"BigIntAndItsRoundedFloat", [] { return Value::integer(kTwo53 + 1); },
                     [] { return Value::floating(9007199254740992.0); }, "false"},
        EqualityCase{"FloatFloat", [] { return Value::floating(0.5); },
                     [] { return Value::floating(0.5); }, "true"},
        EqualityCase{"NaNNaN", [] { return Value::floating(kNaN); },
                     [] { return Value::floating(kNaN); }, "false"},
        EqualityCase{"MinusZeroZero", [] { return Value::floating(-0.0); },
                     [] { return Value::floating(0.0); }, "true"},
        EqualityCase{"InfInf", [] { return Value::floating(kInf); },
                     [] { return Value::floating(kInf); }, "true"},
        EqualityCase{"NumberNull", [] { return Value::integer(1); }, Value::null, kNum},
        EqualityCase{"NumberString", [] { return Value::floating(1.0); },
                     [] { return Value::string("1"); }, kNum},
        // Vector: lengths first, then pairs from index 0 up to the first unequal one.
        EqualityCase{"EmptyVectors", [] { return vec(); }, [] { return vec(); }, "true"},
        EqualityCase{"EqualNestedVectors", [] { return vec(share(vec(sint(1))), sstr("a")); },
                     [] { return vec(share(vec(sint(1))), sstr("a")); }, "true"},
        EqualityCase{"LengthsDifferWithElementsOfOtherKinds", [] { return vec(sint(1)); },
                     [] { return vec(sstr("a"), sint(2)); }, "false"},
        EqualityCase{"SameLengthElementsOfOtherKinds", [] { return vec(sint(1)); },
                     [] { return vec(sstr("a")); }, kNum},
        EqualityCase{"SecondElementsDiffer", [] { return vec(sint(1), sint(2)); },
                     [] { return vec(sint(1), sint(3)); }, "false"},
        EqualityCase{"StopsBeforeFunctions", [] { return vec(sint(1), share(fn())); },
                     [] { return vec(sint(2), share(fn())); }, "false"},
        EqualityCase{"StopsBeforeAFaultingPair", [] { return vec(sstr("a"), sint(1)); },
                     [] { return vec(sstr("b"), share(Value::null())); }, "false"},
        EqualityCase{"ReachesFunctions", [] { return vec(sint(1), share(fn())); },
                     [] { return vec(sint(1), share(fn())); }, expected::kEqualityFn},
        EqualityCase{"NullElementOnTheLeft", [] { return vec(sint(1), share(Value::null())); },
                     [] { return vec(sint(1), sint(2)); }, "false"},
        EqualityCase{"NullElementOnTheRight", [] { return vec(sint(1), sint(2)); },
                     [] { return vec(sint(1), share(Value::null())); }, kNum},
        EqualityCase{"NestedElementFault", [] { return vec(share(vec(sint(1)))); },
                     [] { return vec(share(vec(sstr("a")))); }, kNum},
        EqualityCase{"NestedIntAndFloat", [] { return vec(share(vec(sint(1)))); },
                     [] { return vec(share(vec(sfloat(1.0)))); }, "false"},
        EqualityCase{"VectorNull", [] { return vec(); }, Value::null, kVec},
        EqualityCase{"VectorString", [] { return vec(); }, [] { return Value::string(""); },
                     kVec},
        // Function on the left always faults.
        EqualityCase{"FunctionFunction", fn, fn, expected::kEqualityFn},
        EqualityCase{"FunctionNull", fn, Value::null, expected::kEqualityFn},
        EqualityCase{"FunctionNumber", fn, [] { return Value::integer(1); }, expected::kEqualityFn}),
    CaseName());

// The same value on both sides gets no shortcut: equality looks at the values.
TEST(EqualityOfOneValueWithItself, ComparesTheValues) {
  // One object on both sides: a check of addresses would answer true here, but the fault of
  // comparing functions must still come.
  Value f = fn();
  EXPECT_EQ(equality_outcome(f, f), expected::kEqualityFn);

  // The NaN inside is unequal to itself, so the vector is unequal to itself too. A shortcut on the
  // same object would turn this into true.
  Value nan_vector = vec(sfloat(kNaN));
  EXPECT_EQ(equality_outcome(nan_vector, nan_vector), "false");

  // Here the vectors are two objects, but their single element is the same handle. This rules out
  // a shortcut between elements, as the cases above do for whole values.
  SharedValue shared_fn = share(fn());
  Value a = vec(shared_fn);
  Value b = vec(shared_fn);
  EXPECT_EQ(equality_outcome(a, b), expected::kEqualityFn);
}

// ---- Copy and shared handles ------------------------------------------------

TEST(ValueCopy, SharesVectorElements) {
  // The handles stay in variables so that the elements of the copy can be checked for identity,
  // not just for equal contents.
  SharedValue first = sstr("a");
  SharedValue second = sint(2);
  Value source = vec(first, second);
  Value copy = copy_of(source);
  // A fatal check, like the size check after it: the indexing below must not run on a value of
  // another kind or on a shorter vector.
  ASSERT_EQ(copy.kind(), ValueKind::Vector);
  ASSERT_EQ(copy.as_vector().size(), 2u);
  EXPECT_TRUE(copy.as_vector()[0].same_as(first));
  EXPECT_TRUE(copy.as_vector()[1].same_as(second));
  EXPECT_EQ(first.use_count(), 3u);  // ours, the source's, the copy's
}

TEST(ValueCopy, CopiesTextIntoAnIndependentString) {
  Value source = Value::string("text");
  // The copy is put behind a handle so that its use count can be read as well.
  SharedValue copy = share(copy_of(source));
  // Values are immutable: the copy is independent when it holds a text of its
  // own, alone, that outlives the source's.
  EXPECT_NE(&copy->as_string(), &source.as_string());
  EXPECT_EQ(copy.use_count(), 1u);
  // The assignment replaces the source's text. A copy that only pointed at that text would now
  // read "other" or freed memory.
  source = Value::string("other");
  EXPECT_EQ(copy->as_string(), "text");
}

TEST(ValueCopy, CopiesScalarsBitForBit) {
  // A quiet NaN with its sign bit set and extra low bits (0x123), so that a copy rebuilding a
  // standard NaN would be noticed.
  const double payload_nan = std::bit_cast<double>(std::uint64_t{0xfff8000000000123});
  for (double d : {payload_nan, -0.0, kInf}) {
    Value copy = copy_of(Value::floating(d));
    ASSERT_EQ(copy.kind(), ValueKind::Number);
    EXPECT_TRUE(copy.as_number().kind == Number::Kind::Float);
    // Bits are compared because the values would mislead: a NaN never equals its own copy, and
    // -0.0 equals 0.0 even when the sign was lost.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(copy.as_number().f), std::bit_cast<std::uint64_t>(d));
  }
  // The smallest 64-bit integer, -9223372036854775808, must come back as an integer and not as a
  // float of the same size.
  Value i = copy_of(Value::integer(std::numeric_limits<std::int64_t>::min()));
  EXPECT_TRUE(i.as_number().is_int());
  EXPECT_EQ(i.as_number().i, std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(copy_of(Value::boolean(true)).as_bool(), true);
  EXPECT_EQ(copy_of(Value::null()).kind(), ValueKind::Null);
}

TEST(ValueCopy, DuplicatesTheFunctionObject) {
  auto probe = std::make_shared<FnProbe>();
  Value source = probe_value(probe, "g");
  {
    // The block bounds the copy's life, so the live count can be seen to go from 2 back to 1.
    Value copy = copy_of(source);
    ASSERT_EQ(copy.kind(), ValueKind::Function);
    // Different addresses show two objects, unlike vector elements, which a copy shares. The
    // probe's counts then confirm that exactly one duplicate was made.
    EXPECT_NE(&copy.as_function(), &source.as_function());
    EXPECT_EQ(probe->duplicates, 1);
    EXPECT_EQ(probe->live_count(), 2);
  }
  EXPECT_EQ(probe->live_count(), 1);  // the copy's object died with the copy
}

TEST(SharedValue, CountsHandlesAndDestroysWithTheLast) {
  auto probe = std::make_shared<FnProbe>();
  SharedValue f = share(probe_value(probe, "f"));
  EXPECT_EQ(f.use_count(), 1u);
  // The vector takes two handles to the same function, so with f itself the count is 1 + 2 = 3.
  SharedValue outer = share(vec(f, f));
  EXPECT_EQ(f.use_count(), 3u);
  // Drops one handle of three. The variable is empty from here on, but the two handles in the
  // vector keep the function alive.
  f.reset();
  EXPECT_FALSE(f);
  EXPECT_EQ(probe->live_count(), 1);  // still held by the vector
  // A second handle to the vector, not to the function. Resetting outer therefore destroys nothing
  // as long as alias remains.
  SharedValue alias = outer;
  EXPECT_EQ(outer.use_count(), 2u);
  outer.reset();
  EXPECT_EQ(probe->live_count(), 1);
  // The last handle to the vector goes, the vector then releases its two element handles, and the
  // function dies with the second of them.
  alias.reset();
  EXPECT_EQ(probe->live_count(), 0);
}

// ---- Debug texts ------------------------------------------------------------

struct DebugCase {
  const char* name;
  // Has to be a std::function and not a plain pointer, because float_case stores a lambda that
  // captures its number.
  std::function<Value()> make;
  // The whole debug text, with the kind's name and the parentheses around the payload.
  std::string expected;
};

void PrintTo(const DebugCase& c, std::ostream* os) { *os << c.name; }

// One fixture for the three tables below (Kinds, StringEscapes and Floats). GoogleTest tells the
// tables apart by that prefix, so a further table needs a new one.
class DebugText : public testing::TestWithParam<DebugCase> {};

TEST_P(DebugText, WritesTheValue) { EXPECT_EQ(debug(GetParam().make()), GetParam().expected); }

// MinInt is the edge for integers: the magnitude 9223372036854775808 does not fit a signed 64-bit
// number, so a formatter that negated first would overflow. Elements of a vector are written in
// full with their own kind, separated by a comma and a space, and an empty vector leaves nothing
// between the brackets. The function's text includes the name given to its probe, here f.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DebugText,
    testing::Values(
        DebugCase{"Null", Value::null, "Null"},
        DebugCase{"True", [] { return Value::boolean(true); }, "Boolean(true)"},
        DebugCase{"False", [] { return Value::boolean(false); }, "Boolean(false)"},
        DebugCase{"String", [] { return Value::string("ab"); }, R"(String("ab"))"},
        DebugCase{"EmptyString", [] { return Value::string(""); }, R"(String(""))"},
        DebugCase{"Int", [] { return Value::integer(5); }, "Number(Int(5))"},
        DebugCase{"NegativeInt", [] { return Value::integer(-42); }, "Number(Int(-42))"},
        DebugCase{"MinInt", [] { return Value::integer(std::numeric_limits<std::int64_t>::min()); },
                  "Number(Int(-9223372036854775808))"},
        DebugCase{"MaxInt", [] { return Value::integer(std::numeric_limits<std::int64_t>::max()); },
                  "Number(Int(9223372036854775807))"},
        DebugCase{"Float", [] { return Value::floating(1.0); }, "Number(Float(1.0))"},
        DebugCase{"EmptyVector", [] { return vec(); }, "Vector([])"},
        DebugCase{"Vector", [] { return vec(sint(5), sstr("ab")); },
                  R"(Vector([Number(Int(5)), String("ab")]))"},
        DebugCase{"NestedVector", [] { return vec(share(vec()), share(Value::null()), sfloat(0.5)); },
                  "Vector([Vector([]), Null, Number(Float(0.5))])"},
        DebugCase{"Function", fn, "Function(Probe(f))"},
        DebugCase{"FunctionInVector", [] { return vec(share(fn()), share(fn())); },
                  "Vector([Function(Probe(f)), Function(Probe(f))])"}),
    CaseName());

// String payloads: the expected text is what appears between String( and ).
INSTANTIATE_TEST_SUITE_P(
    StringEscapes, DebugText,
    testing::Values(
        DebugCase{"DoubleQuote", [] { return Value::string("a\"b"); }, R"(String("a\"b"))"},
        DebugCase{"Backslash", [] { return Value::string("a\\b"); }, R"(String("a\\b"))"},
        DebugCase{"Tab", [] { return Value::string("\t"); }, R"(String("\t"))"},
        DebugCase{"CarriageReturn", [] { return Value::string("\r"); }, R"(String("\r"))"},
        DebugCase{"LineFeed", [] { return Value::string("a\nb"); }, R"(String("a\nb"))"},
        DebugCase{"Nul", [] { return Value::string(std::string("a\0b", 3)); },
                  R"(String("a\0b"))"},
        DebugCase{"AllSimpleEscapes", [] { return Value::string(std::string("\"\\\t\r\n\0", 6)); },
                  R"(String("\"\\\t\r\n\0"))"},
        DebugCase{"OtherControl", [] { return Value::string("\x01\x1b\x7f"); },
                  R"(String("\u{1}\u{1b}\u{7f}"))"},
        DebugCase{"C1Control", [] { return Value::string("\u0085"); }, R"(String("\u{85}"))"},
        DebugCase{"CombiningMark", [] { return Value::string("e\u0301"); },
                  R"(String("e\u{301}"))"},
        DebugCase{"LeadingCombiningMark", [] { return Value::string("\u0301x"); },
                  R"(String("\u{301}x"))"},
        // Grapheme extenders that are not nonspacing marks.
        DebugCase{"SpacingGraphemeExtender", [] { return Value::string("\u0995\u09be"); },
                  "String(\"\u0995\\u{9be}\")"},
        DebugCase{"LetterGraphemeExtender", [] { return Value::string("\uff76\uff9e"); },
                  "String(\"\uff76\\u{ff9e}\")"},
        DebugCase{"VariationSelector", [] { return Value::string("\u2764\ufe0f"); },
                  "String(\"\u2764\\u{fe0f}\")"},
        DebugCase{"NonAsciiPrintable", [] { return Value::string("\u00e9\u65e5\u672c \U0001F600"); },
                  "String(\"\u00e9\u65e5\u672c \U0001F600\")"},
        DebugCase{"SingleQuoteKept", [] { return Value::string("it's"); }, R"(String("it's"))"},
        DebugCase{"InvalidUtf8", [] { return Value::string("a\xff" "b"); },
                  R"(String("a\x{ff}b"))"}),
    CaseName());

// Float payloads.
DebugCase float_case(const char* name, double d, std::string text) {
  // The number is captured by value, since the parameter is gone by the time the case runs. Only
  // the payload is passed as text: "0.1" becomes the expected "Number(Float(0.1))".
  return DebugCase{name, [d] { return Value::floating(d); }, "Number(Float(" + text + "))"};
}

// The pairs around the limits fix the notation. 9999999999999998.0 is still plain and 1e16 has an
// exponent; 0.0001 is plain and 9.999e-5 has an exponent. Plain numbers keep a fraction, so 100 is
// written "100.0", while "1e16" gets none. The digits must be enough to read the same double back,
// and no more: 0.1 + 0.2 needs all of 0.30000000000000004, but 0.1 is just "0.1". Zero and
// infinity keep their minus sign, and NaN loses it.
INSTANTIATE_TEST_SUITE_P(
    Floats, DebugText,
    testing::Values(
        float_case("One", 1.0, "1.0"), float_case("Tenth", 0.1, "0.1"),
        float_case("Zero", 0.0, "0.0"), float_case("MinusZero", -0.0, "-0.0"),
        float_case("Decimal", 123.456, "123.456"), float_case("Hundred", 100.0, "100.0"),
        float_case("InexactSum", 0.1 + 0.2, "0.30000000000000004"),
        float_case("LargestPlain", 9999999999999998.0, "9999999999999998.0"),
        float_case("PlainWithFraction", 1234567890123456.8, "1234567890123456.8"),
        float_case("TwoTo53", 9007199254740992.0, "9007199254740992.0"),
        float_case("TenTo16", 1e16, "1e16"), float_case("ExponentMantissa", 1.2345e16, "1.2345e16"),
        float_case("NegativeLarge", -2.5e20, "-2.5e20"),
        float_case("Largest", 1.7976931348623157e308, "1.7976931348623157e308"),
        float_case("TenThousandth", 0.0001, "0.0001"),
        float_case("BelowTenThousandth", 9.999e-5, "9.999e-5"),
        float_case("Small", 1.5e-5, "1.5e-5"), float_case("NegativeSmall", -1e-7, "-1e-7"),
        float_case("Denormal", 5e-324, "5e-324"), float_case("NaN", kNaN, "NaN"),
        float_case("NegativeNaN", -kNaN, "NaN"), float_case("Inf", kInf, "inf"),
        float_case("MinusInf", -kInf, "-inf")),
    CaseName());

}  // namespace
}  // namespace tav::test
