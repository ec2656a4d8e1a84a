// flat_test.cpp: flat programs give what the tree walker gives running the
// same statements in a scope over the same machine: values, faults (their
// messages and paths) and their order, names read from the outer machine;
// programs too large to flatten are refused.
#include <algorithm>
#include <bit>
#include <iterator>
#include <limits>
#include <string_view>

#include "support.h"
#include "tav/flat.h"

namespace tav::test {
namespace {

// A frame for `p`, with `record`'s values in their slots.
std::unique_ptr<SharedValue[]> frame_for(const FlatProgram& p,
                                         std::vector<std::pair<std::string, SharedValue>> record) {
  std::unique_ptr<SharedValue[]> frame = p.new_frame();
  for (auto& [name, value] : record) {
    const std::uint32_t slot = p.slot_of(S(name));
    if (slot != FlatProgram::kNoSlot) frame[slot] = std::move(value);
  }
  return frame;
}

struct FlatCase {
  const char* what;
  std::function<StatementList()> program;
  std::vector<std::string> results;
};

// Runs `c` both ways over an outer machine holding k = 10; returns the debug
// texts of the results, or the fault's message.
std::string flat_outcome(const FlatCase& c, bool flat) {
  Machine outer{Machine::Access::Serialised};
  SharedValue old = outer.bind(S("k"), sint(10));
  StatementList program = c.program();
  std::vector<Identifier> results;
  for (const std::string& r : c.results) results.push_back(S(r));
  std::string out;
  std::string where;  // the path of a fault, as "then.0.condition.operand.left"
  FaultOutcome o = run_capturing([&] {
    try {
      if (flat) {
        std::unique_ptr<FlatProgram> p = FlatProgram::compile(program, results, outer);
        ASSERT_NE(p, nullptr);
        std::unique_ptr<SharedValue[]> frame = frame_for(*p, {{"a", sint(3)}, {"s", sstr("x")}});
        p->run(frame.get());
        for (std::size_t i = 0; i < results.size(); ++i) out += debug(p->result(frame.get(), i)) + ";";
      } else {
        Machine scope{Machine::Access::Serialised, outer};
        SharedValue a = scope.bind(S("a"), sint(3)), s = scope.bind(S("s"), sstr("x"));
        execute(scope, program);
        for (const Identifier& r : results) out += debug(scope.lookup(r)) + ";";
      }
    } catch (const Fault& f) {
      for (const PathStep& step : f.path()) {
        where += step.field == PathStep::Field::Index ? std::to_string(step.index)
                                                      : field_name(step.field);
        where += ".";
      }
      throw;
    }
  });
  return o.faulted ? "fault: " + o.message + " at " + where : out;
}

TEST(FlatProgram, GivesWhatTheWalkerGives) {
  const FlatCase cases[] = {
      {"arithmetic and names of both scopes",
       [] { return stmts(let("x", binary_op(var("a"), BinaryOperator::Mul, var("k"))),
                         let("x", binary_op(var("x"), BinaryOperator::Sub, lit_int(1)))); },
       {"x", "a", "k"}},
      {"branches on comparisons and on a value",
       [] {
         return stmts(if_(greater_than(var("a"), lit_int(2)), stmts(let("y", lit_str("big"))),
                          stmts(let("y", lit_str("small")))),
                      if_(equals(var("s"), lit_str("x")), stmts(let("z", lit_bool(true))), {}),
                      if_(not_(var("z")), stmts(let("y", lit_null())), {}));
       },
       {"y", "z"}},
      {"vectors and strings",
       [] { return stmts(let("v", Expr::vector(exprs(var("s"), binary_op(var("s"), BinaryOperator::Add, var("s")), var("a"))))); },
       {"v"}},
      {"the left operand is read before the right one faults",
       [] { return stmts(let("x", binary_op(var("missing"), BinaryOperator::Add,
                                            binary_op(lit_int(1), BinaryOperator::Add, lit_str("s"))))); },
       {"x"}},
      {"a condition that is not a Boolean", [] { return stmts(if_(var("a"), stmts(), stmts())); }, {}},
      {"a comparison of unlike kinds", [] { return stmts(let("x", less_than(var("s"), var("a")))); }, {"x"}},
      {"division by zero and with overflow",
       [] { return stmts(let("x", binary_op(var("a"), BinaryOperator::Div, lit_int(0)))); },
       {"x"}},
      {"a result neither the program nor the machine binds", [] { return stmts(); }, {"nowhere"}},
      {"calling a value that is not a function", [] { return stmts(let("x", call("a", lit_int(1)))); }, {"x"}},
      // The instructions whose right operand is a constant, on values that
      // are not Ints (their general paths).
      {"arithmetic with an Int constant on a Float and on large Ints",
       [] {
         return stmts(let("f", lit_float(1.5)),
                      let("x", binary_op(var("f"), BinaryOperator::Mul, lit_int(2))),
                      let("y", binary_op(var("f"), BinaryOperator::Div, lit_int(4))),
                      let("z", binary_op(lit_int(INT64_MAX), BinaryOperator::Add, lit_int(1))));
       },
       {"x", "y", "z"}},
      {"an Int division by the constant -1 that overflows",
       [] { return stmts(let("w", binary_op(lit_int(INT64_MIN), BinaryOperator::Div, lit_int(-1)))); },
       {"w"}},
      {"arithmetic with an Int constant on a String",
       [] { return stmts(let("x", binary_op(var("s"), BinaryOperator::Sub, lit_int(1)))); },
       {"x"}},
      {"comparisons with Int constants on a Float",
       [] {
         return stmts(let("f", lit_float(2.5)),
                      if_(greater_than(var("f"), lit_int(2)), stmts(let("g", lit_bool(true))), {}),
                      if_(less_than(var("f"), lit_int(2)), stmts(let("g", lit_bool(false))), {}),
                      let("h", greater_than(var("f"), lit_int(3))));
       },
       {"g", "h"}},
      {"a String compared for equality with an Int constant",
       [] { return stmts(if_(equals(var("s"), lit_int(1)), stmts(), stmts())); },
       {}},
      {"an order with an Int constant on a String",
       [] { return stmts(if_(less_than(var("s"), lit_int(2)), stmts(), stmts())); },
       {}},
      // A condition that is `not` of a comparison is one jump taken when the
      // comparison holds; if/else nested in a branch jumps past the jumps.
      {"negated comparisons, with constants and without, both ways",
       [] {
         return stmts(
             if_(not_(equals(var("s"), lit_str("x"))), stmts(let("e", lit_int(1))), stmts(let("e", lit_int(2)))),
             if_(not_(equals(var("a"), var("k"))), stmts(let("f", lit_int(1))), stmts(let("f", lit_int(2)))),
             if_(not_(greater_than(var("a"), lit_int(2))), stmts(let("g", lit_int(1))), stmts(let("g", lit_int(2)))),
             if_(not_(greater_than(var("k"), var("a"))), stmts(let("h", lit_int(1))), stmts(let("h", lit_int(2)))),
             if_(not_(less_than(var("a"), lit_int(2))), stmts(let("i", lit_int(1))), stmts(let("i", lit_int(2)))),
             if_(not_(less_than(var("a"), var("k"))), stmts(let("j", lit_int(1))), stmts(let("j", lit_int(2)))));
       },
       {"e", "f", "g", "h", "i", "j"}},
      {"a negated order of unlike kinds", [] { return stmts(if_(not_(less_than(var("s"), var("a"))), stmts(), stmts())); }, {}},
      {"a negated comparison of an unbound name", [] { return stmts(if_(not_(equals(lit_int(1), var("missing"))), stmts(), stmts())); }, {}},
      {"a negated name that is not a Boolean", [] { return stmts(if_(not_(var("a")), stmts(), stmts())); }, {}},
      {"if/else nested at the end of branches",
       [] {
         return stmts(
             if_(greater_than(var("a"), lit_int(2)),
                 stmts(if_(equals(var("s"), lit_str("x")),
                           stmts(if_(less_than(var("a"), lit_int(0)), stmts(let("n", lit_int(1))), stmts(let("n", lit_int(2))))),
                           stmts(let("n", lit_int(3))))),
                 stmts(let("n", lit_int(4)))),
             if_(equals(var("a"), lit_int(3)), stmts(let("m", lit_int(5))), stmts(let("m", lit_int(6)))));
       },
       {"n", "m"}},
  };
  for (const FlatCase& c : cases) {
    EXPECT_EQ(flat_outcome(c, true), flat_outcome(c, false)) << c.what;
  }
  // What some of them give, written out: the two ways could agree on a
  // wrong value.
  const std::pair<std::string_view, std::string> wants[] = {
      {"arithmetic and names of both scopes", "Number(Int(29));Number(Int(3));Number(Int(10));"},
      {"arithmetic with an Int constant on a Float and on large Ints",
       "Number(Float(3.0));Number(Float(0.375));Number(Int(-9223372036854775808));"},
      {"comparisons with Int constants on a Float", "Boolean(true);Boolean(false);"},
      {"the left operand is read before the right one faults",
       std::string("fault: ") + expected::kNotFoundPrefix + "S(\"missing\") at 0.value.left."},
      {"negated comparisons, with constants and without, both ways",
       "Number(Int(2));Number(Int(1));Number(Int(2));Number(Int(2));Number(Int(1));Number(Int(2));"},
      {"if/else nested at the end of branches", "Number(Int(2));Number(Int(5));"},
  };
  for (const auto& [what, want] : wants) {
    const FlatCase* c = std::find_if(std::begin(cases), std::end(cases),
                                     [&](const FlatCase& k) { return k.what == what; });
    ASSERT_NE(c, std::end(cases)) << what;
    EXPECT_EQ(flat_outcome(*c, true), want) << what;
  }
}

// What a value is, exactly: a Float by its bits (the sign and payload of a
// NaN, the sign of a zero), or the fault's message and operands.
std::string exact(const SharedValue& v) {
  if (v->kind() == ValueKind::Number) return number_text(v->as_number());
  return debug(v);
}

// The value of `expr` (an operation on the names l and r, or on one of them
// and a constant) the walker gives and the flat form gives, with l and r
// bound by the record: the flat form's shortcuts for Ints and for constants
// must give what the one shared operation gives, to the bit.
std::pair<std::string, std::string> both_ways(const Expr& expr, const SharedValue& l,
                                              const SharedValue& r) {
  Machine outer{Machine::Access::Serialised};
  // The value, and the branch taken on it (a comparison fused with its jump).
  const StatementList programs[] = {
      stmts(let("v", copy_of(expr))),
      stmts(if_(copy_of(expr), stmts(let("v", lit_int(1))), stmts(let("v", lit_int(2)))))};
  auto outcome = [&](const StatementList& program, bool flat) {
    std::string out;
    FaultOutcome o = run_capturing([&] {
      try {
        if (flat) {
          std::vector<Identifier> results;
          results.push_back(S("v"));
          std::unique_ptr<FlatProgram> p = FlatProgram::compile(program, results, outer);
          ASSERT_NE(p, nullptr);
          std::unique_ptr<SharedValue[]> frame = frame_for(*p, {{"l", l}, {"r", r}});
          p->run(frame.get());
          out = exact(p->result(frame.get(), 0));
        } else {
          Machine scope{Machine::Access::Serialised, outer};
          SharedValue a = scope.bind(S("l"), l), b = scope.bind(S("r"), r);
          execute(scope, program);
          out = exact(scope.lookup(S("v")));
        }
      } catch (const Fault& f) {
        for (const SharedValue& operand : f.operands()) out += exact(operand) + ";";
        throw;
      }
    });
    return o.faulted ? "fault: " + o.message + " given " + out : out;
  };
  std::pair<std::string, std::string> out;
  for (const StatementList& program : programs) {
    out.first += outcome(program, false) + " | ";
    out.second += outcome(program, true) + " | ";
  }
  return out;
}

TEST(FlatProgram, ComputesEveryNumberAsTheSharedOperationsDo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<SharedValue> values = {
      sfloat(-nan), sfloat(nan), sfloat(std::bit_cast<double>(std::uint64_t{0x7FF8000000000123})),
      sfloat(std::bit_cast<double>(std::uint64_t{0xFFF8000000000456})),
      sfloat(std::bit_cast<double>(std::uint64_t{0x7FF0000000000001})),  // signalling
      sfloat(-0.0), sfloat(0.0), sfloat(std::numeric_limits<double>::infinity()), sfloat(1.5),
      sint(INT64_MAX), sint(INT64_MIN), sint(-1), sint(0), sint(3), sstr("s")};
  using Make = Expr (*)(Expr, Expr);
  const std::pair<const char*, Make> operations[] = {
      {"+", [](Expr a, Expr b) { return binary_op(std::move(a), BinaryOperator::Add, std::move(b)); }},
      {"-", [](Expr a, Expr b) { return binary_op(std::move(a), BinaryOperator::Sub, std::move(b)); }},
      {"*", [](Expr a, Expr b) { return binary_op(std::move(a), BinaryOperator::Mul, std::move(b)); }},
      {"/", [](Expr a, Expr b) { return binary_op(std::move(a), BinaryOperator::Div, std::move(b)); }},
      {"<", [](Expr a, Expr b) { return less_than(std::move(a), std::move(b)); }},
      {">", [](Expr a, Expr b) { return greater_than(std::move(a), std::move(b)); }},
      {"==", [](Expr a, Expr b) { return equals(std::move(a), std::move(b)); }},
      // The walker's value of l * r, compared with a constant.
      {"< 0 of *", [](Expr a, Expr b) {
         return less_than(binary_op(std::move(a), BinaryOperator::Mul, std::move(b)), lit_int(0));
       }},
  };
  for (const auto& [symbol, make] : operations) {
    for (const SharedValue& l : values) {
      for (const SharedValue& r : values) {
        // Both names, and each with the other operand a constant.
        const Expr forms[] = {make(var("l"), var("r")), make(var("l"), lit(copy_of(*r))),
                              make(lit(copy_of(*l)), var("r"))};
        for (const Expr& form : forms) {
          const auto [walker, flat] = both_ways(form, l, r);
          EXPECT_EQ(flat, walker) << exact(l) << " " << symbol << " " << exact(r);
        }
      }
    }
  }
  // The NaN chosen: the left operand's, else the right one's, quieted; the
  // NaN of an operation on numbers has the sign set.
  auto flat_value = [&](BinaryOperator op, double l, double r) {
    return both_ways(binary_op(var("l"), op, lit_float(r)), sfloat(l), sfloat(r)).second;
  };
  EXPECT_EQ(flat_value(BinaryOperator::Mul, -nan, nan), flat_value(BinaryOperator::Mul, -nan, -nan));
  EXPECT_NE(flat_value(BinaryOperator::Mul, -nan, nan), flat_value(BinaryOperator::Mul, nan, nan));
  EXPECT_EQ(flat_value(BinaryOperator::Add, std::bit_cast<double>(std::uint64_t{0x7FF0000000000001}), 1.0),
            flat_value(BinaryOperator::Add, 1.0, std::bit_cast<double>(std::uint64_t{0x7FF8000000000001})));
  EXPECT_EQ(flat_value(BinaryOperator::Sub, std::numeric_limits<double>::infinity(),
                       std::numeric_limits<double>::infinity()),
            flat_value(BinaryOperator::Add, -nan, 1.0));
}

TEST(FlatProgram, ReadsTheOuterMachineAtEachRead) {
  Machine outer{Machine::Access::Serialised};
  SharedValue old = outer.bind(S("k"), sint(1));
  StatementList program = stmts(let("x", var("k")));
  std::unique_ptr<FlatProgram> p = FlatProgram::compile(program, {}, outer);
  ASSERT_NE(p, nullptr);
  std::unique_ptr<SharedValue[]> frame = p->new_frame();
  p->run(frame.get());
  EXPECT_EQ(debug(frame[p->slot_of(S("x"))]), "Number(Int(1))");
  old = outer.bind(S("k"), sint(2));
  for (std::size_t i = 0; i < p->bound_size(); ++i) frame[i].clear();
  p->run(frame.get());
  EXPECT_EQ(debug(frame[p->slot_of(S("x"))]), "Number(Int(2))");
  EXPECT_EQ(p->slot_of(S("unused")), FlatProgram::kNoSlot);

  // A value read from the outer machine is kept by the frame for the next
  // run, until forget_outer lets it go.
  old = outer.bind(S("k"), sstr("text"));
  for (std::size_t i = 0; i < p->bound_size(); ++i) frame[i].clear();
  p->run(frame.get());
  SharedValue k = outer.lookup(S("k"));
  for (std::size_t i = 0; i < p->bound_size(); ++i) frame[i].clear();
  EXPECT_EQ(k.use_count(), 3u);  // the machine's, the frame's kept one, this one
  p->forget_outer(frame.get());
  EXPECT_EQ(k.use_count(), 2u);
}

// A frame reset after each run gives every run what a fresh frame gives: a
// name bound on some paths only, a name read after a branch that may bind
// it, results left unbound, and a name every path binds before reading it.
TEST(FlatProgram, RunsOnAResetFrameAsOnAFreshOne) {
  Machine outer{Machine::Access::Serialised};
  SharedValue y = outer.bind(S("y"), sint(-1)), x = outer.bind(S("x"), sint(-2));
  StatementList program = stmts(
      if_(greater_than(var("a"), lit_int(0)), stmts(let("y", var("a"))), {}),
      let("z", binary_op(var("y"), BinaryOperator::Add, lit_int(10))),
      if_(var("b"), stmts(let("x", var("z"))), stmts(let("w", lit_int(1)))),
      let("w", var("z")));
  std::vector<Identifier> results;
  for (const char* r : {"x", "y", "z", "w", "a"}) results.push_back(S(r));
  std::unique_ptr<FlatProgram> p = FlatProgram::compile(program, results, outer);
  ASSERT_NE(p, nullptr);
  auto outcome = [&](SharedValue* frame) {
    p->run(frame);
    std::string out;
    for (std::size_t i = 0; i < results.size(); ++i) out += debug(p->result(frame, i)) + ";";
    return out;
  };
  const auto truth = [](bool b) { return share(Value::boolean(b)); };
  std::unique_ptr<SharedValue[]> reused = p->new_frame();
  const std::vector<std::vector<std::pair<std::string, SharedValue>>> records = {
      {{"a", sint(5)}, {"b", truth(true)}}, {{"a", sint(0)}, {"b", truth(false)}},
      {{"a", sint(3)}, {"b", truth(false)}, {"z", sint(99)}}, {{"a", sint(-4)}, {"b", truth(true)}}};
  for (const auto& record : records) {
    for (const auto& [name, value] : record) reused[p->slot_of(S(name))] = value;
    std::unique_ptr<SharedValue[]> fresh = frame_for(*p, record);
    EXPECT_EQ(outcome(reused.get()), outcome(fresh.get()));
    p->reset(reused.get());
  }
  p->empty(reused.get());
  for (std::size_t i = 0; i < p->bound_size(); ++i) EXPECT_FALSE(reused[i]);
}

TEST(FlatProgram, RefusesProgramsThatWouldFlattenTooLarge) {
  Machine outer{Machine::Access::Serialised};
  ExprPtr e = link(lit_int(1));
  for (int i = 0; i < 20; ++i) e = link(binary_op(e, BinaryOperator::Add, e));
  EXPECT_EQ(FlatProgram::compile(stmts(let(S("w"), e)), {}, outer), nullptr);
  ExprPtr deep = link(var("w"));
  for (int i = 0; i < 5000; ++i) deep = link(not_(deep));
  EXPECT_EQ(FlatProgram::compile(stmts(let(S("w"), deep)), {}, outer), nullptr);
  EXPECT_NE(FlatProgram::compile(stmts(let("w", not_(var("w")))), {}, outer), nullptr);
}

}  // namespace
}  // namespace tav::test
