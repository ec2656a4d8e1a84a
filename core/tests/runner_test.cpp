// runner_test.cpp: the record runner gives the same results and faults with
// the flat form as with the walker, one record after another on one frame:
// no record sees what the one before it bound, a fault leaves nothing behind
// for the next, and a frame given back is empty.
#include "support.h"
#include "tav/runner.h"

namespace tav::test {
namespace {

using Record = std::vector<std::pair<std::string, SharedValue>>;

// Runs `program` for each of `records` on one frame taken from a runner of
// `form` over an outer machine holding k = 10 and y = -1, reset between
// records; returns each record's result texts or fault message, in order.
std::string run_records(RecordRunner::Form form, const std::function<StatementList()>& program,
                        const std::vector<std::string>& result_names,
                        const std::vector<Record>& records) {
  Machine outer{Machine::Access::Serialised};
  SharedValue k = outer.bind(S("k"), sint(10)), y = outer.bind(S("y"), sint(-1));
  std::vector<Identifier> results;
  for (const std::string& r : result_names) results.push_back(S(r));
  RecordRunner runner(program(), std::move(results), outer, form);
  EXPECT_EQ(runner.flat() != nullptr, form == RecordRunner::Form::Best);
  RecordRunner::Frame frame = runner.take();
  std::string out;
  for (const Record& record : records) {
    FaultOutcome o = run_capturing([&] {
      for (const auto& [name, value] : record) {
        const std::uint32_t slot = runner.slot_of(S(name));
        if (slot != RecordRunner::kNoSlot) runner.bind(frame, slot, copy_of(*value));
      }
      runner.run(frame);
      for (std::size_t i = 0; i < result_names.size(); ++i) {
        const SharedValue* held = runner.bound_result(frame, i);
        out += debug(held != nullptr ? *held : runner.result(frame, i)) + ";";
      }
    });
    if (o.faulted) out += "fault: " + o.message + ";";
    out += "|";
    runner.reset(frame);
  }
  runner.give_back(std::move(frame));
  return out;
}

struct RunnerCase {
  const char* what;
  std::function<StatementList()> program;
  std::vector<std::string> results;
  std::vector<Record> records;
  std::string want;
};

TEST(RecordRunner, FlatFormAndWalkerAgreeRecordAfterRecord) {
  const auto truth = [](bool b) { return share(Value::boolean(b)); };
  const std::vector<RunnerCase> cases = {
      {"a name bound on one path only is the outer one's on the other",
       [] {
         return stmts(if_(greater_than(var("a"), lit_int(0)), stmts(let("y", var("a"))), {}),
                      let("z", binary_op(var("y"), BinaryOperator::Add, var("k"))));
       },
       {"y", "z"},
       {{{"a", sint(5)}}, {{"a", sint(0)}}, {{"a", sint(2)}, {"y", sint(100)}}},
       "Number(Int(5));Number(Int(15));|Number(Int(-1));Number(Int(9));|"
       "Number(Int(2));Number(Int(12));|"},
      {"a record without an input reads the outer machine, never the last record",
       [] { return stmts(let("x", binary_op(var("b"), BinaryOperator::Mul, lit_int(2)))); },
       {"x"},
       {{{"b", sint(4)}}, {}, {{"b", sint(7)}}},
       std::string("Number(Int(8));|fault: ") + expected::kNotFoundPrefix + "S(\"b\");|" +
           "Number(Int(14));|"},
      {"a fault mid-program leaves nothing for the next record",
       [] {
         return stmts(let("w", var("a")),
                      let("v", binary_op(var("a"), BinaryOperator::Div, var("d"))));
       },
       {"w", "v"},
       {{{"a", sint(6)}, {"d", sint(0)}}, {{"a", sint(6)}, {"d", sint(3)}}},
       std::string("fault: ") + expected::kDivideByZero + ";|Number(Int(6));Number(Int(2));|"},
      {"names the program does not use are not bound",
       [] { return stmts(if_(var("c"), stmts(let("r", lit_str("yes"))), stmts(let("r", lit_str("no"))))); },
       {"r"},
       {{{"c", truth(true)}, {"unused", sint(1)}}, {{"c", truth(false)}, {"r", sstr("given")}}},
       "String(\"yes\");|String(\"no\");|"},
      {"a result never bound is read from the outer machine",
       [] { return stmts(let("q", lit_int(1))); },
       {"k", "q"},
       {{{"k", sint(3)}}, {}},
       "Number(Int(3));Number(Int(1));|Number(Int(10));Number(Int(1));|"},
  };
  for (const RunnerCase& c : cases) {
    const std::string flat = run_records(RecordRunner::Form::Best, c.program, c.results, c.records);
    EXPECT_EQ(flat, run_records(RecordRunner::Form::Walker, c.program, c.results, c.records))
        << c.what;
    EXPECT_EQ(flat, c.want) << c.what;
  }
}

std::vector<Identifier> names(std::initializer_list<const char*> texts) {
  std::vector<Identifier> out;
  for (const char* t : texts) out.push_back(S(t));
  return out;
}

// Slots: the same for a name in every frame, none for a name whose value
// cannot matter (one the program binds before reading it, or never uses).
TEST(RecordRunner, GivesSlotsOnlyToNamesARecordMayBind) {
  Machine outer{Machine::Access::Serialised};
  for (const RecordRunner::Form form : {RecordRunner::Form::Best, RecordRunner::Form::Walker}) {
    RecordRunner runner(stmts(let("t", var("a")), let("u", call("f", var("t")))), names({"u"}), outer,
                        form);
    for (const char* name : {"a", "f", "u"}) {
      EXPECT_NE(runner.slot_of(S(name)), RecordRunner::kNoSlot) << name;
    }
    EXPECT_EQ(runner.slot_of(S("t")), RecordRunner::kNoSlot);
    EXPECT_EQ(runner.slot_of(S("other")), RecordRunner::kNoSlot);
    EXPECT_EQ(runner.used().size(), 3u);
    // Only the flat form's frames may be left unreset when each record binds
    // every slot a reset empties.
    const std::vector<std::uint32_t> all = {runner.slot_of(S("a")), runner.slot_of(S("f")),
                                            runner.slot_of(S("u"))};
    EXPECT_EQ(runner.binds_reset(all), form == RecordRunner::Form::Best);
    EXPECT_FALSE(runner.binds_reset({runner.slot_of(S("f"))}));
  }
}

// A frame given back holds no value of its runs (neither a record's nor one
// read from the outer machine) and is the one taken next.
TEST(RecordRunner, AFrameGivenBackIsEmptyAndReused) {
  for (const RecordRunner::Form form : {RecordRunner::Form::Best, RecordRunner::Form::Walker}) {
    Machine outer{Machine::Access::Serialised};
    SharedValue k = outer.bind(S("k"), sstr("outer"));
    k = outer.lookup(S("k"));
    SharedValue given = sstr("record");
    RecordRunner runner(stmts(let("x", var("k")), let("z", var("a"))), names({"x", "z"}), outer,
                        form);
    RecordRunner::Frame frame = runner.take();
    runner.bind(frame, runner.slot_of(S("a")), copy_of(*given));
    runner.run(frame);
    const SharedValue z = runner.result(frame, 1);
    EXPECT_EQ(debug(z), "String(\"record\")");
    runner.give_back(std::move(frame));
    EXPECT_EQ(z.use_count(), 1u);  // the frame let go of the record's value
    RecordRunner::Frame again = runner.take();
    // The record's a is not in the reused frame.
    FaultOutcome o = run_capturing([&] { runner.run(again); });
    EXPECT_TRUE(o.faulted);
    EXPECT_EQ(o.message, std::string(expected::kNotFoundPrefix) + "S(\"a\")");
    runner.give_back(std::move(again));
    EXPECT_EQ(k.use_count(), 2u);  // the machine's and this one: no frame keeps it
  }
}

}  // namespace
}  // namespace tav::test
