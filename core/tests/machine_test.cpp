// machine_test.cpp: the variable store: bind and look-up, the not-found fault,
// the Machine's debug text, release of values, and concurrent use.

#include <algorithm>
#include <cstdint>
#include <latch>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support.h"

namespace tav::test {
namespace {

struct NotFoundCase {
  const char* name;
  Identifier (*make)();
  std::string expected;
};

void PrintTo(const NotFoundCase& c, std::ostream* os) { *os << c.name; }

class LookupOfUnboundName : public testing::TestWithParam<NotFoundCase> {};

TEST_P(LookupOfUnboundName, FaultsWithTheIdentifier) {
  Machine m{Machine::Access::Shared};
  (void)m.bind(S("other"), sint(1));
  Identifier id = GetParam().make();
  EXPECT_EQ(fault_message([&] { (void)m.lookup(id); }), GetParam().expected);
  EXPECT_EQ(debug(m.lookup(S("other"))), "Number(Int(1))");  // still usable
}

INSTANTIATE_TEST_SUITE_P(
    Identifiers, LookupOfUnboundName,
    testing::Values(
        NotFoundCase{"Zero", [] { return U(0); }, "Value cannot be found: U(0)"},
        NotFoundCase{"LargestNumber", [] { return U(18446744073709551615u); },
                     "Value cannot be found: U(18446744073709551615)"},
        NotFoundCase{"Text", [] { return S("x"); }, R"(Value cannot be found: S("x"))"},
        NotFoundCase{"QuoteAndLineFeed", [] { return S("a\"b\nc"); },
                     R"(Value cannot be found: S("a\"b\nc"))"}),
    CaseName());

TEST(Machine, NotFoundPrefixIsTheMessageStart) {
  EXPECT_STREQ(kNotFoundPrefix, expected::kNotFoundPrefix);
}

TEST(Machine, NumberAndTextFormsAreDifferentNames) {
  Machine m{Machine::Access::Shared};
  (void)m.bind(S("5"), sstr("text five"));
  EXPECT_EQ(fault_message([&] { (void)m.lookup(U(5)); }), "Value cannot be found: U(5)");
  (void)m.bind(U(5), sint(5));
  EXPECT_EQ(debug(m.lookup(S("5"))), R"(String("text five"))");
  EXPECT_EQ(debug(m.lookup(U(5))), "Number(Int(5))");
}

TEST(Machine, BindReturnsTheReplacedValue) {
  Machine m{Machine::Access::Shared};
  SharedValue first = sint(1);
  SharedValue second = sint(2);
  EXPECT_FALSE(m.bind(S("x"), first));
  SharedValue before = m.lookup(S("x"));
  SharedValue replaced = m.bind(S("x"), second);
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced.same_as(first));
  EXPECT_TRUE(m.lookup(S("x")).same_as(second));
  EXPECT_EQ(debug(before), "Number(Int(1))");  // an earlier handle keeps the old value
  EXPECT_EQ(debug(m), "Machine { vars: {S(\"x\"): Number(Int(2))} }");  // one entry
}

TEST(Machine, LookupSharesTheBoundValue) {
  Machine m{Machine::Access::Shared};
  SharedValue bound = share(vec(sint(1)));
  (void)m.bind(U(1), bound);
  SharedValue read = m.lookup(U(1));
  EXPECT_TRUE(read.same_as(bound));
  EXPECT_EQ(bound.use_count(), 3u);  // ours, the table's, the reader's
}

TEST(Machine, KeepsNoHandleToAReplacedValue) {
  auto probe = std::make_shared<FnProbe>();
  Machine m{Machine::Access::Shared};
  (void)m.bind(S("f"), share(probe_value(probe, "f")));
  SharedValue old = m.bind(S("f"), sint(0));
  EXPECT_EQ(old.use_count(), 1u);
  old.reset();
  EXPECT_EQ(probe->live_count(), 0);
}

TEST(Machine, DestroyingReleasesEveryValue) {
  SharedValue kept = sstr("kept");
  auto probe = std::make_shared<FnProbe>();
  {
    Machine m{Machine::Access::Shared};
    (void)m.bind(S("a"), kept);
    (void)m.bind(U(9), share(probe_value(probe, "f")));
    EXPECT_EQ(kept.use_count(), 2u);
  }
  EXPECT_EQ(kept.use_count(), 1u);
  EXPECT_EQ(debug(kept), R"(String("kept"))");
  EXPECT_EQ(probe->live_count(), 0);
}

TEST(Machine, HoldsManyNamesOfBothForms) {
  constexpr int kCount = 5000;
  Machine m{Machine::Access::Shared};
  for (int i = 0; i < kCount; ++i) {
    (void)m.bind(U(static_cast<std::uint64_t>(i)), sint(i));
    (void)m.bind(S(std::to_string(i)), sint(-i));
  }
  for (int i = 0; i < kCount; ++i) {
    SharedValue u = m.lookup(U(static_cast<std::uint64_t>(i)));
    SharedValue s = m.lookup(S(std::to_string(i)));
    ASSERT_EQ(u->as_number().i, i);
    ASSERT_EQ(s->as_number().i, -i);
  }
}

struct DebugTextCase {
  const char* name;
  void (*bind)(Machine& m);
  std::vector<std::string> texts;  // the text, or each one that the entries' order allows
};

void PrintTo(const DebugTextCase& c, std::ostream* os) { *os << c.name; }

class MachineDebugText : public testing::TestWithParam<DebugTextCase> {};

TEST_P(MachineDebugText, ShowsEveryEntry) {
  Machine m{Machine::Access::Shared};
  GetParam().bind(m);
  const std::string text = debug(m);
  const std::vector<std::string>& texts = GetParam().texts;
  EXPECT_NE(std::find(texts.begin(), texts.end(), text), texts.end()) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, MachineDebugText,
    testing::Values(
        DebugTextCase{"Empty", [](Machine&) {}, {"Machine { vars: {} }"}},
        DebugTextCase{
            "OneEntry",
            [](Machine& m) { (void)m.bind(S("x"), share(vec(sint(5), sstr("a\"b")))); },
            {R"(Machine { vars: {S("x"): Vector([Number(Int(5)), String("a\"b")])} })"}},
        DebugTextCase{"OneFunctionEntry",
                      [](Machine& m) {
                        (void)m.bind(U(18446744073709551615u),
                                     share(probe_value(std::make_shared<FnProbe>(), "f")));
                      },
                      {"Machine { vars: {U(18446744073709551615): Function(Probe(f))} }"}},
        DebugTextCase{"TwoEntriesInEitherOrder",
                      [](Machine& m) {
                        (void)m.bind(U(1), share(Value::null()));
                        (void)m.bind(S("1"), share(Value::boolean(true)));
                      },
                      {R"(Machine { vars: {U(1): Null, S("1"): Boolean(true)} })",
                       R"(Machine { vars: {S("1"): Boolean(true), U(1): Null} })"}}),
    CaseName());

// ---- Concurrency ------------------------------------------------------------

// Several threads bind and read one Machine at once. Every value written is
// unique and names its key, so each read can be checked to be a value some
// thread wrote to that key, and the values handed back by bind must account for
// every write exactly once.
TEST(MachineConcurrency, ThreadsBindAndReadOneMachine) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 64;
  constexpr int kRounds = 4000;
  auto key = [](int k) {
    if (k % 2 == 0) return U(static_cast<std::uint64_t>(k));
    std::string name = std::to_string(k);
    name.insert(name.begin(), 'k');
    return S(std::move(name));
  };
  auto initial = [](int k) -> std::int64_t { return -(k + 1); };
  auto encode = [](int t, int k, int i) -> std::int64_t {
    return (std::int64_t{t} << 40) | (std::int64_t{k} << 20) | i;
  };
  // True when `v` is the initial value of key k or a value some thread wrote to it.
  auto written_to = [&](const SharedValue& v, int k) {
    if (!v || v->kind() != ValueKind::Number || !v->as_number().is_int()) return false;
    std::int64_t n = v->as_number().i;
    if (n == initial(k)) return true;
    int t = static_cast<int>(n >> 40), kk = static_cast<int>((n >> 20) & 0xfffff),
        i = static_cast<int>(n & 0xfffff);
    return n >= 0 && t < kThreads && kk == k && i < kRounds && encode(t, k, i) == n;
  };

  Machine m{Machine::Access::Shared};
  for (int k = 0; k < kKeys; ++k) (void)m.bind(key(k), sint(initial(k)));

  std::latch start(kThreads + 1);
  std::vector<std::vector<std::vector<std::int64_t>>> replaced(
      kThreads, std::vector<std::vector<std::int64_t>>(kKeys));
  std::vector<int> bad_reads(kThreads, 0), bad_replaced(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        int k = (i * 7 + t * 13) % kKeys;
        SharedValue old = m.bind(key(k), sint(encode(t, k, i)));
        if (written_to(old, k)) {
          replaced[t][k].push_back(old->as_number().i);
        } else {
          ++bad_replaced[t];
        }
        int r = (i * 11 + t) % kKeys;
        if (!written_to(m.lookup(key(r)), r)) ++bad_reads[t];
      }
    });
  }
  int bad_texts = 0;
  std::thread printer([&] {
    start.arrive_and_wait();
    for (int i = 0; i < 200; ++i) {
      std::string text = debug(m);
      std::size_t entries = 0;
      for (std::size_t at = text.find("Number(Int("); at != std::string::npos;
           at = text.find("Number(Int(", at + 1)) {
        ++entries;
      }
      if (!text.starts_with("Machine { vars: {") || !text.ends_with("} }") ||
          entries != kKeys) {
        ++bad_texts;
      }
    }
  });
  for (auto& th : threads) th.join();
  printer.join();

  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(bad_reads[t], 0) << "thread " << t;
    EXPECT_EQ(bad_replaced[t], 0) << "thread " << t;
  }
  EXPECT_EQ(bad_texts, 0);

  // Per key: the replaced values plus the final one are exactly the initial
  // value plus every write.
  for (int k = 0; k < kKeys; ++k) {
    std::vector<std::int64_t> seen, made{initial(k)};
    for (int t = 0; t < kThreads; ++t) {
      seen.insert(seen.end(), replaced[t][k].begin(), replaced[t][k].end());
      for (int i = 0; i < kRounds; ++i) {
        if ((i * 7 + t * 13) % kKeys == k) made.push_back(encode(t, k, i));
      }
    }
    SharedValue last = m.lookup(key(k));
    ASSERT_TRUE(written_to(last, k));
    seen.push_back(last->as_number().i);
    std::sort(seen.begin(), seen.end());
    std::sort(made.begin(), made.end());
    EXPECT_EQ(seen, made) << "key " << k;
  }
}

TEST(Machine, UnbindAllHandsBackEveryValueAndForgetsTheBindings) {
  Machine m{Machine::Access::Shared};
  SharedValue x = sstr("one");  // held in a shared cell, which counts its handles
  (void)m.bind(S("x"), x);
  (void)m.bind(U(2), sstr("two"));
  ValueList released = m.unbind_all();
  EXPECT_EQ(released.size(), 2u);
  EXPECT_EQ(x.use_count(), 2u);  // ours and the released list's; none in the table
  EXPECT_EQ(debug(m), "Machine { vars: {} }");
  EXPECT_EQ(fault_message([&] { (void)m.lookup(S("x")); }), "Value cannot be found: S(\"x\")");
  EXPECT_FALSE(m.bind(S("x"), sint(3)));  // binding again works as for a new name
  EXPECT_EQ(debug(m.lookup(S("x"))), "Number(Int(3))");
}

TEST(Machine, ForEachValueSeesBoundValuesAndWhichHoldFunctions) {
  auto probe = std::make_shared<FnProbe>();
  Machine m{Machine::Access::Shared};
  SharedValue fn = share(probe_value(probe, "f"));
  (void)m.bind(S("f"), fn);
  (void)m.bind(S("inside"), share(vec(sint(1), share(vec(fn)))));
  (void)m.bind(S("plain"), share(vec(sint(1), sstr("a"))));
  int holding = 0, seen = 0;
  m.for_each_value([&](const SharedValue& v) {
    ++seen;
    holding += v.holds_function();
  });
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(holding, 2);
}

// A tree remembers where each machine keeps its names (a hint per node). The
// same tree run on machines whose tables hold the names at other places, in
// turn, must read and write each machine's own variables.
// One tree run by several threads at once: the nodes' hints are written by
// all of them, each for its own machine or for one shared machine whose
// table grows meanwhile (new names added by the same threads).
TEST(MachineConcurrency, ThreadsRunOneTreeOnTheirOwnAndOnOneSharedMachine) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 2000;
  const StatementList count =
      stmts(let("n", binary_op(var("n"), BinaryOperator::Add, var("step"))));
  const Expr read = var("base");
  Machine shared{Machine::Access::Shared};
  (void)shared.bind(S("base"), sint(7));
  std::latch start(kThreads);
  std::vector<std::string> results(kThreads);
  std::vector<int> bad_reads(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Machine own{Machine::Access::Shared};
      (void)own.bind(S("filler" + std::to_string(t)), sint(0));  // names at other places
      (void)own.bind(S("step"), sint(t + 1));
      (void)own.bind(S("n"), sint(0));
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        execute(own, count);
        (void)shared.bind(U(static_cast<std::uint64_t>(t) * kRounds + i), sint(i));
        const SharedValue base = evaluate(shared, read);
        if (base->kind() != ValueKind::Number || base->as_number().i != 7) ++bad_reads[t];
      }
      results[t] = debug(own.lookup(S("n")));
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(results[t], "Number(Int(" + std::to_string((t + 1) * kRounds) + "))") << t;
    EXPECT_EQ(bad_reads[t], 0) << t;
  }
  EXPECT_EQ(debug(shared.lookup(U(kThreads * kRounds - 1))),
            "Number(Int(" + std::to_string(kRounds - 1) + "))");
}

// Both access modes keep the same table; a serialised one only skips its lock.
class MachineHints : public testing::TestWithParam<Machine::Access> {};

INSTANTIATE_TEST_SUITE_P(AccessModes, MachineHints,
                         testing::Values(Machine::Access::Shared, Machine::Access::Serialised),
                         [](const auto& mode) {
                           return mode.param == Machine::Access::Shared ? "Shared" : "Serialised";
                         });

TEST_P(MachineHints, OneTreeOnMachinesWithNamesInOtherPlaces) {
  Machine a(GetParam()), b(GetParam());
  (void)a.bind(S("x"), sint(1));
  (void)a.bind(S("y"), sint(2));
  (void)b.bind(S("filler"), sint(0));  // b keeps y and x at other indices than a
  (void)b.bind(S("y"), sint(20));
  (void)b.bind(S("x"), sint(10));
  const StatementList prog =
      stmts(let("z", binary_op(var("x"), BinaryOperator::Mul, var("y"))),
            let("x", binary_op(var("z"), BinaryOperator::Add, lit_int(1))));
  for (int round = 0; round < 3; ++round) {
    execute(a, prog);
    execute(b, prog);
  }
  // a: x = 1, 3, 7, 15 with y = 2; b: x = 10, 201, 4021, 80421 with y = 20
  EXPECT_EQ(debug(a.lookup(S("x"))), "Number(Int(15))");
  EXPECT_EQ(debug(a.lookup(S("z"))), "Number(Int(14))");
  EXPECT_EQ(debug(b.lookup(S("x"))), "Number(Int(80421))");
  EXPECT_EQ(debug(b.lookup(S("z"))), "Number(Int(80420))");
}

TEST_P(MachineHints, AHintFromAnotherMachineIsNotTakenForAName) {
  Machine a(GetParam()), b(GetParam());
  const Expr read = var("p");
  (void)a.bind(S("p"), sint(1));
  EXPECT_EQ(debug(evaluate(a, read)), "Number(Int(1))");  // the hint now names a's entry 0
  (void)b.bind(S("q"), sint(2));                          // b's entry 0 is another name
  EXPECT_EQ(fault_message([&] { (void)evaluate(b, read); }), R"(Value cannot be found: S("p"))");
  (void)b.bind(U(7), sint(3));
  const Expr number = Expr::ident(U(7));
  EXPECT_EQ(debug(evaluate(b, number)), "Number(Int(3))");
  EXPECT_EQ(fault_message([&] { (void)evaluate(a, number); }), "Value cannot be found: U(7)");
}

TEST_P(MachineHints, UnboundNamesFaultThroughAHint) {
  Machine m(GetParam());
  const Expr read = var("v");
  (void)m.bind(S("v"), sint(5));
  EXPECT_EQ(debug(evaluate(m, read)), "Number(Int(5))");
  const ValueList released = m.unbind_all();
  EXPECT_EQ(fault_message([&] { (void)evaluate(m, read); }), R"(Value cannot be found: S("v"))");
  execute(m, stmts(let("v", lit_int(6))));
  EXPECT_EQ(debug(evaluate(m, read)), "Number(Int(6))");
}

TEST_P(MachineHints, AnIndexStaysWithItsNameForTheMachinesLife) {
  Machine m(GetParam());
  std::uint32_t index = 99;
  EXPECT_FALSE(m.value_at(0));  // no table yet
  EXPECT_EQ(fault_message([&] { (void)m.lookup(IdentifierView::s("a"), index); }),
            R"(Value cannot be found: S("a"))");
  EXPECT_EQ(index, 99u);  // left alone by a failed look-up
  for (int i = 0; i < 1000; ++i) (void)m.bind(S("n" + std::to_string(i)), sint(i));
  EXPECT_EQ(debug(m.lookup(IdentifierView::s("n500"), index)), "Number(Int(500))");
  for (int i = 1000; i < 5000; ++i) (void)m.bind(S("n" + std::to_string(i)), sint(i));  // grows
  (void)m.bind(S("n500"), sstr("again"));
  EXPECT_EQ(debug(m.value_at(index)), R"(String("again"))");
  const ValueList released = m.unbind_all();
  EXPECT_FALSE(m.value_at(index));  // the entry stays, empty
  (void)m.bind(S("n500"), sint(1));
  EXPECT_EQ(debug(m.value_at(index)), "Number(Int(1))");
  EXPECT_FALSE(m.value_at(5000));  // past the last entry
}

// Nodes new to a table (as a statement built for each record is) come with
// empty hints and find their names through the index, many in one run, each
// setting its hint on the way: each must read and write its own entry.
TEST_P(MachineHints, NewNodesForManyNamesEachFindTheirOwn) {
  Machine m(GetParam());
  constexpr int kNames = 500;
  auto name = [](int i) { return "r" + std::to_string(i); };
  for (int i = 0; i < kNames; ++i) (void)m.bind(S(name(i)), sint(i));
  for (int round = 1; round <= 3; ++round) {
    StatementList prog;  // new nodes each round, with empty hints
    for (int i = 0; i < kNames; i += 3) {
      prog.push_back(link(let(name(i), binary_op(var(name(i)), BinaryOperator::Add,
                                                 var(name(i + 1))))));
    }
    execute(m, prog);
  }
  for (int i = 0; i < kNames; ++i) {
    const std::int64_t want = i % 3 == 0 ? i + 3 * (i + 1) : i;
    ASSERT_EQ(debug(m.lookup(S(name(i)))), "Number(Int(" + std::to_string(want) + "))") << i;
  }
}

}  // namespace
}  // namespace tav::test
