// flat_batch_test.cpp: a flat program run over a batch of rows gives, for
// every row it runs to its end, the results FlatProgram::run gives for that
// row alone, to the bit; and never runs to its end a row whose run faults.
// Columns of one kind (the typed loops) and of mixed kinds (the general
// loops) both, with the numbers at the edges of Int and Float.
#include <bit>
#include <cmath>
#include <limits>

#include "support.h"
#include "tav/flat.h"
#include "tav/flat_batch.h"

namespace tav::test {
namespace {

using K = BatchKind;

// The values of a column of the batch, row by row.
using Column = std::vector<SharedValue>;

Column ints(std::initializer_list<std::int64_t> xs) {
  Column c;
  for (std::int64_t x : xs) c.push_back(sint(x));
  return c;
}
Column floats(std::initializer_list<double> xs) {
  Column c;
  for (double x : xs) c.push_back(sfloat(x));
  return c;
}

// The ends of the Int range: kMin / -1 would be 2^63, one more than kMax.
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
// NaN is unequal even to itself, so results that may hold it are compared by their bits in same().
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Columns a and b of 8 rows each: one kind each, and mixed.
struct Input {
  // Names the input in the trace of a failing check.
  const char* what;
  Column a, b;
};
std::vector<Input> inputs() {
  // Changes kind from row to row, and includes -0.0, NaN, an empty string, null and a Boolean, so
  // no single typed loop fits the whole column.
  Column mixed{sint(3), sfloat(-0.0), sstr("x"), share(Value::null()), share(Value::boolean(true)),
               sint(kMin), sfloat(kNaN), sstr("")};
  // Rows of a and b are paired by position. In Ints, -1 meets 0 as a divisor, kMin meets -1, and
  // kMax meets 2, whose sum does not fit in 64 bits. In Floats, 1e308 + 1e308 passes the largest
  // double and becomes infinity. In Strings, "gold" meets "gol", so comparing only a common prefix
  // would be wrong. The last input pairs the mixed column with its own reverse, so null meets
  // true.
  return {
      {"Ints", ints({1, -1, 0, kMin, kMax, 7, -7, 2}), ints({-1, 0, 3, -1, 2, 7, 1, kMin})},
      {"Floats", floats({0.5, -0.0, kNaN, kInf, -kInf, 1e308, 3.0, -2.5}),
       floats({0.0, 0.0, 1.0, kInf, kNaN, 1e308, 3.0, -kNaN})},
      {"Ints and Floats", ints({1, 2, 0, kMax, 5, -3, 1 << 20, 9}),
       floats({0.5, 0.0, -0.0, 1.0, kNaN, 2.0, 3.0, -kInf})},
      {"Strings", Column{sstr("gold"), sstr(""), sstr("x"), sstr("gold"), sstr("a"), sstr("b"),
                         sstr("xx"), sstr("")},
       Column{sstr("gold"), sstr(""), sstr("y"), sstr("gol"), sstr("a"), sstr("b"), sstr("xx"),
              sstr(" ")}},
      {"mixed", mixed, ints({1, 2, 3, 4, 5, 6, 7, 0})},
      {"mixed both", mixed, Column(mixed.rbegin(), mixed.rend())},
  };
}

struct Program {
  const char* what;
  // Builds the statement list on demand; the test calls it once per program and keeps the list
  // while the program is in use.
  std::function<StatementList()> statements;
};
std::vector<Program> programs() {
  using B = BinaryOperator;
  // Programs read the inputs a and b and are asked for x and y. In the branches that join, x may
  // be text, b's value or 0, so its column can be mixed even when a and b are not. The program
  // with the unbound name faults on each row, so none of its rows may be done. The one that builds
  // a vector puts in x a kind that same() does not accept, so a row finished there would fail the
  // test; the batch has to leave those rows alone.
  return {
      {"arithmetic", [] {
         return stmts(let("x", binary_op(var("a"), B::Add, var("b"))),
                      let("y", binary_op(binary_op(var("a"), B::Mul, var("b")), B::Sub, lit_int(1))));
       }},
      {"division", [] {
         return stmts(let("x", binary_op(var("a"), B::Div, var("b"))),
                      let("y", binary_op(var("a"), B::Div, lit_int(2))));
       }},
      {"comparisons", [] {
         return stmts(let("x", greater_than(var("a"), var("b"))),
                      let("y", less_than(var("a"), lit_float(0.5))));
       }},
      {"equality and not", [] {
         return stmts(let("x", equals(var("a"), var("b"))),
                      let("y", not_(equals(var("a"), lit_str("gold")))));
       }},
      {"branches that join", [] {
         return stmts(
             if_(greater_than(var("a"), lit_int(0)), stmts(let("x", lit_str("up"))),
                 stmts(if_(equals(var("a"), var("b")), stmts(let("x", var("b"))),
                           stmts(let("x", lit_int(0)))))),
             let("y", var("a")));
       }},
      {"a branch on a value", [] {
         return stmts(if_(var("a"), stmts(let("x", lit_int(1))), stmts()),
                      let("y", var("k")));  // x from the outer machine where unbound
       }},
      {"an unbound name", [] { return stmts(let("x", var("a")), let("y", var("nowhere"))); }},
      {"a vector and a join", [] {
         return stmts(let("x", Expr::vector(exprs(var("a")))),
                      let("y", binary_op(var("a"), B::Add, var("b"))));
       }},
  };
}

// What FlatProgram::run gives for one row: its results' values, or none
// when it faults.
std::optional<std::vector<SharedValue>> run_alone(const FlatProgram& p, SharedValue* frame,
                                                  std::uint32_t sa, std::uint32_t sb,
                                                  const SharedValue& a, const SharedValue& b,
                                                  std::size_t results) {
  // The frame is reused from row to row, so it is reset before the inputs go in; resetting
  // afterwards could undo them.
  p.reset(frame);
  // A program that does not mention a name may have no slot for it, as with b in the branch on a
  // value.
  if (sa != FlatProgram::kNoSlot) frame[sa] = a;
  if (sb != FlatProgram::kNoSlot) frame[sb] = b;
  std::optional<std::vector<SharedValue>> out;
  FaultOutcome o = run_capturing([&] {
    p.run(frame);
    // Results are read inside the capture and stored in out last, so a fault while running or
    // reading leaves it empty.
    std::vector<SharedValue> values;
    for (std::size_t i = 0; i < results; ++i) values.push_back(p.result(frame, i));
    out = std::move(values);
  });
  if (o.faulted) out.reset();
  return out;
}

// Whether row `r` of a batch result is `v`, to the bit.
bool same(const BatchColumn& c, std::size_t r, const Value& v) {
  switch (c.kind[r]) {
    case K::Null: return v.kind() == ValueKind::Null;
    case K::Boolean: return v.kind() == ValueKind::Boolean && v.as_bool() == (c.word[r] != 0);
    case K::Int: return v.is_int() && v.as_int() == c.int_at(r);
    case K::Float:
      // Compares bit patterns because == would call 0.0 and -0.0 equal, and would call a NaN
      // different from itself.
      return v.kind() == ValueKind::Number && !v.is_int() &&
             std::bit_cast<std::uint64_t>(v.as_number().f) == c.word[r];
    case K::String:
      // The length comes from the column's size entry; the pointer from text_at is not treated as
      // a terminated string.
      return v.kind() == ValueKind::String && v.as_string() == std::string(c.text_at(r), c.size[r]);
    // Kinds not listed above never match, so a finished row holding one makes the test fail.
    default: return false;
  }
}

TEST(FlatBatch, RunsEachRowAsTheRowLoopDoesOrLeavesIt) {
  Machine outer{Machine::Access::Serialised};
  // k gives the branch on a value something to read from outside, so its y is 10 there. x is bound
  // outside as well, while y is not.
  SharedValue old = outer.bind(S("k"), sint(10));
  SharedValue old_x = outer.bind(S("x"), sstr("outer"));
  std::vector<Identifier> results;
  // The order matters: result index 0 is x and 1 is y, in run_alone, in outer_results and in
  // work->result().
  results.push_back(S("x"));
  results.push_back(S("y"));
  for (const Program& prog : programs()) {
    const StatementList statements = prog.statements();
    std::unique_ptr<FlatProgram> p = FlatProgram::compile(statements, results, outer);
    ASSERT_NE(p, nullptr) << prog.what;
    const std::uint32_t sa = p->slot_of(S("a")), sb = p->slot_of(S("b"));
    std::vector<std::uint32_t> given;
    // Only inputs that have a slot are listed as given, so kNoSlot is never passed on as a slot
    // number.
    for (std::uint32_t s : {sa, sb}) {
      if (s != FlatProgram::kNoSlot) given.push_back(s);
    }
    std::unique_ptr<SharedValue[]> pinned = p->new_frame();
    // The first frame is pinned from the outer machine, and the row loop's frame is then pinned
    // from the first. The order cannot be swapped.
    p->pin_outer(pinned.get(), nullptr, given);
    std::unique_ptr<SharedValue[]> frame = p->new_frame();
    p->pin_outer(frame.get(), pinned.get(), given);
    std::vector<SharedValue> outer_results{sstr("outer"), share(Value::null())};
    outer_results[1].clear();  // y: unbound outside
    std::unique_ptr<FlatBatch> batch =
        FlatBatch::make(*p, pinned.get(), outer_results, given, Limits{}, false);
    ASSERT_NE(batch, nullptr) << prog.what;
    // One Work serves all inputs of a program; begin(n) starts each run, so the runs also exercise
    // its reuse.
    std::unique_ptr<FlatBatch::Work> work = batch->new_work();
    for (const Input& in : inputs()) {
      SCOPED_TRACE(std::string(prog.what) + " over " + in.what);
      // The rows twice over, the second time with every other row skipped:
      // a run with all rows selected and one with a selection.
      for (const bool skipping : {false, true}) {
        const std::size_t n = in.a.size();
        work->begin(n);
        for (const auto& [slot, column] : {std::pair{sa, &in.a}, std::pair{sb, &in.b}}) {
          if (slot == FlatProgram::kNoSlot) continue;
          BatchColumn& c = work->column(slot);
          // Starts from zero because the Work is reused; the bits gathered below then describe
          // just the kinds in this input's column.
          c.seen = 0;
          for (std::size_t r = 0; r < n; ++r) {
            c.set_value(r, (*column)[r]);
            c.seen |= kind_bit(c.kind[r]);
          }
        }
        if (skipping) {
          // Skips rows 1, 3, 5 and 7, after the columns are filled and before the run.
          for (std::size_t r = 1; r < n; r += 2) work->skip(r);
        }
        batch->run(*work);
        std::size_t done = 0;
        for (std::size_t r = 0; r < n; ++r) {
          // The reference answer comes from the same compiled program, run on this row alone in
          // its own frame.
          std::optional<std::vector<SharedValue>> want =
              run_alone(*p, frame.get(), sa, sb, in.a[r], in.b[r], results.size());
          if (skipping && r % 2 == 1) {
            EXPECT_FALSE(work->done(r)) << "row " << r << " was skipped";
            continue;
          }
          // A row may be left undone even if it succeeds alone; that costs speed, not correctness.
          // The opposite, a row done although it faults alone, is the error caught below.
          if (!work->done(r)) continue;  // run alone by the host
          ++done;
          ASSERT_TRUE(want.has_value()) << "row " << r << " faults alone but was done";
          for (std::size_t i = 0; i < results.size(); ++i) {
            EXPECT_TRUE(same(work->result(i), r, *(*want)[i]))
                << "row " << r << " result " << i << ": want " << debug((*want)[i]);
          }
        }
        // The checks above would also pass if the batch finished no rows at all. This one requires
        // that all 8 rows, or the 4 that were not skipped, are really done for a program and input
        // that stay within one kind per column.
        if (std::string_view(in.what) == "Ints" && std::string_view(prog.what) == "comparisons") {
          EXPECT_EQ(done, skipping ? 4u : 8u) << "rows of one kind stay in the batch";
        }
      }
    }
    // Each pin_outer is matched by a forget_outer while the program and both frames still exist,
    // in the reverse of the order in which they were pinned.
    p->forget_outer(frame.get());
    p->forget_outer(pinned.get());
  }
}

TEST(FlatBatch, IsRefusedWhereARowCouldMeetItsBudget) {
  Machine outer{Machine::Access::Serialised};
  // Three statements, each evaluating a variable, need more than the limit of 2 given in the last
  // check but far less than 1000.
  const StatementList statements =
      stmts(let("x", var("a")), let("x", var("x")), let("x", var("x")));
  std::vector<Identifier> results;
  results.push_back(S("x"));
  std::unique_ptr<FlatProgram> p = FlatProgram::compile(statements, results, outer);
  ASSERT_NE(p, nullptr);
  std::unique_ptr<SharedValue[]> pinned = p->new_frame();
  p->pin_outer(pinned.get(), nullptr, {p->slot_of(S("a"))});
  const std::vector<std::uint32_t> given{p->slot_of(S("a"))};
  EXPECT_NE(FlatBatch::make(*p, pinned.get(), {}, given, Limits{}, false), nullptr);
  EXPECT_NE(FlatBatch::make(*p, pinned.get(), {}, given, Limits{1000, 0, 0.0}, false), nullptr);
  // The refusal comes from make() itself, before there are rows to run: a null result tells the
  // caller that no batch is available under this limit.
  EXPECT_EQ(FlatBatch::make(*p, pinned.get(), {}, given, Limits{2, 0, 0.0}, false), nullptr);
  p->forget_outer(pinned.get());
}

}  // namespace
}  // namespace tav::test
